import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

const { MorvaKnob: K } = load(["fmt.js", "graph.js", "knob.js"]);
const M = "\u2212";
// values made in the scripts' own context, as plain data of this one
const plain = (x) => JSON.parse(JSON.stringify(x));
const base = { min: -17, max: -12.5, reach: null, value: -14, applied: -14, landing: null, measured: false,
  disabled: false, blank: false };
const words = { unit: "LUFS", measured: "measured", expected: "expected", moved: "not applied yet" };
const close = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) <= eps, `${a} vs ${b}`);

test("value to angle: 270 degrees from 135, clamped at both ends", () => {
  for (const [v, min, max, deg] of [
    [-17, -17, -12.5, 135], [-12.5, -17, -12.5, 405], [-14.75, -17, -12.5, 270], [-20, -17, -12.5, 135],
    [-8.5, -17, -9, 405], [-15, -15, -15, 135], [-16, -17, -12.5, 135 + 270 / 4.5],
  ]) close(K.angleOf(v, min, max), deg);
  assert.equal(K.indicatorRotation(270), 0, "points straight up at the middle of the range");
  assert.equal(K.indicatorRotation(135), -135);
});

test("arcs: empty within 0.01 degree of the start, large beyond 180 degrees, on radius 64 about (74, 74)", () => {
  assert.equal(K.arcPath(135, 135.005), "");
  const r = 64 * Math.SQRT1_2;
  const at = (x) => Number(x.toFixed(2));
  assert.equal(K.arcPath(135, 405), `M ${at(74 - r)} ${at(74 + r)} A 64 64 0 1 1 ${at(74 + r)} ${at(74 + r)}`);
  assert.match(K.arcPath(135, 270), / 0 0 1 74 10$/);
  const tick = plain(K.tickLine(270));
  assert.deepEqual(tick, { x1: 74, y1: 16, x2: 74, y2: 4 });
});

test("drag: 160 px cross the range, on the 0.1 grid, clamped", () => {
  for (const [start, dy, want] of [
    [-14, 0, -14], [-14, -32, -13.1], [-14, 10, -14.3], [-14, -160, -12.5], [-14, 1000, -17], [-17, -160, -12.5],
  ]) assert.equal(K.dragValue(start, dy, -17, -12.5), want, `${start} ${dy}`);
});

test("keys: step and big step from the clamped value, rounded and clamped; other keys are not taken", () => {
  const steps = { step: 0.1, bigStep: 1 };
  for (const [v, key, want] of [
    [-14, "ArrowUp", -13.9], [-14, "ArrowDown", -14.1], [-14, "PageUp", -13], [-14, "PageDown", -15],
    [-12.5, "ArrowUp", -12.5], [-8.5, "ArrowDown", -12.6], [-30, "ArrowUp", -16.9], [-16.5, "PageDown", -17],
    [-14.04, "ArrowUp", -13.9], [-14, "Home", null], [-14, "a", null],
  ]) assert.equal(K.keyValue(v, key, steps, -17, -12.5), want, `${v} ${key}`);
});

test("the big number, the how line, the reach tick and the ends", () => {
  const rows = [
    [{}, "\u2014", ""],
    [{ landing: -14.2, measured: true }, `${M}14.20`, "measured"],
    [{ landing: -14.237 }, `${M}14.24`, "expected"],
    [{ value: -13.5, landing: -14.2 }, `${M}13.5`, "not applied yet"],
    [{ value: -8.5, applied: -8.5, max: -9 }, `${M}8.5`, ""],
    [{ value: -12.53, applied: -12.53, landing: -13 }, `${M}13.00`, "expected"],
    [{ value: -13.5, disabled: true }, `${M}13.5`, ""],
  ];
  for (const [over, number, how] of rows) {
    const s = { ...base, ...over };
    assert.equal(K.bigNumber(s), number, JSON.stringify(over));
    assert.equal(K.howText(s, words), how, JSON.stringify(over));
  }
  for (const [reach, shows] of [[null, false], [-17, false], [-12.5, false], [-13, true], [-20, false]]) {
    assert.equal(K.showsReach({ ...base, reach }), shows, String(reach));
  }
  assert.deepEqual(plain(K.endTexts(base)), [`${M}17.0`, `${M}12.5`]);
  assert.deepEqual(plain(K.endTexts({ ...base, blank: true })), ["\u2014", "\u2014"]);
  assert.equal(K.valueText(base, "LUFS"), `${M}14.0 LUFS`);
});

test("a value asked above the maximum fills the arc and says what was asked", () => {
  const v = K.view({ ...base, max: -9, value: -8.5, applied: -8.5 }, words);
  assert.equal(v.angle, 405);
  assert.equal(v.arc, v.track);
  assert.equal(v.number, `${M}8.5`);
  assert.equal(K.view({ ...base, value: -17 }, words).arc, "", "nothing lit at the range's bottom");
});

test("band fields: text, parsing, clamping and the step grid", () => {
  for (const [v, text] of [[-0.04, "0.0"], [0, "0.0"], [1.5, "1.5"], [-1.46, "-1.5"], [2.96, "3.0"], [-0, "0.0"]]) {
    assert.equal(K.fieldText(v), text, String(v));
  }
  for (const [text, n] of [["1,5", 1.5], [" -2 ", -2], ["", null], ["abc", null], ["-", null], [".5", 0.5]]) {
    assert.equal(K.parseField(text), n, text);
  }
  for (const [n, v] of [[5, 3], [-7, -3], [1.26, 1.3], [-2.94, -2.9]]) assert.equal(K.fieldValue(n, 3), v);
  const grid = [[0.3, 1, 0.5], [0.5, 1, 1], [0.3, -1, 0], [0, -1, -0.5], [-0.5, -1, -1], [0, 1, 0.5]];
  for (const [v, dir, want] of grid) {
    assert.equal(K.stepFrom(v, dir, 0.5), want, `${v} ${dir}`);
  }
});
