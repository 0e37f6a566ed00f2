// The page side of the host bridge. The desktop host injects `window.__VELMORA_IPC__` into
// every page it shows; outside the host (a plain browser during development) it is absent.

export type Unlisten = () => void;

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface HostBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (event: HostEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __VELMORA_IPC__?: HostBridge;
  }
}

function bridge(): HostBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VELMORA_IPC__;
}

/** True when the page runs inside the desktop host. */
export function isInHost(): boolean {
  return bridge() !== undefined;
}

/** Decided once, when the module loads: the host injects its bridge before any page script. */
export const inHost: boolean = isInHost();

/** Calls a desktop command; rejects with the command's error value (a text or an object). */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error("desktop host not available"));
  return b.invoke(cmd, args) as Promise<T>;
}

/** Subscribes to a desktop event; resolves to the function that ends the subscription. */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return Promise.resolve(() => {});
  return b.listen(event, (e) => cb(e.payload as T));
}
