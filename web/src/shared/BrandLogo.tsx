import { cn } from "./cn";

/** The product mark; a 24 px square unless the caller sizes it. */
export function BrandLogo({ size, className }: { size?: number; className?: string }) {
  const px = size ?? 24;
  return (
    <img
      src="/brand/logo-mark-192.png"
      width={192}
      height={192}
      alt=""
      aria-hidden="true"
      draggable={false}
      className={cn("shrink-0 object-contain", className)}
      style={{ width: px, height: px }}
    />
  );
}
