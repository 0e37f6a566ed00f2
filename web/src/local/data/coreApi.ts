import { coreRequest } from "./core";
import { accountNameCache } from "./accountNames";
import { asNum, asObj, asStr, listMember } from "./json";
import {
  buildJobsLists,
  buildStatusModel,
  mapAccount,
  mapLogEntry,
  mapPairing,
  mapSettings,
  type AccountModel,
  type JobsLists,
  type LogEntry,
  type PairingRecord,
  type SettingsModel,
  type StatusModel,
} from "./models";

const id = (v: string) => encodeURIComponent(v);

export interface LoginOutcome {
  ok: boolean;
  code: string | null;
  message: string | null;
}

export interface SettingsPatch {
  max_concurrency?: number;
  browser?: string;
  cache_limit_gb?: number;
}

/** The last reply of POST /v1/pair/start this page received. */
let lastPairStart: unknown = undefined;

export const coreApi = {
  async status(): Promise<StatusModel> {
    const [status, tasksReply] = await Promise.all([
      coreRequest("GET", "/v1/status"),
      coreRequest("GET", "/v1/tasks").catch(() => null),
    ]);
    const tasks = listMember(tasksReply, "tasks");
    await accountNameCache.ensureFor(tasks);
    return buildStatusModel(status, tasks, accountNameCache.names);
  },

  async setPaused(paused: boolean): Promise<void> {
    await coreRequest("POST", paused ? "/v1/pause" : "/v1/resume");
  },

  async pairing(): Promise<PairingRecord> {
    return mapPairing(await coreRequest("GET", "/v1/pair"), lastPairStart);
  },

  async startPairing(renew = false): Promise<PairingRecord> {
    const reply = await coreRequest("POST", "/v1/pair/start", renew ? { renew: true } : undefined);
    lastPairStart = reply;
    return mapPairing({ state: "pending", user_code: asObj(reply)?.user_code }, reply);
  },

  async unpair(removeLocalLogins: boolean): Promise<void> {
    await coreRequest("POST", "/v1/unpair", { remove_local_logins: removeLocalLogins });
  },

  async accounts(): Promise<AccountModel[]> {
    const reply = await coreRequest("GET", "/v1/accounts");
    accountNameCache.store(reply);
    return listMember(reply, "accounts").map(mapAccount);
  },

  async login(accountId: string, rebind = false): Promise<void> {
    await coreRequest("POST", `/v1/accounts/${id(accountId)}/login`, { rebind });
  },

  recheck(accountId: string): Promise<unknown> {
    return coreRequest("POST", `/v1/accounts/${id(accountId)}/recheck`);
  },

  async removeLocalLogin(accountId: string): Promise<void> {
    await coreRequest("DELETE", `/v1/accounts/${id(accountId)}/local-login`);
  },

  async jobs(): Promise<JobsLists> {
    const [tasksReply, resultsReply, status] = await Promise.all([
      coreRequest("GET", "/v1/tasks"),
      coreRequest("GET", "/v1/results?days=7"),
      coreRequest("GET", "/v1/status"),
    ]);
    const tasks = listMember(tasksReply, "tasks");
    await accountNameCache.ensureFor(tasks);
    return buildJobsLists(tasks, listMember(resultsReply, "results"), status, accountNameCache.names);
  },

  focusJob(jobId: string): Promise<unknown> {
    return coreRequest("POST", `/v1/jobs/${id(jobId)}/focus`);
  },

  async loginOutcome(accountId: string, after: number): Promise<LoginOutcome | null> {
    const events = listMember(await coreRequest("GET", "/v1/events/recent?limit=100"), "events");
    const e = events.find(
      (ev) => ev.event === "login_finished" && (asNum(ev.id) ?? -Infinity) > after && ev.account_id === accountId,
    );
    if (!e) return null;
    return { ok: e.ok !== false, code: asStr(e.code), message: asStr(e.message) };
  },

  async lastEventId(): Promise<number> {
    const events = listMember(await coreRequest("GET", "/v1/events/recent?limit=1"), "events");
    return events.reduce((max, e) => Math.max(max, asNum(e.id) ?? 0), 0);
  },

  async logs(limit = 500): Promise<LogEntry[]> {
    const events = listMember(await coreRequest("GET", `/v1/events/recent?limit=${limit}`), "events");
    return events.map(mapLogEntry).filter((e): e is LogEntry => e !== null);
  },

  exportDiagnostics(): Promise<{ path: string; size_bytes: number }> {
    return coreRequest("POST", "/v1/diagnostics");
  },

  selfTest(): Promise<{ ok: boolean; checks: unknown[] }> {
    return coreRequest("POST", "/v1/self-test");
  },

  async settings(): Promise<SettingsModel> {
    return mapSettings(await coreRequest("GET", "/v1/settings"));
  },

  async updateSettings(patch: SettingsPatch): Promise<{ restart_required: boolean }> {
    const reply = await coreRequest("PUT", "/v1/settings", patch);
    return { restart_required: Boolean(asObj(reply)?.restart_required) };
  },
};

export type CoreApi = typeof coreApi;
