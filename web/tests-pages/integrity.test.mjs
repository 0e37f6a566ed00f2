// The pages' scripts carry integrity attributes: in Chromium, a table whose script body differs
// by one byte from the hash the pages name is refused and the page shows nothing of it, although
// the policy admits the origin's own scripts; the unchanged table runs.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { isDir, startServer } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.env.VMR_WEB_DIST || join(here, "..", "dist");
const stubSource = readFileSync(join(here, "stub-bridge.js"), "utf8");
const T = { timeout: 60_000 };

/** The asset key of the one script whose name starts with `prefix`. */
function scriptKey(prefix) {
  const name = readdirSync(join(dist, "assets")).find((f) => f.startsWith(prefix) && f.endsWith(".js"));
  assert.ok(name, `no ${prefix} script in ${dist}`);
  return `/assets/${name}`;
}

/** The script with its last byte changed (the closing line feed becomes a blank): same program. */
function oneByteOff(key) {
  const body = Buffer.from(readFileSync(join(dist, key.slice(1))));
  assert.equal(body[body.length - 1], 0x0a, `${key} ends with a line feed`);
  body[body.length - 1] = 0x20;
  return body;
}

let browser;
const servers = [];

before(async () => {
  assert.ok(isDir(dist), `no build output at ${dist} (run npm run build)`);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const s of servers) await s.close();
});

const scenario = {
  commands: {
    shell_view: { view: { phase: "loading" }, version: "0.3.6", console_host: "console.example" },
    desktop_info: { os: "linux", version: "0.3.6" },
  },
};

/** Opens `path` from a server with the given options; collects the console's refusals. */
async function open(path, options) {
  const server = await startServer(dist, options);
  servers.push(server);
  const page = await browser.context.newPage();
  const refusals = [];
  page.on("console", (m) => {
    if (m.type() === "error" && /integrity/i.test(m.text())) refusals.push(m.text());
  });
  await page.addInitScript(`${stubSource}\ninstallStubBridge(${JSON.stringify(scenario)});`);
  await page.goto(server.origin + path);
  return { page, refusals };
}

const rows = [
  { what: "shell page, unchanged table", path: "/shell.html", change: null, runs: true },
  { what: "local window page, unchanged table", path: "/index.html", change: null, runs: true },
  { what: "shell page, its module one byte off", path: "/shell.html", change: "shell-", runs: false },
  { what: "local window page, its module one byte off", path: "/index.html", change: "main-", runs: false },
  { what: "shell page, the shared module one byte off", path: "/shell.html", change: "styles-", runs: false },
  { what: "local window page, the shared module one byte off", path: "/index.html", change: "styles-", runs: false },
];

describe("script integrity", () => {
  for (const row of rows) {
    test(row.what, T, async () => {
      const overrides = row.change ? { [scriptKey(row.change)]: oneByteOff(scriptKey(row.change)) } : {};
      const { page, refusals } = await open(row.path, { overrides });
      if (row.runs) {
        await page.waitForSelector("#root > *");
        assert.deepEqual(refusals, []);
      } else {
        await page.waitForLoadState("load");
        for (let i = 0; i < 100 && refusals.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
        assert.ok(refusals.some((t) => t.includes(scriptKey(row.change))), `refused: ${refusals.join(" | ")}`);
        const shown = await page.evaluate(() => ({
          children: document.getElementById("root").childElementCount,
          calls: window.__stubCalls.length,
        }));
        assert.deepEqual(shown, { children: 0, calls: 0 }, "nothing of the page ran");
      }
      await page.close();
    });
  }

  test("the same one-byte change without integrity attributes runs: the policy alone lets it through", T, async () => {
    const key = scriptKey("shell-");
    const { page, refusals } = await open("/shell.html", { overrides: { [key]: oneByteOff(key) }, integrity: false });
    await page.waitForSelector('[data-phase="loading"]');
    assert.deepEqual(refusals, []);
    await page.close();
  });
});
