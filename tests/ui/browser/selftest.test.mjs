// The self-test's start and end in the real page: the bound on a page that broke while it loaded, and a run
// forced to fail, each ending with `quit` and its code.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, fixture, close } from "./harness.mjs";

after(close);

function base(answers = {}) {
  return { page_size: [16, 39], js_log: null, get_theme: "dark", copy_text: null, quit: null,
    about_info: { platform: "linux", version: "0", build: "test" }, ...answers };
}
const quits = (page) => page.evaluate(() => window.__calls.filter((c) => c.name === "quit").map((c) => c.args));
const autotestLines = (page) => page.evaluate(() => window.__calls.filter((c) => c.name === "js_log")
  .map((c) => c.args.line.replace(/^#\d+ /, "")).filter((l) => l.startsWith("autotest: ")));

test("a page that broke while it loaded is ended with 1 within 5 s, quoting the first error", async () => {
  // Masters made: the run itself would not start.
  const made = { ...fixture("readout-made"), seq: 1, autotest: true };
  const page = await openMain({ answers: base({ readout: made }) });
  await page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin")));
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-autotest")), true);
  // The line the frame writes for a script error.
  await page.evaluate(() => log("js error: boom is not defined (tracks.js:12)"));
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "quit"), null, { timeout: 15000 });
  assert.deepEqual(await quits(page), [{ code: 1 }]);
  assert.deepEqual((await autotestLines(page)).filter((l) => l.includes("did not start")),
    ["autotest: FAILED — the self-test did not start: the page broke while it loaded — " +
      "js error: boom is not defined (tracks.js:12)"]);
});

test("a run forced to fail ends with 1 and its verdict, and no leg runs", async () => {
  const idle = { ...fixture("readout-made"), seq: 1, state: "idle", made: 0, has_master: false, autotest: true,
    autotest_force_fail: true, autotest_dir: "/nowhere" };
  idle.tracks = idle.tracks.map((t) => ({ ...t, analysed: false, state: "queued" }));
  const page = await openMain({ answers: base({ readout: idle }) });
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "quit"), null, { timeout: 15000 });
  assert.deepEqual(await quits(page), [{ code: 1 }]);
  const lines = await autotestLines(page);
  assert.ok(lines.some((l) => l.startsWith("autotest: started: 2 track(s) listed")), lines.join("\n"));
  assert.equal(lines.at(-1), "autotest: FAILED 1 check(s): autotest: FAILED — forced by MORVA_AUTOTEST_FORCE_FAIL: " +
    "the process must exit non-zero");
  // Nothing was asked of the back-end but what the page asks by itself, the snapshot and the about data: no
  // leg ran.
  const own = ["about_info", "get_theme", "js_log", "page_size", "quit", "readout", "release_export_names"];
  const asked = await page.evaluate(() => [...new Set(window.__calls.map((c) => c.name))].sort());
  assert.deepEqual(asked.filter((n) => !own.includes(n)), []);
});

test("without the self-test mode an export's progress writes no autotest: line", async () => {
  const made = { ...fixture("readout-made"), seq: 1, autotest: false };
  const page = await openMain({ answers: base({ readout: made, release_export_names: { names: [], skipped: [] } }) });
  await page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin")));
  const progress = fixture("export-progress");
  await page.evaluate(([p, d]) => {
    window.native.deliver("export-progress", p);
    window.native.deliver("export-progress", { ...p, done: true });
    window.native.deliver("export-done", d);
  }, [progress, fixture("export-done")]);
  // The page heard the export: its own line for the end is logged.
  await page.waitForFunction(() => logRecord.some((l) => l.includes("export done: ")));
  assert.deepEqual(await autotestLines(page), []);
});
