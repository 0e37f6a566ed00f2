import { describe, expect, it } from "vitest";
import { logLevel, logText, mapLogEntry, type LogEntry } from "../../data";
import { groupByDay } from "./groups";
import { LOG_CAP, mergeLogs } from "./mergeLogs";

const entry = (seq: number, at = "2026-12-17T08:00:00Z"): LogEntry => ({ seq, at, level: "info", text: `e${seq}` });
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => entry(from + i));
const seqs = (list: readonly LogEntry[]) => list.map((e) => e.seq);

describe("logLevel and logText", () => {
  it.each([
    [{ event: "job_finished", outcome: "succeeded" }, "info", "已发布"],
    [{ event: "job_finished", outcome: "success" }, "info", "已发布"],
    [{ event: "job_finished", outcome: "failed" }, "error", "没发出去"],
    [{ event: "job_finished" }, "error", "没发出去"],
    [{ event: "job_cancelled" }, "warn", "控制台取消了这个任务"],
    [{ event: "assisted_publish_waiting" }, "info", "内容已填好，请核对后点「发布」"],
    [{ event: "assisted_publish_confirmed" }, "info", "已点发布，正在确认结果"],
    [{ event: "assisted_publish_timeout" }, "error", "等太久没人点发布，已改为人工发布"],
    [{ event: "human_verification_required" }, "warn", "平台要求验证，请在浏览器里完成"],
    [{ event: "human_verification_resolved" }, "info", "验证已完成"],
    [{ event: "human_verification_timeout" }, "error", "验证等太久没完成"],
    [{ event: "login_started" }, "info", "已打开登录页，等你扫码"],
    [{ event: "login_finished", ok: false }, "error", "扫码登录没有完成"],
    [{ event: "login_finished", ok: true }, "info", "扫码登录成功"],
    [{ event: "login_finished" }, "info", "扫码登录成功"],
    [{ event: "login_check", status: "valid" }, "info", "已检查登录状态"],
    [{ event: "login_check", status: "expired" }, "error", "已检查登录状态"],
    [{ event: "login_check", status: "expiring" }, "warn", "已检查登录状态"],
    [{ event: "login_check", ok: false, status: "expiring" }, "error", "已检查登录状态"],
    [{ event: "revoked" }, "error", "已断开这台电脑"],
    [{ event: "update_required" }, "warn", "需要更新到新版本才能继续接收任务"],
    [{ event: "status", state_label: "在线" }, "info", "状态：在线"],
    [{ event: "status", state_label: 3 }, "info", null],
    [{ event: "job_received" }, "info", null],
    [{ event: "something_new" }, "info", null],
    [{ event: "toString" }, "info", null],
    [{}, "info", null],
  ])("%o → %s, %s", (e, level, text) => {
    expect(logLevel(e)).toBe(level);
    expect(logText(e)).toBe(text);
  });
});

describe("mapLogEntry", () => {
  it.each([
    [{ event: "job_received", platform: "douyin", account_name: "A", title: "T" }, "收到任务：抖音 · A「T」"],
    [{ event: "job_received", platform: "douyin", title: "T" }, "收到任务：抖音「T」"],
    [{ event: "job_received", platform: "douyin" }, "收到任务：抖音"],
    [{ event: "job_received", title: "T" }, "收到任务"],
    [{ event: "job_received", platform: "douyin", message: "抖音收到新任务" }, "抖音收到新任务"],
    [{ event: "job_finished", outcome: "success", platform: "weibo", account_name: "B" }, "微博 · B：已发布"],
    [{ event: "job_finished", outcome: "failed", platform: "douyin", account_name: "A", message: "抖音拒绝了视频" }, "抖音拒绝了视频"],
    [{ event: "job_finished", outcome: "failed", platform: "douyin", account_name: "A", message: "视频太长" }, "抖音 · A：视频太长"],
    [{ event: "mystery", message: "core says hi" }, "core says hi"],
    [{ event: "login_check", status: "expiring", platform: "other", account_name: "C" }, "other · C：已检查登录状态"],
  ])("%o → %s", (e, text) => {
    const got = mapLogEntry({ id: 7, ts: "2026-12-17T08:00:00Z", ...e });
    expect(got?.text).toBe(text);
    expect(got?.seq).toBe(7);
  });

  it.each([
    [{ event: "mystery" }],
    [{ event: "mystery", message: "" }],
    [{ event: "status" }],
    [{ event: "job_cancelled", message: "" }],
  ])("%o gives no entry", (e) => {
    expect(mapLogEntry({ id: 1, ts: "x", ...e })).toBeNull();
  });
});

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

describe("groupByDay", () => {
  it("cuts runs of the same local day; unreadable times form a run of their own", () => {
    const at = (d: number, h: number) => new Date(2026, 11, d, h, 0, 0).toISOString();
    const list = [entry(1, at(16, 23)), entry(2, at(17, 0)), entry(3, at(17, 9)), entry(4, "not a time"), entry(5, at(17, 10))];
    expect(groupByDay(list).map((g) => seqs(g.entries))).toEqual([[1], [2, 3], [4], [5]]);
    expect(groupByDay([])).toEqual([]);
  });
});
