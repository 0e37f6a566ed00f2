import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitForElementToBeRemoved, within } from "@testing-library/react";
import { Toaster } from "sonner";
import { installHost, statusError } from "../../../../test/hostStub";
import { LogsPage } from "./LogsPage";

const EVENTS = "GET /v1/events/recent?limit=500";
const today = (h: number, m = 0) => {
  const d = new Date();
  d.setHours(h, m, 0, 0);
  return d.toISOString();
};
const yesterday = (h: number) => {
  const d = new Date();
  d.setDate(d.getDate() - 1);
  d.setHours(h, 0, 0, 0);
  return d.toISOString();
};

function renderLogs() {
  return render(
    <>
      <LogsPage />
      <Toaster />
    </>,
  );
}

const eventCalls = (host: ReturnType<typeof installHost>) =>
  host.calls.filter((c) => c.cmd === "core_call" && c.args.path === "/v1/events/recent?limit=500").length;

afterEach(() => {
  vi.useRealTimers();
});

describe("LogsPage", () => {
  it("loads every 2 s after the last request ended, merges, groups by day and stops at unmount", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(new Date(2026, 11, 17, 12, 0, 0));
    let reply: unknown[] = [
      { id: 1, ts: yesterday(22), event: "login_started" },
      { id: 2, ts: today(9), event: "job_finished", outcome: "failed", platform: "douyin", account_name: "A" },
    ];
    const host = installHost({ core: { [EVENTS]: () => Promise.resolve(reply) } });
    const view = renderLogs();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByText("已打开登录页，等你扫码")).toBeInTheDocument();
    expect(screen.getByText("抖音 · A：没发出去")).toBeInTheDocument();
    expect(screen.getAllByRole("heading", { level: 3 }).map((h) => h.textContent)).toEqual(["昨天", "今天"]);
    expect(screen.getByText("问题")).toBeInTheDocument();
    expect(eventCalls(host)).toBe(1);

    reply = [...reply, { id: 3, ts: today(10), event: "login_check", status: "expiring" }];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1999);
    });
    expect(eventCalls(host)).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(eventCalls(host)).toBe(2);
    expect(screen.getByText("注意")).toBeInTheDocument();

    view.unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(eventCalls(host)).toBe(2);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("keeps the shown log when a request fails and goes on 2 s later", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    let fail = false;
    const host = installHost({
      core: {
        [EVENTS]: () =>
          fail ? Promise.reject({ kind: "unavailable" }) : Promise.resolve([{ id: 4, ts: today(8), event: "revoked" }]),
      },
    });
    renderLogs();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fail = true;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4000);
    });
    expect(eventCalls(host)).toBe(3);
    expect(screen.getByText("已断开这台电脑")).toBeInTheDocument();
  });

  it("filters problems and names the empty cases", async () => {
    installHost({ core: { [EVENTS]: [{ id: 1, ts: today(8), event: "login_started" }, { id: 2, ts: "garbage", event: "x", message: "m" }] } });
    renderLogs();
    expect(await screen.findByText("已打开登录页，等你扫码")).toBeInTheDocument();
    expect(screen.getByText("m")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "只看问题" }));
    expect(screen.getByText("没有问题记录")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "只看问题" })).toHaveAttribute("aria-pressed", "true");
    fireEvent.click(screen.getByRole("button", { name: "全部" }));
    expect(screen.getByText("已打开登录页，等你扫码")).toBeInTheDocument();
  });

  it("shows 还没有日志 for an empty or malformed answer", async () => {
    installHost({ core: { [EVENTS]: { events: "nope" } } });
    renderLogs();
    expect(await screen.findByText("还没有日志")).toBeInTheDocument();
  });

  it("draws no more than 2000 lines however long the answer", async () => {
    const many = Array.from({ length: 2300 }, (_, i) => ({ id: i + 1, ts: today(9), event: "x", message: `line ${i + 1}` }));
    installHost({ core: { [EVENTS]: many } });
    const { container } = renderLogs();
    expect(await screen.findByText("line 2300", {}, { timeout: 60_000 })).toBeInTheDocument();
    expect(container.querySelectorAll("li[data-level]")).toHaveLength(2000);
    expect(screen.queryByText("line 300")).toBeNull();
  }, 30_000);

  it("exports the diagnostics package and offers its folder in the host", async () => {
    const host = installHost({
      commands: { reveal_file: null },
      core: { [EVENTS]: [], "POST /v1/diagnostics": { path: "/home/u/Downloads/velmora-diag.zip", size_bytes: 1536 * 1024 } },
    });
    renderLogs();
    const button = screen.getByRole("button", { name: "导出诊断包" });
    fireEvent.click(button);
    expect(screen.getByRole("button", { name: "正在导出…" })).toBeDisabled();
    const toast = (await screen.findByText("诊断包已导出")).closest("li")!;
    expect(within(toast).getByText("2 MB。需要时发给客服，不发也没关系。")).toBeInTheDocument();
    fireEvent.click(within(toast).getByRole("button", { name: "打开所在文件夹" }));
    expect(host.calls.filter((c) => c.cmd === "reveal_file")).toEqual([
      { cmd: "reveal_file", args: { path: "/home/u/Downloads/velmora-diag.zip" } },
    ]);
    expect(screen.getByRole("button", { name: "导出诊断包" })).toBeEnabled();
    // The action closes the toast; sonner takes it out of the page on a timer of its own, which
    // must not outlive the test file's page (it would run after the page is gone).
    await waitForElementToBeRemoved(toast);
  });

  it("reports a failed export with the core's message or the view's fallback", async () => {
    installHost({
      core: { [EVENTS]: [], "POST /v1/diagnostics": statusError(500, { error: { code: "export_failed", message: "没能写入诊断包" } }) },
    });
    renderLogs();
    fireEvent.click(screen.getByRole("button", { name: "导出诊断包" }));
    expect(await screen.findByText("没能写入诊断包")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "导出诊断包" })).toBeEnabled();
  });

  it("uses the fallback text for an export error without a message", async () => {
    installHost({ core: { [EVENTS]: [], "POST /v1/diagnostics": statusError(500, null) } });
    renderLogs();
    fireEvent.click(screen.getByRole("button", { name: "导出诊断包" }));
    expect(await screen.findByText("没能导出诊断包")).toBeInTheDocument();
  });
});
