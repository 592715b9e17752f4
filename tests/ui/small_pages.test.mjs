// The settings and about pages' words: the default's reason, the units, the env and memory lines, what is
// stored for a chosen count, and which licence paragraph shows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

const { MorvaSettings: S, MorvaAbout: A } = load(["settings.js", "about.js"]);
const plain = (value) => JSON.parse(JSON.stringify(value));

const info = (over = {}) => ({ setting: null, default: 2, cores: 8, by_cores: 2, memory: 3, share: 30, env: null,
  ...over });
const LIST = " Brindlow never makes more masters at once than there are tracks in the list.";

test("the default's reason names the smaller figure first, or both when they agree", () => {
  const rows = [
    [info(), "The default is 2: 30% of 8 cores gives 2, fewer than the 3 the memory allows."],
    [info({ default: 1, memory: 1 }),
      "The default is 1: the memory allows 1, fewer than the 2 that 30% of 8 cores gives."],
    [info({ memory: 2 }), "The default is 2: 30% of 8 cores gives 2, and the memory allows 2 too."],
  ];
  for (const [given, first] of rows) assert.equal(S.defaultReason(given), first + LIST);
  assert.equal(S.why(info()), "More at once makes a release faster. A single track is never split, and each track " +
    "being made holds about 1.5 GB of memory. " + S.defaultReason(info()));
});

test("units, the env line and the memory warning", () => {
  assert.equal(S.unit(1), "track at a time");
  assert.equal(S.unit(2), "tracks at a time");
  assert.equal(S.envLine(info()), "");
  assert.equal(S.envLine(info({ env: 1 })), "set for this run: 1 track at a time (normally 2)");
  assert.equal(S.envLine(info({ env: 4 })), "set for this run: 4 tracks at a time (normally 2)");
  assert.equal(S.overMemory(info(), 3), "");
  assert.equal(S.overMemory(info(), 4),
    "more than the memory allows (3): the computer may slow down while the masters are made");
  assert.equal(S.overMemory(info({ env: 4 }), 4), "", "MORVA_JOBS is the user's own figure for this run");
  assert.equal(S.jobsSaid(1), 'from the next "make the masters" or "export": 1 track at a time');
  assert.equal(S.jobsSaid(3), 'from the next "make the masters" or "export": 3 tracks at a time');
  assert.equal(S.themeSaid("system", "light"), "the theme now follows the computer: light");
  assert.equal(S.themeSaid("dark", "dark"), "the theme is now dark");
});

test("the options run from 1 to the cores and the count shown stays among them", () => {
  assert.deepEqual(plain(S.options(info({ cores: 3 }))),
    [{ value: 1, text: "1" }, { value: 2, text: "2 — the default" }, { value: 3, text: "3" }]);
  assert.deepEqual(plain(S.options(info({ cores: 0, default: 1 }))), [{ value: 1, text: "1 — the default" }]);
  const rows = [
    [info(), 2],
    [info({ setting: 5 }), 5],
    [info({ setting: 5, env: 3 }), 3],
    [info({ env: 64 }), 8],
    [info({ setting: 0 }), 1],
    [info({ cores: 0, default: 1, setting: 4 }), 1],
  ];
  for (const [given, shown] of rows) assert.equal(S.selectedCount(given), shown, JSON.stringify(given));
});

test("choosing the machine's rule stores none; any other count is stored as it is", () => {
  assert.equal(S.settingFor(info(), 2), null);
  assert.equal(S.settingFor(info(), 1), 1);
  assert.equal(S.settingFor(info(), 8), 8);
});

test("only the running platform's licence paragraph shows", () => {
  const platforms = ["windows", "macos", "linux"];
  assert.equal(A.licenceShown(platforms, "linux"), "linux");
  assert.equal(A.licenceShown(platforms, "windows"), "windows");
  assert.equal(A.licenceShown(platforms, "haiku"), null);
});
