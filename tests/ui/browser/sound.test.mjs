// The Sound view in the whole page: the centre opening on a made release, preview playback with A/B, the
// settle wait of clicks on the lanes, a drag at the end of the track, apply, a dropped move, both themes.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, answer, shot, calls, deliver, fixture, close, previewBlock, holdAnswers } from "./harness.mjs";

after(close);

function answers(made, theme) {
  return {
    readout: made, js_log: null, page_size: [16, 39], get_theme: theme, about_info: { version: "1.0.0" },
    get_preview: previewBlock(), set_selection: null, set_attenuate: [0, -1.47], focus_track: null,
    planned_names: [], export_names: [], apply: previewBlock({ gains: [0, -3.2] }),
    verify: { identical: true, max_abs_diff: 0, max_diff_dbfs: null, frames: 154350, seconds: 0.4,
      plan_is_the_analysis: true },
  };
}

const named = (list, name) => list.filter((c) => c.name === name);
// The page's log lines as the native log receives them ("#n line"), without the number.
const logged = (list) => named(list, "js_log").map((c) => c.args.line.replace(/^#\d+ /, ""));
const text = (page, sel) => page.locator(sel).textContent();
// Waits until the page has logged a line starting with `start` (calls are not taken).
const untilLogged = (page, start) => page.waitForFunction(
  (s) => window.__calls.some((c) => c.name === "js_log" && c.args.line.replace(/^#\d+ /, "").startsWith(s)), start);

async function openSound(theme) {
  const made = fixture("readout-made");
  const page = await openMain({ answers: answers(made, theme), theme, size: { width: 1280, height: 800 } });
  await page.waitForFunction(() => previewState().frames > 0);
  await deliver(page, "waveforms", fixture("waveforms"));
  return { page, made };
}

test("the centre opens and plays; A/B keeps both sources; clicks settle; a drag at the end", async () => {
  const { page, made } = await openSound("dark");
  let seen = await calls(page);
  assert.equal(named(seen, "get_preview").length, 1);
  assert.ok(logged(seen).includes("the masters are made and track 1 is loaded: the centre shows it"));
  assert.ok(logged(seen).some((l) => /^preview: 22050 frames × 2 ch at 44100 Hz, master yes; ipc \d+ ms/.test(l)));
  assert.equal(await page.evaluate(() => mainFrame.view), "sound");
  // the graph's words at 0 follow the target: this one holds a reference
  assert.equal(await page.evaluate(() => soundView.parts.graphZero), "at 0 the master has the reference's balance as it is");
  assert.equal(await text(page, "#sound-ab-line"),
    "A and B are matched in loudness: the master is played 1.5 dB quieter");

  // play, then A/B while playing: the same two sources run on, the gains ramp
  await page.click("#sound-play");
  await page.waitForFunction(() => previewState().playing && previewState().context === "running");
  assert.equal(await text(page, "#sound-play-line"), "playing B: the master");
  const before = await page.evaluate(() => ({ n: soundView.playback.sources.length, t: previewState().time }));
  await page.click("#sound-side-a");
  await page.waitForTimeout(60);
  const ab = await page.evaluate(() => ({
    same: soundView.playback.sources.length, side: previewState().side, time: previewState().time,
    gains: soundView.playback.sources.map((s) => [s.side, s.gain.gain.value]),
  }));
  assert.equal(before.n, 2);
  assert.equal(ab.same, 2);
  assert.equal(ab.side, "input");
  assert.ok(ab.time > before.t);
  assert.deepEqual(ab.gains.map(([s, g]) => [s, Math.round(g * 1000) / 1000]), [["input", 1], ["master", 0]]);
  assert.equal(await text(page, "#sound-play-line"), "playing A: your file");
  await page.click("#sound-side-b");

  // four clicks outside the selection within 40 ms: one set_selection with seq 4, one preview fetch
  await deliver(page, "readout", { ...made, seq: made.seq + 1, selection: [0, 44100] });
  await calls(page);
  await page.evaluate(() => {
    for (const frame of [50000, 100000, 150000, 20000]) onLaneClick({ frame, inside: false });
  });
  await untilLogged(page, "preview: ");
  seen = await calls(page);
  const sets = named(seen, "set_selection");
  assert.equal(sets.length, 1);
  assert.equal(sets[0].args.seq, 4);
  assert.equal(named(seen, "get_preview").length, 1);
  assert.ok(logged(seen).some((l) => /^click 1: selection to 27950, window focused (true|false), visible$/.test(l)));
  assert.deepEqual([sets[0].args.start, sets[0].args.end], [0, 44100]);
  assert.ok(await page.evaluate(() => previewState().playing), "play restarts on the new preview");
  await shot(page, "sound-dark");

  // a preview without a master while B is chosen
  await answer(page, "get_preview", previewBlock({ master: false }));
  await page.evaluate(() => onLaneClick({ frame: 150000, inside: false }));
  await page.waitForFunction(() => !previewState().has_master);
  assert.equal(await page.evaluate(() => soundView.clickNumber), 5);
  assert.equal(await text(page, "#sound-play-line"), "playing A: your file \u2014 B is not ready yet");

  // a 10 s track: a 0.2 s drag at its very end becomes the last half second
  await answer(page, "get_preview", previewBlock());
  await deliver(page, "readout", { ...made, seq: made.seq + 2, frames: 441000, selection: [0, 88200] });
  await calls(page);
  const box = await page.locator("#sound-lane-a").boundingBox();
  const y = box.y + box.height / 2;
  const x0 = box.x + box.width * (1 - 0.2 / 10);
  await page.mouse.move(x0, y);
  await page.mouse.down();
  await page.mouse.move(x0 + 6, y);
  await page.mouse.move(box.x + box.width - 1, y);
  await page.mouse.up();
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "set_selection"));
  seen = await calls(page);
  const drag = named(seen, "set_selection");
  assert.equal(drag.length, 1);
  assert.deepEqual([drag[0].args.start, drag[0].args.end], [441000 - 22050, 441000]);
  // an answer for an overtaken click is not played: the first preview comes back after the second click
  await page.evaluate(() => {
    const real = window.native;
    let first = true;
    window.native = { ...real, invoke(name, args) {
      const answer = real.invoke(name, args);
      if (name !== "get_preview" || !first) return answer;
      first = false;
      return answer.then((bytes) => new Promise((resolve) => setTimeout(() => resolve(bytes), 150)));
    } };
    onLaneClick({ frame: 50000, inside: false });
    setTimeout(() => onLaneClick({ frame: 300000, inside: false }), 80);
  });
  await untilLogged(page, "click 7 overtaken by 8 during the render");
  const late = logged(await calls(page));
  const n = await page.evaluate(() => soundView.clickNumber);
  assert.ok(late.includes(`click ${n - 1} overtaken by ${n} during the render: its audio was not played`),
    late.join("\n"));
  assert.equal(late.filter((l) => l.startsWith("preview: ")).length, 1);
  await page.click("#sound-stop");
  await page.waitForFunction(() => !previewState().playing);
  assert.equal(await text(page, "#sound-play-line"), "not playing");
  await page.context().close();
});

test("apply with the match on; a move dropped by a track switch; verify; the light theme", async () => {
  const { page, made } = await openSound("light");
  await calls(page);
  // a move: Low to 1.5 dB, released
  await page.fill("#sound-low", "1.5");
  await page.locator("#sound-low").dispatchEvent("change");
  assert.equal(await page.evaluate(() => movePending()), true);
  assert.equal(await page.evaluate(() => moveWords()), "low +1.5 dB");
  assert.equal(await page.evaluate(() => applyEnabled()), true);
  let seen = await calls(page);
  assert.ok(logged(seen).includes("low released at 1.5 dB; loudness -7.8 LUFS (+0.0 dB), bands 1.5 / 0.0 / 0.0, " +
    "match 50 %; not applied yet"));

  // apply: the block's master gain is -3.2 dB with the match on; the knob says the move is being applied meanwhile
  await page.evaluate(() => byId("loudness-knob").dispatchEvent(new CustomEvent("morva-knob:change",
    { bubbles: true, detail: { value: mainFrame.readout.base_lufs + 0.5 } })));
  assert.equal(await text(page, "#loudness-knob .knob-how"), "not applied yet");
  const during = await page.evaluate(() => {
    applyMove();
    return byId("loudness-knob").querySelector(".knob-how").textContent;
  });
  assert.equal(during, "applying\u2026");
  await page.waitForFunction(() => byId("progress-sentence").textContent === "Applied");
  seen = await calls(page);
  const sent = named(seen, "apply")[0].args.controls;
  assert.deepEqual([sent.low_db, sent.loudness_db], [1.5, 0.5]);
  assert.equal(await page.evaluate(() => movePending()), false);
  assert.equal(await page.evaluate(() => mainFrame.soundAcknowledged), true);
  assert.equal(await page.evaluate(() => applyOutcome().words), "loudness −7.3 LUFS, low +1.5 dB");
  assert.equal(await text(page, "#sound-ab-line"),
    "A and B are matched in loudness: the master is played 3.2 dB quieter");
  assert.equal(await text(page, "#sound-change-key"), "shaded: what apply changed \u2014 loudness −7.3 LUFS, low +1.5 dB");

  // verify
  await page.click("#sound-verify");
  await page.waitForFunction(() => byId("sound-verify-line").textContent.startsWith("Checked"));
  assert.equal(await text(page, "#sound-verify-line"),
    "Checked: the exported file will be exactly what you hear here, sample for sample (whole track, 0.4 s).");
  await shot(page, "sound-light");

  // a move, then another track: dropped with the page's failure sentence
  const applied = { ...made, seq: made.seq + 1, controls: { ...made.controls, low_db: 1.5 } };
  await deliver(page, "readout", applied);
  await page.fill("#sound-mid", "-1");
  await page.locator("#sound-mid").dispatchEvent("change");
  assert.equal(await page.evaluate(() => moveWords()), "mid \u22121.0 dB");
  await calls(page);
  const tracks = made.tracks.map((t, i) => (i === 1 ? { ...t, display: "<b>&\"2.wav" } : t));
  await deliver(page, "readout", { ...applied, seq: made.seq + 2, focused: 1, tracks,
    file: "/tmp/<b>&\"/02 Second.wav" });
  // names are text, never markup
  assert.equal(await page.locator("#sound-choice option").nth(1).textContent(), "2 \u00b7 <b>&\"2.wav");
  assert.equal(await page.locator("#view-sound b").count(), 0);
  seen = await calls(page);
  assert.equal(await page.evaluate(() => movePending()), false);
  assert.ok(logged(seen).includes("Your change (mid \u22121.0 dB) was not applied and is dropped: you switched to " +
    "another track before pressing apply."));
  assert.ok(logged(seen).includes(
    "the pending move (mid \u22121.0 dB) dropped: the track changed before it was applied"));
  assert.ok(logged(seen).includes("track changed in the centre: nothing was playing, nothing starts"));
  await page.waitForFunction(() => previewState().frames > 0);
  await page.context().close();
});

// What the graph, the fields, the bottom bar and the key show while a move is pending, read together.
async function pendingShown(page) {
  return page.evaluate(() => {
    const pt = (band) => byId(`pt-${band}`);
    return {
      graph: soundView.parts.graph.values(),
      points: ["low", "mid", "high"].map((b) => Number(pt(b).getAttribute("aria-valuenow"))),
      hot: ["low", "mid", "high"].map((b) => pt(b).classList.contains("hot")),
      labels: ["low", "mid", "high"].map((b) => soundView.parts.graph.label(b).querySelector(".v").textContent),
      fields: ["low", "mid", "high"].map((b) => byId(`sound-${b}`).value),
      curve: byId("sound-graph").querySelector("path.curve.cur").getAttribute("d"),
      midTop: parseFloat(pt("mid").style.top),
      plotHeight: byId("sound-graph").querySelector(".plot").clientHeight,
      sentence: byId("progress-sentence").textContent,
      detail: byId("progress-detail").textContent,
      apply: { shown: !byId("key-apply").hidden, off: byId("key-apply").disabled },
      move: soundView.pendingMove && { ...soundView.pendingMove },
      words: moveWords(),
    };
  });
}

test("a typed band and a dragged point are drawn, listed on the bottom bar and sent by apply alike", async () => {
  const { page, made } = await openSound("dark");
  await calls(page);
  const before = await pendingShown(page);
  assert.deepEqual(before.points, [0, 0, 0]);

  // Low typed: the point, its label, the curve and the bottom bar follow at once, before the field is left.
  await page.fill("#sound-low", "1.5");
  let shown = await pendingShown(page);
  assert.deepEqual(shown.graph, { low: 1.5, mid: 0, high: 0 });
  assert.deepEqual(shown.points, [1.5, 0, 0]);
  assert.deepEqual(shown.hot, [true, false, false]);
  assert.equal(shown.labels[0], "+1.5 dB");
  assert.notEqual(shown.curve, before.curve);
  assert.equal(shown.sentence, "Not applied yet");
  assert.equal(shown.detail, "low +1.5 dB");
  assert.deepEqual(shown.apply, { shown: true, off: false });
  await page.locator("#sound-low").dispatchEvent("change");
  const typed = await pendingShown(page);
  assert.deepEqual(typed.points, [1.5, 0, 0]);

  // Mid dragged up on the graph: it stays where it was let go, and every place shows the same value.
  const box = await page.locator("#pt-mid").boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 10);
  await page.mouse.move(x, y - 20);
  const during = await pendingShown(page);
  await page.mouse.up();
  const dragged = await pendingShown(page);
  const mid = dragged.graph.mid;
  assert.ok(mid > 0.5 && mid <= 3, `mid ${mid}`);
  // 24 dB over the plot's height, snapped to 0.1
  assert.equal(mid, Math.round((20 * 24) / dragged.plotHeight * 10) / 10);
  assert.equal(during.graph.mid, mid, "the point follows the pointer while dragged");
  assert.equal(during.detail, `low +1.5 dB, mid +${mid.toFixed(1)} dB`, "the bottom bar follows the drag");
  assert.deepEqual(dragged.points, [1.5, mid, 0]);
  assert.deepEqual(dragged.hot, [true, true, false]);
  assert.deepEqual(dragged.fields, ["1.5", mid.toFixed(1), "0.0"]);
  assert.equal(dragged.labels[1], `+${mid.toFixed(1)} dB`);
  assert.deepEqual([dragged.move.low_db, dragged.move.mid_db, dragged.move.high_db], [1.5, mid, 0]);
  assert.equal(dragged.detail, `low +1.5 dB, mid +${mid.toFixed(1)} dB`);
  assert.equal(dragged.words, dragged.detail);
  assert.notEqual(dragged.curve, typed.curve);
  // The point sits on the tone curve, which at Mid's frequency carries the whole Mid change.
  assert.ok(Math.abs(typed.midTop - dragged.midTop - (mid * dragged.plotHeight) / 24) < 1.5,
    `${typed.midTop} → ${dragged.midTop}`);
  // Nothing snaps back on the next snapshot.
  await deliver(page, "readout", { ...made, seq: made.seq + 1 });
  assert.deepEqual((await pendingShown(page)).points, [1.5, mid, 0]);

  // Apply sends exactly what was shown; once the snapshot carries it, the points are the applied values.
  await calls(page);
  await page.click("#key-apply");
  await page.waitForFunction(() => byId("progress-sentence").textContent === "Applied");
  const sent = named(await calls(page), "apply")[0].args.controls;
  assert.deepEqual([sent.low_db, sent.mid_db, sent.high_db, sent.loudness_db], [1.5, mid, 0, 0]);
  assert.equal(await text(page, "#progress-detail"), `low +1.5 dB, mid +${mid.toFixed(1)} dB`);
  await deliver(page, "readout", { ...made, seq: made.seq + 2,
    controls: { ...made.controls, low_db: 1.5, mid_db: mid } });
  const applied = await pendingShown(page);
  assert.equal(applied.move, null);
  assert.deepEqual(applied.points, [1.5, mid, 0]);
  assert.deepEqual(applied.hot, [false, false, false]);
  assert.equal(applied.curve, dragged.curve);
  assert.equal(await page.evaluate(() => soundView.parts.graph.hasChange()), true);
  await page.context().close();
});

test("waiting looks like waiting: a part being prepared, an apply running; the track line in the person's words",
  async () => {
    const { page, made } = await openSound("dark");
    // The person's target words on the track line, with true minus signs; the technical line is its hover.
    const words = String(made.target_words).split("\n")[0];
    assert.ok(/-\d/.test(words), words);
    assert.equal(await text(page, "#sound-target-line"), words.replace(/(^|[\s(\[/:=])-(?=\d)/g, "$1\u2212"));
    assert.equal(await page.locator("#sound-target-line").getAttribute("title"), made.target_line);
    assert.notEqual(await text(page, "#sound-target-line"), made.target_line);

    // A new part: its audio is held back until the test lets it go.
    await deliver(page, "readout", { ...made, seq: made.seq + 1, selection: [0, 44100] });
    await page.click("#sound-play");
    await page.waitForFunction(() => previewState().playing);
    await holdAnswers(page, "get_preview");
    const frames = made.frames;
    const target = Math.round(frames * 0.8);
    const next = await page.evaluate((f) => clickSelection(f, currentSelection(), mainFrame.readout.frames, mainFrame.readout.sample_rate),
      target);
    await answer(page, "get_preview", previewBlock({ start: next.start }));
    await page.evaluate((f) => onLaneClick({ frame: f, inside: false }), target);
    await page.waitForFunction(() => window.__let.get_preview !== null);
    const waiting = await page.evaluate(() => ({ line: byId("sound-play-line").textContent, sel: currentSelection(),
      head: playheadDrawn(), playing: previewState().playing }));
    assert.equal(waiting.line, "preparing this part\u2026");
    assert.equal(waiting.playing, true, "the old part plays on meanwhile");
    assert.equal(waiting.head.frame, waiting.sel.start);
    assert.equal(waiting.head.moving, false);
    assert.ok(waiting.sel.start <= target && target < waiting.sel.end);
    await page.waitForTimeout(250);
    assert.equal((await page.evaluate(() => playheadDrawn())).frame, waiting.sel.start, "it stays inside the part");
    await page.evaluate(() => window.__let.get_preview());
    await page.waitForFunction(() => byId("sound-play-line").textContent === "playing B: the master");
    const heard = await page.evaluate(() => ({ head: playheadDrawn(), sel: currentSelection() }));
    assert.ok(heard.head.frame >= heard.sel.start && heard.head.frame < heard.sel.end);
    assert.equal(heard.head.moving, true);
    await deliver(page, "readout", { ...made, seq: made.seq + 2, selection: [next.start, next.end] });

    // A refused part: the old part is drawn again and heard, and nothing says it is being prepared.
    await answer(page, "set_selection", { error: "the part could not be read" });
    await page.evaluate((f) => onLaneClick({ frame: f, inside: false }), Math.round(frames * 0.1));
    await untilLogged(page, "selection: the part could not be read");
    assert.deepEqual(await page.evaluate(() => currentSelection()), next);
    assert.notEqual(await text(page, "#sound-play-line"), "preparing this part\u2026");
    await page.click("#sound-stop");

    // An apply that runs: the key and the explanation line say so, never "nothing to apply".
    await page.fill("#sound-high", "-1");
    await page.locator("#sound-high").dispatchEvent("change");
    await holdAnswers(page, "apply");
    const key = await page.locator("#key-apply").boundingBox();
    await page.mouse.move(key.x + key.width / 2, key.y + key.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(() => window.__let.apply !== null);
    await page.mouse.move(key.x + key.width / 2 + 1, key.y + key.height / 2);
    assert.equal(await page.locator("#key-apply").getAttribute("title"), "applying your change\u2026");
    assert.equal(await text(page, "#explain-line"), "applying your change\u2026");
    assert.equal(await text(page, "#progress-sentence"), "Applying your change");
    await page.mouse.move(5, 100);
    assert.equal(await text(page, "#explain-line"),
      "the master is being made again with your change; the one you hear plays until the new one is ready");
    await page.evaluate(() => window.__let.apply());
    await page.waitForFunction(() => byId("progress-sentence").textContent === "Applied");
    await page.context().close();
  });
