import { Toaster } from "sonner";
import * as Tooltip from "@radix-ui/react-tooltip";
import { useTheme } from "../shared";
import { AppGate } from "./AppGate";
import { ConnectivityBanner } from "./ConnectivityBanner";
import { CoreProvider } from "./CoreProvider";

export function LocalApp() {
  const theme = useTheme();
  return (
    <Tooltip.Provider delayDuration={300}>
      <div className="flex h-full flex-col">
        <ConnectivityBanner />
        <div className="min-h-0 flex-1">
          <CoreProvider>
            <AppGate />
          </CoreProvider>
        </div>
      </div>
      <Toaster position="bottom-right" richColors closeButton theme={theme} toastOptions={{ style: { fontSize: 13 } }} />
    </Tooltip.Provider>
  );
}
