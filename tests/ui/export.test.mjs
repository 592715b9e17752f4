// The Export view's pure functions: the folder chip's texts, the export's reason, the notes and sentences.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

const page = load(["fmt.js", "releaseview.js", "export.js"]);
const FAILED = "b.wav changed since it was analysed — remove it and add it again on Tracks";
const ALL = { rows: ["16-44.1", "24-44.1", "24-48"], containers: ["wav", "aiff", "flac"], mp3: true };

test("the folder chip is cut from its start at each slash, down to the last folder", () => {
  assert.deepEqual(Array.from(page.exportChipTexts("/home/ann/music/out")),
    ["/home/ann/music/out", "…/ann/music/out", "…/music/out", "…/out"]);
  assert.deepEqual(Array.from(page.exportChipTexts("/out/")), ["/out/"]);
  assert.deepEqual(Array.from(page.exportChipTexts("/a/b")), ["/a/b", "…/b"]);
});

test("the export's reason, first match", () => {
  const made = { has_master: true, exporting: false };
  const rows = [
    [{ ...made, exporting: true }, null, ALL, false, "writing…"],
    [{ has_master: false }, "/x", ALL, false, "the master is not made yet"],
    [made, null, ALL, false, "choose a folder first"],
    [made, "/x", ALL, true, "not applied yet — press apply on Sound (loudness +1.0 dB)"],
    [made, "/x", { rows: [], containers: ["wav"], mp3: true }, false, ""],
    [made, "/x", { rows: ["24-48"], containers: [], mp3: false }, false,
      "nothing to export — tick at least one bit depth and one file type, or MP3 320"],
    [made, "/x", { rows: [], containers: ["wav"], mp3: false }, false,
      "nothing to export — tick at least one bit depth and one file type, or MP3 320"],
    [made, "/x", ALL, false, ""],
    // A failed track: the export would refuse it, so the key says its way out, before any other reason.
    [{ ...made, tracks: [{ state: "done" }, { state: "failed" }], to_target_reason: FAILED, to_work_reason: FAILED },
      null, ALL, true, FAILED],
    [{ has_master: false, tracks: [{ state: "failed" }], to_target_reason: FAILED }, "/x", ALL, false, FAILED],
  ];
  for (const [r, folder, choice, pending, want] of rows) {
    assert.equal(page.exportReasonFor(r, folder, choice, pending, "loudness +1.0 dB"), want);
  }
  // A pending move on a track whose master must be made again: apply cannot take it.
  assert.equal(page.exportReasonFor(made, "/x", ALL, true, "low +1.5 dB", true),
    "not applied yet — make this track's master again on Tracks (low +1.5 dB)");
});

test("an EXISTS refusal gives the names; another refusal gives none", () => {
  assert.deepEqual(Array.from(page.exportExistingNames("EXISTS\n01 A.wav\n01 A.flac\n")), ["01 A.wav", "01 A.flac"]);
  assert.equal(page.exportExistingNames("the folder cannot be written"), null);
  assert.equal(page.exportExistsHead(["a.wav"]), "export: these already exist in that folder:\n  a.wav\n" +
    "Nothing has been written. Change the names, choose another folder, or confirm replacing them.");
});

test("the untitled note: colliding names first, then the untitled count, a warning once export was pressed", () => {
  const tracks = [{}, {}, {}];
  const collide = page.exportUntitledNote({ tracks, release: { colliding_names: ["a", "b"], untitled: 3 } }, false);
  assert.ok(collide.text.startsWith("These names belong to more than one track: a, b. They would write"));
  assert.equal(collide.warn, true);
  const all = page.exportUntitledNote({ tracks, release: { colliding_names: [], untitled: 3 } }, false);
  assert.ok(all.text.startsWith("No track has a title. Distributors need one."));
  assert.equal(all.warn, false);
  const some = page.exportUntitledNote({ tracks, release: { colliding_names: [], untitled: 1 } }, true);
  assert.ok(some.text.startsWith("1 of 3 tracks have no title. Distributors"));
  assert.equal(some.warn, true);
  assert.equal(page.exportUntitledNote({ tracks, release: { untitled: 0 } }, true).text, "");
});

test("the export sentence for one track and for a release, with and without a cover", () => {
  assert.equal(page.exportSentenceFor({ tracks: [] }, false), "");
  assert.ok(page.exportSentenceFor({ tracks: [{}] }, true).startsWith("One track: this writes its files into the " +
    "folder you chose."));
  const release = { tracks: [{}, {}], release: { folder: "Night & Day", cover_named: null } };
  assert.equal(page.exportSentenceFor(release, false),
    "2 tracks: this makes a folder called “Night & Day” inside " +
    "the one you choose and writes the release into it — every track's files, a report of what it landed at, and " +
    "the cover if you set one.");
  release.release = { folder: "", cover_named: "cover.jpg" };
  assert.ok(page.exportSentenceFor(release, false).includes("called “—”"));
  assert.ok(page.exportSentenceFor(release, false).endsWith("and the cover as cover.jpg."));
});

test("the summary of a release and of one track", () => {
  const release = { has_master: true, tracks: [{}, {}], release: { sentence: "The album is set at -7.8 LUFS.",
    spread_db: 0.0526, acceptance_db: 1, carried_adjustments: 1 } };
  // The back-end's sentences are shown with true minus signs.
  assert.deepEqual(Array.from(page.exportSummaryFor(release).lines), ["2 tracks", "The album is set at \u22127.8 LUFS.",
    "The loudest and quietest tracks are 0.05 dB apart (a release should stay within 1.0 dB) — OK",
    "1 track carries your changes"]);
  const one = { has_master: true, tracks: [{}], target_words: "Loudness -7.8 LUFS\nTone", reference: "/r.wav",
    target_source: "From Reference.wav: its loudness. From streaming: the peak ceiling.", adjustments_moved: false,
    master_lufs: -7.884, master_measured: false, reached: false };
  const summary = page.exportSummaryFor(one);
  assert.deepEqual(Array.from(summary.lines), ["Loudness \u22127.8 LUFS", "From streaming: the peak ceiling.",
    "no changes: the target as it is", "the master lands at −7.88 LUFS (expected) — the target was not reached"]);
  assert.equal(summary.hover, one.target_source);
  assert.deepEqual(Array.from(page.exportSummaryFor({ has_master: false }).lines), []);
});

test("the export's source: what the files are made from, whichever track is shown", () => {
  const tracks = [{ display: "01 A.wav", state: "done", adjustments: "" },
    { display: "02 B.wav", state: "done", adjustments: "low +1.5 dB" }];
  const r = { tracks, target_mode: "profile", profile: "streaming", reference: null, focused: 0,
    target_line: "target: -14.0 LUFS (track 1's plan)" };
  const source = (change) => page.exportSourceOf({ ...r, ...change }, ALL, "/out");
  // Another track shown, with its own plan: the same source.
  assert.equal(source({ focused: 1, target_line: "target: -14.0 LUFS (track 2's plan)" }), source({}));
  // What the files come from: each of these makes another.
  for (const change of [{ profile: "club" }, { target_mode: "reference", reference: "/r.wav" },
    { tracks: [tracks[0], { ...tracks[1], adjustments: "" }] }, { tracks: [tracks[0]] }]) {
    assert.notEqual(source(change), source({}), JSON.stringify(change));
  }
  assert.notEqual(page.exportSourceOf(r, { ...ALL, mp3: false }, "/out"), source({}));
  assert.notEqual(page.exportSourceOf(r, ALL, "/elsewhere"), source({}));
});

test("the export state's words: one for each of the export's reasons, so a disabled export names one", () => {
  const made = { has_master: true, exporting: false };
  const none = { rows: [], containers: [], mp3: false };
  const rows = [
    [made, "/x", ALL, false, []],
    [{ ...made, exporting: true }, "/x", ALL, false, ["exporting"]],
    [{ has_master: false }, null, ALL, false, ["no export dir", "no master"]],
    [made, "/x", ALL, true, ["a move not applied"]],
    [made, "/x", none, false, ["nothing ticked"]],
  ];
  for (const [r, folder, choice, pending, want] of rows) {
    assert.deepEqual(Array.from(page.exportStateWords(r, folder, choice, pending)), want);
    assert.equal(page.exportReasonFor(r, folder, choice, pending, "low +1.5 dB") === "", want.length === 0);
  }
});
