// The waveform lanes' pure geometry: envelope columns, the time axis, selection words, pointer frames, overlays.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

const { MorvaWaves: W } = load(["waves.js"]);
// Values made in the script's own context, as plain values of this one (arrays compare by realm).
const plain = (o) => JSON.parse(JSON.stringify(o));

// Peaks as the "waveforms" event carries them: per channel, per bin, [lowest, highest].
function peaks(channels, framesPerBin, frames) {
  return { frames, bins: channels[0].length, frames_per_bin: framesPerBin, channels };
}

// An independent reference: which frames a column covers, in exact integers, and every bin touching them.
function referenceColumns(p, frames, width, height, margin) {
  const out = [];
  const n = BigInt(p.channels[0].length);
  for (let x = 0; x < width; x++) {
    // Column x starts at frame x·frames/width; its first bin holds that frame.
    const b0 = (BigInt(x) * BigInt(frames)) / (BigInt(width) * BigInt(p.frames_per_bin));
    if (b0 >= n) break;
    let b1 = (BigInt(x + 1) * BigInt(frames)) / (BigInt(width) * BigInt(p.frames_per_bin));
    if (b1 <= b0) b1 = b0 + 1n;
    const values = [];
    for (const ch of p.channels) values.push(...ch.slice(Number(b0), Number(b1)));
    const lows = values.map((v) => v[0]).filter((v) => typeof v === "number");
    const highs = values.map((v) => v[1]).filter((v) => typeof v === "number");
    const lo = Math.min(1, ...lows);
    const hi = Math.max(-1, ...highs);
    if (hi < lo) continue;
    const half = Math.max(1, height / 2 - margin);
    const top = height / 2 - hi * half;
    out.push({ x, y: top, h: Math.max(1, height / 2 - lo * half - top) });
  }
  return out;
}

function randomPeaks(channelCount, bins, seed) {
  let s = seed;
  const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648) * 2 - 1;
  return Array.from({ length: channelCount }, () =>
    Array.from({ length: bins }, () => {
      const a = rnd();
      const b = rnd();
      return [Math.fround(Math.min(a, b)), Math.fround(Math.max(a, b))];
    }));
}

test("envelope columns match a per-column reference (more bins than columns, fewer, stereo, a short master)", () => {
  const cases = [
    { ch: 1, bins: 4000, fpb: 441, frames: 4000 * 441, width: 800, height: 88 },
    { ch: 2, bins: 3001, fpb: 882, frames: 3000 * 882 + 17, width: 1234, height: 120 },
    { ch: 2, bins: 150, fpb: 441, frames: 150 * 441, width: 1000, height: 88 },
    { ch: 1, bins: 7, fpb: 3, frames: 19, width: 640, height: 50 },
    // a master shorter than the track: drawn to scale over the track's length, ending early
    { ch: 2, bins: 1000, fpb: 441, frames: 2000 * 441, width: 900, height: 88 },
  ];
  for (const [i, c] of cases.entries()) {
    const p = peaks(randomPeaks(c.ch, c.bins, 7 + i), c.fpb, c.frames);
    const got = W.envelopeColumns(p, c.frames, c.width, c.height, 2, 1);
    const want = referenceColumns(p, c.frames, c.width, c.height, 2);
    assert.deepEqual(plain(got), want, `case ${i}`);
  }
  const short = peaks(randomPeaks(1, 1000, 3), 441, 2000 * 441);
  const cols = W.envelopeColumns(short, 2000 * 441, 900, 88, 2, 1);
  assert.equal(cols[cols.length - 1].x, 449);
});

test("envelope columns: the two channels make one shape, nulls are skipped, flat pairs stay one pixel high", () => {
  const left = [[-0.5, 0.25], [0, 0]];
  const right = [[-0.25, 0.75], [null, null]];
  const cols = W.envelopeColumns(peaks([left, right], 10, 20), 20, 2, 100, 2, 1);
  // half = 100/2 − 2 = 48; column 0: hi 0.75, lo −0.5; column 1: a flat zero pair
  assert.deepEqual(plain(cols), [{ x: 0, y: 50 - 36, h: 60 }, { x: 1, y: 50, h: 1 }]);
  // device pixel ratio 2 doubles the margin; frames absent: the peaks' own length
  const dpr2 = W.envelopeColumns(peaks([[[-1, 1]]], 10, 10), undefined, 1, 100, 2, 2);
  assert.deepEqual(plain(dpr2), [{ x: 0, y: 4, h: 92 }]);
  // a bin of nothing but nulls is skipped
  assert.equal(W.envelopeColumns(peaks([[[null, null]]], 10, 10), 10, 4, 10).length, 0);
});

test("envelope columns: nothing to draw without channels, bins, or a size", () => {
  assert.equal(W.envelopeColumns(null, 100, 10, 10).length, 0);
  assert.equal(W.envelopeColumns({ frames: 0, bins: 0, frames_per_bin: 441, channels: [] }, 100, 10, 10).length, 0);
  assert.equal(W.envelopeColumns({ frames: 10, bins: 1, frames_per_bin: 0, channels: [[[-1, 1]]] }, 10, 10, 10)
    .length, 0);
  assert.equal(W.envelopeColumns(peaks([[[-1, 1]]], 10, 10), 10, 0, 10).length, 0);
});

test("axis steps: the first step leaving 64 px between labels", () => {
  const table = [
    // seconds, width, step
    [400, 800, 60], // 30 s would leave only 60 px
    [10, 800, 1],
    [60, 800, 5],
    [180, 1000, 15],
    [600, 1000, 60],
    [3600, 800, 300],
    [36000, 800, 1800],
    [200000, 800, 1800], // none fits: 1800
  ];
  for (const [seconds, width, step] of table) assert.equal(W.ticks(seconds, width).step, step, `${seconds} s`);
});

test("axis ticks: from 0 by the step up to the length, first and last marked", () => {
  const { ticks } = plain(W.ticks(400, 800));
  assert.deepEqual(ticks.map((t) => t.label), ["0:00", "1:00", "2:00", "3:00", "4:00", "5:00", "6:00"]);
  assert.deepEqual(ticks.map((t) => t.x), [0, 120, 240, 360, 480, 600, 720]);
  assert.deepEqual(ticks.map((t) => t.first), [true, false, false, false, false, false, false]);
  assert.ok(ticks.every((t) => !t.last));
  const exact = plain(W.ticks(120, 800).ticks); // step 10: a tick at the very end is the last one
  assert.equal(exact.at(-1).label, "2:00");
  assert.equal(exact.at(-1).last, true);
  assert.equal(exact.filter((t) => t.last).length, 1);
  assert.equal(W.ticks(0, 800).ticks.length, 0);
  assert.equal(W.ticks(NaN, 800).ticks.length, 0);
});

test("minutes and seconds, rounded down", () => {
  const table = [[0, "0:00"], [12, "0:12"], [12.99, "0:12"], [65, "1:05"], [720, "12:00"], [3725.5, "62:05"],
                 [-3, "0:00"], [null, "0:00"]];
  for (const [s, text] of table) assert.equal(W.mss(s), text, String(s));
});

test("selection words: axis form joined by an en dash, then the length", () => {
  const rate = 44100;
  const table = [
    [12 * rate, 27 * rate, rate, "0:12\u20130:27 (15 s)"],
    [0, Math.round(14.96 * rate), rate, "0:00\u20130:14 (15 s)"],
    [rate, rate + Math.round(2.54 * rate), rate, "0:01\u20130:03 (2.5 s)"],
    [60 * 48000, 65.5 * 48000, 48000, "1:00\u20131:05 (5.5 s)"],
    [0, 100, 0, ""],
    [0, 100, null, ""],
    [100, 100, rate, ""],
    [200, 100, rate, ""],
  ];
  for (const [from, to, r, text] of table) assert.equal(W.selectionWords(from, to, r), text);
});

test("pointer frames are clamped to the lane; a 3 px wobble is not a drag; a drag spans min to max", () => {
  const table = [[0, 0], [400, 50000], [800, 100000], [-20, 0], [900, 100000], [1, 125], [0.5, 63]];
  for (const [x, frame] of table) assert.equal(W.frameAt(x, 800, 100000), frame, `x ${x}`);
  assert.equal(W.frameAt(10, 0, 100), 0);
  assert.equal(W.frameAt(10, 100, 0), 0);
  assert.deepEqual(plain([-3, 0, 3, 3.5, -4].map(W.isDrag)), [false, false, false, true, true]);
  assert.deepEqual({ ...W.span(900, 100) }, { from: 100, to: 900 });
  const sel = { from: 100, to: 200 };
  assert.deepEqual([99, 100, 199, 200].map((f) => W.inside(f, sel)), [false, true, true, false]);
  assert.equal(W.inside(5, null), false);
});

test("overlay: selection, played tint and playhead by side and state", () => {
  const base = { frames: 1000, sel: { from: 100, to: 500 }, playhead: 300, playing: true, heard: null,
                 side: "input", dpr: 1, glowK: 1 };
  assert.deepEqual(plain(W.overlayShape(base, 1000)), {
    sel: { x0: 100, x1: 500 }, edge: 1, played: { x0: 100, x1: 300 },
    playhead: { x: 300, w: 1, alpha: 1, blur: 6 },
  });
  // the other side is heard: no playhead, no tint on this lane
  const other = W.overlayShape({ ...base, heard: "master" }, 1000);
  assert.equal(other.playhead, null);
  assert.equal(other.played, null);
  assert.ok(other.sel);
  // stopped: half opacity, no glow, no tint
  const stopped = W.overlayShape({ ...base, playing: false }, 1000);
  assert.deepEqual(plain(stopped.playhead), { x: 300, w: 1, alpha: 0.5, blur: 0 });
  assert.equal(stopped.played, null);
  // the light theme's glow strength is 0
  assert.equal(W.overlayShape({ ...base, glowK: 0 }, 1000).playhead.blur, 0);
  // device pixel ratio 2: two-pixel lines, a blur of 12
  const hi = W.overlayShape({ ...base, dpr: 2 }, 2000);
  assert.equal(hi.edge, 2);
  assert.equal(hi.playhead.w, 2);
  assert.equal(hi.playhead.blur, 12);
  // the tint stops at the selection's end; a playhead before the start tints nothing
  assert.deepEqual(plain(W.overlayShape({ ...base, playhead: 800 }, 1000).played), { x0: 100, x1: 500 });
  assert.equal(W.overlayShape({ ...base, playhead: 50 }, 1000).played, null);
  // no track: nothing at all; an empty selection: no fill
  assert.deepEqual(plain(W.overlayShape({ ...base, frames: 0 }, 1000)),
                   { sel: null, edge: 0, played: null, playhead: null });
  assert.equal(W.overlayShape({ ...base, sel: { from: 200, to: 200 } }, 1000).sel, null);
});
