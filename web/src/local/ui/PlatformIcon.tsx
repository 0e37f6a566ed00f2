import { platformLabel, platformMarkUrl } from "../data/platforms";

const LARGE_MARKS = new Set(["xiaohongshu", "linkedin", "wechat_channels"]);

export function PlatformIcon({
  platform,
  size = 20,
  decorative = false,
}: {
  platform: string;
  size?: number;
  decorative?: boolean;
}) {
  const key = typeof platform === "string" ? platform : "";
  const label = platformLabel(key);
  const mark = platformMarkUrl(key);
  const radius = Math.max(3, Math.round(0.24 * size));
  if (mark) {
    const inner = Math.round(size * (LARGE_MARKS.has(key) ? 0.82 : 0.68));
    return (
      <span
        title={decorative ? "" : label}
        className="inline-flex shrink-0 items-center justify-center border border-black/10 bg-white dark:border-white/25"
        style={{ width: size, height: size, borderRadius: radius }}
        data-platform={key}
      >
        <img src={mark} alt={decorative ? "" : label} draggable={false} style={{ width: inner, height: inner }} />
      </span>
    );
  }
  return (
    <span
      title={decorative ? "" : label}
      aria-hidden={decorative ? true : undefined}
      className="inline-flex shrink-0 items-center justify-center bg-muted font-bold text-muted-foreground"
      style={{ width: size, height: size, borderRadius: radius, fontSize: Math.round(size * 0.45) }}
      data-platform={key}
    >
      {label.charAt(0)}
    </span>
  );
}
