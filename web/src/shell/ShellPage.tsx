import { useMemo, useState } from "react";
import { useHostEvent, useTheme } from "../shared";
import { asShellView } from "./view";
import { shellApi, type ShellView } from "./shellApi";
import { ShellViewBody, type ShellActions } from "./ShellViewBody";

export function ShellPage() {
  useTheme();
  const [view, setView] = useState<ShellView>({ phase: "loading" });
  const [busy, setBusy] = useState(false);

  useHostEvent(
    shellApi.onView,
    (v) => {
      const next = asShellView(v);
      if (next) setView(next);
    },
    async () => (await shellApi.info())?.view,
  );

  const actions = useMemo<ShellActions>(() => {
    const withBusy = (call: () => Promise<void>) => () => {
      setBusy(true);
      call()
        .catch(() => {})
        .finally(() => setBusy(false));
    };
    return {
      signIn: withBusy(shellApi.signIn),
      cancel: withBusy(shellApi.cancel),
      retry: withBusy(shellApi.retry),
      openLocal: () => void shellApi.openLocal().catch(() => {}),
    };
  }, []);

  return <ShellViewBody view={view} actions={actions} busy={busy} />;
}
