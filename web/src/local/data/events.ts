import { platformLabel } from "./platforms";

/** "平台 · 账号", "平台「标题」" or "平台"; empty without a platform. */
export function eventPrefix(
  platform: string | null | undefined,
  accountName?: string | null,
  title?: string | null,
): string {
  if (!platform) return "";
  const label = platformLabel(platform);
  if (accountName) return `${label} · ${accountName}`;
  if (title) return `${label}「${title}」`;
  return label;
}

/** The prefix and the text joined by a full-width colon, unless the text already names the platform. */
export function composeEventText(prefix: string, text: string, platform?: string | null): string {
  if (!prefix) return text;
  if (platform && text.includes(platformLabel(platform))) return text;
  return `${prefix}：${text}`;
}
