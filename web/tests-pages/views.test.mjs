// The logs, settings and pairing views of the local window in Debian's Chromium, against the
// core simulator in development mode: the page runs with a stand-in host bridge whose
// `core_call` forwards to the simulator; the desktop commands answer from a table.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { isDir, startServer } from "./server.mjs";
import { startCoreSim } from "./core-sim.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.env.VMR_WEB_DIST || join(here, "..", "dist");
const shots = process.env.VMR_PAGE_SHOTS || "";
const browserPath = process.env.VMR_CHROMIUM || "/usr/bin/chromium";
const stubSource = readFileSync(join(here, "stub-bridge.js"), "utf8");
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"];

const BASE_COMMANDS = {
  core_state: { phase: "ready", restarts: 0, message: null },
  connectivity: { offline: false },
  take_pending_route: null,
  shell_info: { version: "0.3.6", autostart: false, update_channel: "stable" },
  pending_update: null,
  reveal_file: null,
  "opener|open_url": null,
};

describe("local window views against the core simulator", () => {
  let server;
  let context;
  let profile;
  let work;

  before(async () => {
    assert.ok(isDir(dist), `no build output at ${dist} (run npm run build)`);
    server = await startServer(dist);
    work = mkdtempSync(join(tmpdir(), "vmr-views-"));
    profile = join(work, "profile");
    context = await chromium.launchPersistentContext(profile, {
      executablePath: browserPath,
      headless: true,
      args: FLAGS,
      viewport: { width: 960, height: 640 },
      locale: "zh-CN",
    });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
    if (shots) mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    await context?.close();
    await server?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  /** Starts a simulator with the given settings and opens index.html at the hash. */
  async function openView(hash, { env = {}, commands = {}, scheme = "light" } = {}) {
    const diag = join(work, `diag-${Math.random().toString(36).slice(2)}`);
    mkdirSync(diag);
    const sim = await startCoreSim({ VMR_SIM_DIAG_DIR: diag, ...env });
    const page = await context.newPage();
    await page.emulateMedia({ colorScheme: scheme });
    const errors = [];
    page.on("pageerror", (e) => errors.push(`pageerror: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error") errors.push(m.text());
    });
    await page.exposeFunction("__simCoreCall", (method, path, body) => sim.coreCall(method, path, body));
    const scenario = { commands: { ...BASE_COMMANDS, ...commands } };
    await page.addInitScript(`${stubSource}\ninstallStubBridge(${JSON.stringify(scenario)});`);
    await page.goto(`${server.origin}/index.html${hash}`);
    const calls = (cmd) => page.evaluate((c) => window.__stubCalls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
    const close = async (shotName) => {
      try {
        if (shots && shotName) await page.screenshot({ path: join(shots, `${shotName}.png`) });
        assert.deepEqual(errors, [], "no errors in the page's console");
      } finally {
        await page.close();
        await sim.stop();
      }
    };
    return { page, sim, calls, close, diag };
  }

  const toast = (page, text) => page.locator("[data-sonner-toast]").filter({ hasText: text });

  // ---------------------------------------------------------------------------------- logs

  for (const scheme of ["light", "dark"]) {
    test(`logs: live lines, problem filter and diagnostics export, ${scheme}`, async () => {
      const v = await openView("#/logs", { scheme });
      const { page, sim } = v;
      try {
        await page.getByText("状态：在线", { exact: true }).waitFor();
        const days = await page.getByRole("heading", { level: 3 }).allTextContents();
        assert.equal(days.at(-1), "今天");
        assert.ok(days.length >= 2, days.join(","));
        await sim.control("/__sim/event", { event: "job_finished", outcome: "failed", platform: "douyin", account_name: "小满", message: "视频太长" });
        await page.getByText("抖音 · 小满：视频太长", { exact: true }).waitFor();
        const box = page.locator("[data-log-box]");
        const atBottom = await box.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 80);
        assert.ok(atBottom, "the log follows its newest line");

        // a reader who scrolled up keeps the place when new lines arrive
        for (let i = 1; i <= 15; i++) await sim.control("/__sim/event", { event: "note", message: `补充记录 ${i}` });
        await page.getByText("补充记录 15", { exact: true }).waitFor();
        assert.ok(await box.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 80), "still following");
        await box.evaluate((el) => {
          el.scrollTop = 0;
        });
        await sim.control("/__sim/event", { event: "note", message: "往上翻时来的新记录" });
        await page.getByText("往上翻时来的新记录", { exact: true }).waitFor();
        assert.equal(await box.evaluate((el) => el.scrollTop), 0);

        await page.getByRole("button", { name: "只看问题" }).click();
        assert.equal(await page.getByText("状态：在线", { exact: true }).count(), 0);
        assert.ok(await page.getByText("抖音 · 小满：视频太长", { exact: true }).isVisible());
        await page.getByRole("button", { name: "全部" }).click();

        await page.getByRole("button", { name: "导出诊断包" }).click();
        const done = toast(page, "诊断包已导出");
        await done.waitFor();
        assert.match(await done.textContent(), /\d+ (KB|MB)。需要时发给客服，不发也没关系。/);
        await done.getByRole("button", { name: "打开所在文件夹" }).click();
        const reveals = await v.calls("reveal_file");
        assert.equal(reveals.length, 1);
        assert.match(reveals[0].path, /\.zip$/);
        assert.ok(reveals[0].path.startsWith(v.diag), reveals[0].path);
        assert.ok(existsSync(reveals[0].path), "the package is on disk");
      } finally {
        await v.close(`views-logs-${scheme}`);
      }
    });
  }

  test("logs: at the 2000-line cap the newest line stays in sight at the bottom, and a reader above keeps the place", async () => {
    const v = await openView("#/logs");
    const { page, sim } = v;
    try {
      const box = page.locator("[data-log-box]");
      const lines = box.locator("li[data-level]");
      // The view reads the newest 500 events every 2 s, so the log fills in batches it can take.
      for (let b = 1; b <= 5; b++) {
        await sim.control("/__sim/event", { event: "note", message: `满载 ${b}-{n}`, count: 450 });
        await page.getByText(`满载 ${b}-450`, { exact: true }).waitFor();
      }
      assert.equal(await lines.count(), 2000);
      const newestInSight = () =>
        box.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const last = [...el.querySelectorAll("li[data-level]")].at(-1).getBoundingClientRect();
          return last.top >= r.top - 1 && last.bottom <= r.bottom + 1;
        });
      assert.ok(await newestInSight(), "the full log shows its newest line");

      // each new line now drops the oldest: the reader at the bottom still follows
      for (let i = 1; i <= 3; i++) {
        await sim.control("/__sim/event", { event: "note", message: `满载后 ${i}` });
        await page.getByText(`满载后 ${i}`, { exact: true }).waitFor();
        assert.equal(await lines.count(), 2000);
        assert.ok(await newestInSight(), `the newest line 满载后 ${i} is in sight`);
      }

      // a reader in the middle of the log: the line there stays where it was
      const marked = await box.evaluate((el) => {
        el.scrollTop = Math.round(el.scrollHeight / 2);
        const r = el.getBoundingClientRect();
        const line = [...el.querySelectorAll("li[data-level]")].find((li) => li.getBoundingClientRect().top >= r.top + r.height / 2);
        return { text: line.textContent, top: line.getBoundingClientRect().top };
      });
      await sim.control("/__sim/event", { event: "note", message: "往上翻时 {n}", count: 5 });
      await page.getByText("往上翻时 5", { exact: true }).waitFor();
      assert.equal(await lines.count(), 2000);
      const now = await box.evaluate((el, text) => {
        const line = [...el.querySelectorAll("li[data-level]")].find((li) => li.textContent === text);
        return line ? line.getBoundingClientRect().top : null;
      }, marked.text);
      assert.ok(now !== null && Math.abs(now - marked.top) <= 1, `the line "${marked.text}" stays at ${marked.top} (now ${now})`);
      assert.ok(!(await newestInSight()), "the new lines stay out of sight");
    } finally {
      await v.close("views-logs-cap");
    }
  });

  test("logs: a failed export shows the core's reason", async () => {
    const v = await openView("#/logs", { env: { VMR_SIM_DIAG_DIR: "/dev/null/nowhere" } });
    try {
      await v.page.getByText("状态：在线", { exact: true }).waitFor();
      await v.page.getByRole("button", { name: "导出诊断包" }).click();
      await toast(v.page, "没能写入诊断包").waitFor();
      assert.ok(await v.page.getByRole("button", { name: "导出诊断包" }).isEnabled());
    } finally {
      await v.close();
    }
  });

  // ------------------------------------------------------------------------------ settings

  for (const scheme of ["light", "dark"]) {
    test(`settings: saves, self-test, log-on start and disconnect, ${scheme}`, async () => {
      const v = await openView("#/settings", { scheme, commands: { set_autostart: true } });
      const { page, sim } = v;
      try {
        await page.getByText("现在用的是「Edge 浏览器」。每个账号用单独的浏览器窗口，不影响你平时用的浏览器。").waitFor();
        assert.ok(await page.getByText("已用 1.2 GB。发布成功一天后自动清理。").isVisible());
        assert.ok(await page.getByText("已连接「星河传媒」").isVisible());
        assert.ok(await page.getByText("当前版本 0.3.6").isVisible());
        if (shots) await page.screenshot({ path: join(shots, `views-settings-${scheme}.png`) });

        await page.getByText("Chrome 浏览器", { exact: true }).click();
        await toast(page, "已保存，重启桌面端后生效").waitFor();
        await page.getByText("每个账号用单独的浏览器窗口，不影响你平时用的浏览器。", { exact: true }).waitFor();

        await page.getByRole("combobox", { name: "同时处理的任务数" }).click();
        await page.getByRole("option", { name: "3 个" }).click();
        // exactly "已保存": the browser's toast above also begins with it
        await page.locator("[data-sonner-toast]").filter({ has: page.getByText("已保存", { exact: true }) }).waitFor();
        const saved = await sim.coreCall("GET", "/v1/settings", null);
        assert.equal(saved.value.max_concurrency, 3);
        assert.equal(saved.value.browser, "chrome");

        const autostart = page.getByRole("switch", { name: "开机时自动启动" });
        await autostart.click();
        await page.locator('[role="switch"][aria-label="开机时自动启动"][aria-checked="true"]').waitFor();
        assert.deepEqual(await v.calls("set_autostart"), [{ enabled: true }]);

        await page.getByRole("button", { name: "开始检查" }).click();
        await page.getByText("有些地方需要处理，见下面。").waitFor();
        assert.ok(await page.getByText("「抖音官方号」要重新扫码登录").isVisible());

        await page.getByRole("button", { name: "断开这台电脑" }).click();
        const dialog = page.getByRole("alertdialog");
        await dialog.getByText("断开这台电脑？").waitFor();
        await dialog.getByRole("checkbox", { name: "同时移除这台电脑上的账号登录" }).click();
        await dialog.getByRole("button", { name: "断开这台电脑" }).click();
        await toast(page, "已断开这台电脑").waitFor();
        await page.getByText("连接到Velmora", { exact: true }).waitFor();
        const unpairs = (await v.calls("core_call")).filter((c) => c.path === "/v1/unpair");
        assert.deepEqual(unpairs.map((c) => c.body), [{ remove_local_logins: true }]);
      } finally {
        await v.close();
      }
    });
  }

  test("settings: a save while the core is gone reports it", async () => {
    const v = await openView("#/settings");
    try {
      await v.page.getByText("现在用的是「Edge 浏览器」", { exact: false }).waitFor();
      await v.sim.stop();
      await v.page.getByText("Chrome 浏览器", { exact: true }).click();
      await toast(v.page, "Velmora没有响应，请稍等片刻").waitFor();
    } finally {
      await v.close();
    }
  });

  // ------------------------------------------------------------------------------- pairing

  for (const scheme of ["light", "dark"]) {
    test(`pairing: code, approval page, copy, approval, ${scheme}`, async () => {
      const v = await openView("", { scheme, env: { VMR_SIM_UNPAIRED: "1" } });
      const { page, sim } = v;
      try {
        const code = page.locator("[data-pairing-code]");
        await code.waitFor();
        const shown = await code.textContent();
        assert.match(shown, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
        // what assistive technology reads: the label, then the characters one by one
        const tree = (await page.locator("[data-pairing-state]").ariaSnapshot()).split("\n").map((l) => l.trim());
        assert.ok(tree.includes(`- img "配对码 ${[...shown].join(" ")}"`), tree.join("\n"));
        assert.ok(!tree.some((l) => l.includes(shown)), "the code is not also read as one word");
        await page.getByText(/^· (10:00|09:[0-5]\d) 后失效$/).waitFor();
        if (shots) await page.screenshot({ path: join(shots, `views-pairing-${scheme}.png`) });

        await page.getByRole("button", { name: "在浏览器里打开" }).click();
        await page.waitForFunction(() => window.__stubCalls.some((c) => c.cmd === "opener|open_url"));
        const opened = await v.calls("opener|open_url");
        assert.match(opened[0].url, new RegExp(`code=${shown.replace("-", "")}$`));

        await page.getByRole("button", { name: "复制" }).click();
        await toast(page, "配对码已复制").waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown);

        await sim.control("/__sim/pair", { decision: "approved" });
        await page.getByText("Velmora · 这台电脑", { exact: true }).waitFor();
      } finally {
        await v.close();
      }
    });
  }

  test("pairing: a denial waits for 重新开始, which asks for a new code", async () => {
    const v = await openView("", { env: { VMR_SIM_UNPAIRED: "1" } });
    const { page, sim } = v;
    try {
      const code = page.locator("[data-pairing-code]");
      await code.waitFor();
      const first = await code.textContent();
      await sim.control("/__sim/pair", { decision: "denied" });
      await page.getByRole("button", { name: "重新开始" }).click();
      await page.waitForFunction((old) => {
        const el = document.querySelector("[data-pairing-code]");
        return el && el.textContent !== old;
      }, first);
      const starts = (await v.calls("core_call")).filter((c) => c.path === "/v1/pair/start");
      assert.deepEqual(starts.at(-1).body, { renew: true });
    } finally {
      await v.close();
    }
  });

  test("pairing: a refused start shows the reason and 重试 starts again", async () => {
    const v = await openView("", { env: { VMR_SIM_UNPAIRED: "1", VMR_SIM_PAIR_ERROR: "pairing_failed:503" } });
    const { page } = v;
    try {
      await page.getByText("Velmora暂时不能配对，请稍后再试").waitFor();
      await page.getByRole("button", { name: "重试" }).click();
      await page.waitForFunction(
        () => window.__stubCalls.filter((c) => c.cmd === "core_call" && c.args.path === "/v1/pair/start").length === 2,
      );
      await page.getByRole("button", { name: "重试" }).waitFor();
    } finally {
      await v.close("views-pairing-error");
    }
  });

  test("pairing: an outdated version offers the update; none found is said in a toast", async () => {
    const v = await openView("", { env: { VMR_SIM_UNPAIRED: "1", VMR_SIM_PAIR_ERROR: "update_required" }, commands: { check_update: null } });
    const { page } = v;
    try {
      await page.getByText("请更新到最新版").waitFor();
      assert.ok(await page.getByText("这个版本太旧了，更新后才能连接Velmora").isVisible());
      await page.getByRole("button", { name: "检查更新" }).click();
      await toast(page, "暂时没有找到新版本，请联系我们获取最新安装包").waitFor();
    } finally {
      await v.close();
    }
  });
});
