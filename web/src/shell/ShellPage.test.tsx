import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installHost } from "../../test/hostStub";
import { ShellPage } from "./ShellPage";
import { ShellViewBody } from "./ShellViewBody";
import { demoShellView, type ShellView } from "./shellApi";

const reply = (view: ShellView) => ({ view, version: "0.3.6", console_host: "console.velmora.cn" });
const noop = { signIn() {}, cancel() {}, retry() {}, openLocal() {} };

beforeEach(() => {
  window.history.replaceState(null, "", "/shell.html");
});

describe("ShellPage in the host", () => {
  it("shows the view of shell_view, and every view event replaces it", async () => {
    const host = installHost({ commands: { shell_view: reply({ phase: "offline" }) } });
    render(<ShellPage />);
    expect(await screen.findByText("网络中断，正在重试")).toBeInTheDocument();
    await act(async () => host.emit("shell://view", { phase: "finishing" }));
    expect(screen.getByText("已允许，正在打开Velmora…")).toBeInTheDocument();
    await act(async () => host.emit("shell://view", null));
    expect(screen.getByText("已允许，正在打开Velmora…")).toBeInTheDocument();
  });

  it("stays at loading when shell_view fails", async () => {
    const host = installHost({ commands: { shell_view: { reject: "forbidden" } } });
    render(<ShellPage />);
    await waitFor(() => expect(host.calls.map((c) => c.cmd)).toContain("shell_view"));
    expect(screen.getByText("正在打开Velmora…")).toBeInTheDocument();
  });

  it("disables the sign-in button while auth_start runs, and clears busy when it fails", async () => {
    let fail: (e: unknown) => void = () => {};
    const host = installHost({
      commands: {
        shell_view: reply({ phase: "signed_out", message: null }),
        auth_start: () => new Promise((_, reject) => (fail = reject)),
        open_local: null,
      },
    });
    render(<ShellPage />);
    const button = await screen.findByRole("button", { name: "在浏览器中登录" });
    fireEvent.click(button);
    expect(button).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "这台电脑" }));
    expect(host.calls.find((c) => c.cmd === "open_local")?.args).toEqual({ route: "/" });
    await act(async () => fail({ code: "forbidden" }));
    expect(button).toBeEnabled();
  });

  it("keeps 重新打开浏览器 enabled while busy, and cancel calls auth_cancel", async () => {
    const host = installHost({
      commands: {
        shell_view: reply({ phase: "waiting", display_code: "ABCDEF", verification_uri: "https://x", expires_in: 600 }),
        auth_start: { hang: true },
        auth_cancel: null,
      },
    });
    render(<ShellPage />);
    const reopen = await screen.findByRole("button", { name: "重新打开浏览器" });
    fireEvent.click(reopen);
    expect(reopen).toBeEnabled();
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(host.calls.map((c) => c.cmd)).toEqual(["shell_view", "auth_start", "auth_cancel"]);
    const code = screen.getByRole("img", { name: "核对码 A B C D E F" });
    expect(code.tagName).toBe("P");
    expect(code).toHaveClass("selectable");
    expect([...code.querySelectorAll("span")].map((s) => s.textContent)).toEqual(["ABC", "DEF"]);
  });
});

describe("ShellViewBody", () => {
  it.each<[ShellView, string[]]>([
    [{ phase: "loading" }, ["正在打开Velmora…"]],
    [{ phase: "signed_in" }, ["正在打开Velmora…"]],
    [{ phase: "starting" }, ["正在准备登录…"]],
    [{ phase: "signed_out", message: "会话已过期" }, ["登录Velmora", "会话已过期", "在浏览器中登录"]],
    [{ phase: "cancelled", message: "核对码多次输错，这次登录已取消" }, ["核对码多次输错，这次登录已取消", "重新开始"]],
  ])("%o", (view, texts) => {
    render(<ShellViewBody view={view} actions={noop} busy={false} />);
    for (const t of texts) expect(screen.getByText(t)).toBeInTheDocument();
  });

  it.each([null, ""])("a signed_out view with message %o has no red line", (message) => {
    const { container } = render(<ShellViewBody view={{ phase: "signed_out", message }} actions={noop} busy={false} />);
    expect(container.querySelector(".text-red-600")).toBeNull();
  });

  it("shows nothing below the logo for an unknown phase", () => {
    const { container } = render(<ShellViewBody view={{ phase: "mystery" }} actions={noop} busy={false} />);
    expect(container.querySelector("[data-phase]")?.children).toHaveLength(1);
  });
});

describe("outside the host", () => {
  it.each([
    ["", "signed_out"],
    ["?view=signed_in", "signed_out"],
    ["?view=bogus", "signed_out"],
    ["?view=offline", "offline"],
    ["?view=waiting", "waiting"],
  ])("view query %s gives %s", (query, phase) => {
    expect(demoShellView(query).view.phase).toBe(phase);
  });

  it("shows the sample waiting view, and its buttons do nothing", async () => {
    window.history.replaceState(null, "", "/shell.html?view=waiting");
    render(<ShellPage />);
    const code = await screen.findByRole("img", { name: /^核对码( [A-Z0-9]){6}$/ });
    const groups = [...code.querySelectorAll("span")].map((s) => s.textContent ?? "");
    expect(groups).toHaveLength(2);
    expect(groups.every((g) => /^[A-Z0-9]{3}$/.test(g))).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "重新打开浏览器" }));
    expect(screen.getByRole("button", { name: "重新打开浏览器" })).toBeEnabled();
    const sample = demoShellView("?view=cancelled");
    expect(sample).toMatchObject({ version: "0.3.3", view: { message: "核对码多次输错，这次登录已取消" } });
  });
});
