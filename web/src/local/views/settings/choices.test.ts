import { describe, expect, it } from "vitest";
import { browserChoices, browserHint } from "./choices";

describe("browser choices", () => {
  it.each([
    ["bundled", ["auto", "msedge", "chrome", "bundled"]],
    ["auto", ["auto", "msedge", "chrome"]],
    ["chrome", ["auto", "msedge", "chrome"]],
  ])("browser %s offers %o", (current, keys) => {
    expect(browserChoices(current).map((c) => c.value)).toEqual(keys);
  });

  it.each([
    ["auto", "chrome", "现在用的是「Chrome 浏览器」。每个账号用单独的浏览器窗口，不影响你平时用的浏览器。"],
    ["auto", "bundled", "现在用的是「单独下载的浏览器」。每个账号用单独的浏览器窗口，不影响你平时用的浏览器。"],
    ["auto", null, "每个账号用单独的浏览器窗口，不影响你平时用的浏览器。"],
    ["auto", "auto", "每个账号用单独的浏览器窗口，不影响你平时用的浏览器。"],
    ["msedge", "chrome", "每个账号用单独的浏览器窗口，不影响你平时用的浏览器。"],
  ])("hint for %s with %s detected", (browser, detected, hint) => {
    expect(browserHint(browser, detected)).toBe(hint);
  });
});
