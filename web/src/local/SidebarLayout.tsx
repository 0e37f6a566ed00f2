import type { ReactNode } from "react";
import { House, ListChecks, ScrollText, Settings, UsersRound, type LucideIcon } from "lucide-react";
import { BrandLogo, cn, isInHost } from "../shared";
import { useCore } from "./CoreProvider";
import { OVERALL, overallState, type StatusModel } from "./data";
import { navigateTo, type Page } from "./routes";
import { StatusDot } from "./ui";

const NAV: ReadonlyArray<{ page: Page; label: string; icon: LucideIcon }> = [
  { page: "home", label: "首页", icon: House },
  { page: "accounts", label: "账号", icon: UsersRound },
  { page: "jobs", label: "任务", icon: ListChecks },
  { page: "logs", label: "日志", icon: ScrollText },
  { page: "settings", label: "设置", icon: Settings },
];

function isMacHost(): boolean {
  return isInHost() && /Mac OS X|Macintosh/.test(navigator.userAgent);
}

/** The count badges of the sidebar, or null where none shows. */
export function navBadges(status: StatusModel | undefined): { accounts: number | null; jobs: number | null } {
  if (!status) return { accounts: null, jobs: null };
  const expired = status.counts?.expired_accounts ?? 0;
  const jobs = (status.counts?.queued ?? 0) + (status.current_jobs?.length ?? 0);
  return { accounts: expired > 0 ? expired : null, jobs: jobs > 0 ? jobs : null };
}

export function SidebarLayout({ page, children }: { page: Page; children: ReactNode }) {
  const { status } = useCore();
  const mac = isMacHost();
  const overall = overallState(status);
  const { label, tone } = OVERALL[overall];
  const badges = navBadges(status);

  return (
    <div className="flex h-full min-h-0">
      <aside className="flex w-[196px] shrink-0 flex-col border-r border-sidebar-border bg-sidebar text-sidebar-foreground">
        <div data-drag-region className={cn("flex items-center gap-2 px-4", mac ? "pt-9 pb-3" : "py-4")}>
          <BrandLogo size={24} />
          <span className="truncate text-[13px] font-semibold">Velmora · 这台电脑</span>
        </div>
        <nav className="flex flex-1 flex-col gap-0.5 px-2" aria-label="导航">
          {NAV.map(({ page: p, label: text, icon: Icon }) => {
            const current = p === page;
            const badge = p === "accounts" ? badges.accounts : p === "jobs" ? badges.jobs : null;
            return (
              <button
                key={p}
                type="button"
                aria-current={current ? "page" : undefined}
                onClick={() => navigateTo({ page: p })}
                className={cn(
                  "flex h-9 items-center gap-2.5 rounded-md px-2.5 text-left text-[13.5px] transition-colors",
                  current
                    ? "bg-sidebar-accent font-medium text-sidebar-accent-foreground"
                    : "hover:bg-sidebar-accent/50",
                )}
              >
                <Icon className={cn("size-4 shrink-0", current ? "text-primary" : "text-muted-foreground")} aria-hidden="true" />
                <span className="flex-1 truncate">{text}</span>
                {badge !== null && (
                  <span
                    data-badge={p}
                    className={cn(
                      "tabular min-w-5 rounded-full px-1.5 text-center text-[11px] leading-[18px] font-medium",
                      p === "accounts"
                        ? "bg-red-500/12 text-red-700 dark:text-red-300"
                        : "bg-primary/10 text-primary",
                    )}
                  >
                    {badge}
                  </span>
                )}
              </button>
            );
          })}
        </nav>
        <div className="border-t border-sidebar-border px-4 py-3 text-xs">
          <div className="flex items-center gap-2">
            <StatusDot tone={tone} pulse={overall === "waiting_user"} />
            <span className="font-medium" data-overall={overall}>
              {label}
            </span>
          </div>
          {status?.device_name ? <p className="mt-1 truncate text-muted-foreground">{status.device_name}</p> : null}
        </div>
      </aside>
      <div className="relative min-w-0 flex-1">
        {mac && <div data-drag-region className="h-7" />}
        {/* Its size comes from the layout around it, never from its content: strict containment
            keeps a text that changes inside (a countdown) from laying out and repainting the
            whole window, which halves what a clock costs while the view sits still.
            It is placed by its edges rather than flexed: WebKit lays a strictly contained box
            out again on its own when its content changes, and a flexed box then gives its
            content no height to fill, so a view sized to fill it (the logs) grows with its
            lines instead. */}
        <main
          className={cn(
            "scroll-thin absolute inset-x-0 bottom-0 overflow-y-auto px-6 pt-5 pb-8 contain-strict",
            mac ? "top-7" : "top-0",
          )}
        >
          {children}
        </main>
      </div>
    </div>
  );
}
