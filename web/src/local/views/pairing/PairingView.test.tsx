import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Toaster } from "sonner";
import { installHost, statusError, type StubHost } from "../../../../test/hostStub";
import { coreApi } from "../../data";
import { PairingView } from "./PairingView";
import { PairingController } from "./PairingController";

function renderPairing(revoked = false) {
  const controller = new PairingController({ get: () => coreApi.pairing(), start: (renew) => coreApi.startPairing(renew) });
  const view = render(
    <>
      <PairingView revoked={revoked} controller={controller} />
      <Toaster />
    </>,
  );
  return { controller, view };
}

const startCalls = (host: StubHost) =>
  host.calls.filter((c) => c.cmd === "core_call" && c.args.path === "/v1/pair/start").map((c) => c.args.body);

afterEach(() => {
  vi.useRealTimers();
});

describe("PairingView", () => {
  it("asks for a code, shows it as ABCD-1234 with its countdown and opens the approval page", async () => {
    const expires = new Date(Date.now() + 600_000).toISOString();
    const host = installHost({
      commands: { "opener|open_url": null },
      core: {
        "GET /v1/pair": { state: "idle" },
        "POST /v1/pair/start": { state: "pending", user_code: "abcd1234", verification_uri: "https://console.example/pair", expires_at: expires },
      },
    });
    renderPairing(true);
    expect(screen.getByText("已在控制台里断开这台电脑。需要继续用的话，重新连接即可。")).toBeInTheDocument();
    await screen.findByText("ABCD-1234");
    expect(screen.getByRole("img", { name: "配对码 A B C D - 1 2 3 4" })).toHaveTextContent(/^ABCD-1234$/);
    expect(screen.getByText(/^· (10:00|09:5\d) 后失效$/)).toBeInTheDocument();
    expect(screen.getByText("也可以在控制台「设置 → 桌面端 → 添加电脑」里输入上面的配对码。")).toBeInTheDocument();
    expect(startCalls(host)).toEqual([null]);
    fireEvent.click(screen.getByRole("button", { name: "在浏览器里打开" }));
    await waitFor(() =>
      expect(host.calls.filter((c) => c.cmd === "opener|open_url")).toEqual([
        { cmd: "opener|open_url", args: { url: "https://console.example/pair" } },
      ]),
    );
  });

  it("draws the code as expired when its countdown runs out, before the next poll, and renews it", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const host = installHost({
      core: {
        "GET /v1/pair": { state: "idle" },
        "POST /v1/pair/start": { state: "pending", user_code: "wxyz", expires_at: new Date(Date.now() + 3000).toISOString() },
      },
    });
    renderPairing();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByText("WXYZ")).toBeInTheDocument(); // four characters: no hyphen
    expect(screen.getByRole("button", { name: "在浏览器里打开" })).toBeDisabled();
    host.core["GET /v1/pair"] = { hang: true }; // no poll answers from now on
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(screen.getByText("配对码已过期，换一个新的再试。")).toBeInTheDocument();
    host.core["POST /v1/pair/start"] = { hang: true };
    fireEvent.click(screen.getByRole("button", { name: "换一个配对码" }));
    expect(screen.getByText("正在获取配对码…")).toBeInTheDocument();
    expect(startCalls(host)).toEqual([null, { renew: true }]);
  });

  it.each([
    [true, "配对码已复制"],
    [false, "没能复制，请手动输入"],
  ])("copies the code as shown (clipboard works: %s)", async (works, text) => {
    const writeText = vi.fn(() => (works ? Promise.resolve() : Promise.reject(new Error("denied"))));
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    installHost({ core: { "GET /v1/pair": { state: "pending", user_code: "ABCD1234" } } });
    renderPairing();
    fireEvent.click(await screen.findByRole("button", { name: "复制" }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(writeText).toHaveBeenCalledWith("ABCD-1234");
  });

  it("shows the reason of a failed start and retries on demand", async () => {
    const host = installHost({
      core: {
        "GET /v1/pair": { state: "idle" },
        "POST /v1/pair/start": statusError(503, { error: { code: "pairing_unavailable", message: "x", retry_after: null } }),
      },
    });
    renderPairing();
    expect(await screen.findByText("服务还没有开通桌面端，请联系我们")).toBeInTheDocument();
    expect(screen.getByRole("status")).toHaveTextContent("暂时连不上Velmora");
    host.core["POST /v1/pair/start"] = { state: "pending", user_code: "QQQQ1111" };
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    expect(await screen.findByText("QQQQ-1111")).toBeInTheDocument();
    expect(startCalls(host)).toHaveLength(2);
  });

  it("offers the update for reason update: none found, then found and installed", async () => {
    const host = installHost({
      commands: { check_update: null, install_update: null },
      core: { "GET /v1/pair": { state: "idle" }, "POST /v1/pair/start": statusError(426, null) },
    });
    renderPairing();
    expect(await screen.findByText("请更新到最新版")).toBeInTheDocument();
    expect(screen.getByText("这个版本太旧了，更新后才能连接Velmora")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    expect(await screen.findByText("暂时没有找到新版本，请联系我们获取最新安装包")).toBeInTheDocument();
    host.commands.check_update = { version: "0.3.7", notes: null };
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    await waitFor(() => expect(host.calls.filter((c) => c.cmd === "install_update")).toHaveLength(1));
    host.commands.check_update = { reject: "更新服务暂时不可用" };
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    expect(await screen.findByText("更新服务暂时不可用")).toBeInTheDocument();
    expect(startCalls(host)).toHaveLength(1);
  });

  it("while waiting, writes only the countdown each second and the spinner's steps, polls writing nothing", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const expires = new Date(Date.now() + 600_000).toISOString();
    const record = { state: "pending", user_code: "abcd1234", verification_uri: "https://console.example/pair", expires_at: expires };
    const host = installHost({ core: { "GET /v1/pair": record } });
    renderPairing();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const countdown = screen.getByText(/^· 10:00 后失效$/);
    const spinner = document.querySelector('[data-motion="turn"]')!;
    const texts: string[] = [];
    const others: Node[] = [];
    const observer = new MutationObserver((list) => {
      for (const r of list) {
        // the countdown's text is swapped for a new text node each second, never rewritten
        if (r.type === "childList" && countdown.contains(r.target) && [...r.addedNodes, ...r.removedNodes].every((n) => n.nodeType === Node.TEXT_NODE))
          r.removedNodes.forEach((n) => texts.push(String(n.nodeValue)));
        else if (!(r.type === "attributes" && r.target === spinner && r.attributeName === "style")) others.push(r.target);
      }
    });
    // the whole view (the toaster beside it is left out: toasts of earlier tests leave there)
    const root = document.querySelector("[data-pairing-state]")!.parentElement!;
    observer.observe(root, { subtree: true, childList: true, characterData: true, characterDataOldValue: true, attributes: true });
    const polls = host.calls.filter((c) => c.args.path === "/v1/pair").length;
    for (let i = 0; i < 5; i++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1000);
      });
    }
    observer.disconnect();
    expect(host.calls.filter((c) => c.args.path === "/v1/pair").length).toBe(polls + 2);
    expect(texts).toEqual(["· 10:00 后失效", "· 09:59 后失效", "· 09:58 后失效", "· 09:57 后失效", "· 09:56 后失效"]);
    expect(countdown).toHaveTextContent("· 09:55 后失效");
    expect(others).toEqual([]);
    expect(spinner.getAttribute("style")).toMatch(/rotate/);
  });

  it("leaves no timer behind after unmount", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    installHost({ core: { "GET /v1/pair": { state: "pending", user_code: "ABCD1234" } } });
    const { view, controller } = renderPairing();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByText("ABCD-1234")).toBeInTheDocument();
    view.unmount();
    expect(controller.hasTimer()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("shows 已连接 for an approved record", async () => {
    installHost({ core: { "GET /v1/pair": { state: "approved" } } });
    renderPairing();
    expect(await screen.findByText("已连接")).toBeInTheDocument();
  });
});
