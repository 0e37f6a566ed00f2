import { CoreRequestError, errorCode, errorRetryAfter } from "../../data";

export type PairingErrorReason = "unavailable" | "network" | "failed" | "update";

export const PAIRING_ERROR_TEXTS: Readonly<Record<PairingErrorReason, { title: string; detail: string }>> = {
  unavailable: { title: "暂时连不上Velmora", detail: "服务还没有开通桌面端，请联系我们" },
  network: { title: "暂时连不上Velmora", detail: "网络连接不上，稍后自动重试" },
  failed: { title: "暂时连不上Velmora", detail: "Velmora暂时不能配对，请稍后再试" },
  update: { title: "请更新到最新版", detail: "这个版本太旧了，更新后才能连接Velmora" },
};

/** Waits after 1, 2, 3, 4 and 5 or more failed starts in a row, in seconds. */
export const RETRY_STEPS_S = [30, 60, 120, 240, 300] as const;
export const MAX_RETRY_S = 300;

/** Why a pairing start failed, and the core's `retry_after` seconds where it counts. */
export function classifyPairingError(err: unknown): { reason: PairingErrorReason; retryAfterS: number | null } {
  if (!(err instanceof CoreRequestError) || err.detail.kind !== "status") return { reason: "network", retryAfterS: null };
  const code = errorCode(err);
  const ra = errorRetryAfter(err);
  const http = (err.detail as { code?: unknown }).code;
  if (code === "pairing_unavailable") return { reason: "unavailable", retryAfterS: ra };
  if (code === "update_required" || http === 426) return { reason: "update", retryAfterS: null };
  if (code === "pairing_failed") return { reason: "failed", retryAfterS: ra };
  return { reason: "network", retryAfterS: ra };
}

/** The wait before the next automatic start, in milliseconds: the step, raised to retry_after, at most 300 s. */
export function pairingRetryDelay(failures: number, retryAfterS: number | null): number {
  const n = Number.isFinite(failures) ? Math.max(1, Math.min(Math.floor(failures), RETRY_STEPS_S.length)) : 1;
  let s: number = RETRY_STEPS_S[n - 1];
  if (retryAfterS !== null && Number.isFinite(retryAfterS) && retryAfterS > s) s = retryAfterS;
  return Math.min(s, MAX_RETRY_S) * 1000;
}
