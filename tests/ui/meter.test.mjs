import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

const { MorvaMeter: Mt } = load(["fmt.js", "meter.js"]);
const M = "\u2212";
// values made in the scripts' own context, as plain data of this one
const plain = (x) => JSON.parse(JSON.stringify(x));
const curve = (frames, hop = 0.1, over = {}) => ({
  hop_s: hop, window_s: 0.4, frames,
  momentary_lufs: Array.from({ length: frames }, (_, k) => -20 + k / 10),
  true_peak_dbtp: Array.from({ length: frames }, (_, k) => -6 + (k % 7) / 2),
  ...over,
});

test("a curve is usable with a positive hop and both series exactly `frames` long", () => {
  const good = curve(10);
  for (const [c, ok] of [
    [good, true], [{ ...good, momentary_lufs: good.momentary_lufs.slice(1) }, false],
    [{ ...good, true_peak_dbtp: [...good.true_peak_dbtp, 0] }, false], [{ ...good, hop_s: 0 }, false],
    [{ ...good, frames: 0, momentary_lufs: [], true_peak_dbtp: [] }, false], [{ ...good, frames: 9.5 }, false],
    [{ ...good, momentary_lufs: null }, false], [null, false], [{ ...good, hop_s: "0.1" }, false],
  ]) assert.equal(Mt.usable(c), ok, JSON.stringify(c)?.slice(0, 80));
});

test("frame at t: stamped (k + 1) hops, none before the first, the last after the end", () => {
  const c = curve(10);
  for (const [t, k] of [[0.4, 3], [0.09, -1], [0.1, 0], [0.3, 2], [0.999, 8], [1.0, 9], [55, 9], [0, -1]]) {
    assert.equal(Mt.frameAt(c, t), k, String(t));
  }
});

test("held peak: the highest non-null peak over the hold window, silence skipped", () => {
  const peaks = [-5, null, -3, -8, null, null, null, null, -9, null];
  const c = curve(peaks.length, 0.5, { true_peak_dbtp: peaks });
  // hold 2 s at 0.5 s hops: the frame and the three before it
  const oracle = (k) => {
    const got = peaks.slice(Math.max(0, k - 3), k + 1).filter((p) => p !== null);
    return got.length ? Math.max(...got) : null;
  };
  for (let k = 0; k < peaks.length; k++) assert.equal(Mt.heldPeak(c, k, 2), oracle(k), `frame ${k}`);
  assert.equal(Mt.heldPeak(c, 7, 2), null, "a window of silence only holds nothing");
  assert.equal(Mt.heldPeak(c, 2, 0), -3, "no hold: the frame alone");
});

test("ladder segments, lit counts and scale marks", () => {
  for (const [h, n] of [[0, 1], [4, 1], [8, 1], [100, 24], [103, 24], [104, 25]]) assert.equal(Mt.segmentsFor(h), n);
  const { lufs, peak } = Mt.SCALES;
  for (const [v, scale, segs, lit] of [
    [-15, lufs, 24, 12], [null, lufs, 24, 0], [-40, lufs, 24, 0], [3, lufs, 24, 24], [-3, peak, 25, 19],
    [-29.9, lufs, 24, 0], [-29.3, lufs, 24, 1],
  ]) assert.equal(Mt.litSegments(v, scale, segs), lit, `${v}`);
  assert.deepEqual(plain(Mt.scaleMarks(lufs)).map((m) => [m.value, Number(m.fraction.toFixed(4))]),
    [[0, 1], [-10, 0.6667], [-20, 0.3333], [-30, 0]]);
  assert.deepEqual(plain(Mt.scaleMarks(peak)).map((m) => [m.value, m.fraction]),
    [[0, 1], [-3, 0.75], [-6, 0.5], [-12, 0]]);
  assert.equal(Mt.goalOf(null, lufs), -30);
  assert.equal(Mt.goalOf(4, peak), 0);
});

test("ballistics: instant rise, fall at 15 and 20 dB/s never below the goal, over a sequence of levels", () => {
  // Per 1/60 s animation frame: the level the bar aims at (null = empty).
  const dt = 1 / 60;
  const levels = [-10, ...Array(90).fill(null), -25, ...Array(30).fill(-28), -5, ...Array(400).fill(null)];
  for (const key of ["lufs", "peak"]) {
    const scale = Mt.SCALES[key];
    const rate = key === "lufs" ? 15 : 20;
    let drawn = scale.low;
    // the oracle: after a rise to a top, the bar is at max(goal, top - rate · time since the top)
    let top = scale.low;
    let since = 0;
    for (const level of levels) {
      const goal = level === null ? scale.low : Math.min(scale.high, Math.max(scale.low, level));
      drawn = Mt.fall(drawn, goal, rate, dt);
      const fallen = top - rate * since;
      if (goal >= fallen) {
        top = goal;
        since = 0;
      }
      since += dt;
      const want = Math.max(goal, top - rate * (since - dt));
      assert.ok(Math.abs(drawn - want) < 1e-9, `${key}: ${drawn} vs ${want}`);
    }
    assert.equal(drawn, scale.low);
  }
});

test("readings: loudness with one decimal, the held peak with two near the ceiling, over on the shown digits", () => {
  for (const [h, c, text] of [
    [-1.04, -1, `${M}1.04`], [-0.95, -1, `${M}0.95`], [-3.26, -1, `${M}3.3`], [-1.1, -1, `${M}1.10`],
    [-1.2, -1, `${M}1.2`], [-3.26, null, `${M}3.3`], [null, -1, "\u2014"], [-0.949, -1, `${M}0.95`],
  ]) assert.equal(Mt.peakText(h, c), text, `${h} ${c}`);
  for (const [h, c, warn, over] of [
    [-1.04, -1, true, false], [-0.95, -1, true, true], [-0.95, -1, false, false], [-0.95, null, true, false],
    [-0.996, -1, true, false], [-0.994, -1, true, true], [null, -1, true, false],
  ]) assert.equal(Mt.isOver(h, c, warn), over, `${h} ${c} ${warn}`);
  assert.equal(Mt.lufsText(-14.04), `${M}14.0`);
  assert.equal(Mt.lufsText(null), "\u2014");
});
