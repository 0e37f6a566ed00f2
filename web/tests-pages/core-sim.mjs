// The simulated core (build/sim/vmr-core) in development mode on an ephemeral loopback port,
// and the page-side forwarding of `core_call` to it, as the desktop host does.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

/** The simulator binary: VMR_CORE_SIM, else beside the build output of the pages, else build/. */
export function coreSimPath() {
  if (process.env.VMR_CORE_SIM) return process.env.VMR_CORE_SIM;
  if (process.env.VMR_WEB_DIST) return join(process.env.VMR_WEB_DIST, "..", "..", "sim", "vmr-core");
  return join(here, "..", "..", "build", "sim", "vmr-core");
}

const TOKEN = "qjw";

/** Starts the development core with the given VMR_SIM_* settings; resolves once it listens. */
export function startCoreSim(env = {}) {
  const bin = coreSimPath();
  if (!existsSync(bin)) throw new Error(`no core simulator at ${bin} (cmake --build build --target vmr-core)`);
  const child = spawn(bin, ["--dev", "--port", "0"], { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (c) => (stderr += c));
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`core simulator did not start: ${stderr}`)), 15_000);
    child.once("exit", (code) => reject(new Error(`core simulator ended (${code}): ${stderr}`)));
    child.stdout.on("data", (c) => {
      out += c;
      const m = /VMR-CORE-READY \{"port":(\d+)/.exec(out);
      if (!m) return;
      clearTimeout(timer);
      child.removeAllListeners("exit");
      const base = `http://127.0.0.1:${m[1]}`;
      const request = async (method, path, body = null) => {
        const headers = { Authorization: `Bearer ${TOKEN}` };
        const init = { method, headers };
        if (body !== null && body !== undefined) {
          headers["Content-Type"] = "application/json";
          init.body = JSON.stringify(body);
        }
        try {
          const res = await fetch(base + path, init);
          const text = await res.text();
          return { status: res.status, body: text.trim() === "" ? null : JSON.parse(text) };
        } catch {
          return { kind: "unavailable" };
        }
      };
      const stop = () =>
        new Promise((done) => {
          if (child.exitCode !== null || child.signalCode !== null) return done();
          child.once("exit", () => done());
          child.kill("SIGTERM");
        });
      resolve({ base, request, stop });
    });
  });
}
