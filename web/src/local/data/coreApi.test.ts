import { beforeEach, describe, expect, it, vi } from "vitest";
import { installHost, statusError } from "../../../test/hostStub";

beforeEach(() => {
  vi.resetModules();
});

const load = () => import("./coreApi");
const paths = (host: ReturnType<typeof installHost>) =>
  host.calls.filter((c) => c.cmd === "core_call").map((c) => `${c.args.method} ${c.args.path}`);

describe("coreApi.status", () => {
  it("counts a failed task request as no tasks", async () => {
    const { coreApi } = await load();
    installHost({ core: { "GET /v1/status": { state: "online" }, "GET /v1/tasks": statusError(500) } });
    const m = await coreApi.status();
    expect(m.paired).toBe(true);
    expect(m.current_jobs).toEqual([]);
  });

  it("fails when the status request fails", async () => {
    const { coreApi } = await load();
    installHost({ core: { "GET /v1/tasks": { tasks: [] } } });
    await expect(coreApi.status()).rejects.toMatchObject({ detail: { kind: "unavailable" } });
  });

  it("fills the account names once a minute at most when a task names an unknown account", async () => {
    const { coreApi } = await load();
    const { accountNameCache } = await import("./accountNames");
    let now = 1_000_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    const host = installHost({
      core: {
        "GET /v1/status": { state: "online" },
        "GET /v1/tasks": { tasks: [{ job_id: "1", state: "running", account_id: "a1" }, { job_id: "2", state: "running", account_id: "a2" }] },
        "GET /v1/accounts": { accounts: [{ account_id: "a1", display_name: "小满" }] },
      },
    });
    const first = await coreApi.status();
    expect(first.current_jobs.map((j) => j.account_name)).toEqual(["小满", null]);
    now += 30_000;
    await coreApi.status();
    now += 30_001; // more than 60 s after the first fill
    await coreApi.status();
    expect(paths(host).filter((p) => p === "GET /v1/accounts")).toHaveLength(2);
    expect(accountNameCache.names.get("a1")).toBe("小满");
  });

  it("ignores a failed fill", async () => {
    const { coreApi } = await load();
    installHost({
      core: {
        "GET /v1/status": { state: "online" },
        "GET /v1/tasks": { tasks: [{ job_id: "1", state: "running", account_id: "a1", account_name: "任务里的名字" }] },
        "GET /v1/accounts": statusError(500),
      },
    });
    const m = await coreApi.status();
    expect(m.current_jobs[0].account_name).toBe("任务里的名字");
  });
});

describe("coreApi members", () => {
  it("percent-encodes ids and sends the bodies", async () => {
    const { coreApi } = await load();
    const host = installHost({
      core: {
        "POST /v1/accounts/a%2Fb%20c/login": null,
        "DELETE /v1/accounts/x%3F/local-login": null,
        "POST /v1/jobs/j%231/focus": { ok: false },
        "POST /v1/pause": null,
        "POST /v1/resume": null,
        "POST /v1/pair/start": { user_code: "abcd1234", verification_uri: "https://c/p", expires_at: "E" },
        "PUT /v1/settings": { restart_required: 1 },
      },
    });
    await coreApi.login("a/b c");
    await coreApi.removeLocalLogin("x?");
    expect(await coreApi.focusJob("j#1")).toEqual({ ok: false });
    await coreApi.setPaused(true);
    await coreApi.setPaused(false);
    expect(await coreApi.startPairing(true)).toMatchObject({ state: "waiting", user_code: "abcd1234", verification_uri: "https://c/p" });
    expect(await coreApi.updateSettings({ browser: "chrome" })).toEqual({ restart_required: true });
    const bodies = host.calls.map((c) => c.args.body);
    expect(bodies).toEqual([{ rebind: false }, null, null, null, null, { renew: true }, { browser: "chrome" }]);
  });

  it("finds the login outcome newer than the given event id", async () => {
    const { coreApi } = await load();
    installHost({
      core: {
        "GET /v1/events/recent?limit=100": {
          events: [
            { id: 5, event: "login_finished", account_id: "a", ok: false, code: "old" },
            { id: 9, event: "login_finished", account_id: "b", ok: true },
            { id: 8, event: "login_finished", account_id: "a", code: "c", message: "m" },
          ],
        },
        "GET /v1/events/recent?limit=1": { events: [{ id: 3 }, { id: 12 }] },
      },
    });
    expect(await coreApi.loginOutcome("a", 5)).toEqual({ ok: true, code: "c", message: "m" });
    expect(await coreApi.loginOutcome("a", 8)).toBeNull();
    expect(await coreApi.lastEventId()).toBe(12);
  });

  it("reads null lists as empty", async () => {
    const { coreApi } = await load();
    installHost({
      core: {
        "GET /v1/events/recent?limit=1": { events: null },
        "GET /v1/events/recent?limit=500": null,
        "GET /v1/accounts": { accounts: null },
        "GET /v1/tasks": { tasks: null },
        "GET /v1/results?days=7": {},
        "GET /v1/status": null,
      },
    });
    expect(await coreApi.lastEventId()).toBe(0);
    expect(await coreApi.logs()).toEqual([]);
    expect(await coreApi.accounts()).toEqual([]);
    expect(await coreApi.jobs()).toEqual({ queued: [], running: [], recent: [] });
  });

  it("fails the jobs lists when any of the three requests fails", async () => {
    const { coreApi } = await load();
    installHost({ core: { "GET /v1/tasks": { tasks: [] }, "GET /v1/status": {}, "GET /v1/results?days=7": statusError(500) } });
    await expect(coreApi.jobs()).rejects.toMatchObject({ detail: { kind: "status", code: 500 } });
  });
});
