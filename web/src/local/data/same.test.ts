import { describe, expect, it } from "vitest";
import { sameData } from "./same";

const job = (over: Record<string, unknown> = {}) => ({
  id: "j1",
  platform: "douyin",
  title: "春日",
  deadline_at: "2024-05-10T10:15:00Z",
  counts: { queued: 2, expired_accounts: 0 },
  tags: ["a", "b"],
  ...over,
});

describe("sameData", () => {
  it.each([
    ["equal primitives", 3, 3, true],
    ["different numbers", 3, 4, false],
    ["NaN and NaN", Number.NaN, Number.NaN, true],
    ["0 and -0", 0, -0, false],
    ["a number and its text", 1, "1", false],
    ["null and undefined", null, undefined, false],
    ["null and an empty object", null, {}, false],
    ["an empty array and an empty object", [], {}, false],
    ["equal nested objects", job(), job(), true],
    ["keys in another order", { a: 1, b: 2 }, { b: 2, a: 1 }, true],
    ["a changed nested member", job(), job({ counts: { queued: 3, expired_accounts: 0 } }), false],
    ["a changed array member", job(), job({ tags: ["a", "c"] }), false],
    ["a longer array", job(), job({ tags: ["a", "b", "c"] }), false],
    ["arrays in another order", [1, 2], [2, 1], false],
    ["a member undefined against one missing", { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ["an extra member", { a: 1 }, { a: 1, b: null }, false],
    ["lists of equal jobs", [job(), job({ id: "j2" })], [job(), job({ id: "j2" })], true],
    ["lists of jobs, one changed deep down", [job(), job({ id: "j2" })], [job(), job({ id: "j2", title: "夏日" })], false],
    ["two dates of the same time (not plain data)", new Date(0), new Date(0), false],
    ["a date against an empty object", new Date(0), {}, false],
  ])("%s", (_name, a, b, same) => {
    expect(sameData(a, b)).toBe(same);
    expect(sameData(b, a)).toBe(same);
  });

  it("is true for one object against itself, whatever it holds", () => {
    const d = new Date(0);
    expect(sameData(d, d)).toBe(true);
  });
});
