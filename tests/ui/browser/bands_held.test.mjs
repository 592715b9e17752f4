// A band move that the limits between the bands hold: after its apply, the Adjust column and the explanation line
// say what was asked and how far the master moved, whichever of the apply's answer and its snapshot comes first;
// a move the limits let through is told as before. Pictures of Sound after the held apply, at both sizes and in
// both themes, land in build/artefacts/ui/ (sound-held-<theme>[-large].png).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, deliver, fixture, shot, close, previewBlock, holdAnswers } from "./harness.mjs";

after(close);

const HELD = "mid: +2.8 dB asked; the master's mid moved +0.0 dB, held by the limits between the bands";
const SIZES = [["", { width: 1100, height: 760 }], ["-large", { width: 1600, height: 1000 }]];

let seq = 9000;
// A fixture as a newer snapshot than any drawn so far, with `change` laid over it.
function snapshot(name, change = {}) {
  return { ...structuredClone(fixture(name)), ...change, seq: ++seq };
}

async function openSound(readout, { theme = "dark", size = { width: 1100, height: 760 } } = {}) {
  const answers = {
    readout, js_log: null, page_size: [0, 0], get_theme: theme, about_info: { version: "1.0.0" },
    get_preview: previewBlock(), set_selection: null, set_attenuate: [0, -1.5], focus_track: null,
    planned_names: [], release_export_names: { names: [], skipped: [] }, apply: previewBlock({ gains: [0, -2.0] }),
  };
  const page = await openMain({ answers, theme, size });
  await page.waitForFunction(() => mainFrame.view === "sound" && previewState().frames > 0);
  await page.evaluate(() => document.documentElement.setAttribute("data-autotest", ""));
  return page;
}

// Types a band's value and releases it, as a person does.
async function typeBand(page, band, value) {
  await page.fill(`#sound-${band}`, value);
  await page.locator(`#sound-${band}`).dispatchEvent("change");
}

const applied = (page) => page.waitForFunction(() => soundView.lastApply !== null && soundView.applying === null);

// What the Adjust column's held line and the explanation line say (null when the page has no held line).
function told(page) {
  return page.evaluate(() => {
    const held = byId("sound-held");
    return {
      held: held ? held.textContent : null,
      heldShown: held ? held.getBoundingClientRect().height > 0 : false,
      heldHover: held ? held.getAttribute("title") : null,
      line: byId("explain-line").textContent,
    };
  });
}

const heldSentence = (line) => line.replace(/^applied in \d+\.\d s/, "applied in … s");

test("a Mid move the limits hold: the Adjust column and the explanation line give both figures", async () => {
  // The answer first, then the snapshot of the apply's plan.
  let page = await openSound(snapshot("readout-dark"));
  let before = await told(page);
  assert.equal(before.held, "", "nothing is held before an apply");
  await typeBand(page, "mid", "2.8");
  await page.evaluate(() => applyMove());
  await applied(page);
  // Until the snapshot of the new plan is drawn, the apply is told by its time alone.
  assert.match((await told(page)).line, /^applied in \d+\.\d s$/);
  await deliver(page, "readout", snapshot("readout-held"));
  let after = await told(page);
  assert.equal(after.held, HELD);
  assert.equal(after.heldShown, true);
  assert.equal(after.heldHover, HELD);
  assert.equal(heldSentence(after.line), `applied in … s \u2014 ${HELD}`);
  await page.context().close();

  // The snapshot first (as the application sends it: its snapshot before its answer), then the answer.
  page = await openSound(snapshot("readout-dark"));
  await typeBand(page, "mid", "2.8");
  await holdAnswers(page, "apply");
  await page.evaluate(() => { applyMove(); });
  await page.waitForFunction(() => window.__let.apply !== null);
  await deliver(page, "readout", snapshot("readout-held"));
  await page.evaluate(() => window.__let.apply());
  await applied(page);
  after = await told(page);
  assert.equal(after.held, HELD);
  assert.equal(heldSentence(after.line), `applied in … s \u2014 ${HELD}`);

  // A later snapshot that holds a lowered band is shown with true minus signs; the apply's sentence follows it
  // while nothing else has spoken.
  const lowered = "low: -1.5 dB asked; the master's low moved -0.2 dB, held by the limits between the bands";
  await deliver(page, "readout", snapshot("readout-held", { bands_held_words: lowered }));
  after = await told(page);
  const shown = "low: \u22121.5 dB asked; the master's low moved \u22120.2 dB, held by the limits between the bands";
  assert.equal(after.held, shown);
  assert.equal(heldSentence(after.line), `applied in … s \u2014 ${shown}`);
  // Once another view has cleared the apply's sentence, a snapshot does not bring it back.
  await page.evaluate(() => showView("tracks", "the tab"));
  await deliver(page, "readout", snapshot("readout-held"));
  assert.equal((await told(page)).line, "");
  await page.context().close();
});

test("a move the limits let through is told as before", async () => {
  const page = await openSound(snapshot("readout-made"));
  await typeBand(page, "mid", "1");
  await page.evaluate(() => applyMove());
  await applied(page);
  const made = fixture("readout-made");
  await deliver(page, "readout", snapshot("readout-made", { controls: { ...made.controls, mid_db: 1 },
    applies: made.applies + 1 }));
  const after = await told(page);
  assert.equal(after.held, "");
  assert.equal(after.heldShown, false);
  assert.match(after.line, /^applied in \d+\.\d s$/);
  await page.context().close();
});

test("pictures: Sound after an apply that the limits held, at both sizes and in both themes", async () => {
  const found = [];
  for (const theme of ["dark", "light"]) {
    for (const [suffix, size] of SIZES) {
      const page = await openSound(snapshot("readout-dark"), { theme, size });
      await deliver(page, "waveforms", fixture("waveforms"));
      await typeBand(page, "mid", "2.8");
      await page.evaluate(() => applyMove());
      await applied(page);
      await deliver(page, "readout", snapshot("readout-held"));
      await page.waitForFunction((held) => byId("sound-held").textContent === held, HELD);
      await shot(page, `sound-held-${theme}${suffix}`);
      // The held line stands whole inside the Adjust column, clear of the controls around it.
      found.push(...(await page.evaluate(() => {
        const out = [];
        const held = byId("sound-held");
        const box = held.getBoundingClientRect();
        const column = held.closest(".sound-adjust").getBoundingClientRect();
        if (held.scrollWidth > held.clientWidth + 1) out.push("the held line is cut");
        if (box.left < column.left - 0.5 || box.right > column.right + 0.5) out.push("the held line leaves its column");
        for (const other of held.parentElement.children) {
          if (other === held || other.hidden) continue;
          const at = other.getBoundingClientRect();
          if (at.height > 0 && at.top < box.bottom - 0.5 && at.bottom > box.top + 0.5) {
            out.push(`the held line overlaps #${other.id || other.className}`);
          }
        }
        return out;
      })).map((p) => `${theme}${suffix}: ${p}`));
      await page.context().close();
    }
  }
  assert.deepEqual(found, []);
});

test("at the window's minimum, with the held line in the Adjust column, a verify's result is in sight", async () => {
  const found = [];
  for (const theme of ["dark", "light"]) {
    const page = await openSound(snapshot("readout-held"), { theme });
    await page.evaluate(() => {
      window.__answers.verify = { identical: true, max_abs_diff: 0, max_diff_dbfs: null, frames: 154350, seconds: 0.4,
        plan_is_the_analysis: true };
    });
    await page.waitForFunction((held) => byId("sound-held").textContent === held, HELD);
    await page.click("#sound-verify");
    await page.waitForFunction(() => byId("sound-verify-line").textContent.startsWith("Checked"));
    await shot(page, `sound-held-verified-${theme}`);
    // The line is drawn inside the column's visible box (the column scrolls when its words outgrow it).
    found.push(...(await page.evaluate(() => {
      const line = byId("sound-verify-line").getBoundingClientRect();
      const column = byId("sound-verify-line").closest(".sound-adjust").getBoundingClientRect();
      return line.top >= column.top - 0.5 && line.bottom <= column.bottom + 0.5 ? []
        : [`the verify line at ${Math.round(line.top)}…${Math.round(line.bottom)} is outside the column's ` +
          `${Math.round(column.top)}…${Math.round(column.bottom)}`];
    })).map((p) => `${theme}: ${p}`));
    await page.context().close();
  }
  assert.deepEqual(found, []);
});
