import { describe, expect, it } from "vitest";
import type { LogEntry } from "../../data";
import { groupByDay } from "./groups";

const entry = (seq: number, at: string): LogEntry => ({ seq, at, level: "info", text: `e${seq}` });
const seqs = (list: readonly LogEntry[]) => list.map((e) => e.seq);

describe("groupByDay", () => {
  it("cuts runs of the same local day; unreadable times form a run of their own", () => {
    const at = (d: number, h: number) => new Date(2026, 11, d, h, 0, 0).toISOString();
    const list = [entry(1, at(16, 23)), entry(2, at(17, 0)), entry(3, at(17, 9)), entry(4, "not a time"), entry(5, at(17, 10))];
    expect(groupByDay(list).map((g) => seqs(g.entries))).toEqual([[1], [2, 3], [4], [5]]);
    expect(groupByDay([])).toEqual([]);
  });
});
