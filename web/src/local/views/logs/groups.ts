import type { LogEntry } from "../../data";

export interface DayGroup {
  /** The local calendar day ("?" for times that cannot be read). */
  day: string;
  entries: LogEntry[];
}

function dayOf(at: string): string {
  const t = Date.parse(at);
  if (Number.isNaN(t)) return "?";
  const d = new Date(t);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

/** Runs of consecutive entries that fall on the same local calendar day. */
export function groupByDay(entries: readonly LogEntry[]): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const e of entries) {
    const day = dayOf(e.at);
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.entries.push(e);
    else groups.push({ day, entries: [e] });
  }
  return groups;
}
