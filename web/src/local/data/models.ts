// Records the page builds from the core's replies.
import { composeEventText, eventPrefix } from "./events";
import { asNonBlank, asNum, asObj, asStr, asText, objList, type Obj } from "./json";
import { formatPairingCode } from "../format";

// ---------------------------------------------------------------- jobs

export type JobState =
  | "queued"
  | "running"
  | "waiting_user"
  | "verifying"
  | "succeeded"
  | "failed"
  | "manual"
  | "cancelled"
  | "unknown";

export interface JobModel {
  id: string;
  platform: string;
  account_name: string | null;
  title: string;
  state: JobState;
  message: string | null;
  finished_at: string | null;
  deadline_at: string | null;
}

/** Display names of accounts by id, as the account-name cache holds them. */
export type AccountNames = ReadonlyMap<string, string>;

function taskState(state: unknown): JobState {
  switch (state) {
    case "queued":
      return "queued";
    case "running":
      return "running";
    case "waiting_for_you":
      return "waiting_user";
    case "human_verification":
      return "verifying";
    default:
      return "running";
  }
}

/** A task of GET /v1/tasks, with the waiting entry of the same job when there is one. */
export function mapTask(t: Obj, w: Obj | null | undefined, names: AccountNames): JobModel {
  const accountId = asText(t.account_id);
  return {
    id: asStr(t.job_id) ?? "",
    platform: asStr(t.platform) ?? "",
    account_name:
      asText(w?.account_name) ?? asText(t.account_name) ?? (accountId !== null ? (names.get(accountId) ?? null) : null),
    title: asStr(t.title) ?? "",
    state: taskState(t.state),
    message: asText(w?.message),
    finished_at: null,
    deadline_at: asText(w?.deadline_at) ?? asText(t.deadline_at),
  };
}

/** A waiting entry of the status reply on its own. */
export function mapWaiting(w: Obj): JobModel {
  const kind = asStr(w.kind) ?? "";
  return {
    id: asStr(w.job_id) ?? "",
    platform: asStr(w.platform) ?? "",
    account_name: asText(w.account_name),
    title: asStr(w.title) ?? "",
    state: kind.startsWith("human_verification") ? "verifying" : "waiting_user",
    message: asText(w.message),
    finished_at: null,
    deadline_at: asText(w.deadline_at),
  };
}

function resultState(outcome: unknown): JobState {
  switch (outcome) {
    case "succeeded":
    case "success":
      return "succeeded";
    case "failed":
      return "failed";
    case "manual":
    case "manual_required":
      return "manual";
    case "cancelled":
    case "canceled":
      return "cancelled";
    default:
      return "unknown";
  }
}

/** A result of GET /v1/results. */
export function mapResult(r: Obj): JobModel {
  return {
    id: asStr(r.job_id) ?? "",
    platform: asStr(r.platform) ?? "",
    account_name: asText(r.account_name),
    title: asStr(r.title) ?? "",
    state: resultState(r.outcome),
    message: null,
    finished_at: asText(r.finished_at),
    deadline_at: null,
  };
}

function waitingByJob(waiting: Obj[]): Map<string, Obj> {
  const map = new Map<string, Obj>();
  for (const w of waiting) {
    const id = asStr(w.job_id);
    if (id !== null && !map.has(id)) map.set(id, w);
  }
  return map;
}

export interface JobsLists {
  queued: JobModel[];
  running: JobModel[];
  recent: JobModel[];
}

export function buildJobsLists(
  taskList: readonly unknown[],
  resultList: readonly unknown[],
  status: unknown,
  names: AccountNames,
): JobsLists {
  const tasks = objList(taskList);
  const results = objList(resultList);
  const waiting = waitingByJob(objList(asObj(status)?.waiting_for_you));
  const queued: JobModel[] = [];
  const running: JobModel[] = [];
  for (const t of tasks) {
    if (t.state === "queued") queued.push(mapTask(t, null, names));
    else running.push(mapTask(t, waiting.get(asStr(t.job_id) ?? "\0"), names));
  }
  return { queued, running, recent: results.map(mapResult) };
}

// ---------------------------------------------------------------- status

export interface StatusModel {
  paired: boolean;
  revoked: boolean;
  team_name: string | null;
  device_name: string | null;
  connection: "online" | "connecting" | "offline";
  paused: boolean;
  update_required: boolean;
  attention: "needs_action" | "waiting_user" | "none";
  attention_text: string | null;
  current_jobs: JobModel[];
  counts: { queued: number; expired_accounts: number };
}

const PAIRED_STATES = new Set(["connecting", "online", "offline", "paused", "update_required", "stopping"]);

export const DEFAULT_WAITING_TEXT = "内容已填好，请核对后点「发布」";

export function buildStatusModel(reply: unknown, taskList: readonly unknown[], names: AccountNames): StatusModel {
  const s = asObj(reply) ?? {};
  const tasks = objList(taskList);
  const state = asStr(s.state) ?? "";
  const attentionEntries = objList(s.attention);
  const waitingEntries = objList(s.waiting_for_you);
  const attention = s.tray === "red" ? "needs_action" : s.tray === "yellow" ? "waiting_user" : "none";

  let attentionText: string | null = null;
  if (attention !== "none") {
    // A message of white space only says nothing: it counts as none.
    const firstMessage = attentionEntries.length > 0 ? asNonBlank(attentionEntries[0].message) : null;
    if (firstMessage !== null) {
      attentionText = firstMessage;
    } else if (waitingEntries.length > 0) {
      const w = waitingEntries[0];
      const platform = asText(w.platform);
      const prefix = eventPrefix(platform, asText(w.account_name), asText(w.title));
      attentionText = composeEventText(prefix, asNonBlank(w.message) ?? DEFAULT_WAITING_TEXT, platform);
    }
  }

  const waiting = waitingByJob(waitingEntries);
  const current: JobModel[] = [];
  const seen = new Set<string>();
  let queued = 0;
  for (const t of tasks) {
    if (t.state === "queued") {
      queued += 1;
      continue;
    }
    const job = mapTask(t, waiting.get(asStr(t.job_id) ?? "\0"), names);
    current.push(job);
    seen.add(job.id);
  }
  for (const w of waitingEntries) {
    const id = asStr(w.job_id) ?? "";
    if (seen.has(id)) continue;
    current.push(mapWaiting(w));
    seen.add(id);
  }

  return {
    paired: PAIRED_STATES.has(state),
    revoked: state === "revoked",
    team_name: asStr(asObj(s.team)?.name),
    device_name: asStr(asObj(s.device)?.name),
    connection:
      state === "online" || state === "paused" || state === "update_required"
        ? "online"
        : state === "connecting"
          ? "connecting"
          : "offline",
    paused: s.paused === true || state === "paused",
    update_required: s.update_required === true || state === "update_required",
    attention,
    attention_text: attentionText,
    current_jobs: current,
    counts: {
      queued,
      expired_accounts: attentionEntries.filter((a) => a.code === "login_expired").length,
    },
  };
}

export type OverallState = "online" | "offline" | "paused" | "waiting_user" | "needs_action";
export type Tone = "ok" | "idle" | "warn" | "danger" | "info" | "muted";

export function overallState(status: StatusModel | null | undefined): OverallState {
  if (!status || !status.paired) return "offline";
  if (status.update_required) return "needs_action";
  if (status.connection !== "online") return "offline";
  if (status.attention === "waiting_user") return "waiting_user";
  if (status.attention === "needs_action") return "needs_action";
  return status.paused ? "paused" : "online";
}

export const OVERALL: Readonly<Record<OverallState, { label: string; tone: Tone }>> = {
  online: { label: "在线", tone: "ok" },
  offline: { label: "未连接", tone: "idle" },
  paused: { label: "已暂停接收任务", tone: "idle" },
  waiting_user: { label: "等你操作", tone: "warn" },
  needs_action: { label: "需要处理", tone: "danger" },
};

// ---------------------------------------------------------------- accounts

export type AccountState =
  | "expired"
  | "expiring"
  | "logging_in"
  | "checking"
  | "unknown"
  | "logged_in"
  | "logged_out"
  | "other_device";

export interface AccountModel {
  id: string;
  platform: string;
  name: string;
  state: AccountState;
  other_device_name: string | null;
  checked_at: string | null;
}

const LOCAL_LOGIN: Record<string, AccountState> = {
  logged_in: "logged_in",
  expiring: "expiring",
  expired: "expired",
  missing: "logged_out",
  unknown: "unknown",
  checking: "checking",
  logging_in: "logging_in",
};

export function mapAccount(a: Obj): AccountModel {
  const local = asStr(a.local_login) ?? "";
  const otherDevice = a.binding === "other_device";
  let state: AccountState;
  if (otherDevice && local !== "checking" && local !== "logging_in") state = "other_device";
  else state = Object.prototype.hasOwnProperty.call(LOCAL_LOGIN, local) ? LOCAL_LOGIN[local] : "unknown";
  return {
    id: asStr(a.account_id) ?? "",
    platform: asStr(a.platform) ?? "",
    name: asStr(a.display_name) ?? "",
    state,
    other_device_name: otherDevice ? asText(a.bound_device_name) : null,
    checked_at: asText(a.last_checked_at),
  };
}

// ---------------------------------------------------------------- settings

export type BrowserKey = "auto" | "msedge" | "chrome" | "bundled";
const BROWSERS = new Set(["auto", "msedge", "chrome", "bundled"]);

export interface SettingsModel {
  concurrency: number | null;
  browser: BrowserKey;
  browser_detected: BrowserKey | null;
  cache_limit_gb: number | null;
  cache_used_bytes: number | null;
}

export function mapSettings(reply: unknown): SettingsModel {
  const s = asObj(reply) ?? {};
  const browser = asStr(s.browser);
  const detected = asStr(s.browser_detected);
  return {
    concurrency: asNum(s.max_concurrency),
    browser: browser !== null && BROWSERS.has(browser) ? (browser as BrowserKey) : "auto",
    browser_detected: detected !== null && BROWSERS.has(detected) ? (detected as BrowserKey) : null,
    cache_limit_gb: asNum(s.cache_limit_gb),
    cache_used_bytes: asNum(s.cache_used_bytes),
  };
}

// ---------------------------------------------------------------- log

export type LogLevel = "info" | "warn" | "error";

export interface LogEntry {
  seq: number;
  at: string;
  level: LogLevel;
  text: string;
}

const succeeded = (outcome: unknown) => outcome === "succeeded" || outcome === "success";

export function logLevel(e: Obj): LogLevel {
  switch (e.event) {
    case "job_finished":
      return succeeded(e.outcome) ? "info" : "error";
    case "revoked":
    case "assisted_publish_timeout":
    case "human_verification_timeout":
      return "error";
    case "login_finished":
      return e.ok === false ? "error" : "info";
    case "login_check":
      if (e.ok === false || e.status === "expired") return "error";
      return e.status === "expiring" ? "warn" : "info";
    case "human_verification_required":
    case "update_required":
    case "job_cancelled":
      return "warn";
    default:
      return "info";
  }
}

const LOG_TEXTS: Record<string, string> = {
  job_cancelled: "控制台取消了这个任务",
  assisted_publish_waiting: "内容已填好，请核对后点「发布」",
  assisted_publish_confirmed: "已点发布，正在确认结果",
  assisted_publish_timeout: "等太久没人点发布，已改为人工发布",
  human_verification_required: "平台要求验证，请在浏览器里完成",
  human_verification_resolved: "验证已完成",
  human_verification_timeout: "验证等太久没完成",
  login_started: "已打开登录页，等你扫码",
  login_check: "已检查登录状态",
  revoked: "已断开这台电脑",
  update_required: "需要更新到新版本才能继续接收任务",
};

export function logText(e: Obj): string | null {
  const event = asStr(e.event) ?? "";
  if (event === "job_finished") return succeeded(e.outcome) ? "已发布" : "没发出去";
  if (event === "login_finished") return e.ok === false ? "扫码登录没有完成" : "扫码登录成功";
  if (event === "status") {
    const label = asStr(e.state_label);
    return label !== null ? `状态：${label}` : null;
  }
  return Object.prototype.hasOwnProperty.call(LOG_TEXTS, event) ? LOG_TEXTS[event] : null;
}

export function mapLogEntry(e: Obj): LogEntry | null {
  const platform = asText(e.platform);
  const accountName = asText(e.account_name);
  const title = asText(e.title);
  const prefix = eventPrefix(platform, accountName, title);
  const message = asStr(e.message);
  let text: string;
  if (e.event === "job_received" && message === null) {
    if (!prefix) text = "收到任务";
    else text = `收到任务：${prefix}${accountName && title ? `「${title}」` : ""}`;
  } else {
    const raw = message ?? logText(e);
    if (raw === null || raw === "") return null;
    text = composeEventText(prefix, raw, platform);
  }
  return { seq: asNum(e.id) ?? 0, at: asStr(e.ts) ?? "", level: logLevel(e), text };
}

// ---------------------------------------------------------------- pairing

export type PairingRecordState = "waiting" | "approved" | "denied" | "expired" | "error" | "idle";

export interface PairingRecord {
  state: PairingRecordState;
  user_code: string | null;
  verification_uri: string | null;
  expires_at: string | null;
  message: string | null;
  error_code: string | null;
}

const PAIR_STATES: Record<string, PairingRecordState> = {
  pending: "waiting",
  approved: "approved",
  denied: "denied",
  expired: "expired",
  error: "error",
  idle: "idle",
};

/** A pairing reply, completed from the last start reply when both name the same code. */
export function mapPairing(reply: unknown, lastStart: unknown): PairingRecord {
  const r = asObj(reply) ?? {};
  const s = asObj(lastStart);
  const state = asStr(r.state) ?? "";
  const code = asText(r.user_code);
  const sameCode =
    s !== null && code !== null && formatPairingCode(code) === formatPairingCode(asStr(s.user_code) ?? "");
  return {
    state: Object.prototype.hasOwnProperty.call(PAIR_STATES, state) ? PAIR_STATES[state] : "error",
    user_code: code,
    verification_uri: asText(r.verification_uri) ?? (sameCode ? asText(s?.verification_uri) : null),
    expires_at: asText(r.expires_at) ?? (sameCode ? asText(s?.expires_at) : null),
    message: asText(r.message),
    error_code: asText(r.error_code),
  };
}

