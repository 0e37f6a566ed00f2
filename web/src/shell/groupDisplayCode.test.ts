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
  ])("%s", (code, groups) => {
    expect(groupDisplayCode(code)).toEqual(groups);
  });
});
