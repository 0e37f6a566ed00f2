import type { ShellView } from "./shellApi";

/** A view payload as the page can draw it; anything without a text phase is dropped. */
export function asShellView(v: unknown): ShellView | null {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return null;
  const phase = (v as { phase?: unknown }).phase;
  return typeof phase === "string" ? (v as ShellView) : null;
}
