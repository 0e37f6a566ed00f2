import type { LogEntry } from "../../data";

/** The most entries the logs view holds and draws. */
export const LOG_CAP = 2000;

/**
 * Appends the incoming entries that are newer than the last one held, in seq order, keeping
 * at most `cap`. When nothing is newer and the incoming list ends below the last seq held, the
 * core's numbering has started again and the incoming list replaces the log. The same array
 * comes back when nothing changes.
 */
export function mergeLogs(current: readonly LogEntry[], incoming: readonly LogEntry[], cap = LOG_CAP): LogEntry[] {
  const keep = current as LogEntry[];
  if (incoming.length === 0) return keep;
  const last = current.length > 0 ? current[current.length - 1].seq : -Infinity;
  const newer = incoming.filter((e) => e.seq > last).sort((a, b) => a.seq - b.seq);
  if (newer.length === 0) {
    if (incoming[incoming.length - 1].seq < last) return incoming.slice(-cap);
    return keep;
  }
  const merged = current.concat(newer);
  return merged.length > cap ? merged.slice(merged.length - cap) : merged;
}
