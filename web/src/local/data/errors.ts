import { CoreRequestError } from "./core";
import { asNum, asObj } from "./json";

export const DEFAULT_ERROR_TEXT = "操作没有完成，请稍后再试";

const cjk = /[\u4e00-\u9fa5]/;

/** The core's error object (`error` member of the body) of a status error, else null. */
function coreErrorBody(err: unknown): Record<string, unknown> | null {
  if (!(err instanceof CoreRequestError) || err.detail.kind !== "status") return null;
  return asObj(asObj((err.detail as { body?: unknown }).body)?.error);
}

/** The text to show for a failed call. */
export function errorText(err: unknown, fallback: string = DEFAULT_ERROR_TEXT): string {
  if (err instanceof CoreRequestError) {
    if (err.detail.kind === "unavailable") return "Velmora没有响应，请稍等片刻";
    if (err.detail.kind === "status") {
      const message = coreErrorBody(err)?.message;
      if (typeof message === "string" && message.trim() !== "") return message;
      const code = asNum((err.detail as { code?: unknown }).code);
      if (code === 409) return "现在不能这样操作，请刷新后再试";
      if (code === 404) return "找不到这一项，可能已经被移除";
      return fallback;
    }
    return fallback;
  }
  if (typeof err === "string" && cjk.test(err)) return err;
  return fallback;
}

/** The `code` of the core's error body for a status error, else null. */
export function errorCode(err: unknown): string | null {
  const code = coreErrorBody(err)?.code;
  return typeof code === "string" ? code : null;
}

/** The `retry_after` seconds of the core's error body for a status error, else null. */
export function errorRetryAfter(err: unknown): number | null {
  return asNum(coreErrorBody(err)?.retry_after);
}

/** The `message` of the core's error body for a status error when it holds more than white space, else null. */
export function errorMessage(err: unknown): string | null {
  const message = coreErrorBody(err)?.message;
  return typeof message === "string" && message.trim() !== "" ? message : null;
}
