// What the home and jobs views show of a job: labels, tones, the one-line job text and the
// lists derived from the core's results.
import type { JobModel, JobState, StatusModel, Tone } from "../../data";

export const JOB_STATES: Readonly<Record<JobState, { label: string; tone: Tone }>> = {
  queued: { label: "排队中", tone: "idle" },
  running: { label: "进行中", tone: "info" },
  waiting_user: { label: "等你点发布", tone: "warn" },
  verifying: { label: "需要验证", tone: "warn" },
  succeeded: { label: "已发布", tone: "ok" },
  failed: { label: "没发出去", tone: "danger" },
  manual: { label: "转人工", tone: "warn" },
  cancelled: { label: "已取消", tone: "muted" },
  unknown: { label: "结果待确认", tone: "warn" },
};

/** Label and tone of a job state; a state the table lacks reads as unknown's tone with no label. */
export function jobStateView(state: string): { label: string; tone: Tone } {
  return Object.prototype.hasOwnProperty.call(JOB_STATES, state)
    ? JOB_STATES[state as JobState]
    : { label: "", tone: "warn" };
}

const STATE_LINES: Partial<Record<JobState, string>> = {
  queued: "排队等待",
  running: "正在打开发布页、填写内容",
  waiting_user: "内容已填好，请核对后点「发布」",
  verifying: "平台要求验证，请在浏览器里完成",
};

/** The job's own message, else a line for its state. */
export function jobLine(job: Pick<JobModel, "message" | "state">): string {
  if (typeof job.message === "string" && job.message !== "") return job.message;
  return STATE_LINES[job.state] ?? jobStateView(job.state).label;
}

/** A job that waits for the user: it has a deadline and a publish page to bring forward. */
export function isWaiting(job: Pick<JobModel, "state">): boolean {
  return job.state === "waiting_user" || job.state === "verifying";
}

const DAY_MS = 86_400_000;

function finishedMs(job: JobModel): number | null {
  if (typeof job.finished_at !== "string" || job.finished_at === "") return null;
  const t = Date.parse(job.finished_at);
  return Number.isNaN(t) ? null : t;
}

/** The results finished within the last 7 days, newest first. */
export function recentResults(results: readonly JobModel[], now: number): JobModel[] {
  const from = now - 7 * DAY_MS;
  return results
    .map((job) => ({ job, at: finishedMs(job) }))
    .filter((e): e is { job: JobModel; at: number } => e.at !== null && e.at >= from)
    .sort((a, b) => b.at - a.at)
    .map((e) => e.job);
}

/** Published and failed results since today's local midnight. */
export function todayCounts(results: readonly JobModel[], now: number): { done: number; failed: number } {
  const d = new Date(now);
  const midnight = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  let done = 0;
  let failed = 0;
  for (const job of results) {
    const at = finishedMs(job);
    if (at === null || at < midnight) continue;
    if (job.state === "succeeded") done += 1;
    else if (job.state === "failed") failed += 1;
  }
  return { done, failed };
}

/** The status card's title. */
export function connectionTitle(status: Pick<StatusModel, "connection" | "team_name">): string {
  if (status.connection === "online") return status.team_name ? `已连接「${status.team_name}」` : "已连接";
  if (status.connection === "connecting") return "正在连接Velmora…";
  return "连不上Velmora，正在自动重试";
}

/** Width of the countdown bar in per cent: a full bar is 30 minutes left. */
export const COUNTDOWN_FULL_S = 1800;
export function countdownPercent(remaining: number): number {
  return Math.max(0, Math.min(100, (remaining / COUNTDOWN_FULL_S) * 100));
}
