// The bottom bar's sentences in a real browser: a sentence that says work runs goes when the work ends, the
// back-end's error keeps a cell of its own, and an apply's time is the one the person waited, in both places.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, fixture, deliver, previewBlock, close } from "./harness.mjs";

after(close);

const MAKING = "the masters are being made; the rest of the window waits until they are";
const APPLYING = "the master is being made again with your change; the one you hear plays until the new one is ready";
const REFERENCE_ERROR = "reference: cannot read notes.txt: not an audio file this program reads (WAV, AIFF, " +
  "AIFF-C or FLAC)";

function base(answers = {}) {
  return { page_size: [16, 39], js_log: null, get_theme: "dark", about_info: { platform: "linux" },
    release_export_names: { names: [], skipped: [] }, get_preview: previewBlock(), set_selection: null, ...answers };
}
const explained = (page) => page.locator("#explain-line").textContent();
const started = (page) => page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin")));

// A command whose answer the test gives: the page's `invoke` for `name` waits until `release` lets it go.
async function holdAnswers(page, name) {
  await page.evaluate((held) => {
    const answered = invoke;
    window.__held = window.__held || {};
    window.invoke = (command, args) => {
      if (command !== held) return answered(command, args);
      let go = null;
      const answer = new Promise((resolve) => {
        go = () => resolve(answered(command, args));
      });
      window.__held[held] = { go, answer };
      return answer;
    };
  }, name);
}
// Lets the held answer go, and waits until the page has handled it (its promise's handlers have run).
async function release(page, name) {
  await page.waitForFunction((n) => Boolean(window.__held && window.__held[n]), name);
  await page.evaluate(async (n) => {
    const { go, answer } = window.__held[n];
    delete window.__held[n];
    go();
    await Promise.allSettled([answer]);  // settled either way: the test reads what the page made of it
    await new Promise((resolve) => setTimeout(resolve, 0));
  }, name);
}

test("the make's sentence stands while the make runs and goes when it ends, made or failed", async () => {
  const idle = { ...fixture("readout-queued"), seq: 1 };
  const making = { ...idle, state: "making", making: true, busy: true, busy_what: "making" };
  const failed = { ...idle, error: REFERENCE_ERROR };
  const made = fixture("readout-made");
  // The snapshots the page hears after its press, before and after the command's answer.
  const cases = [
    ["a make that fails at its reference", [making], [failed]],
    ["a failure drawn before its start, which it overtook", [failed], []],
    ["a failure heard before the answer", [making, failed], []],
    ["a make that ends well", [making], [made]],
  ];
  for (const [what, before, after] of cases) {
    const page = await openMain({ answers: base({ readout: idle, make_release: null }) });
    await started(page);
    await holdAnswers(page, "make_release");
    await page.click("#key-make");
    assert.equal(await explained(page), MAKING, what);
    let seq = 1;
    for (const r of before) await deliver(page, "readout", { ...r, seq: ++seq });
    await release(page, "make_release");
    // Still making after the answer: the sentence stands.
    if (before.length && before.at(-1).making) assert.equal(await explained(page), MAKING, what);
    for (const r of after) await deliver(page, "readout", { ...r, seq: ++seq });
    assert.equal(await explained(page), "", what);
    // A track removed after a failure brings nothing back.
    await deliver(page, "readout", { ...failed, seq: ++seq, tracks: failed.tracks.slice(1) });
    assert.equal(await explained(page), "", what);
    await page.close();
  }
});

test("the apply's sentence goes when the apply fails", async () => {
  const made = fixture("readout-made");
  const page = await openMain({ answers: base({ readout: made, apply: { error: "the master is gone" } }) });
  await page.waitForFunction(() => previewState().frames > 0);
  await page.fill("#sound-low", "1.5");
  await page.locator("#sound-low").dispatchEvent("change");
  await holdAnswers(page, "apply");
  await page.evaluate(() => { applyMove(); });
  assert.equal(await explained(page), APPLYING);
  await release(page, "apply");
  await page.waitForFunction(() => soundView.applyFailed !== null);
  assert.notEqual(await explained(page), APPLYING);
  assert.equal(await page.locator("#progress-sentence").textContent(),
    "apply failed — your change is kept; press apply again (the master is gone)");
});

test("the back-end's error has its own cell in the first row and covers no other words", async () => {
  // After a make that failed at its reference (no master yet: the bar's longest sentence), and with masters.
  const failed = { ...fixture("readout-queued"), error: REFERENCE_ERROR };
  const made = { ...fixture("readout-made"), error: REFERENCE_ERROR };
  for (const [r, size] of [[failed, { width: 1100, height: 760 }], [failed, { width: 1600, height: 1000 }],
    [made, { width: 1100, height: 760 }]]) {
    const page = await openMain({ answers: base({ readout: r }), size });
    await started(page);
    await page.evaluate(() => showView("tracks", "the self-test"));
    const boxes = await page.evaluate(() => {
      const box = (id) => {
        const r = byId(id).getBoundingClientRect();
        return { id, left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
      };
      const row = byId("bottombar").querySelector(".bar-row").getBoundingClientRect();
      const shown = ["progress-sentence", "progress-time", "progress-detail", "failure-line", "key-reason", "key-back",
        "key-slot"].filter((id) => !byId(id).hidden && byId(id).getBoundingClientRect().width > 0);
      return { row: { top: row.top, bottom: row.bottom }, error: box("error-line"), others: shown.map(box) };
    });
    const { error, others, row } = boxes;
    assert.ok(error.width > 0, `${size.width}: the error is shown`);
    assert.ok(error.top >= row.top && error.bottom <= row.bottom, `${size.width}: the error is in the first row`);
    for (const other of others) {
      const overlap = Math.min(error.right, other.right) - Math.max(error.left, other.left);
      assert.ok(overlap <= 0, `${size.width}: the error covers ${other.id} by ${overlap} px`);
    }
    assert.equal(await page.locator("#error-line").getAttribute("title"), `error: ${REFERENCE_ERROR}`);
    await page.close();
  }
});

test("an apply's time is the one the person waited, in the bottom bar and on the explanation line", async () => {
  const made = fixture("readout-made");
  const page = await openMain({ answers: base({ readout: made, apply: previewBlock({ gains: [0, -3.2] }) }) });
  await page.waitForFunction(() => previewState().frames > 0);
  await page.fill("#sound-low", "1.5");
  await page.locator("#sound-low").dispatchEvent("change");
  await holdAnswers(page, "apply");
  await page.evaluate(() => { applyMove(); });
  // The engine's figures arrive while the apply runs: steps that overlap, summed to less than the wait.
  const engine = { replan_s: 0.01, read_s: 0, refine_s: 0, render_s: 0.05, preview_s: 0.02, pack_s: 0.001,
    total_s: 0.081 };
  await deliver(page, "readout", { ...made, seq: made.seq + 1, last_release: engine });
  // The answer is held until the page's own clock has passed what the engine summed.
  await page.waitForFunction(() => performance.now() - soundView.applying.t0 > 300);
  await release(page, "apply");
  await page.waitForFunction(() => byId("progress-sentence").textContent === "Applied");
  const time = await page.locator("#progress-time").textContent();
  const said = await explained(page);
  const waited = /^in (\d+\.\d) s$/.exec(time);
  assert.ok(waited, time);
  assert.equal(said, `applied in ${waited[1]} s`);
  assert.ok(Number(waited[1]) >= 0.3, `the wait ${waited[1]} s is at least the held answer`);
  // The log keeps the engine's steps and their sum.
  const lines = await page.evaluate(() => logRecord.map((l) => l.slice(13)));
  assert.ok(lines.includes("apply: replan 0.010 s + master render 0.1 s (the whole track) + preview 0.020 s + " +
    "pack 0.001 s = 0.08 s (engine)"), lines.join("\n"));
});
