import { useState } from "react";
import { WifiOff } from "lucide-react";
import { useHostEvent } from "../shared";
import { desktopApi } from "./data";

export function ConnectivityBanner() {
  const [offline, setOffline] = useState(false);
  useHostEvent(desktopApi.onConnectivity, (p) => setOffline(p.offline), desktopApi.connectivity);
  if (!offline) return null;
  return (
    <div
      role="status"
      className="flex shrink-0 items-center justify-center gap-2 bg-amber-100 px-4 py-1.5 text-[13px] text-amber-900 dark:bg-amber-500/20 dark:text-amber-200"
    >
      <WifiOff className="size-4" aria-hidden="true" />
      <span>网络中断，正在重试</span>
      <button
        type="button"
        className="font-medium underline-offset-2 hover:underline"
        onClick={() => void desktopApi.retryConnect().catch(() => {})}
      >
        立即重试
      </button>
    </div>
  );
}
