import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { installHost, statusError } from "../../../test/hostStub";
import { CoreProvider } from "../CoreProvider";
import type { JobModel } from "../data";
import { CurrentJobRow, HomePage } from "./HomePage";
import { JobsPage } from "./JobsPage";
import { OpenPublishPageButton } from "./jobParts";
import { connectionTitle, jobStateView } from "./jobs";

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

// rendering whole views in jsdom is slow on a busy machine
vi.setConfig({ testTimeout: 20_000 });

const NOW = new Date(2024, 4, 10, 10, 0, 0).getTime();
const iso = (ms: number) => new Date(ms).toISOString();

beforeEach(() => {
  vi.clearAllMocks();
  vi.useFakeTimers({ now: NOW });
  window.history.replaceState(null, "", "/index.html#/");
});

afterEach(() => {
  vi.useRealTimers();
});

const flush = () => act(async () => await vi.advanceTimersByTimeAsync(0));

const waitingJob = (over: Partial<JobModel> = {}): JobModel => ({
  id: "w1",
  platform: "xiaohongshu",
  account_name: "小满",
  title: "春日穿搭",
  state: "waiting_user",
  message: null,
  finished_at: null,
  deadline_at: iso(NOW + 15 * 60_000),
  ...over,
});

describe("current job row", () => {
  it("counts down a waiting job: half a bar at 15 minutes, empty at the deadline", async () => {
    render(<CurrentJobRow job={waitingJob()} />);
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "50");
    expect(screen.getByText("15:00")).toBeInTheDocument();
    expect(screen.getByText(/超时后改为人工发布/)).toBeInTheDocument();
    expect(screen.getByText("内容已填好，请核对后点「发布」")).toBeInTheDocument();
    expect(screen.getByText("小红书 · 小满")).toBeInTheDocument();
    await act(async () => await vi.advanceTimersByTimeAsync(16 * 60_000));
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "0");
    expect(screen.getByText("00:00")).toBeInTheDocument();
  });

  it.each([
    ["a waiting job without a deadline", waitingJob({ deadline_at: null }), false, false, true],
    ["a waiting job with an unreadable deadline", waitingJob({ deadline_at: "soon" }), false, false, true],
    ["a verifying job", waitingJob({ state: "verifying" }), false, true, true],
    ["a running job", waitingJob({ state: "running" }), false, false, false],
  ])("%s", (_name, job, bar, countdown, button) => {
    render(<CurrentJobRow job={job} />);
    expect(screen.queryByRole("progressbar") !== null).toBe(bar);
    expect(screen.queryByText(/还剩/) !== null).toBe(countdown);
    expect(screen.queryByText(/超时后改为人工发布/)).toBeNull();
    expect(screen.queryByRole("button", { name: "打开发布页" }) !== null).toBe(button);
  });
});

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

function homeHost(status: unknown, extra: Record<string, unknown> = {}) {
  return installHost({
    commands: { core_state: { phase: "ready", restarts: 0, message: null } },
    core: {
      "GET /v1/status": status,
      "GET /v1/tasks": { tasks: [] },
      "GET /v1/results?days=7": {
        results: [
          { job_id: "r1", platform: "douyin", title: "A", outcome: "success", finished_at: iso(NOW - 60_000) },
          { job_id: "r2", platform: "douyin", title: "B", outcome: "failed", finished_at: iso(NOW - 120_000) },
          { job_id: "r3", platform: "douyin", title: "C", outcome: "failed", finished_at: iso(NOW - 86_400_000) },
        ],
      },
      ...extra,
    },
  });
}

const renderHome = () =>
  render(
    <CoreProvider>
      <HomePage />
    </CoreProvider>,
  );

describe("home view", () => {
  it("paused with no jobs: no hint, the button resumes; today's counters from the results", async () => {
    const host = homeHost({ state: "paused", team: { name: "星河传媒" } }, { "POST /v1/resume": { paused: false } });
    renderHome();
    await flush();
    expect(screen.getByText("已连接「星河传媒」")).toBeInTheDocument();
    expect(screen.getByText("已暂停接收任务，正在进行的任务会继续完成")).toBeInTheDocument();
    expect(screen.getByText("暂时没有任务")).toBeInTheDocument();
    expect(screen.queryByText("有新任务会自动填好内容，再提醒你核对")).toBeNull();
    expect(screen.getByText("今天已发布").nextSibling).toHaveTextContent("1");
    expect(screen.getByText("今天没发出去").nextSibling).toHaveTextContent("1");
    expect(screen.getByText("今天没发出去").nextSibling).toHaveClass("text-red-600");
    fireEvent.click(screen.getByRole("button", { name: "继续接收" }));
    await flush();
    const paths = host.calls.map((c) => `${c.args.method} ${c.args.path}`);
    expect(paths).toContain("POST /v1/resume");
    // the provider's status is reloaded after the toggle
    expect(paths.lastIndexOf("GET /v1/status")).toBeGreaterThan(paths.indexOf("POST /v1/resume"));
  });

  it("online: the hint, the pause button and its failure toast", async () => {
    homeHost({ state: "online", device: { name: "办公室" } }, { "POST /v1/pause": statusError(409, null) });
    renderHome();
    await flush();
    expect(screen.getByText("这台电脑：办公室 · 正在接收任务")).toBeInTheDocument();
    expect(screen.getByText("有新任务会自动填好内容，再提醒你核对")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "暂停接收" }));
    expect(screen.getByRole("button", { name: "暂停接收" })).toBeDisabled();
    await flush();
    expect(toast.error).toHaveBeenCalledWith("现在不能这样操作，请刷新后再试");
    expect(screen.getByRole("button", { name: "暂停接收" })).toBeEnabled();
  });

  it("offline: no pause button, the wifi-off mark and no hint", async () => {
    homeHost({ state: "offline" });
    const { container } = renderHome();
    await flush();
    expect(screen.getByText("连不上Velmora，正在自动重试")).toBeInTheDocument();
    expect(screen.getByText("新任务会在Velmora排队，连上后自动接收")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /接收/ })).toBeNull();
    expect(container.querySelector(".lucide-wifi-off")).not.toBeNull();
    expect(screen.queryByText("有新任务会自动填好内容，再提醒你核对")).toBeNull();
  });

  it("shows the update and attention notices with their routes", async () => {
    homeHost({ state: "update_required", tray: "red", attention: [{ code: "login_expired", message: "抖音 · 小满 要重新登录" }] });
    renderHome();
    await flush();
    const alerts = screen.getAllByRole("alert");
    expect(alerts.map((a) => a.textContent)).toEqual([
      "请更新到最新版现在不能接收任务，更新后自动恢复。去更新",
      "抖音 · 小满 要重新登录打开账号",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "打开账号" }));
    expect(window.location.hash).toBe("#/accounts");
    fireEvent.click(screen.getByRole("button", { name: "去更新" }));
    expect(window.location.hash).toBe("#/settings");
    fireEvent.click(screen.getByText("排队中"));
    expect(window.location.hash).toBe("#/jobs");
  });

  it("keeps today's counters at 0 while the jobs load fails, and stops its timers at unmount", async () => {
    homeHost({ state: "online" }, { "GET /v1/results?days=7": statusError(500) });
    const { unmount } = renderHome();
    await flush();
    expect(screen.getByText("今天已发布").nextSibling).toHaveTextContent("0");
    unmount();
    expect(vi.getTimerCount()).toBe(0);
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

/**
 * The writes under root from now on. A text that is swapped for a new node gives the text it
 * replaced; a text node rewritten in place is a "rewrite" (a clock must never do that: see
 * LiveText); other writes give null.
 */
function recordWrites(root: Node) {
  const writes: Array<{ replaced: string | null; rewrite: boolean; target: Node }> = [];
  const take = (list: MutationRecord[]) => {
    for (const r of list) {
      if (r.type === "characterData") writes.push({ replaced: r.oldValue, rewrite: true, target: r.target });
      else if (r.type === "childList") {
        for (const n of r.removedNodes) writes.push({ replaced: n.nodeType === Node.TEXT_NODE ? n.nodeValue : null, rewrite: false, target: r.target });
        if (r.removedNodes.length === 0) writes.push({ replaced: null, rewrite: false, target: r.target });
      } else writes.push({ replaced: null, rewrite: false, target: r.target });
    }
  };
  const observer = new MutationObserver(take);
  observer.observe(root, { subtree: true, childList: true, characterData: true, characterDataOldValue: true, attributes: true });
  return () => {
    take(observer.takeRecords());
    observer.disconnect();
    return writes;
  };
}

/** Lets the given seconds pass one at a time, each second's work done before the next. */
async function seconds(n: number) {
  for (let i = 0; i < n; i++) await act(async () => await vi.advanceTimersByTimeAsync(1000));
}

describe("settled views render only what changes", () => {
  const waitingStatus = {
    state: "online",
    tray: "green",
    team: { name: "星河传媒" },
    waiting_for_you: [{ job_id: "w1", platform: "douyin", title: "春日", deadline_at: iso(NOW + 15 * 60_000), kind: "assisted_publish" }],
  };

  it("home: each second only the countdown and its bar are written; equal polls render nothing", async () => {
    const host = homeHost(waitingStatus);
    renderHome();
    await flush();
    const countdown = screen.getByText("15:00").closest("div")!;
    expect(countdown.querySelector('[role="progressbar"]')).not.toBeNull();
    vi.mocked(connectionTitle).mockClear();
    vi.mocked(jobStateView).mockClear();
    const loads = () => host.calls.filter((c) => c.args.path === "/v1/status").length;
    const before = loads();
    const writes = recordWrites(document.body);
    await seconds(10);
    expect(loads()).toBeGreaterThanOrEqual(before + 5); // the provider's polls and the jobs load
    const seen = writes();
    expect(seen.every((w) => countdown.contains(w.target))).toBe(true);
    expect(seen.some((w) => w.rewrite)).toBe(false);
    expect(seen.filter((w) => w.replaced !== null).map((w) => w.replaced)).toEqual(
      ["15:00", "14:59", "14:58", "14:57", "14:56", "14:55", "14:54", "14:53", "14:52", "14:51"],
    );
    expect(countdown).toHaveTextContent("还剩 14:50，超时后改为人工发布");
    expect(connectionTitle).not.toHaveBeenCalled();
    expect(jobStateView).not.toHaveBeenCalled();

    // new data do render the view
    host.core["GET /v1/status"] = { ...waitingStatus, team: { name: "新团队" } };
    await act(async () => await vi.advanceTimersByTimeAsync(2000));
    expect(screen.getByText("已连接「新团队」")).toBeInTheDocument();
    expect(connectionTitle).toHaveBeenCalled();
  });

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
