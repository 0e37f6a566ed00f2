import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { toast } from "sonner";
import { installHost, statusError } from "../../../../test/hostStub";
import { AccountsPage } from "./AccountsPage";

vi.mock("sonner", async (original) => {
  const real = await original<typeof import("sonner")>();
  const toast = Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn(), info: vi.fn(), warning: vi.fn() });
  return { ...real, toast };
});

// rendering whole views in jsdom is slow on a busy machine
vi.setConfig({ testTimeout: 20_000 });

const NOW = new Date(2024, 4, 10, 10, 0, 0).getTime();

beforeEach(() => {
  vi.clearAllMocks();
  vi.useFakeTimers({ now: NOW });
});

afterEach(() => {
  vi.useRealTimers();
});

const flush = () => act(async () => await vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(async () => await vi.advanceTimersByTimeAsync(ms));

const ACCOUNTS = [
  { account_id: "a1", platform: "douyin", display_name: "小满", local_login: "missing", binding: "this_device" },
  { account_id: "a2", platform: "weibo", display_name: "阿福", local_login: "logged_in", binding: "this_device", last_checked_at: new Date(NOW - 5 * 60_000).toISOString() },
  { account_id: "a3", platform: "bilibili", display_name: "老王", local_login: "expired", binding: "other_device", bound_device_name: "家里的电脑" },
];

function accountsHost(events: unknown[] = [], extra: Record<string, unknown> = {}) {
  return installHost({
    core: {
      "GET /v1/accounts": { accounts: ACCOUNTS },
      "GET /v1/events/recent?limit=1": [{ id: 10, event: "status" }],
      "GET /v1/events/recent?limit=100": async () => events,
      "POST /v1/accounts/a1/login": { ok: true, status: "logging_in" },
      ...extra,
    },
  });
}

const count = (host: ReturnType<typeof installHost>, path: string) => host.calls.filter((c) => c.args.path === path).length;
const rowOf = (id: string) => document.querySelector(`[data-account="${id}"]`) as HTMLElement;

describe("accounts list", () => {
  it("shows the rows in state order with their texts, actions and the checked time", async () => {
    accountsHost();
    render(<AccountsPage />);
    expect(screen.getByText("正在读取账号…")).toBeInTheDocument();
    await flush();
    const ids = [...document.querySelectorAll("[data-account]")].map((e) => e.getAttribute("data-account"));
    expect(ids).toEqual(["a2", "a1", "a3"]);
    expect(within(rowOf("a2")).getByText("微博 · 5 分钟前检查")).toBeInTheDocument();
    expect(within(rowOf("a3")).getByText("在「家里的电脑」上")).toBeInTheDocument();
    expect(within(rowOf("a3")).getByText("B站")).toBeInTheDocument();
    expect(within(rowOf("a1")).getAllByRole("button").map((b) => b.textContent)).toEqual(["扫码登录"]);
    expect(within(rowOf("a2")).getAllByRole("button").map((b) => b.textContent)).toEqual(["重新检查", "移除登录"]);
    expect(within(rowOf("a3")).getAllByRole("button").map((b) => b.textContent)).toEqual(["改到这台电脑"]);
    expect(screen.getByText("每个账号用单独的浏览器窗口，不会动你自己浏览器里的资料。")).toBeInTheDocument();
  });

  it.each([
    ["a known account", "a3", "a3"],
    ["an account not in the list", "zz", null],
  ])("focuses the row of %s and scrolls it into view", async (_name, focusId, focused) => {
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    accountsHost();
    render(<AccountsPage focusId={focusId} />);
    await flush();
    const marked = [...document.querySelectorAll('[data-focused="true"]')].map((e) => e.getAttribute("data-account"));
    expect(marked).toEqual(focused ? [focused] : []);
    expect(scroll).toHaveBeenCalledTimes(focused ? 1 : 0);
    if (focused) expect(scroll).toHaveBeenCalledWith({ behavior: "smooth", block: "center" });
  });

  it("moves the focus to the row of a newly routed account within the same view", async () => {
    const scroll = vi.fn(function (this: Element) {
      return this.getAttribute("data-account");
    });
    Element.prototype.scrollIntoView = scroll;
    accountsHost();
    const { rerender } = render(<AccountsPage focusId="a3" />);
    await flush();
    rerender(<AccountsPage focusId="a2" />);
    await flush();
    const marked = [...document.querySelectorAll('[data-focused="true"]')].map((e) => e.getAttribute("data-account"));
    expect(marked).toEqual(["a2"]);
    expect(scroll.mock.results.map((r) => r.value)).toEqual(["a3", "a2"]);
  });

  it("shows the empty state when there are none or the first load fails, and keeps the list on a later failure", async () => {
    const host = accountsHost([], { "GET /v1/accounts": statusError(500) });
    render(<AccountsPage />);
    await flush();
    expect(screen.getByText("还没有需要扫码登录的账号")).toBeInTheDocument();
    host.core["GET /v1/accounts"] = { accounts: ACCOUNTS };
    await advance(3000);
    expect(document.querySelectorAll("[data-account]")).toHaveLength(3);
    host.core["GET /v1/accounts"] = { reject: { kind: "unavailable" } };
    await advance(3000);
    expect(document.querySelectorAll("[data-account]")).toHaveLength(3);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("survives odd replies and long lists", async () => {
    const many = Array.from({ length: 300 }, (_, i) => ({
      account_id: `x${i}`,
      platform: i % 3 ? "douyin" : null,
      display_name: i % 5 ? `号${i}` : 42,
      local_login: ["logged_in", "expired", "from_the_future", 3][i % 4],
      last_checked_at: i % 2 ? "not a time" : null,
    }));
    accountsHost([], { "GET /v1/accounts": { accounts: [...many, null, "x", []] } });
    render(<AccountsPage />);
    await flush();
    expect(document.querySelectorAll("[data-account]")).toHaveLength(300);
    // an unreadable check time shows no "checked" part
    expect(document.body.textContent).not.toContain(" · 检查");
    expect(document.body.textContent).toContain("未知");
  }, 60_000);
});

describe("login watch", () => {
  it("ignores older outcomes and other accounts, then ends with the outcome and reloads the list", async () => {
    const events: unknown[] = [{ id: 9, event: "login_finished", account_id: "a1", ok: false }];
    const host = accountsHost(events);
    render(<AccountsPage />);
    await flush();
    fireEvent.click(within(rowOf("a1")).getByRole("button", { name: "扫码登录" }));
    await flush();
    expect(host.calls.find((c) => c.args.path === "/v1/accounts/a1/login")?.args.body).toEqual({ rebind: false });
    expect(toast.info).toHaveBeenCalledWith("已打开登录页，请用手机扫码", { description: "抖音 · 小满" });

    await advance(1999);
    expect(count(host, "/v1/events/recent?limit=100")).toBe(0);
    await advance(1);
    expect(count(host, "/v1/events/recent?limit=100")).toBe(1);
    expect(toast.error).not.toHaveBeenCalled();

    events.push({ id: 11, event: "login_finished", account_id: "a2", ok: true });
    await advance(2000);
    expect(toast.success).not.toHaveBeenCalled();

    events.push({ id: 12, event: "login_finished", account_id: "a1", ok: true, message: null });
    const loads = count(host, "/v1/accounts");
    await advance(2000);
    expect(toast.success).toHaveBeenCalledWith("扫码登录成功", { description: "抖音 · 小满" });
    expect(count(host, "/v1/accounts")).toBeGreaterThan(loads);
    const asked = count(host, "/v1/events/recent?limit=100");
    await advance(20_000);
    expect(count(host, "/v1/events/recent?limit=100")).toBe(asked);
    expect(toast.success).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["success with the core's text", { ok: true, message: "登录好了" }, "success", "登录好了"],
    ["failure without text", { ok: false, code: "timeout" }, "error", "扫码登录没有完成"],
    ["failure with text", { ok: false, message: "二维码过期了" }, "error", "二维码过期了"],
  ] as const)("outcome: %s", async (_name, outcome, kind, text) => {
    accountsHost([{ id: 20, event: "login_finished", account_id: "a1", ...outcome }]);
    render(<AccountsPage />);
    await flush();
    fireEvent.click(within(rowOf("a1")).getByRole("button", { name: "扫码登录" }));
    await flush();
    await advance(2000);
    expect(toast[kind]).toHaveBeenCalledWith(text, { description: "抖音 · 小满" });
  });

  it("opens the move dialog with the core's message on bound_elsewhere", async () => {
    accountsHost([{ id: 20, event: "login_finished", account_id: "a1", ok: false, code: "bound_elsewhere", message: "这个账号已在「前台电脑」上登录。" }]);
    render(<AccountsPage />);
    await flush();
    fireEvent.click(within(rowOf("a1")).getByRole("button", { name: "扫码登录" }));
    await flush();
    await advance(2000);
    const dialog = screen.getByRole("alertdialog");
    expect(within(dialog).getByText("改到这台电脑？")).toBeInTheDocument();
    expect(within(dialog).getByText("这个账号已在「前台电脑」上登录。扫码成功后，它的任务改由这台电脑处理。")).toBeInTheDocument();
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("ends without a message after 10 minutes, and treats failed event requests as no outcome", async () => {
    const host = accountsHost([], { "GET /v1/events/recent?limit=100": statusError(500), "GET /v1/events/recent?limit=1": statusError(500) });
    render(<AccountsPage />);
    await flush();
    fireEvent.click(within(rowOf("a1")).getByRole("button", { name: "扫码登录" }));
    await flush();
    await advance(600_000);
    const asked = count(host, "/v1/events/recent?limit=100");
    expect(asked).toBe(300);
    await advance(2000);
    await advance(60_000);
    expect(count(host, "/v1/events/recent?limit=100")).toBe(asked);
    expect(toast.success).not.toHaveBeenCalled();
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("stops every timer when the view unmounts", async () => {
    accountsHost();
    const { unmount } = render(<AccountsPage />);
    await flush();
    fireEvent.click(within(rowOf("a1")).getByRole("button", { name: "扫码登录" }));
    await flush();
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("row actions", () => {
  it.each([
    ["valid", "success", "登录正常"],
    ["expiring", "warning", "登录快过期了，建议重新扫码"],
    ["expired", "warning", "要重新登录，请重新扫码"],
    ["missing", "warning", "暂时查不出登录状态，稍后再试"],
  ] as const)("recheck answering %s", async (status, kind, text) => {
    const host = accountsHost([], { "POST /v1/accounts/a2/recheck": { status } });
    render(<AccountsPage />);
    await flush();
    const button = within(rowOf("a2")).getByRole("button", { name: "重新检查" });
    fireEvent.click(button);
    expect(button).toBeDisabled();
    expect(within(rowOf("a2")).getByRole("button", { name: "移除登录" })).toBeDisabled();
    await flush();
    expect(toast[kind]).toHaveBeenCalledWith(text, { description: "微博 · 阿福" });
    expect(toast.error).not.toHaveBeenCalled();
    expect(button).toBeEnabled();
    expect(count(host, "/v1/accounts")).toBeGreaterThanOrEqual(2);
  });

  it("shows the core's text when a recheck fails", async () => {
    accountsHost([], { "POST /v1/accounts/a2/recheck": statusError(409, { error: { code: "busy", message: "正在登录，稍后再检查" } }) });
    render(<AccountsPage />);
    await flush();
    fireEvent.click(within(rowOf("a2")).getByRole("button", { name: "重新检查" }));
    await flush();
    expect(toast.error).toHaveBeenCalledWith("正在登录，稍后再检查");
  });

  it("moves an account here: the login refused with bound_elsewhere opens the dialog, confirming logs in with rebind", async () => {
    const host = accountsHost([], {
      "POST /v1/accounts/a1/login": async () => {
        const last = host.calls[host.calls.length - 1];
        if ((last.args.body as { rebind: boolean }).rebind) return { ok: true };
        throw { kind: "status", code: 409, body: { error: { code: "bound_elsewhere", message: "   " } } };
      },
    });
    render(<AccountsPage />);
    await flush();
    fireEvent.click(within(rowOf("a1")).getByRole("button", { name: "扫码登录" }));
    await flush();
    const dialog = screen.getByRole("alertdialog");
    expect(within(dialog).getByText("「小满」目前在「另一台电脑」上。扫码成功后，它的任务改由这台电脑处理。")).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: "扫码登录" }));
    await flush();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    const bodies = host.calls.filter((c) => c.args.path === "/v1/accounts/a1/login").map((c) => c.args.body);
    expect(bodies).toEqual([{ rebind: false }, { rebind: true }]);
    expect(toast.info).toHaveBeenCalledWith("已打开登录页，请用手机扫码", { description: "扫码成功后，这个账号的任务改由这台电脑处理" });
  });

  it("the move-here button asks first and names the other computer", async () => {
    accountsHost();
    render(<AccountsPage />);
    await flush();
    fireEvent.click(within(rowOf("a3")).getByRole("button", { name: "改到这台电脑" }));
    const dialog = screen.getByRole("alertdialog");
    expect(within(dialog).getByText("「老王」目前在「家里的电脑」上。扫码成功后，它的任务改由这台电脑处理。")).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: "取消" }));
    await flush();
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it.each([
    ["succeeds", { ok: true }, "success", "已移除这台电脑上的登录"],
    ["fails", statusError(404, null), "error", "找不到这一项，可能已经被移除"],
  ] as const)("removing a login %s", async (_name, answer, kind, text) => {
    const host = accountsHost([], { "DELETE /v1/accounts/a2/local-login": answer });
    render(<AccountsPage />);
    await flush();
    fireEvent.click(within(rowOf("a2")).getByRole("button", { name: "移除登录" }));
    const dialog = screen.getByRole("alertdialog");
    expect(within(dialog).getByText("移除这台电脑上的登录？")).toBeInTheDocument();
    expect(within(dialog).getByText("移除后，「阿福」的任务不能再由这台电脑处理，需要时重新扫码即可。")).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: "移除" }));
    await flush();
    expect(count(host, "/v1/accounts/a2/local-login")).toBe(1);
    expect(toast[kind]).toHaveBeenCalledWith(text);
  });
});
