import { useCallback, useEffect, useRef, useState } from "react";
import { LoaderCircle, QrCode, RefreshCw, ShieldCheck, UsersRound } from "lucide-react";
import { toast } from "sonner";
import { Button, cn, TurningIcon, type ButtonVariant } from "../../../shared";
import { coreApi, errorCode, errorMessage, errorText, platformLabel, type AccountModel } from "../../data";
import { asObj } from "../../data/json";
import { formatRelativeTime } from "../../format";
import { usePolling } from "../../hooks";
import { ClockText, ConfirmDialog, EmptyState, PageHeader, PlatformIcon, ToneBadge } from "../../ui";
import { ACTION_LABELS, accountStateText, accountStateView, sortAccounts, type AccountAction } from "./accounts";

/** How often a running login is asked for its outcome, and how long it is followed at most. */
export const LOGIN_WATCH_TICK_MS = 2000;
export const LOGIN_WATCH_MAX_MS = 600_000;

const QR_ACTIONS: ReadonlySet<AccountAction> = new Set(["login", "relogin", "move_here"]);

function actionVariant(action: AccountAction, first: boolean): ButtonVariant {
  if (first && (action === "login" || action === "relogin")) return "default";
  return action === "remove" ? "ghost" : "outline";
}

const accountLine = (a: AccountModel) => `${platformLabel(a.platform)} · ${a.name}`;

function checkedText(checkedAt: string, now: number): string {
  const when = formatRelativeTime(checkedAt, now);
  return when ? ` · ${when}检查` : "";
}

/** When the login was last checked, read again every 30 s. */
const CHECKED_EVERY_MS = 30_000;

export function AccountRow({
  account,
  focused,
  busy,
  onAction,
}: {
  account: AccountModel;
  focused: boolean;
  busy: boolean;
  onAction: (action: AccountAction, account: AccountModel) => void;
}) {
  const ref = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (focused) ref.current?.scrollIntoView?.({ behavior: "smooth", block: "center" });
  }, [focused]);
  const view = accountStateView(account.state);
  const checkedAt = account.state !== "other_device" ? account.checked_at : null;
  const spinning = account.state === "logging_in" || account.state === "checking";
  return (
    <li
      ref={ref}
      data-account={account.id}
      data-focused={focused ? "true" : undefined}
      className={cn("flex items-center gap-3 px-4 py-3", focused && "bg-accent/60 ring-2 ring-inset ring-primary")}
    >
      <PlatformIcon platform={account.platform} size={28} decorative />
      <div className="min-w-0 flex-1">
        <p className="truncate text-[13.5px] font-medium">{account.name}</p>
        <p className="truncate text-xs text-muted-foreground">
          {platformLabel(account.platform)}
          {checkedAt ? <ClockText every={CHECKED_EVERY_MS} text={(now) => checkedText(checkedAt, now)} /> : null}
        </p>
        {account.state === "logging_in" && <p className="text-xs text-muted-foreground">请在打开的窗口里扫码</p>}
      </div>
      <ToneBadge tone={view.tone}>
        {spinning && <TurningIcon icon={LoaderCircle} aria-hidden="true" />}
        {accountStateText(account)}
      </ToneBadge>
      {view.actions.length > 0 && (
        <div className="flex shrink-0 items-center gap-1.5">
          {view.actions.map((action, i) => (
            <Button
              key={action}
              size="sm"
              variant={actionVariant(action, i === 0)}
              disabled={busy}
              onClick={() => onAction(action, account)}
            >
              {QR_ACTIONS.has(action) && <QrCode aria-hidden="true" />}
              {ACTION_LABELS[action]}
            </Button>
          ))}
        </div>
      )}
    </li>
  );
}

/**
 * A row is known by its account's id, so a row stays the same row when a poll changes the
 * order (a reorder neither rebuilds it nor brings the focused row into view again). An id
 * that repeats (a faulty reply) gets a count behind it.
 */
function rowKeys(accounts: readonly AccountModel[]): string[] {
  const seen = new Map<string, number>();
  return accounts.map((a) => {
    const n = seen.get(a.id) ?? 0;
    seen.set(a.id, n + 1);
    return n === 0 ? a.id : `${a.id}~${n}`;
  });
}

interface LoginWatch {
  account: AccountModel;
  after: number;
  since: number;
}

type Confirm = { action: "remove" | "move_here"; account: AccountModel };

/** The social-media accounts assigned to this computer and their logins here. */
export function AccountsPage({ focusId }: { focusId?: string }) {
  const poll = usePolling(() => coreApi.accounts(), 3000);
  const { refresh } = poll;
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [moveMessage, setMoveMessage] = useState<string | null>(null);
  const [watch, setWatch] = useState<LoginWatch | null>(null);

  const openMove = useCallback((account: AccountModel, message: string | null) => {
    setMoveMessage(message);
    setConfirm({ action: "move_here", account });
  }, []);

  // Follows a started login until its outcome arrives or ten minutes pass; a new watch or
  // leaving the view ends it, and answers that arrive after the end are dropped.
  useEffect(() => {
    if (!watch) return;
    let ended = false;
    const end = () => {
      ended = true;
      clearInterval(timer);
      setWatch((w) => (w === watch ? null : w));
    };
    const tick = () => {
      if (Date.now() - watch.since > LOGIN_WATCH_MAX_MS) {
        end();
        return;
      }
      coreApi.loginOutcome(watch.account.id, watch.after).then(
        (outcome) => {
          if (ended || !outcome) return;
          end();
          void refresh();
          const description = accountLine(watch.account);
          const message = outcome.message && outcome.message.trim() !== "" ? outcome.message : null;
          if (outcome.ok) toast.success(message ?? "扫码登录成功", { description });
          else if (outcome.code === "bound_elsewhere") openMove(watch.account, message);
          else toast.error(message ?? "扫码登录没有完成", { description });
        },
        () => {},
      );
    };
    const timer = setInterval(tick, LOGIN_WATCH_TICK_MS);
    return () => {
      ended = true;
      clearInterval(timer);
    };
  }, [watch, refresh, openMove]);

  const startLogin = async (account: AccountModel, rebind: boolean) => {
    const after = await coreApi.lastEventId().catch(() => 0);
    await coreApi.login(account.id, rebind);
    setWatch({ account, after, since: Date.now() });
  };

  const onAction = async (action: AccountAction, account: AccountModel) => {
    if (action === "remove" || action === "move_here") {
      setMoveMessage(null);
      setConfirm({ action, account });
      return;
    }
    setBusyId(account.id);
    const description = accountLine(account);
    try {
      if (action === "recheck") {
        const status = asObj(await coreApi.recheck(account.id))?.status;
        if (status === "valid") toast.success("登录正常", { description });
        else if (status === "expiring") toast.warning("登录快过期了，建议重新扫码", { description });
        else if (status === "expired") toast.warning("要重新登录，请重新扫码", { description });
        else toast.warning("暂时查不出登录状态，稍后再试", { description });
      } else {
        await startLogin(account, false);
        toast.info("已打开登录页，请用手机扫码", { description });
      }
      await refresh();
    } catch (err) {
      if (errorCode(err) === "bound_elsewhere") openMove(account, errorMessage(err));
      else toast.error(errorText(err));
    } finally {
      setBusyId(null);
    }
  };

  const onConfirm = async (c: Confirm) => {
    setConfirm(null);
    setBusyId(c.account.id);
    try {
      if (c.action === "remove") {
        await coreApi.removeLocalLogin(c.account.id);
        toast.success("已移除这台电脑上的登录");
      } else {
        await startLogin(c.account, true);
        toast.info("已打开登录页，请用手机扫码", { description: "扫码成功后，这个账号的任务改由这台电脑处理" });
      }
      await refresh();
    } catch (err) {
      toast.error(errorText(err));
    } finally {
      setBusyId(null);
    }
  };

  const accounts = sortAccounts(poll.data ?? []);
  const keys = rowKeys(accounts);
  const name = confirm?.account.name ?? "";
  const dialog =
    confirm?.action === "remove"
      ? {
          title: "移除这台电脑上的登录？",
          description: `移除后，「${name}」的任务不能再由这台电脑处理，需要时重新扫码即可。`,
          confirmText: "移除",
          danger: true,
        }
      : {
          title: "改到这台电脑？",
          description: `${moveMessage ?? `「${name}」目前在「${confirm?.account.other_device_name || "另一台电脑"}」上。`}扫码成功后，它的任务改由这台电脑处理。`,
          confirmText: "扫码登录",
          danger: false,
        };

  return (
    <div className="flex flex-col" data-focus-id={focusId ?? ""}>
      <PageHeader
        title="账号"
        description="账号在控制台里添加，在这里扫码登录到这台电脑。登录信息只保存在这台电脑上，不会上传。"
        actions={
          <Button size="sm" variant="outline" onClick={() => void refresh()}>
            <RefreshCw aria-hidden="true" />
            刷新
          </Button>
        }
      />
      <div className="overflow-hidden rounded-xl bg-card text-card-foreground ring-1 ring-foreground/10">
        {poll.loading && !poll.data ? (
          <EmptyState icon={<TurningIcon icon={LoaderCircle} />} title="正在读取账号…" />
        ) : accounts.length > 0 ? (
          <ul className="divide-y">
            {accounts.map((a, i) => (
              <AccountRow
                key={keys[i]}
                account={a}
                focused={focusId !== undefined && focusId === a.id}
                busy={busyId === a.id}
                onAction={(action, account) => void onAction(action, account)}
              />
            ))}
          </ul>
        ) : (
          <EmptyState
            icon={<UsersRound />}
            title="还没有需要扫码登录的账号"
            hint="先在控制台的「账号」里添加扫码账号，这里会自动出现。"
          />
        )}
      </div>
      <p className="mt-3 flex items-center gap-1.5 text-xs text-muted-foreground">
        <ShieldCheck className="size-3.5 shrink-0" aria-hidden="true" />
        每个账号用单独的浏览器窗口，不会动你自己浏览器里的资料。
      </p>
      <ConfirmDialog
        open={confirm !== null}
        onOpenChange={(open) => {
          if (!open) setConfirm(null);
        }}
        title={dialog.title}
        description={dialog.description}
        confirmText={dialog.confirmText}
        danger={dialog.danger}
        onConfirm={() => {
          if (confirm) void onConfirm(confirm);
        }}
      />
    </div>
  );
}
