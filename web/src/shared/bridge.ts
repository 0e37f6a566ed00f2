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

/**
 * The one place that decides between the desktop host and the development stack: gives an
 * object with the members of `host` whose every call goes to `host` while the page runs in the
 * desktop host and to `dev` (the development stand-ins) otherwise. The choice is made per
 * call, so a bridge that appears later (tests install one) is honoured.
 */
export function hostOrDev<T extends object>(host: T, dev: T): T {
  const chosen = {} as Record<string, unknown>;
  for (const key of Object.keys(host) as Array<keyof T & string>) {
    chosen[key] = (...args: unknown[]) => {
      const impl = (isInHost() ? host : dev)[key] as unknown as (...a: unknown[]) => unknown;
      return impl(...args);
    };
  }
  return chosen as T;
}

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
