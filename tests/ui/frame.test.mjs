// The frame's pure words: clock times, the progress area's sentences, the time left and the file line.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

const page = load(["fmt.js", "waves.js", "app.js"]);
const progressFor = page.progressFor;
const NO_MASTER = "no master yet — choose a target and press \"make the masters\" on Tracks";
const NO_TARGET = "choose a profile or a reference";
const FAILED = "b.wav changed since it was analysed — remove it and add it again on Tracks";

test("clock times are HH:MM:SS.mmm in local time", () => {
  assert.equal(page.clockTime(new Date(2026, 0, 2, 3, 4, 5, 6)), "03:04:05.006");
  assert.equal(page.clockTime(new Date(2026, 0, 2, 23, 59, 59, 999)), "23:59:59.999");
});

test("the make's time left", () => {
  const table = [[null, ""], [0.2, "about 1 s left"], [12.4, "about 12 s left"], [59.4, "about 59 s left"],
    [59.6, "about 60 s left"], [60, "about 1 min left"], [150, "about 3 min left"]];
  for (const [s, words] of table) assert.equal(page.timeLeftWords(s), words, String(s));
});

test("seconds since a moment on either of the page's clocks", () => {
  assert.equal(page.secondsSince(1000, 1.7e12, 3500), 2.5);
  assert.equal(page.secondsSince(1.7e12 - 4000, 1.7e12, 3500), 4);
  assert.equal(page.secondsSince(null, 1.7e12, 3500), null);
});

const views = (more = {}) => ({ makeShare: null, runningLine: null, exportRunning: null, applyProgress: null,
  applyOutcome: null, exportOutcome: null, movePending: false, moveWords: "no change", nowWall: 1.7e12,
  nowMono: 10000, ...more });
const two = [{ analysed: true }, { analysed: true }];

test("the progress area: the first matching case wins", () => {
  const table = [
    ["no tracks", {}, views(), { dot: "idle", sentence: "No tracks yet" }],
    ["tracks, no master", { tracks: [{}], to_target_reason: NO_TARGET }, views(),
      { dot: "idle", sentence: NO_MASTER }],
    // Shown on Tracks itself, it does not send the person to Tracks.
    ["tracks, no master, on Tracks", { tracks: [{}], to_target_reason: NO_TARGET }, views({ view: "tracks" }),
      { dot: "idle", sentence: "no master yet — choose a target and press \"make the masters\"" }],
    ["tracks, no master, on Export", { tracks: [{}], to_target_reason: NO_TARGET }, views({ view: "release" }),
      { sentence: NO_MASTER }],
    // A target chosen: only the make is left to do.
    ["tracks, a target, no master", { tracks: [{}], to_target_reason: "" }, views(),
      { dot: "idle", sentence: "no master yet — press \"make the masters\" on Tracks" }],
    ["tracks, a target, no master, on Tracks", { tracks: [{}], to_target_reason: "" }, views({ view: "tracks" }),
      { dot: "idle", sentence: "no master yet — press \"make the masters\"" }],
    // A failed track: its blocker is the way out, before any account of the masters, the apply or the export.
    ["a failed track", { tracks: [{ state: "done" }, { state: "failed" }], made: 2, to_target_reason: FAILED,
      to_work_reason: FAILED }, views({ applyOutcome: { failed: "apply failed — x", error: "x" },
      exportOutcome: { failed: true, error: "x" } }), { dot: "ready", sentence: FAILED, warn: true, detail: "" }],
    ["a failed track, the masters discarded", { tracks: [{ state: "queued" }, { state: "failed" }],
      to_target_reason: FAILED }, views(), { sentence: FAILED, warn: true }],
    ["making one of two", { tracks: [{}, {}], making: true, made: 1, running: 1, queue_remaining_s: 30,
      queue_seconds: 4 }, views({ makeShare: 0.6, runningLine: "b.wav: listening" }),
    { dot: "busy", sentence: "Making the masters", detail: "b.wav: listening · 1 of 2 made · about 30 s left",
      time: "4.0 s", fill: 0.6, strips: true }],
    ["making two at once", { tracks: [{}, {}], making: true, made: 0, running: 2, busy_what: "making 2 tracks" },
      views(), { sentence: "Making the masters", detail: "making 2 tracks · 0 of 2 made", fill: null }],
    ["exporting, planned", { tracks: two, exporting: true }, views({ exportRunning: { written: 1, planned: 4,
      since_ms: 7000 } }), { sentence: "Writing the files", detail: "1 of 4", time: "3.0 s", fill: 0.25 }],
    ["exporting, unplanned", { tracks: two }, views({ exportRunning: { written: 1, planned: 0, since_ms: 9000 } }),
      { sentence: "Writing the files", detail: "1 file written so far", fill: null }],
    ["applying", { tracks: two, made: 2, busy: true, busy_what: "applying your change", busy_seconds: 2 },
      views({ moveWords: "loudness +1.0 dB" }),
    { sentence: "Applying your change", detail: "loudness +1.0 dB", time: "2.0 s" }],
    ["other work", { tracks: two, made: 2, busy: true, busy_what: "loading the track", busy_seconds: 0.5 }, views(),
      { dot: "busy", sentence: "loading the track", time: "0.5 s" }],
    ["apply failed", { tracks: two, made: 2 }, views({ applyOutcome: { failed: "apply failed — x", error: "x" } }),
      { dot: "ready", sentence: "apply failed — x", warn: true, told: "x" }],
    ["pending move", { tracks: two, made: 2 }, views({ movePending: true, moveWords: "low +1.0 dB" }),
      { sentence: "Not applied yet", detail: "low +1.0 dB" }],
    ["provisional", { tracks: two, made: 2, provisional: true }, views(),
      { sentence: "the plan is provisional — apply settles it" }],
    ["applied after the export", { tracks: two, made: 2 }, views({ applyOutcome: { words: "mid −0.5 dB",
      seconds: 1.25, at_ms: 5 }, exportOutcome: { failed: false, files: 3, folder: "x", seconds: 1, at_ms: 4 } }),
    { sentence: "Applied", detail: "mid −0.5 dB", time: "in 1.3 s" }],
    ["exported after the apply", { tracks: two, made: 2 }, views({ applyOutcome: { words: "w", seconds: 1, at_ms: 3 },
      exportOutcome: { failed: false, files: 3, folder: "Night & Day", seconds: 0.15, at_ms: 4 } }),
    { sentence: "3 files written", detail: "in “Night & Day”", time: "in 0.1 s", fill: 1 }],
    ["export failed", { tracks: two, made: 2 }, views({ exportOutcome: { failed: true, error: "disk full" } }),
      { sentence: "The export failed", detail: "disk full", warn: true, told: "disk full" }],
    ["all made", { tracks: two, made: 2, queue_seconds: 75, queue_note: "1 at a time" }, views(),
      { dot: "ready", sentence: "The masters are ready", detail: "2 of 2 made in 1 min 15 s · 1 at a time",
        told: null }],
    ["some made", { tracks: [{}, {}, {}], made: 2 }, views(), { sentence: "2 of 3 masters made", detail: "" }],
    ["one made", { tracks: [{}], has_master: true, made: 1, analysis_seconds: 0.08 }, views(),
      { sentence: "The master is ready", detail: "made in 0.1 s" }],
  ];
  for (const [name, r, v, want] of table) {
    const got = progressFor(r, v);
    for (const [key, value] of Object.entries(want)) assert.deepEqual(got[key], value, `${name}: ${key}`);
  }
});

test("the file line names the file once it has frames", () => {
  const r = { file: "/m/<b>&\".wav", frames: 441000, sample_rate: 44100, channels: 2, source_bits: 0,
    input_lufs: -9.354, input_dbtp: -1.6 };
  assert.equal(page.fileLine(r),
    "file: /m/<b>&\".wav: 10.0 s, 2 ch, 44100 Hz, source float; input -9.35 LUFS, -1.60 dBTP");
  assert.equal(page.fileLine({ ...r, source_bits: 16 }).includes("source 16-bit;"), true);
  assert.equal(page.fileLine({ ...r, frames: 0 }), null);
  assert.equal(page.fileLine({ ...r, file: null }), null);
});

test("Tracks' step waits while a made track's file changed since its master was made", () => {
  const done = { state: "done", error: null };
  const r = { tracks: [done, done], made: 2 };
  assert.equal(page.tracksStepDone(r), true);
  const changed = { state: "done", error: "/a.wav changed since it was analysed: make its master again" };
  assert.equal(page.tracksStepDone({ ...r, tracks: [changed, done] }), false);
  // A track that could not be read at all is failed, not made: the make's own refusal speaks for it.
  assert.equal(page.remakeNeeded({ tracks: [{ state: "failed", error: "not an audio file" }] }), false);
  assert.equal(page.shownNeedsRemake({ tracks: [done, changed], focused: 1 }), true);
  assert.equal(page.shownNeedsRemake({ tracks: [done, changed], focused: 0 }), false);
});

test("a failed track stops the steps past Tracks and the way to Sound and Export", () => {
  const done = { state: "done", error: null };
  const failed = { state: "failed", error: "the file changed since it was analysed: remove it and add it again" };
  const r = { tracks: [done, done], made: 2, has_master: true };
  const table = [["made", r, true], ["one failed", { ...r, tracks: [done, failed] }, false]];
  for (const [name, snapshot, open] of table) {
    assert.equal(page.tracksStepDone(snapshot), open, name);
    assert.equal(page.soundReachable(snapshot), open, name);
    assert.equal(page.anyFailed(snapshot), !open, name);
  }
});

test("window states and when masters exist", () => {
  assert.equal(page.windowState({ exporting: true, making: true }), "exporting");
  assert.equal(page.windowState({ making: true }), "making");
  assert.equal(page.windowState({ made: 1 }), "made");
  assert.equal(page.windowState({ has_master: true }), "made");
  assert.equal(page.windowState({}), "idle");
  assert.equal(page.mastersExist({ tracks: [{ analysed: false }, { analysed: true }] }), true);
  assert.equal(page.mastersExist({ tracks: [] }), false);
  assert.equal(page.applyRunning({ busy: true, busy_what: "applying your change" }), true);
  assert.equal(page.applyRunning({ busy: false, busy_what: "applying your change" }), false);
});
