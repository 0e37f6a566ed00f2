// The module both local pages share: host bridge, theme, logo, button and the style sheet.
import "./styles.css";
import { openUrl } from "./opener/index";

export { inHost, isInHost, hostOrDev, invoke, listen } from "./bridge";
export { useHostEvent } from "./useHostEvent";
export type { HostBridge, HostEvent, Unlisten } from "./bridge";
export { useTheme, resolveTheme, applyTheme } from "./theme";
export type { Theme } from "./theme";
export { installContextMenuRule, allowsContextMenu } from "./contextMenu";
export { BrandLogo } from "./BrandLogo";
export { Button, buttonClass } from "./Button";
export type { ButtonProps, ButtonSize, ButtonVariant } from "./Button";
export { cn } from "./cn";
export { TurningIcon, PingHalo } from "./stepped";

/** Opens an address through the host's opener facility. It is part of the script of the page
 *  that uses it: a module loaded later would be fetched without an integrity check. */
export async function openExternal(url: string): Promise<void> {
  await openUrl(url);
}
