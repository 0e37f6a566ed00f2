import { useEffect, useMemo, useState } from "react";
import { useTheme } from "../shared";
import { asShellView } from "./view";
import { shellApi, type ShellView } from "./shellApi";
import { ShellViewBody, type ShellActions } from "./ShellViewBody";

export function ShellPage() {
  useTheme();
  const [view, setView] = useState<ShellView>({ phase: "loading" });
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | undefined;
    shellApi
      .onView((v) => {
        const next = asShellView(v);
        if (alive && next) setView(next);
      })
      .then(
        (un) => (alive ? (unlisten = un) : un()),
        () => {},
      );
    shellApi.info().then(
      (reply) => {
        const next = asShellView(reply?.view);
        if (alive && next) setView(next);
      },
      () => {},
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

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
