import { coreRequest } from "./core";
import { asStr, asText, listMember, type Obj } from "./json";

export const ACCOUNT_NAMES_MAX_AGE_MS = 60_000;

/** Display names of accounts by id; entries are added or replaced, never removed. */
export class AccountNameCache {
  readonly names = new Map<string, string>();
  lastFill = Number.NEGATIVE_INFINITY;

  /** Stores the names of a GET /v1/accounts reply. */
  store(reply: unknown, now: number = Date.now()): void {
    this.lastFill = now;
    for (const a of listMember(reply, "accounts")) {
      const id = asText(a.account_id);
      const name = asStr(a.display_name);
      if (id !== null && name !== null) this.names.set(id, name);
    }
  }

  /** Whether a task names an account the cache lacks and the last fill is over a minute old. */
  needsFill(tasks: Obj[], now: number = Date.now()): boolean {
    if (now - this.lastFill <= ACCOUNT_NAMES_MAX_AGE_MS) return false;
    return tasks.some((t) => {
      const id = asText(t.account_id);
      return id !== null && !this.names.has(id);
    });
  }

  /** Runs one fill first when the rule asks for it; a failed fill is ignored. */
  async ensureFor(tasks: Obj[], now: number = Date.now()): Promise<void> {
    if (!this.needsFill(tasks, now)) return;
    this.lastFill = now;
    try {
      this.store(await coreRequest("GET", "/v1/accounts"), now);
    } catch {
      // the names stay as they were; the next fill is due in a minute
    }
  }
}

export const accountNameCache = new AccountNameCache();
