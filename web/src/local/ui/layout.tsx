import type { ReactNode } from "react";
import { cn } from "../../shared";

export function PageHeader({
  title,
  description,
  actions,
  inGap = false,
}: {
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  inGap?: boolean;
}) {
  return (
    <div className={cn("flex items-start justify-between gap-4", !inGap && "mb-4")}>
      <div className="min-w-0">
        <h1 className="text-lg font-semibold tracking-tight">{title}</h1>
        {description ? <p className="mt-0.5 text-[13px] text-muted-foreground">{description}</p> : null}
      </div>
      {actions ? <div className="flex shrink-0 items-center gap-2">{actions}</div> : null}
    </div>
  );
}

export function SectionCard({
  title,
  extra,
  children,
  className,
}: {
  title: ReactNode;
  extra?: ReactNode;
  children?: ReactNode;
  className?: string;
}) {
  return (
    <section className={cn("overflow-hidden rounded-xl bg-card text-card-foreground ring-1 ring-foreground/10", className)}>
      <div className="flex items-center justify-between gap-3 border-b px-4 py-2.5">
        <h2 className="text-[13px] font-medium">{title}</h2>
        {extra ? <div className="shrink-0 text-[13px] text-muted-foreground">{extra}</div> : null}
      </div>
      {children}
    </section>
  );
}

export function EmptyState({ icon, title, hint }: { icon?: ReactNode; title: ReactNode; hint?: ReactNode }) {
  return (
    <div className="flex flex-col items-center justify-center px-6 py-10 text-center">
      {icon ? <div className="mb-3 text-muted-foreground [&_svg]:size-7">{icon}</div> : null}
      <p className="text-sm font-medium">{title}</p>
      {hint ? <p className="mt-1 max-w-sm text-[13px] text-muted-foreground">{hint}</p> : null}
    </div>
  );
}

export function ProgressBar({
  value,
  className,
  barClassName,
  height = 4,
}: {
  value: number;
  className?: string;
  barClassName?: string;
  height?: number;
}) {
  const pct = Math.max(0, Math.min(100, Number.isFinite(value) ? value : 0));
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(pct)}
      className={cn("w-full overflow-hidden rounded-full bg-muted", className)}
      style={{ height }}
    >
      <div className={cn("h-full rounded-full bg-primary", barClassName)} style={{ width: `${pct}%` }} />
    </div>
  );
}
