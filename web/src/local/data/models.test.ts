import { describe, expect, it } from "vitest";
import {
  OVERALL,
  buildJobsLists,
  buildStatusModel,
  mapAccount,
  logLevel,
  logText,
  mapLogEntry,
  mapPairing,
  mapResult,
  mapSettings,
  overallState,
  type StatusModel,
} from "./models";
import { composeEventText, eventPrefix } from "./events";
import { platformLabel, platformMarkUrl } from "./platforms";

const noNames = new Map<string, string>();
const status = (s: unknown, tasks: unknown[] = []) => buildStatusModel(s, tasks, noNames);

describe("overall state", () => {
  it.each([
    ["no status", undefined, "offline"],
    ["not paired", { state: "unpaired" }, "offline"],
    ["revoked", { state: "revoked", tray: "red" }, "offline"],
    ["update_required wins over the tray", { state: "update_required", tray: "yellow" }, "needs_action"],
    ["update_required flag while online", { state: "online", update_required: true }, "needs_action"],
    ["connecting", { state: "connecting", tray: "yellow" }, "offline"],
    ["offline", { state: "offline", tray: "red" }, "offline"],
    ["waiting_user over paused", { state: "online", tray: "yellow", paused: true }, "waiting_user"],
    ["needs_action", { state: "online", tray: "red" }, "needs_action"],
    ["paused state", { state: "paused" }, "paused"],
    ["paused flag", { state: "online", paused: true }, "paused"],
    ["online", { state: "online", tray: "green" }, "online"],
    ["stopping is paired but offline", { state: "stopping" }, "offline"],
  ])("%s", (_name, reply, expected) => {
    const model = reply === undefined ? undefined : status(reply);
    expect(overallState(model as StatusModel | undefined)).toBe(expected);
  });

  it("has a label and tone for each state", () => {
    expect(OVERALL).toEqual({
      online: { label: "在线", tone: "ok" },
      offline: { label: "未连接", tone: "idle" },
      paused: { label: "已暂停接收任务", tone: "idle" },
      waiting_user: { label: "等你操作", tone: "warn" },
      needs_action: { label: "需要处理", tone: "danger" },
    });
  });
});

describe("status model", () => {
  it.each([
    ["connecting", { paired: true, connection: "connecting" }],
    ["online", { paired: true, connection: "online" }],
    ["paused", { paired: true, connection: "online", paused: true }],
    ["update_required", { paired: true, connection: "online", update_required: true }],
    ["offline", { paired: true, connection: "offline" }],
    ["stopping", { paired: true, connection: "offline" }],
    ["revoked", { paired: false, revoked: true, connection: "offline" }],
    ["unpaired", { paired: false, revoked: false, connection: "offline" }],
  ])("state %s", (state, expected) => {
    expect(status({ state })).toMatchObject(expected);
  });

  it.each([
    ["tray green gives no text", { tray: "green", attention: [{ message: "x" }] }, "none", null],
    ["first attention message", { tray: "red", attention: [{ message: "抖音 · 小满 要重新登录" }, { message: "b" }] }, "needs_action", "抖音 · 小满 要重新登录"],
    ["attention without messages and no waiting", { tray: "red", attention: [{ code: "x" }] }, "needs_action", null],
    ["a blank attention message counts as none", { tray: "red", attention: [{ code: "x", message: "   " }] }, "needs_action", null],
    [
      "a blank attention message falls back to the waiting entry, whose blank message takes the default",
      { tray: "yellow", attention: [{ message: " \t" }], waiting_for_you: [{ job_id: "1", platform: "douyin", title: "T", message: "  " }] },
      "waiting_user",
      "抖音「T」：内容已填好，请核对后点「发布」",
    ],
    [
      "attention without message falls back to the waiting entry",
      { tray: "yellow", attention: [{ code: "x" }], waiting_for_you: [{ job_id: "1", platform: "douyin", account_name: "小满", message: "请核对" }] },
      "waiting_user",
      "抖音 · 小满：请核对",
    ],
    [
      "waiting entry without message",
      { tray: "yellow", waiting_for_you: [{ job_id: "1", platform: "xiaohongshu", title: "春日" }] },
      "waiting_user",
      "小红书「春日」：内容已填好，请核对后点「发布」",
    ],
    [
      "waiting message that already names the platform",
      { tray: "yellow", waiting_for_you: [{ job_id: "1", platform: "weibo", message: "微博要求验证" }] },
      "waiting_user",
      "微博要求验证",
    ],
  ])("%s", (_name, reply, attention, text) => {
    const m = status({ state: "online", ...reply });
    expect(m.attention).toBe(attention);
    expect(m.attention_text).toBe(text);
  });

  it("lists running tasks with their waiting entries, then waiting entries alone, and counts", () => {
    const m = buildStatusModel(
      {
        state: "online",
        team: { name: "小满工作室" },
        device: { name: "办公室" },
        attention: [{ code: "login_expired" }, { code: "login_expired" }, { code: "other" }],
        waiting_for_you: [
          { job_id: "b", message: "等你点发布", deadline_at: "2030-01-01T00:00:00Z", account_name: "W" },
          { job_id: "c", platform: "douyin", kind: "human_verification_slider", title: "T" },
        ],
      },
      [
        { job_id: "a", platform: "douyin", title: "A", state: "queued" },
        { job_id: "b", platform: "weibo", title: "B", state: "waiting_for_you", account_name: "t-name", deadline_at: "x" },
        { job_id: "d", platform: "kuaishou", title: "D", state: "something_new", account_id: "acc1" },
        { job_id: "e", platform: "bilibili", title: "E", state: "human_verification" },
      ],
      new Map([["acc1", "缓存名"]]),
    );
    expect(m.team_name).toBe("小满工作室");
    expect(m.device_name).toBe("办公室");
    expect(m.counts).toEqual({ queued: 1, expired_accounts: 2 });
    expect(m.current_jobs.map((j) => [j.id, j.state, j.account_name, j.message, j.deadline_at])).toEqual([
      ["b", "waiting_user", "W", "等你点发布", "2030-01-01T00:00:00Z"],
      ["d", "running", "缓存名", null, null],
      ["e", "verifying", null, null, null],
      ["c", "verifying", null, null, null],
    ]);
  });

  it("reads missing or wrongly typed members as absent", () => {
    const m = buildStatusModel(
      { state: 3, tray: ["red"], team: "x", device: { name: 5 }, attention: null, waiting_for_you: "no", paused: "yes" },
      [null, 7, { state: {} }],
      noNames,
    );
    expect(m).toMatchObject({ paired: false, team_name: null, device_name: null, paused: false, attention: "none" });
    expect(m.current_jobs).toHaveLength(1);
    expect(buildStatusModel(null, [], noNames).paired).toBe(false);
  });
});

describe("jobs lists and results", () => {
  it.each([
    ["succeeded", "succeeded"],
    ["success", "succeeded"],
    ["failed", "failed"],
    ["manual", "manual"],
    ["manual_required", "manual"],
    ["cancelled", "cancelled"],
    ["canceled", "cancelled"],
    ["timeout", "unknown"],
    [undefined, "unknown"],
  ])("outcome %s → %s", (outcome, state) => {
    expect(mapResult({ job_id: "1", outcome, finished_at: "t" }).state).toBe(state);
  });

  it("splits tasks into queued and running, the running ones with their waiting entries", () => {
    const lists = buildJobsLists(
      [
        { job_id: "q", state: "queued" },
        { job_id: "r", state: "waiting_for_you" },
      ],
      [{ job_id: "x", outcome: "success", finished_at: "2024-01-01T00:00:00Z" }],
      { waiting_for_you: [{ job_id: "r", message: "m" }, { job_id: "q", message: "ignored" }] },
      noNames,
    );
    expect(lists.queued.map((j) => [j.id, j.message])).toEqual([["q", null]]);
    expect(lists.running.map((j) => [j.id, j.state, j.message])).toEqual([["r", "waiting_user", "m"]]);
    expect(lists.recent.map((j) => [j.id, j.state, j.finished_at])).toEqual([["x", "succeeded", "2024-01-01T00:00:00Z"]]);
  });
});

describe("platforms and event texts", () => {
  it("labels known and unknown platforms", () => {
    expect(platformLabel("douyin")).toBe("抖音");
    expect(platformLabel("tiktok")).toBe("TikTok");
    expect(platformLabel("other")).toBe("other");
    expect(platformLabel("toString")).toBe("toString");
    expect(platformMarkUrl("tiktok")).toBe("/brand/platforms/douyin-tiktok.svg");
    expect(platformMarkUrl("wechat_channels")).toBe("/brand/platforms/shipinhao.svg");
    expect(platformMarkUrl("other")).toBeNull();
  });

  it.each([
    [null, "A", "T", ""],
    ["douyin", "A", "T", "抖音 · A"],
    ["douyin", null, "T", "抖音「T」"],
    ["douyin", null, null, "抖音"],
    ["zz", "", "", "zz"],
  ])("eventPrefix(%s, %s, %s)", (p, a, t, expected) => {
    expect(eventPrefix(p, a, t)).toBe(expected);
  });

  it.each([
    ["", "text", "douyin", "text"],
    ["抖音 · A", "已发布", "douyin", "抖音 · A：已发布"],
    ["抖音 · A", "抖音发布成功", "douyin", "抖音发布成功"],
    ["抖音 · A", "抖音发布成功", null, "抖音 · A：抖音发布成功"],
  ])("composeEventText(%s, %s, %s)", (prefix, text, platform, expected) => {
    expect(composeEventText(prefix, text, platform)).toBe(expected);
  });
});

describe("log entries", () => {
  it.each([
    [{ event: "job_received", platform: "douyin", account_name: "A", title: "T" }, "info", "收到任务：抖音 · A「T」"],
    [{ event: "job_received", platform: "douyin", title: "T" }, "info", "收到任务：抖音「T」"],
    [{ event: "job_received" }, "info", "收到任务"],
    [{ event: "job_finished", outcome: "success", platform: "weibo", account_name: "B" }, "info", "微博 · B：已发布"],
    [{ event: "job_finished", outcome: "failed", platform: "weibo", message: "微博没发出去" }, "error", "微博没发出去"],
    [{ event: "login_check", status: "expiring" }, "warn", "已检查登录状态"],
    [{ event: "login_check", ok: false }, "error", "已检查登录状态"],
    [{ event: "status", state_label: "在线" }, "info", "状态：在线"],
    [{ event: "new_kind", message: "hello" }, "info", "hello"],
  ])("%o", (event, level, text) => {
    expect(mapLogEntry({ id: 1, ts: "t", ...event })).toEqual({ seq: 1, at: "t", level, text });
  });

  it("gives no entry without a text", () => {
    expect(mapLogEntry({ id: 1, event: "new_kind" })).toBeNull();
    expect(mapLogEntry({ id: 1, event: "status" })).toBeNull();
    expect(mapLogEntry({ id: 1, event: "job_cancelled", message: "" })).toBeNull();
  });
});

describe("accounts, settings and pairing records", () => {
  it.each([
    [{ local_login: "logged_in" }, "logged_in"],
    [{ local_login: "missing" }, "logged_out"],
    [{ local_login: "weird" }, "unknown"],
    [{ local_login: "expired", binding: "other_device", bound_device_name: "家里" }, "other_device"],
    [{ local_login: "logging_in", binding: "other_device" }, "logging_in"],
    [{ local_login: "checking", binding: "other_device" }, "checking"],
  ])("account %o", (entry: { local_login: string; binding?: string; bound_device_name?: string }, state) => {
    const a = mapAccount({ account_id: "a1", platform: "douyin", display_name: "N", ...entry });
    expect(a.state).toBe(state);
    expect(a.other_device_name).toBe(entry.binding === "other_device" ? (entry.bound_device_name ?? null) : null);
  });

  it("settings keep only known browsers", () => {
    expect(mapSettings({ max_concurrency: 2, browser: "firefox", browser_detected: "chrome", cache_limit_gb: 5, cache_used_bytes: "x" })).toEqual({
      concurrency: 2,
      browser: "auto",
      browser_detected: "chrome",
      cache_limit_gb: 5,
      cache_used_bytes: null,
    });
  });

  it("pairing records take address and expiry from the start reply only for the same code", () => {
    const start = { user_code: "abcd-1234", verification_uri: "https://x/p", expires_at: "E" };
    expect(mapPairing({ state: "pending", user_code: "ABCD1234" }, start)).toMatchObject({
      state: "waiting",
      verification_uri: "https://x/p",
      expires_at: "E",
    });
    expect(mapPairing({ state: "pending", user_code: "ZZZZ1234" }, start)).toMatchObject({ verification_uri: null, expires_at: null });
    expect(mapPairing({ state: "bogus" }, undefined).state).toBe("error");
  });
});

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

describe("SettingsModel", () => {
  it.each([
    [
      { max_concurrency: 2, browser: "chrome", browser_detected: "msedge", cache_limit_gb: 10, cache_used_bytes: 1024 },
      { concurrency: 2, browser: "chrome", browser_detected: "msedge", cache_limit_gb: 10, cache_used_bytes: 1024 },
    ],
    [
      { max_concurrency: 1, browser: "firefox", browser_detected: "safari", cache_limit_gb: 5 },
      { concurrency: 1, browser: "auto", browser_detected: null, cache_limit_gb: 5, cache_used_bytes: null },
    ],
    [
      { max_concurrency: "3", browser: 7, browser_detected: null, cache_limit_gb: null, cache_used_bytes: "12" },
      { concurrency: null, browser: "auto", browser_detected: null, cache_limit_gb: null, cache_used_bytes: null },
    ],
    [null, { concurrency: null, browser: "auto", browser_detected: null, cache_limit_gb: null, cache_used_bytes: null }],
    [
      { browser: "bundled", browser_detected: "bundled" },
      { concurrency: null, browser: "bundled", browser_detected: "bundled", cache_limit_gb: null, cache_used_bytes: null },
    ],
  ])("%o", (reply, model) => {
    expect(mapSettings(reply)).toEqual(model);
  });
});
