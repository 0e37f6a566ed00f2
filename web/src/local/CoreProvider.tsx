import { createContext, useContext, useMemo, useState, type ReactNode } from "react";
import { useHostEvent } from "../shared";
import { coreApi, desktopApi, sameData, type CoreState, type StatusModel } from "./data";
import { usePolling } from "./hooks";

export interface CoreValue {
  status: StatusModel | undefined;
  unreachable: boolean;
  core: CoreState;
  refresh: () => Promise<void>;
}

export const INITIAL_CORE_STATE: CoreState = { phase: "starting", restarts: 0, message: null };

const CoreContext = createContext<CoreValue | null>(null);

export function useCore(): CoreValue {
  const value = useContext(CoreContext);
  if (!value) throw new Error("CoreProvider missing");
  return value;
}

/** Keeps the core's state and polls its status every 2 s (8 s while the page is hidden). */
export function CoreProvider({ children }: { children: ReactNode }) {
  const poll = usePolling(() => coreApi.status(), 2000);
  const [core, setCore] = useState<CoreState>(INITIAL_CORE_STATE);
  const { refresh } = poll;

  useHostEvent(
    desktopApi.onCoreState,
    (next: CoreState) => setCore((held) => (sameData(held, next) ? held : next)),
    desktopApi.coreState,
  );
  useHostEvent<void>(desktopApi.onChanged, () => void refresh());

  const status = poll.data;
  const unreachable = poll.error !== null && poll.error !== undefined;
  // The views below render again only when one of these changes, not on every poll.
  const value = useMemo<CoreValue>(() => ({ status, unreachable, core, refresh }), [status, unreachable, core, refresh]);
  return <CoreContext.Provider value={value}>{children}</CoreContext.Provider>;
}

export { CoreContext };
