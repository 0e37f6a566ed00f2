// Installed before any page script: a stand-in for the host's bridge, driven by a scenario.
//   scenario.commands: { name: value | { reject: value } }
//   scenario.core:     { "GET /v1/status": value | { status, body } | { kind } }
// A core call the scenario's core table does not answer goes to window.__simCoreCall when the
// test exposes one (a running core simulator behind it, answering {ok, value} or {ok: false,
// error} as the host's core_call does), else it fails as unavailable.
// Calls are recorded in window.__stubCalls; window.__stubEmit(event, payload) fires an event.
// eslint-disable-next-line no-unused-vars
function installStubBridge(scenario) {
  const listeners = new Map();
  window.__stubScenario = scenario;
  window.__stubCalls = [];
  const settle = (entry) =>
    entry && typeof entry === "object" && "reject" in entry ? Promise.reject(entry.reject) : Promise.resolve(entry);
  window.__VELMORA_IPC__ = {
    invoke(cmd, args) {
      window.__stubCalls.push({ cmd, args: args ?? {} });
      const sc = window.__stubScenario;
      if (cmd === "core_call") {
        const entry = (sc.core ?? {})[`${args.method} ${args.path}`];
        if (entry === undefined && typeof window.__simCoreCall === "function") {
          // no stand-in answer: the test hands the call to the simulated core, like the host does
          return window.__simCoreCall(args.method, args.path, args.body ?? null).then((r) =>
            r.ok ? r.value : Promise.reject(r.error),
          );
        }
        if (entry === undefined) return Promise.reject({ kind: "unavailable" });
        if (entry && typeof entry === "object" && "status" in entry && typeof entry.status === "number") {
          return Promise.reject({ kind: "status", code: entry.status, body: entry.body ?? null });
        }
        if (entry && typeof entry === "object" && typeof entry.kind === "string") return Promise.reject(entry);
        return Promise.resolve(entry);
      }
      const commands = sc.commands ?? {};
      if (!(cmd in commands)) return Promise.reject(`Command ${cmd} not found`);
      return settle(commands[cmd]);
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return Promise.resolve(() => listeners.get(event).delete(cb));
    },
  };
  window.__stubEmit = (event, payload) => {
    for (const cb of listeners.get(event) ?? []) cb({ event, payload });
  };
}
