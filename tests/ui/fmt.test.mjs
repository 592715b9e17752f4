// Number formats: the true minus sign, no negative zero, the dash for no value, and signs in sentences.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

const { MorvaFmt } = load(["fmt.js"]);
const M = "\u2212";
const DASH = "\u2014";

test("the minus sign is U+2212", () => {
  assert.equal(MorvaFmt.MINUS, "\u2212");
  assert.ok(Object.isFrozen(MorvaFmt));
});

test("num: decimals, the true minus, no negative zero, the dash for no value", () => {
  const cases = [
    [[-0.04], "0.0"],
    [[-0.06], `${M}0.1`],
    [[""], DASH],
    [[null], DASH],
    [[undefined], DASH],
    [[NaN], DASH],
    [[Infinity], DASH],
    [[-Infinity], DASH],
    [["abc"], DASH],
    [["   "], DASH],
    [[true], DASH],
    [[{}], DASH],
    [[-14.25, 2], `${M}14.25`],
    [[-0, 3], "0.000"],
    [[-0.0004, 3], "0.000"],
    [[-0.4, 0], "0"],
    [[-0.6, 0], `${M}1`],
    [[3.14159], "3.1"],
    [[3.14159, 3], "3.142"],
    [["-1.5", 1], `${M}1.5`],
    [[12], "12.0"],
  ];
  for (const [args, want] of cases) assert.equal(MorvaFmt.num(...args), want, `num(${args.map(String)})`);
});

test("signed: a plus before a result above zero only", () => {
  const cases = [
    [[0.5], "+0.5"],
    [[-0.5], `${M}0.5`],
    [[0], "0.0"],
    [[0.04], "0.0"],
    [[-0.04], "0.0"],
    [[0.06], "+0.1"],
    [[2.345, 2], "+2.35"],
    [[null], DASH],
    [[""], DASH],
  ];
  for (const [args, want] of cases) assert.equal(MorvaFmt.signed(...args), want, `signed(${args.map(String)})`);
});

test("signs: a hyphen that is a sign becomes U+2212, one inside a word or between numbers stays", () => {
  const cases = [
    ["lands at -14.0 LUFS under a ceiling of -1.0 dBTP as 24-bit",
      `lands at ${M}14.0 LUFS under a ceiling of ${M}1.0 dBTP as 24-bit`],
    ["16-44.1 and 24-48", "16-44.1 and 24-48"],
    ["-3 dB", `${M}3 dB`],
    ["(-2.5) [-1] /-4 :-5 =-6", `(${M}2.5) [${M}1] /${M}4 :${M}5 =${M}6`],
    ["peak -inf dBFS", `peak ${M}inf dBFS`],
    ["gain\t-.5", `gain\t${M}.5`],
    ["a -b, a - 1, x-1, -.x", "a -b, a - 1, x-1, -.x"],
    ["self-test", "self-test"],
    ["", ""],
    [null, ""],
    [undefined, ""],
  ];
  for (const [text, want] of cases) assert.equal(MorvaFmt.signs(text), want, `signs(${text})`);
});

test("secs: one decimal and the unit, or the dash", () => {
  assert.equal(MorvaFmt.secs(12.34), "12.3 s");
  assert.equal(MorvaFmt.secs(-0.01), "0.0 s");
  assert.equal(MorvaFmt.secs(null), DASH);
  assert.equal(MorvaFmt.secs(""), DASH);
});
