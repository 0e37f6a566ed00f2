// The core simulator as the pages' development core, on an ephemeral port of 127.0.0.1, and a
// stand-in for the host's `core_call` that forwards a page's core requests to it with the
// development token and reports failures the way the host does (unavailable, bad_response,
// status with the HTTP code and the parsed body).
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const DEV_TOKEN = "qjw";

/** build/sim/vmr-core beside the build output the tests use, else the source tree's build/. */
export function simPath() {
  if (process.env.VMR_CORE_SIM) return process.env.VMR_CORE_SIM;
  const candidates = [];
  if (process.env.VMR_WEB_DIST) candidates.push(resolve(process.env.VMR_WEB_DIST, "..", "..", "sim", "vmr-core"));
  candidates.push(join(here, "..", "..", "build", "sim", "vmr-core"));
  return candidates.find((p) => existsSync(p)) ?? candidates[candidates.length - 1];
}

/** Starts `vmr-core --dev --port 0` with the given VMR_SIM_* settings; resolves once it listens. */
export function startCoreSim(env = {}) {
  const child = spawn(simPath(), ["--dev", "--port", "0"], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  return new Promise((resolvePromise, reject) => {
    const timer = setTimeout(() => reject(new Error(`core simulator did not listen:\n${stderr}`)), 15_000);
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`core simulator ended (${code}):\n${stderr}`));
    });
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
      stderr += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(stderr);
      if (!m) return;
      clearTimeout(timer);
      child.removeAllListeners("exit");
      const base = m[1];
      resolvePromise({
        base,
        coreCall: (method, path, body) => coreCall(base, method, path, body),
        control: async (path, body) => {
          const res = await fetch(base + path, {
            method: "POST",
            headers: { Authorization: `Bearer ${DEV_TOKEN}`, "Content-Type": "application/json" },
            body: JSON.stringify(body ?? {}),
          });
          if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
          return res.json();
        },
        stop: () =>
          new Promise((done) => {
            if (child.exitCode !== null || child.signalCode !== null) return done();
            child.once("exit", () => done());
            child.kill("SIGTERM");
          }),
      });
    });
  });
}

/** One core request as the host's `core_call` makes it: {ok, value} or {ok: false, error}. */
export async function coreCall(base, method, path, body) {
  if (typeof path !== "string" || !path.startsWith("/v1/")) return { ok: false, error: { kind: "bad_response" } };
  const headers = { Authorization: `Bearer ${DEV_TOKEN}` };
  const init = { method, headers };
  if (body !== null && body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  let text;
  try {
    res = await fetch(base + path, init);
    text = await res.text();
  } catch {
    return { ok: false, error: { kind: "unavailable" } };
  }
  let value = null;
  if (text.trim() !== "") {
    try {
      value = JSON.parse(text);
    } catch {
      return { ok: false, error: { kind: "bad_response" } };
    }
  }
  if (!res.ok) return { ok: false, error: { kind: "status", code: res.status, body: value } };
  return { ok: true, value };
}
