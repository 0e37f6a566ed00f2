// The console fallback script (src/console/console_fallback.js) in Chromium: injected at the start
// of every document as the main window injects it, against a small site standing in for the
// console on one origin and another site on a second origin.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const SCRIPT = readFileSync(join(here, "..", "..", "src", "console", "console_fallback.js"), "utf8");
const KEY = "vmr-shell-reload-at";
const T = { timeout: 60_000 }; // each test, so that a hang is a failure of its own

/** The script as the program injects it: the placeholder replaced by the origin as JSON. */
function injected(origin) {
  return SCRIPT.split('"__CONSOLE_ORIGIN__"').join(JSON.stringify(origin));
}

const PAGES = {
  "/text": "<!doctype html><body><p>控制台</p></body>",
  "/blank": "<!doctype html><body><div id=app></div></body>",
  "/spaces": "<!doctype html><body>   \n\t  <div>  </div></body>",
  "/image": '<!doctype html><body><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" alt=""></body>',
  "/chunk-missing": '<!doctype html><body><p>x</p><script src="/_next/static/chunks/gone.js"></script></body>',
  "/other-missing": '<!doctype html><body><p>x</p><script src="/scripts/gone.js"></script><link rel="stylesheet" href="/styles/gone.css"></body>',
  "/frame": '<!doctype html><body><p>outer</p><iframe src="/blank"></iframe></body>',
};

/** A site that counts the requests for each path. */
async function site() {
  const hits = new Map();
  const waiters = [];
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    hits.set(path, (hits.get(path) ?? 0) + 1);
    for (const w of waiters.splice(0)) w();
    if (path in PAGES) res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" }).end(PAGES[path]);
    else res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    hits: (path) => hits.get(path) ?? 0,
    /** Resolves once `path` has been asked for `n` times. */
    async waitHits(path, n, ms = 15000) {
      const deadline = Date.now() + ms;
      while ((hits.get(path) ?? 0) < n) {
        if (Date.now() > deadline) throw new Error(`${path}: ${hits.get(path) ?? 0} requests, waited for ${n}`);
        await new Promise((r) => {
          waiters.push(r);
          setTimeout(r, 200);
        });
      }
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

let browser;
let consoleSite;
let otherSite;

before(async () => {
  browser = await launchBrowser();
  consoleSite = await site();
  otherSite = await site();
});

after(async () => {
  await browser?.close();
  await consoleSite?.close();
  await otherSite?.close();
});

/**
 * A new tab with the script injected for the console origin. With `clock`, timers and Date are
 * fake and stand still until the test moves them; `first` runs before the script.
 */
async function tab({ clock = false, first } = {}) {
  const page = await browser.context.newPage();
  if (clock) {
    const t0 = Date.parse("2026-01-01T00:00:00Z");
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(t0 + 1000);
  }
  if (first) await page.addInitScript(first);
  await page.addInitScript(injected(consoleSite.origin));
  return page;
}

/** Waits until the tab shows a fully loaded document in which the script has started. */
async function settled(page) {
  for (let i = 0; i < 100; i++) {
    try {
      await page.waitForLoadState("load");
      if (await page.evaluate(() => document.readyState === "complete" && window.__vmrWatchdog === true)) return;
    } catch {
      // the document went away under the check: try the next one
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the page did not settle");
}

/** Dispatches an event in the page and reads the reload mark at once (a reload sets it first). */
function markAfter(page, make) {
  return page.evaluate(
    ([code, key]) => {
      // eslint-disable-next-line no-new-func
      const ev = new Function(`return (${code})`)()();
      window.dispatchEvent(ev);
      return sessionStorage.getItem(key);
    },
    [make.toString(), KEY],
  );
}

const chunkErrors = [
  ["an error named ChunkLoadError", () => new ErrorEvent("error", { error: Object.assign(new Error("x"), { name: "ChunkLoadError" }) })],
  ["a CSS chunk message in other letter case", () => new ErrorEvent("error", { message: "loading css chunk 42 FAILED" })],
  ["a dynamic import failure", () => new ErrorEvent("error", { error: new TypeError("Failed to fetch dynamically imported module: /x.js") })],
];

describe("console fallback script", () => {
  test("a failed load of a /_next/static/ script reloads the page once", T, async () => {
    const page = await tab();
    const before = consoleSite.hits("/chunk-missing");
    await page.goto(`${consoleSite.origin}/chunk-missing`, { waitUntil: "commit" });
    await consoleSite.waitHits("/chunk-missing", before + 2);
    await settled(page);
    // The reloaded page fails again within 30 s: no second reload, and the mark stays.
    const mark = await page.evaluate((k) => sessionStorage.getItem(k), KEY);
    assert.match(mark ?? "", /^\d+$/);
    assert.equal(await page.evaluate(() => window.__vmrWatchdog), true);
    const again = await page.evaluate(async (k) => {
      const s = document.createElement("script");
      s.src = "/_next/static/chunks/gone-again.js";
      await new Promise((r) => {
        s.onerror = r;
        document.body.appendChild(s);
      });
      return sessionStorage.getItem(k);
    }, KEY);
    assert.equal(again, mark);
    assert.equal(consoleSite.hits("/chunk-missing"), before + 2);
    await page.close();
  });

  test("a failed load of any other script or style sheet does nothing", T, async () => {
    const page = await tab();
    await page.goto(`${consoleSite.origin}/other-missing`);
    assert.equal(await page.evaluate(() => window.__vmrWatchdog), true);
    assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), KEY), null);
    await page.close();
  });

  for (const [name, make] of chunkErrors) {
    test(`${name} reloads; a second chunk error within 30 s does not`, T, async () => {
      const page = await tab();
      await page.goto(`${consoleSite.origin}/text`);
      const before = consoleSite.hits("/text");
      const loaded = page.waitForEvent("load");
      const mark = await markAfter(page, make);
      assert.match(mark ?? "", /^\d+$/);
      await consoleSite.waitHits("/text", before + 1);
      await loaded;
      await settled(page);
      assert.equal(await markAfter(page, make), mark, "no second reload");
      await page.evaluate(() => sessionStorage.clear());
      await page.close();
    });
  }

  test("unhandled rejections: a chunk error reloads, any other reason does not", T, async () => {
    const page = await tab();
    await page.goto(`${consoleSite.origin}/text`);
    const other = await page.evaluate(async (k) => {
      const seen = new Promise((r) => window.addEventListener("unhandledrejection", r, { once: true }));
      Promise.reject(new Error("something else"));
      await seen;
      return sessionStorage.getItem(k);
    }, KEY);
    assert.equal(other, null);
    const before = consoleSite.hits("/text");
    await page.evaluate(() => {
      Promise.reject(Object.assign(new Error("Loading chunk app/page-1a2b failed."), { name: "Error" }));
    });
    await consoleSite.waitHits("/text", before + 1);
    await settled(page);
    await page.close();
  });

  test("errors that are not chunk errors do nothing", T, async () => {
    const page = await tab();
    await page.goto(`${consoleSite.origin}/text`);
    assert.equal(await markAfter(page, () => new ErrorEvent("error", { message: "TypeError: x is undefined" })), null);
    assert.equal(await markAfter(page, () => new ErrorEvent("error", {})), null);
    await page.close();
  });

  test("a blank page reloads after 25 s at the earliest", T, async () => {
    const page = await tab({ clock: true });
    await page.goto(`${consoleSite.origin}/blank`);
    const before = consoleSite.hits("/blank");
    await page.clock.runFor(24_999);
    assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), KEY), null);
    assert.equal(consoleSite.hits("/blank"), before);
    // The step that reloads never settles in the page it started in: wait on the server instead.
    page.clock.runFor(1).catch(() => {});
    await consoleSite.waitHits("/blank", before + 1);
    await settled(page);
    await page.close();
  });

  for (const [path, blank] of [["/spaces", true], ["/image", false], ["/text", false]]) {
    test(`${path}: ${blank ? "white space only is blank" : "not blank"}`, T, async () => {
      const page = await tab({ clock: true });
      await page.goto(`${consoleSite.origin}${path}`);
      const before = consoleSite.hits(path);
      if (blank) {
        page.clock.runFor(25_000).catch(() => {});
        await consoleSite.waitHits(path, before + 1);
        await settled(page);
      } else {
        await page.clock.runFor(85_000);
        assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), KEY), null);
        assert.equal(consoleSite.hits(path), before);
      }
      await page.close();
    });
  }

  test("in an iframe the script does nothing", T, async () => {
    const page = await tab();
    await page.goto(`${consoleSite.origin}/frame`);
    const frame = page.frames().find((f) => f.url().endsWith("/blank"));
    assert.ok(frame, "the iframe loaded");
    assert.equal(await page.evaluate(() => window.__vmrWatchdog), true);
    assert.equal(await frame.evaluate(() => window.__vmrWatchdog), undefined);
    const mark = await frame.evaluate((k) => {
      window.dispatchEvent(new ErrorEvent("error", { message: "ChunkLoadError" }));
      return sessionStorage.getItem(k);
    }, KEY);
    assert.equal(mark, null);
    await page.close();
  });

  test("a page on another origin does nothing", T, async () => {
    const page = await tab();
    await page.goto(`${otherSite.origin}/chunk-missing`);
    assert.equal(await page.evaluate(() => window.__vmrWatchdog), undefined);
    assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), KEY), null);
    assert.equal(otherSite.hits("/chunk-missing"), 1);
    await page.close();
  });

  test("a second run in the same document does nothing", T, async () => {
    // A first run has marked the window; this run must then register nothing, so a failed
    // /_next/static/ script leaves the page alone.
    const page = await tab({ first: () => { window.__vmrWatchdog = true; } });
    const before = consoleSite.hits("/chunk-missing");
    await page.goto(`${consoleSite.origin}/chunk-missing`);
    assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), KEY), null);
    assert.equal(consoleSite.hits("/chunk-missing"), before + 1);
    await page.close();
  });

  test("with session storage unavailable a chunk error still reloads", T, async () => {
    const page = await tab({
      first: () => {
        Object.defineProperty(window, "sessionStorage", { get() { throw new Error("denied"); } });
      },
    });
    await page.goto(`${consoleSite.origin}/text`);
    const before = consoleSite.hits("/text");
    // The call that reloads may not come back from the page it started in.
    page.evaluate(() => window.dispatchEvent(new ErrorEvent("error", { message: "ChunkLoadError" }))).catch(() => {});
    await consoleSite.waitHits("/text", before + 1);
    await settled(page);
    await page.close();
  });
});
