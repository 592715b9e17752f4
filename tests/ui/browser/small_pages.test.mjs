// The settings and about windows as the shell serves them: their own HTML, styles and scripts, with the
// stand-in bridge answering get_theme, get_jobs, set_theme, set_jobs, about_info and open_link.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { openPart, shot, calls, deliver, answer, close, UI_DIR } from "./harness.mjs";

after(close);

const SETTINGS_SIZE = { width: 400, height: 300 };
const ABOUT_SIZE = { width: 440, height: 300 };

// What the shell serves every page under: nothing inline runs, no script from elsewhere.
const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src app://ui/ipc/ app://ui/dialog/; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A page of ui/ opened by its own file under the shell's content policy (the harness's bridge is installed
// before every document loads); every violation of the policy is kept in window.__violations.
async function openPage(name, { answers, size, bridge = true }) {
  const page = await openPart({ answers, size });
  if (!bridge) await page.addInitScript(() => delete window.native);
  await page.route(`http://ui.test/${name}.html`, (route) => route.fulfill({ status: 200, contentType: "text/html",
    headers: { "content-security-policy": POLICY }, body: readFileSync(join(UI_DIR, `${name}.html`)) }));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
  });
  await page.goto(`http://ui.test/${name}.html`);
  return page;
}
const violations = (page) => page.evaluate(() => window.__violations);

const text = (page, selector) => page.locator(selector).textContent();
const said = (page) => text(page, "#said");
const marked = (page) => page.evaluate(() => Array.from(document.querySelectorAll("#themes button"))
  .filter((b) => b.classList.contains("on") && b.getAttribute("aria-checked") === "true")
  .map((b) => b.dataset.choice));
const shown = (page) => page.evaluate(() => document.documentElement.dataset.theme);
const sent = async (page, name) => (await calls(page)).filter((c) => c.name === name).map((c) => c.args);

const EIGHT_CORES = { setting: null, default: 2, cores: 8, by_cores: 2, memory: 3, share: 30, env: null };

test("eight cores where the cores give fewer: the reason, the choices, the default sent as none", async () => {
  const page = await openPage("settings", { size: SETTINGS_SIZE,
    answers: { get_theme: "dark", get_jobs: EIGHT_CORES, set_jobs: null, set_theme: null } });
  await page.waitForFunction(() => document.getElementById("jobs").options.length > 0);
  assert.equal(await text(page, "#theme-heading"), "theme");
  assert.equal(await text(page, "#jobs-heading"), "how many tracks are processed at once");
  assert.equal(await page.getAttribute('button[data-choice="system"]', "title"),
    "follows the computer's light or dark setting");
  assert.equal(await text(page, "#jobs-why"), "More at once makes a release faster. A single track is never split, " +
    "and each track being made holds about 1.5 GB of memory. The default is 2: 30% of 8 cores gives 2, fewer than " +
    "the 3 the memory allows. Brindlow never makes more masters at once than there are tracks in the list.");
  const options = await page.$$eval("#jobs option", (os) => os.map((o) => o.textContent));
  assert.deepEqual(options, ["1", "2 — the default", "3", "4", "5", "6", "7", "8"]);
  assert.equal(await page.inputValue("#jobs"), "2");
  assert.equal(await page.isDisabled("#jobs"), false);
  assert.equal(await text(page, "#jobs-unit"), "tracks at a time");
  assert.equal(await text(page, "#jobs-env"), "");
  assert.deepEqual(await marked(page), ["dark"]);
  assert.deepEqual(await violations(page), []);
  await shot(page, "settings-dark");
  await calls(page);

  await page.selectOption("#jobs", "4");
  assert.equal(await text(page, "#jobs-warn"),
    "more than the memory allows (3): the computer may slow down while the masters are made");
  await page.waitForFunction(() => document.getElementById("said").textContent !== "");
  assert.equal(await said(page), 'from the next "make the masters" or "export": 4 tracks at a time');

  await page.selectOption("#jobs", "2");
  await page.waitForFunction(() => document.getElementById("said").textContent.endsWith(": 2 tracks at a time"));
  assert.equal(await text(page, "#jobs-warn"), "");
  assert.deepEqual(await sent(page, "set_jobs"), [{ jobs: 4 }, { jobs: null }]);

  await answer(page, "set_jobs", { error: "the settings have no file" });
  await page.selectOption("#jobs", "1");
  await page.waitForFunction(() => document.getElementById("said").textContent.startsWith("not saved"));
  assert.equal(await said(page), "not saved: the settings have no file");
  assert.equal(await page.inputValue("#jobs"), "2", "back to the stored setting: the default");
  assert.equal(await text(page, "#jobs-unit"), "tracks at a time");
  await page.context().close();
});

test("MORVA_JOBS set to 4: the select shows 4, is disabled, and the env line says so", async () => {
  const page = await openPage("settings", { size: SETTINGS_SIZE, answers: { get_theme: "dark",
    get_jobs: { setting: 2, default: 1, cores: 8, by_cores: 2, memory: 1, share: 30, env: 4 } } });
  await page.waitForFunction(() => document.getElementById("jobs").options.length > 0);
  assert.equal(await page.inputValue("#jobs"), "4");
  assert.equal(await page.isDisabled("#jobs"), true);
  assert.equal(await text(page, "#jobs-env"), "set for this run: 4 tracks at a time (normally 1)");
  assert.equal(await text(page, "#jobs-warn"), "");
  assert.equal(await text(page, "#jobs-why"), "More at once makes a release faster. A single track is never split, " +
    "and each track being made holds about 1.5 GB of memory. The default is 1: the memory allows 1, fewer than the " +
    "2 that 30% of 8 cores gives. Brindlow never makes more masters at once than there are tracks in the list.");
  await page.context().close();
});

test("a refused theme returns to the one before; a stored one is said; another window's choice is followed",
  async () => {
    const page = await openPage("settings", { size: SETTINGS_SIZE, answers: { get_theme: "light",
      get_jobs: EIGHT_CORES, set_theme: { error: "the settings have no file" } } });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.getElementById("jobs").options.length > 0);
    await page.waitForFunction(() => document.documentElement.dataset.themeChoice === "light");
    assert.deepEqual(await marked(page), ["light"]);
    assert.equal(await shown(page), "light");
    await shot(page, "settings-light");
    await calls(page);

    await page.click('button[data-choice="light"]');
    await page.click('button[data-choice="dark"]');
    await page.waitForFunction(() => document.getElementById("said").textContent !== "");
    assert.equal(await said(page), "not saved: the settings have no file");
    assert.deepEqual(await marked(page), ["light"]);
    assert.equal(await shown(page), "light");
    assert.deepEqual(await sent(page, "set_theme"), [{ theme: "dark" }], "the same choice sends nothing");

    await answer(page, "set_theme", null);
    await page.click('button[data-choice="system"]');
    await page.waitForFunction(() => document.getElementById("said").textContent.startsWith("the theme"));
    assert.equal(await said(page), "the theme now follows the computer: dark");
    assert.deepEqual(await marked(page), ["system"]);
    assert.equal(await shown(page), "dark");

    await deliver(page, "theme", "light");
    assert.deepEqual(await marked(page), ["light"]);
    assert.equal(await shown(page), "light");
    await deliver(page, "theme", "sepia");
    assert.deepEqual(await marked(page), ["light"], "a payload that names no theme is not a choice");
    await page.context().close();
  });

test("about: the version and build, only the platform's licence, the two links", async () => {
  for (const theme of ["dark", "light"]) {
    const page = await openPage("about", { size: ABOUT_SIZE, answers: { get_theme: theme,
      about_info: { version: "1.0.0", build: "dev <b>&\"", platform: "linux" }, open_link: "https://brindlow.app" } });
    await page.waitForFunction(() => document.getElementById("version").textContent !== "");
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    assert.equal(await text(page, "#version"), "1.0.0");
    assert.equal(await text(page, "#build"), "dev <b>&\"", "the build is text, never markup");
    const visible = await page.$$eval(".licence", (ps) => ps.filter((p) => !p.hidden && p.offsetHeight > 0)
      .map((p) => p.dataset.platform));
    assert.deepEqual(visible, ["linux"]);
    assert.match(await text(page, '.licence[data-platform="linux"]'), /LAME 3\.100.*https:\/\/lame\.sourceforge\.io/s);
    assert.deepEqual(await violations(page), []);
    await shot(page, `about-${theme}`);
    await calls(page);
    await page.click("#site");
    await page.click("#mail");
    assert.deepEqual(await sent(page, "open_link"), [{ which: "site" }, { which: "mail" }]);
    await page.context().close();
  }
});

test("about on Windows shows only the Windows paragraph; a failure takes the build's place", async () => {
  const page = await openPage("about", { size: ABOUT_SIZE, answers: { get_theme: "dark",
    about_info: { version: "1.0.0", build: "dev", platform: "windows" } } });
  await page.waitForFunction(() => document.getElementById("version").textContent !== "");
  const visible = await page.$$eval(".licence", (ps) => ps.filter((p) => !p.hidden).map((p) => p.dataset.platform));
  assert.deepEqual(visible, ["windows"]);
  await page.context().close();

  const failed = await openPage("about", { size: ABOUT_SIZE,
    answers: { get_theme: "dark", about_info: { error: "no about" } } });
  await failed.waitForFunction(() => document.getElementById("build").textContent !== "");
  assert.equal(await text(failed, "#build"), "no about");
  assert.equal(await failed.$$eval(".licence", (ps) => ps.filter((p) => !p.hidden).length), 0);
  await failed.context().close();
});

test("settings without the shell's bridge stops and says so", async () => {
  const page = await openPage("settings", { size: SETTINGS_SIZE, answers: {}, bridge: false });
  assert.equal(await said(page), "not saved: no engine");
  assert.equal(await text(page, "#theme-heading"), "theme");
  assert.equal(await page.$$eval("#jobs option", (os) => os.length), 0);
  await page.context().close();
});
