// Page tests of the home, jobs and accounts views: the built page in Debian's Chromium, its
// desktop commands answered by the stand-in bridge and its core calls handed to the simulated
// core (vmr-core --dev) as the host's core_call would. VMR_PAGE_SHOTS: as in pages.test.mjs.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { isDir, startServer } from "./server.mjs";
import { startCoreSim } from "./core-sim.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.env.VMR_WEB_DIST || join(here, "..", "dist");
const shots = process.env.VMR_PAGE_SHOTS || "";
const stubSource = readFileSync(join(here, "stub-bridge.js"), "utf8");

let server;
let context;
let profile;
// simulators of tests that failed before their finish: stopped at the end, so the run ends
const liveSims = new Set();

before(async () => {
  assert.ok(isDir(dist), `no build output at ${dist} (run npm run build)`);
  server = await startServer(dist);
  profile = mkdtempSync(join(tmpdir(), "vmr-views-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VMR_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 960, height: 720 },
    locale: "zh-CN",
  });
  if (shots) mkdirSync(shots, { recursive: true });
});

after(async () => {
  await Promise.all([...liveSims].map((sim) => sim.stop()));
  await context?.close();
  await server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

/**
 * Opens the local window's page at a route against a fresh simulated core. `core` entries of
 * the scenario answer in place of the core (to provoke failures); everything else reaches it.
 */
async function openView(route, { env = {}, core = {}, scheme = "light" } = {}) {
  const sim = await startCoreSim(env);
  liveSims.add(sim);
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme: scheme });
  const errors = [];
  page.on("pageerror", (e) => errors.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  await page.exposeFunction("__simCoreCall", (method, path, body) => sim.coreCall(method, path, body));
  const scenario = {
    commands: { core_state: { phase: "ready", restarts: 0, message: null }, connectivity: { offline: false }, take_pending_route: null },
    core,
  };
  await page.addInitScript(`${stubSource}\ninstallStubBridge(${JSON.stringify(scenario)});`);
  await page.goto(`${server.origin}/index.html#${route}`);
  await page.getByText("Velmora · 这台电脑", { exact: true }).waitFor();
  const finish = async (shot) => {
    if (shots && shot) await page.screenshot({ path: join(shots, `${shot}.png`), fullPage: true });
    await page.close();
    await sim.stop();
    liveSims.delete(sim);
    assert.deepEqual(errors, [], "no errors in the page's console");
  };
  return { page, sim, finish };
}

/** The text of the toast that shows the given text, once it shows. */
async function toastWith(page, text) {
  const toast = page.locator("[data-sonner-toast]").filter({ hasText: text });
  await toast.first().waitFor();
  return toast.first();
}

describe("home view against the simulated core", () => {
  for (const scheme of ["light", "dark"]) {
    test(`status card, notice, the waiting job and the counters, ${scheme}`, async () => {
      const { page, finish } = await openView("/", { scheme });
      await page.getByText("已连接「星河传媒」", { exact: true }).waitFor();
      assert.ok(await page.getByRole("alert").filter({ hasText: "抖音 · 抖音官方号 要重新扫码登录" }).isVisible());
      const waiting = page.locator('[data-job="job_0001"]');
      assert.ok(await waiting.getByText("内容已填好，请核对后点「发布」", { exact: true }).isVisible());
      const left = await waiting.locator(".tabular").textContent();
      assert.match(left, /^还剩 1[45]:\d\d，超时后改为人工发布$/);
      const pct = Number(await waiting.getByRole("progressbar").getAttribute("aria-valuenow"));
      assert.ok(pct >= 45 && pct <= 50, `bar at ${pct} %`);
      const [bar, primary] = await waiting.getByRole("progressbar").evaluate((e) => [
        getComputedStyle(e.firstElementChild).backgroundColor,
        getComputedStyle(document.documentElement).getPropertyValue("--primary").trim(),
      ]);
      assert.notEqual(bar, primary, "the countdown bar is amber, not the primary colour");
      assert.match(bar, /^oklch\(0\.76/, `amber bar, got ${bar}`);
      assert.equal(await page.locator('[data-job="job_0002"]').getByRole("button").count(), 0, "a running job has no button");
      await waiting.getByRole("button", { name: "打开发布页" }).click();
      await page.getByText("排队中", { exact: true }).first().waitFor();
      assert.equal(await page.locator("button", { hasText: "排队中" }).locator(".tabular").textContent(), "2");
      assert.equal(await page.locator("[data-sonner-toast]").count(), 0, "a focused page needs no toast");
      await finish(`view-home-${scheme}`);
    });
  }

  test("pausing and resuming reach the core; a refused pause shows its toast", async () => {
    const { page, sim, finish } = await openView("/");
    await page.getByRole("button", { name: "暂停接收" }).click();
    await page.getByText("已暂停接收任务，正在进行的任务会继续完成", { exact: true }).waitFor();
    assert.equal((await sim.coreCall("GET", "/v1/status", null)).value.paused, true);
    await page.getByRole("button", { name: "继续接收" }).click();
    await page.getByRole("button", { name: "暂停接收" }).waitFor();
    assert.equal((await sim.coreCall("GET", "/v1/status", null)).value.paused, false);
    await finish();

    const refused = await openView("/", { core: { "POST /v1/pause": { status: 503, body: { error: { code: "restarting", message: "核心正在重启，请稍后再试" } } } } });
    await refused.page.getByRole("button", { name: "暂停接收" }).click();
    await toastWith(refused.page, "核心正在重启，请稍后再试");
    assert.ok(await refused.page.getByRole("button", { name: "暂停接收" }).isEnabled());
    await refused.finish("view-home-pause-refused");
  });
});

describe("jobs view against the simulated core", () => {
  test("running, queued and the last 7 days; an ended job's publish page", async () => {
    const { page, finish } = await openView("/jobs", { core: { "POST /v1/jobs/job_0001/focus": { status: 404, body: { error: { code: "not_found" } } } } });
    await page.locator("section h2", { hasText: "进行中" }).waitFor();
    const counts = await page.locator("main section").evaluateAll((ss) => ss.map((s) => [s.querySelector("h2").textContent, s.querySelector(".tabular").textContent]));
    assert.deepEqual(counts, [
      ["进行中", "2 个"],
      ["排队中", "2 个"],
      ["最近 7 天", "6 个"],
    ]);
    assert.ok(await page.getByText("微博 · 微博小编 · 正在打开发布页、填写内容", { exact: true }).isVisible());
    assert.ok(await page.getByText("已取消", { exact: true }).isVisible(), "canceled reads as cancelled");
    assert.ok(await page.getByText("转人工", { exact: true }).isVisible());
    await page.locator('[data-job="job_0001"]').getByRole("button", { name: "打开发布页" }).click();
    await toastWith(page, "这个任务已经结束了");
    await finish("view-jobs");
  });

  test("the state badges of all three lists stand in one column", async () => {
    const { page, finish } = await openView("/jobs");
    await page.locator("main section h2", { hasText: "最近 7 天" }).waitFor();
    // per list, the right edges of the badges of rows without a publish-page button after them
    const edges = await page.locator("main section").evaluateAll((sections) =>
      sections.map((s) => [
        s.querySelector("h2").textContent,
        [...s.querySelectorAll("li[data-job]")]
          .filter((row) => !row.querySelector("button"))
          .map((row) => Math.round(row.querySelector("[data-tone]").getBoundingClientRect().right)),
      ]),
    );
    assert.deepEqual(edges.map(([title, rights]) => [title, rights.length > 0]), [
      ["进行中", true],
      ["排队中", true],
      ["最近 7 天", true],
    ]);
    const lines = new Set(edges.flatMap(([, rights]) => rights));
    assert.equal(lines.size, 1, `badges end at ${JSON.stringify(edges)}`);
    await finish();
  });
});

describe("accounts view against the simulated core", () => {
  const ID = (n) => `5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c0${n}`;

  test("sorted rows; a scanned login ends in the success toast; the focused row", async () => {
    const { page, finish } = await openView(`/accounts/${ID(4)}`, { env: { VMR_SIM_LOGIN_MS: "300" } });
    await page.locator("[data-account]").first().waitFor();
    const order = await page.locator("[data-account]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-account")));
    assert.deepEqual(order, [ID(2), ID(3), ID(6), ID(1), ID(4), ID(5)]);
    assert.deepEqual(
      await page.locator("[data-focused]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-account"))),
      [ID(4)],
    );
    assert.ok(await page.getByText("在「前台电脑」上", { exact: true }).isVisible());
    const row = page.locator(`[data-account="${ID(4)}"]`);
    await row.getByRole("button", { name: "扫码登录" }).click();
    await toastWith(page, "已打开登录页，请用手机扫码");
    const done = await toastWith(page, "B站 · B站UP主");
    await page.locator("[data-sonner-toast][data-type=success]").first().waitFor();
    assert.match(await done.textContent(), /B站 · B站UP主/);
    await row.getByText("已登录", { exact: true }).waitFor();
    await finish("view-accounts");
  });

  test("a reorder while a row is focused leaves the reader where they scrolled", async () => {
    const n = (i) => String(i).padStart(2, "0");
    const list = (expired) => ({
      accounts: Array.from({ length: 40 }, (_, i) => ({
        account_id: `acc-${n(i + 1)}`,
        platform: "douyin",
        display_name: `账号${n(i + 1)}`,
        local_login: expired.includes(i + 1) ? "expired" : "logged_in",
        binding: "this_device",
      })),
    });
    const { page, finish } = await openView("/accounts/acc-20", { core: { "GET /v1/accounts": list([]) } });
    const main = page.locator("main");
    // the focused row is brought to the middle of the view
    await page.waitForFunction(() => {
      const m = document.querySelector("main").getBoundingClientRect();
      const r = document.querySelector('[data-focused="true"]')?.getBoundingClientRect();
      return r && Math.abs((r.top + r.bottom) / 2 - (m.top + m.bottom) / 2) < 4;
    });
    // the reader scrolls back to the top
    await main.hover();
    await page.mouse.wheel(0, -5000);
    await page.waitForFunction(() => document.querySelector("main").scrollTop === 0);
    await page.evaluate(() => {
      const original = Element.prototype.scrollIntoView;
      window.__scrolledIntoView = 0;
      Element.prototype.scrollIntoView = function (...args) {
        window.__scrolledIntoView += 1;
        return original.apply(this, args);
      };
    });
    // a poll brings an account from below the focused row to the top: every row above moves
    await page.evaluate((accounts) => (window.__stubScenario.core["GET /v1/accounts"] = accounts), list([39]));
    await page.waitForFunction(() => document.querySelector("[data-account]")?.getAttribute("data-account") === "acc-39");
    // a later poll renders again, so whatever the reorder set off has run
    const renamed = list([39]);
    renamed.accounts[39].display_name = "账号40（改名）";
    await page.evaluate((accounts) => (window.__stubScenario.core["GET /v1/accounts"] = accounts), renamed);
    await page.getByText("账号40（改名）", { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => window.__scrolledIntoView), 0, "the focused row is not brought into view again");
    assert.equal(await main.evaluate((m) => m.scrollTop), 0, "the reader stays at the top");
    assert.equal(await page.locator('[data-focused="true"]').getAttribute("data-account"), "acc-20");
    await finish();
  });

  // The login is started on one account, then the route moves on while the user scans: the
  // console opens another account (a "navigate" event), or the sidebar's "账号" is clicked.
  const routeChanges = [
    {
      how: "the console opens another account",
      move: (page) => page.evaluate((id) => window.__stubEmit("navigate", `/accounts/${id}`), ID(2)),
      focused: [ID(2)],
      outcome: { ok: true },
      shows: async (page) => {
        const done = page.locator("[data-sonner-toast][data-type=success]").filter({ hasText: "扫码登录成功" }).first();
        await done.waitFor({ timeout: 10_000 });
        assert.match(await done.textContent(), /B站 · B站UP主/);
      },
    },
    {
      how: "the sidebar's accounts entry is clicked",
      move: (page) => page.getByRole("button", { name: "账号" }).click(),
      focused: [],
      outcome: { ok: false, code: "bound_elsewhere", message: "这个账号刚在「前台电脑」上登录过。" },
      shows: (page) =>
        page
          .getByRole("alertdialog")
          .getByText("这个账号刚在「前台电脑」上登录过。扫码成功后，它的任务改由这台电脑处理。", { exact: true })
          .waitFor({ timeout: 10_000 }),
    },
  ];
  for (const { how, move, focused, outcome, shows } of routeChanges) {
    test(`a login keeps being followed when ${how}`, async () => {
      const { page, sim, finish } = await openView(`/accounts/${ID(4)}`, { env: { VMR_SIM_LOGIN_RESULT: "never" } });
      await page.locator(`[data-account="${ID(4)}"]`).getByRole("button", { name: "扫码登录" }).click();
      await toastWith(page, "已打开登录页，请用手机扫码");
      await move(page);
      await page.waitForFunction(
        (ids) => JSON.stringify([...document.querySelectorAll("[data-focused]")].map((r) => r.dataset.account)) === JSON.stringify(ids),
        focused,
      );
      await sim.control("/__sim/event", { event: "login_finished", account_id: ID(4), platform: "bilibili", ...outcome });
      await shows(page);
      await finish();
    });
  }

  test("a login that fails shows the error toast", async () => {
    const { page, finish } = await openView("/accounts", { env: { VMR_SIM_LOGIN_MS: "300", VMR_SIM_LOGIN_RESULT: "failed" } });
    await page.locator(`[data-account="${ID(4)}"]`).getByRole("button", { name: "扫码登录" }).click();
    await toastWith(page, "已打开登录页，请用手机扫码");
    await page.locator("[data-sonner-toast][data-type=error]").first().waitFor({ timeout: 10_000 });
    await finish("view-accounts-login-failed");
  });

  test("moving an account here, rechecking and removing a login", async () => {
    const { page, sim, finish } = await openView("/accounts", { env: { VMR_SIM_LOGIN_MS: "60000" } });
    await page.locator(`[data-account="${ID(5)}"]`).getByRole("button", { name: "改到这台电脑" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("「视频号助手」目前在「前台电脑」上。扫码成功后，它的任务改由这台电脑处理。", { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "扫码登录" }).click();
    await toastWith(page, "扫码成功后，这个账号的任务改由这台电脑处理");

    await page.locator(`[data-account="${ID(3)}"]`).getByRole("button", { name: "重新检查" }).click();
    await toastWith(page, "微博 · 微博小编");

    await page.locator(`[data-account="${ID(1)}"]`).getByRole("button", { name: "移除登录" }).click();
    await dialog.getByText("移除后，「小红薯日常」的任务不能再由这台电脑处理，需要时重新扫码即可。", { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "移除" }).click();
    await toastWith(page, "已移除这台电脑上的登录");
    const after = (await sim.coreCall("GET", "/v1/accounts", null)).value.accounts.find((a) => a.account_id === ID(1));
    assert.notEqual(after.local_login, "logged_in");
    await finish();
  });
});

describe("views with odd and very long core replies", () => {
  test("thousands of accounts and jobs with missing or wrongly typed members stay usable", async () => {
    const accounts = Array.from({ length: 2000 }, (_, i) => ({
      account_id: `x${i}`,
      platform: ["douyin", null, "myspace"][i % 3],
      display_name: i % 7 ? `账号${i}` : 42,
      local_login: ["logged_in", "expired", "from_the_future", 3, "logging_in"][i % 5],
      binding: i % 11 ? "this_device" : "other_device",
      last_checked_at: i % 2 ? "not a time" : null,
    }));
    const tasks = Array.from({ length: 2000 }, (_, i) => ({
      job_id: i % 13 ? `t${i}` : 7,
      platform: i % 2 ? "weibo" : {},
      title: i % 5 ? `任务${i}` : null,
      state: ["queued", "running", "waiting_for_you", "human_verification", "exploded"][i % 5],
      deadline_at: i % 3 ? "soon" : new Date(Date.now() + 600_000).toISOString(),
    }));
    const core = {
      "GET /v1/accounts": { accounts: [...accounts, null, "x"] },
      "GET /v1/tasks": { tasks: [...tasks, 5] },
      "GET /v1/results?days=7": { results: [{ outcome: [], finished_at: 12 }, { finished_at: "garbage" }, "x"] },
    };
    const { page, finish } = await openView("/accounts", { core });
    await page.locator("[data-account]").first().waitFor();
    assert.equal(await page.locator("[data-account]").count(), 2000);
    // expired rows lead; an unreadable check time shows no "checked" part
    assert.ok(await page.locator("[data-account]").first().getByText("要重新登录", { exact: true }).isVisible());
    assert.equal(await page.getByText(" · 检查").count(), 0);
    await page.getByRole("button", { name: "任务" }).click();
    await page.locator("main section h2", { hasText: "排队中" }).waitFor();
    const counts = await page.locator("main section .tabular").evaluateAll((es) => es.filter((e) => / 个$/.test(e.textContent)).map((e) => e.textContent));
    assert.deepEqual(counts, ["1600 个", "400 个", "0 个"]);
    await page.getByRole("button", { name: "首页" }).click();
    await page.locator("main section h2", { hasText: "当前任务" }).waitFor();
    await finish();
  });
});
