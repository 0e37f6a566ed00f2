import { describe, expect, it } from "vitest";
import { mapAccount, type AccountModel } from "../../data";
import { ACCOUNT_STATES, accountStateText, accountStateView, sortAccounts } from "./accounts";

describe("account states", () => {
  it.each([
    [{ local_login: "expired" }, "expired", "要重新登录", "danger", ["relogin", "remove"]],
    [{ local_login: "expiring" }, "expiring", "快过期", "warn", ["relogin", "recheck"]],
    [{ local_login: "logging_in", binding: "other_device" }, "logging_in", "等你扫码", "warn", []],
    [{ local_login: "checking" }, "checking", "正在检查", "info", []],
    [{ local_login: "unknown" }, "unknown", "状态未知", "muted", ["recheck", "login"]],
    [{ local_login: "surprise" }, "unknown", "状态未知", "muted", ["recheck", "login"]],
    [{ local_login: 7 }, "unknown", "状态未知", "muted", ["recheck", "login"]],
    [{ local_login: "logged_in" }, "logged_in", "已登录", "ok", ["recheck", "remove"]],
    [{ local_login: "missing" }, "logged_out", "未登录", "idle", ["login"]],
    [{ local_login: "expired", binding: "other_device", bound_device_name: "家里的电脑" }, "other_device", "在「家里的电脑」上", "muted", ["move_here"]],
    [{ local_login: "logged_in", binding: "other_device" }, "other_device", "在其他电脑", "muted", ["move_here"]],
  ])("%o", (entry, state, text, tone, actions) => {
    const a = mapAccount({ account_id: "a", platform: "douyin", display_name: "N", ...entry });
    expect(a.state).toBe(state);
    expect(accountStateText(a)).toBe(text);
    expect(accountStateView(a.state)).toMatchObject({ tone, actions });
  });

  it("orders the states as the list shows them", () => {
    const order = Object.entries(ACCOUNT_STATES)
      .sort((a, b) => a[1].order - b[1].order)
      .map(([k]) => k);
    expect(order).toEqual(["expired", "expiring", "logging_in", "checking", "unknown", "logged_in", "logged_out", "other_device"]);
    expect(accountStateView("from_the_future")).toMatchObject({ label: "未知", actions: [] });
  });
});

describe("sortAccounts", () => {
  const acc = (id: string, state: string, platform: string, name: string): AccountModel => ({
    id,
    state: state as AccountModel["state"],
    platform,
    name,
    other_device_name: null,
    checked_at: null,
  });

  it("sorts by state, then platform key, then name in Chinese order", () => {
    const list = [
      acc("1", "logged_in", "bilibili", "阿"),
      acc("2", "expired", "youtube", "z"),
      acc("3", "logged_in", "douyin", "张三"),
      acc("4", "logged_in", "douyin", "李四"),
      acc("5", "logged_in", "douyin", "阿明"),
      acc("6", "other_device", "bilibili", "a"),
      acc("7", "weird", "bilibili", "a"),
    ];
    expect(sortAccounts(list).map((a) => a.id)).toEqual(["2", "1", "5", "4", "3", "6", "7"]);
    expect(list[0].id).toBe("1");
  });

  it("sorts thousands of accounts", () => {
    const many = Array.from({ length: 5000 }, (_, i) => acc(`a${i}`, i % 2 ? "logged_in" : "expired", "douyin", `号${5000 - i}`));
    const sorted = sortAccounts(many);
    expect(sorted).toHaveLength(5000);
    expect(sorted[0].state).toBe("expired");
    expect(sorted[4999].state).toBe("logged_in");
  });
});
