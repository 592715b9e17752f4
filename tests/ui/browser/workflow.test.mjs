// The whole workflow through the main page, on the stand-in bridge: files dropped, the masters made, a selection
// chosen and heard A/B, a change applied and verified, the export refused for existing files and then replacing
// them; the views' gates on the way.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, answer, queuePicks, shot, calls, deliver, fixture, close, previewBlock } from "./harness.mjs";

after(close);

// One second of preview, A and B, from the start of the track.
const block = (options = {}) => previewBlock({ frames: 44100, gains: [0, -1.5], hz: 220, ...options });

const named = (list, name) => list.filter((c) => c.name === name);
const logged = (list) => named(list, "js_log").map((c) => c.args.line.replace(/^#\d+ /, ""));
const text = (page, sel) => page.locator(sel).textContent();
const untilCalled = (page, name, count = 1) => page.waitForFunction(
  ([n, k]) => window.__calls.filter((c) => c.name === n).length >= k, [name, count]);

test("add, make, select, A/B, apply, verify, export with existing files then replacing them", async () => {
  let seq = 100;
  const snap = (name, extra = {}) => ({ ...fixture(name), ...extra, seq: ++seq });
  const made = fixture("readout-made");
  const names = made.tracks.map((t) => `${t.export_base}.wav`);
  const page = await openMain({
    answers: {
      readout: snap("readout-empty"), js_log: null, page_size: [16, 39], get_theme: "dark",
      about_info: { version: "1.0.0", build: "dev", platform: "linux" }, add_tracks: null, make_release: null,
      focus_track: null, get_preview: block(), set_selection: null, set_attenuate: [0, -1.5],
      apply: block({ gains: [0, -2.0] }), release_export_names: { names, skipped: [] },
      verify: { identical: true, max_abs_diff: 0, max_diff_dbfs: null, frames: 441000, seconds: 0.8,
        plan_is_the_analysis: false },
      export_release: { error: `EXISTS\n${names.join("\n")}` }, show_exported_folder: "/srv/out/Album",
    },
    size: { width: 1280, height: 800 },
  });
  await page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin")));

  // Before any track: the menu's Export is refused, Sound's tab is locked.
  await deliver(page, "show-view", "release");
  assert.equal(await page.evaluate(() => mainFrame.view), "tracks");
  assert.equal(await page.locator("#tab-sound").getAttribute("aria-disabled"), "true");

  // Two files dropped on the window: one add with both paths.
  const paths = ["/music/<b>&\".wav", "/music/two.wav"];
  await deliver(page, "drag-enter", { paths });
  assert.equal(await text(page, "#tracks-drop-sentence"), "2 tracks — drop to add them");
  await deliver(page, "drag-drop", { paths });
  await untilCalled(page, "add_tracks");
  let seen = await calls(page);
  assert.deepEqual(named(seen, "add_tracks").map((c) => c.args), [{ paths }]);
  const queued = snap("readout-queued");
  queued.tracks[0].display = "<b>&\"";
  await deliver(page, "readout", queued);
  assert.equal(await text(page, '#tracks-list .tr-row[data-index="0"] .tr-name'), "<b>&\"");
  assert.equal(await page.locator("#tracks-list b").count(), 0);

  // Make: the key sends the make; the made snapshot opens Sound with the first track's preview.
  await page.click("#key-make");
  await untilCalled(page, "make_release");
  await deliver(page, "readout", snap("readout-made"));
  await page.waitForFunction(() => mainFrame.view === "sound" && previewState().frames > 0);
  await deliver(page, "waveforms", fixture("waveforms"));
  assert.equal(named(await calls(page), "get_preview").length, 1);

  // Select: a drag across lane A sets the selection after the settle wait, then the new preview is fetched.
  const lane = await page.locator("#sound-lane-a").boundingBox();
  const y = lane.y + lane.height / 2;
  await page.mouse.move(lane.x + lane.width * 0.2, y);
  await page.mouse.down();
  await page.mouse.move(lane.x + lane.width * 0.25, y);
  await page.mouse.move(lane.x + lane.width * 0.4, y);
  await page.mouse.up();
  await untilCalled(page, "get_preview");
  seen = await calls(page);
  const selection = named(seen, "set_selection");
  assert.equal(selection.length, 1);
  assert.ok(selection[0].args.start < selection[0].args.end);

  // A/B: both sides run from one start; switching keeps them running.
  await page.click("#sound-play");
  await page.waitForFunction(() => previewState().playing && previewState().context === "running");
  const t0 = await page.evaluate(() => previewState().time);
  await page.click("#sound-side-a");
  assert.equal(await text(page, "#sound-play-line"), "playing A: your file");
  await page.click("#sound-side-b");
  assert.equal(await text(page, "#sound-play-line"), "playing B: the master");
  await page.waitForFunction((t) => previewState().time > t, t0);
  assert.equal(await page.evaluate(() => previewState().playing), true);

  // The Export tab waits while a move is pending; apply sends it and plays the new block.
  await page.fill("#sound-low", "1.5");
  await page.locator("#sound-low").dispatchEvent("change");
  await page.click("#tab-release", { force: true }); // a locked tab still takes the click, and says why not
  assert.equal(await page.evaluate(() => mainFrame.view), "sound");
  assert.ok((await page.evaluate(() => logRecord)).some((l) =>
    l.includes("gate: the tab to release refused — not applied yet — press apply (low +1.5 dB)")));
  await page.click("#key-apply");
  await untilCalled(page, "apply");
  await page.waitForFunction(() => !movePending());
  seen = await calls(page);
  assert.equal(named(seen, "apply")[0].args.controls.low_db, 1.5);
  assert.equal(await text(page, "#sound-ab-line"),
    "A and B are matched in loudness: the master is played 2.0 dB quieter");

  // Verify.
  await page.click("#sound-verify");
  await page.waitForFunction(() => byId("sound-verify-line").textContent.startsWith("Checked"));

  // Export: a folder, then the press; the back-end says the files exist; the person replaces them.
  await page.click("#key-next");
  assert.equal(await page.evaluate(() => mainFrame.view), "release");
  await queuePicks(page, "/srv/out");
  await page.click("#x-folder-choose");
  await page.waitForFunction(() => !byId("key-export").disabled);
  await calls(page);
  await page.click("#key-export");
  await page.waitForFunction(() => !byId("x-replace").hidden);
  const head = await text(page, "#x-lines");
  assert.ok(head.startsWith("export: these already exist in that folder:"), head);
  for (const name of names) assert.ok(head.includes(`  ${name}`), head);
  seen = await calls(page);
  assert.equal(named(seen, "export_release").length, 1);
  assert.equal(named(seen, "export_release")[0].args.request.overwrite, false);
  await answer(page, "export_release", null);
  await page.click("#x-replace");
  await untilCalled(page, "export_release", 1);
  seen = await calls(page);
  assert.deepEqual(named(seen, "export_release").map((c) => [c.args.request.dir, c.args.request.overwrite]),
    [["/srv/out", true]]);
  await deliver(page, "readout", snap("readout-exporting"));
  await deliver(page, "export-progress", fixture("export-progress"));
  await deliver(page, "readout", snap("readout-made"));
  await deliver(page, "export-done", fixture("export-done"));
  await page.waitForFunction(() => !byId("key-finder").hidden);
  assert.ok(logged(await calls(page)).some((l) => l.startsWith("export done: ")));
  await shot(page, "workflow-exported-dark");
  await page.context().close();
});
