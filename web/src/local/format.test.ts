import { describe, expect, it } from "vitest";
import {
  formatClock,
  formatCountdown,
  formatDayLabel,
  formatPairingCode,
  formatRelativeTime,
  formatSize,
  secondsUntil,
} from "./format";

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;
const local = (d: number, h: number, m = 0, s = 0) => new Date(2024, 4, d, h, m, s);
const iso = (date: Date) => date.toISOString();

describe("formatSize", () => {
  it.each([
    [0, "0 MB"],
    [-5, "0 MB"],
    [Number.NaN, "0 MB"],
    [Number.POSITIVE_INFINITY, "0 MB"],
    [512, "1 KB"],
    [100, "1 KB"],
    [2048, "2 KB"],
    [1536 * 1024, "2 MB"],
    [1.5 * GiB, "1.5 GB"],
    [12.4 * GiB, "12 GB"],
    [MiB, "1 MB"],
  ])("%s → %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("formatCountdown", () => {
  it.each([
    [59, "00:59"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [-5, "00:00"],
    [61.9, "01:01"],
    [36061, "10:01:01"],
  ])("%s → %s", (s, text) => {
    expect(formatCountdown(s)).toBe(text);
  });
});

describe("secondsUntil", () => {
  const now = local(1, 10).getTime();
  it.each([
    [null, null],
    ["", null],
    ["not a time", null],
    [iso(local(1, 10, 15)), 900],
    [iso(local(1, 9)), 0],
  ])("%s → %s", (time, expected) => {
    expect(secondsUntil(time, now)).toBe(expected);
  });
});

describe("formatRelativeTime", () => {
  const ten = local(10, 10).getTime();
  const two = local(10, 2).getTime();
  it.each([
    [local(10, 9, 59, 30), ten, "刚刚"],
    [local(10, 10, 5), ten, "刚刚"],
    [local(10, 9, 15), ten, "45 分钟前"],
    [local(10, 5), ten, "5 小时前"],
    [local(10, 3), ten, "今天 03:00"],
    [local(9, 23), two, "昨天 23:00"],
    [local(3, 8, 5), ten, "5月3日 08:05"],
  ])("%s", (time, now, text) => {
    expect(formatRelativeTime(iso(time), now)).toBe(text);
  });

  it("is empty for a missing or unreadable time", () => {
    expect(formatRelativeTime(null, ten)).toBe("");
    expect(formatRelativeTime("yesterday", ten)).toBe("");
  });
});

describe("clock and day labels", () => {
  const now = local(10, 10).getTime();
  it.each([
    [local(10, 0, 0, 30), "今天"],
    [local(9, 23, 59), "昨天"],
    [local(8, 12), "5月8日"],
  ])("%s", (time, label) => {
    expect(formatDayLabel(iso(time), now)).toBe(label);
  });

  it("writes HH:MM:SS", () => {
    expect(formatClock(iso(local(10, 7, 5, 9)))).toBe("07:05:09");
    expect(formatClock("x")).toBe("");
  });
});

describe("formatPairingCode", () => {
  it.each([
    ["abcd efgh", "ABCD-EFGH"],
    ["ab-12", "AB12"],
    ["abcd1234", "ABCD-1234"],
    ["k7q2mx", "K7Q2MX"],
    ["", ""],
  ])("%s → %s", (code, text) => {
    expect(formatPairingCode(code)).toBe(text);
  });
});
