import { describe, expect, it } from "vitest";
import type { LogEntry } from "../../data";
import { LOG_CAP, mergeLogs } from "./mergeLogs";

const entry = (seq: number, at = "2026-12-17T08:00:00Z"): LogEntry => ({ seq, at, level: "info", text: `e${seq}` });
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => entry(from + i));
const seqs = (list: readonly LogEntry[]) => list.map((e) => e.seq);

describe("mergeLogs", () => {
  it.each([
    ["appends only the newer entries, in seq order", range(1, 120), [...range(30, 130)].reverse(), range(1, 130)],
    ["starts from the answer when empty", [], [entry(5), entry(3), entry(4)], [entry(3), entry(4), entry(5)]],
    ["replaces the log when the core's numbering started again", range(1, 900), range(1, 40), range(1, 40)],
    ["keeps the log when the answer ends at the current last", range(1, 50), range(40, 50), range(1, 50)],
    ["keeps the log for an empty answer", range(1, 5), [], range(1, 5)],
  ])("%s", (_name, current, incoming, expected) => {
    expect(seqs(mergeLogs(current, incoming))).toEqual(seqs(expected));
  });

  it("gives back the very same list when nothing changes", () => {
    const current = range(1, 10);
    expect(mergeLogs(current, range(5, 10))).toBe(current);
    expect(mergeLogs(current, [])).toBe(current);
  });

  it("holds at most 2000 entries, dropping the oldest", () => {
    const full = range(1, LOG_CAP);
    const next = mergeLogs(full, range(1990, LOG_CAP + 25));
    expect(next).toHaveLength(LOG_CAP);
    expect(next[0].seq).toBe(26);
    expect(next[next.length - 1].seq).toBe(LOG_CAP + 25);
  });

  it("cuts a replacing answer and a first answer to the last 2000", () => {
    const huge = range(1, 2600);
    expect(seqs(mergeLogs([], huge))).toEqual(seqs(range(601, 2600)));
    expect(seqs(mergeLogs(range(5000, 5001), huge))).toEqual(seqs(range(601, 2600)));
  });
});
