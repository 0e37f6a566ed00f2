import type { ReactNode } from "react";
import { cn, PingHalo } from "../../shared";
import type { Tone } from "../data/models";

export type { Tone };

export const TONE_BADGE: Readonly<Record<Tone, string>> = {
  ok: "bg-emerald-500/12 text-emerald-700 dark:text-emerald-300",
  idle: "bg-muted text-muted-foreground",
  warn: "bg-amber-500/15 text-amber-800 dark:text-amber-300",
  danger: "bg-red-500/12 text-red-700 dark:text-red-300",
  info: "bg-primary/10 text-primary",
  muted: "bg-muted text-muted-foreground",
};

export const TONE_DOT: Readonly<Record<Tone, string>> = {
  ok: "bg-emerald-500",
  idle: "bg-gray-400",
  warn: "bg-amber-500",
  danger: "bg-red-500",
  info: "bg-primary",
  muted: "bg-gray-400",
};

function toneOf(tone: string): Tone {
  return Object.prototype.hasOwnProperty.call(TONE_DOT, tone) ? (tone as Tone) : "muted";
}

export function StatusDot({ tone, pulse = false, className }: { tone: Tone; pulse?: boolean; className?: string }) {
  const color = TONE_DOT[toneOf(tone)];
  return (
    <span className={cn("relative inline-flex size-2 shrink-0", className)} data-tone={tone} aria-hidden="true">
      {pulse && <PingHalo className={cn("absolute inline-flex size-full rounded-full", color)} />}
      <span className={cn("relative inline-flex size-full rounded-full", color)} />
    </span>
  );
}

export function ToneBadge({ tone, children, className }: { tone: Tone; children: ReactNode; className?: string }) {
  return (
    <span
      data-tone={tone}
      className={cn(
        "inline-flex h-5 shrink-0 items-center gap-1 rounded-full px-2 text-xs font-medium whitespace-nowrap [&_svg]:size-3",
        TONE_BADGE[toneOf(tone)],
        className,
      )}
    >
      {children}
    </span>
  );
}
