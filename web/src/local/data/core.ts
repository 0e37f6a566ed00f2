import { hostOrDev, invoke } from "../../shared/bridge";
import { asObj } from "./json";

/** Why a core request failed, as the host's `core_call` reports it. */
export type CoreCallError =
  | { kind: "unavailable" }
  | { kind: "bad_response" }
  | { kind: "status"; code: number; body: unknown }
  | { kind: "too_large"; max?: number }
  | { kind: string; [key: string]: unknown };

export class CoreRequestError extends Error {
  readonly detail: CoreCallError;
  constructor(detail: CoreCallError) {
    super(detail.kind === "status" ? `status ${String((detail as { code?: unknown }).code)}` : detail.kind);
    this.name = "CoreRequestError";
    this.detail = detail;
  }
}

export type HttpMethod = "GET" | "POST" | "PUT" | "DELETE";

/** The development core that pages opened outside the host talk to (development builds). */
export const devCoreBase: string = import.meta.env.VITE_DEV_CORE_URL || "http://127.0.0.1:47821";
const devCoreToken: string = import.meta.env.VITE_DEV_CORE_TOKEN || "";

async function viaHost(method: HttpMethod, path: string, body: unknown): Promise<unknown> {
  try {
    return await invoke("core_call", { method, path, body: body === undefined ? null : body });
  } catch (err) {
    const obj = asObj(err);
    if (obj && typeof obj.kind === "string") throw new CoreRequestError(obj as CoreCallError);
    throw new CoreRequestError({ kind: "unavailable" });
  }
}

async function viaDevCore(method: HttpMethod, path: string, body: unknown): Promise<unknown> {
  const headers: Record<string, string> = {};
  if (devCoreToken) headers.Authorization = `Bearer ${devCoreToken}`;
  const init: RequestInit = { method, headers };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let status: number;
  let ok: boolean;
  let text: string;
  try {
    const res = await fetch(devCoreBase + path, init);
    status = res.status;
    ok = res.ok;
    text = await res.text();
  } catch {
    throw new CoreRequestError({ kind: "unavailable" });
  }
  let value: unknown = null;
  if (text.trim() !== "") {
    try {
      value = JSON.parse(text);
    } catch {
      throw new CoreRequestError({ kind: "bad_response" });
    }
  }
  if (!ok) throw new CoreRequestError({ kind: "status", code: status, body: value });
  return value;
}

/**
 * Sends one request to the core and gives its JSON reply (null for an empty reply).
 * In the host it goes through `core_call`; outside it, straight to the development core.
 */
const transport = hostOrDev({ send: viaHost }, { send: viaDevCore });

export function coreRequest<T = unknown>(method: HttpMethod, path: string, body?: unknown): Promise<T> {
  return transport.send(method, path, body) as Promise<T>;
}
