import type { ReactNode } from "react";
import { CircleSlash, ExternalLink, LoaderCircle, MonitorSmartphone, RotateCcw, WifiOff } from "lucide-react";
import { BrandLogo, Button, TurningIcon } from "../shared";
import { groupDisplayCode } from "./groupDisplayCode";
import type { ShellView } from "./shellApi";

export interface ShellActions {
  signIn: () => void;
  cancel: () => void;
  retry: () => void;
  openLocal: () => void;
}

function SpinnerLine({ children }: { children: ReactNode }) {
  return (
    <p className="flex items-center gap-2 text-sm text-muted-foreground" role="status">
      <TurningIcon icon={LoaderCircle} className="size-4" aria-hidden="true" />
      {children}
    </p>
  );
}

function Hint({ children }: { children: ReactNode }) {
  return <p className="max-w-sm text-center text-[13px] text-muted-foreground">{children}</p>;
}

function LocalButton({ onClick }: { onClick: () => void }) {
  return (
    <Button variant="ghost" size="sm" onClick={onClick}>
      <MonitorSmartphone aria-hidden="true" />
      这台电脑
    </Button>
  );
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function PhaseContent({ view, actions, busy }: { view: ShellView; actions: ShellActions; busy: boolean }) {
  switch (view.phase) {
    case "loading":
    case "signed_in":
      return <SpinnerLine>正在打开Velmora…</SpinnerLine>;
    case "finishing":
      return <SpinnerLine>已允许，正在打开Velmora…</SpinnerLine>;
    case "starting":
      return <SpinnerLine>正在准备登录…</SpinnerLine>;
    case "offline":
      return (
        <>
          <p className="flex items-center gap-2 text-[15px] font-medium">
            <WifiOff className="size-4 text-amber-500" aria-hidden="true" />
            网络中断，正在重试
          </p>
          <Hint>连上网络后会自动打开Velmora。这台电脑上正在进行的发布不受影响。</Hint>
          <div className="flex items-center gap-2">
            <Button variant="outline" onClick={actions.retry}>
              立即重试
            </Button>
            <Button variant="ghost" onClick={actions.openLocal}>
              <MonitorSmartphone aria-hidden="true" />
              这台电脑
            </Button>
          </div>
        </>
      );
    case "signed_out": {
      const message = text(view.message);
      return (
        <>
          <h1 className="text-xl font-semibold">登录Velmora</h1>
          <Hint>会在浏览器里打开Velmora，登录后点「允许」，就会回到这里。</Hint>
          {message && <p className="max-w-sm text-center text-[13px] text-red-600 dark:text-red-400">{message}</p>}
          <Button size="lg" className="mt-2" onClick={actions.signIn} disabled={busy}>
            <ExternalLink aria-hidden="true" />
            在浏览器中登录
          </Button>
          <LocalButton onClick={actions.openLocal} />
        </>
      );
    }
    case "waiting": {
      const groups = groupDisplayCode(text(view.display_code));
      return (
        <>
          <h1 className="text-center text-lg font-semibold">在浏览器里输入下面的核对码，然后点允许</h1>
          {/* Read out by its label, character by character: a paragraph's own label is ignored by
              assistive technology, which would read the groups as words. */}
          <p
            role="img"
            aria-label={`核对码 ${[...groups.join("")].join(" ")}`}
            className="selectable my-3 flex gap-[0.6em] font-mono text-[44px] leading-none font-semibold tracking-[0.25em]"
          >
            {groups.map((group, i) => (
              <span key={i} aria-hidden="true">
                {group}
              </span>
            ))}
          </p>
          <Hint>不分大小写。不是你自己打开的登录页面，不要输入。</Hint>
          <SpinnerLine>等待浏览器确认…</SpinnerLine>
          <div className="mt-2 flex items-center gap-2">
            <Button variant="outline" onClick={actions.signIn}>
              重新打开浏览器
            </Button>
            <Button variant="ghost" onClick={actions.cancel}>
              取消
            </Button>
          </div>
        </>
      );
    }
    case "cancelled":
      return (
        <>
          <p className="flex items-center gap-2 text-[17px] font-semibold">
            <CircleSlash className="size-5 shrink-0 text-red-500" aria-hidden="true" />
            {text(view.message)}
          </p>
          <Hint>为了安全，这次登录不能再用了。重新开始会生成新的核对码。</Hint>
          <Button size="lg" className="mt-2" onClick={actions.signIn} disabled={busy}>
            <RotateCcw aria-hidden="true" />
            重新开始
          </Button>
          <LocalButton onClick={actions.openLocal} />
        </>
      );
    default:
      return null;
  }
}

export function ShellViewBody({ view, actions, busy }: { view: ShellView; actions: ShellActions; busy: boolean }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 px-6" data-phase={view.phase}>
      <BrandLogo size={56} className="mb-2" />
      <PhaseContent view={view} actions={actions} busy={busy} />
    </div>
  );
}
