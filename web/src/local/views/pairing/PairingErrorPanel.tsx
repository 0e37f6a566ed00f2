import { useState } from "react";
import { Loader2, RotateCw } from "lucide-react";
import { toast } from "sonner";
import { TurningIcon } from "../../../shared";
import { desktopApi } from "../../data";
import { useMounted } from "../../hooks";
import { Button } from "../../ui";
import { PAIRING_ERROR_TEXTS, type PairingErrorReason } from "./pairingErrors";

function UpdateButton() {
  const [busy, setBusy] = useState(false);
  const mounted = useMounted();
  const run = async () => {
    setBusy(true);
    try {
      const update = await desktopApi.checkUpdate();
      if (update) await desktopApi.installUpdate();
      else toast.info("暂时没有找到新版本，请联系我们获取最新安装包");
    } catch (err) {
      toast.error(typeof err === "string" && err !== "" ? err : "没能检查更新，请检查网络后重试");
    } finally {
      if (mounted.current) setBusy(false);
    }
  };
  return (
    <Button disabled={busy} onClick={() => void run()}>
      {busy ? <TurningIcon icon={Loader2} aria-hidden="true" /> : <RotateCw aria-hidden="true" />}
      检查更新
    </Button>
  );
}

export function PairingErrorPanel({
  reason,
  retrying,
  onRetry,
}: {
  reason: PairingErrorReason;
  retrying: boolean;
  onRetry: () => void;
}) {
  const texts = PAIRING_ERROR_TEXTS[reason] ?? PAIRING_ERROR_TEXTS.network;
  return (
    <div role="status" className="flex flex-col items-center gap-2" data-reason={reason}>
      <p className="text-[15px] font-medium">{texts.title}</p>
      <p className="text-[13.5px] text-muted-foreground">{texts.detail}</p>
      <div className="mt-3">
        {reason === "update" ? (
          <UpdateButton />
        ) : (
          <Button disabled={retrying} onClick={onRetry}>
            {retrying ? <TurningIcon icon={Loader2} aria-hidden="true" /> : <RotateCw aria-hidden="true" />}
            重试
          </Button>
        )}
      </div>
    </div>
  );
}
