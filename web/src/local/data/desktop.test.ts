import { describe, expect, it, vi } from "vitest";
import { installHost } from "../../../test/hostStub";
import { desktopApi, toShellInfo, toUpdateInfo } from "./desktop";

describe("desktopApi in the host", () => {
  it("takes the pending route, then follows navigate events and clears the slot", async () => {
    const host = installHost({ commands: { take_pending_route: "/accounts/a1" } });
    const routes: string[] = [];
    const unlisten = await desktopApi.onNavigate((r) => routes.push(r));
    host.emit("navigate", "/jobs");
    expect(routes).toEqual(["/accounts/a1", "/jobs"]);
    expect(host.calls.map((c) => c.cmd)).toEqual(["take_pending_route", "take_pending_route"]);
    unlisten();
    host.emit("navigate", "/logs");
    expect(routes).toHaveLength(2);
  });

  it.each([null, ""])("ignores a pending route of %o", async (pending) => {
    installHost({ commands: { take_pending_route: pending } });
    const cb = vi.fn();
    await desktopApi.onNavigate(cb);
    expect(cb).not.toHaveBeenCalled();
  });

  it("opens addresses through the opener facility", async () => {
    const host = installHost({ commands: { "opener|open_url": null } });
    await desktopApi.openUrl("https://console.velmora.cn/x");
    expect(host.calls).toEqual([{ cmd: "opener|open_url", args: { url: "https://console.velmora.cn/x" } }]);
  });

  it("passes a command's error on", async () => {
    installHost({ commands: { reveal_file: { reject: "找不到这个文件" } } });
    await expect(desktopApi.revealFile("/x.zip")).rejects.toBe("找不到这个文件");
  });

  it("can show files in the file manager", () => {
    installHost({ commands: {} });
    expect(desktopApi.canRevealFile()).toBe(true);
  });
});

describe("desktopApi outside the host", () => {
  it("answers with its substitutes", async () => {
    expect(await desktopApi.coreState()).toEqual({ phase: "ready", restarts: 0, message: null });
    expect(await desktopApi.info()).toMatchObject({ version: "0.3.3", autostart: true, update_channel: "stable" });
    expect(await desktopApi.setAutostart(false)).toBe(false);
    await desktopApi.setUpdateChannel("beta");
    expect(await desktopApi.info()).toMatchObject({ autostart: false, update_channel: "beta" });
    expect(await desktopApi.pendingUpdate()).toBeNull();
    expect(typeof (await desktopApi.onNavigate(() => {}))).toBe("function");
    expect(desktopApi.canRevealFile()).toBe(false);
  });

  it("reports offline from the query parameter", async () => {
    window.history.replaceState(null, "", "/index.html?offline=1");
    expect(await desktopApi.connectivity()).toEqual({ offline: true });
    window.history.replaceState(null, "", "/index.html?offline=0");
    expect(await desktopApi.connectivity()).toEqual({ offline: false });
  });

  it("opens addresses in a new tab without an opener", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await desktopApi.openUrl("https://example.com/");
    expect(open).toHaveBeenCalledWith("https://example.com/", "_blank", "noopener,noreferrer");
  });
});

describe("desktop answers", () => {
  it.each([
    [{ version: "0.3.6", autostart: true, update_channel: "beta" }, { version: "0.3.6", autostart: true, update_channel: "beta" }],
    [{ version: 3, autostart: "yes" }, { version: "", autostart: false, update_channel: "stable" }],
    [null, { version: "", autostart: false, update_channel: "stable" }],
  ])("shell_info %o", (answer, info) => {
    expect(toShellInfo(answer)).toEqual(info);
  });

  it.each([
    [{ version: "0.4.0", notes: "n" }, { version: "0.4.0", notes: "n" }],
    [{ version: "0.4.0", notes: 5 }, { version: "0.4.0", notes: null }],
    [{ version: "" }, null],
    [{ notes: "n" }, null],
    ["0.4.0", null],
    [null, null],
  ])("update %o", (answer, info) => {
    expect(toUpdateInfo(answer)).toEqual(info);
  });
});
