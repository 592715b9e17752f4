// The Export view in the whole main page: the check boxes and the planned names, the export's reason, the
// question when files already exist, the folder chip, the run's progress and result, and what stays text.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, answer, calls, deliver, fixture, shot, close } from "./harness.mjs";

after(close);

const LONG = "/home/someone/a rather long folder for the masters/2026/releases/Night & Day/final deliveries/out";
const MP3_ONLY = { names: ["01 Opening master.mp3", "02 Closer master.mp3", "Night & Day report.txt"], skipped: [] };
const ALL_NAMES = {
  names: ["01 Opening master 16-44.1.wav", "01 Opening master 24-44.1.wav", "02 Closer master 16-44.1.wav",
    "02 Closer master 24-44.1.wav", "Night & Day report.txt"],
  skipped: ["01 Opening master: 24-bit / 48 kHz is above the source's 44.1 kHz"],
};

function answers() {
  return {
    readout: fixture("readout-made"), js_log: null, about_info: { version: "1.0.0", build: "t", platform: "linux" },
    release_export_names: ALL_NAMES, export_release: null, show_exported_folder: "/out/Night & Day",
  };
}

async function openExport(theme, picks) {
  const page = await openMain({ answers: answers(), picks, theme });
  await page.waitForFunction(() => mainFrame.readout.seq > 0);
  await page.evaluate(() => showView("release", "the tab"));
  return page;
}

const names = (list) => list.map((c) => c.name).filter((n) => n !== "js_log");
const asked = (list) => list.filter((c) => c.name === "release_export_names").map((c) => c.args);
// The page's log lines as sent to the native log, without their running number.
const logged = (list) => list.filter((c) => c.name === "js_log").map((c) => c.args.line.replace(/^#\d+ /, ""));

async function tick(page, selector, on) {
  const box = page.locator(`#view-release ${selector}`);
  if ((await box.isChecked()) !== on) await box.click();
}

test("boxes, reasons, the folder chip and the replace question", async () => {
  const page = await openExport("dark", ["/pictures/<cover>.png", LONG]);
  // A title holding markup characters stays text.
  const safe = await page.evaluate(() => ({
    bold: document.querySelectorAll("#view-release b").length,
    titles: Array.from(document.querySelectorAll('#x-table input[data-field="title"]')).map((i) => i.value),
  }));
  assert.equal(safe.bold, 0);
  assert.deepEqual(safe.titles, ["<b>&\"", "Closer"]);
  assert.equal(await page.evaluate(() => exportReason()), "choose a folder first");

  // The cover: the image picker with its one filter; a refusal shows under the cover, as text.
  await answer(page, "set_cover", { error: "not an image: <cover>.png" });
  await page.click("#x-cover-choose");
  await page.waitForFunction(() => byId("x-cover-error").textContent !== "");
  const cover = await calls(page);
  assert.deepEqual(cover.find((c) => c.name === "pick").args,
    { multiple: false, filters: [{ name: "image", extensions: ["jpg", "jpeg", "png"] }] });
  assert.deepEqual(cover.find((c) => c.name === "set_cover").args, { path: "/pictures/<cover>.png" });
  assert.equal(await page.textContent("#x-cover-error"), "The cover was not set: not an image: <cover>.png");

  // A refused ISRC keeps what was typed, marked, with its refusal line; a file name saved asks the names again.
  await answer(page, "set_track_field", { error: "an ISRC has twelve letters and digits" });
  await page.fill('#x-table input[data-field="isrc"][data-index="1"]', "no <isrc>");
  await page.keyboard.press("Tab");
  await page.waitForSelector("#x-table input.bad-value");
  const bad = await page.evaluate(() => ({
    field: ((el) => [el.dataset.index, el.value])(document.querySelector("#x-table .bad-value")),
    focus: document.activeElement.dataset.field,
    line: byId("x-refusals").textContent,
  }));
  assert.deepEqual(bad, { field: ["1", "no <isrc>"], focus: "export_base",
    line: "Track 2, ISRC \"no <isrc>\": an ISRC has twelve letters and digits — not saved; the file keeps the " +
      "previous value." });
  await answer(page, "set_track_field", null);
  await page.fill('#x-table input[data-field="export_base"][data-index="1"]', "02 <Closer>");
  await page.keyboard.press("Tab");
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "release_export_names"));
  const saved = await calls(page);
  assert.ok(logged(saved).includes("isrc: an ISRC has twelve letters and digits"));
  assert.deepEqual(saved.filter((c) => c.name === "set_track_field").map((c) => c.args),
    [{ index: 1, field: "isrc", value: "no <isrc>" }, { index: 1, field: "export_base", value: "02 <Closer>" }]);

  // The folder picker, then the chip: "…/" and the last folders, the whole path as its hover.
  await calls(page);
  await page.click("#x-folder-choose");
  await page.waitForFunction(() => exportView.folder !== null);
  const afterPick = await calls(page);
  assert.deepEqual(afterPick.find((c) => c.name === "pick").args, { directory: true, multiple: false });
  assert.equal(asked(afterPick).length, 1);
  assert.ok(logged(afterPick).includes("export state: enabled; state made; focused track: 1 01 Opening.wav"));
  const chip = await page.evaluate(() => {
    const el = byId("x-folder");
    return { text: el.textContent, title: el.title, fits: el.scrollWidth <= el.clientWidth };
  });
  assert.ok(chip.text.startsWith("…/") && chip.text.endsWith("/final deliveries/out"), chip.text);
  assert.ok(chip.text.length < LONG.length);
  assert.equal(chip.title, LONG);
  assert.ok(chip.fits);
  assert.equal(await page.evaluate(() => exportReason()), "");
  assert.ok((await page.textContent("#x-skipped")).startsWith("will not write (1):\n  01 Opening master: 24-bit"));

  // All three formats unticked, MP3 ticked: export may run, the names are asked with the MP3 alone.
  await answer(page, "release_export_names", MP3_ONLY);
  for (const row of ["16-44.1", "24-44.1", "24-48"]) await tick(page, `input[data-row="${row}"]`, false);
  await page.waitForFunction(() => exportView.planned && exportView.planned.names.length === 3);
  const last = asked(await calls(page)).pop();
  assert.deepEqual(last, { rows: [], containers: ["wav", "aiff", "flac"], mp3: true });
  assert.equal(await page.evaluate(() => exportReason()), "");
  assert.deepEqual(await page.$$eval("#x-out-list p.file", (ps) => ps.map((p) => p.dataset.name)),
    ["01 Opening master.mp3", "02 Closer master.mp3"]);

  // Every file type and MP3 unticked (the formats ticked again): nothing to export.
  for (const row of ["16-44.1", "24-44.1", "24-48"]) await tick(page, `input[data-row="${row}"]`, true);
  for (const c of ["wav", "aiff", "flac"]) await tick(page, `input[data-container="${c}"]`, false);
  await tick(page, "#x-mp3", false);
  assert.equal(await page.evaluate(() => exportReason()),
    "nothing to export — tick at least one bit depth and one file type, or MP3 320");
  await answer(page, "release_export_names", ALL_NAMES);
  for (const c of ["wav", "flac"]) await tick(page, `input[data-container="${c}"]`, true);
  await page.waitForFunction(() => exportView.planned && exportView.planned.names.length === 5);

  // Files already there: the head line lists them, nothing else is sent; "replace those files" overwrites.
  await answer(page, "export_release", { error: "EXISTS\n01 Opening master 16-44.1.wav\nNight & Day report.txt" });
  await calls(page);
  await page.evaluate(() => runExport());
  await page.waitForSelector("#x-replace:not([hidden])");
  const refused = await calls(page);
  assert.deepEqual(names(refused), ["export_release"]);
  assert.deepEqual(refused.find((c) => c.name === "export_release").args, { request: { dir: LONG,
    rows: ["16-44.1", "24-44.1", "24-48"], containers: ["wav", "flac"], mp3: false, overwrite: false } });
  assert.ok(logged(refused).includes("release export: 2 existing file(s); waiting for an answer"));
  assert.equal(await page.textContent("#x-lines"), "export: these already exist in that folder:\n" +
    "  01 Opening master 16-44.1.wav\n  Night & Day report.txt\n" +
    "Nothing has been written. Change the names, choose another folder, or confirm replacing them.");
  assert.equal(await page.getAttribute("#x-replace", "title"), "overwrites what is already in that folder");
  assert.equal(await page.evaluate(() => exportRunning()), null);

  await answer(page, "export_release", null);
  await page.click("#x-replace");
  await page.waitForFunction(() => exportView.run && exportView.run.live);
  const again = await calls(page);
  assert.deepEqual(names(again), ["export_release"]);
  assert.equal(again[again.findIndex((c) => c.name === "export_release")].args.request.overwrite, true);
  assert.equal(await page.isHidden("#x-replace"), true);
  assert.deepEqual(await page.evaluate(() => {
    const r = exportRunning();
    return r && [r.written, r.planned];
  }), [0, 5]);

  // A move not applied on Sound: the press says why and sends nothing.
  await page.evaluate(() => {
    movePending = () => true;
    moveWords = () => "loudness +1.0 dB";
  });
  await calls(page);
  await page.evaluate(() => runExport());
  const pending = await calls(page);
  assert.deepEqual(names(pending), []);
  const why = "not applied yet — press apply on Sound (loudness +1.0 dB)";
  assert.ok(logged(pending).includes(`export: refused — ${why}`));
  assert.equal(await page.textContent("#x-lines"), `export: ${why}`);
  await page.context().close();
});

test("an export's progress and result, and a change that makes it no longer current", async () => {
  for (const theme of ["dark", "light"]) {
    const page = await openExport(theme, ["/out"]);
    await page.click("#x-folder-choose");
    await page.waitForFunction(() => exportView.planned !== null);
    await page.click("#key-export");
    await page.waitForFunction(() => exportView.run && exportView.run.live);
    const progress = fixture("export-progress");
    const done = fixture("export-done");
    await deliver(page, "export-progress", { ...progress, done: true });
    assert.deepEqual(await page.evaluate(() => exportRunning().written), 1);
    assert.equal(await page.getAttribute(`#x-out-list p.file[data-name="${progress.name}"]`, "class"),
      "file done x-landing");
    await deliver(page, "export-done", done);
    const after = await page.evaluate(() => ({ ok: lastExportOk(), current: exportCurrent(),
      outcome: exportOutcome(), lines: byId("x-lines").textContent, count: byId("x-count").textContent }));
    assert.equal(after.ok, true);
    assert.equal(after.current, true);
    assert.equal(after.outcome.files, 5);
    assert.equal(after.outcome.failed, false);
    // the fixture's export took what it took: its seconds come from the run that wrote it
    const took = done.seconds.toFixed(1);
    assert.ok(after.lines.includes(`Done in ${took} s: 5 files written.`), after.lines);
    assert.ok(after.lines.includes("Night & Day report.txt"));
    assert.equal(after.count, "wrote 5 files");
    const log = logged(await calls(page));
    assert.ok(log.some((l) => l.startsWith(`export done: 5 files in ${took} s: 01 Opening master 24-44.1.wav | `)));
    await page.click("#x-show");
    await shot(page, `export-${theme}`);
    if (theme === "dark") {
      // The key and the tab's lamp follow the export while it is current; "show in folder" asks the back-end.
      assert.equal(await page.isVisible("#key-finder"), true);
      assert.equal(await page.getAttribute("#tab-release .lamp", "data-lamp"), "done");
      await page.click("#key-finder");
      await page.waitForFunction(() => window.__calls.some((c) => c.name === "show_exported_folder"));
      await page.locator('#view-release input[data-row="24-48"]').click();
      assert.deepEqual(await page.evaluate(() => [exportCurrent(), lastExportOk(), exportOutcome()]),
        [false, false, null]);
      assert.ok((await page.textContent("#x-count")).startsWith("will write"));
      assert.equal(await page.isVisible("#key-export"), true);
      assert.equal(await page.isVisible("#key-finder"), false);
      assert.notEqual(await page.getAttribute("#tab-release .lamp", "data-lamp"), "done");
      assert.ok(logged(await calls(page)).includes("show in folder: /out/Night & Day"));
    }
    await page.context().close();
  }
});
