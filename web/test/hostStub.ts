// A stand-in host bridge for page tests: commands answer from a table, core calls from a
// second table, events are fired by the test.
import type { HostBridge, HostEvent } from "../src/shared/bridge";

export type Answer = unknown | { reject: unknown } | { hang: true };

export interface StubHost {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  commands: Record<string, Answer | ((args: Record<string, unknown>) => Promise<unknown>)>;
  core: Record<string, Answer | (() => Promise<unknown>)>;
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
}

function settle(a: unknown): Promise<unknown> {
  if (a && typeof a === "object" && "reject" in a) return Promise.reject((a as { reject: unknown }).reject);
  if (a && typeof a === "object" && "hang" in a) return new Promise(() => {});
  return Promise.resolve(a);
}

export function installHost(init: Partial<Pick<StubHost, "commands" | "core">> = {}): StubHost {
  const listeners = new Map<string, Set<(e: HostEvent) => void>>();
  const host: StubHost = {
    calls: [],
    commands: { ...(init.commands ?? {}) },
    core: { ...(init.core ?? {}) },
    emit(event, payload) {
      for (const cb of [...(listeners.get(event) ?? [])]) cb({ event, payload });
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
  const bridge: HostBridge = {
    invoke(cmd, args = {}) {
      host.calls.push({ cmd, args });
      if (cmd === "core_call") {
        const entry = host.core[`${String(args.method)} ${String(args.path)}`];
        if (entry === undefined) return Promise.reject({ kind: "unavailable" });
        if (typeof entry === "function") return (entry as () => Promise<unknown>)();
        return settle(entry);
      }
      const answer = host.commands[cmd];
      if (answer === undefined) return Promise.reject(`Command ${cmd} not found`);
      if (typeof answer === "function") return (answer as (a: Record<string, unknown>) => Promise<unknown>)(args);
      return settle(answer);
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(cb);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(cb);
      });
    },
  };
  window.__VELMORA_IPC__ = bridge;
  return host;
}

export const statusError = (code: number, body: unknown = null) => ({ reject: { kind: "status", code, body } });
