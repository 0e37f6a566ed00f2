import "./styles.css";
export { inHost, invoke, listen } from "./bridge";
export type { HostBridge, HostEvent, Unlisten } from "./bridge";

/** Opens an address in the system browser; the opener module is loaded on first use. */
export async function openExternal(url: string): Promise<void> {
  const { openUrl } = await import("./opener/index");
  await openUrl(url);
}
