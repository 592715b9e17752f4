// The Export view renderers in chromium: the names table and the planned files of a made release, drawn in
// both themes; a title holding markup characters stays text.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { openPart, shot, fixture, close, FIXTURE_DIR } from "./harness.mjs";

after(close);

// The made release of two tracks the snapshot builder writes; until it is there, the same fields by hand.
function madeRelease() {
  if (existsSync(join(FIXTURE_DIR, "readout-made.json"))) return fixture("readout-made");
  return {
    metadata: { album: "Album", album_artist: "The Band", year: "", genre: "", label: "", catalogue: "" },
    tracks: [
      { index: 0, title: "<b>&\"", title_suggestion: "one", artist: null, isrc: null, export_base: "01 One" },
      { index: 1, title: null, title_suggestion: "two", artist: "Guest", isrc: "GBAYE2600001",
        export_base: "02 Two" },
    ],
  };
}

const BODY = `<main class="release">
  <table class="names" id="names"></table>
  <p id="refusals"></p>
  <div class="files" id="files"><p id="head"></p><div id="list"></div></div>
  <p id="count"></p>
  <pre id="lines"></pre>
</main>`;

function draw(readout) {
  const tracks = readout.tracks;
  const refused = new Map([["1|isrc", { value: "no <isrc>", sentence: "an ISRC has twelve letters and digits" }]]);
  document.getElementById("names").innerHTML = ReleaseView.trackRows(tracks, readout.metadata.album_artist, refused);
  document.getElementById("refusals").textContent = ReleaseView.refusals(refused);
  const bases = tracks.map((t) => t.export_base);
  const names = bases.flatMap((b) => [`${b} 24-48.wav`, `${b} 24-48.flac`]).concat(["Album report.txt"]);
  const planned = { names, skipped: [] };
  const events = [
    { kind: "stage", stage: "track 1 of 2: writing", row: "24-bit / 48 kHz", index: 0, total: 0, name: "",
      done: false },
    { kind: "file", stage: "track 1 of 2", row: null, index: 0, total: 2, name: names[0], done: true },
  ];
  const run = { head: "export: starting the release into /music", events, done: null };
  const out = ReleaseView.outputList(planned, bases, run, false);
  document.getElementById("head").textContent = out.head;
  document.getElementById("list").innerHTML = out.html;
  document.getElementById("count").textContent = ReleaseView.willWrite(planned, false, true, null).count;
  document.getElementById("lines").textContent = ReleaseView.exportLines(run);
}

test("the names table and the planned files of a made release, with a title that holds markup", async () => {
  const readout = madeRelease();
  const marked = readout.tracks.findIndex((t) => (t.title || "").includes("<b>&\""));
  assert.ok(marked >= 0, "the made release has the title that holds markup");
  for (const theme of ["dark", "light"]) {
    const page = await openPart({ scripts: ["fmt.js", "releaseview.js"], body: BODY, theme });
    await page.evaluate(draw, readout);
    const seen = await page.evaluate((row) => ({
      bold: document.querySelectorAll("#names b, #list b").length,
      rows: document.querySelectorAll("#names tbody tr").length,
      title: document.querySelector(`#names input[data-field="title"][data-index="${row}"]`).value,
      bad: Array.from(document.querySelectorAll("#names .bad-value")).map((e) => [e.dataset.field, e.value,
        e.getAttribute("aria-invalid")]),
      files: Array.from(document.querySelectorAll("#list p.file")).map((p) => [p.className, p.dataset.t,
        p.dataset.name]),
    }), marked);
    assert.equal(seen.bold, 0, "no element made from a value");
    assert.equal(seen.rows, readout.tracks.length);
    assert.ok(seen.title.includes("<b>&\""));
    assert.deepEqual(seen.bad, [["isrc", "no <isrc>", "true"]]);
    assert.equal(seen.files.length, readout.tracks.length * 2);
    assert.deepEqual(seen.files[0].slice(0, 2), ["file done", "0"]);
    assert.deepEqual(seen.files[1].slice(0, 2), ["file wait", "0"]);
    await shot(page, `releaseview-${theme}`, "main");
    await page.context().close();
  }
});
