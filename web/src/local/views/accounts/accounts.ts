// The accounts view's reading of an account: its state's label, tone, place in the list and
// the actions it offers.
import type { AccountModel, AccountState, Tone } from "../../data";

export type AccountAction = "login" | "relogin" | "move_here" | "recheck" | "remove";

export const ACCOUNT_STATES: Readonly<
  Record<AccountState, { label: string; tone: Tone; order: number; actions: readonly AccountAction[] }>
> = {
  expired: { label: "要重新登录", tone: "danger", order: 0, actions: ["relogin", "remove"] },
  expiring: { label: "快过期", tone: "warn", order: 1, actions: ["relogin", "recheck"] },
  logging_in: { label: "等你扫码", tone: "warn", order: 2, actions: [] },
  checking: { label: "正在检查", tone: "info", order: 3, actions: [] },
  unknown: { label: "状态未知", tone: "muted", order: 4, actions: ["recheck", "login"] },
  logged_in: { label: "已登录", tone: "ok", order: 5, actions: ["recheck", "remove"] },
  logged_out: { label: "未登录", tone: "idle", order: 6, actions: ["login"] },
  other_device: { label: "在其他电脑", tone: "muted", order: 7, actions: ["move_here"] },
};

export const ACTION_LABELS: Readonly<Record<AccountAction, string>> = {
  login: "扫码登录",
  relogin: "重新扫码",
  move_here: "改到这台电脑",
  recheck: "重新检查",
  remove: "移除登录",
};

const known = (state: string): state is AccountState => Object.prototype.hasOwnProperty.call(ACCOUNT_STATES, state);

/** Label, tone, order and actions of a state; one outside the table shows "未知" last, without actions. */
export function accountStateView(state: string) {
  return known(state) ? ACCOUNT_STATES[state] : { label: "未知", tone: "muted" as Tone, order: 8, actions: [] };
}

/** The text of a row's state badge. */
export function accountStateText(account: Pick<AccountModel, "state" | "other_device_name">): string {
  if (account.state === "other_device" && account.other_device_name) return `在「${account.other_device_name}」上`;
  return accountStateView(account.state).label;
}

const platformOrder = new Intl.Collator();
const nameOrder = new Intl.Collator("zh-CN");

/** By state, then platform key, then name in Chinese order; the given list is left as it is. */
export function sortAccounts(accounts: readonly AccountModel[]): AccountModel[] {
  return [...accounts].sort(
    (a, b) =>
      accountStateView(a.state).order - accountStateView(b.state).order ||
      platformOrder.compare(a.platform, b.platform) ||
      nameOrder.compare(a.name, b.name),
  );
}
