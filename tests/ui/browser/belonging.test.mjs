// Sentences that belong to what they say, in the whole main page: a failed apply's advice and the track it
// belongs to, the verify line's track and plan, the export's account whichever track is shown, and the last
// apply's account across the page's own reload.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, answer, deliver, fixture, previewBlock, queuePicks, shot, close } from "./harness.mjs";

after(close);

const SIZES = [["", { width: 1100, height: 760 }], ["-large", { width: 1600, height: 1000 }]];
const VERIFIED = { identical: true, max_abs_diff: 0, max_diff_dbfs: null, frames: 154350, seconds: 0.4,
  plan_is_the_analysis: true };
const CHECKED = "Checked: the exported file will be exactly what you hear here, sample for sample " +
  "(whole track, 0.4 s).";
const FOLDER = "/home/someone/Music/Releases/2026/Night & Day";
// What a made track's row says once the back-end found its file changed since its analysis.
const CHANGED_ROW = "the file changed since it was analysed: make its master again";
const WRITTEN = ["01 Opening master 24-44.1.wav", "01 Opening master 24-44.1.flac", "02 Closer master 24-44.1.wav",
  "02 Closer master 24-44.1.flac", "Night & Day report.txt"];

function answers(readout, theme = "dark") {
  return { readout, js_log: null, page_size: [16, 39], get_theme: theme, about_info: { platform: "linux" },
    get_preview: previewBlock(), set_selection: null, set_attenuate: [0, -1.47], focus_track: null,
    apply: previewBlock({ gains: [0, -2.0] }), verify: VERIFIED, set_metadata: null,
    release_export_names: { names: WRITTEN, skipped: [] }, export_release: null };
}

let seq = 100;
// The made release as the back-end sends it, changed by `change`, with the next sequence number.
function made(change = {}) {
  const r = structuredClone(fixture("readout-made"));
  Object.assign(r, change);
  r.seq = ++seq;
  return r;
}
// The same release with its second track shown: its own file and the plan of its own master.
function secondShown(change = {}) {
  const r = made();
  const two = r.tracks[1];
  return Object.assign(r, { focused: 1, file: two.path, target_line: `${r.target_line} (02)`,
    plan_gain_db: r.plan_gain_db + 0.71, predicted_lufs: r.predicted_lufs + 0.02 }, change);
}
// The masters being made again: nothing is loaded while they are.
function makingAgain() {
  const r = made({ state: "making", making: true, made: 0, has_master: false, file: null, busy: true,
    busy_what: "making the masters", running: 1 });
  for (const t of r.tracks) Object.assign(t, { state: "queued", analysed: false });
  return r;
}

const text = (page, selector) => page.locator(selector).textContent();
const logRecordHas = (page, words) => page.evaluate((w) => logRecord.some((l) => l.includes(w)), words);

async function openSound(readout = made(), theme = "dark", size = { width: 1100, height: 760 }) {
  const page = await openMain({ answers: answers(readout, theme), theme, size });
  await page.waitForFunction(() => mainFrame.view === "sound" && previewState().frames > 0);
  // Nothing moves: the pictures show each state as it settles.
  await page.evaluate(() => document.documentElement.setAttribute("data-autotest", ""));
  return page;
}

// Types a value into a band's field and leaves it, as a person does.
async function moveBand(page, band, value) {
  const field = page.locator(`#sound-${band}`);
  await field.fill(value);
  await field.blur();
}
const moveLow = (page, value) => moveBand(page, "low", value);

test("a failed apply's sentence: advice that can work, said once, on Tracks too, and gone with its track", async () => {
  const first = fixture("readout-made").tracks[0].path;
  const changed = `${first} changed since it was analysed: make its master again`;
  const failedOn = () => {
    const r = made({ error: changed });
    r.tracks[0].error = CHANGED_ROW;
    return r;
  };
  // What follows the failure: the snapshots, the reason the dropped change gives, and the bar's sentence after.
  const cases = [
    ["the track removed", () => [made({ tracks: made().tracks.slice(1).map((t) => ({ ...t, index: 0 })),
      file: made().tracks[1].path, error: null })], "its track was removed", null],
    // Its apply was pressed (and failed): the change was not dropped before it.
    ["another track shown", () => [secondShown({ error: null })],
      "you switched to another track after its apply failed", null],
    ["the masters made again, then an export", () => [makingAgain(), made(), made({ state: "exporting",
      exporting: true })], "the masters are being made again", "5 files written"],
  ];
  for (const [what, after, reason, then] of cases) {
    const page = await openSound();
    await answer(page, "apply", { error: changed });
    await moveLow(page, "1.5");
    await page.evaluate(() => applyMove());
    await page.waitForFunction(() => soundView.applyFailed !== null);
    await deliver(page, "readout", failedOn());
    // Pressing apply again cannot mend a file that changed: the sentence sends the person to make it again.
    assert.equal(await text(page, "#progress-sentence"),
      `apply failed — make this track's master again on Tracks (${changed})`, what);
    // Said once: the error's own cell gives way to the sentence that holds it.
    assert.equal(await text(page, "#error-line"), "", what);
    // Tracks shows that track's error beside its "made".
    await page.evaluate(() => showView("tracks", "the tab"));
    assert.equal(await text(page, "#tracks-list .tr-row:first-child .tr-state-warn"), CHANGED_ROW, what);

    for (const r of after()) await deliver(page, "readout", r);
    if (then) {
      await deliver(page, "export-done", fixture("export-done"));
      await deliver(page, "readout", made());
    }
    assert.ok(await logRecordHas(page, `Your change (low +1.5 dB) was not applied and is dropped: ${reason}`),
      `${what}: the true reason`);
    if (!reason.startsWith("you switched")) {
      assert.equal(await logRecordHas(page, "you switched to another track"), false, `${what}: no other reason`);
    }
    const sentence = await text(page, "#progress-sentence");
    assert.ok(!sentence.startsWith("apply failed"), `${what}: ${sentence}`);
    if (then) assert.equal(sentence, then, what);
    await page.context().close();
  }
});

test("an apply's failure that comes back after another track is shown is not said of that track", async () => {
  const page = await openSound();
  await page.evaluate(() => {
    const answered = invoke;
    window.invoke = (command, args) => (command !== "apply" ? answered(command, args)
      : new Promise((resolve, reject) => { window.__failApply = () => reject("the master is gone"); }));
  });
  await moveLow(page, "1.5");
  await page.evaluate(() => { window.__applied = applyMove(); });
  await deliver(page, "readout", secondShown());
  await page.evaluate(async () => {
    window.__failApply();
    await window.__applied;
  });
  assert.ok(await page.evaluate(() => soundView.applyFailed !== null));
  assert.equal(await text(page, "#progress-sentence"), "The masters are ready");
  await page.context().close();
});

test("an apply refused for another reason keeps the advice to apply again", async () => {
  const page = await openSound();
  await answer(page, "apply", { error: "NeedsAnalysis { field: \"ceiling_dbtp\" }" });
  await moveLow(page, "1.5");
  await page.evaluate(() => applyMove());
  await page.waitForFunction(() => soundView.applyFailed !== null);
  await deliver(page, "readout", made({ error: "NeedsAnalysis { field: \"ceiling_dbtp\" }" }));
  assert.equal(await text(page, "#progress-sentence"),
    "apply failed — your change is kept; press apply again (NeedsAnalysis { field: \"ceiling_dbtp\" })");
  assert.equal(await text(page, "#error-line"), "");
  // A move is another action: the sentence goes, and the back-end's error keeps its own cell.
  await moveLow(page, "1.0");
  assert.equal(await text(page, "#progress-sentence"), "Not applied yet");
  assert.equal(await text(page, "#error-line"), "error: NeedsAnalysis { field: \"ceiling_dbtp\" }");
  await page.context().close();
});

test("the verify line shows only while its track, its plan and the controls are those it checked", async () => {
  const page = await openSound();
  await page.click("#sound-verify");
  await page.waitForFunction((t) => byId("sound-verify-line").textContent === t, CHECKED);
  const line = () => text(page, "#sound-verify-line");
  // Each step and what the line says after it.
  const steps = [
    ["another track shown", async () => deliver(page, "readout", secondShown()), ""],
    ["back on the track it checked", async () => deliver(page, "readout", made()), CHECKED],
    ["a change not applied yet", async () => moveLow(page, "1.5"), ""],
    ["the change taken back", async () => moveLow(page, "0"), CHECKED],
    ["its file refused since", async () => {
      const r = made();
      r.tracks[0].error = CHANGED_ROW;
      await deliver(page, "readout", r);
    }, ""],
    ["as it was", async () => deliver(page, "readout", made()), CHECKED],
    ["an apply kept: a new plan", async () => deliver(page, "readout", made({ applies: 1,
      controls: { ...made().controls, low_db: 1.5 }, plan_gain_db: made().plan_gain_db - 0.4 })), ""],
  ];
  for (const [what, step, want] of steps) {
    await step();
    assert.equal(await line(), want, what);
  }
  await page.context().close();
});

test("the export's account stays whichever track is shown; its sentence goes when the choices change", async () => {
  for (const theme of ["dark", "light"]) {
    for (const [suffix, size] of SIZES) {
      const at = `${theme}${suffix}`;
      const page = await openSound(made(), theme, size);
      await page.locator("#key-next").click();
      await queuePicks(page, FOLDER);
      await page.locator("#x-folder-choose").click();
      await page.waitForFunction(() => !byId("key-export").disabled);
      await deliver(page, "readout", made({ state: "exporting", exporting: true }));
      for (const [i, name] of WRITTEN.slice(0, 4).entries()) {
        await deliver(page, "export-progress", { ...fixture("export-progress"), stage: `track ${(i >> 1) + 1} of 2`,
          index: i % 2, total: 2, name, done: true });
      }
      await deliver(page, "readout", made());
      await deliver(page, "export-done", fixture("export-done"));
      await page.waitForFunction(() => !byId("key-finder").hidden);

      // Sound shows another track, with a plan of its own and no changes: nothing the files came from changed.
      await deliver(page, "readout", secondShown());
      await shot(page, `export-another-track-${at}`);
      const shown = await page.evaluate(() => ({
        key: Array.from(byId("key-slot").children).filter((b) => !b.hidden).map((b) => b.id),
        count: byId("x-count").textContent,
        head: byId("x-out-head").textContent,
        lamp: byId("tab-release").querySelector(".lamp").dataset.lamp,
        progress: byId("progress-sentence").textContent,
        explained: byId("explain-line").textContent,
      }));
      assert.deepEqual(shown, { key: ["key-finder"], count: "wrote 5 files", head: "wrote:\nNight & Day report.txt",
        lamp: "done", progress: "5 files written",
        explained: `Done in ${fixture("export-done").seconds.toFixed(1)} s: 5 files written.` }, at);

      // A changed choice: the export is no longer current, and its done sentence goes with it.
      await page.locator("#view-release #x-mp3").click();
      assert.equal(await text(page, "#explain-line"), "", `${at}: MP3 unticked`);
      assert.ok(!(await page.locator("#key-export").isHidden()), `${at}: export again`);
      // Every reason the export state's log line gives has its words.
      for (const box of await page.locator("#view-release input[data-container]").all()) {
        if (await box.isChecked()) await box.click();
      }
      const states = await page.evaluate(() => logRecord.filter((l) => l.includes("export state:")));
      assert.ok(states.some((l) => l.includes("export state: disabled (nothing ticked)")), `${at}: ${states.at(-1)}`);
      assert.ok(!states.some((l) => l.includes("disabled ()")), `${at}: ${states.join(" | ")}`);
      await page.context().close();
    }
  }
});

test("the last apply's account and its shaded change come back with a page that was reloaded", async () => {
  const page = await openSound();
  await moveLow(page, "1.5");
  await moveBand(page, "high", "-2");
  await page.evaluate(() => applyMove());
  await page.waitForFunction(() => byId("progress-sentence").textContent === "Applied");
  const applied = made({ applies: 1, controls: { ...made().controls, low_db: 1.5, high_db: -2 } });
  await deliver(page, "readout", applied);
  const drawn = () => page.evaluate(() => ({
    view: mainFrame.view,
    sentence: byId("progress-sentence").textContent,
    detail: byId("progress-detail").textContent,
    time: byId("progress-time").textContent,
    key: byId("sound-change-key").textContent,
    shaded: soundView.parts.graph.hasChange(),
    area: document.querySelectorAll("#sound-graph path.change").length,
  }));
  const before = await drawn();
  assert.equal(before.sentence, "Applied");
  assert.equal(before.key, "shaded: what apply changed — low +1.5 dB, high −2.0 dB");
  assert.ok(before.shaded && before.area === 1);

  // The page's process ends; the program answers the new page with the state as it stands.
  await page.addInitScript((r) => { window.__answers.readout = r; }, { ...applied, seq: 1 });
  await page.reload();
  await page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin")));
  await page.waitForFunction(() => mainFrame.view === "sound");
  assert.deepEqual(await drawn(), before);

  // Another track shown: the shading is that of the track it was applied on.
  await deliver(page, "readout", secondShown({ seq: 2 }));
  const other = await drawn();
  assert.equal(other.key, "");
  assert.equal(other.shaded, false);
  await page.context().close();
});

// A made track whose own file changed since its master was made: the back-end's error, and its row's words.
const CHANGED_FIRST = `${fixture("readout-made").tracks[0].path} changed since it was analysed: make its master again`;
function changedFirst(change = {}) {
  const r = made({ error: CHANGED_FIRST, ...change });
  r.tracks[0].error = CHANGED_ROW;
  return r;
}
// Every hover and reason of the frame's tabs and keys, and the bar, in one record.
const advice = (page) => page.evaluate(() => ({
  view: mainFrame.view,
  progress: byId("progress-sentence").textContent,
  key: Array.from(byId("key-slot").children).filter((b) => !b.hidden).map((b) => b.id).join(),
  keyOff: Array.from(byId("key-slot").children).some((b) => !b.hidden && b.disabled),
  keyHover: Array.from(byId("key-slot").children).filter((b) => !b.hidden).map((b) => b.title).join(),
  keyReason: byId("key-reason").textContent,
  tracksLamp: byId("tab-tracks").querySelector(".lamp").dataset.lamp,
  hovers: ["tracks", "sound", "release"].map((t) => byId(`tab-${t}`).title),
}));

test("a track whose file changed since its master was made: every word sends the person to make it again, and " +
  "Tracks offers the make", async () => {
  for (const theme of ["dark", "light"]) {
    for (const [suffix, size] of SIZES) {
      const at = `${theme}${suffix}`;
      const page = await openSound(made(), theme, size);
      await answer(page, "apply", { error: CHANGED_FIRST });
      await answer(page, "make_release", null);
      await moveLow(page, "1.5");
      await page.evaluate(() => applyMove());
      await page.waitForFunction(() => soundView.applyFailed !== null);
      await deliver(page, "readout", changedFirst());

      // On Sound: the change is kept, but nothing says that pressing apply would take it.
      const onSound = await advice(page);
      assert.equal(onSound.progress, `apply failed — make this track's master again on Tracks (${CHANGED_FIRST})`,
        at);
      assert.equal(onSound.hovers[2], "not applied yet — make this track's master again on Tracks (low +1.5 dB)", at);
      assert.equal(onSound.keyHover, "make this track's master again on Tracks", at);
      for (const said of [...onSound.hovers, onSound.keyHover, onSound.keyReason]) {
        assert.ok(!/press apply|Nothing changes until you press apply/.test(said), `${at}: ${said}`);
      }

      // On Tracks: the make is the key, and the bar does not send the person to where they are.
      await page.locator("#key-back").click();
      const onTracks = await advice(page);
      assert.equal(onTracks.key, "key-make", at);
      assert.equal(onTracks.keyOff, false, at);
      assert.notEqual(onTracks.tracksLamp, "done", at);
      assert.equal(onTracks.progress, `apply failed — make this track's master again (${CHANGED_FIRST})`, at);
      await shot(page, `remake-tracks-${at}`);
      await page.evaluate(() => { window.__calls.length = 0; });
      await page.locator("#key-make").click();
      assert.ok(await page.evaluate(() => window.__calls.some((c) => c.name === "make_release")), at);

      // Without a change pending (another track shown and back), Tracks still offers the make while the row says
      // its file changed; once the masters are made again, the next step is back.
      await deliver(page, "readout", secondShown({ error: null, tracks: changedFirst().tracks }));
      await deliver(page, "readout", changedFirst({ error: null }));
      assert.equal((await advice(page)).key, "key-make", at);
      await deliver(page, "readout", makingAgain());
      await deliver(page, "readout", made());
      const after = await advice(page);
      assert.equal(after.key, "key-next", at);
      assert.equal(after.tracksLamp, "done", at);
      await page.context().close();
    }
  }
});

test("the last apply's account is said of its own track, and goes once the masters are made again", async () => {
  const page = await openSound();
  await moveLow(page, "1.5");
  await page.evaluate(() => applyMove());
  await page.waitForFunction(() => byId("progress-sentence").textContent === "Applied");
  const applied = () => made({ applies: 1, controls: { ...made().controls, low_db: 1.5 } });
  await deliver(page, "readout", applied());
  const bar = () => page.evaluate(() => [byId("progress-sentence").textContent, byId("progress-detail").textContent]);
  // Each step and what the bar says after it.
  const steps = [
    ["another track shown", () => deliver(page, "readout", secondShown()), ["The masters are ready", null]],
    ["back on the track it was applied on", () => deliver(page, "readout", applied()), ["Applied", "low +1.5 dB"]],
    ["the masters made again", async () => {
      await deliver(page, "readout", makingAgain());
      await deliver(page, "readout", applied());
    }, ["The masters are ready", null]],
  ];
  for (const [what, step, [sentence, detail]] of steps) {
    await step();
    const [said, told] = await bar();
    assert.equal(said, sentence, what);
    if (detail !== null) assert.equal(told, detail, what);
  }
  // A page that comes back does not bring back an apply whose master was made again.
  await page.addInitScript((r) => { window.__answers.readout = r; }, { ...applied(), seq: 1 });
  await page.reload();
  await page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin")));
  assert.equal((await bar())[0], "The masters are ready");
  await page.context().close();
});

test("a change dropped unapplied gives the true reason", async () => {
  // What happened to the change, and the reason the page gives and logs.
  const cases = [
    ["the order changed: the masters are discarded", async (page) => {
      await page.locator("#key-back").click();
      const r = made({ file: null, state: "idle", made: 0, has_master: false, focused: 1 });
      r.tracks = [r.tracks[1], r.tracks[0]].map((t, i) => ({ ...t, index: i, state: "queued", analysed: false }));
      await deliver(page, "readout", r);
    }, "the masters are discarded", "the masters are discarded"],
    ["its apply refused, then another track shown", async (page) => {
      await answer(page, "apply", { error: "the master is gone" });
      await page.evaluate(() => applyMove());
      await page.waitForFunction(() => soundView.applyFailed !== null);
      await deliver(page, "readout", secondShown());
    }, "you switched to another track after its apply failed", "the track changed after its apply failed"],
    ["another track shown while it was being applied", async (page) => {
      // The apply's answer comes after the switch: the back-end kept nothing of it.
      await page.evaluate(() => {
        const answered = invoke;
        window.invoke = (command, args) => (command !== "apply" ? answered(command, args)
          : new Promise((resolve, reject) => {
            window.__failApply = () => reject("the track changed while the controls were applied; nothing was kept");
          }));
      });
      await page.evaluate(() => { window.__applied = applyMove(); });
      await deliver(page, "readout", secondShown({ busy: true, busy_what: "applying the controls" }));
      await page.evaluate(async () => {
        window.__failApply();
        await window.__applied;
      });
    }, "you switched to another track while it was being applied", "the track changed while it was being applied"],
    ["another track shown before apply", async (page) => deliver(page, "readout", secondShown()),
      "you switched to another track before pressing apply", "the track changed before it was applied"],
  ];
  for (const [what, step, reason, logged] of cases) {
    const page = await openSound();
    await moveLow(page, "1.5");
    await step(page);
    assert.equal(await text(page, "#failure-line"),
      `Your change (low +1.5 dB) was not applied and is dropped: ${reason}.`, what);
    assert.ok(await logRecordHas(page, `the pending move (low +1.5 dB) dropped: ${logged}`), what);
    await page.context().close();
  }
});

test("an export's failure is said once: the error's own cell gives way while the bar says it", async () => {
  const page = await openSound();
  await page.locator("#key-next").click();
  await queuePicks(page, FOLDER);
  await page.locator("#x-folder-choose").click();
  await page.waitForFunction(() => !byId("key-export").disabled);
  await page.click("#key-export");
  const full = "cannot write “01 Opening master 24-44.1.wav”: No space left on device; nothing was placed in the " +
    "folder";
  await deliver(page, "readout", made({ state: "exporting", exporting: true }));
  await deliver(page, "readout", made({ error: full }));
  await deliver(page, "export-done", { ...fixture("export-done"), ok: false, error: full, written: [] });
  assert.equal(await text(page, "#progress-sentence"), "The export failed");
  assert.equal(await text(page, "#progress-detail"), full);
  assert.equal(await text(page, "#error-line"), "");
  // Once the export is no longer the window's (a choice changed), the back-end's error has its own cell again.
  await page.locator("#view-release #x-mp3").click();
  assert.equal(await text(page, "#error-line"), `error: ${full}`);
  await page.context().close();
});
