// The waveform lanes in chromium: drawn from a "waveforms" payload, gestures as page events, both themes.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { openPart, shot, events, fixture, close, FIXTURE_DIR } from "./harness.mjs";

after(close);

const RATE = 44100;
const CHUNK = RATE / 100;

// A "waveforms" payload as the back-end sends it: a 30 s stereo track in 10 ms columns, the master louder.
function builtPayload() {
  const frames = 30 * RATE;
  const bins = frames / CHUNK;
  const lane = (gain) => {
    const channel = (phase) => Array.from({ length: bins }, (_, b) => {
      const level = Math.min(1, gain * (0.15 + 0.6 * Math.abs(Math.sin(b / 90 + phase))) * (b % 40 < 30 ? 1 : 0.4));
      return [Math.fround(-level), Math.fround(level * 0.9)];
    });
    return { frames, bins, frames_per_bin: CHUNK, channels: [channel(0), channel(0.3)] };
  };
  return { frames, source: lane(0.7), master: lane(1.25), master_target: "", master_meter: null, source_meter: null };
}

function payload() {
  return existsSync(join(FIXTURE_DIR, "waveforms.json")) ? fixture("waveforms") : builtPayload();
}

const BODY = `<div id="wrap" style="width:800px;padding:12px">
  <div id="la" style="height:88px"></div><div id="lb" style="height:88px;margin-top:6px"></div>
  <div id="ax" style="margin-top:2px"></div><p id="sel"></p></div>`;

async function openLanes(theme) {
  const page = await openPart({ scripts: ["waves.js"], body: BODY, theme, size: { width: 860, height: 320 } });
  await page.evaluate(() => {
    window.lanes = MorvaWaves.create({ a: document.getElementById("la"), b: document.getElementById("lb"),
                                       axis: document.getElementById("ax"), selLine: document.getElementById("sel"),
                                       words: { notMade: "\u2014" } });
  });
  return page;
}

// The RGBA of one device pixel of a lane's peaks or overlay canvas.
function pixel(page, lane, which, x, y) {
  return page.evaluate(([l, w, px, py]) => {
    const c = document.querySelector(`#${l} canvas.wave-${w}`);
    return Array.from(c.getContext("2d").getImageData(px, py, 1, 1).data);
  }, [lane, which, x, y]);
}
// How many pixels of a canvas are painted at all.
function painted(page, lane, which) {
  return page.evaluate(([l, w]) => {
    const c = document.querySelector(`#${l} canvas.wave-${w}`);
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
    return n;
  }, [lane, which]);
}
const hex = (rgba) => "#" + rgba.slice(0, 3).map((v) => v.toString(16).padStart(2, "0")).join("").toUpperCase();

test("draws both lanes, the ruler, the words and a glowing playhead; a theme change repaints in light", async () => {
  const page = await openLanes("dark");
  const data = payload();
  const frames = data.frames;
  await page.evaluate(([d, f, r]) => {
    lanes.setTrack(f, r);
    lanes.setData(d);
    lanes.setSelection(Math.round(f * 0.4), Math.round(f * 0.6));
    lanes.setActive("master");
    lanes.setPlayhead(Math.round(f * 0.5), true);
  }, [data, frames, RATE]);
  const seconds = frames / RATE;
  const step = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800].find((s) => (s * 800) / seconds >= 64) ?? 1800;
  const ticks = await page.$$eval("#ax .tick", (els) => els.map((e) => [e.textContent, e.className]));
  assert.equal(ticks[0][0], "0:00");
  assert.equal(ticks[0][1], "tick first");
  assert.equal(ticks.length, Math.floor(seconds / step) + 1);
  const words = await page.textContent("#sel");
  assert.match(words, /^\d+:\d\d\u2013\d+:\d\d \(\d+(\.\d)? s\)$/);
  assert.equal(await page.getAttribute("#la", "class"), "wave-lane inactive");
  assert.equal(await page.getAttribute("#lb", "class"), "wave-lane");
  assert.equal(await page.textContent("#lb .wave-note"), "");
  // lane A in --wave, lane B in --accent-fill, through the middle of the lane
  assert.equal(hex(await pixel(page, "la", "peaks", 100, 44)), "#8C98A8");
  assert.equal(hex(await pixel(page, "lb", "peaks", 100, 44)), "#F0A23B");
  // the heard lane's playhead glows beside itself; the other lane has no playhead at all
  assert.ok((await pixel(page, "lb", "overlay", 402, 10))[3] > (await pixel(page, "lb", "overlay", 420, 10))[3],
            "glow beside the playhead");
  assert.equal((await pixel(page, "la", "overlay", 402, 10))[3], (await pixel(page, "la", "overlay", 380, 10))[3]);
  const timings = await page.evaluate(() => [lanes.lastPeaksMs, lanes.lastOverlayMs]);
  assert.ok(timings.every((t) => typeof t === "number" && t >= 0));
  await shot(page, "waves-dark", "#wrap");

  // The theme script's event repaints everything in the new tokens; the light playhead has no glow.
  await page.evaluate(() => {
    document.documentElement.dataset.theme = "light";
    document.documentElement.dispatchEvent(new CustomEvent("morva-theme:change", { bubbles: true,
      detail: { choice: "light", theme: "light", before: "dark", why: "the choice" } }));
  });
  assert.equal(hex(await pixel(page, "la", "peaks", 100, 44)), "#66717F");
  assert.equal(hex(await pixel(page, "lb", "peaks", 100, 44)), "#B0620A");
  assert.equal((await pixel(page, "lb", "overlay", 402, 10))[3], (await pixel(page, "lb", "overlay", 420, 10))[3]);
  await shot(page, "waves-light", "#wrap");
  await page.context().close();
});

test("a playhead tick redraws only the overlays; without master peaks lane B says the page's word", async () => {
  const page = await openLanes("dark");
  const data = payload();
  await page.evaluate(([d, r]) => {
    lanes.setTrack(d.frames, r);
    lanes.setData(d);
    const clears = (window.clears = []);
    const clear = CanvasRenderingContext2D.prototype.clearRect;
    CanvasRenderingContext2D.prototype.clearRect = function (...args) {
      clears.push(`${this.canvas.parentElement.id}:${this.canvas.className}`);
      return clear.apply(this, args);
    };
    lanes.setPlayhead(1000, true);
    lanes.draw();
  }, [data, RATE]);
  assert.deepEqual(await page.evaluate(() => window.clears.splice(0)),
                   ["la:wave-overlay", "lb:wave-overlay", "la:wave-overlay", "lb:wave-overlay"]);
  await page.evaluate(() => lanes.draw(true));
  assert.deepEqual((await page.evaluate(() => window.clears.splice(0))).filter((c) => c.endsWith("peaks")),
                   ["la:wave-peaks", "lb:wave-peaks"]);
  // a size change of the lanes redraws them at the new size
  await page.evaluate(() => (document.getElementById("wrap").style.width = "600px"));
  await page.waitForFunction(() => document.querySelector("#la canvas.wave-peaks").width === 600);
  assert.ok((await page.evaluate(() => window.clears.splice(0))).includes("la:wave-peaks"));

  await page.evaluate((d) => lanes.setData({ ...d, master: null }), data);
  assert.equal(await page.textContent("#lb .wave-note"), "\u2014");
  assert.equal(await painted(page, "lb", "peaks"), 0);
  assert.ok((await painted(page, "la", "peaks")) > 1000);
  await shot(page, "waves-not-made-dark", "#wrap");
  // no track: no word, and null clears both lanes
  await page.evaluate(() => {
    lanes.setTrack(0, 0);
    lanes.setData(null);
  });
  assert.equal(await page.textContent("#lb .wave-note"), "");
  assert.equal(await painted(page, "la", "peaks"), 0);
  await page.context().close();
});

test("clicks and drags with the mouse become page events on the lanes' parent", async () => {
  const page = await openLanes("light");
  const frames = 800 * 1000; // one pixel of an 800 px lane is 1000 frames
  await page.evaluate(([f, r]) => {
    lanes.setTrack(f, r);
    lanes.setData(null);
    lanes.setSelection(200000, 400000);
  }, [frames, RATE]);
  const box = await page.locator("#la").boundingBox();
  const y = box.y + 40;
  const at = (px) => box.x + px;

  // a press with a 3 px wobble is still a click, taken where it is released
  await page.mouse.move(at(300), y);
  await page.mouse.down();
  await page.mouse.move(at(303), y);
  await page.mouse.up();
  // outside the selection, on lane B
  const boxB = await page.locator("#lb").boundingBox();
  await page.mouse.click(boxB.x + 500, boxB.y + 30);
  assert.deepEqual(await events(page), [
    { name: "morva-waves:click", detail: { frame: 303000, inside: true }, target: "wrap" },
    { name: "morva-waves:click", detail: { frame: 500000, inside: false }, target: "wrap" },
  ]);

  // a drag right to left: the words follow it; the release sends the selection in order
  await page.mouse.move(at(600), y);
  await page.mouse.down();
  await page.mouse.move(at(590), y);
  await page.mouse.move(at(100), y, { steps: 4 });
  const during = await page.textContent("#sel");
  await page.mouse.up();
  assert.equal(during, "0:02\u20130:13 (11.3 s)");
  assert.deepEqual(await events(page), [
    { name: "morva-waves:select", detail: { from: 100000, to: 600000 }, target: "wrap" },
  ]);

  // dragged past the lane's end: clamped to the track
  await page.mouse.move(at(700), y);
  await page.mouse.down();
  await page.mouse.move(at(850), y, { steps: 3 });
  await page.mouse.up();
  assert.deepEqual((await events(page)).map((e) => e.detail), [{ from: 700000, to: 800000 }]);

  // a drag that comes back to its start sends nothing and leaves the page's selection shown
  await page.evaluate(() => lanes.setSelection(200000, 400000));
  const before = await page.textContent("#sel");
  await page.mouse.move(at(500), y);
  await page.mouse.down();
  await page.mouse.move(at(520), y, { steps: 2 });
  await page.mouse.move(at(500), y, { steps: 2 });
  await page.mouse.up();
  assert.deepEqual(await events(page), []);
  assert.equal(await page.textContent("#sel"), before);
  await shot(page, "waves-selection-light", "#wrap");

  // without a track nothing is reported
  await page.evaluate(() => lanes.setTrack(0, 0));
  await page.mouse.click(at(300), y);
  assert.deepEqual(await events(page), []);
  await page.context().close();
});
