// The meter fed a measured loudness curve on a fake clock: frames, held peak, paced readings, the fall.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openPart, shot, close } from "./harness.mjs";

after(close);
const M = "\u2212";
const DASH = "\u2014";
const WORDS = {
  lufs: "LUFS", dbtp: "dBTP", target: "integrated target", ceiling: "ceiling", integrated: "integrated",
  integratedHint: "the whole file's loudness in LUFS", now: "now", peak: "peak",
  marks: "lines: the target, the ceiling",
  noCurve: "no meter for this master \u2014 make it again to measure it",
};
// 6 s at 0.1 s hops: no loudness for the first three hops, a silent stretch in the peaks
const FRAMES = 60;
const LOUD = Array.from({ length: FRAMES }, (_, k) => (k < 3 ? null : Number((-24 + (k % 20) * 0.7).toFixed(2))));
const PEAK = Array.from({ length: FRAMES },
  (_, k) => (k >= 30 && k < 52 ? null : Number((-9 + (k % 9) * 0.9).toFixed(2))));
const CURVE = { hop_s: 0.1, window_s: 0.4, frames: FRAMES, momentary_lufs: LOUD, true_peak_dbtp: PEAK };
// the held peak, worked out here: the highest non-null peak of the frame and the 19 before it (2 s at 0.1 s)
const held = (k) => {
  const got = PEAK.slice(Math.max(0, k - 19), k + 1).filter((p) => p !== null);
  return got.length ? Math.max(...got) : null;
};
const text = (v, d) => (v === null ? DASH : v.toFixed(d).replace("-", M));

async function openMeter(theme) {
  const body = `<div id="meter" style="height:420px;width:108px;padding:8px"></div>`;
  const page = await openPart({ scripts: ["fmt.js", "meter.js"], body, theme });
  // time moves only when the test moves it
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
  await page.evaluate(([words, curve]) => {
    window.curve = curve;
    window.meter = MorvaMeter.create(document.getElementById("meter"), { holdS: 2, words });
    meter.setTarget({ lufs: -14, ceiling_dbtp: -1 });
    meter.setIntegrated(-14.234);
  }, [WORDS, CURVE]);
  return page;
}
const look = (page) => page.evaluate(() => {
  const q = (s) => document.querySelector(s);
  return {
    now: q(".meter-now .meter-value").textContent, peak: q(".meter-peak-reading .meter-value").textContent,
    over: q(".meter-peak-reading .meter-value").classList.contains("over"),
    integrated: q(".meter-integrated .meter-value").textContent, note: q(".meter-note").textContent,
    hold: q(".meter-hold").hidden, live: q("#meter").classList.contains("live"),
    frame: meter.frame, numbersFrame: meter.numbersFrame, fallFrames: meter.fallFrames, ladders: meter.ladders,
  };
});

test("the meter follows the curve frame by frame, paces its numbers and lets the bars fall", async () => {
  const page = await openMeter("dark");
  let now = await look(page);
  assert.equal(now.integrated, `${M}14.23`);
  assert.equal(now.ladders.lufs.segments, Math.floor((now.ladders.lufs.height - 4) / 4));
  assert.ok(now.ladders.lufs.height > 300, String(now.ladders.lufs.height));
  const titles = await page.evaluate(() => Array.from(document.querySelectorAll(".meter-target"), (e) => e.title));
  assert.deepEqual(titles, [`integrated target ${M}14.0 LUFS`, `ceiling ${M}1.0 dBTP`]);

  // before the first frame: empty, readings dashed
  await page.evaluate(() => meter.show(curve, 0.09));
  now = await look(page);
  assert.deepEqual([now.frame, now.now, now.peak, now.live], [null, DASH, DASH, false]);

  // t = 0.4 s is frame 3, stamped 0.4 s; the first paced write goes at once
  await page.evaluate(() => meter.show(curve, 0.4));
  now = await look(page);
  assert.deepEqual([now.frame, now.numbersFrame, now.now, now.peak], [3, 3, text(LOUD[3], 1), text(held(3), 1)]);
  assert.equal(now.ladders.lufs.drawn, LOUD[3]);
  assert.equal(now.ladders.peak.drawn, PEAK[3]);
  assert.equal(now.live, true);
  assert.equal(now.hold, false);

  // paced: a write within 250 ms of the last waits, then writes the latest values
  await page.evaluate(() => meter.show(curve, 0.5));
  assert.deepEqual([(await look(page)).frame, (await look(page)).numbersFrame], [4, 3]);
  await page.clock.runFor(260);
  assert.equal((await look(page)).numbersFrame, 4);
  await page.clock.runFor(250);
  await page.evaluate(() => meter.show(curve, 0.6));
  assert.equal((await look(page)).numbersFrame, 5, "250 ms after the last write: at once");
  await page.evaluate(() => meter.show(curve, 0.7));
  now = await look(page);
  assert.deepEqual([now.frame, now.numbersFrame, now.ladders.lufs.drawn], [6, 5, LOUD[6]]);
  await page.clock.runFor(260);
  now = await look(page);
  assert.deepEqual([now.numbersFrame, now.now, now.peak], [6, text(LOUD[6], 1), text(held(6), 1)]);

  // a stretch of silence inside the hold window is skipped; a window of silence only holds nothing
  for (const k of [35, 51]) {
    await page.clock.runFor(300);
    await page.evaluate((t) => meter.show(curve, t), (k + 1) / 10);
    now = await look(page);
    assert.equal(now.peak, text(held(k), 1), `frame ${k}`);
  }
  assert.equal(held(51), null);
  assert.equal(now.hold, true, "no hold mark without a held peak");

  // stopping: readings dashed at once, bars fall at 15 and 20 dB/s
  await page.clock.runFor(300);
  await page.evaluate(() => meter.show(curve, 2.0)); // frame 19
  const top = await look(page);
  await page.evaluate(() => meter.idle());
  now = await look(page);
  assert.deepEqual([now.now, now.peak, now.live], [DASH, DASH, false]);
  assert.equal(now.ladders.lufs.drawn, top.ladders.lufs.drawn, "nothing snaps");
  await page.clock.runFor(200);
  now = await look(page);
  for (const [key, rate, low] of [["lufs", 15, -30], ["peak", 20, -12]]) {
    const from = top.ladders[key].drawn;
    const drawn = now.ladders[key].drawn;
    // the last animation frame lies within one frame time (about 17 ms) before the clock
    assert.ok(drawn <= Math.max(low, from - rate * 0.183) + 1e-9 && drawn >= Math.max(low, from - rate * 0.2) - 1e-9,
      `${key}: ${from} -> ${drawn}`);
  }
  const framesSoFar = now.fallFrames;
  assert.ok(framesSoFar >= 10, String(framesSoFar));
  await page.clock.runFor(3000);
  now = await look(page);
  assert.deepEqual([now.ladders.lufs.drawn, now.ladders.peak.drawn], [-30, -12]);
  await page.clock.runFor(500);
  assert.equal((await look(page)).fallFrames, now.fallFrames, "no frames once every bar is down");

  // reduced motion: the bars are drawn at their goal at once
  await page.evaluate(() => {
    meter.show(curve, 2.0);
    document.documentElement.style.setProperty("--ui-motion", "0");
  });
  await page.evaluate(() => meter.idle());
  now = await look(page);
  assert.deepEqual([now.ladders.lufs.drawn, now.ladders.peak.drawn], [-30, -12]);
  await page.evaluate(() => document.documentElement.style.removeProperty("--ui-motion"));

  // a curve one value short is unusable: the sentence, dashes, bars emptied at once
  await page.evaluate(() => meter.show(curve, 3.0));
  await page.evaluate(() => meter.show({ ...curve, momentary_lufs: curve.momentary_lufs.slice(1) }, 3.0));
  now = await look(page);
  assert.deepEqual([now.frame, now.note, now.now, now.peak], [null, WORDS.noCurve, DASH, DASH]);
  assert.deepEqual([now.ladders.lufs.drawn, now.ladders.peak.drawn], [-30, -12]);
  await page.evaluate(() => meter.idle("nothing plays"));
  assert.equal((await look(page)).note, "nothing plays");
  await page.context().close();
});

test("the held peak near the ceiling: two decimals, over only on the shown digits with warn on", async () => {
  for (const theme of ["dark", "light"]) {
    const page = await openMeter(theme);
    const near = { ...CURVE, true_peak_dbtp: CURVE.true_peak_dbtp.map(() => -1.04) };
    const over = { ...CURVE, true_peak_dbtp: CURVE.true_peak_dbtp.map((p, k) => (k === 20 ? -0.95 : -3)) };
    await page.evaluate((c) => { meter.setWarn(true); meter.show(c, 2.1); }, near);
    let now = await look(page);
    assert.deepEqual([now.peak, now.over], [`${M}1.04`, false]);
    await page.evaluate((c) => meter.show(c, 2.1), over);
    now = await look(page);
    assert.deepEqual([now.peak, now.over], [`${M}0.95`, true]);
    assert.equal(await page.evaluate(() => document.querySelector(".meter-hold").classList.contains("over")), true);
    assert.equal(await page.evaluate(() => document.getElementById("meter").classList.contains("b-warn")), true);
    await page.evaluate(() => meter.setWarn(false));
    assert.equal((await look(page)).over, false);
    await page.evaluate(() => meter.setWarn(true));
    await shot(page, `meter-${theme}`, "#meter");
    await page.context().close();
  }
});
