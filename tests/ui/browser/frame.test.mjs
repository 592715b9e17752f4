// The main page's frame in a real browser: snapshots in order, the gates, the key slot, the log and its drawer.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, fixture, deliver, calls, shot, close } from "./harness.mjs";

after(close);

const NO_MASTER = "no master yet — choose a target and press \"make the masters\" on Tracks";

function base(answers = {}) {
  return { page_size: [16, 39], js_log: null, get_theme: "dark", copy_text: null, open_settings: null, ...answers };
}
const pageLog = (page) => page.evaluate(() => logRecord.map((l) => l.slice(13)));
const keyShown = (page) => page.evaluate(() => {
  const shown = Array.from(byId("key-slot").children).filter((b) => !b.hidden);
  return shown.map((b) => ({ id: b.id, words: b.textContent, off: b.disabled, reason: byId("key-reason").textContent,
    back: byId("key-back").hidden ? null : byId("key-back").textContent }));
});

test("snapshots in order, the menu's gate, the state line, the key slot and the failure line", async () => {
  const empty = { ...fixture("readout-empty"), seq: 1 };
  const page = await openMain({ answers: base({ readout: empty }) });
  await page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin present")));
  // The frame's own start-up lines, in order (the views log theirs in between).
  const start = (await pageLog(page)).filter((l) => /^(window|ready|theme):/.test(l) || l.startsWith("ready;"));
  assert.match(start[0], /^window: the page was 1100 × 760; the window's own frame takes 16 × 39 px; the page's/);
  assert.equal(start.at(-1), "ready; dialog plugin present");
  assert.equal(await page.locator("#progress-sentence").textContent(), "No tracks yet");

  // The menu asks for Export before any master exists: refused with the Tracks reason, nothing switches.
  await deliver(page, "show-view", "release");
  await deliver(page, "show-view", "elsewhere");
  assert.equal(await page.evaluate(() => mainFrame.view), "tracks");
  assert.ok((await pageLog(page)).includes(`gate: the menu to release refused — ${NO_MASTER}`));
  assert.equal(await page.locator("#view-release").isHidden(), true);
  assert.deepEqual(await keyShown(page), [{ id: "key-make", words: "make the masters", off: true,
    reason: empty.to_target_reason, back: null }]);

  // seq 12 then 11: only 12 is drawn, by both listeners.
  const queued = fixture("readout-queued");
  await deliver(page, "readout", { ...queued, seq: 12, error: "twelve" });
  await deliver(page, "readout", { ...queued, seq: 11, error: "eleven", state: "making" });
  assert.equal(await page.evaluate(() => [mainFrame.readout.seq, mainFrame.highestSeq, mainFrame.transitionSeq].join()), "12,12,12");
  assert.equal(await page.locator("#error-line").textContent(), "error: twelve");
  assert.deepEqual((await pageLog(page)).filter((l) => l.startsWith("state:")), []);

  // A page failure stays while the window state holds, and goes when it changes.
  await page.evaluate(() => pageFailure("add: the file is gone"));
  assert.equal(await page.locator("#failure-line").textContent(), "add: the file is gone");
  assert.equal(await page.locator("#explain-line").textContent(), "add: the file is gone");

  // making → made: one state line; the stop button while making acts on the press.
  const making = { ...queued, seq: 13, state: "making", making: true, busy: true, busy_what: "making", running: 2,
    busy_reason: "the masters are being made; the rest of the window waits until they are", queue_remaining_s: 75 };
  await page.evaluate(() => {
    window.__stops = [];
    window.stopRelease = (how) => window.__stops.push(how);
    window.stopButtonWords = () => "stop after this track";
    window.makeShare = () => 0.3;
    // The frame alone: the Sound view's own switch when the masters are made is tested with that view.
    window.soundFollowSnapshot = () => {};
  });
  const peaks = fixture("track-peaks").peaks;
  await page.evaluate((p) => { window.firstRunningPeaks = () => ({ source: p, master: p, share: 0.5 }); }, peaks);
  await deliver(page, "readout", making);
  assert.equal(await page.locator("#failure-line").isHidden(), true);
  assert.deepEqual(await keyShown(page), [{ id: "key-stop", words: "stop after this track", off: false, reason: "",
    back: null }]);
  assert.equal(await page.locator("#progress-sentence").textContent(), "Making the masters");
  assert.equal(await page.locator("#progress-detail").textContent(), "making · 0 of 2 made · about 1 min left");
  assert.equal(await page.locator("#progress-strips").isVisible(), true);
  assert.equal(await page.evaluate(() => byId("progress-fill-bar").style.width), "30%");
  assert.equal(await page.locator("#explain-line").textContent(), making.busy_reason);
  await shot(page, "frame-making-dark", "#bottombar");
  const box = await page.locator("#key-stop").boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  assert.deepEqual(await page.evaluate(() => window.__stops), ["press"]);
  await page.mouse.up();
  await page.locator("#key-stop").focus();
  await page.keyboard.press("Enter");
  assert.deepEqual(await page.evaluate(() => window.__stops), ["press", "keyboard"]);

  const made = { ...fixture("readout-made"), seq: 14 };
  await deliver(page, "readout", made);
  const states = (await pageLog(page)).filter((l) => l.startsWith("state:"));
  assert.deepEqual(states, ["state: idle → making", "state: making → made"]);
  assert.deepEqual(await keyShown(page), [{ id: "key-next", words: "next: sound →", off: false, reason: "",
    back: null }]);
  assert.equal(await page.locator("#tab-tracks .lamp").getAttribute("data-lamp"), "done");
  await shot(page, "frame-dark");

  // Sound: apply while a move waits; the Export tab is refused with the Sound reason naming the move.
  await page.locator("#key-next").click();
  assert.equal(await page.evaluate(() => mainFrame.view), "sound");
  // Space with the view itself focused plays, then stops.
  await page.evaluate(() => {
    window.__playing = false;
    window.previewPlaying = () => window.__playing;
    window.togglePlay = () => { window.__playing = !window.__playing; };
  });
  await page.keyboard.press(" ");
  await page.keyboard.press(" ");
  assert.deepEqual((await pageLog(page)).filter((l) => l.startsWith("Space:")),
    ["Space: playing", "Space: the sound stopped"]);
  await page.evaluate(() => {
    window.movePending = () => true;
    window.moveWords = () => "loudness +1.0 dB";
    window.applyEnabled = () => true;
    window.applyHover = () => "Nothing changes until you press apply";
    render();
  });
  assert.deepEqual(await keyShown(page), [{ id: "key-apply", words: "apply", off: false, reason: "",
    back: "← tracks" }]);
  assert.equal(await page.locator("#progress-sentence").textContent(), "Not applied yet");
  await page.locator("#tab-release").click({ force: true });
  assert.equal(await page.evaluate(() => mainFrame.view), "sound");
  assert.ok((await pageLog(page)).includes(
    "gate: the tab to release refused — not applied yet — press apply (loudness +1.0 dB)"));
  assert.equal(await page.locator("#tab-release").getAttribute("aria-disabled"), "true");

  // Applied: next, then Export with its disabled key and reason, then "show in folder" once exported.
  await page.evaluate(() => {
    window.movePending = () => false;
    window.exportReason = () => "choose a folder first";
    render();
  });
  assert.deepEqual(await keyShown(page), [{ id: "key-next", words: "next: export →", off: false, reason: "",
    back: "← tracks" }]);
  await page.locator("#key-next").click();
  assert.equal(await page.evaluate(() => [mainFrame.view, mainFrame.soundAcknowledged].join()), "release,true");
  assert.deepEqual(await keyShown(page), [{ id: "key-export", words: "export", off: true,
    reason: "choose a folder first", back: "← sound" }]);
  // A disabled key takes no pointer events; it still speaks on the explanation line.
  const exportBox = await page.locator("#key-export").boundingBox();
  await page.mouse.move(exportBox.x + 4, exportBox.y + 4);
  assert.equal(await page.locator("#explain-line").textContent(), "choose a folder first");
  await page.evaluate(() => {
    window.exportCurrent = () => true;
    window.lastExportOk = () => true;
    window.exportOutcome = () => null;
    window.renderExportFiles = () => {}; // the view itself is not under test here
    render();
  });
  assert.deepEqual(await keyShown(page), [{ id: "key-finder", words: "show in folder", off: false, reason: "",
    back: "← sound" }]);
  await page.locator("#key-back").click();
  const views = (await pageLog(page)).filter((l) => l.startsWith("view:"));
  assert.deepEqual(views, ["view: tracks → sound (the next button)", "view: sound → release (the next button)",
    "view: release → sound (the back button)"]);
  await page.context().close();
});

test("the log: numbered lines to the native log, the drawer's newest 2000 and a copy of all", async () => {
  const answers = base({ readout: fixture("readout-made"), get_theme: "light" });
  const page = await openMain({ theme: "light", answers });
  await page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin")));
  await shot(page, "frame-light");
  await page.evaluate(() => {
    for (let i = 1; i <= 2500; i += 1) log(`bulk ${i}`);
  });
  const sent = (await calls(page)).filter((c) => c.name === "js_log").map((c) => c.args.line);
  assert.match(sent[0], /^#1 /);
  assert.equal(sent.at(-1), `#${sent.length} bulk 2500`);

  await page.locator("#log-button").click();
  const shown = (await page.locator("#log-lines").textContent()).split("\n");
  assert.equal(shown.length, 2000);
  assert.match(shown[0], /^\d\d:\d\d:\d\d\.\d{3} log drawer: opened \(the button\)$/);
  assert.match(shown[1], /^\d\d:\d\d:\d\d\.\d{3} bulk 2500$/);
  assert.match(shown[1999], / bulk 502$/);
  await page.locator("#log-copy").click();
  await page.waitForFunction(() => logRecord.some((l) => l.includes("lines copied")));
  const copied = (await calls(page)).find((c) => c.name === "copy_text").args.text.split("\n");
  const bulk = copied.filter((l) => / bulk \d+$/.test(l)).map((l) => Number(l.split(" bulk ")[1]));
  assert.equal(bulk.length, 2500);
  assert.ok(bulk.every((n, i) => n === i + 1));
  const tail = await pageLog(page);
  assert.equal(tail.at(-1), `log: ${copied.length} lines copied`);

  // Esc closes the drawer; the menu's toggle opens it again; a refused copy is a page failure.
  await shot(page, "frame-log-light");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  assert.equal((await pageLog(page)).at(-1), "Esc: the sound stopped");
  await deliver(page, "toggle-log", null);
  await page.evaluate(() => { window.__answers.copy_text = { error: "no clipboard" }; });
  await page.locator("#log-copy").click();
  await page.waitForFunction(() => byId("failure-line").textContent === "copy: no clipboard");
  const drawer = (await pageLog(page)).filter((l) => l.startsWith("log drawer:"));
  assert.deepEqual(drawer, ["log drawer: opened (the button)", "log drawer: closed (Esc)",
    "log drawer: opened (the menu)"]);

  // A theme event: one line naming both themes, the choice and why.
  await deliver(page, "theme", "dark");
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  assert.ok((await pageLog(page)).includes("theme: light → dark (dark; the choice)"));
  await page.context().close();
});

test("the stored theme is asked once; a refusal is said and the page stays dark", async () => {
  const page = await openMain({ answers: base({ readout: { ...fixture("readout-empty"), seq: 1 },
    get_theme: { error: "the settings have no file" } }) });
  await page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin")));
  await page.waitForFunction(() => logRecord.some((l) => l.includes("theme: not read")));
  assert.ok((await pageLog(page)).includes("theme: not read (the settings have no file); dark"));
  assert.equal((await calls(page)).filter((c) => c.name === "get_theme").length, 1);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.context().close();
});
