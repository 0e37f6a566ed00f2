import { useState } from "react";
import { AppWindow, Clock } from "lucide-react";
import { toast } from "sonner";
import { Button, cn, type ButtonSize } from "../../../shared";
import { coreApi, errorCode, errorText, platformLabel, type JobModel } from "../../data";
import { asObj } from "../../data/json";
import { formatCountdown, formatRelativeTime, secondsUntil } from "../../format";
import { useClock } from "../../hooks";
import { ClockText, LiveText, PlatformIcon, ToneBadge } from "../../ui";
import { isWaiting, jobLine, jobStateView } from "./jobs";

/** Brings the publish page of a waiting job to the front. */
export function OpenPublishPageButton({ jobId, size = "sm" }: { jobId: string; size?: ButtonSize }) {
  const [running, setRunning] = useState(false);
  const open = async () => {
    setRunning(true);
    try {
      const reply = await coreApi.focusJob(jobId);
      if (asObj(reply)?.ok === false) toast.info("请在任务栏里点闪烁的浏览器窗口");
    } catch (err) {
      const code = errorCode(err);
      if (code === "not_found") toast.error("这个任务已经结束了");
      else if (code === "busy") toast.error("发布页还在打开，请稍等几秒");
      else toast.error(errorText(err));
    } finally {
      setRunning(false);
    }
  };
  return (
    <Button variant="outline" size={size} disabled={running} onClick={() => void open()}>
      <AppWindow aria-hidden="true" />
      打开发布页
    </Button>
  );
}

/** The time left to a waiting job's deadline, renewed every second. */
function WaitingCountdown({ job }: { job: JobModel }) {
  const remaining = useClock((now) => secondsUntil(job.deadline_at, now));
  if (remaining === null) return null;
  return (
    <span className="tabular flex shrink-0 items-center gap-1 text-xs text-amber-700 dark:text-amber-300">
      <Clock className="size-3.5" aria-hidden="true" />
      还剩 <LiveText text={formatCountdown(remaining)} />
    </span>
  );
}

/** One row per job: platform, title, account, state and a column at the right that tells, for
 *  finished jobs, when; the column stands empty in the other lists so every list's badges line up. */
export function JobList({
  jobs,
  detail = false,
  finished = false,
}: {
  jobs: readonly JobModel[];
  detail?: boolean;
  finished?: boolean;
}) {
  return (
    <ul className="divide-y">
      {jobs.map((job, i) => {
        const { label, tone } = jobStateView(job.state);
        // whether it counts down depends on its deadline being readable, not on the time
        const counting = isWaiting(job) && secondsUntil(job.deadline_at, 0) !== null;
        const sub = [platformLabel(job.platform)];
        if (job.account_name) sub.push(job.account_name);
        if (detail) sub.push(jobLine(job));
        return (
          <li key={`${i}:${job.id}`} className="flex items-center gap-3 px-4 py-2.5" data-job={job.id}>
            <PlatformIcon platform={job.platform} size={22} decorative />
            <div className="min-w-0 flex-1">
              <p className="truncate text-[13.5px]">{job.title}</p>
              <p className={cn("text-xs text-muted-foreground", detail ? "line-clamp-2" : "truncate")}>{sub.join(" · ")}</p>
            </div>
            {counting && <WaitingCountdown job={job} />}
            <ToneBadge tone={tone}>{label}</ToneBadge>
            {counting && <OpenPublishPageButton jobId={job.id} size="xs" />}
            <span className="w-[88px] shrink-0 text-right text-xs text-muted-foreground">
              {finished && <ClockText text={(now) => formatRelativeTime(job.finished_at, now)} />}
            </span>
          </li>
        );
      })}
    </ul>
  );
}
