import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { installHost, statusError } from "../../../../test/hostStub";
import { NOW, fakeClockEachTest, flush, iso, recordWrites, seconds } from "../../../../test/renders";
import { OpenPublishPageButton } from "./jobParts";
import { jobStateView } from "./jobs";
import { JobsPage } from "./JobsPage";

vi.mock("sonner", async (original) => {
  const real = await original<typeof import("sonner")>();
  const toast = Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn(), info: vi.fn(), warning: vi.fn() });
  return { ...real, toast };
});

// The view-level functions are watched (and still run) to tell when a view renders again.
vi.mock("./jobs", async (original) => {
  const real = await original<typeof import("./jobs")>();
  return { ...real, connectionTitle: vi.fn(real.connectionTitle), jobStateView: vi.fn(real.jobStateView) };
});

fakeClockEachTest();

describe("open publish page", () => {
  it.each([
    ["a reply with ok false", { ok: false }, "info", "请在任务栏里点闪烁的浏览器窗口"],
    ["an ended job", statusError(404, { error: { code: "not_found", message: "job not found" } }), "error", "这个任务已经结束了"],
    ["a page still opening", statusError(409, { error: { code: "busy" } }), "error", "发布页还在打开，请稍等几秒"],
    ["another failure", statusError(500, null), "error", "操作没有完成，请稍后再试"],
    ["a core that does not answer", { reject: { kind: "unavailable" } }, "error", "Velmora没有响应，请稍等片刻"],
  ] as const)("%s", async (_name, answer, kind, text) => {
    const host = installHost({ core: { "POST /v1/jobs/j%2F1/focus": answer } });
    render(<OpenPublishPageButton jobId="j/1" />);
    const button = screen.getByRole("button", { name: "打开发布页" });
    fireEvent.click(button);
    expect(button).toBeDisabled();
    await flush();
    expect(toast[kind]).toHaveBeenCalledWith(text);
    expect(button).toBeEnabled();
    expect(host.calls).toHaveLength(1);
  });

  it("says nothing when the core brought the page forward", async () => {
    installHost({ core: { "POST /v1/jobs/j1/focus": { ok: true } } });
    render(<OpenPublishPageButton jobId="j1" />);
    fireEvent.click(screen.getByRole("button", { name: "打开发布页" }));
    await flush();
    expect(toast.info).not.toHaveBeenCalled();
    expect(toast.error).not.toHaveBeenCalled();
  });
});

describe("jobs view", () => {
  function jobsHost(tasks: unknown, results: unknown, status: unknown = { state: "online" }) {
    return installHost({
      core: { "GET /v1/tasks": tasks, "GET /v1/results?days=7": results, "GET /v1/status": status },
    });
  }

  it("lists running jobs with their lines, queued jobs and the last 7 days", async () => {
    const host = jobsHost(
      {
        tasks: [
          { job_id: "a", platform: "douyin", title: "开箱", state: "running", account_name: "小满" },
          { job_id: "b", platform: "xiaohongshu", title: "穿搭", state: "waiting_for_you", deadline_at: iso(NOW + 600_000) },
          { job_id: "c", platform: "bilibili", title: "vlog", state: "queued" },
        ],
      },
      {
        results: [
          { job_id: "r1", platform: "weibo", title: "旧的", outcome: "succeeded", finished_at: iso(NOW - 8 * 86_400_000) },
          { job_id: "r2", platform: "weibo", title: "新的", outcome: "canceled", finished_at: iso(NOW - 120_000) },
        ],
      },
      { state: "online", waiting_for_you: [{ job_id: "b", message: "请核对标题" }] },
    );
    const { container, unmount } = render(<JobsPage />);
    expect(screen.getByText("正在读取任务…")).toBeInTheDocument();
    await flush();
    const counts = [...container.querySelectorAll("section")].map((s) => [s.querySelector("h2")?.textContent, s.querySelector(".tabular")?.textContent]);
    expect(counts).toEqual([
      ["进行中", "2 个"],
      ["排队中", "1 个"],
      ["最近 7 天", "1 个"],
    ]);
    expect(screen.getByText("抖音 · 小满 · 正在打开发布页、填写内容")).toBeInTheDocument();
    expect(screen.getByText("小红书 · 请核对标题")).toBeInTheDocument();
    expect(screen.getByText("还剩 10:00")).toBeInTheDocument();
    expect(screen.getAllByRole("button", { name: "打开发布页" })).toHaveLength(1);
    expect(screen.getByText("已取消")).toBeInTheDocument();
    expect(screen.getByText("2 分钟前")).toBeInTheDocument();
    expect(screen.queryByText("旧的")).toBeNull();

    const loads = () => host.calls.filter((c) => c.args.path === "/v1/tasks").length;
    const before = loads();
    await act(async () => await vi.advanceTimersByTimeAsync(3000));
    expect(loads()).toBe(before + 1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("with no data at all shows 0 and the empty texts; a later failure keeps the lists", async () => {
    const host = jobsHost(statusError(500), { results: [] });
    render(<JobsPage />);
    await flush();
    expect(screen.getByText("没有正在处理的任务。")).toBeInTheDocument();
    expect(screen.getByText("没有排队的任务。")).toBeInTheDocument();
    expect(screen.getByText("最近 7 天还没有处理过任务")).toBeInTheDocument();
    host.core["GET /v1/tasks"] = { tasks: [{ job_id: "q", platform: "x", title: "排着的", state: "queued" }] };
    await act(async () => await vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByText("排着的")).toBeInTheDocument();
    host.core["GET /v1/tasks"] = statusError(500);
    await act(async () => await vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByText("排着的")).toBeInTheDocument();
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("survives replies with odd members and long lists", async () => {
    const many = Array.from({ length: 500 }, (_, i) => ({ job_id: `q${i}`, platform: i % 2 ? "douyin" : 5, title: i % 3 ? `任务${i}` : null, state: "queued" }));
    jobsHost({ tasks: [...many, null, "x", { state: { odd: true } }] }, { results: [{ outcome: [], finished_at: 12 }, { finished_at: "garbage" }] }, "not an object");
    const { container } = render(<JobsPage />);
    await flush();
    const counts = [...container.querySelectorAll("section .tabular")].map((e) => e.textContent);
    expect(counts).toEqual(["1 个", "500 个", "0 个"]);
  }, 30_000);
});

describe("settled views render only what changes", () => {
  it("jobs: the countdown renews each second, a finished time only when it reads differently", async () => {
    const host = installHost({
      core: {
        "GET /v1/tasks": { tasks: [{ job_id: "w1", platform: "douyin", title: "春日", state: "waiting_for_you", deadline_at: iso(NOW + 10 * 60_000) }] },
        "GET /v1/results?days=7": { results: [{ job_id: "r1", platform: "douyin", title: "旧", outcome: "success", finished_at: iso(NOW - 30_000) }] },
        "GET /v1/status": { state: "online" },
      },
    });
    render(<JobsPage />);
    await flush();
    const finished = screen.getByText("刚刚");
    const countdown = screen.getByText("还剩 10:00");
    vi.mocked(jobStateView).mockClear();
    const writes = recordWrites(document.body);
    await seconds(9);
    expect(host.calls.filter((c) => c.args.path === "/v1/tasks").length).toBeGreaterThanOrEqual(4);
    let seen = writes();
    expect(seen.every((w) => countdown.contains(w.target))).toBe(true);
    expect(seen.some((w) => w.rewrite)).toBe(false);
    expect(seen.filter((w) => w.replaced !== null).map((w) => w.replaced)).toEqual(["10:00", "09:59", "09:58", "09:57", "09:56", "09:55", "09:54", "09:53", "09:52"]);
    expect(countdown).toHaveTextContent("还剩 09:51");
    expect(jobStateView).not.toHaveBeenCalled();

    const later = recordWrites(finished);
    await seconds(21); // 60 s old now
    seen = later();
    expect(seen.some((w) => w.rewrite)).toBe(false);
    expect(seen.filter((w) => w.replaced !== null).map((w) => w.replaced)).toEqual(["刚刚"]);
    expect(finished).toHaveTextContent("1 分钟前");
    expect(countdown).toHaveTextContent("还剩 09:30");
  });
});
