// Page tests: the built pages in Debian's Chromium, served like the host serves them, with a
// stand-in host bridge. VMR_WEB_DIST names the build output (default: web/dist);
// VMR_PAGE_SHOTS, when set, is a folder that receives a screenshot of every rendered case.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { isDir, pagesReport, startServer } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.env.VMR_WEB_DIST || join(here, "..", "dist");
const shots = process.env.VMR_PAGE_SHOTS || "";
const browserPath = process.env.VMR_CHROMIUM || "/usr/bin/chromium";
const stubSource = readFileSync(join(here, "stub-bridge.js"), "utf8");

const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

let server;
let devServer; // like the development server: no policy header
let context;
let profile;

before(async () => {
  assert.ok(isDir(dist), `no build output at ${dist} (run npm run build)`);
  server = await startServer(dist);
  devServer = await startServer(dist, { csp: false });
  profile = mkdtempSync(join(tmpdir(), "vmr-pages-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    args: FLAGS,
    viewport: { width: 960, height: 640 },
    locale: "zh-CN",
  });
  if (shots) mkdirSync(shots, { recursive: true });
});

after(async () => {
  await context?.close();
  await server?.close();
  await devServer?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

/** Opens a page; with a scenario the stand-in bridge is installed first. */
async function open(path, { scenario, scheme = "light" } = {}) {
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme: scheme });
  const errors = [];
  page.on("pageerror", (e) => errors.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    // a refused connection to the absent development core is not a page fault
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text());
  });
  if (scenario) await page.addInitScript(`${stubSource}\ninstallStubBridge(${JSON.stringify(scenario)});`);
  await page.goto((scenario ? server : devServer).origin + path);
  return { page, errors };
}

async function finish(page, errors, shotName) {
  if (shots && shotName) await page.screenshot({ path: join(shots, `${shotName}.png`) });
  assert.deepEqual(errors, [], "no errors in the page's console");
  await page.close();
}

async function schemeOf(page) {
  return page.evaluate(() => ({
    dark: document.documentElement.classList.contains("dark"),
    colorScheme: document.documentElement.style.colorScheme,
    background: getComputedStyle(document.documentElement).getPropertyValue("--background").trim(),
  }));
}

const TOKENS = { light: "oklch(98.4% .003 260)", dark: "oklch(16.5% .012 262)" };

async function expectScheme(page, scheme) {
  const s = await schemeOf(page);
  assert.equal(s.dark, scheme === "dark");
  assert.equal(s.colorScheme, scheme);
  assert.equal(s.background, TOKENS[scheme]);
}

// ------------------------------------------------------------------------------------------

describe("bundle shape", () => {
  test("one self-contained script per page, one style sheet for both", () => {
    const assets = readdirSync(join(dist, "assets")).sort();
    const count = (re) => assets.filter((f) => re.test(f)).length;
    assert.equal(count(/^main-[\w-]+\.js$/), 1);
    assert.equal(count(/^shell-[\w-]+\.js$/), 1);
    assert.equal(count(/^styles-[\w-]+\.css$/), 1);
    assert.equal(assets.length, 3, assets.join(", "));
    const report = pagesReport(dist);
    for (const [html, own] of [["index.html", "main"], ["shell.html", "shell"]]) {
      const text = readFileSync(join(dist, html), "utf8");
      const script = new RegExp(`<script type="module" crossorigin src="(/assets/${own}-[\\w-]+\\.js)"></script>`).exec(text);
      assert.ok(script, `${html} loads its own module`);
      assert.deepEqual(report[`/${html}`].scripts, [script[1]], `${html}: the script the build recorded`);
      assert.doesNotMatch(text, /modulepreload/, `${html} preloads nothing`);
      assert.match(text, /<link rel="stylesheet" crossorigin href="\/assets\/styles-[\w-]+\.css">/);
      assert.doesNotMatch(text, /<script(?![^>]*\bsrc=)[^>]*>/, "no inline script");
      assert.doesNotMatch(text, /<style/, "no inline style element");
      // A module that imports another would fetch it without an integrity check.
      const body = readFileSync(join(dist, script[1].slice(1)), "utf8");
      assert.doesNotMatch(body, /\bimport\s*\(|^\s*import\b|\bfrom\s*["'][./]/m, `${script[1]} imports no other module`);
    }
    // The opener module is part of the local window's script, not a module of its own.
    assert.match(readFileSync(join(dist, report["/index.html"].scripts[0].slice(1)), "utf8"), /opener\|open_url/);
    for (const f of ["favicon.ico", "brand/logo-mark-192.png"]) assert.ok(readFileSync(join(dist, f)).length > 0);
    assert.equal(readdirSync(join(dist, "brand", "platforms")).length, 14);
  });

  // What only the local window uses: its own sources and the libraries of its views.
  const LOCAL_ONLY = [
    /^src\/main\.tsx$/,
    /^src\/local\//,
    /^src\/shared\/opener\//,
    /^node_modules\/sonner\//,
    /^node_modules\/@radix-ui\/react-(alert-dialog|checkbox|label|progress|radio-group|select|switch|tooltip)\//,
  ];

  test("the shell page's script holds none of what only the local window uses", () => {
    const report = pagesReport(dist);
    const shell = report["/shell.html"].modules;
    const local = report["/index.html"].modules;
    for (const m of ["src/shell.tsx", "src/shell/ShellPage.tsx", "src/shared/bridge.ts"]) assert.ok(shell.includes(m), m);
    for (const m of ["src/main.tsx", "src/local/LocalApp.tsx", "src/shared/bridge.ts"]) assert.ok(local.includes(m), m);
    for (const re of LOCAL_ONLY) {
      assert.ok(local.some((m) => re.test(m)), `the local window's script holds ${re}`);
      assert.deepEqual(shell.filter((m) => re.test(m)), [], `the shell page's script holds no ${re}`);
    }
  });

  test("in the browser, each page fetches its one script and the style sheet, nothing else", async () => {
    const report = pagesReport(dist);
    for (const [key, scenario] of [
      ["/shell.html", { commands: { shell_view: { view: { phase: "signed_out" } } } }],
      ["/index.html", { commands: { desktop_info: { os: "linux", version: "0.3.6" } } }],
    ]) {
      const page = await context.newPage();
      const fetched = [];
      page.on("request", (r) => {
        const url = new URL(r.url());
        if (url.origin === server.origin && url.pathname.startsWith("/assets/")) fetched.push(url.pathname);
      });
      await page.addInitScript(`${stubSource}\ninstallStubBridge(${JSON.stringify(scenario)});`);
      await page.goto(server.origin + key);
      await page.waitForSelector("#root > *");
      await page.waitForLoadState("networkidle");
      assert.deepEqual(fetched.sort(), [...report[key].scripts, ...report[key].styles].sort(), key);
      await page.close();
    }
  });
});

// ------------------------------------------------------------------------------------------

const shellCases = [
  { phase: "loading", view: { phase: "loading" }, texts: ["正在打开Velmora…"] },
  {
    phase: "offline",
    view: { phase: "offline" },
    texts: ["网络中断，正在重试", "连上网络后会自动打开Velmora。这台电脑上正在进行的发布不受影响。", "立即重试", "这台电脑"],
  },
  {
    phase: "signed_out",
    view: { phase: "signed_out", message: "登录已过期，请重新登录" },
    texts: ["登录Velmora", "会在浏览器里打开Velmora，登录后点「允许」，就会回到这里。", "登录已过期，请重新登录", "在浏览器中登录"],
  },
  { phase: "starting", view: { phase: "starting" }, texts: ["正在准备登录…"] },
  {
    phase: "waiting",
    // the service's form, with its hyphen
    view: { phase: "waiting", display_code: "WDJB-MJHT", verification_uri: "https://console.example/device", expires_in: 600 },
    texts: ["在浏览器里输入下面的核对码，然后点允许", "不分大小写。不是你自己打开的登录页面，不要输入。", "等待浏览器确认…", "重新打开浏览器", "取消"],
  },
  {
    phase: "cancelled",
    view: { phase: "cancelled", message: "核对码多次输错，这次登录已取消" },
    texts: ["核对码多次输错，这次登录已取消", "为了安全，这次登录不能再用了。重新开始会生成新的核对码。", "重新开始"],
  },
  { phase: "finishing", view: { phase: "finishing" }, texts: ["已允许，正在打开Velmora…"] },
];

describe("shell page in the host", () => {
  for (const scheme of ["light", "dark"]) {
    for (const c of shellCases) {
      test(`${c.phase}, ${scheme}`, async () => {
        const scenario = { commands: { shell_view: { view: c.view, version: "0.3.6", console_host: "console.example" } } };
        const { page, errors } = await open("/shell.html", { scenario, scheme });
        await page.waitForSelector(`[data-phase="${c.phase}"]`);
        for (const t of c.texts) assert.ok(await page.getByText(t, { exact: true }).first().isVisible(), t);
        if (c.phase === "waiting") {
          const code = page.getByRole("img", { name: "核对码 W D J B M J H T" });
          assert.equal(await code.evaluate((el) => el.tagName), "P");
          assert.deepEqual(await code.locator("span").allTextContents(), ["WDJB", "MJHT"]);
          // what assistive technology reads, from Chromium's own accessibility tree: the code
          // by its name, character by character, and no unnamed paragraph holding it
          const cdp = await context.newCDPSession(page);
          const { nodes } = await cdp.send("Accessibility.getFullAXTree");
          await cdp.detach();
          const read = nodes.filter((n) => !n.ignored).map((n) => [n.role?.value, n.name?.value ?? ""]);
          assert.ok(read.some(([role, name]) => role === "image" && name === "核对码 W D J B M J H T"), JSON.stringify(read));
          assert.ok(!read.some(([, name]) => /WDJB|MJHT/.test(name)), JSON.stringify(read));
        }
        await expectScheme(page, scheme);
        await finish(page, errors, `shell-${c.phase}-${scheme}`);
      });
    }
  }

  test("a view event replaces the view; the query parameter theme=dark wins over the system", async () => {
    const scenario = { commands: { shell_view: { view: { phase: "loading" }, version: "0.3.6", console_host: "c" } } };
    const { page, errors } = await open("/shell.html?theme=dark", { scenario, scheme: "light" });
    await page.waitForSelector('[data-phase="loading"]');
    await page.evaluate(() => window.__stubEmit("shell://view", { phase: "signed_out", message: null }));
    await page.waitForSelector('[data-phase="signed_out"]');
    assert.equal(await page.locator("p.text-red-600").count(), 0, "no message line for a null message");
    await expectScheme(page, "dark");
    await finish(page, errors);
  });

  test("an inline script added to the page is refused by the policy", async () => {
    const scenario = { commands: { shell_view: { view: { phase: "loading" } } } };
    const { page } = await open("/shell.html", { scenario });
    await page.waitForSelector('[data-phase="loading"]');
    const ran = await page.evaluate(async () => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.appendChild(s);
      await new Promise((r) => setTimeout(r, 50));
      return window.__inlineRan === true;
    });
    assert.equal(ran, false);
    await page.close();
  });
});

// ------------------------------------------------------------------------------------------

const pairedStatus = {
  state: "online",
  tray: "yellow",
  paused: false,
  team: { name: "小满工作室" },
  device: { name: "办公室的电脑" },
  attention: [{ code: "login_expired", message: "抖音 · 小满 要重新登录" }, { code: "login_expired" }],
  waiting_for_you: [{ job_id: "j2", platform: "xiaohongshu", title: "春日穿搭", kind: "assisted_publish" }],
};
const tasks = {
  tasks: [
    { job_id: "j1", platform: "douyin", title: "新品开箱", state: "running" },
    { job_id: "j2", platform: "xiaohongshu", title: "春日穿搭", state: "waiting_for_you" },
    { job_id: "j3", platform: "bilibili", title: "周末vlog", state: "queued" },
  ],
};

function localScenario({ core = {}, phase = "ready", restarts = 0, message = null, pending = null } = {}) {
  return {
    commands: {
      core_state: { phase, restarts, message },
      connectivity: { offline: false },
      take_pending_route: pending,
    },
    core,
  };
}

describe("local window page in the host", () => {
  const starting = [
    { name: "starting", opts: { phase: "starting" }, line: "正在启动…", detail: "稍等片刻，会自动继续。" },
    {
      name: "restarting",
      opts: { phase: "restarting", restarts: 3 },
      line: "Velmora没有响应，正在重新启动",
      detail: "已经自动重试 3 次。如果一直这样，请重启电脑，或在日志里导出诊断包发给客服。",
    },
    { name: "failed", opts: { phase: "failed" }, line: "没能启动", detail: "请重新安装Velmora。" },
    { name: "unreachable", opts: { phase: "ready" }, line: "Velmora没有响应", detail: "稍等片刻，会自动继续。" },
  ];
  for (const scheme of ["light", "dark"]) {
    for (const s of starting) {
      test(`starting view: ${s.name}, ${scheme}`, async () => {
        const { page, errors } = await open("/index.html", { scenario: localScenario(s.opts), scheme });
        await page.getByText(s.line, { exact: true }).waitFor();
        assert.ok(await page.getByText(s.detail, { exact: true }).isVisible());
        await expectScheme(page, scheme);
        await finish(page, errors, `local-starting-${s.name}-${scheme}`);
      });
    }

    test(`sidebar layout with badges and footer, ${scheme}`, async () => {
      const scenario = localScenario({ core: { "GET /v1/status": pairedStatus, "GET /v1/tasks": tasks } });
      const { page, errors } = await open("/index.html#/", { scenario, scheme });
      await page.getByText("Velmora · 这台电脑", { exact: true }).waitFor();
      assert.equal(await page.locator('[data-badge="accounts"]').textContent(), "2");
      assert.equal(await page.locator('[data-badge="jobs"]').textContent(), "3");
      assert.equal(await page.locator("[data-overall]").textContent(), "等你操作");
      assert.ok(await page.getByText("办公室的电脑", { exact: true }).isVisible());
      assert.equal(await page.locator('nav button[aria-current="page"]').textContent(), "首页");
      await expectScheme(page, scheme);
      await finish(page, errors, `local-sidebar-${scheme}`);
    });
  }

  test("a pending route is shown at start, a navigate event moves the page", async () => {
    const scenario = localScenario({
      core: { "GET /v1/status": { state: "online" }, "GET /v1/tasks": { tasks: [] } },
      pending: "/accounts/a_b-9",
    });
    const { page, errors } = await open("/index.html", { scenario });
    await page.locator('[data-focus-id="a_b-9"]').waitFor();
    assert.equal(await page.evaluate(() => location.hash), "#/accounts/a_b-9");
    assert.equal(await page.locator("[data-badge]").count(), 0, "no badges at 0");
    await page.evaluate(() => window.__stubEmit("navigate", "/jobs"));
    await page.getByText("这台电脑收到的发布任务。内容和排期在控制台里改。").waitFor();
    const calls = await page.evaluate(() => window.__stubCalls.filter((c) => c.cmd === "take_pending_route").length);
    assert.equal(calls, 2, "the slot is taken at start and cleared after the event");
    await page.getByRole("button", { name: "首页" }).click();
    assert.equal(await page.evaluate(() => location.hash), "#/");
    await finish(page, errors);
  });

  test("replies with missing or wrongly typed members render without errors", async () => {
    const odd = {
      state: "online",
      tray: ["red"],
      paused: "yes",
      team: "t",
      device: { name: 7 },
      attention: { code: "login_expired" },
      waiting_for_you: [null, 3, { job_id: "w9", platform: "myspace", kind: 5, deadline_at: "soon" }],
    };
    const oddTasks = { tasks: [null, "x", { job_id: {}, platform: "unknown_one", state: 12, account_id: 5 }] };
    const scenario = localScenario({
      core: { "GET /v1/status": odd, "GET /v1/tasks": oddTasks, "GET /v1/accounts": { accounts: null } },
    });
    const { page, errors } = await open("/index.html#/jobs", { scenario });
    await page.getByText("Velmora · 这台电脑", { exact: true }).waitFor();
    assert.equal(await page.locator('[data-badge="jobs"]').textContent(), "2");
    await finish(page, errors);

    const unpaired = localScenario({ core: { "GET /v1/status": { state: 42, tasks: null }, "GET /v1/tasks": null } });
    const second = await open("/index.html", { scenario: unpaired });
    await second.page.getByText("连接到Velmora", { exact: true }).waitFor();
    await finish(second.page, second.errors);
  });
});

describe("pages outside the host", () => {
  test("index.html with offline=1 and theme=dark shows the banner in the dark scheme", async () => {
    const { page, errors } = await open("/index.html?offline=1&theme=dark", { scheme: "light" });
    await page.getByRole("status").filter({ hasText: "网络中断，正在重试" }).waitFor();
    assert.ok(await page.getByRole("button", { name: "立即重试" }).isVisible());
    await expectScheme(page, "dark");
    await finish(page, errors);
  });

  test("shell.html with view=waiting shows the sample code in two groups of 3", async () => {
    const { page, errors } = await open("/shell.html?view=waiting");
    await page.waitForSelector('[data-phase="waiting"]');
    const groups = await page.getByRole("img", { name: /^核对码 / }).locator("span").allTextContents();
    assert.equal(groups.length, 2);
    assert.ok(groups.every((g) => /^[A-Z0-9]{3}$/.test(g)));
    await page.getByRole("button", { name: "重新打开浏览器" }).click();
    await finish(page, errors);
  });
});
