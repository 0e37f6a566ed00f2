// Formatting of times, countdowns, sizes and pairing codes. "now" is in milliseconds.

function parseTime(time: string | null | undefined): number | null {
  if (time === null || time === undefined || time === "") return null;
  const t = Date.parse(time);
  return Number.isNaN(t) ? null : t;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

function startOfDay(ms: number, offsetDays = 0): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + offsetDays).getTime();
}

function hhmm(ms: number): string {
  const d = new Date(ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** Whole seconds from now until the time (never below 0), or null without a usable time. */
export function secondsUntil(time: string | null | undefined, now: number): number | null {
  const t = parseTime(time);
  if (t === null) return null;
  return Math.max(0, Math.floor((t - now) / 1000));
}

/** h:mm:ss from an hour on, else mm:ss. */
export function formatCountdown(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(r)}` : `${pad2(m)}:${pad2(r)}`;
}

export function formatRelativeTime(time: string | null | undefined, now: number): string {
  const t = parseTime(time);
  if (t === null) return "";
  const r = Math.floor((now - t) / 1000);
  if (r < 60) return "刚刚";
  if (r < 3600) return `${Math.floor(r / 60)} 分钟前`;
  if (t >= startOfDay(now)) {
    return r < 6 * 3600 ? `${Math.floor(r / 3600)} 小时前` : `今天 ${hhmm(t)}`;
  }
  if (t >= startOfDay(now, -1)) return `昨天 ${hhmm(t)}`;
  const d = new Date(t);
  return `${d.getMonth() + 1}月${d.getDate()}日 ${hhmm(t)}`;
}

export function formatClock(time: string | null | undefined): string {
  const t = parseTime(time);
  if (t === null) return "";
  const d = new Date(t);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

export function formatDayLabel(time: string | null | undefined, now: number): string {
  const t = parseTime(time);
  if (t === null) return "";
  const today = startOfDay(now);
  if (t >= today && t < startOfDay(now, 1)) return "今天";
  if (t >= startOfDay(now, -1) && t < today) return "昨天";
  const d = new Date(t);
  return `${d.getMonth() + 1}月${d.getDate()}日`;
}

export function formatSize(bytes: number): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return "0 MB";
  const g = bytes / 1024 ** 3;
  if (g >= 1) return `${g >= 10 ? g.toFixed(0) : g.toFixed(1)} GB`;
  const m = bytes / 1024 ** 2;
  if (m >= 1) return `${Math.round(m)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

/** Letters and digits only, upper case; eight of them are written as XXXX-XXXX. */
export function formatPairingCode(code: string | null | undefined): string {
  if (!code) return "";
  const clean = code.replace(/[^A-Za-z0-9]/g, "").toUpperCase();
  return clean.length === 8 ? `${clean.slice(0, 4)}-${clean.slice(4)}` : clean;
}
