// The bottom bar with the longest sentences it can show, on each view, at the window's minimum and larger, in both
// themes: no cell or button drawn over another, nothing drawn outside the bar or its row, every shown cell readable
// in part, and a cut sentence whole in its hover. Pictures of the bar land in build/artefacts/ui/
// (bottombar-<state>-<theme>[-large].png).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, fixture, deliver, previewBlock, queuePicks, shot, close } from "./harness.mjs";

after(close);

const SIZES = [["", { width: 1100, height: 760 }], ["-large", { width: 1600, height: 1000 }]];
const THEMES = ["dark", "light"];
const VIEWS = ["tracks", "sound", "release"];

// The longest words each cell is given: paths as deep as a person's music folder, names as long as a club mix's.
const LONG_MIX = "/home/someone/Music/Releases/2026/Night & Day (deluxe edition)/final mixes/" +
  "03 A Title That Runs On and On (extended club mix) v7.wav";
const LONG_REFERENCE = "/home/someone/Music/References/the records we keep coming back to/" +
  "The Reference Everyone Asks For (2011 remaster, side B).mp3";
const LONG_FOLDER = "Night & Day (deluxe edition) — the masters for every shop and the vinyl cut, 2026";
const CHANGED = `${LONG_MIX} changed since it was analysed: make its master again`;
const NOT_AUDIO = `cannot read ${LONG_REFERENCE}: not an audio file this program reads (WAV, AIFF, AIFF-C or FLAC)`;
const UNREADABLE = "03 A Title That Runs On and On (extended club mix) v7.wav, 04 The Other Long One (dub).wav " +
  "could not be read — remove them on Tracks";
const NO_SPACE = `cannot write ${LONG_MIX.replace(".wav", " master 24-48.flac")}: No space left on device; ` +
  "nothing was placed in the folder";
const MAKING_REASON = "the masters are being made; the rest of the window waits until they are";

let seq = 9000;
function snapshot(name, change = {}) {
  const r = structuredClone(fixture(name));
  Object.assign(r, change);
  r.seq = ++seq;
  return r;
}

async function openBar(theme, size, readout, extra = {}) {
  const answers = {
    readout, js_log: null, page_size: [0, 0], get_theme: theme, about_info: { platform: "linux" },
    get_preview: previewBlock(), set_selection: null, set_attenuate: [0, -1.5], focus_track: null,
    release_export_names: { names: [], skipped: [] }, export_release: null, ...extra,
  };
  const page = await openMain({ answers, theme, size });
  await page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin")));
  await page.evaluate(() => document.documentElement.setAttribute("data-autotest", ""));
  return page;
}

// Each state of the bar with its longest words: a name, the view it is seen on first, and how to get there.
const STATES = [
  ["no-master", "tracks", async (theme, size) => {
    // No master yet, a reference that could not be read, and the make's key off for unreadable tracks.
    const page = await openBar(theme, size, snapshot("readout-queued", { error: `reference: ${NOT_AUDIO}`,
      to_target_reason: UNREADABLE }));
    await page.evaluate((s) => pageFailure(s), `The reference was not set: ${NOT_AUDIO}`);
    return page;
  }],
  ["making", "tracks", async (theme, size) => {
    const queued = snapshot("readout-queued");
    const page = await openBar(theme, size, queued);
    const making = snapshot("readout-queued", { making: true, state: "making", running: 1, queue_seconds: 754.2,
      queue_remaining_s: 3100, busy: true, busy_what: "making the masters", busy_reason: MAKING_REASON,
      moves_reason: "available when the masters are made", error: `reference: ${NOT_AUDIO}` });
    making.tracks[0].display = LONG_MIX.split("/").pop();
    Object.assign(making.tracks[0], { state: "analysing", stage: "limiter", fraction: 0.6, pass: 1, seconds: 2.5 });
    await deliver(page, "readout", making);
    await deliver(page, "track_peaks", { ...fixture("track-peaks"), kind: "source" });
    await page.waitForFunction(() => !byId("progress-strips").hidden);
    await page.evaluate((s) => pageFailure(s), `stop: ${NOT_AUDIO}`);
    return page;
  }],
  ["apply-failed", "sound", async (theme, size) => {
    // An apply the back-end refused because the track's file changed on disk, its error in its own cell too.
    const made = snapshot("readout-made");
    const page = await openBar(theme, size, made, { apply: { error: CHANGED } });
    await page.waitForFunction(() => mainFrame.view === "sound" && previewState().frames > 0);
    await page.fill("#sound-low", "1.5");
    await page.locator("#sound-low").dispatchEvent("change");
    await page.evaluate(() => applyMove());
    await page.waitForFunction(() => !soundView.applying && byId("progress").classList.contains("warn"));
    await deliver(page, "readout", snapshot("readout-made", { error: CHANGED }));
    await page.evaluate((s) => pageFailure(s), `The reference was not set: ${NOT_AUDIO}`);
    return page;
  }],
  ["pending", "release", async (theme, size) => {
    // Every control moved and not applied: the longest move words, and on Export the key's longest reason.
    const made = snapshot("readout-made");
    const names = made.tracks.map((t) => `${t.export_base} 24-44.1.wav`);
    const page = await openBar(theme, size, made, { release_export_names: { names, skipped: [] } });
    await page.waitForFunction(() => mainFrame.view === "sound" && previewState().frames > 0);
    await page.evaluate(() => byId("loudness-knob").dispatchEvent(new CustomEvent("morva-knob:change",
      { bubbles: true, detail: { value: mainFrame.readout.base_lufs - 1.5 } })));
    for (const [band, db] of [["low", "1.5"], ["mid", "-2.5"], ["high", "3"]]) {
      await page.fill(`#sound-${band}`, db);
      await page.locator(`#sound-${band}`).dispatchEvent("change");
    }
    await page.evaluate(() => showView("release", "the test"));
    await queuePicks(page, `/home/someone/Music/Releases/2026/${LONG_FOLDER}`);
    await page.click("#x-folder-choose");
    await page.waitForFunction(() => byId("key-reason").textContent.startsWith("not applied yet"));
    await page.evaluate((s) => pageFailure(s), `list: ${NOT_AUDIO}`);
    return page;
  }],
  ["exported", "release", async (theme, size) => {
    const made = snapshot("readout-made");
    const names = made.tracks.map((t) => `${t.export_base} 24-44.1.wav`);
    const page = await openBar(theme, size, made, { release_export_names: { names, skipped: [] },
      show_exported_folder: { error: NO_SPACE } });
    await page.waitForFunction(() => mainFrame.view === "sound");
    await exportOnce(page, { ...fixture("export-done"), folder: LONG_FOLDER });
    await page.waitForFunction(() => !byId("key-finder").hidden);
    await page.evaluate((s) => pageFailure(s), `show in folder: ${NO_SPACE}`);
    return page;
  }],
  ["export-failed", "release", async (theme, size) => {
    const made = snapshot("readout-made", { error: NO_SPACE });
    const names = made.tracks.map((t) => `${t.export_base} 24-44.1.wav`);
    const page = await openBar(theme, size, made, { release_export_names: { names, skipped: [] } });
    await page.waitForFunction(() => mainFrame.view === "sound");
    await exportOnce(page, { ...fixture("export-done"), ok: false, error: NO_SPACE, written: [] });
    await page.waitForFunction(() => byId("progress-sentence").textContent === "The export failed");
    await page.evaluate((s) => pageFailure(s), `list: ${NOT_AUDIO}`);
    return page;
  }],
];

// An export from the Export view into a long folder, ended by `done`.
async function exportOnce(page, done) {
  await page.evaluate(() => showView("release", "the test"));
  await queuePicks(page, `/home/someone/Music/Releases/2026/${LONG_FOLDER}`);
  await page.click("#x-folder-choose");
  await page.waitForFunction(() => exportView.planned !== null && !byId("key-export").disabled);
  await page.click("#key-export");
  await page.waitForFunction(() => exportView.run && exportView.run.live);
  await deliver(page, "export-done", done);
  await page.waitForFunction(() => exportView.run.done !== null);
}

// What is wrong with the bottom bar as drawn, in words. A cell's drawn area is its box and its words, clipped by
// itself and by every box around it that clips: words that run past a box that does not clip are drawn all the same.
function barProblems() {
  const bar = document.getElementById("bottombar");
  const row = bar.querySelector(".bar-row");
  const out = [];
  const rect = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
  const clip = (a, b) => ({ left: Math.max(a.left, b.left), right: Math.min(a.right, b.right),
    top: Math.max(a.top, b.top), bottom: Math.min(a.bottom, b.bottom) });
  const empty = (r) => r.right - r.left <= 0 || r.bottom - r.top <= 0;
  const join = (a, b) => (empty(a) ? b : empty(b) ? a : { left: Math.min(a.left, b.left),
    right: Math.max(a.right, b.right), top: Math.min(a.top, b.top), bottom: Math.max(a.bottom, b.bottom) });
  const clips = (el) => getComputedStyle(el).overflowX !== "visible" || getComputedStyle(el).overflowY !== "visible";
  const words = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return rect(range.getBoundingClientRect());
  };
  const laidOut = (el) => !el.closest("[hidden]") && getComputedStyle(el).display !== "none" &&
    getComputedStyle(el).visibility !== "hidden";
  // The cells of the first row and the second; words cells are those a sentence is written in.
  const firstRow = ["progress-dot", "progress-sentence", "progress-strips", "progress-time", "progress-detail",
    "progress-fill", "error-line", "failure-line", "key-reason", "key-back", ...[...document.querySelectorAll(
      "#key-slot .key")].map((k) => k.id)];
  const wordCells = ["progress-sentence", "progress-detail", "error-line", "failure-line", "key-reason",
    "explain-line"];
  const given = [...firstRow, "explain-line"].map((id) => document.getElementById(id)).filter(laidOut);
  // A cell that has words to say but no room at all says nothing: the worst cut of all.
  for (const el of given) {
    if (el.textContent.trim() !== "" && empty(rect(el.getBoundingClientRect()))) {
      out.push(`#${el.id} “${el.textContent.trim().slice(0, 40)}” has no room at all`);
    }
  }
  const cells = given.filter((el) => !empty(rect(el.getBoundingClientRect()))).map((el) => {
    const box = rect(el.getBoundingClientRect());
    const text = el.textContent.trim() !== "" ? words(el) : { left: 0, right: 0, top: 0, bottom: 0 };
    let drawn = join(box, clips(el) ? clip(text, box) : text);
    for (let at = el.parentElement; at && at !== document.body; at = at.parentElement) {
      if (clips(at)) drawn = clip(drawn, rect(at.getBoundingClientRect()));
    }
    return { el, id: el.id, box, text, drawn };
  });
  const barBox = rect(bar.getBoundingClientRect());
  const rowBox = rect(row.getBoundingClientRect());
  const px = (r) => `${Math.round(r.left)}…${Math.round(r.right)} × ${Math.round(r.top)}…${Math.round(r.bottom)}`;
  const within = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 &&
    r.bottom <= box.bottom + 0.5;
  for (const c of cells) {
    if (!within(c.drawn, barBox)) out.push(`#${c.id} drawn outside the bar (${px(c.drawn)} in ${px(barBox)})`);
    else if (firstRow.includes(c.id) && !within(c.drawn, rowBox)) {
      out.push(`#${c.id} drawn outside the first row (${px(c.drawn)} in ${px(rowBox)})`);
    }
  }
  for (let i = 0; i < cells.length; i += 1) {
    for (let j = i + 1; j < cells.length; j += 1) {
      const both = clip(cells[i].drawn, cells[j].drawn);
      if (both.right - both.left > 0.5 && both.bottom - both.top > 0.5) {
        out.push(`#${cells[i].id} and #${cells[j].id} overlap (${px(both)})`);
      }
    }
  }
  for (const c of cells) {
    const full = c.el.textContent.trim();
    if (full === "") continue;
    const seen = clip(c.text, c.drawn);
    const width = empty(seen) ? 0 : seen.right - seen.left;
    const cut = width < c.text.right - c.text.left - 0.5 || seen.bottom - seen.top < c.text.bottom - c.text.top - 0.5 ||
      c.el.scrollWidth > c.el.clientWidth || c.el.scrollHeight > c.el.clientHeight + 1;
    // The buttons and the time are never cut; a sentence may be, with a "…" and its whole text as its hover.
    if (!wordCells.includes(c.id)) {
      if (cut) out.push(`#${c.id} “${full}” is cut`);
      continue;
    }
    // A cut cell still says something: a few words at least, never a lone "…".
    if (width < Math.min(60, c.text.right - c.text.left - 0.5)) {
      out.push(`#${c.id} “${full.slice(0, 40)}” squeezed to ${Math.round(width)} px`);
    }
    if (cut && c.el.getAttribute("title") !== full) {
      out.push(`#${c.id} is cut and its hover is “${c.el.getAttribute("title")}”, not the whole “${full}”`);
    }
    if (cut && getComputedStyle(c.el).textOverflow !== "ellipsis") out.push(`#${c.id} is cut without a “…”`);
  }
  return out;
}

test("the bottom bar with its longest sentences, on each view, at both sizes and in both themes: nothing covers " +
  "anything, nothing is drawn outside it, a cut sentence is whole in its hover", async () => {
  const found = [];
  for (const theme of THEMES) {
    for (const [suffix, size] of SIZES) {
      for (const [state, home, open] of STATES) {
        const page = await open(theme, size);
        for (const view of [home, ...VIEWS.filter((v) => v !== home)]) {
          await page.evaluate((v) => showView(v, "the test"), view);
          if (view === home) await shot(page, `bottombar-${state}-${theme}${suffix}`, "#bottombar");
          const problems = await page.evaluate(barProblems);
          found.push(...problems.map((p) => `${state} on ${view}, ${theme}, ${size.width} × ${size.height}: ${p}`));
        }
        await page.context().close();
      }
    }
  }
  assert.deepEqual(found, []);
});
