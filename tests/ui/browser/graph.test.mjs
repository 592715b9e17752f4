// The match graph in chromium: drawn from a made release's readout, points dragged with the mouse and moved
// with the keys, the events and their details, the no-master and past-the-scale cases, both themes.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { openPart, shot, events, fixture, close, FIXTURE_DIR } from "./harness.mjs";

after(close);

const WORDS = {
  low: "Low", mid: "Mid", high: "High", mix: "your file", ref: "reference", cur: "the tone the master gets",
  res: "the master", resStale: "the master as applied \u2014 press apply to hear and see your change",
  noMaster: "no master yet", profileZero: "at 0 the master has the profile's balance as it is",
  edgeHover: "a curve goes past the scale here; it is drawn on the edge",
  edgeLine: "a curve goes past the scale there",
};
const BODY = `<div id="graph" style="width:820px;height:340px;padding:8px"><div class="plot"></div></div>`;

// A made release's readout; built from the record's shape until the snapshot builder's fixture exists.
// The applied band changes and the amount are set to their start so the steps below are known.
function madeReadout() {
  if (existsSync(join(FIXTURE_DIR, "readout-made.json"))) {
    const made = fixture("readout-made");
    return { ...made, band_range_db: 3, controls: { ...made.controls, low_db: 0, mid_db: 0, high_db: 0, amount: 0 } };
  }
  const centres = Array.from({ length: 30 }, (_, i) => 1000 * Math.pow(2, (i - 17) / 3));
  const mix = centres.map((f, i) => -18 - 0.02 * (i - 12) * (i - 12) + 2 * Math.sin(i / 3));
  const ref = mix.map((v, i) => v + 0.15 * (i - 15));
  const grid = Array.from({ length: 64 }, (_, i) => 20 * Math.pow(1000, i / 63));
  const realised = grid.map((f) => 1.5 * Math.sin(Math.log2(f / 20) / 2));
  return {
    has_master: true, band_range_db: 3, base_amount: 0.5,
    controls: { loudness_db: 0, low_db: 0, mid_db: 0, high_db: 0, amount: 0 },
    match: {
      centres_hz: centres, mix_db: mix, reference_db: ref, predicted_db: mix.map((v, i) => (v + ref[i]) / 2),
      grid_hz: grid, realised_db: realised, amount: 0.5, group_edges_hz: [250, 2000],
    },
    spectrum: null,
  };
}

// How many knots a curve through these frequencies and levels has: finite levels at rising frequencies.
function knotCount(hz, levels) {
  let n = 0;
  let last = -Infinity;
  hz.forEach((f, i) => {
    if (Number.isFinite(f) && f > last && Number.isFinite(levels[i])) {
      n += 1;
      last = f;
    }
  });
  return n;
}

async function openGraph(theme, readout, { pending = null, off = false } = {}) {
  const page = await openPart({ scripts: ["fmt.js", "graph.js"], body: BODY, theme });
  await page.evaluate(([words, r, p, o]) => {
    window.graph = MorvaGraph.create(document.getElementById("graph"), { dragStep: 0.1, keyStep: 0.5, words });
    window.graph.update(r, p, o);
  }, [WORDS, readout, pending, off]);
  return page;
}

const center = async (page, sel) => {
  const b = await page.locator(sel).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};

test("a made release: curves, legend, points on the tone curve, labels placed; both themes", async () => {
  const readout = madeReadout();
  for (const theme of ["dark", "light"]) {
    const page = await openGraph(theme, readout);
    const seen = await page.evaluate(() => {
      const q = (s) => Array.from(document.querySelectorAll(s));
      return {
        curves: q("#graph path.curve").map((p) => p.getAttribute("class")),
        keys: q("#graph .key:not([hidden])").map((k) => k.textContent),
        points: q("#graph .g-pt:not([hidden])").map((p) => [p.id, p.getAttribute("role"), p.tabIndex,
          ...["aria-valuemin", "aria-valuemax", "aria-valuetext"].map((a) => p.getAttribute(a)), p.title]),
        clear: q("#graph .g-lab").map((l) => l.dataset.clear),
        hz: q("#graph .hzl").map((l) => l.textContent),
        db: q("#graph .dbl .t").map((l) => l.textContent),
        sentence: document.querySelector("#graph .g-sentence").textContent,
        moveTos: document.querySelector("#graph path.curve.cur").getAttribute("d").split("M").length - 1,
        drawMs: window.graph.drawMs,
      };
    });
    assert.deepEqual(seen.curves, ["curve mix", "curve ref", "curve res", "curve cur"]);
    assert.deepEqual(seen.keys, ["your file", "reference", "the tone the master gets", "the master"]);
    assert.deepEqual(seen.points, ["low", "mid", "high"].map((b, i) => [`pt-${b}`, "slider", 0, "-3", "3", "0.0 dB",
      `${["Low", "Mid", "High"][i]} 0.0 dB`]));
    assert.equal(seen.clear.length, 3);
    assert.deepEqual(seen.hz, ["20", "50", "100", "200", "500", "1k", "2k", "5k", "10k", "20k"]);
    assert.deepEqual(seen.db, ["+12 dB", "+6 dB", "0 dB", "\u22126 dB", "\u221212 dB"]);
    assert.equal(seen.sentence, "");
    assert.equal(seen.moveTos, knotCount(readout.match.grid_hz, readout.match.realised_db), "one move-to per knot");
    assert.ok(seen.drawMs >= 0);
    await shot(page, `graph-${theme}`, "#graph");
    await page.context().close();
  }
});

test("dragging a point sends input while moving and one change on release, stopping at the range", async () => {
  const page = await openGraph("dark", madeReadout());
  const start = await center(page, "#pt-mid");
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  for (let i = 1; i <= 5; i += 1) await page.mouse.move(start.x, start.y - 4 * i);
  await page.mouse.up();
  let got = await events(page);
  const inputs = got.filter((e) => e.name === "morva-graph:input");
  const changes = got.filter((e) => e.name === "morva-graph:change");
  assert.equal(inputs.length, 5, "one input per move that changed the value");
  assert.ok(inputs.every((e) => e.detail.band === "mid" && e.target === "graph"));
  const h = await page.evaluate(() => document.querySelector("#graph .plot").clientHeight);
  const want = Math.round((20 * 24) / h * 10) / 10;
  assert.deepEqual(changes.map((e) => e.detail), [{ band: "mid", value: want, via: "drag" }]);
  assert.equal(inputs[4].detail.value, want);
  const moved = await page.evaluate(() => ({ v: graph.values().mid, hot: document.getElementById("pt-mid").className,
    text: document.querySelector('#graph .g-lab[data-band="mid"] .v').textContent, moveMs: graph.moveMs }));
  assert.equal(moved.v, want);
  assert.match(moved.hot, /hot/);
  assert.equal(moved.text, `+${want.toFixed(1)} dB`);
  assert.ok(moved.moveMs > 0);

  // Far down: stops at −3; a release where it started sends no change.
  const at = await center(page, "#pt-low");
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x, at.y + 400);
  await page.mouse.move(at.x, at.y + 500);
  await page.mouse.up();
  got = await events(page);
  assert.deepEqual(got.map((e) => [e.name, e.detail.value]), [["morva-graph:input", -3], ["morva-graph:change", -3]]);
  const back = await center(page, "#pt-high");
  await page.mouse.move(back.x, back.y);
  await page.mouse.down();
  await page.mouse.move(back.x, back.y - 30);
  await page.mouse.move(back.x, back.y);
  await page.mouse.up();
  got = await events(page);
  assert.deepEqual(got.map((e) => e.name), ["morva-graph:input", "morva-graph:input"], "no change when back at start");
  await page.context().close();
});

test("keys step on the key grid, a double-click resets, and off points take nothing", async () => {
  const readout = madeReadout();
  const page = await openGraph("light", readout, { pending: { ...readout.controls, high_db: 0.3 } });
  assert.equal(await page.evaluate(() => document.querySelector("#graph .k-res").title),
    WORDS.resStale, "the master's key is stale while a change is pending");
  await page.focus("#pt-high");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.focus("#pt-low");
  for (let i = 0; i < 8; i += 1) await page.keyboard.press("ArrowUp");
  await page.dblclick("#pt-mid");
  const got = await events(page);
  assert.deepEqual(got.map((e) => [e.name, e.detail]), [
    ["morva-graph:change", { band: "high", value: 0.5, via: "key" }],
    ["morva-graph:change", { band: "high", value: 0, via: "key" }],
    ["morva-graph:change", { band: "high", value: -0.5, via: "key" }],
    ...[0.5, 1, 1.5, 2, 2.5, 3].map((value) => ["morva-graph:change", { band: "low", value, via: "key" }]),
    ["morva-graph:reset", { band: "mid" }],
  ]);
  assert.equal(await page.evaluate(() => document.getElementById("pt-low").getAttribute("aria-valuetext")), "+3.0 dB");

  await page.evaluate((r) => graph.update(r, null, true), readout);
  const off = await page.evaluate(() => [document.getElementById("pt-low").tabIndex,
    document.getElementById("pt-low").getAttribute("aria-disabled")]);
  assert.deepEqual(off, [-1, "true"]);
  const at = await center(page, "#pt-low");
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x, at.y - 60);
  await page.mouse.up();
  await page.mouse.dblclick(at.x, at.y);
  assert.deepEqual(await events(page), []);
  await page.context().close();
});

test("no master: no points, no curves, the no-master sentence; a missing plot is refused", async () => {
  const page = await openGraph("dark", { ...madeReadout(), has_master: false });
  const seen = await page.evaluate(() => ({
    curves: document.querySelectorAll("#graph path.curve").length,
    points: document.querySelectorAll("#graph .g-pt:not([hidden])").length,
    keys: document.querySelectorAll("#graph .key:not([hidden])").length,
    sentence: document.querySelector("#graph .g-sentence").textContent,
    refused: (() => {
      try {
        MorvaGraph.create(document.createElement("div"), {});
        return null;
      } catch (e) {
        return e.message;
      }
    })(),
  }));
  assert.deepEqual(seen, { curves: 0, points: 0, keys: 0, sentence: WORDS.noMaster,
    refused: "MorvaGraph: the graph has no .plot" });
  await page.context().close();
});

test("a reference 20 dB above the mix at 16 kHz: a top-edge bar in its lane, the mark and the note", async () => {
  const readout = madeReadout();
  const m = readout.match;
  const flat = m.centres_hz.map(() => -20);
  const reference = flat.map((v, i) => (i === flat.length - 1 ? v + 20 : v));
  const r = { ...readout, match: { ...m, mix_db: flat, reference_db: reference, predicted_db: flat,
    realised_db: m.realised_db.map(() => 0) } };
  const page = await openGraph("dark", r);
  const seen = await page.evaluate(() => ({
    bars: Array.from(document.querySelectorAll("#graph line.edge")).map((l) => [l.getAttribute("class"),
      Number(l.getAttribute("y1")), Number(l.getAttribute("x2")) - Number(l.getAttribute("x1"))]),
    mark: !document.querySelector('#graph .dbl[data-db="12"] .mark').hidden,
    markHover: document.querySelector('#graph .dbl[data-db="12"] .mark').title,
    low: !document.querySelector('#graph .dbl[data-db="-12"] .mark').hidden,
    note: ((n) => (n.hidden ? null : n.textContent))(document.querySelector("#graph .g-note")),
  }));
  assert.deepEqual(seen.bars, [["edge ref top", 7, 8]]);
  assert.deepEqual([seen.mark, seen.markHover, seen.low], [true, WORDS.edgeHover, false]);
  assert.equal(seen.note, `\u203a ${WORDS.edgeLine}`);
  await shot(page, "graph-edge-dark", "#graph");
  await page.context().close();
});

test("shading, a doubled amount, profile and spectrum cases, setBand, a made-up pointer, a resize", async () => {
  const readout = madeReadout();
  const page = await openGraph("dark", readout);
  // The tone curve's knots relative to the zero line (each move-to is one knot).
  const knots = () => page.evaluate(() => {
    const h = document.querySelector("#graph .plot").clientHeight;
    return document.querySelector("#graph path.curve.cur").getAttribute("d").split("M").slice(1)
      .map((s) => h / 2 - Number(s.split(/[ C]/)[1]));
  });
  const base = await knots();
  await page.evaluate((r) => graph.update(r, { ...r.controls, amount: r.base_amount }), readout);
  const k = readout.match.amount > 0 ? (readout.base_amount * 2) / readout.match.amount : 1;
  const half = await page.evaluate(() => document.querySelector("#graph .plot").clientHeight / 2);
  const scaled = await knots();
  assert.equal(scaled.length, base.length);
  scaled.forEach((v, i) => {
    // Knots pushed past the scale sit on the edge.
    const want = Math.max(-half, Math.min(half, k * base[i]));
    assert.ok(Math.abs(v - want) <= 0.02 * k, `knot ${i}: ${v} vs ${want}`);
  });

  await page.evaluate((r) => {
    graph.update(r, { ...r.controls, low_db: 2 });
    graph.setChange({ low: 0, mid: 0, high: 0 });
  }, readout);
  const shade = () => page.evaluate(() => [graph.hasChange(),
    Array.from(document.querySelectorAll("#graph path.change")).map((p) => p.getAttribute("class"))]);
  assert.deepEqual(await shade(), [true, ["change fresh"]]);
  await shot(page, "graph-change-dark", "#graph");
  await page.evaluate(() => graph.redraw());
  assert.deepEqual(await shade(), [true, ["change"]]);
  await page.evaluate(() => graph.setChange(null));
  assert.deepEqual(await shade(), [false, []]);

  // From outside: clamped, no event.
  await page.evaluate(() => graph.setBand("high", 9));
  assert.equal(await page.evaluate(() => graph.values().high), 3);
  assert.equal(await page.evaluate(() => graph.range()), 3);
  assert.deepEqual(await events(page), []);

  // A pointer the page makes up cannot be captured; the drag runs on the point's own events.
  await page.evaluate(() => {
    const p = graph.point("mid");
    const r = p.getBoundingClientRect();
    const at = (type, dy) => p.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 77, button: 0,
      clientX: r.x + 7, clientY: r.y + 7 + dy }));
    at("pointerdown", 0);
    at("pointermove", -30);
    at("pointerup", -30);
  });
  const made = await events(page);
  assert.deepEqual(made.map((e) => [e.name, e.detail.band, e.detail.via]),
    [["morva-graph:input", "mid", undefined], ["morva-graph:change", "mid", "drag"]]);

  // A size change of the plot redraws.
  await page.evaluate(() => (document.getElementById("graph").style.width = "600px"));
  await page.waitForFunction(() => document.querySelector("#graph svg").getAttribute("width") ===
    String(document.querySelector("#graph .plot").clientWidth));

  // Live with neither match nor spectrum: the tone only, the profile sentence top right.
  await page.evaluate((r) => graph.update({ ...r, match: null, spectrum: null }), readout);
  let seen = await page.evaluate(() => ({
    curves: Array.from(document.querySelectorAll("#graph path.curve")).map((p) => p.getAttribute("class")),
    keys: Array.from(document.querySelectorAll("#graph .key:not([hidden])")).map((k) => k.textContent),
    sentence: ((s) => [s.textContent, s.className])(document.querySelector("#graph .g-sentence")),
  }));
  assert.deepEqual(seen, { curves: ["curve cur"], keys: ["the tone the master gets"],
    sentence: [WORDS.profileZero, "g-sentence tr"] });
  // The spectrum alone: the file and the tone.
  const spectrum = { centres_hz: readout.match.centres_hz, mix_db: readout.match.mix_db };
  await page.evaluate(([r, s]) => graph.update({ ...r, match: null, spectrum: s }), [readout, spectrum]);
  seen = await page.evaluate(() =>
    Array.from(document.querySelectorAll("#graph path.curve")).map((p) => p.getAttribute("class")));
  assert.deepEqual(seen, ["curve mix", "curve cur"]);

  // Values written as null (not finite) and a frequency that does not rise are left out of the curves.
  const m = readout.match;
  const holes = { ...m, mix_db: m.mix_db.map((v, i) => (i === 4 ? null : v)),
    reference_db: m.reference_db.slice(0, 10), centres_hz: m.centres_hz.map((f, i) => (i === 7 ? m.centres_hz[6] : f)),
    realised_db: m.realised_db.map(() => null) };
  await page.evaluate((r) => graph.update(r), { ...readout, match: holes });
  seen = await page.evaluate(() => Array.from(document.querySelectorAll("#graph path.curve")).map((p) => {
    const d = p.getAttribute("d");
    return [p.getAttribute("class"), d.split("M").length - 1, d.includes("NaN")];
  }));
  const centres = holes.centres_hz;
  assert.deepEqual(seen, [["curve mix", knotCount(centres, holes.mix_db), false],
    ["curve ref", knotCount(centres, holes.reference_db), false],
    ["curve res", knotCount(centres, holes.predicted_db), false], ["curve cur", 121, false]]);
  await page.context().close();
});
