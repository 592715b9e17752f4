// The match graph's arithmetic: scales, value texts, key steps, band edges and frequencies, the base tone,
// edge runs, label placement, and the monotone curves against GSL's Steffen interpolation.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { load } from "./load.mjs";

const { MorvaGraph: G } = load(["fmt.js", "graph.js"]);
const HERE = dirname(fileURLToPath(import.meta.url));
// Values from the script's own realm compare as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const near = (a, b, tol = 1e-9) => assert.ok(Math.abs(a - b) <= tol, `${a} != ${b}`);

test("scales: log frequency across, ±12 dB down, levels past the scale on the edge", () => {
  near(G.xOf(20), 0);
  near(G.xOf(20000), 1);
  near(G.xOf(632.455532), 0.5, 1e-8);
  for (const [d, y] of [[12, 0], [0, 0.5], [-12, 1], [6, 0.25], [30, 0], [-40, 1]]) near(G.yOf(d), y);
});

test("value texts: one decimal, plus on positives, a true minus, no sign on zero", () => {
  const table = [[3, "+3.0 dB"], [0, "0.0 dB"], [-1.5, "\u22121.5 dB"], [-0.04, "0.0 dB"], [-0.05, "0.0 dB"],
    [-0.06, "\u22120.1 dB"], [0.05, "+0.1 dB"], [2.96, "+3.0 dB"], [-0, "0.0 dB"]];
  for (const [v, text] of table) assert.equal(G.fmtDb(v), text, `fmtDb(${v})`);
  assert.deepEqual([12, 6, 0, -6, -12].map(G.dbLabel), ["+12 dB", "+6 dB", "0 dB", "\u22126 dB", "\u221212 dB"]);
});

test("key steps move to the next value on the step grid, clamped to the range", () => {
  const table = [[0.3, 1, 0.5], [0.5, 1, 1.0], [0.3, -1, 0], [0, -1, -0.5], [-0.3, -1, -0.5], [-0.5, 1, 0],
    [2.9, 1, 3], [3, 1, 3], [-3, -1, -3], [0.1 + 0.2, 1, 0.5], [1.4999999999, 1, 2.0]];
  for (const [v, dir, want] of table) assert.equal(G.stepFrom(v, 0.5, dir, 3), want, `stepFrom(${v}, ${dir})`);
  assert.ok(Object.is(G.stepFrom(0.3, 0.5, -1, 3), 0), "no negative zero");
  assert.equal(G.stepFrom(0.2, 0.1, 1), 0.3);
  assert.equal(G.stepFrom(5, 0.5, 1), 5.5, "unclamped without a range");
  assert.equal(G.snap(1.234, 0.1, 3), 1.2);
  assert.equal(G.snap(7, 0.1, 3), 3);
  assert.equal(G.snap(-7, 0.1, 2.5), -2.5);
});

test("band edges and point frequencies", () => {
  assert.deepEqual(plain(G.bandEdges(null)), [250, 2000]);
  assert.deepEqual(plain(G.bandEdges({ group_edges_hz: [300] })), [250, 2000]);
  assert.deepEqual(plain(G.bandEdges({ group_edges_hz: [300, null] })), [250, 2000]);
  assert.deepEqual(plain(G.bandEdges({ group_edges_hz: [300, 3000] })), [300, 3000]);
  const f = G.pointFreqs([250, 2000]);
  near(f.low, Math.sqrt(5000));
  near(f.mid, Math.sqrt(500000));
  near(f.high, Math.sqrt(40000000));
});

test("the tone blend: low below the first edge, mid between, high above, halfway at an edge", () => {
  const bands = { low: 2, mid: -1, high: 3 };
  near(G.bandOffset(20, bands, [250, 2000]), 2, 1e-3);
  near(G.bandOffset(Math.sqrt(250 * 2000), bands, [250, 2000]), -1, 0.02);
  near(G.bandOffset(20000, bands, [250, 2000]), 3, 1e-3);
  near(G.bandOffset(250, bands, [250, 2000]), 0.5, 1e-3);
});

test("base tone: realised response scaled by the asked amount, else flat over 121 log-spaced frequencies", () => {
  const flat = G.baseTone({}, null);
  assert.equal(flat.hz.length, 121);
  near(flat.hz[0], 20);
  near(flat.hz[60], Math.sqrt(20 * 20000), 1e-6);
  near(flat.hz[120], 20000, 1e-6);
  assert.ok(flat.db.every((v) => v === 0));
  const r = { base_amount: 0.5, match: { grid_hz: [100, 1000, 10000], realised_db: [1, -2, 3], amount: 0.5 } };
  assert.deepEqual(Array.from(G.baseTone(r, null).db), [1, -2, 3]);
  const doubled = G.baseTone(r, 0.5);
  assert.equal(doubled.k, 2);
  assert.deepEqual(Array.from(doubled.db), [2, -4, 6]);
  const unmade = { ...r, match: { ...r.match, amount: 0 } };
  assert.equal(G.baseTone(unmade, 0.5).k, 1, "k is 1 when the amount is not above 0");
  const holes = { match: { grid_hz: [100, null, 300, 400], realised_db: [1, 2, null, 4], amount: 1 } };
  assert.deepEqual(plain(G.baseTone(holes, null)), { hz: [100, 400], db: [1, 4], k: 1 });
  holes.match.realised_db = [null, null, null, 4];
  assert.equal(G.baseTone(holes, null).hz.length, 121, "flat when fewer than two values are usable");
});

test("edge runs and bars", () => {
  const runs = G.edgeRuns([0, 13, 14, 5, -13, null, -20, -15, 12]);
  assert.deepEqual(plain(runs), [{ edge: "top", from: 1, to: 2 }, { edge: "bottom", from: 4, to: 4 },
    { edge: "bottom", from: 6, to: 7 }]);
  assert.deepEqual({ ...G.edgeBar(100, 102, "top", 1, 300) }, { x0: 97, x1: 105, y: 7, edge: "top", lane: 1 });
  assert.deepEqual({ ...G.edgeBar(10, 50, "bottom", 3, 300) }, { x0: 10, x1: 50, y: 283, edge: "bottom", lane: 3 });
  assert.equal(G.meanOf([1, null, 3]), 2);
});

test("label placement: the emptier side first, away from lines and blocks, cheapest when nothing is clear", () => {
  const sample = (y, x0, x1) => Array.from({ length: (x1 - x0) / 2 + 1 }, (_, i) => ({ x: x0 + 2 * i, y }));
  const size = { w: 60, h: 14 };
  // Nothing around: below first (tie), centred, right under the point.
  let [p] = G.placeLabels({ width: 400, height: 300, points: [{ x: 200, y: 150 }], sizes: [size], samples: [] });
  assert.deepEqual({ ...p }, { left: 170, top: 160, clear: "yes" });
  // A line just under the point: above wins.
  [p] = G.placeLabels({ width: 400, height: 300, points: [{ x: 200, y: 150 }], sizes: [size],
    samples: sample(170, 100, 300) });
  assert.deepEqual({ ...p }, { left: 170, top: 126, clear: "yes" });
  // A second label may not sit on the first: it moves aside.
  const two = G.placeLabels({ width: 400, height: 300, points: [{ x: 200, y: 150 }, { x: 210, y: 150 }],
    sizes: [size, size], samples: [] });
  assert.equal(two[1].clear, "yes");
  assert.ok(two[1].top >= two[0].top + 14 || two[1].top + 14 <= two[0].top || two[1].left >= two[0].left + 60 ||
    two[1].left + 60 <= two[0].left);
  // Lines just above and just under the point, clear room further down: the label stays beside its point, over
  // the fewer lines, marked not clear.
  [p] = G.placeLabels({ width: 400, height: 300, points: [{ x: 200, y: 150 }], sizes: [size],
    samples: [...sample(134, 100, 300), ...sample(138, 100, 300), ...sample(166, 100, 300)] });
  assert.deepEqual({ ...p }, { left: 170, top: 160, clear: "no" });
  // Lines everywhere: the cheapest place, marked not clear.
  const dense = [];
  for (let y = 0; y <= 300; y += 4) dense.push(...sample(y, 0, 400));
  [p] = G.placeLabels({ width: 400, height: 300, points: [{ x: 200, y: 150 }], sizes: [size], samples: dense });
  assert.equal(p.clear, "no");
  // No place inside the plot: right of the point, centred on it.
  [p] = G.placeLabels({ width: 30, height: 20, points: [{ x: 15, y: 10 }], sizes: [size], samples: [] });
  assert.deepEqual({ ...p }, { left: 25, top: 3, clear: "no" });
});

test("curve paths: one subpath per segment, each move-to on a knot, two decimals, last knot moved to", () => {
  const d = G.curvePath([0, 10, 20], [5, 15, 5]);
  assert.equal(d, "M0.00 5.00C3.33 8.33 6.67 15.00 10.00 15.00" +
    "M10.00 15.00C13.33 15.00 16.67 8.33 20.00 5.00M20.00 5.00");
  assert.equal(G.curvePath([], []), "");
  assert.equal(G.curvePath([3], [4]), "M3.00 4.00");
});

function lcg(seed) {
  let s = seed >>> 0;
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296);
}

test("Steffen curves equal GSL's gsl_interp_steffen within 0.01 px and stay within neighbouring knots", (t) => {
  const dir = mkdtempSync(join(tmpdir(), "steffen-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const exe = join(dir, "steffen");
  execFileSync("cc", ["-O2", "-o", exe, join(HERE, "oracles", "steffen.c"), "-lgsl", "-lgslcblas"]);
  const rand = lcg(7);
  for (let trial = 0; trial < 40; trial += 1) {
    // Knots as the page draws them: increasing x across a plot, y inside it, flats and clamped runs included.
    const n = 3 + Math.floor(rand() * 40);
    const xs = [];
    const ys = [];
    let x = rand() * 10;
    for (let i = 0; i < n; i += 1) {
      x += 0.5 + rand() * 40;
      xs.push(x);
      const r = rand();
      ys.push(r < 0.15 ? 0 : r < 0.25 && i ? ys[i - 1] : rand() * 300);
    }
    const samples = [];
    for (let i = 0; i < 200; i += 1) samples.push(xs[0] + (xs[n - 1] - xs[0]) * rand());
    samples.push(...xs);
    const input = `${n}\n${xs.map((v, i) => `${v} ${ys[i]}`).join("\n")}\n${samples.length}\n${samples.join("\n")}\n`;
    const want = execFileSync(exe, { input }).toString().trim().split("\n").map(Number);
    const fn = G.steffen(xs, ys);
    samples.forEach((s, i) => {
      const got = fn(s);
      assert.ok(Math.abs(got - want[i]) <= 0.01, `trial ${trial} x=${s}: ${got} vs GSL ${want[i]}`);
      let k = 0;
      while (k + 2 < n && xs[k + 1] <= s) k += 1;
      const lo = Math.min(ys[k], ys[k + 1]) - 1e-9;
      const hi = Math.max(ys[k], ys[k + 1]) + 1e-9;
      assert.ok(got >= lo && got <= hi, `trial ${trial}: ${got} leaves [${lo}, ${hi}]`);
    });
  }
});
