// A track whose file changed since its master was made, end to end in the whole main page, from the back-end's
// own snapshots (page_fixtures): the export refuses it, every view says the one way out, and that way out works.
// Then what stands only while its facts do: the verify line after a touch, "applied in" on another track, and
// the bar's words for a move the limits held.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, answer, deliver, fixture, previewBlock, queuePicks, shot, close } from "./harness.mjs";

after(close);

const SIZES = [["", { width: 1100, height: 760 }], ["-large", { width: 1600, height: 1000 }]];
const FOLDER = "/home/someone/Music/Releases/2026/Night & Day";
const WAY_OUT = "remove it and add it again";
const VERIFIED = { identical: true, max_abs_diff: 0, max_diff_dbfs: null, frames: 154350, seconds: 0.4,
  plan_is_the_analysis: true };
const CHECKED = "Checked: the exported file will be exactly what you hear here, sample for sample " +
  "(whole track, 0.4 s).";

function answers(readout, theme) {
  return { readout, js_log: null, page_size: [16, 39], get_theme: theme, about_info: { platform: "linux" },
    get_preview: previewBlock(), set_selection: null, set_attenuate: [0, -1.47], focus_track: null,
    apply: previewBlock({ gains: [0, -2.0] }), verify: VERIFIED, set_metadata: null, remove_track: null,
    add_tracks: null, make_release: null, export_release: null,
    release_export_names: { names: ["01 Opening master 24-44.1.wav", "02 Closer master 24-44.1.wav"], skipped: [] } };
}

let seq = 1000;
// A snapshot the back-end wrote, changed by `change`, with the next sequence number.
function snap(name, change = {}) {
  const r = structuredClone(fixture(name));
  Object.assign(r, change);
  r.seq = ++seq;
  return r;
}

async function openSound(readout, theme, size) {
  const page = await openMain({ answers: answers(readout, theme), theme, size });
  await page.waitForFunction(() => mainFrame.view === "sound" && previewState().frames > 0);
  await page.evaluate(() => document.documentElement.setAttribute("data-autotest", ""));
  return page;
}

// Everything the page says that a person can read or hover: shown words and every title.
const everySaid = (page) => page.evaluate(() => {
  const out = [];
  for (const el of document.querySelectorAll("body *")) {
    if (el.title) out.push(el.title);
    if (el.closest("[hidden]") || el.closest("#log-drawer")) continue;
    for (const node of el.childNodes) if (node.nodeType === 3 && node.textContent.trim()) out.push(node.textContent);
  }
  return out;
});

const advice = (page) => page.evaluate(() => {
  const key = Array.from(byId("key-slot").children).find((b) => !b.hidden);
  return {
    view: mainFrame.view,
    progress: byId("progress-sentence").textContent,
    warn: byId("progress").classList.contains("warn"),
    key: key.id,
    keyOff: key.disabled,
    keyHover: key.title,
    keyReason: byId("key-reason").textContent,
    lamps: ["tracks", "sound", "release"].map((t) => byId(`tab-${t}`).querySelector(".lamp").dataset.lamp),
    locked: ["tracks", "sound", "release"].map((t) => byId(`tab-${t}`).classList.contains("locked")),
    hovers: ["tracks", "sound", "release"].map((t) => byId(`tab-${t}`).title),
  };
});
const rowState = (page, index) =>
  page.locator(`#tracks-list .tr-row[data-index="${index}"] .tr-state`).textContent();

test("a file changed after its master was made: the refused export, one way out told by every view, and that way " +
  "out taken", async () => {
  const changed = fixture("readout-changed");
  const blocker = changed.to_target_reason;
  // The back-end's own words for the failed track and its blocker.
  assert.equal(changed.tracks[1].state, "failed");
  assert.equal(changed.tracks[1].error, `the file changed since it was analysed: ${WAY_OUT}`);
  assert.match(blocker, new RegExp(`changed since it was analysed — ${WAY_OUT} on Tracks$`));
  assert.equal(changed.to_work_reason, blocker);
  assert.equal(fixture("export-done-changed").ok, false);
  for (const theme of ["dark", "light"]) {
    for (const [suffix, size] of SIZES) {
      const at = `${theme}${suffix}`;
      const page = await openSound(snap("readout-held"), theme, size);
      await page.locator("#key-next").click();
      await queuePicks(page, FOLDER);
      await page.locator("#x-folder-choose").click();
      await page.waitForFunction(() => !byId("key-export").disabled);
      await page.locator("#key-export").click();
      await page.waitForFunction(() => window.__calls.some((c) => c.name === "export_release"));
      await deliver(page, "readout", snap("readout-held", { state: "exporting", exporting: true }));
      await deliver(page, "export-done", fixture("export-done-changed"));
      await deliver(page, "readout", snap("readout-changed"));

      // Export: the key is off and says the way out; the bar says it, warned; Sound cannot be reached past it.
      const onExport = await advice(page);
      assert.equal(onExport.view, "release", at);
      assert.equal(onExport.key, "key-export", at);
      assert.equal(onExport.keyOff, true, at);
      assert.equal(onExport.keyReason, blocker, at);
      assert.equal(onExport.progress, blocker, at);
      assert.equal(onExport.warn, true, at);
      assert.notEqual(onExport.lamps[2], "done", at);
      await shot(page, `changed-refused-export-${at}`);

      // Tracks: the row says it, the make is off with the same words, and nothing offers the next step.
      await page.locator("#tab-tracks").click();
      const onTracks = await advice(page);
      assert.equal(onTracks.view, "tracks", at);
      assert.equal(onTracks.key, "key-make", at);
      assert.equal(onTracks.keyOff, true, at);
      assert.equal(onTracks.keyReason, blocker, at);
      // Said on Tracks itself, it does not send the person there.
      assert.equal(onTracks.progress, blocker.replace(/ on Tracks$/, ""), at);
      assert.equal(onTracks.warn, true, at);
      assert.notEqual(onTracks.lamps[0], "done", at);
      assert.deepEqual(onTracks.locked.slice(1), [true, true], at);
      assert.equal(onTracks.hovers[1], blocker, at);
      assert.ok((await rowState(page, 1)).includes(WAY_OUT), at);
      for (const said of await everySaid(page)) {
        assert.ok(!/master again|make its|press apply again/.test(said), `${at}: ${said}`);
      }
      await shot(page, `changed-refused-tracks-${at}`);

      // The person shows the changed track: the back-end looks at its file, and the track stays failed.
      await page.locator('#tracks-list .tr-row[data-index="1"] .tr-name').click();
      await page.waitForFunction(() => window.__calls.some((c) => c.name === "focus_track"));
      const focused = snap("readout-changed-focused");
      assert.equal(focused.tracks[1].state, "failed", at);
      await deliver(page, "readout", focused);
      assert.equal((await advice(page)).progress, focused.to_target_reason.replace(/ on Tracks$/, ""), at);

      // The way out: remove it, add it again, make the masters.
      await page.locator('#tracks-list .tr-row[data-index="1"] [data-action="remove"]').click();
      const question = page.locator('#tracks-list [data-action="remove-yes"]');
      if (await question.count()) await question.click();
      await page.waitForFunction(() => window.__calls.some((c) => c.name === "remove_track" && c.args.index === 1));
      await deliver(page, "readout", snap("readout-changed-removed"));
      await deliver(page, "readout", snap("readout-changed-readded"));
      const readded = await advice(page);
      assert.equal(readded.key, "key-make", at);
      assert.equal(readded.keyOff, false, at);
      assert.ok(!readded.progress.includes(WAY_OUT), at);
      await page.locator("#key-make").click();
      await page.waitForFunction(() => window.__calls.some((c) => c.name === "make_release"));
      await deliver(page, "readout", snap("readout-changed-remade"));
      await page.locator("#tab-tracks").click();
      const remade = await advice(page);
      assert.equal(remade.key, "key-next", at);
      assert.equal(remade.progress, "The masters are ready", at);
      assert.deepEqual(remade.locked, [false, false, false], at);
      assert.ok(!(await rowState(page, 1)).includes(WAY_OUT), at);
      await shot(page, `changed-way-out-${at}`);
      await page.context().close();
    }
  }
});

test("the verify line goes once the checked track is found failed when it is shown again", async () => {
  const page = await openSound(snap("readout-made"), "dark", SIZES[0][1]);
  await page.evaluate(() => runVerify());
  const line = () => page.locator("#sound-verify-line").textContent();
  await page.waitForFunction((want) => byId("sound-verify-line").textContent === want, CHECKED);
  // Its file touched, another track shown and back: the back-end finds the change at the focus.
  const other = snap("readout-made", { focused: 1, file: fixture("readout-made").tracks[1].path });
  await deliver(page, "readout", other);
  const back = snap("readout-made");
  back.tracks[0].state = "failed";
  back.tracks[0].error = `the file changed since it was analysed: ${WAY_OUT}`;
  await deliver(page, "readout", back);
  assert.equal(await line(), "");
  await page.context().close();
});

// Sound on the release made toward the dark reference, with Mid raised and applied: the back-end's held state.
async function appliedMid(held) {
  const page = await openSound(snap("readout-dark"), "dark", SIZES[0][1]);
  const field = page.locator("#sound-mid");
  await field.fill(String(held.controls.mid_db));
  await field.blur();
  await page.evaluate(() => applyMove());
  await page.waitForFunction(() => byId("progress-sentence").textContent === "Applied");
  await deliver(page, "readout", snap("readout-held"));
  return page;
}

test("the bar's applied words tell what the limits held of a move", async () => {
  const held = fixture("readout-held");
  const page = await appliedMid(held);
  const said = () => page.evaluate(() => ({
    sentence: byId("progress-sentence").textContent,
    detail: byId("progress-detail").textContent,
    explained: byId("explain-line").textContent,
  }));
  const applied = await said();
  assert.match(applied.explained, /^applied in \d+\.\d s/);
  // The held figure, as the Adjust column tells it, in the bar's own words.
  const moved = /the master's mid moved (\S+) dB/.exec(held.bands_held_words)[1].replace("-", "\u2212");
  assert.equal(applied.detail, `mid +${held.controls.mid_db.toFixed(1)} dB, held to ${moved} dB`);
  await page.context().close();
});

test("\"applied in\" goes from the explanation line once another track is shown", async () => {
  const held = fixture("readout-held");
  const dark = fixture("readout-dark");
  const page = await appliedMid(held);
  const said = () => page.evaluate(() => ({
    sentence: byId("progress-sentence").textContent,
    explained: byId("explain-line").textContent,
  }));
  assert.match((await said()).explained, /^applied in \d+\.\d s/);

  // Another track shown: neither the bar nor the explanation line speaks of that apply.
  await deliver(page, "readout", snap("readout-held", { focused: 1, file: dark.tracks[1].path, applies: held.applies }));
  const other = await said();
  assert.ok(!other.explained.includes("applied in"), other.explained);
  assert.notEqual(other.sentence, "Applied");
  await page.context().close();
});

// Whether the clock in each row's state cell ("· 21.0 s") stands on one line with its unit, at the window's
// minimum and larger, while the masters are made.
test("a row's clock never breaks from its unit", async () => {
  for (const theme of ["dark", "light"]) {
    for (const [suffix, size] of SIZES) {
      const at = `${theme}${suffix}`;
      const making = snap("readout-queued", { state: "making", making: true, busy: true, running: 2,
        busy_what: "making 2 tracks", busy_reason: "the masters are being made; the rest of the window waits until they are" });
      making.tracks.forEach((t, i) => Object.assign(t, { state: "analysing", seconds: 21.04 + i,
        stage: i === 0 ? "limiter" : "multiband", error: "the source clips at +0.4 dBTP" }));
      const page = await openMain({ answers: answers(making, theme), theme, size });
      await page.waitForFunction(() => document.querySelectorAll("#tracks-list .tr-row").length === 2);
      const broken = await page.evaluate(() => {
        const out = [];
        for (const cell of document.querySelectorAll("#tracks-list .tr-state-words")) {
          const node = cell.firstChild;
          const at = node && node.textContent.search(/\d+\.\d/);
          if (!node || at < 0) {
            out.push(`no clock in “${cell.textContent}”`);
            continue;
          }
          const range = document.createRange();
          range.setStart(node, Math.max(0, at - 2));
          range.setEnd(node, node.textContent.length);
          const tops = new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top)));
          if (tops.size > 1) out.push(`“${cell.textContent}” breaks its clock over ${tops.size} lines`);
        }
        return out;
      });
      assert.deepEqual(broken, [], at);

      // The two choosers, both off while the masters are made, look alike, their words legible on their face,
      // and unlike an enabled button.
      await page.waitForFunction(() => ["tracks-choose-files", "tracks-choose-folder"]
        .every((id) => byId(id).disabled && byId(id).getAnimations().length === 0));
      const looks = await page.evaluate(() => {
        const rgb = (text) => text.match(/[\d.]+/g).slice(0, 4).map(Number);
        const luminance = ([r, g, b]) => [r, g, b].map((v) => v / 255)
          .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
          .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
        const look = (id) => {
          const s = getComputedStyle(byId(id));
          // What the words stand on: the button's own face, else the first face behind it.
          let face = byId(id);
          while (face && (rgb(getComputedStyle(face).backgroundColor)[3] ?? 1) === 0) face = face.parentElement;
          const [a, b] = [luminance(rgb(s.color)), luminance(rgb(getComputedStyle(face).backgroundColor))];
          return { disabled: byId(id).disabled, color: s.color, background: s.backgroundColor, border: s.borderColor,
            contrast: Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 10) / 10 };
        };
        return { files: look("tracks-choose-files"), folder: look("tracks-choose-folder") };
      });
      assert.equal(looks.files.disabled && looks.folder.disabled, true, at);
      assert.deepEqual(looks.files, looks.folder, at);
      assert.ok(looks.files.contrast >= 3, `${at}: ${JSON.stringify(looks.files)}`);
      await shot(page, `row-clock-${at}`);
      await page.context().close();

    }
  }
});

// The profile list's "—" stands only for no profile yet: never a choice, and gone from the list once one is chosen.
test("the profile list never offers its blank entry", async () => {
  const page = await openSound(snap("readout-made"), "dark", SIZES[0][1]);
  const options = () => page.evaluate(() =>
    Array.from(byId("target-profile").options).map((o) => ({ value: o.value, offered: !o.disabled && !o.hidden })));
  assert.ok((await options()).length > 1);
  assert.deepEqual((await options()).filter((o) => o.value === ""), []);
  await deliver(page, "readout", snap("readout-made", { profile: null }));
  assert.deepEqual((await options()).filter((o) => o.value === ""), [{ value: "", offered: false }]);
  assert.equal(await page.evaluate(() => byId("target-profile").value), "");
  await deliver(page, "readout", snap("readout-made"));
  assert.deepEqual((await options()).filter((o) => o.value === ""), []);
  await page.context().close();
});
