import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreRequestError, type PairingRecord } from "../../data";
import { DENIED_TEXT, EXPIRED_TEXT, PairingController, type PairingState } from "./PairingController";
import { classifyPairingError, pairingRetryDelay } from "./pairingErrors";

const T0 = Date.UTC(2026, 11, 17, 9, 0, 0);

function rec(state: PairingRecord["state"], extra: Partial<PairingRecord> = {}): PairingRecord {
  return { state, user_code: null, verification_uri: null, expires_at: null, message: null, error_code: null, ...extra };
}
const waiting = (code: string, extra: Partial<PairingRecord> = {}) => rec("waiting", { user_code: code, ...extra });
const statusErr = (code: number, body: unknown) => new CoreRequestError({ kind: "status", code, body });
const coreErr = (http: number, code: string, retry_after: number | null = null) =>
  statusErr(http, { error: { code, message: "x", retry_after } });

/** A scripted core: `pair` answers GET /v1/pair, `onStart` answers POST /v1/pair/start. */
function harness() {
  const core = {
    pair: rec("idle") as PairingRecord | Error,
    onStart: (_renew: boolean): PairingRecord | Error => waiting("abcd1234", { verification_uri: "https://c/p" }),
  };
  const startTimes: number[] = [];
  const renews: boolean[] = [];
  const deps = {
    get: vi.fn(async () => {
      const r = core.pair;
      if (r instanceof Error) throw r;
      return r;
    }),
    start: vi.fn(async (renew: boolean) => {
      startTimes.push(Date.now() - T0);
      renews.push(renew);
      const r = core.onStart(renew);
      if (r instanceof Error) throw r;
      return r;
    }),
  };
  const c = new PairingController(deps);
  const seen: PairingState["kind"][] = [];
  c.subscribe(() => seen.push(c.getState().kind));
  return { c, core, deps, startTimes, renews, seen };
}

const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("PairingController", () => {
  it("first show with the core idle starts once at once, then polls the code every 2 s", async () => {
    const { c, deps, startTimes } = harness();
    c.resume();
    await advance(0);
    expect(startTimes).toEqual([0]);
    expect(c.getState()).toEqual({ kind: "waiting", code: "ABCD-1234", url: "https://c/p", expiresAt: null });
    await advance(1999);
    expect(deps.get).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(deps.get).toHaveBeenCalledTimes(2);
  });

  it("spaces automatic starts 30 s apart and shows loading meanwhile", async () => {
    const { c, core, startTimes } = harness();
    core.onStart = () => rec("idle"); // the core gives no code back
    c.resume();
    await advance(0);
    expect(startTimes).toEqual([0]);
    expect(c.getState().kind).toBe("loading");
    await advance(29_999);
    expect(startTimes).toEqual([0]);
    await advance(1);
    expect(startTimes).toEqual([0, 30_000]);
    core.onStart = () => waiting("WXYZ5678");
    await advance(30_000);
    expect(startTimes).toEqual([0, 30_000, 60_000]);
    expect(c.getState()).toMatchObject({ kind: "waiting", code: "WXYZ-5678" });
  });

  it("a code dropped by the core within 30 s of the last start waits for the gap", async () => {
    const { c, core, startTimes } = harness();
    c.resume();
    await advance(0);
    core.pair = rec("idle");
    await advance(2000); // the poll sees no code any more
    expect(c.getState().kind).toBe("loading");
    await advance(27_999);
    expect(startTimes).toEqual([0]);
    await advance(1);
    expect(startTimes).toEqual([0, 30_000]);
  });

  it("waits 30, 60, 120, 240, 300, 300 s after failed starts in a row", async () => {
    const { c, core, startTimes } = harness();
    core.onStart = () => new CoreRequestError({ kind: "unavailable" });
    c.resume();
    await advance(0);
    expect(c.getState()).toEqual({ kind: "error", reason: "network", retryAt: T0 + 30_000, retrying: false });
    let t = 0;
    for (const step of [30, 60, 120, 240, 300, 300]) {
      await advance(step * 1000 - 1);
      expect(startTimes.length).toBe(startTimes.filter((s) => s <= t).length);
      await advance(1);
      t += step * 1000;
      expect(startTimes[startTimes.length - 1]).toBe(t);
    }
    expect(startTimes).toEqual([0, 30, 90, 210, 450, 750, 1050].map((s) => s * 1000));
    // a success resets the count
    core.onStart = () => waiting("abcd1234");
    await advance(300_000);
    expect(c.getState().kind).toBe("waiting");
    core.onStart = () => coreErr(503, "pairing_failed");
    c.renew();
    await advance(0);
    expect(c.getState()).toMatchObject({ kind: "error", reason: "failed", retryAt: Date.now() + 30_000 });
  });

  it.each([
    [90, 90_000],
    [900, 300_000],
    [10, 30_000],
  ])("a retry_after of %i s on the first failure waits %i ms", async (ra, wait) => {
    const { c, core, startTimes } = harness();
    core.onStart = () => coreErr(503, "pairing_unavailable", ra);
    c.resume();
    await advance(0);
    expect(c.getState()).toEqual({ kind: "error", reason: "unavailable", retryAt: T0 + wait, retrying: false });
    await advance(wait - 1);
    expect(startTimes).toHaveLength(1);
    await advance(1);
    expect(startTimes).toHaveLength(2);
  });

  it("an HTTP 426 answer stops automatic work with reason update", async () => {
    const { c, core, startTimes } = harness();
    core.onStart = () => statusErr(426, null);
    c.resume();
    await advance(0);
    expect(c.getState()).toEqual({ kind: "error", reason: "update", retryAt: null, retrying: false });
    expect(c.hasTimer()).toBe(false);
    await advance(3_600_000);
    expect(startTimes).toEqual([0]);
    c.pause();
    c.resume();
    await advance(600_000);
    expect(startTimes).toEqual([0]);
  });

  it("an error record with update_required gives reason update", async () => {
    const { c, core, deps } = harness();
    core.pair = rec("error", { error_code: "update_required" });
    c.resume();
    await advance(0);
    expect(c.getState()).toMatchObject({ kind: "error", reason: "update" });
    expect(deps.start).not.toHaveBeenCalled();
    expect(c.hasTimer()).toBe(false);
  });

  it("a manual retry during a pending retry starts at once and shows retrying", async () => {
    const { c, core, startTimes, seen } = harness();
    core.onStart = () => new CoreRequestError({ kind: "bad_response" });
    c.resume();
    await advance(0);
    core.onStart = () => waiting("abcd1234");
    c.retry();
    expect(c.getState()).toMatchObject({ kind: "error", retrying: true });
    await advance(0);
    expect(startTimes).toEqual([0, 0]);
    expect(c.getState().kind).toBe("waiting");
    expect(seen).toContain("error");
  });

  it("a code that has expired is shown as expired at once; renew shows loading until the new code", async () => {
    const { c, core, renews, seen } = harness();
    core.onStart = () => waiting("abcd1234", { expires_at: new Date(T0 - 1000).toISOString() });
    c.resume();
    await advance(0);
    expect(c.getState()).toEqual({ kind: "expired", message: EXPIRED_TEXT });
    expect(c.hasTimer()).toBe(false);
    core.onStart = () => waiting("efgh5678", { expires_at: new Date(T0 + 600_000).toISOString() });
    seen.length = 0;
    c.renew();
    expect(c.getState().kind).toBe("loading");
    await advance(0);
    expect(renews).toEqual([false, true]);
    expect(c.getState()).toEqual({ kind: "waiting", code: "EFGH-5678", url: null, expiresAt: T0 + 600_000 });
    expect(seen).toEqual(["loading", "waiting"]);
  });

  it("a shown code turns expired at the poll after its expiry; nothing restarts by itself", async () => {
    const { c, core, startTimes } = harness();
    const expires = new Date(T0 + 5000).toISOString();
    core.onStart = () => waiting("abcd1234", { expires_at: expires, verification_uri: "https://c/p" });
    c.resume();
    await advance(0);
    core.pair = waiting("ABCD-1234");
    expect(c.getState()).toMatchObject({ kind: "waiting", expiresAt: T0 + 5000, url: "https://c/p" });
    await advance(4000);
    expect(c.getState()).toMatchObject({ kind: "waiting", url: "https://c/p" }); // kept for the same code
    await advance(2000);
    expect(c.getState()).toEqual({ kind: "expired", message: EXPIRED_TEXT });
    await advance(600_000);
    expect(startTimes).toEqual([0]);
  });

  it("a different code replaces code, address and expiry", async () => {
    const { c, core } = harness();
    core.onStart = () => waiting("abcd1234", { verification_uri: "https://c/p", expires_at: new Date(T0 + 60_000).toISOString() });
    core.pair = waiting("zzzz9999");
    c.resume();
    await advance(0);
    await advance(2000);
    expect(c.getState()).toEqual({ kind: "waiting", code: "ZZZZ-9999", url: null, expiresAt: null });
  });

  it.each([
    ["approved", rec("approved"), { kind: "approved" }],
    ["denied with a message", rec("denied", { message: "管理员拒绝了" }), { kind: "denied", message: "管理员拒绝了" }],
    ["denied", rec("denied"), { kind: "denied", message: DENIED_TEXT }],
    ["expired", rec("expired"), { kind: "expired", message: EXPIRED_TEXT }],
  ])("a %s record ends polling", async (_n, record, expected) => {
    const { c, core, deps } = harness();
    c.resume();
    await advance(0);
    core.pair = record;
    await advance(2000);
    expect(c.getState()).toEqual(expected);
    await advance(60_000);
    expect(deps.get).toHaveBeenCalledTimes(2);
    expect(deps.start).toHaveBeenCalledTimes(1);
  });

  it("failed polls are repeated after 2 s silently", async () => {
    const { c, core, deps } = harness();
    core.pair = new CoreRequestError({ kind: "unavailable" });
    c.resume();
    await advance(0);
    expect(c.getState().kind).toBe("loading");
    await advance(4000);
    expect(deps.get).toHaveBeenCalledTimes(3);
    expect(deps.start).not.toHaveBeenCalled();
  });

  it("pause clears the timer; coming back after retryAt starts at once", async () => {
    const { c, core, startTimes } = harness();
    core.onStart = () => new CoreRequestError({ kind: "unavailable" });
    c.resume();
    await advance(0);
    c.pause();
    expect(c.hasTimer()).toBe(false);
    await advance(120_000);
    expect(startTimes).toEqual([0]);
    core.onStart = () => waiting("abcd1234");
    c.resume();
    await advance(0);
    expect(startTimes).toEqual([0, 120_000]);
    expect(c.getState().kind).toBe("waiting");
    c.pause();
    expect(c.hasTimer()).toBe(false);
  });

  it("coming back before retryAt waits for the rest of the delay", async () => {
    const { c, core, startTimes } = harness();
    core.onStart = () => new CoreRequestError({ kind: "unavailable" });
    c.resume();
    await advance(0);
    c.pause();
    await advance(10_000);
    c.resume();
    await advance(19_999);
    expect(startTimes).toEqual([0]);
    await advance(1);
    expect(startTimes).toEqual([0, 30_000]);
  });

  it("resuming after approval asks the core again from loading", async () => {
    const { c, core, deps } = harness();
    core.pair = rec("approved");
    c.resume();
    await advance(0);
    expect(c.getState().kind).toBe("approved");
    c.pause();
    core.pair = rec("idle");
    c.resume();
    expect(c.getState().kind).toBe("loading");
    await advance(0);
    expect(deps.get).toHaveBeenCalledTimes(2);
    expect(deps.start).toHaveBeenCalledTimes(1);
  });

  it("a poll that returns while a start is under way is dropped", async () => {
    const { c, deps } = harness();
    let finishGet!: (r: PairingRecord) => void;
    let finishStart!: (r: PairingRecord) => void;
    deps.get.mockImplementationOnce(() => new Promise<PairingRecord>((r) => (finishGet = r)));
    deps.start.mockImplementationOnce(() => new Promise<PairingRecord>((r) => (finishStart = r)));
    c.resume();
    c.retry();
    finishGet(rec("denied"));
    await advance(0);
    expect(c.getState().kind).toBe("loading");
    finishStart(waiting("abcd1234"));
    await advance(0);
    expect(c.getState()).toMatchObject({ kind: "waiting", code: "ABCD-1234" });
  });

  it("keeps at most one timer and never starts twice at once", async () => {
    const { c, core, deps } = harness();
    let finish!: (r: PairingRecord) => void;
    deps.start.mockImplementationOnce(() => new Promise<PairingRecord>((r) => (finish = r)));
    c.resume();
    await advance(0);
    c.retry();
    c.renew();
    expect(deps.start).toHaveBeenCalledTimes(1);
    finish(waiting("abcd1234"));
    await advance(0);
    core.pair = waiting("abcd1234");
    await advance(10_000);
    expect(deps.get).toHaveBeenCalledTimes(6);
    expect(vi.getTimerCount()).toBe(1);
  });
});

describe("classifyPairingError and pairingRetryDelay", () => {
  it.each([
    [coreErr(503, "pairing_unavailable", 120), "unavailable", 120],
    [coreErr(503, "pairing_failed", 5), "failed", 5],
    [coreErr(426, "anything", 60), "update", null],
    [coreErr(400, "update_required", 60), "update", null],
    [coreErr(503, "busy", 7), "network", 7],
    [coreErr(503, "busy", "7" as never), "network", null],
    [statusErr(500, "<html>"), "network", null],
    [new CoreRequestError({ kind: "unavailable" }), "network", null],
    [new CoreRequestError({ kind: "bad_response" }), "network", null],
    ["Command core_call not allowed by ACL", "network", null],
  ])("%o → %s, %s", (err, reason, ra) => {
    expect(classifyPairingError(err)).toEqual({ reason, retryAfterS: ra });
  });

  it.each([
    [0, null, 30_000],
    [1, null, 30_000],
    [2, null, 60_000],
    [3, null, 120_000],
    [4, null, 240_000],
    [5, null, 300_000],
    [9, null, 300_000],
    [1, 90, 90_000],
    [1, 900, 300_000],
    [3, 60, 120_000],
    [Number.NaN, null, 30_000],
    [2, Number.POSITIVE_INFINITY, 60_000],
  ])("failures %d, retry_after %s → %d ms", (failures, ra, ms) => {
    expect(pairingRetryDelay(failures, ra)).toBe(ms);
  });
});
