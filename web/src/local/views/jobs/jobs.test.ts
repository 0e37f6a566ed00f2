import { describe, expect, it } from "vitest";
import { buildStatusModel, mapResult, type JobModel } from "../../data";
import { JOB_STATES, connectionTitle, countdownPercent, jobLine, recentResults, todayCounts } from "./jobs";

const job = (over: Partial<JobModel>): JobModel => ({
  id: "j",
  platform: "douyin",
  account_name: null,
  title: "T",
  state: "running",
  message: null,
  finished_at: null,
  deadline_at: null,
  ...over,
});

describe("job states and lines", () => {
  it.each([
    ["queued", null, "排队中", "idle", "排队等待"],
    ["running", null, "进行中", "info", "正在打开发布页、填写内容"],
    ["waiting_user", null, "等你点发布", "warn", "内容已填好，请核对后点「发布」"],
    ["verifying", null, "需要验证", "warn", "平台要求验证，请在浏览器里完成"],
    ["succeeded", null, "已发布", "ok", "已发布"],
    ["failed", null, "没发出去", "danger", "没发出去"],
    ["manual", null, "转人工", "warn", "转人工"],
    ["cancelled", null, "已取消", "muted", "已取消"],
    ["unknown", null, "结果待确认", "warn", "结果待确认"],
    ["running", "正在上传视频", "进行中", "info", "正在上传视频"],
    ["queued", "", "排队中", "idle", "排队等待"],
  ] as const)("%s with message %o", (state, message, label, tone, line) => {
    expect(JOB_STATES[state]).toEqual({ label, tone });
    expect(jobLine(job({ state, message }))).toBe(line);
  });

  it("gives the empty line for a state outside the table", () => {
    expect(jobLine(job({ state: "exploded" as never }))).toBe("");
  });

  it.each([
    [{ outcome: "succeeded" }, "succeeded", "已发布"],
    [{ outcome: "canceled" }, "cancelled", "已取消"],
    [{ outcome: "manual_required" }, "manual", "转人工"],
    [{ outcome: "vanished" }, "unknown", "结果待确认"],
    [{ outcome: 3 }, "unknown", "结果待确认"],
  ])("a result %o is %s", (r, state, line) => {
    const m = mapResult({ job_id: "r1", platform: "weibo", title: "T", finished_at: "2024-05-01T00:00:00Z", ...r });
    expect(m).toMatchObject({ id: "r1", state, message: null, deadline_at: null, account_name: null });
    expect(jobLine(m)).toBe(line);
  });
});

describe("recent results and today's counts", () => {
  const now = new Date(2024, 4, 10, 9, 0).getTime();
  const at = (ms: number) => new Date(ms).toISOString();

  it("keeps the last 7 days, newest first, and drops unreadable times", () => {
    const list = [
      job({ id: "old", finished_at: at(now - 7 * 86_400_000 - 60_000) }),
      job({ id: "edge", finished_at: at(now - 7 * 86_400_000) }),
      job({ id: "new", finished_at: at(now - 1000) }),
      job({ id: "bad", finished_at: "yesterday" }),
      job({ id: "none", finished_at: null }),
      job({ id: "mid", finished_at: at(now - 3 * 86_400_000) }),
    ];
    expect(recentResults(list, now).map((j) => j.id)).toEqual(["new", "mid", "edge"]);
    expect(list).toHaveLength(6);
  });

  it("counts published and failed results since local midnight", () => {
    const midnight = new Date(2024, 4, 10).getTime();
    const list = [
      job({ state: "succeeded", finished_at: at(midnight + 30_000) }),
      job({ state: "succeeded", finished_at: at(midnight - 30_000) }),
      job({ state: "failed", finished_at: at(now - 60_000) }),
      job({ state: "failed", finished_at: "not a time" }),
      job({ state: "manual", finished_at: at(now - 60_000) }),
    ];
    expect(todayCounts(list, now)).toEqual({ done: 1, failed: 1 });
    expect(todayCounts([], now)).toEqual({ done: 0, failed: 0 });
  });
});

describe("connection title and countdown bar", () => {
  it.each([
    [{ state: "online", team: { name: "星河传媒" } }, "已连接「星河传媒」"],
    [{ state: "paused", team: { name: "" } }, "已连接"],
    [{ state: "update_required" }, "已连接"],
    [{ state: "connecting" }, "正在连接Velmora…"],
    [{ state: "offline" }, "连不上Velmora，正在自动重试"],
    [{ state: "unpaired" }, "连不上Velmora，正在自动重试"],
  ])("%o → %s", (reply, title) => {
    expect(connectionTitle(buildStatusModel(reply, [], new Map()))).toBe(title);
  });

  it.each([
    [1800, 100],
    [3600, 100],
    [900, 50],
    [0, 0],
  ])("%i s left fills %i %%", (s, pct) => {
    expect(countdownPercent(s)).toBe(pct);
  });
});
