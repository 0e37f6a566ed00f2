import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { installHost, statusError } from "../../test/hostStub";
import { usePolling } from "./hooks";
import { CoreProvider, useCore } from "./CoreProvider";
import { AppGate } from "./AppGate";
import { ConnectivityBanner } from "./ConnectivityBanner";
import { LocalApp } from "./LocalApp";
import { startingTexts } from "./CoreStartingView";
import { allowsContextMenu, installContextMenuRule, useTheme } from "../shared";

function setHidden(hidden: boolean) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
}

function stubMatchMedia(dark: boolean) {
  const listeners = new Set<() => void>();
  const mq = {
    matches: dark,
    addEventListener: (_: string, cb: () => void) => listeners.add(cb),
    removeEventListener: (_: string, cb: () => void) => listeners.delete(cb),
  };
  vi.stubGlobal("matchMedia", () => mq);
  window.matchMedia = (() => mq) as never;
  return {
    set(next: boolean) {
      mq.matches = next;
      listeners.forEach((cb) => cb());
    },
  };
}

beforeEach(() => {
  window.history.replaceState(null, "", "/index.html");
  setHidden(false);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  document.documentElement.className = "";
});

describe("usePolling", () => {
  it("never overlaps, waits after each run, and is four times slower while hidden", async () => {
    vi.useFakeTimers();
    const starts: number[] = [];
    let running = 0;
    let overlapped = false;
    const loader = () => {
      starts.push(Date.now());
      running++;
      if (running > 1) overlapped = true;
      return new Promise<number>((resolve) =>
        setTimeout(() => {
          running--;
          resolve(starts.length);
        }, 500),
      );
    };
    const t0 = Date.now();
    const { result, unmount } = renderHook(() => usePolling(loader, 1000));
    expect(result.current.loading).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    // runs at 0, 1500 (500 load + 1000 wait), 3000
    expect(starts.map((s) => s - t0)).toEqual([0, 1500, 3000]);
    expect(result.current.data).toBe(2);
    expect(result.current.loading).toBe(false);
    setHidden(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(500 + 3999);
    });
    expect(starts).toHaveLength(3);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(starts).toHaveLength(4);
    expect(overlapped).toBe(false);
    unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(starts).toHaveLength(4);
  });

  it("keeps the held object while the runs bring equal data, and renders nothing again", async () => {
    vi.useFakeTimers();
    let reply: unknown = { state: "online", jobs: [{ id: "a", deadline_at: null }], counts: { queued: 2 } };
    let runs = 0;
    let renders = 0;
    const { result } = renderHook(() => {
      renders++;
      return usePolling(() => {
        runs++;
        return Promise.resolve(JSON.parse(JSON.stringify(reply)));
      }, 1000);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const held = result.current.data;
    expect(held).toEqual(reply);
    const rendersLoaded = renders;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(runs).toBe(6);
    expect(result.current.data).toBe(held);
    // React may render once more before it settles on bailing out, never once a run
    expect(renders - rendersLoaded).toBeLessThanOrEqual(1);
    reply = { state: "online", jobs: [{ id: "a", deadline_at: "2024-05-10T10:15:00Z" }], counts: { queued: 2 } };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(result.current.data).toEqual(reply);
    expect(result.current.data).not.toBe(held);
  });

  it("keeps the last data when a load fails", async () => {
    let fail = false;
    const { result } = renderHook(() => usePolling(() => (fail ? Promise.reject(new Error("x")) : Promise.resolve("ok")), 60_000));
    await waitFor(() => expect(result.current.data).toBe("ok"));
    fail = true;
    await act(() => result.current.refresh());
    expect(result.current.data).toBe("ok");
    expect(result.current.error).toBeInstanceOf(Error);
    fail = false;
    await act(() => result.current.refresh());
    expect(result.current.error).toBeNull();
  });
});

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

describe("connectivity banner", () => {
  it("follows the answer and the events; the button retries", async () => {
    const host = installHost({ commands: { connectivity: { offline: true }, retry_connect: null } });
    render(<ConnectivityBanner />);
    const bar = await screen.findByRole("status");
    expect(bar).toHaveTextContent("网络中断，正在重试");
    fireEvent.click(screen.getByRole("button", { name: "立即重试" }));
    expect(host.calls.map((c) => c.cmd)).toContain("retry_connect");
    await act(async () => host.emit("shell://connectivity", { offline: false }));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("outside the host shows with offline=1", async () => {
    window.history.replaceState(null, "", "/index.html?offline=1");
    render(<ConnectivityBanner />);
    expect(await screen.findByText("网络中断，正在重试")).toBeInTheDocument();
  });
});

describe("theme and page start", () => {
  it.each([
    ["?theme=dark", false, "dark"],
    ["?theme=light", true, "light"],
    ["", true, "dark"],
    ["", false, "light"],
    ["?theme=other", true, "dark"],
  ])("query %s, system dark %s → %s", async (query, systemDark, theme) => {
    stubMatchMedia(systemDark);
    window.history.replaceState(null, "", `/index.html${query}`);
    const { result } = renderHook(() => useTheme());
    await waitFor(() => expect(result.current).toBe(theme));
    expect(document.documentElement.classList.contains("dark")).toBe(theme === "dark");
    expect(document.documentElement.style.colorScheme).toBe(theme);
  });

  it("follows a change of the system's preference", async () => {
    const media = stubMatchMedia(false);
    const { result } = renderHook(() => useTheme());
    await waitFor(() => expect(result.current).toBe("light"));
    act(() => media.set(true));
    expect(result.current).toBe("dark");
  });

  it("suppresses the context menu outside text fields and selectable text", () => {
    document.body.innerHTML = '<p id="plain">x</p><div class="selectable"><span id="inner">y</span></div><input id="field" />';
    const remove = installContextMenuRule();
    const fire = (id: string) => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.getElementById(id)!.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect([fire("plain"), fire("inner"), fire("field")]).toEqual([true, false, false]);
    expect(allowsContextMenu(null)).toBe(false);
    remove();
    expect(fire("plain")).toBe(false);
  });

  it("outside the host with theme=dark the whole page is dark", async () => {
    stubMatchMedia(false);
    window.history.replaceState(null, "", "/index.html?theme=dark&offline=1");
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("no core here")));
    render(<LocalApp />);
    expect(await screen.findByText("网络中断，正在重试")).toBeInTheDocument();
    expect(document.documentElement).toHaveClass("dark");
  });
});
