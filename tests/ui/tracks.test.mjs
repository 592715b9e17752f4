// The Tracks view's pure functions: drop words, stations and progress, the strip's share, the stop words,
// the kind of target, short names and the row words.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

const page = load(["fmt.js", "tracks.js"], {
  mastersExist: (r) => Boolean(r.has_master || r.made > 0 || (r.tracks || []).some((t) => t.analysed)),
});
const EXT = ["wav", "aif", "aiff", "aifc", "flac"];

test("drop words", () => {
  const table = [
    [["/a/b.wav"], "1 track — drop to add it"],
    [["/a/b.WAV", "/a/c.Flac"], "2 tracks — drop to add them"],
    [["/a/album", "/a/b.wav"], "a folder — drop to add its tracks"],
    [["/a/notes.txt"], "a folder — drop to add its tracks"],
    [[], "a folder — drop to add its tracks"],
  ];
  for (const [paths, words] of table) assert.equal(page.tracksDropWords(paths, EXT), words, paths.join(","));
});

test("stations follow the stage, and starting or measuring keeps the last one", () => {
  const table = [
    [{ state: "reading", stage: "limiter" }, 2, 0],
    [{ state: "analysing", stage: "multiband" }, null, 1],
    [{ state: "analysing", stage: "choosing the gain" }, 1, 2],
    [{ state: "analysing", stage: "waveform" }, 2, 3],
    [{ state: "analysing", stage: "starting" }, null, 0],
    [{ state: "analysing", stage: "starting" }, 2, 2],
    [{ state: "analysing", stage: "measuring the file" }, 3, 3],
  ];
  for (const [row, last, station] of table) assert.equal(page.tracksStation(row, last), station, JSON.stringify(row));
});

test("progress, the strip's share and the make's share", () => {
  assert.equal(page.tracksProgress(2, { stage: "limiter", fraction: 0.5 }), 2.5);
  assert.equal(page.tracksProgress(2, { stage: "limiter", fraction: 7 }), 3);
  assert.equal(page.tracksProgress(2, { stage: "clipper", fraction: 0.5 }), 2);
  assert.equal(page.tracksStripShare("analysing", 1, 1), 0);
  assert.equal(page.tracksStripShare("analysing", 2, 2.5), 0.5);
  assert.equal(page.tracksStripShare("analysing", 3, 3.9), 2 / 3);
  assert.equal(page.tracksStripShare("done", 3, 4), 1);
  const rows = [{ state: "done" }, { state: "analysing" }, { state: "queued" }, { state: "failed" }];
  assert.equal(page.tracksMakeShare(rows, () => 2), (1 + 0.5) / 4);
  assert.equal(page.tracksMakeShare([], () => 0), null);
});

test("stop words", () => {
  assert.equal(page.tracksStopWords(false, 1, false), null);
  assert.equal(page.tracksStopWords(true, 0, false), "stop after this track");
  assert.equal(page.tracksStopWords(true, 1, false), "stop after this track");
  assert.equal(page.tracksStopWords(true, 3, false), "stop after the 3 tracks that are running");
  assert.equal(page.tracksStopWords(true, 1, true), "stopping after this track…");
  assert.equal(page.tracksStopWords(true, 2, true), "stopping after the running tracks…");
});

test("the kind of target", () => {
  const ref = "/music/refs/Loud One.wav";
  assert.equal(page.tracksTargetKind("reference", "club", ref), "Loud One.wav: its loudness, tone and peak ceiling");
  assert.equal(page.tracksTargetKind("profile+reference", "club", ref), "club + Loud One.wav");
  assert.equal(page.tracksTargetKind("profile", "vinyl", ref), "vinyl; Loud One.wav is not used");
  assert.equal(page.tracksTargetKind("profile", "streaming", null), "streaming, no reference");
  assert.equal(page.tracksTargetKind("profile", "", null), "no profile, no reference");
});

test("short names cut at a word, without trailing punctuation", () => {
  assert.equal(page.tracksShortName("Reference.wav"), "Reference.wav");
  assert.equal(page.tracksShortName("The Long Name, of a reference track.wav"), "The Long Name, of a…");
  assert.equal(page.tracksShortName("Averyveryverylongnamewithoutspaces.wav"), "Averyveryverylongnamewi…");
  assert.ok(page.tracksShortName("a b c d e f g h i j k l m n o p").length <= 24);
});

test("row words: landing and state", () => {
  assert.deepEqual({ ...page.tracksLanding({ landed_lufs: -7.884, predicted_lufs: -8, delta_db: -0.0376 }) },
    { words: "−7.88 LUFS measured", hover: "−7.88 LUFS measured; −0.04 dB from the album's level" });
  assert.equal(page.tracksLanding({ landed_lufs: null, predicted_lufs: -9.5, delta_db: null }).words,
    "−9.50 LUFS expected");
  assert.equal(page.tracksLanding({ landed_lufs: null, predicted_lufs: null, delta_db: null }).words, "—");
  const words = (row, making = false, stop = false, station = 0) =>
    ({ ...page.tracksStateWords(row, making, stop, station) });
  assert.deepEqual(words({ state: "queued" }), { words: "not made yet", warn: "" });
  assert.deepEqual(words({ state: "queued" }, true), { words: "waiting", warn: "" });
  assert.deepEqual(words({ state: "queued" }, true, true), { words: "will not be made (stopped)", warn: "" });
  assert.deepEqual(words({ state: "analysing", seconds: 3.25, clips: "the source clips" }, true, false, 1),
    { words: "shaping the tone ·\u00a03.3\u00a0s", warn: "the source clips" });
  assert.deepEqual(words({ state: "done", adjustments: "loudness +1.0 dB", clipper_used: true,
    clipper_used_words: "The clipper was used." }),
  { words: "made · loudness +1.0 dB The clipper was used.", warn: "" });
  assert.deepEqual(words({ state: "failed", error: null }), { words: "", warn: "failed" });
  assert.deepEqual(words({ state: "failed", error: "no audio" }), { words: "", warn: "no audio" });
});

test("notes: the release before and after every master, the costs, carried changes", () => {
  const rows = [{ analysed: true }, { analysed: false }];
  const release = { sentence: "The album is set at -9.0 LUFS.", spread_db: 1.234, acceptance_db: 1, unpredicted: 1,
    provisional: 2, missed_promise: 1, moved: true, asked_lufs: -8, target_lufs: -9, cached: 2, cache_mb: 3.25,
    cache_budget_mb: 750 };
  assert.deepEqual(Array.from(page.tracksReleaseNote({ tracks: rows, made: 1, release }).lines),
    ["1 of 2 masters made. The album's level is worked out when every master is made."]);
  const after = page.tracksReleaseNote({ tracks: rows, made: 2, release });
  // Said in plain words: an uneven album may be meant.
  assert.equal(after.warn, undefined);
  assert.equal(after.lines[0], "The album is set at −9.0 LUFS.");
  assert.equal(after.lines[1], "The loudest and quietest tracks are 1.23 dB apart (a release should stay within " +
    "1.0 dB) — more than that");
  assert.equal(after.lines[2], "1 track could not be worked out");
  assert.match(after.lines[4], /^The album is now uneven: 1\.23 dB/);
  assert.equal(after.hover, "spread 1.23 against the 1.0 dB acceptance ✗; 1 of 2 track(s) further than 0.3 dB " +
    "(the planner's per-track tolerance) from the album's level; 1 could not be predicted; 2 prediction(s) " +
    "provisional");
  assert.equal(page.tracksReleaseNote({ tracks: [rows[0]], made: 1, release }), null);
  const cost = page.tracksReleaseCost({ tracks: rows, made: 2, release });
  assert.equal(cost.words, "You asked for −8.0 LUFS. Some tracks cannot get that loud, so the album is at −9.0 " +
    "LUFS, the loudest level all its tracks reach together.");
  assert.match(cost.hover, /^2 of 2 track\(s\) still hold their analysis, 3\.3 MB of a 750 MB budget;/);
  const none = [{ analysed: false }, { analysed: false }];
  assert.equal(page.tracksCarriedNote({ tracks: none, made: 0, release: { carried_adjustments: 1 } }),
    "1 track carries your changes from before. They are kept: the album's level is chosen from the tracks as " +
    "they came, and each track's changes are added on top.");
  assert.equal(page.tracksCarriedNote({ tracks: [none[0]], made: 0, adjustments_moved: true,
    adjustments: "loudness +1.0 dB", release: {} }),
    "Your changes from before are kept and added to this target: loudness +1.0 dB.");
});
