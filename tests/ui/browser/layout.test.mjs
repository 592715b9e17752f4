// One layout pass over the main window's views, the log drawer and the small windows, at the window's minimum
// (1100 × 760) and at a larger size, in both themes: nothing cut that has room, columns under their headers,
// nothing outside the window, native controls drawn for the theme. Pictures of each state land in
// build/artefacts/ui/ (layout-<state>-<theme>[-large].png).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { openMain, openPart, fixture, deliver, shot, close, previewBlock, queuePicks, UI_DIR } from "./harness.mjs";

after(close);

const SIZES = [["", { width: 1100, height: 760 }], ["-large", { width: 1600, height: 1000 }]];
const THEMES = ["dark", "light"];

let seq = 5000;
function snapshot(name, change = {}) {
  const r = structuredClone(fixture(name));
  Object.assign(r, change);
  r.seq = ++seq;
  return r;
}

// What is wrong with the layout of the shown page, in words: text cut although its box could hold it, a button
// cut or on two lines, anything that reaches past the window's edge, a field whose words do not fit.
function layoutProblems() {
  const problems = [];
  const name = (el) => (el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`) +
    ` “${(el.value || el.textContent || "").trim().slice(0, 40)}”`;
  const visible = (el) => {
    if (el.closest("[hidden]")) return false;
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return box.width > 0 && box.height > 0 && style.visibility !== "hidden" && style.display !== "none";
  };
  // Cut on purpose: the explanation line shows the whole sentence as its hover, the folder chip is fitted by
  // cutting its path from the start, the track choice's face ends in "…" (its list holds the whole names).
  const cutByDesign = (el) => el.closest("#explain-line, #x-folder, #sound-choice-face");
  for (const el of document.querySelectorAll("body *")) {
    if (!visible(el) || el.children.length > 0 && el.tagName !== "BUTTON") continue;
    const style = getComputedStyle(el);
    const cuts = style.overflowX !== "visible" || style.textOverflow === "ellipsis";
    if (cuts && el.scrollWidth > el.clientWidth && !cutByDesign(el) && el.tagName !== "PRE" &&
        el.tagName !== "CANVAS" && el.tagName !== "SELECT") {
      problems.push(`cut: ${name(el)} (${el.scrollWidth} in ${el.clientWidth})`);
    }
    if (el.tagName === "BUTTON") {
      const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.3;
      if (el.clientHeight > 2.2 * line && style.whiteSpace !== "nowrap" && el.textContent.trim().length > 0 &&
          el.scrollHeight > el.clientHeight + 1) problems.push(`wrapped: ${name(el)}`);
    }
  }
  for (const el of document.querySelectorAll("#window *, main *, body > *")) {
    if (!visible(el)) continue;
    const box = el.getBoundingClientRect();
    if (box.right > innerWidth + 0.5 || box.bottom > innerHeight + 0.5 || box.left < -0.5) {
      problems.push(`outside the window: ${name(el)} (${Math.round(box.left)}…${Math.round(box.right)} × ` +
        `${Math.round(box.top)}…${Math.round(box.bottom)})`);
    }
  }
  for (const field of document.querySelectorAll("input[type=text]")) {
    if (visible(field) && field.value && field.scrollWidth > field.clientWidth + 1) {
      problems.push(`field cut: ${name(field)}`);
    }
  }
  // Columns under their headers: the list's cells start where the header's do.
  const head = document.getElementById("tracks-head");
  if (head && visible(head)) {
    const heads = [...head.children].map((c) => c.getBoundingClientRect());
    for (const row of document.querySelectorAll("#tracks-list .tr-row")) {
      [...row.children].forEach((cell, i) => {
        if (heads[i] && visible(cell) && Math.abs(cell.getBoundingClientRect().left - heads[i].left) > 1) {
          problems.push(`column ${i} of ${name(row)} is not under its header`);
        }
        const box = cell.getBoundingClientRect();
        for (const inner of cell.children) {
          const at = inner.getBoundingClientRect();
          if (visible(inner) && (at.left < box.left - 0.5 || at.right > box.right + 0.5)) {
            problems.push(`spills out of column ${i}: ${name(inner)}`);
          }
        }
      });
    }
  }
  return problems;
}

async function problems(page, what) {
  return (await page.evaluate(layoutProblems)).map((p) => `${what}: ${p}`);
}

// The look of native controls follows the theme shown.
async function nativeScheme(page) {
  return page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
}

async function mainPage(theme, size, readout, extra = {}) {
  const answers = {
    readout, js_log: null, page_size: [0, 0], get_theme: theme, about_info: { version: "1.0.0", platform: "linux" },
    get_preview: previewBlock({ frames: 44100, gains: [0, -1.5] }), set_selection: null, set_attenuate: [0, -1.5],
    focus_track: null, apply: previewBlock({ frames: 44100, gains: [0, -2.0] }), set_metadata: null,
    release_export_names: { names: [], skipped: [] }, verify: { identical: true, max_abs_diff: 0,
      max_diff_dbfs: null, frames: 154350, seconds: 0.4, plan_is_the_analysis: true }, ...extra,
  };
  const page = await openMain({ answers, theme, size });
  await page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin")));
  await page.evaluate(() => document.documentElement.setAttribute("data-autotest", ""));
  return page;
}

test("the views at the window's minimum and larger, in both themes: nothing cut, nothing outside", async () => {
  const found = [];
  for (const theme of THEMES) {
    for (const [suffix, size] of SIZES) {
      const at = (state) => `${state} ${theme}${suffix}`;
      const picture = (page, state) => shot(page, `layout-${state}-${theme}${suffix}`);

      // Tracks, empty.
      let page = await mainPage(theme, size, snapshot("readout-empty"));
      assert.equal(await nativeScheme(page), theme);
      await picture(page, "tracks-empty");
      found.push(...await problems(page, at("tracks empty")));
      await page.context().close();

      // Tracks listed, then while the masters are made (a long name, a running row with its strip).
      const queued = snapshot("readout-queued");
      queued.tracks[1].display = "02 Closer (club mix, 2026).wav";
      page = await mainPage(theme, size, queued);
      await page.waitForFunction(() => document.querySelectorAll("#tracks-list .tr-row").length === 2);
      await picture(page, "tracks-listed");
      found.push(...await problems(page, at("tracks listed")));
      const making = snapshot("readout-queued", { making: true, state: "making", running: 1, queue_seconds: 4.2,
        queue_remaining_s: 12, busy: true, busy_what: "making the masters",
        busy_reason: "the masters are being made; the rest of the window waits until they are",
        moves_reason: "available when the masters are made" });
      making.tracks[1].display = queued.tracks[1].display;
      Object.assign(making.tracks[0], { state: "analysing", stage: "limiter", fraction: 0.6, pass: 1, seconds: 2.5 });
      await deliver(page, "readout", making);
      await deliver(page, "track_peaks", { ...fixture("track-peaks"), kind: "source" });
      await page.waitForFunction(() => !byId("progress-strips").hidden);
      await picture(page, "tracks-making");
      found.push(...await problems(page, at("tracks making")));
      await page.context().close();

      // Sound: before and after an apply of moved bands.
      const made = snapshot("readout-made");
      page = await mainPage(theme, size, made);
      await page.waitForFunction(() => mainFrame.view === "sound" && previewState().frames > 0);
      await deliver(page, "waveforms", fixture("waveforms"));
      await picture(page, "sound-before");
      found.push(...await problems(page, at("sound before")));
      await page.fill("#sound-low", "1.5");
      await page.locator("#sound-low").dispatchEvent("change");
      await page.fill("#sound-high", "-2");
      await page.locator("#sound-high").dispatchEvent("change");
      await page.evaluate(() => applyMove());
      await page.waitForFunction(() => byId("progress-sentence").textContent === "Applied");
      await deliver(page, "readout", snapshot("readout-made", { controls: { ...made.controls, low_db: 1.5,
        high_db: -2 } }));
      await page.locator("#sound-verify").click();
      await page.waitForFunction(() => byId("sound-verify-line").textContent.startsWith("Checked"));
      await picture(page, "sound-after");
      found.push(...await problems(page, at("sound after")));

      // Export, filled: a folder, the planned names, a long file name, the export's own lines.
      const names = made.tracks.map((t) => `${t.export_base} 24-44.1.wav`);
      await page.evaluate((n) => { window.__answers.release_export_names = { names: n, skipped: [] }; }, names);
      await page.locator("#key-next").click();
      await queuePicks(page, "/home/someone/Music/Releases/2026/Night & Day");
      await page.locator("#x-folder-choose").click();
      await page.waitForFunction(() => !byId("key-export").disabled);
      await deliver(page, "readout", snapshot("readout-exporting"));
      await deliver(page, "export-progress", fixture("export-progress"));
      await deliver(page, "readout", snapshot("readout-made", { controls: { ...made.controls, low_db: 1.5,
        high_db: -2 } }));
      await deliver(page, "export-done", fixture("export-done"));
      await page.waitForFunction(() => !byId("key-finder").hidden);
      await picture(page, "export-filled");
      found.push(...await problems(page, at("export filled")));

      // The log drawer, open over the Export view.
      await page.locator("#log-button").click();
      await picture(page, "log-open");
      found.push(...await problems(page, at("log open")));
      await page.context().close();
    }
  }
  assert.deepEqual(found, []);
});

// The small windows at their own sizes, each served as the shell serves it.
async function smallPage(name, theme, size, answers) {
  const page = await openPart({ answers: { get_theme: theme, js_log: null, ...answers }, size, theme });
  await page.route(`http://ui.test/${name}.html`, (route) => route.fulfill({ status: 200, contentType: "text/html",
    body: readFileSync(join(UI_DIR, `${name}.html`)) }));
  await page.goto(`http://ui.test/${name}.html`);
  return page;
}

test("settings and about, in both themes: nothing cut, native controls drawn for the theme", async () => {
  const found = [];
  for (const theme of THEMES) {
    let page = await smallPage("settings", theme, { width: 400, height: 300 }, {
      get_jobs: { setting: null, default: 2, cores: 8, by_cores: 2, memory: 3, share: 30, env: null } });
    await page.waitForFunction(() => document.getElementById("jobs").options.length > 0);
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    assert.equal(await nativeScheme(page), theme);
    await shot(page, `layout-settings-${theme}`);
    found.push(...await problems(page, `settings ${theme}`));
    await page.context().close();
    page = await smallPage("about", theme, { width: 440, height: 300 }, {
      about_info: { version: "1.0.0", build: "dev 2026-12-14", platform: "linux" } });
    await page.waitForFunction(() => document.getElementById("version").textContent !== "");
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await shot(page, `layout-about-${theme}`);
    found.push(...await problems(page, `about ${theme}`));
    await page.context().close();
  }
  assert.deepEqual(found, []);
});


// A release of three mixes whose names differ only near their ends, made, with one track's changes and an
// uneven album: the words that are longest where the window is narrowest.
function threeMixes(change = {}) {
  const r = snapshot("readout-made", change);
  const [one, two] = r.tracks;
  const row = (base, i, extra) => ({ ...structuredClone(i === 0 ? one : two), index: i,
    display: `${base}.wav`, path: `/home/someone/mixes/${base}.wav`, export_base: `0${i + 1} ${base} master`, ...extra });
  r.tracks = [row("mix01-2444", 0, { landed_lufs: -18.95, predicted_lufs: -18.95, adjustments: "low +1.5 dB" }),
    row("mix02-2444", 1, { landed_lufs: -14.2 }), row("mix03-2444", 2, { landed_lufs: null, predicted_lufs: -16.07 })];
  r.made = 3;
  r.release = { ...r.release, tracks: 3, analysed: 3, spread_db: 4.75, acceptance_db: 1,
    sentence: "The album is set at -18.9 LUFS." };
  return r;
}

// How far a point's label may stand from its point (its gap, CSS px): beside it, as the graph places it.
const kLabelNearPx = 8;

// The checks of the layout's own promises, in the page: each a sentence of what is wrong.
function fitProblems(which) {
  const out = [];
  const box = (el) => el.getBoundingClientRect();
  const shown = (el) => el && !el.closest("[hidden]") && box(el).width > 0;
  if (which.includes("tracks")) {
    // The loudness column never runs into the state column, and says its words whole.
    for (const row of document.querySelectorAll("#tracks-list .tr-row")) {
      const land = row.querySelector(".tr-land");
      const state = row.querySelector(".tr-state");
      const words = state.querySelector(".tr-state-words");
      if (land.scrollWidth > land.clientWidth) out.push(`landing cut: “${land.textContent}”`);
      if (box(land).right > box(state).left + 0.5) out.push(`landing “${land.textContent}” runs into the state column`);
      if (words && (box(words).left < box(state).left - 0.5 || box(words).right > box(state).right + 0.5)) {
        out.push(`state words “${words.textContent}” outside their column`);
      }
    }
    // The album's note is said in plain words: red is for problems.
    const release = document.getElementById("tracks-release");
    const warn = getComputedStyle(document.getElementById("tracks-add-refusal")).color;
    if (!release.textContent.includes("That is fine if you meant it")) out.push("no uneven-album note to look at");
    if (release.classList.contains("warn") || getComputedStyle(release).color === warn) {
      out.push("the album's note is drawn as a warning");
    }
  }
  if (which.includes("sound")) {
    // The track choice shows the whole name, or cuts it with a visible "…".
    const face = document.getElementById("sound-choice-face");
    const select = document.getElementById("sound-choice");
    const chosen = select.selectedOptions[0];
    if (!face || !shown(face)) out.push("the track choice has no face of its own");
    else if (face.textContent !== chosen.textContent) out.push(`the choice shows “${face.textContent}”`);
    else if (face.scrollWidth > face.clientWidth && getComputedStyle(face).textOverflow !== "ellipsis") {
      out.push(`the choice cuts “${face.textContent}” without a mark`);
    }
    if (getComputedStyle(select).opacity !== "0") out.push("the native choice draws its own cut words");
    const reset = document.getElementById("sound-reset");
    if (box(reset).height < 27.5) out.push(`“reset all” squashed to ${box(reset).height} px`);
  }
  if (which.includes("export")) {
    for (const field of document.querySelectorAll('#x-table input[data-field="export_base"]')) {
      if (field.scrollWidth > field.clientWidth) out.push(`file name cut: “${field.value}”`);
    }
    // Three tracks stand whole in the table, and the table whole in its panel.
    const table = document.querySelector(".x-table-box");
    const panel = document.getElementById("x-names");
    const rows = [...document.querySelectorAll("#x-table tbody tr, #x-table tr")].filter((tr) => tr.querySelector("td"));
    const last = rows[Math.min(rows.length, 3) - 1];
    if (!last) out.push("no track in the names table");
    else if (box(last).bottom > Math.min(box(table).bottom, box(panel).bottom) + 0.5) {
      out.push(`the names table shows less than ${Math.min(rows.length, 3)} whole rows`);
    }
    // The right-hand paragraph is read whole, never cut by its box.
    const words = document.querySelector(".x-out-words");
    for (const id of ["x-sentence", "x-summary"]) {
      const p = document.getElementById(id);
      if (!shown(p)) continue;
      if (box(p).bottom > box(words).bottom + 0.5 || box(p).top < box(words).top - 0.5 ||
          p.scrollHeight > p.clientHeight + 1 || p.parentElement.scrollHeight > p.parentElement.clientHeight + 1) {
        out.push(`#${id} is cut`);
      }
    }
  }
  return out;
}

test("three mixes at the window's minimum and larger: columns apart, names whole or marked, paragraphs whole", async () => {
  const found = [];
  for (const theme of THEMES) {
    for (const [suffix, size] of SIZES) {
      const at = (state) => `${state} ${theme}${suffix}`;
      const picture = (page, state) => shot(page, `layout-${state}-${theme}${suffix}`);
      const check = async (page, state, which) => {
        found.push(...(await page.evaluate(fitProblems, which)).map((p) => `${at(state)}: ${p}`));
        found.push(...await problems(page, at(state)));
      };
      const made = threeMixes();
      const page = await mainPage(theme, size, made);
      await page.waitForFunction(() => mainFrame.view === "sound" && previewState().frames > 0);
      await deliver(page, "waveforms", fixture("waveforms"));

      // Tracks with the masters made.
      await page.evaluate(() => showView("tracks", "the test"));
      await page.waitForFunction(() => document.querySelectorAll("#tracks-list .tr-row").length === 3);
      await picture(page, "tracks-made");
      await check(page, "tracks made", ["tracks"]);

      // Sound after an apply and a verify; then a drag of Mid.
      await page.evaluate(() => showView("sound", "the test"));
      await page.fill("#sound-low", "1.5");
      await page.locator("#sound-low").dispatchEvent("change");
      await page.evaluate(() => applyMove());
      await page.waitForFunction(() => byId("progress-sentence").textContent === "Applied");
      await deliver(page, "readout", threeMixes({ controls: { ...made.controls, low_db: 1.5 } }));
      await page.locator("#sound-verify").click();
      await page.waitForFunction(() => byId("sound-verify-line").textContent.startsWith("Checked"));
      await picture(page, "sound-applied");
      await check(page, "sound applied", ["sound"]);
      // A drag of Mid up and down again: its label ends beside its point, not somewhere under it.
      const mid = await page.locator("#pt-mid").boundingBox();
      const [mx, my] = [mid.x + mid.width / 2, mid.y + mid.height / 2];
      await page.mouse.move(mx, my);
      await page.mouse.down();
      for (const dy of [20, 50, 80, 60]) await page.mouse.move(mx, my + dy);
      await page.mouse.up();
      await page.waitForFunction(() => !document.querySelector("#pt-mid.drag"));
      const gap = await page.evaluate(() => {
        const p = byId("pt-mid").getBoundingClientRect();
        const l = soundView.parts.graph.label("mid").getBoundingClientRect();
        return Math.max(l.top - p.bottom, p.top - l.bottom, l.left - p.right, p.left - l.right);
      });
      if (gap > kLabelNearPx) found.push(`${at("sound dragged")}: the Mid label stands ${gap.toFixed(1)} px from its point`);
      await picture(page, "sound-dragged");
      const midDb = await page.evaluate(() => soundView.parts.graph.values().mid);
      await page.evaluate(() => applyMove());
      await page.waitForFunction(() => byId("progress-sentence").textContent === "Applied" && !byId("key-next").hidden);
      await deliver(page, "readout", threeMixes({ controls: { ...made.controls, low_db: 1.5, mid_db: midDb } }));

      // Export during and after an export of every row and file type.
      const names = made.tracks.flatMap((t) => ["16-44.1", "24-44.1", "24-48"].map((row) => `${t.export_base} ${row}.wav`));
      await page.evaluate((n) => { window.__answers.release_export_names = { names: n, skipped: [] }; }, names);
      await page.locator("#key-next").click();
      await queuePicks(page, "/home/someone/Music/Releases/2026");
      await page.locator("#x-folder-choose").click();
      await page.waitForFunction(() => !byId("key-export").disabled);
      await deliver(page, "readout", threeMixes({ exporting: true, state: "exporting", busy: true,
        busy_what: "writing the files", busy_reason: "the files are being written" }));
      await deliver(page, "export-progress", fixture("export-progress"));
      await picture(page, "export-during");
      await check(page, "export during", ["export"]);
      await deliver(page, "readout", threeMixes({ controls: { ...made.controls, low_db: 1.5, mid_db: midDb } }));
      await deliver(page, "export-done", fixture("export-done"));
      await page.waitForFunction(() => !byId("key-finder").hidden);
      await picture(page, "export-after");
      await check(page, "export after", ["export"]);
      await page.context().close();
    }
  }
  assert.deepEqual(found, []);
});
