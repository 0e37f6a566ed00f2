import { hostOrDev, invoke, listen, openExternal, type Unlisten } from "../../shared";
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

/** The desktop commands and events as the host serves them. */
const hostDesktop = {
  async coreState(): Promise<CoreState> {
    return toCoreState(await invoke("core_state"));
  },

  onCoreState(cb: (state: CoreState) => void): Promise<Unlisten> {
    return listen("core://state", (p) => cb(toCoreState(p)));
  },

  onChanged(cb: () => void): Promise<Unlisten> {
    return listen("core://changed", () => cb());
  },

  /** A route kept before the page loaded first, then every "navigate" event. */
  async onNavigate(cb: (route: string) => void): Promise<Unlisten> {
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
    return toShellInfo(await invoke("shell_info"));
  },

  async setAutostart(enabled: boolean): Promise<boolean> {
    return (await invoke("set_autostart", { enabled })) === true;
  },

  async setUpdateChannel(channel: string): Promise<void> {
    await invoke("set_update_channel", { channel });
  },

  async checkUpdate(): Promise<UpdateInfo | null> {
    return toUpdateInfo(await invoke("check_update"));
  },

  async pendingUpdate(): Promise<UpdateInfo | null> {
    return toUpdateInfo(await invoke("pending_update"));
  },

  async installUpdate(): Promise<void> {
    await invoke("install_update");
  },

  async openUrl(url: string): Promise<void> {
    await openExternal(url);
  },

  async connectivity(): Promise<ConnectivityPayload> {
    const reply = asObj(await invoke("connectivity"));
    return { offline: reply?.offline === true };
  },

  onConnectivity(cb: (payload: ConnectivityPayload) => void): Promise<Unlisten> {
    return listen("shell://connectivity", (p) => cb({ offline: asObj(p)?.offline === true }));
  },

  async retryConnect(): Promise<void> {
    await invoke("retry_connect");
  },

  async revealFile(path: string): Promise<void> {
    await invoke("reveal_file", { path });
  },

  /** Whether a file can be shown in the file manager (only the desktop host can). */
  canRevealFile(): boolean {
    return true;
  },
};

type DesktopMembers = typeof hostDesktop;

/** The fixed substitutes that let the page run in a plain browser during development. */
const devDesktop: DesktopMembers = {
  coreState: async () => ({ phase: "ready", restarts: 0, message: null }),
  onCoreState: async () => noop,
  onChanged: async () => noop,
  onNavigate: async () => noop,
  info: async () => ({ version: "0.3.3", autostart: devRecord.autostart, update_channel: devRecord.update_channel }),
  async setAutostart(enabled) {
    devRecord.autostart = enabled;
    return enabled;
  },
  async setUpdateChannel(channel) {
    devRecord.update_channel = channel;
  },
  async checkUpdate() {
    await new Promise((r) => setTimeout(r, 800));
    return null;
  },
  pendingUpdate: async () => null,
  installUpdate: async () => {},
  async openUrl(url) {
    window.open(url, "_blank", "noopener,noreferrer");
  },
  connectivity: async () => ({ offline: queryParam("offline") === "1" }),
  onConnectivity: async () => noop,
  retryConnect: async () => {},
  revealFile: async () => {},
  canRevealFile: () => false,
};

export const desktopApi: DesktopMembers = hostOrDev(hostDesktop, devDesktop);

export type DesktopApi = typeof desktopApi;
