// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { installHost, statusError } from "../../../test/hostStub";

// The page's window, as far as the bridge needs it.
(globalThis as { window?: unknown }).window ??= globalThis;

interface Seen {
  method: string;
  url: string;
  auth?: string;
  type?: string;
  body: string;
}

let server: Server;
let base = "";
const seen: Seen[] = [];
let reply: { status: number; text: string } = { status: 200, text: "{}" };

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let data = "";
    req.on("data", (c) => (data += c));
    req.on("end", () => resolve(data));
  });
}

beforeAll(async () => {
  server = createServer(async (req, res) => {
    seen.push({
      method: req.method ?? "",
      url: req.url ?? "",
      auth: req.headers.authorization,
      type: req.headers["content-type"],
      body: await readBody(req),
    });
    res.writeHead(reply.status, { "Content-Type": "application/json" }).end(reply.text);
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((r) => server.close(() => r())));

beforeEach(() => {
  seen.length = 0;
  delete (globalThis as { __VELMORA_IPC__?: unknown }).__VELMORA_IPC__;
  vi.unstubAllEnvs();
  vi.resetModules();
});

async function devCore(env: Record<string, string> = {}) {
  vi.stubEnv("VITE_DEV_CORE_URL", base);
  vi.stubEnv("VITE_DEV_CORE_TOKEN", "qjw");
  for (const [k, v] of Object.entries(env)) vi.stubEnv(k, v);
  return import("./core");
}

describe("coreRequest outside the host (development core)", () => {
  it("sends the method, path, bearer token and JSON body", async () => {
    const { coreRequest } = await devCore();
    reply = { status: 200, text: '{"ok":true}' };
    await expect(coreRequest("PUT", "/v1/settings", { browser: "chrome" })).resolves.toEqual({ ok: true });
    await expect(coreRequest("GET", "/v1/status")).resolves.toEqual({ ok: true });
    expect(seen).toEqual([
      { method: "PUT", url: "/v1/settings", auth: "Bearer qjw", type: "application/json", body: '{"browser":"chrome"}' },
      { method: "GET", url: "/v1/status", auth: "Bearer qjw", type: undefined, body: "" },
    ]);
  });

  it.each([
    ["an empty reply is null", { status: 204, text: "" }, { value: null }],
    ["a blank reply is null", { status: 200, text: "  \n" }, { value: null }],
    ["a reply that is not JSON", { status: 200, text: "<html>" }, { detail: { kind: "bad_response" } }],
    ["an error status keeps the parsed body", { status: 409, text: '{"error":{"code":"busy"}}' }, { detail: { kind: "status", code: 409, body: { error: { code: "busy" } } } }],
    ["an error status with an empty body", { status: 500, text: "" }, { detail: { kind: "status", code: 500, body: null } }],
  ])("%s", async (_name, r, expected) => {
    const { coreRequest } = await devCore();
    reply = r;
    const outcome = await coreRequest("POST", "/v1/pause").then(
      (value) => ({ value }),
      (err) => ({ detail: err.detail }),
    );
    expect(outcome).toEqual(expected);
  });

  it("reports a core that does not answer as unavailable", async () => {
    const closed = createServer();
    await new Promise<void>((r) => closed.listen(0, "127.0.0.1", r));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((r) => closed.close(() => r()));
    const { coreRequest, CoreRequestError } = await devCore({ VITE_DEV_CORE_URL: `http://127.0.0.1:${port}` });
    const err = (await coreRequest("GET", "/v1/status").catch((e: unknown) => e)) as InstanceType<typeof CoreRequestError>;
    expect(err).toBeInstanceOf(CoreRequestError);
    expect(err.detail).toEqual({ kind: "unavailable" });
    expect(err.message).toBe("unavailable");
  });
});

describe("coreRequest in the host", () => {
  it("calls core_call with method, path and a null body when none is given", async () => {
    const { coreRequest } = await import("./core");
    const host = installHost({ core: { "GET /v1/status": { state: "online" }, "POST /v1/unpair": null } });
    await expect(coreRequest("GET", "/v1/status")).resolves.toEqual({ state: "online" });
    await coreRequest("POST", "/v1/unpair", { remove_local_logins: true });
    expect(host.calls).toEqual([
      { cmd: "core_call", args: { method: "GET", path: "/v1/status", body: null } },
      { cmd: "core_call", args: { method: "POST", path: "/v1/unpair", body: { remove_local_logins: true } } },
    ]);
    expect(seen).toEqual([]);
  });

  it.each([
    ["a status error keeps its detail", statusError(404, { error: { code: "not_found" } }), { kind: "status", code: 404, body: { error: { code: "not_found" } } }],
    ["bad_response", { reject: { kind: "bad_response" } }, { kind: "bad_response" }],
    ["the permission refusal text becomes unavailable", { reject: "Command core_call not allowed by ACL" }, { kind: "unavailable" }],
    ["an object without kind becomes unavailable", { reject: { code: "forbidden" } }, { kind: "unavailable" }],
  ])("%s", async (_name, answer, detail) => {
    const { coreRequest, CoreRequestError } = await import("./core");
    installHost({ core: { "GET /v1/x": answer } });
    const err = (await coreRequest("GET", "/v1/x").catch((e: unknown) => e)) as InstanceType<typeof CoreRequestError>;
    expect(err).toBeInstanceOf(CoreRequestError);
    expect(err.detail).toEqual(detail);
  });
});
