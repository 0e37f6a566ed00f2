import { CheckCircle2, Copy, ExternalLink, Loader2, RotateCw } from "lucide-react";
import { toast } from "sonner";
import { BrandLogo, TurningIcon } from "../../../shared";
import { desktopApi } from "../../data";
import { formatCountdown } from "../../format";
import { useClock } from "../../hooks";
import { Button, ClockText } from "../../ui";
import { EXPIRED_TEXT, type PairingController, type PairingState } from "./PairingController";
import { PairingErrorPanel } from "./PairingErrorPanel";
import { usePairing } from "./usePairing";

async function copyCode(code: string) {
  try {
    if (!navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(code);
    toast.success("配对码已复制");
  } catch {
    toast.error("没能复制，请手动输入");
  }
}

/** Whole seconds from now until the code expires, never below 0. */
const secondsLeft = (expiresAt: number, now: number) => Math.max(0, Math.floor((expiresAt - now) / 1000));

function Waiting({ state }: { state: Extract<PairingState, { kind: "waiting" }> }) {
  const { code, url, expiresAt } = state;
  return (
    <div className="flex flex-col items-center">
      <p className="text-xs text-muted-foreground">配对码</p>
      {/* Read out by its label, character by character: a paragraph's own label is ignored by
          assistive technology, which would read the code as one word. */}
      <p
        className="selectable tabular mt-1 font-mono text-[40px] leading-tight font-semibold tracking-[0.12em]"
        role="img"
        aria-label={`配对码 ${[...code].join(" ")}`}
        data-pairing-code
      >
        <span aria-hidden="true">{code}</span>
      </p>
      <div className="mt-5 flex w-full flex-col gap-2">
        <Button size="lg" disabled={!url} onClick={() => url && void desktopApi.openUrl(url).catch(() => {})}>
          <ExternalLink aria-hidden="true" />
          在浏览器里打开
        </Button>
        <Button size="lg" variant="outline" onClick={() => void copyCode(code)}>
          <Copy aria-hidden="true" />
          复制
        </Button>
      </div>
      <p className="mt-4 flex items-center gap-1.5 text-[13px] text-muted-foreground">
        <TurningIcon icon={Loader2} className="size-3.5" aria-hidden="true" />
        <span>等你在控制台里点「允许」</span>
        {expiresAt !== null && (
          <span className="tabular">
            <ClockText text={(now) => `· ${formatCountdown(secondsLeft(expiresAt, now))} 后失效`} />
          </span>
        )}
      </p>
    </div>
  );
}

function Body({ state, retry, renew }: { state: PairingState; retry: () => void; renew: () => void }) {
  switch (state.kind) {
    case "waiting":
      return <Waiting state={state} />;
    case "approved":
      return (
        <div className="flex h-[184px] flex-col items-center justify-center gap-2">
          <CheckCircle2 className="size-9 text-emerald-600 dark:text-emerald-400" aria-hidden="true" />
          <p className="text-[15px] font-medium">已连接</p>
        </div>
      );
    case "denied":
    case "expired":
      return (
        <div className="flex h-[184px] flex-col items-center justify-center gap-4">
          <p className="text-[13.5px]">{state.message}</p>
          <Button onClick={renew}>
            <RotateCw aria-hidden="true" />
            {state.kind === "expired" ? "换一个配对码" : "重新开始"}
          </Button>
        </div>
      );
    case "error":
      return (
        <div className="flex h-[184px] flex-col items-center justify-center">
          <PairingErrorPanel reason={state.reason} retrying={state.retrying} onRetry={retry} />
        </div>
      );
    default:
      return (
        <div className="flex h-[184px] items-center justify-center gap-2 text-[13.5px] text-muted-foreground">
          <TurningIcon icon={Loader2} className="size-4" aria-hidden="true" />
          正在获取配对码…
        </div>
      );
  }
}

/** Shown while this computer is not paired with the service; runs the page's pairing controller unless given one. */
export function PairingView({ revoked, controller }: { revoked: boolean; controller?: PairingController }) {
  const { state, retry, renew } = usePairing(controller);
  // A code whose countdown has run out is drawn as expired before the controller hears of it;
  // the view renders again for that moment only, the countdown text renews by itself.
  const runOut = useClock(
    (now) => state.kind === "waiting" && state.expiresAt !== null && secondsLeft(state.expiresAt, now) === 0,
  );
  const shown: PairingState = runOut ? { kind: "expired", message: EXPIRED_TEXT } : state;

  return (
    // sized by the window, not by its content: the countdown's changes stay inside (see SidebarLayout)
    <div data-drag-region className="flex h-full flex-col items-center justify-center overflow-y-auto px-6 py-6 contain-strict">
      <div
        className="w-full max-w-[460px] rounded-xl bg-card px-8 pt-8 pb-7 text-center ring-1 ring-foreground/10"
        data-pairing-state={shown.kind}
      >
        <div className="flex justify-center">
          <BrandLogo size={48} />
        </div>
        <h1 className="mt-3 text-xl font-semibold">连接到Velmora</h1>
        {revoked && (
          <p className="mt-3 rounded-md bg-amber-500/10 px-3 py-2 text-[13px] text-amber-800 dark:text-amber-300">
            已在控制台里断开这台电脑。需要继续用的话，重新连接即可。
          </p>
        )}
        <p className="mt-2 text-[13.5px] text-muted-foreground">
          在控制台里允许这台电脑后，就能在这台电脑上登录账号、处理发布任务。
        </p>
        <div className="mt-6">
          <Body state={shown} retry={retry} renew={renew} />
        </div>
      </div>
      {shown.kind === "waiting" && (
        <p className="mt-4 text-xs text-muted-foreground">也可以在控制台「设置 → 桌面端 → 添加电脑」里输入上面的配对码。</p>
      )}
    </div>
  );
}
