// The self-test's own rules: when it starts, how its bounds and skips are worded, and the verdict and exit
// code a run ends with.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

const page = load(["fmt.js", "waves.js", "app.js", "selftest.js"]);

const IDLE = { autotest: true, state: "idle", tracks: [{ path: "/a.wav" }], loading: false, busy: false,
  busy_reason: "", making: false, exporting: false };

test("the run starts only in the mode, idle, with a track and nothing loading or busy", () => {
  assert.equal(page.stShouldStart(IDLE), true);
  const table = [
    [{ autotest: false }, "the mode off"],
    [{ state: "made" }, "masters made"],
    [{ tracks: [] }, "no track"],
    [{ loading: true }, "loading"],
    [{ busy: true }, "busy"],
    [{ busy_reason: "the export is writing" }, "a busy reason"],
    [{ making: true }, "making"],
  ];
  for (const [change, why] of table) assert.equal(page.stShouldStart({ ...IDLE, ...change }), false, why);
  assert.equal(page.stShouldStart(null), false);
});

test("the start bound's line names the late check and the page's first error", () => {
  assert.equal(page.stStartBoundLine(false, "js error: x is not defined (app.js:3)"),
    "autotest: FAILED — the self-test did not start: the page broke while it loaded — js error: x is not defined (app.js:3)");
  assert.equal(page.stStartBoundLine(true, null),
    "autotest: FAILED — the self-test did not start within 120 s (no page error was logged)");
});

test("the verdict: done, done with asked skips, incomplete, failed, thrown", () => {
  const table = [
    [[], [], null, "autotest: done", 0],
    [[], [{ name: "album", asked: true }, { name: "flac", asked: true }], null,
      "autotest: done (skipped as asked: album, flac)", 0],
    [[], [{ name: "album", asked: false }, { name: "long", asked: true }], null,
      "autotest: INCOMPLETE — leg(s) skipped and not asked for by name (MORVA_AUTOTEST_SKIP): album", 2],
    [["autotest: FAILED — a", "autotest: FAILED — b"], [{ name: "album", asked: false }], null,
      "autotest: FAILED 2 check(s): autotest: FAILED — a || autotest: FAILED — b", 1],
    [[], [], "timed out after 30 s waiting for the masters", "autotest: FAILED timed out after 30 s waiting for the masters", 1],
  ];
  for (const [failures, skips, thrown, line, code] of table) {
    assert.deepEqual({ ...page.stVerdict(failures, skips, thrown) }, { line, code });
  }
});

test("a selector leg ends done only when the rest was asked to be skipped", () => {
  assert.equal(page.stSelectorLine("probe", true), "autotest: done (the probe leg only)");
  assert.equal(page.stSelectorLine("probe", false),
    "autotest: INCOMPLETE — the probe leg only, and MORVA_AUTOTEST_SKIP does not name the rest");
});

test("skips, snapshot names and failure lines", () => {
  assert.equal(page.stSkipLine("album", true, "no album"), "autotest: SKIPPED (asked) — album: no album");
  assert.equal(page.stSkipLine("flac", false, "no folder"), "autotest: SKIPPED — flac: no folder");
  assert.equal(page.stShotName("tracks", "idle", 1100, 760), "tracks-idle-1100x760");
  assert.equal(page.stShotName(null, "log-open", 1400, 900), "log-open-1400x900");
  assert.equal(page.stIsFailureLine("autotest: FAILED (INVALID) — x"), true);
  assert.equal(page.stIsFailureLine("make: 1 track FAILED to read"), true);
  assert.equal(page.stIsFailureLine("autotest: ok — x"), false);
});

test("the stage watchdog: a label standing too long, the level label after the make and the scan", () => {
  const r = { making: false, exporting: false, release: { scanning: false } };
  const seen = (label, since, quiet) => ({ label, since_ms: since, quiet_ms: quiet });
  assert.equal(page.stStageStall(r, seen("loading this part", 0, null), 899_000), null);
  assert.match(page.stStageStall(r, seen("loading this part", 0, null), 901_000),
    /^the busy label "loading this part" has stood 901 s while nothing is made or exported \(making false, scanning false\)$/);
  assert.equal(page.stStageStall({ ...r, making: true }, seen("reading", 0, null), 2_000_000), null);
  assert.equal(page.stStageStall(r, seen("choosing the release level", 0, 5_000), 14_000), null);
  assert.match(page.stStageStall(r, seen("choosing the release level", 0, 5_000), 15_500),
    /has stood 16 s, 11 s after the make and the scan ended/);
  assert.equal(page.stStageStall(r, seen("", 0, null), 2_000_000), null);
});

// The page with its back-end answered from `answers` (a value, or an Error whose message is the refusal),
// every call recorded.
function pageAnswering(answers) {
  const calls = [];
  const native = {
    invoke: async (name, args) => {
      calls.push({ name, args });
      if (name === "js_log") return null;
      const answer = answers[name];
      if (answer instanceof Error) throw answer.message;
      return answer;
    },
  };
  const p = load(["fmt.js", "waves.js", "app.js", "selftest.js"],
    { native, setTimeout, clearTimeout, performance, queueMicrotask: () => {} });
  return { p, calls };
}

test("a leg exports into a folder of its own inside the self-test's, where its exports can be cleared", () => {
  assert.equal(page.stOwnExportDir("/tmp/st/", "null"), "/tmp/st/null");
  assert.equal(page.stOwnExportDir("/tmp/album-out", "club"), "/tmp/album-out/club");
});

test("clearing a leg's exports: nothing to clear before the folder exists, a refusal is a failed check", async () => {
  const table = [
    [{ autotest_list_dir: ["snapshots"] }, 0, ["autotest_list_dir"], 0],
    [{ autotest_list_dir: ["null"], clear_exported: 3 }, 3, ["autotest_list_dir", "clear_exported"], 0],
    [{ autotest_list_dir: ["null"], clear_exported: new Error("/st/null is not one of the self-test's own folders") },
      0, ["autotest_list_dir", "clear_exported"], 1],
    [{ autotest_list_dir: new Error("cannot list /st: gone") }, 0, ["autotest_list_dir"], 1],
  ];
  for (const [answers, cleared, names, failed] of table) {
    const { p, calls } = pageAnswering(answers);
    assert.equal(await p.clearOwnExports("/st/null"), cleared);
    assert.deepEqual(calls.map((c) => c.name).filter((n) => n !== "js_log"), names);
    assert.equal(p.st.failures.length, failed, JSON.stringify(answers));
    if (failed) assert.match(p.st.failures[0], /^autotest: FAILED — the exports in \/st\/null could not be cleared: /);
  }
});

test("the page logs a line for each export-progress event it handles, in the self-test mode only", () => {
  const lines = ["autotest: export-progress: file track 2 of 2 — 02 Song 24-48.wav (written)",
    "autotest: export-progress: stage track 1 of 2: measuring"];
  for (const [on, expected] of [[true, lines], [false, []]]) {
    const { p, calls } = pageAnswering({});
    p.st.on = on;
    const handle = p.stRecordEvent("export-progress");
    handle({ kind: "file", stage: "track 2 of 2", index: 1, total: 3, name: "02 Song 24-48.wav", done: true });
    handle({ kind: "stage", stage: "track 1 of 2: measuring", index: 0, total: 0, name: "", done: false });
    p.stRecordEvent("waveforms")({});
    // Through js_log, the idle watch's only sign of the page's life; the page numbers its lines itself.
    assert.deepEqual(calls.map((c) => c.args.line.replace(/^#\d+ /, "")), expected, `mode ${on ? "on" : "off"}`);
    assert.ok(calls.every((c) => c.name === "js_log"));
  }
});

// The checks' own functions, each shown failing on the value its words rule out.
test("the drawer discarded nothing: a line gone or moved is counted, a line added is not", () => {
  const before = ["10:00 a", "10:00 b"];
  assert.equal(page.stLinesDiscarded(before, [...before, "10:01 c"]), 0);
  assert.equal(page.stLinesDiscarded(before, ["10:00 b", "10:01 c", "10:01 d"]), 2);
  assert.equal(page.stLinesDiscarded(before, ["10:00 a"]), 1);
});

test("a box is under another only when it clears its bottom, not its top", () => {
  const last = { top: 100, bottom: 140 };
  assert.equal(page.stWhollyBelow(last, { top: 140, bottom: 180 }), true);
  assert.equal(page.stWhollyBelow(last, { top: 139.6, bottom: 180 }), true);
  assert.equal(page.stWhollyBelow(last, { top: 120, bottom: 160 }), false, "an overlap");
});

test("the match view: 30 bands with a reference in the target, none without", () => {
  const view = { centres_hz: Array(30).fill(1000) };
  const table = [
    [{ reference: "/r.wav", target_mode: "profile+reference", match: view }, ""],
    [{ reference: "/r.wav", target_mode: "reference", match: null }, "no match view for the target reference"],
    [{ reference: "/r.wav", target_mode: "reference", match: { centres_hz: [1] } }, "the match view has 1 bands, not 30"],
    [{ reference: null, target_mode: "profile", match: null }, ""],
    [{ reference: "/r.wav", target_mode: "profile", match: null }, ""],
    [{ reference: null, target_mode: "profile", match: view }, "a match view without a reference in the target"],
  ];
  for (const [r, fault] of table) assert.equal(page.stMatchViewFault(r), fault, JSON.stringify(r).slice(0, 80));
});

test("the names table: one row per track, in order", () => {
  assert.equal(page.stNamesTableFault(["0", "1", "2"], 3), "");
  assert.equal(page.stNamesTableFault(["0"], 3), "1 rows for 3 tracks");
  assert.equal(page.stNamesTableFault(["0", "2", "1"], 3), "row 2 is track 3");
});

test("view switches are counted one by one, not by their causes", () => {
  const { p } = pageAnswering({});
  p.stCountSwitch("view: tracks → sound (the tab)");
  p.stCountSwitch("view: sound → tracks (the tab)");
  p.stCountSwitch("not a switch");
  assert.equal(p.stSwitchCount(), 2);
  assert.equal(p.st.views.size, 1);
});

test("the window's own view switches are told apart from the self-test's", () => {
  const { p } = pageAnswering({});
  p.stCountSwitch("view: release → tracks (the self-test)");
  assert.deepEqual([p.st.ownView, p.st.ownSwitches], [null, 0]);
  // A make that ends while snapshots are taken opens the centre: the shots must not put the view back over it.
  p.stCountSwitch("view: tracks → sound (the masters are made)");
  p.stCountSwitch("view: sound → tracks (the self-test)");
  assert.deepEqual([p.st.ownView, p.st.ownSwitches], ["sound", 1]);
});

test("a burst's widest gap between two clicks decides whether the burst is judged", () => {
  assert.equal(page.stWidestGap([]), 0);
  assert.equal(page.stWidestGap([5]), 0);
  assert.equal(page.stWidestGap([0, 10, 20, 30]), 10);
  // One click held back by a busy page: that gap, not the mean, is what the settle time is held against.
  assert.equal(page.stWidestGap([0, 10, 65, 75]), 55);
});

test("the step buttons: the walk logged is the walk wanted, cause by cause", () => {
  const wanted = [["tracks", "sound", "the next button"], ["sound", "tracks", "the back button"]];
  const walked = ["view: tracks → sound (the next button)", "state: idle → made",
    "view: sound → tracks (the back button)"];
  assert.equal(page.stSwitchesFault(walked, wanted), "");
  // A switch made by the tab in place of the button, a switch missing, one too many.
  assert.match(page.stSwitchesFault(["view: tracks → sound (the tab)", walked[2]], wanted), /^saw tracks → sound \(the tab\)/);
  assert.match(page.stSwitchesFault(walked.slice(0, 1), wanted), /wanted/);
  assert.notEqual(page.stSwitchesFault([...walked, "view: tracks → sound (the next button)"], wanted), "");
  assert.match(page.stSwitchesFault([], wanted), /^saw no switch/);
});

test("a box inside another keeps the inset on every side, to half a pixel", () => {
  const outer = { left: 0, top: 0, right: 200, bottom: 100 };
  assert.equal(page.stInsetFault(outer, { left: 10, top: 10, right: 190, bottom: 90 }, 10), "");
  assert.equal(page.stInsetFault(outer, { left: 9.6, top: 10, right: 190, bottom: 90 }, 10), "");
  assert.equal(page.stInsetFault(outer, { left: 4, top: 10, right: 201, bottom: 90 }, 10), "left 4.0, right -1.0 px in, not 10");
  assert.equal(page.stInsetFault(outer, { left: 0, top: 0, right: 200, bottom: 100 }, 0), "");
});

test("the graph's points: inside the plot, each at its band's frequency on the log scale, in order", () => {
  const plot = { left: 100, top: 50, right: 700, bottom: 250 };
  const freqs = { low: Math.sqrt(20 * 250), mid: Math.sqrt(250 * 2000), high: Math.sqrt(2000 * 20000) };
  const at = (f) => 100 + (Math.log10(f / 20) / 3) * 600;
  const centres = { low: { x: at(freqs.low), y: 150 }, mid: { x: at(freqs.mid), y: 150 }, high: { x: at(freqs.high), y: 150 } };
  assert.equal(page.stGraphFault(plot, centres, freqs), "");
  assert.match(page.stGraphFault(plot, { ...centres, mid: { x: at(freqs.mid) + 3, y: 150 } }, freqs),
    /^the mid point at x /);
  assert.match(page.stGraphFault(plot, { ...centres, high: { x: at(freqs.high), y: 251 } }, freqs),
    /the high point is outside the plot/);
  assert.equal(page.stGraphFault(plot, { low: centres.low, mid: centres.mid }, freqs), "no high point");
  // Points swapped: each is off its frequency and out of order.
  assert.match(page.stGraphFault(plot, { low: centres.mid, mid: centres.low, high: centres.high }, freqs),
    /the mid point is not right of the one before/);
});

test("the knob: a 148-unit square drawing, drawn square, inside its column", () => {
  const column = { left: 800, top: 100, right: 1032, bottom: 700 };
  const box = { left: 842, top: 140, right: 990, bottom: 288, width: 148, height: 148 };
  assert.equal(page.stKnobFault("0 0 148 148", box, column), "");
  assert.match(page.stKnobFault("0 0 148 120", box, column), /its drawing is 0 0 148 120/);
  assert.match(page.stKnobFault("0 0 148 148", { ...box, height: 120, bottom: 260 }, column), /drawn 148 × 120/);
  assert.match(page.stKnobFault("0 0 148 148", { ...box, left: 790, right: 938 }, column), /outside its column \(left -10\.0/);
});

test("the profile chip shows the chosen entry's words before the comma, and the rest apart", () => {
  const entry = "Streaming — −14 LUFS, for Spotify and Apple";
  assert.equal(page.stProfileChipFault(entry, "Streaming — −14 LUFS", "for Spotify and Apple"), "");
  assert.notEqual(page.stProfileChipFault(entry, "Club — −9 LUFS", "loud, with the clipper"), "");
  assert.notEqual(page.stProfileChipFault(entry, entry, ""), "");
  assert.equal(page.stProfileChipFault("—", "—", ""), "");
});

test("the band fields read as decimals with one place, a hyphen-minus and no minus zero", () => {
  assert.equal(page.stDecimalFault({ low: "0.0", mid: "-1.5", high: "3.0" }), "");
  assert.equal(page.stDecimalFault({ low: "1,5", mid: "-0.0", high: "2" }), 'low reads "1,5", mid reads "-0.0", high reads "2"');
  assert.equal(page.stDecimalFault({ low: "+1.0" }), 'low reads "+1.0"');
});

test("the ceiling under the knob: the target's ceiling with one decimal and a true minus", () => {
  assert.equal(page.stCeilingFault("ceiling −1.0 dBTP", -1), "");
  assert.notEqual(page.stCeilingFault("ceiling -1.0 dBTP", -1), "", "a hyphen-minus");
  assert.notEqual(page.stCeilingFault("ceiling −0.3 dBTP", -1), "", "another ceiling");
  assert.notEqual(page.stCeilingFault("", -1), "", "no reading");
  assert.match(page.stCeilingFault("ceiling −1.0 dBTP", null), /no ceiling/);
});

test("boxes that moved: place and width compared to half a pixel, height only when recorded", () => {
  const a = { "#x": { left: 0, top: 0, width: 100 }, "#y": { left: 100, top: 0, width: 50, height: 20 } };
  assert.deepEqual(page.stMovedBoxes(a, { "#x": { left: 0.4, top: 0, width: 100 }, "#y": { left: 100, top: 0, width: 50, height: 20 } }), []);
  assert.deepEqual(page.stMovedBoxes(a, { "#x": { left: 0, top: 0, width: 101 }, "#y": { left: 100, top: 0, width: 50, height: 30 } }), ["#x", "#y"]);
  assert.deepEqual(page.stMovedBoxes(a, { "#y": a["#y"] }), ["#x"]);
});

test("the meter while playing: frame after frame, and ladders laid out", () => {
  const ladders = { lufs: { height: 400, segments: 99 }, peak: { height: 400, segments: 99 } };
  assert.equal(page.stMeterFault([null, 3, 3, 4], ladders), "");
  assert.match(page.stMeterFault([null, 3, 3, 3], ladders), /^it showed the frames , 3 while playing$/);
  assert.match(page.stMeterFault([3, 4], { lufs: { height: 0, segments: 1 } }), /the lufs ladder 0 px high/);
});

test("a track's plan after a make: the provisional flag said in the verdict, and holding the export back", () => {
  assert.equal(page.stProvisionalFault({ provisional: false, verdict: "target reached" }, false), "");
  assert.equal(page.stProvisionalFault({ provisional: true, verdict: "x; provisional: apply settles it" }, true), "");
  assert.match(page.stProvisionalFault({ provisional: undefined, verdict: "" }, false), /flag is undefined/);
  assert.match(page.stProvisionalFault({ provisional: true, verdict: "target reached" }, true), /^provisional true/);
  assert.match(page.stProvisionalFault({ provisional: false, verdict: "; provisional: apply" }, false), /^provisional false/);
  assert.equal(page.stProvisionalFault({ provisional: true, verdict: "; provisional: x" }, false),
    "a provisional plan leaves the export open");
});

test("the settings file: the self-test folder's own, not held in memory, not another file", () => {
  const own = { path: "/st/settings.json", in_memory: false, inside: true };
  assert.equal(page.stSettingsFileFault(own, "/st/"), "");
  assert.match(page.stSettingsFileFault({ path: "/home/p/.local/share/x/settings.json", in_memory: false, inside: false },
    "/st"), /^the run uses \/home\/p/);
  assert.match(page.stSettingsFileFault({ path: null, in_memory: true, inside: false }, "/st"), /held in memory/);
  assert.match(page.stSettingsFileFault({ ...own, path: "/st/sub/settings.json" }, "/st"), /the run uses/);
  assert.match(page.stSettingsFileFault({ error: "refused" }, "/st"), /no settings file in use/);
});

test("the quit question from each view: one answer per view, all the same", () => {
  const views = ["tracks", "sound", "release"];
  assert.equal(page.stQuitQuestionsFault(["q", "q", "q"], views), "");
  assert.equal(page.stQuitQuestionsFault(["q"], views), "1 answers for 3 views");
  assert.equal(page.stQuitQuestionsFault(["q", "r", "q"], views), "q | r");
  assert.equal(page.stQuitQuestionsFault([null, null, null], views), "null");
});

// A page whose back-end answers the quit question and the system's quit from scripted lists, one answer per call,
// as a make moves on between them; the view switches draw nothing.
function quitPage(answers) {
  const native = {
    invoke: async (name) => (answers[name] && answers[name].length ? answers[name].shift() : null),
    listen: () => () => {},
  };
  const scripted = load(["fmt.js", "waves.js", "app.js", "selftest.js"],
    { native, performance, setTimeout, clearTimeout, queueMicrotask: () => {} });
  scripted.showView = () => {};
  return scripted;
}

test("the quit question from each view: a round across which the work moved is asked again; one that held still is judged", async () => {
  const last = "The masters are still being made — the last step, choosing the release level. Quit now and every master is lost?";
  const one = "1 master is still being made. Quit now and it is lost?";
  const queued = ["queued", "queued", "queued"];
  const reading = ["reading", "queued", "queued"];
  const report = (question, states) => ({ question, menu_replaced: false, states });
  const probe = (question) => ({ installed: true, calls: 1, would_quit: false, question, dialogs: 1 });

  // A track starts between the first view's answer and the second's, then between a system quit and the answer
  // after it: each is asked again, and nothing fails.
  const moving = quitPage({
    autotest_quit_question: [report(last, queued), report(one, reading), report(one, reading),
      report(one, reading), report(one, reading), report(one, reading),
      report(last, queued), report(one, reading), report(one, reading), report(one, reading)],
    autotest_system_quit: [probe(last), probe(one)],
  });
  moving.st.platform = "linux";
  assert.equal(await moving.quitQuestionEachView("while making", /lost|running/), one);
  assert.deepEqual({ ...(await moving.systemQuitWhileWorking("while making")) }, { probe: probe(one), question: one });
  assert.deepEqual([...moving.st.failures], []);

  // With the tracks as they were in every view, two questions are a fault.
  const still = quitPage({ autotest_quit_question: [report(one, reading), report(last, reading), report(one, reading)] });
  still.st.platform = "linux";
  await still.quitQuestionEachView("while making", /lost|running/);
  assert.equal(still.st.failures.length, 1);
  assert.match(still.st.failures[0], /the quit question is the same from each view \(.* \| .*\)$/);
});

test("the checks of the target, the 16-bit export and the add, each on the value its words rule out", () => {
  assert.equal(page.stBitDepthFault(16, 24), "");
  assert.equal(page.stBitDepthFault(16, 16), "the source reads 16 bits, its export 16");
  assert.equal(page.stBitDepthFault(24, 24), "the source reads 24 bits, its export 24");
  assert.equal(page.stAddDiscardFault({ made: 2 }, { made: 0 }), "");
  assert.equal(page.stAddDiscardFault({ made: 2 }, { made: 1 }), "2 made before, 1 after");
  assert.equal(page.stAddDiscardFault({ made: 0 }, { made: 0 }), "no master was made before the add (0)");
  assert.equal(page.stCombinedFault({ target_mode: "profile+reference", profile: "streaming", reference: "/r.wav" }), "");
  assert.notEqual(page.stCombinedFault({ target_mode: "reference", profile: "streaming", reference: "/r.wav" }), "");
  assert.notEqual(page.stCombinedFault({ target_mode: "profile+reference", profile: null, reference: "/r.wav" }), "");
});

test("every export that ended well was said done by the page", () => {
  assert.equal(page.stExportDoneFault([true, false], ["export done: 3 files", "export failed: x"]), "");
  assert.equal(page.stExportDoneFault([true, true], ["export done: 3 files"]), "2 exports ended well, the page said done of 1");
});
