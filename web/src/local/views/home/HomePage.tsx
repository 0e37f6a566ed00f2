import { useState, type ReactNode } from "react";
import { CircleAlert, Coffee, Pause, Play, WifiOff } from "lucide-react";
import { toast } from "sonner";
import { Button, cn } from "../../../shared";
import { useCore } from "../../CoreProvider";
import { OVERALL, coreApi, errorText, overallState, platformLabel, type JobModel, type StatusModel } from "../../data";
import { formatCountdown, secondsUntil } from "../../format";
import { useClock, usePolling } from "../../hooks";
import { navigateTo } from "../../routes";
import { EmptyState, LiveText, PlatformIcon, ProgressBar, SectionCard, StatusDot, ToneBadge } from "../../ui";
import { OpenPublishPageButton } from "../jobs/jobParts";
import { connectionTitle, countdownPercent, isWaiting, jobLine, jobStateView, todayCounts } from "../jobs/jobs";

const CIRCLE: Record<string, string> = {
  online: "bg-emerald-500/15",
  waiting_user: "bg-amber-500/15",
  needs_action: "bg-red-500/15",
};

/** Whether this computer is connected and taking jobs, with the pause toggle. */
export function StatusCard({
  status,
  busy,
  onTogglePause,
}: {
  status: StatusModel;
  busy: boolean;
  onTogglePause: () => void;
}) {
  const overall = overallState(status);
  const { tone } = OVERALL[overall];
  let line: string;
  if (status.connection === "online") {
    line = status.paused
      ? "已暂停接收任务，正在进行的任务会继续完成"
      : `这台电脑：${status.device_name || "未命名"} · 正在接收任务`;
  } else if (status.connection === "connecting") {
    line = "马上就好";
  } else {
    line = "新任务会在Velmora排队，连上后自动接收";
  }
  return (
    <div className="flex items-center gap-4 rounded-xl bg-card px-5 py-4 text-card-foreground ring-1 ring-foreground/10">
      <div className={cn("flex size-10 shrink-0 items-center justify-center rounded-full", CIRCLE[overall] ?? "bg-muted")}>
        <StatusDot tone={tone} pulse={overall === "waiting_user"} className="size-3" />
      </div>
      <div className="min-w-0 flex-1">
        <p className="truncate text-[15px] font-semibold">{connectionTitle(status)}</p>
        <p className="truncate text-[13px] text-muted-foreground">{line}</p>
      </div>
      {status.connection === "online" &&
        (status.paused ? (
          <Button size="sm" disabled={busy} onClick={onTogglePause}>
            <Play aria-hidden="true" />
            继续接收
          </Button>
        ) : (
          <Button size="sm" variant="outline" disabled={busy} onClick={onTogglePause}>
            <Pause aria-hidden="true" />
            暂停接收
          </Button>
        ))}
    </div>
  );
}

/** The time left to a waiting job's deadline, with a bar while it waits for the user. */
function JobCountdown({ job }: { job: JobModel }) {
  const remaining = useClock((now) => secondsUntil(job.deadline_at, now));
  if (remaining === null) return null;
  return (
    <div className="mt-1.5 flex items-center gap-2 text-xs text-muted-foreground">
      {job.state === "waiting_user" && (
        <ProgressBar value={countdownPercent(remaining)} height={6} className="max-w-80" barClassName="bg-amber-500!" />
      )}
      <span className="tabular shrink-0">
        还剩 <span className="font-medium text-foreground"><LiveText text={formatCountdown(remaining)} /></span>
        {job.state === "waiting_user" ? "，超时后改为人工发布" : ""}
      </span>
    </div>
  );
}

/** A job on this computer now; a waiting one counts down to its deadline. */
export function CurrentJobRow({ job }: { job: JobModel }) {
  const waiting = isWaiting(job);
  const { label, tone } = jobStateView(job.state);
  const head = job.account_name ? `${platformLabel(job.platform)} · ${job.account_name}` : platformLabel(job.platform);
  return (
    <div className={cn("flex items-center gap-3 px-4 py-3", waiting && "bg-amber-500/6")} data-job={job.id}>
      <PlatformIcon platform={job.platform} size={28} decorative />
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          <span className="truncate text-[13.5px] font-medium">{head}</span>
          <ToneBadge tone={tone}>{label}</ToneBadge>
        </div>
        <p
          className={cn(
            "truncate text-[13px]",
            waiting ? "font-medium text-amber-700 dark:text-amber-300" : "text-muted-foreground",
          )}
        >
          {jobLine(job)}
        </p>
        <p className="truncate text-xs text-muted-foreground">{job.title}</p>
        {waiting && <JobCountdown job={job} />}
      </div>
      {waiting && <OpenPublishPageButton jobId={job.id} />}
    </div>
  );
}

/** A bar that asks for the user's attention, with its action at the right. */
export function NoticeBar({
  tone,
  title,
  text,
  action,
}: {
  tone: "danger" | "warn";
  title: ReactNode;
  text?: ReactNode;
  action?: ReactNode;
}) {
  const danger = tone === "danger";
  return (
    <div
      role="alert"
      className={cn(
        "flex items-center gap-3 rounded-xl px-4 py-3 ring-1",
        danger ? "bg-red-500/7 ring-red-500/30" : "bg-amber-500/8 ring-amber-500/30",
      )}
    >
      <CircleAlert
        className={cn("size-4 shrink-0", danger ? "text-red-600 dark:text-red-400" : "text-amber-600 dark:text-amber-400")}
        aria-hidden="true"
      />
      <div className="min-w-0 flex-1">
        <p className="text-[13.5px] font-medium">{title}</p>
        {text ? <p className="text-[13px] text-muted-foreground">{text}</p> : null}
      </div>
      {action ? <div className="shrink-0">{action}</div> : null}
    </div>
  );
}

/** A count that leads to the jobs view. */
export function CounterTile({
  label,
  value,
  danger = false,
  onClick,
}: {
  label: string;
  value: number;
  danger?: boolean;
  onClick?: () => void;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="flex flex-col items-start rounded-xl bg-card px-4 py-3 text-left text-card-foreground ring-1 ring-foreground/10 transition-colors hover:bg-accent/50"
    >
      <span className="text-xs text-muted-foreground">{label}</span>
      <span className={cn("tabular text-xl font-semibold", danger && "text-red-600 dark:text-red-400")}>{value}</span>
    </button>
  );
}

const toJobs = () => navigateTo({ page: "jobs" });

const sameCounts = (a: { done: number; failed: number }, b: { done: number; failed: number }) =>
  a.done === b.done && a.failed === b.failed;

export function HomePage() {
  const { status, refresh } = useCore();
  const [busy, setBusy] = useState(false);
  const jobs = usePolling(() => coreApi.jobs(), 10_000);
  const recent = jobs.data?.recent;
  // The counts of today change with the results, or with the date at midnight.
  const today = useClock((now) => todayCounts(recent ?? [], now), 1000, sameCounts);

  if (!status) return null;
  const overall = overallState(status);
  const current = status.current_jobs ?? [];

  const togglePause = async () => {
    setBusy(true);
    try {
      await coreApi.setPaused(!status.paused);
      await refresh();
    } catch (err) {
      toast.error(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex flex-col gap-4">
      <StatusCard status={status} busy={busy} onTogglePause={() => void togglePause()} />
      {status.update_required && (
        <NoticeBar
          tone="danger"
          title="请更新到最新版"
          text="现在不能接收任务，更新后自动恢复。"
          action={
            <Button size="sm" onClick={() => navigateTo({ page: "settings" })}>
              去更新
            </Button>
          }
        />
      )}
      {status.attention === "needs_action" && status.attention_text && (
        <NoticeBar
          tone="danger"
          title={status.attention_text}
          action={
            <Button size="sm" variant="outline" onClick={() => navigateTo({ page: "accounts" })}>
              打开账号
            </Button>
          }
        />
      )}
      <SectionCard title="当前任务">
        {current.length > 0 ? (
          <div className="divide-y">
            {current.map((job, i) => (
              <CurrentJobRow key={`${i}:${job.id}`} job={job} />
            ))}
          </div>
        ) : (
          <EmptyState
            icon={overall === "offline" ? <WifiOff /> : <Coffee />}
            title="暂时没有任务"
            hint={overall === "offline" || status.paused ? undefined : "有新任务会自动填好内容，再提醒你核对"}
          />
        )}
      </SectionCard>
      <div className="grid grid-cols-3 gap-3">
        <CounterTile label="排队中" value={status.counts?.queued ?? 0} onClick={toJobs} />
        <CounterTile label="今天已发布" value={today.done} onClick={toJobs} />
        <CounterTile label="今天没发出去" value={today.failed} danger={today.failed > 0} onClick={toJobs} />
      </div>
      <p className="sr-only">{OVERALL[overall].label}</p>
    </div>
  );
}
