// The pages' scripts carry integrity attributes: in Chromium, a table whose script body differs
// by one byte from the hash the pages name is refused and the page shows nothing of it, although
// the policy admits the origin's own scripts; the unchanged table runs, and fetches no script
// that its page does not name with the digest of the build's bytes.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { isDir, pagesReport, startServer } from "./server.mjs";
import { integrityOf } from "../../tools/pack-assets.mjs";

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
  const scripts = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.origin === server.origin && url.pathname.endsWith(".js")) scripts.push(url.pathname);
  });
  page.on("console", (m) => {
    if (m.type() === "error" && /integrity/i.test(m.text())) refusals.push(m.text());
  });
  await page.addInitScript(`${stubSource}\ninstallStubBridge(${JSON.stringify(scenario)});`);
  await page.goto(server.origin + path);
  return { page, refusals, scripts };
}

// Every script each page loads, as the build recorded it; a page whose scripts import others
// would list those here too, and each must be refused when one byte off.
const loaded = pagesReport(dist);
const named = [
  { what: "shell page, unchanged table", path: "/shell.html", change: null, runs: true },
  { what: "local window page, unchanged table", path: "/index.html", change: null, runs: true },
  { what: "shell page, its module one byte off", path: "/shell.html", change: scriptKey("shell-"), runs: false },
  { what: "local window page, its module one byte off", path: "/index.html", change: scriptKey("main-"), runs: false },
];
const rows = [
  ...named,
  ...Object.entries(loaded).flatMap(([path, { scripts }]) =>
    scripts
      .filter((key) => !named.some((r) => r.path === path && r.change === key))
      .map((key) => ({ what: `${path}, ${key} one byte off`, path, change: key, runs: false })),
  ),
];

describe("script integrity", () => {
  for (const row of rows) {
    test(row.what, T, async () => {
      const overrides = row.change ? { [row.change]: oneByteOff(row.change) } : {};
      const { page, refusals, scripts } = await open(row.path, { overrides });
      if (row.runs) {
        await page.waitForSelector("#root > *");
        await page.waitForLoadState("networkidle");
        assert.deepEqual(refusals, []);
        // every script the page fetched is one it names with the digest of the build's bytes
        const html = await (await fetch(servers.at(-1).origin + row.path)).text();
        for (const key of scripts) {
          const tag = new RegExp(`<script type="module"[^>]*\\ssrc="${key}"[^>]*\\sintegrity="([^"]+)"`).exec(html);
          assert.ok(tag, `${row.path} names ${key} with an integrity attribute`);
          assert.equal(tag[1], integrityOf(readFileSync(join(dist, key.slice(1)))));
        }
        assert.deepEqual(scripts, loaded[row.path].scripts);
      } else {
        await page.waitForLoadState("load");
        for (let i = 0; i < 100 && refusals.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
        assert.ok(refusals.some((t) => t.includes(row.change)), `refused: ${refusals.join(" | ")}`);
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
