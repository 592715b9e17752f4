// The Export view renderers: the escaper, the names table, refusals, the counts, the export's lines and the
// list of planned files, as pure functions of snapshot fields, events and the page's state.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

const { ReleaseView: RV } = load(["fmt.js", "releaseview.js"]);
const plain = (value) => JSON.parse(JSON.stringify(value));
const M = "\u2212";

const tracks = [
  { title: "Intro", title_suggestion: "intro", artist: null, isrc: null, export_base: "01 Intro" },
  { title: null, title_suggestion: "intro 2 <b>&\"", artist: "A'B", isrc: "GBAYE0000001", export_base: "01 Intro 2" },
];

test("esc writes the five markup characters as entities and nothing else", () => {
  const cases = [
    ["<b>&\"'x'</b>", "&lt;b&gt;&amp;&quot;&#39;x&#39;&lt;/b&gt;"],
    ["plain — text", "plain — text"],
    ["&amp;", "&amp;amp;"],
    [null, ""],
    [undefined, ""],
    [12, "12"],
  ];
  for (const [text, want] of cases) assert.equal(RV.esc(text), want);
  assert.ok(Object.isFrozen(RV));
  assert.deepEqual(plain(RV.FIELD_WORDS),
    { title: "title", artist: "artist", isrc: "ISRC", export_base: "file name" });
  assert.match(RV.FILE_NAME_SENTENCE,
    /^The file name is the start of every file a track writes: .* cannot write over each other\.$/);
});

test("trackRows: six columns, a header, one row per track, every value escaped", () => {
  const html = RV.trackRows(tracks, "Album <Artist>", { "1|isrc": { value: "bad\"<isrc>", sentence: "no" } });
  const cols = [...html.matchAll(/<col class="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(cols, ["c-n", "c-title", "c-artist", "c-isrc", "c-fn", "c-def"]);
  const heads = [...html.matchAll(/<th[^>]*>([^<]*)<\/th>/g)].map((m) => m[1]);
  assert.deepEqual(heads, ["#", "title", "artist", "ISRC", "file name", ""]);
  assert.ok(html.includes(`<th title="${RV.esc(RV.FILE_NAME_SENTENCE)}" aria-description=`));
  assert.equal((html.match(/<tr data-index=/g) || []).length, 2);
  assert.equal((html.match(/>use the default<\/button>/g) || []).length, 2);
  assert.ok(html.includes('<button type="button" data-index="1">use the default</button>'));
  // Placeholders: the title suggestion and the album artist, escaped.
  assert.ok(html.includes('data-field="title" data-index="1" value="" placeholder="intro 2 &lt;b&gt;&amp;&quot;"'));
  assert.ok(html.includes('data-field="artist" data-index="0" value="" placeholder="Album &lt;Artist&gt;"'));
  assert.ok(html.includes('data-field="artist" data-index="1" value="A&#39;B"'));
  // The refused ISRC keeps what was typed, marked; the other ISRC field is plain.
  assert.ok(html.includes('data-field="isrc" data-index="1" value="bad&quot;&lt;isrc&gt;" spellcheck="false" ' +
    'class="bad-value" aria-invalid="true"'));
  assert.ok(html.includes('data-field="isrc" data-index="0" value="" spellcheck="false">'));
  // The file name: hover of its whole value, the explanation, no spell check, in a cell with the explanation.
  assert.ok(html.includes('data-field="export_base" data-index="1" value="01 Intro 2" title="01 Intro 2" ' +
    'aria-description="The file name is'));
  assert.equal((html.match(/<td class="c-fn" aria-description="The file name is/g) || []).length, 2);
  assert.ok(!/<b>|<isrc>|<Artist>/.test(html), "no value reaches the markup unescaped");
  assert.equal(RV.trackRows([], "", null).includes("<tbody></tbody>"), true);
});

test("refusals: one line per refused field, naming the track, the field word and what the file keeps", () => {
  const refused = new Map([
    ["1|isrc", { value: "XX", sentence: "an ISRC has twelve characters" }],
    ["0|export_base", { value: "a/b", sentence: "a file name cannot hold /" }],
  ]);
  assert.equal(RV.refusals(refused),
    'Track 2, ISRC "XX": an ISRC has twelve characters — not saved; the file keeps the previous value.\n' +
    'Track 1, file name "a/b": a file name cannot hold / — not saved; the file keeps its previous name.');
  assert.equal(RV.refusals({ "0|title": { value: "", sentence: "s" } }),
    'Track 1, title "": s — not saved; the file keeps the previous value.');
  assert.equal(RV.refusals({}), "");
  assert.equal(RV.refusals(null), "");
});

test("willWrite: hidden until ready, the planned count and list, and what an export wrote", () => {
  const planned = { names: ["01 Intro master.wav"], skipped: [] };
  assert.deepEqual(plain(RV.willWrite(planned, true, false, null)),
    { hidden: true, count: "", list: "", open: false, wrote: false });
  assert.deepEqual(plain(RV.willWrite(null, true, true, null)),
    { hidden: true, count: "", list: "", open: false, wrote: false });
  assert.deepEqual(plain(RV.willWrite(planned, false, true, null)),
    { hidden: false, count: "will write 1 file", list: "will write:\n  01 Intro master.wav", open: false,
      wrote: false });
  const two = { names: ["a.wav", "b.wav"], skipped: ["24-48: the source is 44.1 kHz"] };
  assert.deepEqual(plain(RV.willWrite(two, true, true, null)), {
    hidden: false,
    count: "will write 2 files · will not write 1",
    list: "will write:\n  a.wav\n  b.wav\nwill not write (1):\n  24-48: the source is 44.1 kHz",
    open: true,
    wrote: false,
  });
  const done = { ok: true, written: ["a.wav"], skipped: ["x", "y"], mp3: "a.mp3" };
  assert.deepEqual(plain(RV.willWrite(two, false, false, done)), {
    hidden: false,
    count: "wrote 2 files · not written 2",
    list: "wrote:\n  a.wav\n  a.mp3\nnot written (2):\n  x\n  y",
    open: false,
    wrote: true,
  });
  assert.equal(RV.willWrite(null, false, true, { ok: true, written: ["a.wav"], skipped: [], mp3: null }).count,
    "wrote 1 file");
});

test("filesWritten counts the written names and an MP3 named apart", () => {
  assert.equal(RV.filesWritten({ written: ["a", "b"], mp3: null }), 2);
  assert.equal(RV.filesWritten({ written: ["a"], mp3: "a.mp3" }), 2);
  assert.equal(RV.filesWritten({ written: [], mp3: "" }), 0);
  assert.equal(RV.filesWritten(null), 0);
});

const stage = (words, row = null) => ({ kind: "stage", stage: words, row, index: 0, total: 0, name: "", done: false });
const file = (name, index, total, done = true) =>
  ({ kind: "file", stage: "track 1 of 2", row: null, index, total, name, done });

test("exportLines: the head, stages, one wait line, the cover, the files, the account with true minus signs", () => {
  const run = {
    head: "export: starting",
    events: [
      { kind: "track", stage: "track 1 of 2", row: null, index: 0, total: 2, name: "01 Intro", done: false },
      stage("track 1 of 2: making the master"),
      { kind: "wait", stage: "", row: null, index: 0, total: 0, name: "", done: false },
      { kind: "wait", stage: "", row: null, index: 0, total: 0, name: "", done: false },
      stage("track 1 of 2: writing", "24-bit / 48 kHz"),
      file("01 Intro master.wav", 0, 3, false),
      file("01 Intro master.wav", 0, 3),
      { kind: "cover", stage: "", row: null, index: 0, total: 0, name: "Album.png", done: false },
      { kind: "cover", stage: "", row: null, index: 0, total: 0, name: "Album.png", done: true },
    ],
    done: {
      ok: true, error: null, written: ["01 Intro master.wav"], skipped: ["01 Intro — 24-48: not written"],
      notes: ["a 24-bit source lands at -1.0 dBTP"], mp3: null, seconds: 12.34,
      landing: "The release lands at -14.00 LUFS.",
    },
  };
  assert.equal(RV.exportLines(run), [
    "export: starting",
    "track 1 of 2: making the master…",
    "waiting for the refine…",
    "track 1 of 2: writing 24-bit / 48 kHz…",
    "  track 1 of 2: 01 Intro master.wav — written (file 1 of 3 for this track)",
    "the cover: Album.png",
    "Done in 12.3 s: 1 file written.",
    `The release lands at ${M}14.00 LUFS.`,
    "not written (1):",
    "  01 Intro — 24-48: not written",
    `a 24-bit source lands at ${M}1.0 dBTP`,
  ].join("\n"));
  const failed = { head: "", events: [], done: { ok: false, error: "the disk is full at -3 dB", written: [] } };
  assert.equal(RV.exportLines(failed), `The export failed: the disk is full at ${M}3 dB`);
  assert.equal(RV.exportLines({ head: "h", events: [], done: { ok: true, written: ["a", "b"], mp3: "c.mp3",
    seconds: 1, landing: "", skipped: [], notes: [] } }), "h\nDone in 1.0 s: 3 files written.\nmp3: c.mp3");
  assert.equal(RV.exportLines(null), "");
});

test("doneSentence: nothing unless done and current; a failure warns", () => {
  const ok = { ok: true, written: ["a", "b"], mp3: null, seconds: 2.25 };
  const bad = { ok: false, error: "no space", written: [] };
  assert.deepEqual(plain(RV.doneSentence(null, true)), { text: "", warn: false });
  assert.deepEqual(plain(RV.doneSentence(ok, false)), { text: "", warn: false });
  assert.deepEqual(plain(RV.doneSentence(ok, true)), { text: "Done in 2.3 s: 2 files written.", warn: false });
  assert.deepEqual(plain(RV.doneSentence(bad, true)), { text: "The export failed: no space", warn: true });
});

test("outputList: names go to the longest base they start with, the rest to the head", () => {
  const names = ["01 Intro 2 master.wav", "01 Intro master.wav", "Album.png", "Album report.txt"];
  const planned = { names, skipped: [] };
  const bases = ["01 Intro", "01 Intro 2"];
  const idle = RV.outputList(planned, bases, null, false);
  assert.equal(idle.head, "will write:\nAlbum.png\nAlbum report.txt");
  assert.equal(idle.stage, "");
  const lines = [...idle.html.matchAll(/<p class="([^"]+)" data-t="(\d+)" data-name="([^"]+)">/g)]
    .map((m) => [m[1], m[2], m[3]]);
  assert.deepEqual(lines, [["file", "1", "01 Intro 2 master.wav"], ["file", "0", "01 Intro master.wav"]]);
  assert.ok(idle.html.includes('<svg class="file-mark" viewBox="0 0 10 12"'));
  assert.deepEqual(plain(RV.outputList(null, bases, null, false)), { head: "", html: "", stage: "" });
});

test("outputList while running and after: written marks, waiting names, the stage and the head", () => {
  const planned = { names: ["01 A <x>.wav", "01 A <x>.flac", "02 B.wav", "Cover.png"], skipped: [] };
  const bases = ["01 A <x>", "02 B"];
  const events = [stage("track 1 of 2: writing", "16-bit / 44.1 kHz"), file("01 A <x>.wav", 0, 2)];
  const running = RV.outputList(planned, bases, { head: "", events, done: null }, false);
  assert.equal(running.stage, "track 1 of 2: writing 16-bit / 44.1 kHz…");
  assert.equal(running.head, "track 1 of 2: writing 16-bit / 44.1 kHz…\nCover.png");
  assert.ok(running.html.includes('<p class="file done" data-t="0" data-name="01 A &lt;x&gt;.wav" ' +
    'title="track 1 of 2: 01 A &lt;x&gt;.wav — written (file 1 of 2 for this track)">'));
  assert.ok(running.html.includes("<span class=\"state\">written · 1 of 2</span>"));
  assert.ok(running.html.includes('<svg class="check" viewBox="0 0 12 12" aria-hidden="true"><path pathLength="1"'));
  assert.ok(running.html.includes('<p class="file wait" data-t="0" data-name="01 A &lt;x&gt;.flac" ' +
    'title="01 A &lt;x&gt;.flac">'));
  assert.ok(!running.html.includes("<x>"));
  assert.equal(RV.outputList(planned, bases, { head: "", events: [], done: null }, false).head,
    "will write:\nCover.png");

  const done = { ok: true, written: ["01 A <x>.wav"], skipped: [], mp3: null, seconds: 1 };
  const current = RV.outputList(planned, bases, { head: "", events, done }, true);
  assert.equal(current.head, "wrote:\nCover.png");
  assert.equal(current.stage, "");
  assert.ok(current.html.includes('class="file done"'));
  assert.ok(!current.html.includes('class="file wait"'));
  // Something changed since: the run is no longer live, nothing is marked.
  const stale = RV.outputList(planned, bases, { head: "", events, done }, false);
  assert.equal(stale.head, "will write:\nCover.png");
  assert.ok(!stale.html.includes("done"));
  const failed = RV.outputList(planned, bases, { head: "", events, done: { ...done, ok: false } }, true);
  assert.equal(failed.head, "will write:\nCover.png");
});
