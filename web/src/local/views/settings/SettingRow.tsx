import type { ReactNode } from "react";
import { cn } from "../../../shared";

/** Label and hint at the left, the control at the right; rows are divided by lines. */
export function SettingRow({
  label,
  hint,
  control,
  top = false,
  children,
}: {
  label: ReactNode;
  hint?: ReactNode;
  control?: ReactNode;
  top?: boolean;
  children?: ReactNode;
}) {
  return (
    <div className="border-b px-4 py-3 last:border-b-0">
      <div className={cn("flex justify-between gap-4", top ? "items-start" : "items-center")}>
        <div className="min-w-0">
          <div className="text-[13.5px] font-medium">{label}</div>
          {hint ? <div className="mt-0.5 text-xs text-muted-foreground">{hint}</div> : null}
        </div>
        {control ? <div className="shrink-0">{control}</div> : null}
      </div>
      {children}
    </div>
  );
}
