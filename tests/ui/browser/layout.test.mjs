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
  // cutting its path from the start.
  const cutByDesign = (el) => el.closest("#explain-line, #x-folder");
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

