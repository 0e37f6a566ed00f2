import { invoke, isInHost, listen, openExternal, type Unlisten } from "../../shared";
import { asObj } from "./json";

export type CorePhase = "starting" | "ready" | "restarting" | "failed" | "stopped";

export interface CoreState {
  phase: CorePhase | string;
  restarts: number;
  message: string | null;
}

export interface ShellInfo {
  version: string;
  os?: string;
  autostart: boolean;
  update_channel: string;
}

export interface UpdateInfo {
  version: string;
  notes: string | null;
}

export interface ConnectivityPayload {
  offline: boolean;
}

const noop: Unlisten = () => {};

/** What the page keeps for itself outside the host, for its whole life. */
const devRecord = { autostart: true, update_channel: "stable" };

function queryParam(name: string): string | null {
  return new URLSearchParams(window.location.search).get(name);
}

/** Normalises a CoreState payload; missing members read as the initial state's. */
export function toCoreState(v: unknown): CoreState {
  const o = asObj(v) ?? {};
  return {
    phase: typeof o.phase === "string" ? o.phase : "starting",
    restarts: typeof o.restarts === "number" && Number.isFinite(o.restarts) ? o.restarts : 0,
    message: typeof o.message === "string" ? o.message : null,
  };
}

/** Normalises a `shell_info` answer; missing or wrongly typed members read as unknown/off/stable. */
export function toShellInfo(v: unknown): ShellInfo {
  const o = asObj(v) ?? {};
  return {
    version: typeof o.version === "string" ? o.version : "",
    ...(typeof o.os === "string" ? { os: o.os } : {}),
    autostart: o.autostart === true,
    update_channel: typeof o.update_channel === "string" ? o.update_channel : "stable",
  };
}

/** Normalises an `UpdateInfo` answer; anything without a version text means no update. */
export function toUpdateInfo(v: unknown): UpdateInfo | null {
  const o = asObj(v);
  if (!o || typeof o.version !== "string" || o.version === "") return null;
  return { version: o.version, notes: typeof o.notes === "string" ? o.notes : null };
}

export const desktopApi = {
  async coreState(): Promise<CoreState> {
    if (!isInHost()) return { phase: "ready", restarts: 0, message: null };
    return toCoreState(await invoke("core_state"));
  },

  onCoreState(cb: (state: CoreState) => void): Promise<Unlisten> {
    if (!isInHost()) return Promise.resolve(noop);
    return listen("core://state", (p) => cb(toCoreState(p)));
  },

  onChanged(cb: () => void): Promise<Unlisten> {
    if (!isInHost()) return Promise.resolve(noop);
    return listen("core://changed", () => cb());
  },

  /** A route kept before the page loaded first, then every "navigate" event. */
  async onNavigate(cb: (route: string) => void): Promise<Unlisten> {
    if (!isInHost()) return noop;
    try {
      const pending = await invoke("take_pending_route");
      if (typeof pending === "string" && pending !== "") cb(pending);
    } catch {
      // nothing pending that can be read; later routes still arrive as events
    }
    return listen("navigate", (payload) => {
      if (typeof payload === "string") cb(payload);
      invoke("take_pending_route").catch(() => {});
    });
  },

  async info(): Promise<ShellInfo> {
    if (!isInHost()) return { version: "0.3.3", autostart: devRecord.autostart, update_channel: devRecord.update_channel };
    return toShellInfo(await invoke("shell_info"));
  },

  async setAutostart(enabled: boolean): Promise<boolean> {
    if (!isInHost()) {
      devRecord.autostart = enabled;
      return enabled;
    }
    return (await invoke("set_autostart", { enabled })) === true;
  },

  async setUpdateChannel(channel: string): Promise<void> {
    if (!isInHost()) {
      devRecord.update_channel = channel;
      return;
    }
    await invoke("set_update_channel", { channel });
  },

  async checkUpdate(): Promise<UpdateInfo | null> {
    if (!isInHost()) {
      await new Promise((r) => setTimeout(r, 800));
      return null;
    }
    return toUpdateInfo(await invoke("check_update"));
  },

  async pendingUpdate(): Promise<UpdateInfo | null> {
    if (!isInHost()) return null;
    return toUpdateInfo(await invoke("pending_update"));
  },

  async installUpdate(): Promise<void> {
    if (!isInHost()) return;
    await invoke("install_update");
  },

  async openUrl(url: string): Promise<void> {
    if (!isInHost()) {
      window.open(url, "_blank", "noopener,noreferrer");
      return;
    }
    await openExternal(url);
  },

  async connectivity(): Promise<ConnectivityPayload> {
    if (!isInHost()) return { offline: queryParam("offline") === "1" };
    const reply = asObj(await invoke("connectivity"));
    return { offline: reply?.offline === true };
  },

  onConnectivity(cb: (payload: ConnectivityPayload) => void): Promise<Unlisten> {
    if (!isInHost()) return Promise.resolve(noop);
    return listen("shell://connectivity", (p) => cb({ offline: asObj(p)?.offline === true }));
  },

  async retryConnect(): Promise<void> {
    if (!isInHost()) return;
    await invoke("retry_connect");
  },

  async revealFile(path: string): Promise<void> {
    if (!isInHost()) return;
    await invoke("reveal_file", { path });
  },
};

export type DesktopApi = typeof desktopApi;
