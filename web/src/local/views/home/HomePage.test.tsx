import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { installHost, statusError } from "../../../../test/hostStub";
import { NOW, fakeClockEachTest, flush, iso, recordWrites, seconds } from "../../../../test/renders";
import { CoreProvider } from "../../CoreProvider";
import type { JobModel } from "../../data";
import { connectionTitle, jobStateView } from "../jobs/jobs";
import { CurrentJobRow, HomePage } from "./HomePage";

vi.mock("sonner", async (original) => {
  const real = await original<typeof import("sonner")>();
  const toast = Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn(), info: vi.fn(), warning: vi.fn() });
  return { ...real, toast };
});

// The view-level functions are watched (and still run) to tell when a view renders again.
vi.mock("../jobs/jobs", async (original) => {
  const real = await original<typeof import("../jobs/jobs")>();
  return { ...real, connectionTitle: vi.fn(real.connectionTitle), jobStateView: vi.fn(real.jobStateView) };
});

fakeClockEachTest();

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
});
