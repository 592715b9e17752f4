// The Tracks view in the real main page: drops and pickers, the row tools, the remove question, removing
// everything, a make's progress and the stop button, the target's gates; screenshots in both themes.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, fixture, calls, deliver, answer, shot, close } from "./harness.mjs";

after(close);

let seq = 1000;
// A copy of a fixture snapshot with changes, numbered after every snapshot delivered so far.
function snapshot(name, change = {}) {
  const r = structuredClone(fixture(name));
  Object.assign(r, change);
  r.seq = ++seq;
  return r;
}
const logged = (list) => list.filter((c) => c.name === "js_log").map((c) => c.args.line.replace(/^#\d+ /, ""));
const VIEW_COMMANDS = new Set(["pick", "add_tracks", "remove_track", "remove_flagged", "move_track", "focus_track",
  "make_release", "stop_release", "set_target_mode", "set_profile", "set_reference"]);
const commands = (list) => list.filter((c) => VIEW_COMMANDS.has(c.name));
// Screenshots are taken with motion off, as the self-test takes them.
const light = (page) => page.evaluate(() => {
  document.documentElement.style.setProperty("--ui-motion", "0");
  document.documentElement.dataset.theme = "light";
});
const text = (page, selector) => page.locator(selector).evaluate((el) => el.textContent);

function threeTracks(base) {
  const rows = base.tracks;
  const third = { ...structuredClone(rows[1]), index: 2, display: "03 Coda.wav", path: "/tmp/x/03 Coda.wav" };
  return [rows[0], rows[1], third];
}

test("an empty list: drop words, one add for a drop, pickers, the target's gates; both themes", async () => {
  const empty = fixture("readout-empty");
  const page = await openMain({ answers: { readout: empty, js_log: null, add_tracks: null, page_size: null },
    picks: [["/music/a.wav", "/music/<b>&\".flac"], null, "/music/folder"] });
  await page.waitForFunction(() => document.getElementById("tracks-drop-sentence").textContent !== "");
  assert.equal(await text(page, "#tracks-drop-sentence"), "Drop the tracks you want to master");
  await shot(page, "tracks-empty-dark");
  await light(page);
  await shot(page, "tracks-empty-light");

  await deliver(page, "drag-enter", { paths: ["/music/album", "/music/x.wav"] });
  assert.equal(await text(page, "#tracks-drop-sentence"), "a folder — drop to add its tracks");
  assert.ok(await page.locator("#tracks-panel.drop-target").count());
  await deliver(page, "drag-leave", { paths: [] });
  assert.equal(await text(page, "#tracks-drop-sentence"), "Drop the tracks you want to master");
  assert.equal(await page.locator("#tracks-panel.drop-target").count(), 0);
  await deliver(page, "drag-enter", { paths: ["/music/one.WAV", "/music/two.wav"] });
  assert.equal(await text(page, "#tracks-drop-sentence"), "2 tracks — drop to add them");
  await deliver(page, "drag-enter", { paths: ["/music/one.flac"] });
  assert.equal(await text(page, "#tracks-drop-sentence"), "1 track — drop to add it");
  await calls(page);
  await deliver(page, "drag-drop", { paths: ["/music/album", "/music/x.wav"] });
  assert.equal(await text(page, "#tracks-drop-sentence"), "Drop the tracks you want to master");
  let got = await calls(page);
  assert.deepEqual(commands(got), [{ name: "add_tracks", args: { paths: ["/music/album", "/music/x.wav"] } }]);
  assert.ok(logged(got).includes("add 2 path(s)"));

  // The web view's own drop is cancelled at the window.
  const prevented = await page.evaluate(() => ["dragenter", "dragover", "drop"].map((type) => {
    const event = new DragEvent(type, { bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    return event.defaultPrevented;
  }));
  assert.deepEqual(prevented, [true, true, true]);

  // Pickers: several audio files, then a cancelled one, then a folder.
  await page.click("#tracks-choose-files");
  await page.click("#tracks-choose-files");
  await page.click("#tracks-choose-folder");
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === "add_tracks").length === 2);
  got = commands(await calls(page));
  assert.deepEqual(got, [
    { name: "pick", args: { multiple: true, filters: [{ name: "audio", extensions: empty.read_extensions }] } },
    { name: "add_tracks", args: { paths: ["/music/a.wav", "/music/<b>&\".flac"] } },
    { name: "pick", args: { multiple: true, filters: [{ name: "audio", extensions: empty.read_extensions }] } },
    { name: "pick", args: { directory: true, multiple: true } },
    { name: "add_tracks", args: { paths: ["/music/folder"] } },
  ]);

  // Without a reference the modes that need one cannot be chosen.
  for (const mode of ["reference", "profile+reference"]) {
    const button = page.locator(`#target-modes [data-mode="${mode}"]`);
    assert.equal(await button.isDisabled(), true);
    assert.equal(await button.getAttribute("title"), "choose a reference track to use one");
  }
  assert.equal(await text(page, "#target-reason"), "choose a reference track to use one");
  assert.equal(await page.locator("#target-reference-clear").isDisabled(), true);
  assert.equal(await page.evaluate(() => targetKind()), "no profile, no reference");

  // A refused add is a page failure with its prefix.
  const making = "the masters are being made; the rest of the window waits until they are";
  await answer(page, "add_tracks", { error: making });
  await deliver(page, "drag-drop", { paths: ["/music/y.wav"] });
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "js_log" && c.args.line.includes("add: ")));
  assert.ok(logged(await calls(page)).some((l) =>
    l === `add: ${making}`));
  await page.context().close();
});

test("a list of three: the row tools, the remove question, removing everything, names shown as text", async () => {
  const made = fixture("readout-made");
  const page = await openMain({ answers: { readout: made, js_log: null, remove_track: null, remove_flagged: null,
    move_track: null, focus_track: null, page_size: null } });
  await page.waitForFunction(() => document.querySelectorAll("#tracks-list .tr-row").length === 2);
  // Made masters open the Sound view; the person goes back to the list.
  await page.locator("#tab-tracks").click();
  const tracks = threeTracks(made);
  tracks[1].display = "<b>&\"";
  await deliver(page, "readout", snapshot("readout-made", { tracks, focused: 0 }));
  const tool = (row, action) => page.locator(`#tracks-list .tr-row[data-index="${row}"] [data-action="${action}"]`);
  assert.equal(await tool(0, "up").isDisabled(), true);
  assert.equal(await tool(0, "down").isDisabled(), false);
  assert.equal(await tool(0, "up").getAttribute("title"), made.list_cost);
  assert.equal(await page.locator("#tracks-list .tr-row b").count(), 0);
  assert.equal(await text(page, '#tracks-list .tr-row[data-index="1"] .tr-name'), "<b>&\"");
  assert.equal(await text(page, '#tracks-list .tr-row[data-index="0"] .tr-land'), "−7.88 LUFS measured");
  await deliver(page, "readout", snapshot("readout-made", { tracks, focused: 2 }));
  assert.equal(await tool(2, "up").isDisabled(), false);
  assert.equal(await tool(2, "down").isDisabled(), true);
  assert.equal(await tool(0, "up").count(), 0);
  await calls(page);
  await tool(2, "up").click();
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "move_track"));
  let got = await calls(page);
  assert.deepEqual(commands(got), [{ name: "move_track", args: { from: 2, to: 1 } }]);

  // ↑ on the focused list, through the window's keyboard handler.
  await page.focus("#tracks-list");
  await page.keyboard.press("ArrowUp");
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "focus_track"));
  got = await calls(page);
  assert.deepEqual(commands(got), [{ name: "focus_track", args: { index: 1 } }]);
  assert.ok(logged(got).includes("the list: ↑ → track 2 on screen"));

  // A click on another row shows it; ↓ on the last row does nothing; the previous button steps up unlogged.
  await page.locator('#tracks-list .tr-row[data-index="0"] .tr-name').click();
  await page.evaluate(() => { stepTrack(1, "keyboard"); stepTrack(-1, "button"); });
  got = await calls(page);
  assert.deepEqual(commands(got), [{ name: "focus_track", args: { index: 0 } },
    { name: "focus_track", args: { index: 1 } }]);
  assert.deepEqual(logged(got), ["the list: a click on row 1 → track 1 on screen"]);

  // remove with a cost: the question, then "keep" leaves the list as it was.
  await deliver(page, "readout", snapshot("readout-made", { tracks, focused: 1 }));
  await tool(1, "remove").click();
  assert.equal(await text(page, "#tracks-list .tr-question-words"),
    `Remove “<b>&"”? Discards the masters; the target and your changes are kept`);
  await page.locator('#tracks-list [data-action="remove-keep"]').click();
  assert.equal(await page.locator("#tracks-list .tr-question").count(), 0);
  got = await calls(page);
  assert.deepEqual(commands(got), []);
  assert.deepEqual(logged(got).filter((l) => l.startsWith("remove:")), [
    'remove: asked on row 2 — "discards the masters; the target and your changes are kept"',
    'remove: answered "keep" on row 2']);
  assert.equal(await page.locator("#tracks-list .tr-row[data-index]").count(), 3);
  // The question goes when the cost does.
  await tool(1, "remove").click();
  await deliver(page, "readout", snapshot("readout-made", { tracks, focused: 1, remove_cost: "" }));
  assert.equal(await page.locator("#tracks-list .tr-question").count(), 0);
  await calls(page);

  // remove every track: tracks from the last, then the flagged entries.
  const two = snapshot("readout-made", { focused: 0,
    flagged: [{ index: 0, display: "<i>bad.wav", path: "/m/<i>bad.wav", words: "not a sound file" }] });
  await deliver(page, "readout", two);
  assert.equal(await text(page, "#tracks-list .tr-row.flagged .tr-name"), "<i>bad.wav");
  assert.equal(await page.locator("#tracks-list .tr-row.flagged").getAttribute("title"),
    "not among the tracks to make: Brindlow cannot read this file");
  await answer(page, "readout", { ...fixture("readout-queued"), seq: ++seq });
  await page.click("#tracks-remove-all");
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "remove_flagged"));
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "js_log" &&
    c.args.line.includes("every track removed")));
  got = await calls(page);
  assert.deepEqual(commands(got), [
    { name: "remove_track", args: { index: 1 } }, { name: "remove_track", args: { index: 0 } },
    { name: "remove_flagged", args: { index: 0 } }]);
  assert.ok(logged(got).includes(
    "the list is changed with masters made: every track removed; the masters are discarded"));
  await page.context().close();
});

test("making: the highest progress holds, the stop button's words and press, a discard reported", async () => {
  const queued = fixture("readout-queued");
  const page = await openMain({ answers: { readout: queued, js_log: null, make_release: null, page_size: null,
    stop_release: { running: 1, queued: 1, made: 0 }, set_target_mode: null } });
  await page.waitForFunction(() => document.querySelectorAll("#tracks-list .tr-row").length === 2);
  const peaks = fixture("track-peaks");
  await page.evaluate(() => makeMasters());
  assert.deepEqual(commands(await calls(page)), [{ name: "make_release", args: {} }]);

  const running = (fraction, pass, extra = {}) => {
    const r = snapshot("readout-queued", { making: true, state: "making", running: 1, ...extra });
    Object.assign(r.tracks[0], { state: "analysing", stage: "limiter", fraction, pass, seconds: 2.5 });
    return r;
  };
  await deliver(page, "readout", running(0.9, 1));
  await deliver(page, "track_peaks", { ...peaks, kind: "source" });
  await deliver(page, "readout", running(0.1, 2));
  const strip = page.locator('#tracks-list .tr-row[data-index="0"] canvas.tr-strip');
  assert.equal(await strip.getAttribute("data-progress"), "2.9");
  assert.ok(await strip.evaluate((c) => c.width > 0 && c.getContext("2d").getImageData(0, 0, c.width, c.height)
    .data.some((v) => v !== 0)), "the strip is painted");
  assert.equal(Number(await strip.getAttribute("data-share")).toFixed(4), (1.9 / 3).toFixed(4));
  assert.equal(await page.evaluate(() => makeShare()), (2.9 / 4 + 0) / 2);
  assert.equal(await page.evaluate(() => runningLine()), "01 Opening.wav: setting the loudness");
  assert.equal(await page.evaluate(() => firstRunningPeaks().share.toFixed(4)), (1.9 / 3).toFixed(4));
  assert.equal(await text(page, '#tracks-list .tr-row[data-index="0"] .tr-state-words'),
    "setting the loudness ·\u00a02.5\u00a0s");
  assert.equal(await text(page, '#tracks-list .tr-row[data-index="1"] .tr-state'), "waiting");
  let got = await calls(page);
  assert.ok(logged(got).includes("peaks: 01 Opening.wav read, its waveform shown (350 columns)"));

  assert.equal(await page.evaluate(() => stopButtonWords()), "stop after this track");
  await deliver(page, "readout", running(0.5, 2, { running: 2 }));
  assert.equal(await page.evaluate(() => stopButtonWords()), "stop after the 2 tracks that are running");
  await deliver(page, "readout", running(0.5, 2));
  await page.evaluate(() => stopRelease("press"));
  got = await calls(page);
  assert.deepEqual(commands(got), [{ name: "stop_release", args: {} }]);
  assert.deepEqual(logged(got), ["stop after this track (press; 1 of 2 running)",
    "stop taken: 1 running (they finish), 1 queued (they do not start), 0 made"]);
  assert.equal(await page.evaluate(() => stopAsked()), true);
  assert.equal(await page.evaluate(() => stopButtonWords()), "stopping after this track…");
  await page.evaluate(() => stopRelease("keyboard"));
  assert.deepEqual(commands(await calls(page)), []);
  await deliver(page, "readout", running(0.5, 2, { running: 2, stop_requested: true }));
  assert.equal(await page.evaluate(() => stopButtonWords()), "stopping after the running tracks…");
  assert.equal(await text(page, '#tracks-list .tr-row[data-index="1"] .tr-state'), "will not be made (stopped)");

  // Made: a target change discards the masters and says what it cost.
  const made = snapshot("readout-made");
  await deliver(page, "readout", made);
  await page.locator("#tab-tracks").click();
  assert.equal(await page.evaluate(() => stopButtonWords()), null);
  assert.equal(await page.evaluate(() => targetKind()), "streaming + Reference.wav");
  assert.equal(await text(page, "#target-line"),
    "Loudness −7.8 LUFS · peaks no higher than −1.0 dBTP");
  await answer(page, "readout", { ...fixture("readout-queued"), seq: ++seq });
  await calls(page);
  await page.locator('#target-modes [data-mode="reference"]').click();
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "js_log" &&
    c.args.line.includes("discarded")));
  got = await calls(page);
  assert.deepEqual(commands(got), [{ name: "set_target_mode", args: { mode: "reference" } }]);
  assert.ok(logged(got).includes("the target is changed with masters made: the mode reference; the masters are " +
    "discarded, your changes are kept"));
  await shot(page, "tracks-dark");
  await light(page);
  await shot(page, "tracks-light");
  await page.context().close();
});

test("red for problems only: the reference advice beside a usable profile; a disabled primary button shows", async () => {
  for (const theme of ["dark", "light"]) {
    const queued = fixture("readout-queued");
    const page = await openMain({ theme, answers: { readout: snapshot("readout-queued"), js_log: null,
      page_size: null, get_theme: theme } });
    await page.waitForFunction(() => mainFrame.readout.tracks.length > 0);
    const reason = () => page.locator("#target-reason").evaluate((el) => {
      const style = getComputedStyle(el);
      const root = getComputedStyle(document.documentElement);
      return { text: el.textContent, warn: el.classList.contains("warn"), colour: style.color,
        shown: style.display !== "none", fg2: root.getPropertyValue("--fg-2").trim(),
        warnColour: root.getPropertyValue("--warn").trim() };
    });
    const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;

    // A profile target without a reference: the advice is said, not in red.
    await deliver(page, "readout", snapshot("readout-queued", { reference: null, target_mode: "profile",
      profile: queued.profile || "streaming" }));
    let said = await reason();
    assert.equal(said.text, "choose a reference track to use one");
    assert.equal(said.shown, true);
    assert.equal(said.warn, false, theme);
    assert.equal(said.colour, rgb(said.fg2), theme);
    // A mode that needs the reference it lacks cannot work: there the same line is a problem, in red.
    await deliver(page, "readout", snapshot("readout-queued", { reference: null, target_mode: "reference" }));
    said = await reason();
    assert.equal(said.warn, true, theme);
    assert.equal(said.colour, rgb(said.warnColour), theme);

    // "choose files…" disabled while the masters are made: its outline stands out from the panel.
    await deliver(page, "readout", snapshot("readout-queued", { making: true, state: "making",
      busy_reason: "the masters are being made; the rest of the window waits until they are" }));
    const button = await page.locator("#tracks-choose-files").evaluate((el) => {
      const style = getComputedStyle(el);
      const panel = getComputedStyle(document.getElementById("tracks-panel"));
      return { disabled: el.disabled, border: style.borderTopColor, width: style.borderTopWidth,
        face: style.backgroundColor, panel: panel.backgroundColor, text: style.color };
    });
    assert.equal(button.disabled, true);
    assert.notEqual(button.border, "rgba(0, 0, 0, 0)", theme);
    assert.notEqual(button.border, button.panel, theme);
    assert.notEqual(button.width, "0px", theme);
    assert.notEqual(button.text, button.face, theme);
    await page.context().close();
  }
});
