import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Toaster } from "sonner";
import { installHost, statusError, type StubHost } from "../../../../test/hostStub";
import { CoreContext, type CoreValue } from "../../CoreProvider";
import type { StatusModel } from "../../data";
import { SettingsPage } from "./SettingsPage";

const SETTINGS = { max_concurrency: 2, browser: "auto", browser_detected: "chrome", cache_limit_gb: 5, cache_used_bytes: 1536 * 1024 * 1024 };
const INFO = { version: "0.3.6", autostart: false, update_channel: "stable" };

function status(): StatusModel {
  return {
    paired: true,
    revoked: false,
    team_name: "星河传媒",
    device_name: null,
    connection: "online",
    paused: false,
    update_required: false,
    attention: "none",
    attention_text: null,
    current_jobs: [],
    counts: { queued: 0, expired_accounts: 0 },
  };
}

function setup(commands: StubHost["commands"] = {}, core: StubHost["core"] = {}) {
  const host = installHost({
    commands: { shell_info: INFO, pending_update: null, ...commands },
    core: { "GET /v1/settings": SETTINGS, ...core },
  });
  const refresh = vi.fn(async () => {});
  const value: CoreValue = { status: status(), unreachable: false, core: { phase: "ready", restarts: 0, message: null }, refresh };
  const view = render(
    <CoreContext.Provider value={value}>
      <SettingsPage />
      <Toaster />
    </CoreContext.Provider>,
  );
  return { host, refresh, view };
}

const calls = (host: StubHost, cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const coreCalls = (host: StubHost, method: string, path: string) =>
  host.calls.filter((c) => c.cmd === "core_call" && c.args.method === method && c.args.path === path).map((c) => c.args.body);

describe("SettingsPage", () => {
  it("shows the desktop and core settings with their hints", async () => {
    setup();
    expect(await screen.findByText("现在用的是「Chrome 浏览器」。每个账号用单独的浏览器窗口，不影响你平时用的浏览器。")).toBeInTheDocument();
    expect(screen.getByText("已用 1.5 GB。发布成功一天后自动清理。")).toBeInTheDocument();
    expect(await screen.findByText("当前版本 0.3.6")).toBeInTheDocument();
    expect(screen.getByText("已连接「星河传媒」")).toBeInTheDocument();
    expect(screen.getByText("这台电脑在控制台里叫「未命名」。断开后，这台电脑不再接收任务。")).toBeInTheDocument();
    expect(screen.getAllByRole("radio")).toHaveLength(3);
    expect(document.getElementById("browser-auto")).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("switch", { name: "开机时自动启动" })).toHaveAttribute("aria-checked", "false");
  });

  it("keeps the switches off and disabled until shell_info answers", async () => {
    setup({ shell_info: { hang: true } });
    await screen.findByText("每个账号用单独的浏览器窗口，不影响你平时用的浏览器。", { exact: false });
    expect(screen.getByRole("switch", { name: "开机时自动启动" })).toBeDisabled();
    expect(screen.getByRole("switch", { name: "提前体验新版本" })).toBeDisabled();
    expect(screen.getByText("当前版本")).toBeInTheDocument();
  });

  it("shows the log-on state that set_autostart reports, and keeps it on failure", async () => {
    const { host } = setup({ set_autostart: false });
    const sw = await screen.findByRole("switch", { name: "开机时自动启动" });
    await waitFor(() => expect(sw).toBeEnabled());
    fireEvent.click(sw);
    await waitFor(() => expect(calls(host, "set_autostart")).toEqual([{ enabled: true }]));
    expect(sw).toHaveAttribute("aria-checked", "false");

    host.commands.set_autostart = true;
    fireEvent.click(sw);
    await waitFor(() => expect(sw).toHaveAttribute("aria-checked", "true"));

    host.commands.set_autostart = { reject: "没能写入开机启动项" };
    fireEvent.click(sw);
    expect(await screen.findByText("没能写入开机启动项")).toBeInTheDocument();
    expect(sw).toHaveAttribute("aria-checked", "true");
  });

  it("saves one key per change, reloads the settings and names a needed restart", async () => {
    const { host } = setup({}, { "PUT /v1/settings": { ...SETTINGS, browser: "chrome", restart_required: true } });
    const chrome = await screen.findByRole("radio", { name: "Chrome 浏览器" });
    await waitFor(() => expect(chrome).toBeEnabled());
    const loads = coreCalls(host, "GET", "/v1/settings").length;
    fireEvent.click(chrome);
    expect(await screen.findByText("已保存，重启桌面端后生效")).toBeInTheDocument();
    expect(coreCalls(host, "PUT", "/v1/settings")).toEqual([{ browser: "chrome" }]);
    expect(coreCalls(host, "GET", "/v1/settings").length).toBe(loads + 1);

    host.core["PUT /v1/settings"] = { ...SETTINGS };
    fireEvent.click(screen.getByRole("radio", { name: "Edge 浏览器" }));
    expect(await screen.findByText("已保存")).toBeInTheDocument();

    host.core["PUT /v1/settings"] = statusError(400, { error: { code: "invalid_argument", message: " " } });
    fireEvent.click(screen.getByRole("radio", { name: "Chrome 浏览器" }));
    expect(await screen.findByText("没能保存设置")).toBeInTheDocument();
  });

  it("offers the bundled browser only while it is the setting", async () => {
    setup({}, { "GET /v1/settings": { ...SETTINGS, browser: "bundled" } });
    expect(await screen.findByRole("radio", { name: "单独下载的浏览器" })).toHaveAttribute("aria-checked", "true");
    expect(screen.getAllByRole("radio")).toHaveLength(4);
    expect(screen.getByText("发布成功一天后自动清理。", { exact: false })).toBeInTheDocument();
  });

  it("lists the self-test's checks that carry a message", async () => {
    const { host } = setup(
      {},
      { "POST /v1/self-test": { ok: false, checks: [{ ok: true, message: "浏览器正常" }, { ok: false, message: "磁盘快满了" }, { ok: true }, "x"] } },
    );
    expect(screen.getByText("发布出问题时先检查一下")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "开始检查" }));
    expect(await screen.findByText("有些地方需要处理，见下面。")).toBeInTheDocument();
    const list = document.querySelector("[data-self-test]")!;
    expect(within(list as HTMLElement).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["浏览器正常", "磁盘快满了"]);
    expect(screen.getByText("磁盘快满了")).toHaveClass("text-red-600");

    host.core["POST /v1/self-test"] = { reject: { kind: "unavailable" } };
    fireEvent.click(screen.getByRole("button", { name: "开始检查" }));
    expect(await screen.findByText("Velmora没有响应，请稍等片刻")).toBeInTheDocument();
    expect(screen.getByText("磁盘快满了")).toBeInTheDocument();
  });

  it("checks for updates, and switching early access clears the outcome and sends beta then stable", async () => {
    const { host } = setup({ check_update: { version: "0.4.0", notes: "更快了" }, set_update_channel: null });
    const early = await screen.findByRole("switch", { name: "提前体验新版本" });
    await waitFor(() => expect(early).toBeEnabled());
    expect(screen.getByText("有新版本时会提醒你，更新后自动重启。")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    expect(await screen.findByText("有新版本 0.4.0。更快了")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "更新并重启" })).toBeInTheDocument();

    fireEvent.click(early);
    await waitFor(() => expect(early).toHaveAttribute("aria-checked", "true"));
    expect(screen.getByText("有新版本时会提醒你，更新后自动重启。")).toBeInTheDocument();

    host.commands.check_update = null;
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    expect(await screen.findByText("已经是最新版本。")).toBeInTheDocument();
    fireEvent.click(early);
    await waitFor(() => expect(early).toHaveAttribute("aria-checked", "false"));
    expect(screen.getByText("有新版本时会提醒你，更新后自动重启。")).toBeInTheDocument();
    expect(calls(host, "set_update_channel")).toEqual([{ channel: "beta" }, { channel: "stable" }]);

    host.commands.set_update_channel = { reject: "x" };
    fireEvent.click(early);
    await act(async () => {});
    expect(early).toHaveAttribute("aria-checked", "false");

    host.commands.check_update = { reject: "boom" };
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    expect(await screen.findByText("没能检查更新，请检查网络后重试")).toBeInTheDocument();
  });

  it("offers an update found earlier and reports a failed install", async () => {
    const { host } = setup({ pending_update: { version: "0.3.7", notes: null }, install_update: { reject: "请先检查更新" } });
    expect(await screen.findByText("有新版本 0.3.7。")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "更新并重启" }));
    expect(await screen.findByText("请先检查更新")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "更新并重启" })).toBeEnabled();
    expect(calls(host, "install_update")).toHaveLength(1);
  });

  it.each([
    [false, { remove_local_logins: false }],
    [true, { remove_local_logins: true }],
  ])("disconnects with the check box %s", async (tick, body) => {
    const { host, refresh } = setup({}, { "POST /v1/unpair": { ok: true } });
    fireEvent.click(screen.getByRole("button", { name: "断开这台电脑" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText("断开这台电脑？")).toBeInTheDocument();
    if (tick) fireEvent.click(within(dialog).getByRole("checkbox", { name: "同时移除这台电脑上的账号登录" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "断开这台电脑" }));
    expect(await screen.findByText("已断开这台电脑")).toBeInTheDocument();
    expect(coreCalls(host, "POST", "/v1/unpair")).toEqual([body]);
    expect(refresh).toHaveBeenCalled();
  });

  it("reports a failed disconnect", async () => {
    setup({}, { "POST /v1/unpair": statusError(409, { error: { code: "busy" } }) });
    fireEvent.click(screen.getByRole("button", { name: "断开这台电脑" }));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "断开这台电脑" }));
    expect(await screen.findByText("现在不能这样操作，请刷新后再试")).toBeInTheDocument();
  });

  it("leaves no timer behind after unmount", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    try {
      installHost({ commands: { shell_info: INFO, pending_update: null }, core: { "GET /v1/settings": SETTINGS } });
      const value: CoreValue = { status: status(), unreachable: false, core: { phase: "ready", restarts: 0, message: null }, refresh: async () => {} };
      const view = render(
        <CoreContext.Provider value={value}>
          <SettingsPage />
        </CoreContext.Provider>,
      );
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(vi.getTimerCount()).toBeGreaterThan(0); // the settings poll waits for its next run
      view.unmount();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("survives wrongly typed answers", async () => {
    setup({ shell_info: "nonsense", pending_update: { version: 3 } }, { "GET /v1/settings": [1, 2] });
    expect(await screen.findByText("每个账号用单独的浏览器窗口，不影响你平时用的浏览器。")).toBeInTheDocument();
    expect(screen.getByText("有新版本时会提醒你，更新后自动重启。")).toBeInTheDocument();
    expect(screen.getByText("发布成功一天后自动清理。")).toBeInTheDocument();
  });
});
