import { describe, expect, it, vi } from "vitest";
import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import { installHost, statusError } from "../../test/hostStub";
import { CoreProvider, useCore } from "./CoreProvider";
import { AppGate } from "./AppGate";
import { startingTexts } from "./CoreStartingView";
import { freshPageEachTest } from "../../test/pageState";

freshPageEachTest();

describe("core provider and gate", () => {
  it("useCore outside the provider fails", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useCore())).toThrow("CoreProvider missing");
  });

  it.each([
    ["starting", { phase: "starting", restarts: 0, message: null }, false, "正在启动…", "稍等片刻，会自动继续。"],
    ["restarting 3", { phase: "restarting", restarts: 3, message: null }, false, "Velmora没有响应，正在重新启动", "已经自动重试 3 次。如果一直这样，请重启电脑，或在日志里导出诊断包发给客服。"],
    ["restarting 2", { phase: "restarting", restarts: 2, message: null }, false, "Velmora没有响应，正在重新启动", "稍等片刻，会自动继续。"],
    ["failed without message", { phase: "failed", restarts: 5, message: null }, false, "没能启动", "请重新安装Velmora。"],
    ["failed with message", { phase: "failed", restarts: 0, message: "找不到核心程序" }, true, "没能启动", "找不到核心程序"],
    ["ready, last load failed", { phase: "ready", restarts: 4, message: null }, true, "Velmora没有响应", "已经自动重试 4 次。如果一直这样，请重启电脑，或在日志里导出诊断包发给客服。"],
    ["stopped", { phase: "stopped", restarts: 0, message: null }, false, "正在启动…", "稍等片刻，会自动继续。"],
  ])("starting view: %s", (_n, core, unreachable, line, detail) => {
    expect(startingTexts(core, unreachable)).toMatchObject({ line, detail });
  });

  function renderGate() {
    return render(
      <CoreProvider>
        <AppGate />
      </CoreProvider>,
    );
  }

  it("is blank until the first status, then shows the layout; a later failure keeps it", async () => {
    let answer: (v: unknown) => void = () => {};
    const host = installHost({
      commands: { core_state: { phase: "ready", restarts: 0, message: null }, take_pending_route: null },
      core: {
        "GET /v1/status": () => new Promise((r) => (answer = r)),
        "GET /v1/tasks": { tasks: [] },
      },
    });
    const { container } = renderGate();
    await waitFor(() => expect(host.calls.some((c) => c.cmd === "core_call")).toBe(true));
    // Once core_state has answered "ready", the gate shows nothing while the first load runs.
    await waitFor(() => expect(container).toBeEmptyDOMElement());
    await act(async () => answer({ state: "online", device: { name: "小电脑" } }));
    await screen.findByText("Velmora · 这台电脑");
    // the sidebar footer names the overall state (the home view repeats it for screen readers)
    expect(container.querySelector("[data-overall]")).toHaveTextContent(/^在线$/);
    expect(screen.getByText("小电脑")).toBeInTheDocument();
    expect(container.querySelector("[data-badge]")).toBeNull();

    host.core["GET /v1/status"] = statusError(500);
    // the home view's own jobs load reads the status too; the change event adds one provider load
    const statusLoads = () => host.calls.filter((c) => c.args.path === "/v1/status").length;
    await waitFor(() => expect(host.calls.some((c) => c.args.path === "/v1/results?days=7")).toBe(true));
    const before = statusLoads();
    await act(async () => host.emit("core://changed"));
    await waitFor(() => expect(statusLoads()).toBe(before + 1));
    expect(screen.getByText("Velmora · 这台电脑")).toBeInTheDocument();

    await act(async () => host.emit("core://state", { phase: "restarting", restarts: 1, message: null }));
    expect(screen.getByText("Velmora没有响应，正在重新启动")).toBeInTheDocument();
  });

  it("hands the views one value while the polls and state events bring nothing new", async () => {
    vi.useFakeTimers();
    const host = installHost({
      commands: { core_state: { phase: "ready", restarts: 0, message: null } },
      core: { "GET /v1/status": { state: "online", device: { name: "小电脑" } }, "GET /v1/tasks": { tasks: [] } },
    });
    const seen: unknown[] = [];
    function Consumer() {
      const value = useCore();
      if (seen[seen.length - 1] !== value) seen.push(value);
      return null;
    }
    render(
      <CoreProvider>
        <Consumer />
      </CoreProvider>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const settled = seen.length;
    const statusLoads = () => host.calls.filter((c) => c.args.path === "/v1/status").length;
    const before = statusLoads();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
      host.emit("core://state", { phase: "ready", restarts: 0, message: null });
    });
    expect(statusLoads()).toBe(before + 5);
    expect(seen).toHaveLength(settled);
    host.core["GET /v1/status"] = { state: "online", device: { name: "新名字" } };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(seen).toHaveLength(settled + 1);
    expect((seen[seen.length - 1] as { status: { device_name: string } }).status.device_name).toBe("新名字");
  });

  it("shows the starting view when the first load fails", async () => {
    installHost({ commands: { core_state: { phase: "ready", restarts: 0, message: null }, take_pending_route: null } });
    renderGate();
    expect(await screen.findByText("Velmora没有响应")).toBeInTheDocument();
  });

  it("shows the pairing view with the revoked note when not paired", async () => {
    installHost({
      commands: { core_state: { phase: "ready", restarts: 0, message: null }, take_pending_route: null },
      core: { "GET /v1/status": { state: "revoked" }, "GET /v1/tasks": { tasks: [] } },
    });
    renderGate();
    expect(await screen.findByText("连接到Velmora")).toBeInTheDocument();
    expect(screen.getByText("已在控制台里断开这台电脑。需要继续用的话，重新连接即可。")).toBeInTheDocument();
  });

  it("moves to a route kept before the page loaded, and counts the badges", async () => {
    window.location.hash = "";
    installHost({
      commands: { core_state: { phase: "ready", restarts: 0, message: null }, take_pending_route: "/accounts/a_b-9" },
      core: {
        "GET /v1/status": {
          state: "online",
          tray: "red",
          attention: [{ code: "login_expired", message: "重新登录" }],
          waiting_for_you: [{ job_id: "w", platform: "douyin" }],
        },
        "GET /v1/tasks": { tasks: [{ job_id: "q1", state: "queued" }, { job_id: "q2", state: "queued" }, { job_id: "r", state: "running" }] },
      },
    });
    const { container } = renderGate();
    await waitFor(() => expect(container.querySelector('[data-focus-id="a_b-9"]')).not.toBeNull());
    expect(screen.getByRole("button", { name: /账号/ })).toHaveAttribute("aria-current", "page");
    expect(container.querySelector('[data-badge="accounts"]')).toHaveTextContent("1");
    expect(container.querySelector('[data-badge="jobs"]')).toHaveTextContent("4");
    expect(screen.getByText("需要处理")).toBeInTheDocument();
  });
});

