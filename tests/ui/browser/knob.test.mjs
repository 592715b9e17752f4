// The knob under real pointer and keys, and the band fields bound to a stand-in graph.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openPart, shot, events, close } from "./harness.mjs";

after(close);
const M = "\u2212";
const WORDS = {
  label: "Loudness", unit: "LUFS", measured: "measured", expected: "expected", moved: "not applied yet",
};

async function openKnob(theme) {
  const body = `<div style="padding:24px;width:200px"><div id="loudness-knob"></div></div>`;
  const page = await openPart({ scripts: ["fmt.js", "graph.js", "knob.js"], body, theme });
  await page.evaluate((words) => {
    window.knob = MorvaKnob.create(document.getElementById("loudness-knob"), { step: 0.1, bigStep: 1.0, words });
    knob.set({ min: -17, max: -12.5, reach: -13.2, value: -14, applied: -14, landing: -14.23, measured: true,
      tp: "ceiling \u22121.0 dBTP", title: "from \u221217.0 to \u221212.5 LUFS" });
  }, WORDS);
  return page;
}
const look = (page) => page.evaluate(() => {
  const k = document.querySelector("#loudness-knob .knob");
  return {
    number: k.querySelector(".knob-number").textContent,
    moved: k.querySelector(".knob-number").classList.contains("moved"),
    how: document.querySelector("#loudness-knob .knob-how").textContent,
    arc: k.querySelector(".knob-arc").getAttribute("d"),
    track: k.querySelector(".knob-track").getAttribute("d"),
    reach: k.querySelector(".knob-reach").getAttribute("visibility"),
    ends: Array.from(k.querySelectorAll(".knob-end"), (e) => e.textContent),
    aria: ["role", "aria-valuemin", "aria-valuemax", "aria-valuenow", "aria-valuetext", "aria-disabled", "tabindex"]
      .map((a) => k.getAttribute(a)),
    cls: k.className,
    value: knob.value(),
  };
});

test("the knob: drawing, a drag with its events, keys, a value past the range and the disabled knob", async () => {
  const page = await openKnob("dark");
  let now = await look(page);
  assert.equal(now.number, `${M}14.23`);
  assert.equal(now.how, "measured");
  assert.equal(now.reach, null, "the reach tick shows inside the range");
  assert.deepEqual(now.ends, [`${M}17.0`, `${M}12.5`]);
  assert.deepEqual(now.aria, ["slider", "-17", "-12.5", "-14", `${M}14.0 LUFS`, null, "0"]);
  // the number and unit are centred as a pair on (74, 74)
  const centre = await page.evaluate(() => {
    const b = document.querySelector(".knob-readout").getBBox();
    const t = document.querySelector(".knob-readout").transform.baseVal.consolidate()?.matrix;
    return [b.x + b.width / 2 + (t ? t.e : 0), b.y + b.height / 2 + (t ? t.f : 0)];
  });
  assert.ok(Math.abs(centre[0] - 74) < 0.6 && Math.abs(centre[1] - 74) < 0.6, String(centre));
  await shot(page, "knob-dark", "#loudness-knob");

  // a drag upward by 32 px in steps: 160 px cross the 4.5 LU range
  const box = await page.locator("#loudness-knob .knob").boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let dy = 4; dy <= 32; dy += 4) await page.mouse.move(x, y - dy);
  await page.mouse.move(x + 5, y - 32); // no vertical change: no event
  now = await look(page);
  assert.equal(now.cls.includes("hot"), true, "glows while dragged");
  await page.mouse.up();
  const got = await events(page);
  const inputs = got.filter((e) => e.name === "morva-knob:input").map((e) => e.detail.value);
  assert.deepEqual(inputs, [-13.9, -13.8, -13.7, -13.5, -13.4, -13.3, -13.2, -13.1]);
  assert.deepEqual(got.filter((e) => e.name === "morva-knob:change"), [
    { name: "morva-knob:change", detail: { value: -13.1 }, target: "loudness-knob" }]);
  assert.ok(got.every((e) => e.target === "loudness-knob"));
  now = await look(page);
  assert.equal(now.number, `${M}13.1`);
  assert.equal(now.moved, true);
  assert.equal(now.how, "not applied yet");

  // a drag that ends where it began sends no change
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 8);
  await page.mouse.move(x, y);
  await page.mouse.up();
  assert.deepEqual((await events(page)).map((e) => e.name), ["morva-knob:input", "morva-knob:input"]);

  // keys: one change per press that changes the value
  await page.focus("#loudness-knob .knob");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("PageDown");
  await page.keyboard.press("PageUp");
  await page.keyboard.press("PageUp");
  await page.keyboard.press("PageUp");
  await page.keyboard.press("ArrowDown");
  assert.deepEqual((await events(page)).map((e) => e.detail.value), [-13, -14, -13, -12.5, -12.6]);

  // asked above the maximum: the arc is full and the number says what was asked
  await page.evaluate(() => knob.set({ max: -9, value: -8.5, applied: -8.5 }));
  now = await look(page);
  assert.equal(now.number, `${M}8.5`);
  assert.equal(now.arc, now.track);

  // disabled: no drags, no keys, no how line
  await page.evaluate(() => knob.set({ max: -12.5, value: -14, applied: -14, disabled: true }));
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 40);
  await page.mouse.up();
  await page.keyboard.press("ArrowUp");
  now = await look(page);
  assert.deepEqual(await events(page), []);
  assert.equal(now.value, -14);
  assert.equal(now.how, "");
  assert.equal(now.aria[5], "true");
  assert.equal(now.aria[6], null, "not focusable");
  assert.ok(now.cls.includes("off") && !now.cls.includes("hot"));
  await page.evaluate(() => knob.set({ blank: true, landing: null }));
  assert.deepEqual((await look(page)).ends, ["\u2014", "\u2014"]);
  await page.context().close();
});

test("the knob in the light theme", async () => {
  const page = await openKnob("light");
  await page.evaluate(() => knob.set({ value: -13.4 }));
  await page.locator("#loudness-knob .knob").hover();
  await shot(page, "knob-light", "#loudness-knob");
  await page.context().close();
});

test("band fields: typing, keys, the graph's events both ways and fields being typed in", async () => {
  const body = `<div id="graph"></div>` +
    ["low", "mid", "high"].map((b) => `<input id="f-${b}" type="text" inputmode="decimal" value="0.0">`).join("");
  const page = await openPart({ scripts: ["fmt.js", "graph.js", "knob.js"], body });
  await page.evaluate(() => {
    window.moves = [];
    window.heard = [];
    const root = document.getElementById("graph");
    const graph = { root, setBand: (band, value) => moves.push([band, value]) };
    const f = (b) => document.getElementById(`f-${b}`);
    const fields = { low: f("low"), mid: f("mid"), high: f("high") };
    window.bands = MorvaKnob.bindBands(fields, graph, { step: 0.5, range: 3 });
    bands.setRange(3);
    for (const type of ["input", "change", "dblclick"]) {
      document.addEventListener(type, (e) => heard.push(`${e.target.id}:${type}:${e.target.value}`));
    }
  });
  const take = () => page.evaluate(() => ({ moves: moves.splice(0), heard: heard.splice(0) }));
  const field = (b) => page.evaluate((id) => {
    const el = document.getElementById(id);
    return { value: el.value, moved: el.classList.contains("moved"), min: el.min, max: el.max, step: el.step };
  }, `f-${b}`);

  assert.deepEqual(await field("low"), { value: "0.0", moved: false, min: "-3", max: "3", step: "0.5" });
  // "1,5" typed in Low reads "1.5" at once and moves the Low point to +1.5
  await page.fill("#f-low", "");
  await page.focus("#f-low");
  await page.keyboard.type("1,5");
  assert.equal((await field("low")).value, "1.5");
  const typed = await take();
  assert.deepEqual(typed.moves.at(-1), ["low", 1.5]);
  assert.equal((await field("low")).moved, true);
  await page.keyboard.press("Tab");
  assert.deepEqual((await take()).heard, ["f-low:change:1.5"]);

  // ↑ from 0.3 gives 0.5; ↑ at the top changes nothing but still sends input and change
  await page.fill("#f-mid", "0.3");
  await take();
  await page.focus("#f-mid");
  await page.keyboard.press("ArrowUp");
  assert.equal((await field("mid")).value, "0.5");
  assert.deepEqual(await take(),
    { moves: [["mid", 0.5], ["mid", 0.5]], heard: ["f-mid:input:0.5", "f-mid:change:0.5"] });
  await page.fill("#f-mid", "3.0");
  await take();
  await page.keyboard.press("ArrowUp");
  assert.deepEqual((await take()).heard, ["f-mid:input:3.0", "f-mid:change:3.0"]);

  // the graph's events: shown in the field, the field's own events sent, the graph not moved back
  await page.evaluate(() => {
    const root = document.getElementById("graph");
    const send = (name, detail) => root.dispatchEvent(new CustomEvent(name, { bubbles: true, detail }));
    send("morva-graph:input", { band: "high", value: -1.2 });
    send("morva-graph:change", { band: "high", value: -1.5, via: "drag" });
    send("morva-graph:change", { band: "high", value: -2, via: "key" });
    send("morva-graph:reset", { band: "low" });
  });
  assert.deepEqual(await take(), {
    moves: [],
    heard: ["f-high:input:-1.2", "f-high:change:-1.5", "f-high:input:-2.0", "f-high:change:-2.0",
      "f-low:dblclick:1.5"],
  });

  // setValues: the applied values decide "moved"; a field with the focus is left alone
  await page.focus("#f-mid");
  await page.fill("#f-mid", "2,");
  await page.evaluate(() => bands.setValues({ low: -0.04, mid: 1, high: -2 }, { low: 0, mid: 0, high: -2 }));
  assert.deepEqual([await field("low"), await field("mid"), await field("high")].map((f) => [f.value, f.moved]),
    [["0.0", false], ["2.", true], ["-2.0", false]]);
  await page.evaluate(() => bands.setRange(6));
  assert.equal((await field("high")).min, "-6");
  await page.context().close();
});
