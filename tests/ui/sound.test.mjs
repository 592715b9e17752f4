// The Sound view's pure rules: the preview block, the selection and click rules, the settle wait, and the
// words the view draws and logs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

const S = load(["fmt.js", "sound.js"], { DataView, ArrayBuffer, Float32Array, Uint8Array });
const M = "\u2212";

// A preview block as the back-end writes it: header, then interleaved input, then (flagged) master.
function block({ channels = 2, frames = 3, rate = 44100, gains = [0, -3.2], master = true, start = 7, magic } = {}) {
  const samples = channels * frames;
  const buf = new ArrayBuffer(32 + 4 * samples * (master ? 2 : 1));
  const v = new DataView(buf);
  v.setUint32(0, magic ?? 0x4d4f5256, true);
  v.setUint32(4, channels, true);
  v.setUint32(8, frames, true);
  v.setFloat32(12, rate, true);
  v.setFloat32(16, gains[0], true);
  v.setFloat32(20, gains[1], true);
  v.setUint32(24, master ? 1 : 0, true);
  v.setUint32(28, start, true);
  for (let i = 0; i < samples * (master ? 2 : 1); i += 1) v.setFloat32(32 + 4 * i, i / 64, true);
  return buf;
}

test("the preview block: header fields and de-interleaved sides", () => {
  const b = S.unpackPreview(block());
  assert.deepEqual([b.channels, b.frames, b.rate, b.hasMaster, b.start], [2, 3, 44100, true, 7]);
  assert.equal(b.inputGainDb, 0);
  assert.ok(Math.abs(b.masterGainDb + 3.2) < 1e-6);
  // interleaved 0,1 | 2,3 | 4,5 for the input, then 6..11 for the master
  assert.deepEqual(Array.from(b.input[0]), [0, 2, 4].map((i) => i / 64));
  assert.deepEqual(Array.from(b.input[1]), [1, 3, 5].map((i) => i / 64));
  assert.deepEqual(Array.from(b.master[1]), [7, 9, 11].map((i) => i / 64));
  const alone = S.unpackPreview(block({ master: false, channels: 1 }));
  assert.equal(alone.master, null);
  assert.equal(alone.input.length, 1);
  // the bytes as the first byte of the wire: 0x56 0x52 0x4F 0x4D
  assert.deepEqual(Array.from(new Uint8Array(block(), 0, 4)), [0x56, 0x52, 0x4f, 0x4d]);
});

test("a bad block is refused with one sentence", () => {
  for (const bad of [block({ magic: 0x4d4f5257 }), new ArrayBuffer(8), block().slice(0, 40), null]) {
    assert.throws(() => S.unpackPreview(bad), (e) => e === "bad preview header");
  }
});

test("clicks and drags on the lanes (10 s at 44.1 kHz)", () => {
  const rate = 44100;
  const frames = 10 * rate;
  const half = 22050;
  const cases = [
    // [what, args, expected]
    ["click outside keeps the length", ["click", 300000, { start: 0, end: 88200 }], { start: 255900, end: 344100 }],
    ["click near the start", ["click", 1000, { start: 200000, end: 288200 }], { start: 0, end: 88200 }],
    ["click near the end", ["click", frames - 5, { start: 0, end: 88200 }], { start: frames - 88200, end: frames }],
    ["a short selection grows to half a second", ["click", 100000, { start: 0, end: 100 }],
      { start: 100000 - 11025, end: 100000 + 11025 }],
    ["a 0.2 s drag at the end: the last half second", ["drag", frames - 8820, frames],
      { start: frames - half, end: frames }],
    ["a drag backwards", ["drag", 200000, 100000], { start: 100000, end: 200000 }],
    ["a short drag widens forward", ["drag", 1000, 2000], { start: 1000, end: 1000 + half }],
  ];
  for (const [what, [kind, a, b], want] of cases) {
    const got = kind === "click" ? S.clickSelection(a, b, frames, rate) : S.dragSelection(a, b, frames, rate);
    assert.deepEqual({ ...got }, want, what);
  }
  assert.equal(S.clickOffset(44100 + 22050, { start: 44100, end: 132300 }, rate), 0.5);
  assert.equal(S.clickOffset(10, { start: 44100, end: 132300 }, rate), 0);
  // a track shorter than half a second: the whole track
  assert.deepEqual({ ...S.dragSelection(10, 20, 1000, rate) }, { start: 0, end: 1000 });
});

test("the settle wait: only a click with no later one within 40 ms is sent", () => {
  const cases = [
    [[0, 10, 20, 30], [4]],
    [[0, 50], [1, 2]],
    [[0, 39, 100], [2, 3]],
    [[0], [1]],
  ];
  for (const [times, sent] of cases) assert.deepEqual(Array.from(S.settledClicks(times)), sent, times.join(","));
});

test("the A/B line and the play line", () => {
  assert.equal(S.abLine([0, -3.2], true), "A and B are matched in loudness: the master is played 3.2 dB quieter");
  assert.equal(S.abLine([-1.46, 0], true), "A and B are matched in loudness: your mix is played 1.5 dB quieter");
  assert.equal(S.abLine([0, 0], true), "A and B are matched in loudness: they are already equal");
  assert.equal(S.abLine([0, -3.2], false), "");
  assert.equal(S.abLine(null, true), "");
  assert.equal(S.playLine(true, "master", false), "playing A: your file \u2014 B is not ready yet");
  assert.equal(S.playLine(true, "master", true), "playing B: the master");
  assert.equal(S.playLine(true, "input", true), "playing A: your file");
  assert.equal(S.playLine(false, "master", true), "not playing");
});

test("the move's words, the controls' log words and whether a move is one", () => {
  const r = { base_lufs: -9.04, base_amount: 0.5, match_control: true,
    controls: { loudness_db: 0, low_db: 0, mid_db: 0, high_db: 0, amount: 0 } };
  const move = { loudness_db: -1, low_db: 1.5, mid_db: 0, high_db: -0.5, amount: 0.1 };
  assert.equal(S.moveWordsOf(move, r),
    `loudness ${M}10.0 LUFS, low +1.5 dB, high ${M}0.5 dB, the reference's detailed tone: 60 %`);
  assert.equal(S.moveWordsOf(move, { ...r, match_control: false }).split(", ").pop(),
    "the kept reference tone goes back to the target's own (not used by this target)");
  assert.equal(S.moveWordsOf(null, r), "no change");
  assert.equal(S.moveWordsOf(r.controls, r), "no change");
  assert.equal(S.controlsLogWords(move, r), "loudness -10.0 LUFS (-1.0 dB), bands 1.5 / 0.0 / -0.5, match 60 %");
  assert.equal(S.controlsLogWords(r.controls, { ...r, match_control: false }),
    "loudness -9.0 LUFS (+0.0 dB), bands 0.0 / 0.0 / 0.0");
  assert.ok(S.sameControls({ ...r.controls, low_db: 0.04, amount: 0.004 }, r.controls));
  assert.ok(!S.sameControls({ ...r.controls, low_db: 0.06 }, r.controls));
});

test("the Adjust reason", () => {
  const tracks = [{}, {}];
  const cases = [
    [{ moves_reason: "wait", has_master: true }, "wait"],
    [{ has_master: true, tracks }, ""],
    [{ has_master: true, to_work_reason: "busy", made: 2, tracks }, "busy"],
    [{ has_master: false, made: 2, loading: true, tracks, to_work_reason: "loading" }, ""],
    [{ has_master: false, made: 0, tracks }, "the master is not made yet"],
    [{ has_master: false, made: 0, tracks: [], to_target_reason: "add tracks" }, "add tracks"],
  ];
  for (const [r, want] of cases) assert.equal(S.adjustReasonOf(r), want, JSON.stringify(r));
});

test("the engine's timing record and the verify line", () => {
  const t = { replan_s: 0.0123, read_s: 0, refine_s: 0.24, render_s: 1.26, preview_s: 0.0456, pack_s: 0.0011,
    total_s: 1.5589 };
  assert.equal(S.engineTiming(t), "apply: replan 0.012 s + refine 0.2 s (the whole track) + master render 1.3 s " +
    "(the whole track) + preview 0.046 s + pack 0.001 s = 1.56 s (engine)");
  const same = S.verifyLine({ identical: true, max_abs_diff: 0, max_diff_dbfs: null, frames: 88200, seconds: 2.34,
    plan_is_the_analysis: true });
  assert.equal(same.text, "Checked: the exported file will be exactly what you hear here, sample for sample " +
    "(whole track, 2.3 s).");
  assert.equal(same.detail, "bit-identical: max |\u0394| 0.00e+0 = -inf dBFS over 88200 frames, under the " +
    "analysis's own plan (2.3 s)");
  const off = S.verifyLine({ identical: false, max_abs_diff: 0.00012, max_diff_dbfs: -78.42, frames: 10,
    seconds: 1, plan_is_the_analysis: false });
  assert.ok(off.warn);
  assert.equal(off.text, `Not identical: the export would differ from what you hear by up to ${M}78.42 dBFS. ` +
    "Do not use this export; report it (1.0 s).");
  assert.match(off.detail, /^differs: max \|\u0394\| 1\.20e-4 = -78\.42 dBFS over 10 frames, under the replanned/);
});

test("a track's landing", () => {
  assert.equal(S.landingWords({ landed_lufs: -7.884, predicted_lufs: -8 }), `${M}7.88 LUFS measured`);
  assert.equal(S.landingWords({ landed_lufs: null, predicted_lufs: -8 }), `${M}8.00 LUFS expected`);
  assert.equal(S.landingWords({ landed_lufs: null, predicted_lufs: null }), "\u2014");
});

test("a failed apply's advice, and the true reason a pending move is dropped", () => {
  assert.equal(S.applyFailedSentence("x changed", true),
    "apply failed — make this track's master again on Tracks (x changed)");
  assert.equal(S.applyFailedSentence("gone", false), "apply failed — your change is kept; press apply again (gone)");
  // Said on Tracks itself, it does not send the person to Tracks.
  assert.equal(S.applyFailedSentence("x changed", true, true),
    "apply failed — make this track's master again (x changed)");
  assert.equal(S.notAppliedReason("low +1.5 dB", false), "not applied yet — press apply (low +1.5 dB)");
  assert.equal(S.notAppliedReason("low +1.5 dB", true),
    "not applied yet — make this track's master again on Tracks (low +1.5 dB)");
  const tracks = [{ path: "/a.wav" }, { path: "/b.wav" }];
  const cases = [
    [{ tracks: [tracks[1]], file: "/b.wav" }, "its track was removed", "its track was removed"],
    [{ tracks: [], file: null }, "its track was removed", "its track was removed"],
    [{ tracks, file: null, making: true }, "the masters are being made again", "the masters are being made again"],
    // The list's order changed: no masters are left, and no track is loaded yet.
    [{ tracks, file: null, state: "idle" }, "the masters are discarded", "the masters are discarded"],
    [{ tracks, file: "/b.wav" }, "you switched to another track before pressing apply",
      "the track changed before it was applied"],
  ];
  for (const [next, failure, logged] of cases) {
    const said = S.droppedMoveWords("low +1.5 dB", "/a.wav", next);
    assert.equal(said.failure, `Your change (low +1.5 dB) was not applied and is dropped: ${failure}.`);
    assert.equal(said.log, `the pending move (low +1.5 dB) dropped: ${logged}`);
  }
  // Its apply was pressed, then another track was shown: while the apply ran, or after it failed.
  const other = { tracks, file: "/b.wav", state: "made" };
  for (const [pressed, when, logged] of [["applying", "while it was being applied", "while it was being applied"],
    ["failed", "after its apply failed", "after its apply failed"]]) {
    const said = S.droppedMoveWords("low +1.5 dB", "/a.wav", other, pressed);
    assert.equal(said.failure,
      `Your change (low +1.5 dB) was not applied and is dropped: you switched to another track ${when}.`);
    assert.equal(said.log, `the pending move (low +1.5 dB) dropped: the track changed ${logged}`);
  }
});

test("what a verify result speaks of: the track, its plan, its error and the move pending on it", () => {
  const r = { file: "/a.wav", focused: 0, tracks: [{ path: "/a.wav", error: null }], applies: 0, plan_gain_db: 1.7,
    predicted_lufs: -7.88, band_gain_db: [-6, -3.08, 6], provisional: false, target_line: "t", controls: {} };
  const key = S.verifyKeyOf(r, null);
  // Drawn again from the same state: the same key; a measured landing does not change what was checked.
  assert.equal(S.verifyKeyOf({ ...r, master_lufs: -7.9, master_measured: true, seq: 9 }, null), key);
  const others = [{ file: "/b.wav" }, { applies: 1 }, { plan_gain_db: 1.2 }, { band_gain_db: [-6, -3, 6] },
    { provisional: true }, { target_line: "u" }, { controls: { low_db: 1.5 } },
    { tracks: [{ path: "/a.wav", error: "/a.wav changed since it was analysed: make its master again" }] }];
  for (const change of others) assert.notEqual(S.verifyKeyOf({ ...r, ...change }, null), key, JSON.stringify(change));
  assert.notEqual(S.verifyKeyOf(r, { low_db: 1.5 }), key);
});
