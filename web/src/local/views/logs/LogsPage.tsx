import { type RefObject, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Archive, ScrollText } from "lucide-react";
import { toast } from "sonner";
import { cn } from "../../../shared";
import { coreApi, desktopApi, errorText, type LogEntry } from "../../data";
import { asNum, asObj, asText } from "../../data/json";
import { formatClock, formatDayLabel, formatSize } from "../../format";
import { useMounted } from "../../hooks";
import { Button, ClockText, EmptyState, PageHeader } from "../../ui";
import { groupByDay } from "./groups";
import { mergeLogs } from "./mergeLogs";

/** Pause between the end of one events request and the next. */
export const LOG_POLL_MS = 2000;
/** Closer than this to the bottom, the log follows new lines. */
const STICK_PX = 80;

/** The day headers ("今天", "昨天") are read again every minute. */
const DAY_LABEL_EVERY_MS = 60_000;

type Filter = "all" | "problems";

/** The core's recent events, merged into the entries every 2 s while the view is mounted. */
function useLiveLog(): LogEntry[] {
  const [entries, setEntries] = useState<LogEntry[]>([]);
  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = async () => {
      try {
        const incoming = await coreApi.logs();
        if (alive) setEntries((prev) => mergeLogs(prev, incoming));
      } catch {
        // the shown log stays; the next request follows as usual
      }
      if (alive) timer = setTimeout(run, LOG_POLL_MS);
    };
    void run();
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);
  return entries;
}

function useDiagnosticsExport(): { exporting: boolean; run: () => Promise<void> } {
  const [exporting, setExporting] = useState(false);
  const mounted = useMounted();
  const run = async () => {
    setExporting(true);
    try {
      const reply = asObj(await coreApi.exportDiagnostics());
      const path = asText(reply?.path);
      toast.success("诊断包已导出", {
        description: `${formatSize(asNum(reply?.size_bytes) ?? 0)}。需要时发给客服，不发也没关系。`,
        duration: 10_000,
        action:
          desktopApi.canRevealFile() && path !== null
            ? { label: "打开所在文件夹", onClick: () => void desktopApi.revealFile(path).catch(() => {}) }
            : undefined,
      });
    } catch (err) {
      toast.error(errorText(err, "没能导出诊断包"));
    } finally {
      if (mounted.current) setExporting(false);
    }
  };
  return { exporting, run };
}

function FilterButton({ selected, onClick, children }: { selected: boolean; onClick: () => void; children: string }) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={onClick}
      className={cn(
        "h-7 rounded-md px-2.5 text-[13px] transition-colors",
        selected ? "bg-accent font-medium text-accent-foreground" : "text-muted-foreground hover:text-foreground",
      )}
    >
      {children}
    </button>
  );
}

function LogLine({ entry }: { entry: LogEntry }) {
  return (
    <li className="flex items-start gap-2 px-4 py-1" data-level={entry.level}>
      <span className="tabular w-16 shrink-0 pt-px font-mono text-xs text-muted-foreground">{formatClock(entry.at)}</span>
      {entry.level === "warn" && (
        <span className="shrink-0 rounded bg-amber-500/15 px-1.5 text-[11px] leading-5 font-medium text-amber-800 dark:text-amber-300">
          注意
        </span>
      )}
      {entry.level === "error" && (
        <span className="shrink-0 rounded bg-red-500/12 px-1.5 text-[11px] leading-5 font-medium text-red-700 dark:text-red-300">
          问题
        </span>
      )}
      <span className={cn("min-w-0 text-[13px] leading-5 break-all", entry.level === "error" && "text-red-600 dark:text-red-400")}>
        {entry.text}
      </span>
    </li>
  );
}

/** seq identifies a line; a seq that repeats (a faulty reply) gets a count behind it. */
function lineKeys(entries: readonly LogEntry[]): string[] {
  const seen = new Map<number, number>();
  return entries.map((e) => {
    const n = seen.get(e.seq) ?? 0;
    seen.set(e.seq, n + 1);
    return n === 0 ? String(e.seq) : `${e.seq}~${n}`;
  });
}

/** Where `line` lies in the scrolled content of `box`, in px from its top. */
function contentTop(box: HTMLElement, line: Element): number {
  return line.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
}

/**
 * Every time the shown lines change, after they are drawn: a reader who was within 80 px of the
 * bottom is taken to the newest line; a reader further up keeps the lines in sight where they
 * were. At the cap new lines drop the oldest, so the lines above the reader's place move up by
 * the height dropped and the box is moved by as much. The box does this itself, with the
 * browser's own scroll anchoring off, so that every engine follows the same rule.
 */
function useFollowNewest(box: RefObject<HTMLDivElement | null>, shown: readonly LogEntry[], filter: Filter) {
  // What the last drawing left: the content's height and the newest line's place in it.
  const drawn = useRef<{ height: number; filter: Filter; newest?: LogEntry; newestTop: number }>({
    height: 0,
    filter,
    newestTop: 0,
  });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const before = drawn.current;
    // The lines are drawn in the order shown, one <li> each.
    const lines = el.querySelectorAll("li[data-level]");
    if (before.height - el.scrollTop - el.clientHeight < STICK_PX) {
      el.scrollTop = el.scrollHeight;
    } else if (before.newest && before.filter === filter) {
      const at = shown.lastIndexOf(before.newest);
      if (at >= 0 && lines[at]) el.scrollTop += contentTop(el, lines[at]) - before.newestTop;
    }
    const newest = lines[lines.length - 1];
    drawn.current = {
      height: el.scrollHeight,
      filter,
      newest: newest ? shown[shown.length - 1] : undefined,
      newestTop: newest ? contentTop(el, newest) : 0,
    };
  }, [box, shown, filter]);
}

export function LogsPage() {
  const entries = useLiveLog();
  const [filter, setFilter] = useState<Filter>("all");
  const { exporting, run: exportDiagnostics } = useDiagnosticsExport();
  const shown = useMemo(
    () => (filter === "all" ? entries : entries.filter((e) => e.level !== "info")),
    [entries, filter],
  );
  const groups = useMemo(() => groupByDay(shown), [shown]);

  const box = useRef<HTMLDivElement>(null);
  useFollowNewest(box, shown, filter);

  return (
    <div className="flex h-full min-h-0 flex-col gap-3">
      <PageHeader
        inGap
        title="日志"
        description="桌面端做过的每一步。诊断包不含账号登录信息和发布内容，由你决定要不要发给客服。"
        actions={
          <Button variant="outline" size="sm" disabled={exporting} onClick={() => void exportDiagnostics()}>
            <Archive aria-hidden="true" />
            {exporting ? "正在导出…" : "导出诊断包"}
          </Button>
        }
      />
      <div className="flex gap-1" role="group" aria-label="筛选">
        <FilterButton selected={filter === "all"} onClick={() => setFilter("all")}>
          全部
        </FilterButton>
        <FilterButton selected={filter === "problems"} onClick={() => setFilter("problems")}>
          只看问题
        </FilterButton>
      </div>
      <div
        ref={box}
        data-log-box
        className="selectable scroll-thin min-h-80 flex-1 overflow-y-auto [overflow-anchor:none] rounded-xl bg-card text-card-foreground ring-1 ring-foreground/10"
      >
        {shown.length === 0 ? (
          <EmptyState icon={<ScrollText />} title={filter === "all" ? "还没有日志" : "没有问题记录"} />
        ) : (
          groups.map((g, i) => {
            const keys = lineKeys(g.entries);
            return (
            <section key={`${i}-${g.day}`} className="pb-1">
              <h3 className="sticky top-0 z-10 bg-card/85 px-4 py-1.5 text-xs font-medium text-muted-foreground backdrop-blur">
                <ClockText every={DAY_LABEL_EVERY_MS} text={(now) => formatDayLabel(g.entries[0].at, now)} />
              </h3>
              <ul>
                {g.entries.map((e, j) => (
                  <LogLine key={keys[j]} entry={e} />
                ))}
              </ul>
            </section>
            );
          })
        )}
      </div>
    </div>
  );
}
