// The pairing state machine shared by the whole page: asks the core for a code, polls it
// until the computer is allowed in, renews and retries by itself, and spaces automatic starts.
import type { PairingRecord } from "../../data";
import { formatPairingCode } from "../../format";
import { classifyPairingError, pairingRetryDelay, type PairingErrorReason } from "./pairingErrors";

export type PairingState =
  | { kind: "loading" }
  | { kind: "waiting"; code: string; url: string | null; expiresAt: number | null }
  | { kind: "approved" }
  | { kind: "denied"; message: string }
  | { kind: "expired"; message: string }
  | { kind: "error"; reason: PairingErrorReason; retryAt: number | null; retrying: boolean };

export interface PairingDeps {
  /** GET /v1/pair */
  get: () => Promise<PairingRecord>;
  /** POST /v1/pair/start */
  start: (renew: boolean) => Promise<PairingRecord>;
}

export const PAIRING_POLL_MS = 2000;
/** The least time between two automatic starts. */
export const AUTO_START_GAP_MS = 30_000;
export const EXPIRED_TEXT = "配对码已过期，换一个新的再试。";
export const DENIED_TEXT = "控制台里拒绝了这次连接。如果是误点，可以重新开始。";

function parseTime(v: string | null): number | null {
  if (!v) return null;
  const t = Date.parse(v);
  return Number.isNaN(t) ? null : t;
}

function sameState(a: PairingState, b: PairingState): boolean {
  if (a.kind !== "waiting" || b.kind !== "waiting") return false;
  return a.code === b.code && a.url === b.url && a.expiresAt === b.expiresAt;
}

export class PairingController {
  private state: PairingState = { kind: "loading" };
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inflight = false;
  private active = false;
  private failures = 0;
  private lastAutoStart = -Infinity;

  constructor(
    private readonly deps: PairingDeps,
    private readonly now: () => number = () => Date.now(),
    private readonly pollMs: number = PAIRING_POLL_MS,
  ) {}

  getState = (): PairingState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** A view is shown. */
  resume(): void {
    if (this.active) return;
    this.active = true;
    if (this.state.kind === "approved") this.set({ kind: "loading" });
    const s = this.state;
    if (s.kind === "error" && !this.inflight) {
      if (s.retryAt !== null) this.schedule(Math.max(0, s.retryAt - this.now()), () => void this.request(false, false));
      return;
    }
    void this.sync();
  }

  /** The view is gone: no timer runs until the next resume. */
  pause(): void {
    this.active = false;
    this.clearTimer();
  }

  /** A manual start. */
  retry(): void {
    void this.request(false, true);
  }

  /** A manual start with a new code. */
  renew(): void {
    void this.request(true, true);
  }

  /** True while a timer is pending (for tests and diagnostics). */
  hasTimer(): boolean {
    return this.timer !== null;
  }

  private set(next: PairingState): void {
    this.state = next;
    for (const l of [...this.listeners]) l();
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(delay: number, step: () => void): void {
    this.clearTimer();
    if (!this.active) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.active) step();
    }, delay);
  }

  private async sync(): Promise<void> {
    if (this.inflight) return;
    let record: PairingRecord;
    try {
      record = await this.deps.get();
    } catch {
      if (!this.inflight) this.schedule(this.pollMs, () => void this.sync());
      return;
    }
    if (this.inflight) return;
    this.reconcile(record);
  }

  private reconcile(record: PairingRecord): void {
    const n = this.now();
    const cur = this.state;
    const code = record.state === "waiting" ? formatPairingCode(record.user_code) : "";
    if (record.state === "waiting" && code !== "") {
      const same = cur.kind === "waiting" && cur.code === code;
      const expiresAt = parseTime(record.expires_at) ?? (same ? cur.expiresAt : null);
      if (expiresAt !== null && expiresAt <= n) {
        this.clearTimer();
        this.set({ kind: "expired", message: EXPIRED_TEXT });
        return;
      }
      const url = record.verification_uri ?? (same ? cur.url : null);
      const next: PairingState = { kind: "waiting", code, url, expiresAt };
      if (!sameState(cur, next)) this.set(next);
      this.failures = 0;
      this.schedule(this.pollMs, () => void this.sync());
      return;
    }
    switch (record.state) {
      case "approved":
        this.clearTimer();
        this.set({ kind: "approved" });
        return;
      case "denied":
        this.clearTimer();
        this.set({ kind: "denied", message: record.message ?? DENIED_TEXT });
        return;
      case "expired":
        this.clearTimer();
        this.set({ kind: "expired", message: EXPIRED_TEXT });
        return;
      case "error":
        if (record.error_code === "update_required") {
          this.clearTimer();
          this.set({ kind: "error", reason: "update", retryAt: null, retrying: false });
          return;
        }
        break;
    }
    if (cur.kind !== "error" && cur.kind !== "denied" && cur.kind !== "expired") this.autoStart();
  }

  private autoStart(): void {
    const wait = this.lastAutoStart + AUTO_START_GAP_MS - this.now();
    if (wait > 0) {
      if (this.state.kind !== "loading") this.set({ kind: "loading" });
      this.schedule(wait, () => void this.request(false, false));
      return;
    }
    void this.request(false, false);
  }

  private async request(renew: boolean, manual: boolean): Promise<void> {
    if (this.inflight || (!manual && !this.active)) return;
    this.inflight = true;
    this.clearTimer();
    if (!manual) this.lastAutoStart = this.now();
    const cur = this.state;
    if (cur.kind === "error") this.set({ ...cur, retrying: true });
    else if (!(cur.kind === "waiting" && !renew) && cur.kind !== "loading") this.set({ kind: "loading" });

    let record: PairingRecord;
    try {
      record = await this.deps.start(renew);
    } catch (err) {
      this.inflight = false;
      const { reason, retryAfterS } = classifyPairingError(err);
      this.failures += 1;
      if (reason === "update") {
        this.set({ kind: "error", reason, retryAt: null, retrying: false });
        return;
      }
      const delay = pairingRetryDelay(this.failures, retryAfterS);
      this.set({ kind: "error", reason, retryAt: this.now() + delay, retrying: false });
      this.schedule(delay, () => void this.request(false, false));
      return;
    }
    this.inflight = false;
    this.failures = 0;
    this.reconcile(record);
  }
}
