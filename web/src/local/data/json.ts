// Defensive readers for the core's JSON replies: a missing or wrongly typed member reads as absent.

export type Obj = Record<string, unknown>;

export function asObj(v: unknown): Obj | null {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : null;
}

export function asArr(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

/** The objects of a list; other entries are skipped. */
export function objList(v: unknown): Obj[] {
  return asArr(v).map(asObj).filter((o): o is Obj => o !== null);
}

export function asStr(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

/** A text, or null for an absent or empty one. */
export function asText(v: unknown): string | null {
  return typeof v === "string" && v !== "" ? v : null;
}

export function asNum(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/** The list member `key` of a reply, or the reply itself when it is a list. */
export function listMember(reply: unknown, key: string): Obj[] {
  if (Array.isArray(reply)) return objList(reply);
  return objList(asObj(reply)?.[key]);
}

/** A text that holds more than white space, unchanged; null for anything else. */
export function asNonBlank(v: unknown): string | null {
  return typeof v === "string" && v.trim() !== "" ? v : null;
}
