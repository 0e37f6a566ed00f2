import { describe, expect, it } from "vitest";
import { groupDisplayCode } from "./groupDisplayCode";

describe("groupDisplayCode", () => {
  it.each([
    ["ABCD", ["ABCD"]],
    ["AB", ["AB"]],
    ["ABCDE", ["ABCD", "E"]],
    ["ABCDEF", ["ABC", "DEF"]],
    ["ABCDEFG", ["ABCD", "EFG"]],
    ["ABCDEFGH", ["ABCD", "EFGH"]],
    ["ABCDEFGHI", ["ABC", "DEF", "GHI"]],
    ["ABCDEFGHIJ", ["ABCD", "EFGH", "IJ"]],
    ["ABCDEFGHIJKL", ["ABC", "DEF", "GHI", "JKL"]],
    // only letters and digits are grouped: the service's own separators go
    ["ABCD-EFGH", ["ABCD", "EFGH"]],
    ["ABC-DEF", ["ABC", "DEF"]],
    ["AB-CD", ["ABCD"]],
    [" WDJ BMJ HT ", ["WDJB", "MJHT"]],
  ])("%s", (code, groups) => {
    expect(groupDisplayCode(code)).toEqual(groups);
  });
});
