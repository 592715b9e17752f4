// The self-test: with the back-end's self-test mode on, this script drives the real window as a person
// would (the page's own buttons and controls, the ordinary commands and the self-test's own), writes one log
// line per observation and ends the process with its verdict: 0 when every check passed, 1 when any failed,
// 2 when a leg was skipped that nobody asked to skip. It shares the page's global scope and reads the page's
// state by name; it changes nothing of the page unless the mode is on.

// ---- Fixed values ----
const ST_SIZES = Object.freeze([[1100, 760], [1400, 900]]);
const kStStartDelayMs = 500;        // from the first snapshot that allows it to the run's start
const kStLoadCheckMs = 5000;        // a page that broke while loading is ended this soon
const kStStartBoundMs = 120000;     // a run that has not started by then is ended
const kStPollMs = 20;
const kStConditionS = 30;
const kStAnswerS = 60;
const kStQuickS = 10;
const kStCloseS = 15;
const kStSnapshotS = 30;
const kStSettleS = 60;
const kStWatchMs = 2000;
const kStStageStandS = 900;         // a busy label may stand this long while nothing is made or exported
const kStLevelStandS = 10;          // "choosing the release level" after the make and the scan ended
const kStLongStepS = 900;           // a make or an export
const kStNullExportS = 1800;
const kStQuitDelayMs = 300;
const kStReadDelayMs = 1500;
const kStCloseMainWaitMs = 20000;
const kStClubQuieterDb = 2.5;
const kStBurstClicks = 4;           // selections in one burst of the region legs
const kStBurstSeconds = 5;          // each selection's length
const kStBurstSlackMs = 150;        // how much wider than the settle time an invalid burst spaces its clicks
const kStBurstTries = 5;            // bursts made at most while a busy machine holds the clicks apart
const ST_PROFILES = Object.freeze(["streaming", "club", "vinyl"]);
const ST_LEVEL_LABEL = "choosing the release level";
const kStLogState = "log-open";     // the log drawer's snapshot: over the view shown, no view in its name

// ---- Pure helpers (the node tests load them through the global scope) ----

// The widest time between two neighbouring moments of a list, in the list's unit; 0 for fewer than two.
function stWidestGap(times) {
  let widest = 0;
  for (let k = 1; k < times.length; k += 1) widest = Math.max(widest, times[k] - times[k - 1]);
  return widest;
}

// The run may start: the mode on, the window idle with a track listed and nothing loading or busy.
function stShouldStart(r) {
  return Boolean(r && r.autotest === true && r.state === "idle" && Array.isArray(r.tracks) && r.tracks.length > 0 &&
    !r.loading && !r.busy && !r.busy_reason && !r.making && !r.exporting);
}

// The start bound's line: `late` for the 120 s check, `firstError` the page's first script error or null.
function stStartBoundLine(late, firstError) {
  return "autotest: FAILED — the self-test did not start" + (late ? " within 120 s" : "") +
    (firstError ? `: the page broke while it loaded — ${firstError}` : " (no page error was logged)");
}

// A snapshot's name: the view and a hyphen (none for the log drawer's), the state, the size.
function stShotName(viewName, state, width, height) {
  return `${viewName ? `${viewName}-` : ""}${state}-${width}x${height}`;
}

// A skip's line: "SKIPPED", " (asked)" when asked for, then the reason.
function stSkipLine(name, asked, reason) {
  return `autotest: SKIPPED${asked ? " (asked)" : ""} — ${name}: ${reason}`;
}

// The run's last line and its exit code, from the failure lines and the skips ({name, asked}).
function stVerdict(failures, skips, thrown) {
  const unasked = skips.filter((s) => !s.asked).map((s) => s.name);
  const asked = skips.filter((s) => s.asked).map((s) => s.name);
  let line;
  if (thrown) line = `autotest: FAILED ${thrown}`;
  else if (failures.length > 0) line = `autotest: FAILED ${failures.length} check(s): ${failures.join(" || ")}`;
  else if (unasked.length > 0) {
    line = `autotest: INCOMPLETE — leg(s) skipped and not asked for by name (MORVA_AUTOTEST_SKIP): ${unasked.join(", ")}`;
  } else line = `autotest: done${asked.length ? ` (skipped as asked: ${asked.join(", ")})` : ""}`;
  const code = thrown || failures.length > 0 ? 1 : unasked.length > 0 ? 2 : 0;
  return { line, code };
}

// A selector leg's last line when it logged no failure.
function stSelectorLine(leg, restAsked) {
  return restAsked ? `autotest: done (the ${leg} leg only)`
    : `autotest: INCOMPLETE — the ${leg} leg only, and MORVA_AUTOTEST_SKIP does not name the rest`;
}

// The stage watchdog's finding, or null: `seen` is {label, since_ms, quietSince_ms} of the label standing.
function stStageStall(r, seen, nowMs) {
  if (!r || !seen || !seen.label) return null;
  const scanning = Boolean(r.release && r.release.scanning);
  const stood = (nowMs - seen.since_ms) / 1000;
  const flags = `making ${Boolean(r.making)}, scanning ${scanning}`;
  if (!r.making && !r.exporting && stood > kStStageStandS) {
    return `the busy label "${seen.label}" has stood ${stood.toFixed(0)} s while nothing is made or exported (${flags})`;
  }
  if (seen.label === ST_LEVEL_LABEL && !r.making && !scanning && seen.quiet_ms !== null &&
      (nowMs - seen.quiet_ms) / 1000 > kStLevelStandS) {
    return `the busy label "${seen.label}" has stood ${stood.toFixed(0)} s, ` +
      `${((nowMs - seen.quiet_ms) / 1000).toFixed(0)} s after the make and the scan ended (${flags})`;
  }
  return null;
}

// The line the page logs for each export-progress event it handles: the idle watch hears only the page's
// own lines, so a page that hangs during a long export goes silent while the back end writes on.
function stProgressLine(payload) {
  const p = payload || {};
  return `autotest: export-progress: ${p.kind || "?"}${p.stage ? ` ${p.stage}` : ""}` +
    `${p.name ? ` — ${p.name}` : ""}${p.done ? " (written)" : ""}`;
}

// Whether a log line counts as a failure of the run.
function stIsFailureLine(text) {
  return text.includes("FAILED");
}

// How many of the lines recorded `before` are no longer where they were in the record `after`: the record
// only grows, so a line gone or moved is a line discarded.
function stLinesDiscarded(before, after) {
  return before.filter((line, i) => after[i] !== line).length;
}

// Whether the box `lower` lies wholly under `upper` (client rectangles; half a pixel for rounding): an
// overlap is not "under", even when its top is lower.
function stWhollyBelow(upper, lower) {
  return lower.top >= upper.bottom - 0.5;
}

// What is wrong with the snapshot's match view, or "": with a reference in the target, the comparison on
// the 30 third-octave bands; without one, none at all.
function stMatchViewFault(r) {
  const wanted = Boolean(r.reference) && r.target_mode !== "profile";
  if (!wanted) return r.match === null ? "" : "a match view without a reference in the target";
  if (!r.match || typeof r.match !== "object") return `no match view for the target ${r.target_mode}`;
  const bands = Array.isArray(r.match.centres_hz) ? r.match.centres_hz.length : 0;
  return bands === 30 ? "" : `the match view has ${bands} bands, not 30`;
}

// What is wrong with the names table's rows, read as their indices, for `n` tracks, or "".
function stNamesTableFault(indices, n) {
  if (indices.length !== n) return `${indices.length} rows for ${n} tracks`;
  const wrong = indices.findIndex((index, i) => index !== String(i));
  return wrong < 0 ? "" : `row ${wrong + 1} is track ${Number(indices[wrong]) + 1}`;
}

// The view switches among log lines, each as "from → to (cause)".
function stSwitchesIn(lines) {
  return lines.map((l) => /^view: (\w+) → (\w+) \((.+)\)$/.exec(l)).filter(Boolean)
    .map((m) => `${m[1]} → ${m[2]} (${m[3]})`);
}

// What is wrong with the view switches logged, against those wanted ([from, to, cause] each), or "".
function stSwitchesFault(lines, wanted) {
  const seen = stSwitchesIn(lines);
  const want = wanted.map(([from, to, cause]) => `${from} → ${to} (${cause})`);
  return seen.join(" | ") === want.join(" | ") ? ""
    : `saw ${seen.join(" | ") || "no switch"}; wanted ${want.join(" | ")}`;
}

// The sides of box `inner` that come nearer than `inset` px to the edges of box `outer` (half a pixel for
// rounding), or "".
function stInsetFault(outer, inner, inset = 0) {
  const gaps = { left: inner.left - outer.left, right: outer.right - inner.right, top: inner.top - outer.top,
    bottom: outer.bottom - inner.bottom };
  const near = Object.entries(gaps).filter(([, gap]) => gap < inset - 0.5);
  return near.length === 0 ? "" : `${near.map(([side, gap]) => `${side} ${gap.toFixed(1)}`).join(", ")} px in, ` +
    `not ${inset}`;
}

// What is wrong with the graph's three points, or "": each drawn inside the plot, across it where its band's
// frequency lies on a log scale from 20 Hz to 20 kHz (within 1.5 px), low, mid and high left to right.
// `centres` and `freqs` are keyed by band; the scale is worked out here, not taken from the graph.
function stGraphFault(plot, centres, freqs) {
  const faults = [];
  let left = -Infinity;
  for (const band of ["low", "mid", "high"]) {
    const c = centres[band];
    if (!c) {
      faults.push(`no ${band} point`);
      continue;
    }
    if (c.x < plot.left - 0.5 || c.x > plot.right + 0.5 || c.y < plot.top - 0.5 || c.y > plot.bottom + 0.5) {
      faults.push(`the ${band} point is outside the plot`);
    }
    const want = plot.left + (Math.log10(freqs[band] / 20) / Math.log10(1000)) * (plot.right - plot.left);
    if (Math.abs(c.x - want) > 1.5) faults.push(`the ${band} point at x ${c.x.toFixed(1)}, its band at ${want.toFixed(1)}`);
    if (c.x <= left) faults.push(`the ${band} point is not right of the one before`);
    left = c.x;
  }
  return faults.join("; ");
}

// What is wrong with the knob's geometry, or "": one square drawing of 148 × 148 units, drawn square (half a
// pixel), wholly inside its column.
function stKnobFault(viewBox, box, column) {
  const faults = [];
  if (viewBox !== "0 0 148 148") faults.push(`its drawing is ${viewBox}, not 0 0 148 148`);
  if (!(box.width > 0) || Math.abs(box.width - box.height) > 0.5) faults.push(`drawn ${box.width} × ${box.height}`);
  const out = stInsetFault(column, box, 0);
  if (out) faults.push(`outside its column (${out})`);
  return faults.join("; ");
}

// What is wrong with the profile chip, or "": it shows the chosen entry's words before ", " and, apart, the
// rest.
function stProfileChipFault(entry, main, rest) {
  const comma = entry.indexOf(", ");
  const [wantMain, wantRest] = comma < 0 ? [entry, ""] : [entry.slice(0, comma), entry.slice(comma + 2)];
  return main === wantMain && rest === wantRest ? "" : `"${main}" / "${rest}" for the entry "${entry}"`;
}

// The band fields that do not read as a decimal with one place: a field is typed in, so its sign is the
// keyboard's hyphen-minus, and a zero has none.
function stDecimalFault(values) {
  return Object.entries(values).filter(([, v]) => !/^-?\d+\.\d$/.test(v) || v === "-0.0")
    .map(([name, v]) => `${name} reads "${v}"`).join(", ");
}

// What is wrong with the ceiling's reading under the knob, or "": the target's ceiling with one decimal and
// a true minus.
function stCeilingFault(reading, ceiling) {
  if (typeof ceiling !== "number") return `no ceiling in the snapshot (${ceiling})`;
  const want = `${ceiling < 0 ? "\u2212" : ""}${Math.abs(ceiling).toFixed(1)} dBTP`;
  return reading.includes("ceiling") && reading.includes(want) && !/-\d/.test(reading) ? ""
    : `"${reading}" for a ceiling of ${want}`;
}

// The names of the boxes that moved or changed size by more than half a pixel from `before` to `after`.
function stMovedBoxes(before, after) {
  return Object.keys(before).filter((name) => {
    const [a, b] = [before[name], after[name]];
    return !b || ["left", "top", "width", "height"].some((k) => k in a && Math.abs(a[k] - b[k]) > 0.5);
  });
}

// What is wrong with the meter while the preview plays, or "": the frames it showed at one sampling after
// another must move on, and its ladders be laid out with segments.
function stMeterFault(frames, ladders) {
  const shown = frames.filter((f) => typeof f === "number");
  const faults = [];
  if (new Set(shown).size < 2) faults.push(`it showed the frames ${[...new Set(frames)].join(", ")} while playing`);
  for (const [name, l] of Object.entries(ladders || {})) {
    if (!(l.height > 0 && l.segments > 1)) faults.push(`the ${name} ladder ${l.height} px high, ${l.segments} segments`);
  }
  return faults.join("; ");
}

// What is wrong with a track's plan as the window shows it after a make, or "": the provisional flag a yes
// or no, said in the verdict when set, and a provisional plan holding the export back until apply settles it.
function stProvisionalFault(r, exportLocked) {
  if (typeof r.provisional !== "boolean") return `the provisional flag is ${r.provisional}`;
  const said = /provisional:/.test(String(r.verdict || ""));
  if (said !== r.provisional) return `provisional ${r.provisional}, the verdict "${r.verdict}"`;
  if (r.provisional && !exportLocked) return "a provisional plan leaves the export open";
  return "";
}

// What is wrong with the settings file the run uses, or "": a file inside the self-test folder, not one held
// in memory or the person's own.
function stSettingsFileFault(report, dir) {
  if (!report || report.in_memory) return "the settings are held in memory, not in the self-test's file";
  if (typeof report.path !== "string") return "no settings file in use";
  const own = `${String(dir).replace(/\/+$/, "")}/settings.json`;
  return report.inside === true && report.path === own ? "" : `the run uses ${report.path} (inside ${report.inside})`;
}

// What is wrong with the answers of the quit question from each view, or "": one answer per view, the same
// question from each.
function stQuitQuestionsFault(asked, views) {
  if (asked.length !== views.length) return `${asked.length} answers for ${views.length} views`;
  const distinct = [...new Set(asked)];
  return distinct.length === 1 && typeof distinct[0] === "string" ? "" : distinct.map(String).join(" | ");
}

// Whether the work moved on between quit question reports: the tracks' states differ between two of them. The
// question follows the tracks, so questions asked across such a move may differ wherever they were asked from.
function stWorkMoved(reports) {
  return new Set(reports.map((r) => JSON.stringify(r ? r.states : null))).size > 1;
}

// What is wrong with a 16-bit source's export, or "": the source read at 16 bits and the file written read
// back at 24.
function stBitDepthFault(sourceBits, exportBits) {
  return sourceBits === 16 && exportBits === 24 ? "" : `the source reads ${sourceBits} bits, its export ${exportBits}`;
}

// What is wrong with an add made while masters existed, or "": every master made before is gone after.
function stAddDiscardFault(before, after) {
  if (!(before.made > 0)) return `no master was made before the add (${before.made})`;
  return after.made === 0 ? "" : `${before.made} made before, ${after.made} after`;
}

// What is wrong with the target mode after a reference was picked beside a profile, or "": the two combined.
function stCombinedFault(r) {
  return r.target_mode === "profile+reference" && Boolean(r.profile) && Boolean(r.reference) ? ""
    : `${r.target_mode}, profile ${r.profile}, reference ${r.reference}`;
}

// How many of the exports the back end ended well the page said done of: `oks` export-done payloads' ok,
// `lines` the page's log. Answers "" or the count missing.
function stExportDoneFault(oks, lines) {
  const said = lines.filter((l) => /^export done: /.test(l)).length;
  const wanted = oks.filter(Boolean).length;
  return said === wanted ? "" : `${wanted} exports ended well, the page said done of ${said}`;
}

// ---- The run's record ----
const st = {
  on: false,               // the mode, as the back-end said
  platform: null,          // the about data's platform word
  started: false,
  startTimer: 0,
  ended: false,
  failures: [],
  skips: [],
  firstError: null,
  summary: false,          // the closing line is being written: it does not count as a failure
  received: null,          // the last snapshot received (drawn or not)
  stall: null,             // the watchdog's finding; every later wait fails at once with it
  seen: null,              // the busy label standing: {label, since_ms, quiet_ms}
  shots: new Set(),        // snapshots written
  owed: new Set(),         // snapshots a full run must write
  views: new Map(),        // view switches seen: cause → count
  ownView: null,           // the view the window last switched to by itself (any cause but the self-test)
  ownSwitches: 0,          // how many such switches were seen
  audit: new Set(),        // what the closing audit asks for, as it is seen
  events: [],              // {name, payload, at} of the events the run listens to
  previewsAsked: 0,        // get_preview calls the page made
  previewsOut: 0,          // those not answered yet
  switchLines: [],         // the frame's view-switch lines, in order
  exportLines: [],         // the page's "export done: …" and "export failed: …" lines
  exportOks: [],           // each export-done's ok, in order
  onScreen: new Set(),     // snapshots taken with their view (or the drawer) really on screen
  columns: new Map(),      // per view and size: the boxes of its columns at the first snapshot
  columnMoves: [],         // "{snapshot}: {columns}" for every snapshot whose columns had moved
};

// Every line of the page's log passes here: the self-test counts its failures (but its own closing line) and
// the frame's view switches by their cause.
const stPageLog = log;
// eslint-disable-next-line no-global-assign
log = function stLog(line) {
  const text = String(line);
  if (!st.summary && stIsFailureLine(text)) st.failures.push(text);
  stCountSwitch(text);
  if (/^export (done|failed): /.test(text)) st.exportLines.push(text);
  if (st.firstError === null && (text.startsWith("js error: ") || text.startsWith("js rejection: "))) {
    st.firstError = text;
  }
  stPageLog(text);
};

// The page's preview fetches are counted as they leave and answer, so that a burst of selections is judged
// from a quiet start and only once its own render has answered: a render still running from before the burst
// must not count as the burst's work.
const stPageInvoke = invoke;
// eslint-disable-next-line no-global-assign
invoke = function stInvoke(name, args) {
  if (name !== "get_preview") return stPageInvoke(name, args);
  st.previewsAsked += 1;
  st.previewsOut += 1;
  return stPageInvoke(name, args).finally(() => {
    st.previewsOut -= 1;
  });
};


class StTimeout extends Error {}

function say(line) {
  log(`autotest: ${line}`);
}
function fail(what) {
  say(`FAILED — ${what}`);
}
function invalid(what) {
  say(`FAILED (INVALID) — ${what}`);
}
function check(ok, what, detail) {
  if (ok) say(`ok — ${what}`);
  else fail(`${what}${detail !== undefined ? ` (${detail})` : ""}`);
  return Boolean(ok);
}
function skip(name, reason) {
  const asked = stSkipAsked(name);
  st.skips.push({ name, asked });
  log(stSkipLine(name, asked, reason));
}
function stSkipAsked(name) {
  const list = (st.received && st.received.autotest_skip) || mainFrame.readout.autotest_skip || [];
  return list.includes(name);
}
function stSleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---- Bounded waits ----
function stThrowIfStalled() {
  if (st.stall) throw new StTimeout(`the window stalled: ${st.stall}`);
}

async function waitFor(what, cond, seconds = kStConditionS) {
  const end = performance.now() + seconds * 1000;
  for (;;) {
    stThrowIfStalled();
    const value = await cond();
    if (value) return value;
    if (performance.now() > end) throw new StTimeout(`timed out after ${seconds} s waiting for ${what}`);
    await stSleep(kStPollMs);
  }
}

function stAnswerBound(name) {
  if (name === "readout") return kStQuickS;
  if (name === "autotest_close_main" || name === "autotest_close_window") return kStCloseS;
  if (name === "autotest_snapshot") return kStSnapshotS;
  if (name === "autotest_system_quit") return kStCloseS;
  if (name.startsWith("autotest_") || name === "clear_exported") return kStQuickS;
  return kStAnswerS;
}

// A command's answer, bounded; a refusal rejects with the back-end's sentence.
function call(name, args, seconds) {
  stThrowIfStalled();
  const bound = seconds || stAnswerBound(name);
  let timer = 0;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new StTimeout(`timed out after ${bound} s waiting for the answer to ${name}`)),
      bound * 1000);
  });
  return Promise.race([invoke(name, args), timeout]).finally(() => clearTimeout(timer));
}

// The refusal a command answers, or null when it was taken.
async function refusal(name, args) {
  try {
    await call(name, args);
    return null;
  } catch (e) {
    if (e instanceof StTimeout) throw e;
    return String(e);
  }
}

// An event of `name` after `sinceIndex` in the run's event record that `test` accepts.
function waitEvent(name, test, sinceIndex, seconds = kStAnswerS) {
  return waitFor(`the "${name}" event`, () => st.events.slice(sinceIndex).find(
    (e) => e.name === name && (!test || test(e.payload))), seconds);
}

async function fresh() {
  return call("readout");
}

// The window settles: nothing loading or busy, then the page has drawn that snapshot.
async function stSettle(what = "the window to settle") {
  const r = await waitFor(`${what} (nothing loading or busy)`, async () => {
    const now = await fresh();
    return !now.loading && !now.busy && !now.making && !now.exporting && !(now.release && now.release.scanning)
      ? now : null;
  }, kStSettleS);
  await waitFor(`${what} (the page drew snapshot ${r.seq})`, () => mainFrame.highestSeq >= r.seq && mainFrame.readout.seq >= r.seq,
    kStSettleS);
  return mainFrame.readout;
}

// ---- The person's hands ----

// Whether `el` can be pressed as a person presses it: laid out, inside the window, enabled and drawn at its
// centre. Returns the reason it cannot, or "".
function stPressBlocker(el) {
  if (!el) return "it is not in the page";
  const rects = el.getClientRects();
  if (rects.length === 0 || el.closest("[hidden]")) return "it is not laid out";
  const box = el.getBoundingClientRect();
  if (box.width <= 0 || box.height <= 0) return "it has no size";
  const x = box.left + box.width / 2;
  const y = box.top + box.height / 2;
  if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) return "its centre is outside the window";
  if (el.disabled || el.getAttribute("aria-disabled") === "true") return "it is disabled";
  const top = document.elementFromPoint(x, y);
  if (!top || (top !== el && !el.contains(top))) {
    return `something else is drawn at its centre (${top ? top.id || top.tagName.toLowerCase() : "nothing"})`;
  }
  return "";
}

// Presses the element of `id` when a person could; otherwise the press is a failure.
function press(id) {
  return pressElement(byId(id), `#${id}`);
}
function pressElement(el, name) {
  const blocker = stPressBlocker(el);
  if (blocker) {
    fail(`the press on ${name} could not be made: ${blocker}`);
    return false;
  }
  el.click();
  return true;
}

// A form control's value set and its change sent, as a person's edit ends.
function edit(id, value, kind = "change") {
  const el = byId(id);
  if (!el) {
    fail(`#${id} is not in the page`);
    return false;
  }
  el.value = String(value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
  if (kind === "change") el.dispatchEvent(new Event("change", { bubbles: true }));
  return true;
}

function key(name, target) {
  const options = { key: name, code: name === " " ? "Space" : name, bubbles: true, cancelable: true };
  (target || document.activeElement || document.body).dispatchEvent(new KeyboardEvent("keydown", options));
}

// The system's picker answered as a person answers it, for the next pick only.
function answerNextPick(answer) {
  const pagePick = pick;
  // eslint-disable-next-line no-global-assign
  pick = function stPick() {
    pick = pagePick;
    return Promise.resolve(answer);
  };
}

// Only one view's section is laid out.
function viewsLaidOut() {
  return VIEWS.filter((v) => {
    const section = byId(`view-${v}`);
    return section && !section.hidden && section.getClientRects().length > 0;
  });
}

function keyShown() {
  const ids = ["key-make", "key-stop", "key-next", "key-apply", "key-export", "key-finder"];
  return ids.filter((id) => {
    const el = byId(id);
    return el && !el.hidden && el.getClientRects().length > 0;
  });
}

async function toView(which) {
  if (mainFrame.view !== which) showView(which, "the self-test");
  await waitFor(`the ${which} view`, () => viewsLaidOut().join() === which, 5);
}

// ---- Snapshots ----
// The columns of each view, whose boxes must not move from one state to another at one size.
// A column's height follows what it holds; its place and width do not.
const ST_COLUMNS = Object.freeze({
  tracks: ["#tracks-panel", "#target-panel"],
  sound: [".sound-trackline", ".sound-graph-panel", ".sound-wave-panel", ".sound-adjust", ".sound-meter-col"],
  export: ["#x-names", "#x-files", "#x-output"],
});

function stBoxes(selectors) {
  const boxes = {};
  for (const selector of selectors) {
    const el = document.querySelector(selector);
    if (!el) continue;
    const b = el.getBoundingClientRect();
    boxes[selector] = { left: b.left, top: b.top, width: b.width };
  }
  return boxes;
}

// Notes whether the snapshot shows what its name says, and whether the view's columns stood where they stood
// at the view's first snapshot at this size.
function stNoteOnScreen(viewName, name) {
  const shown = viewName === null ? !byId("log-drawer").hidden
    : viewsLaidOut().join() === (viewName === "export" ? "release" : viewName);
  if (shown) st.onScreen.add(name);
  if (viewName === null || !ST_COLUMNS[viewName]) return;
  const key = `${viewName}-${window.innerWidth}x${window.innerHeight}`;
  const boxes = stBoxes(ST_COLUMNS[viewName]);
  const first = st.columns.get(key);
  if (!first) {
    st.columns.set(key, { name, boxes });
    return;
  }
  const moved = stMovedBoxes(first.boxes, boxes);
  if (moved.length > 0) st.columnMoves.push(`${name}: ${moved.join(", ")} moved from ${first.name}`);
}

// `stands`, when given, says whether the state is still what the window shows: a snapshot of a state that has
// ended (a make or an export that finished first) is neither taken nor judged, and the audit finds it owed.
async function shot(viewName, state, stands = null) {
  const name = stShotName(viewName, state, window.innerWidth, window.innerHeight);
  if (stands && !stands()) {
    say(`the ${state} state ended before its snapshot ${name}: not taken, not judged`);
    return;
  }
  stNoteOnScreen(viewName, name);
  try {
    const html = morvaSnapshot(name);
    const theme = document.documentElement.getAttribute("data-theme") || "dark";
    const info = await call("autotest_snapshot", { state: name, html, theme });
    st.shots.add(name);
    check(info && info.elements > 0, `snapshot ${name} written`, info && info.path);
  } catch (e) {
    if (e instanceof StTimeout) throw e;
    fail(`snapshot ${name}: ${e}`);
  }
}

async function windowSize(width, height) {
  await call("autotest_window_size", { width, height });
  await waitFor(`a page of ${width} × ${height}`, () => window.innerWidth === width && window.innerHeight === height,
    10).catch((e) => {
    fail(`the page did not become ${width} × ${height}: it is ${window.innerWidth} × ${window.innerHeight} (${e.message})`);
  });
}

// Snapshots of the views named, at both sizes; ends at the first size. `stands`, for a state that ends by
// itself, says whether it still stands (see shot).
// The view is put back as it was, unless the window switched it by itself while the shots were taken (a make
// that ended meanwhile opens the centre): then the window's own switch stands.
async function shotsAtBothSizes(state, viewNames, stands = null) {
  const mark = st.ownSwitches;
  let before = mainFrame.view;
  for (const [w, h] of ST_SIZES) {
    await windowSize(w, h);
    for (const v of viewNames) {
      if (v === "log") {
        setDrawer(true, "the self-test");
        await stSleep(50);
        await shot(null, kStLogState);
        setDrawer(false, "the self-test");
      } else {
        if (v !== mainFrame.view) showView(v, "the self-test");
        await stSleep(50);
        await shot(v === "release" ? "export" : v, state, stands);
      }
    }
  }
  await windowSize(ST_SIZES[0][0], ST_SIZES[0][1]);
  if (st.ownSwitches !== mark) before = st.ownView;
  if (before !== mainFrame.view) showView(before, "the self-test");
}

function owe(state, viewNames) {
  for (const [w, h] of ST_SIZES) {
    for (const v of viewNames) {
      st.owed.add(v === "log" ? stShotName(null, kStLogState, w, h)
        : stShotName(v === "release" ? "export" : v, state, w, h));
    }
  }
}

// ---- Watching ----
function stRecordEvent(name) {
  return (payload) => {
    // A line for the run's log only while a self-test runs: a person's session has no "autotest:" lines.
    if (name === "export-progress" && st.on) log(stProgressLine(payload));
    if (name === "export-done") st.exportOks.push(Boolean(payload && payload.ok));
    st.events.push({ name, payload, at: performance.now() });
    if (st.events.length > 5000) st.events.splice(0, 1000);
  };
}

function stWatch(r) {
  if (!r) return;
  const now = performance.now();
  const label = r.busy_what || "";
  if (!st.seen || st.seen.label !== label) {
    st.seen = { label, since_ms: now, quiet_ms: null };
  }
  const scanning = Boolean(r.release && r.release.scanning);
  if (st.seen.label === ST_LEVEL_LABEL && !r.making && !scanning && st.seen.quiet_ms === null) st.seen.quiet_ms = now;
  if (r.making || scanning) st.seen.quiet_ms = null;
  if (st.stall || !st.started || st.ended) return;
  const found = stStageStall(r, st.seen, now);
  if (found) {
    st.stall = found;
    fail(found);
  }
}

// The view switches the run has seen, by cause: the frame logs every switch it makes.
function stCountSwitch(text) {
  const m = /^view: (\w+) → (\w+) \((.+)\)$/.exec(text);
  if (!m) return;
  st.switchLines.push(text);
  st.views.set(m[3], (st.views.get(m[3]) || 0) + 1);
  if (m[3] !== "the self-test") {
    st.ownView = m[2];
    st.ownSwitches += 1;
  }
}

// ---- Start and end ----
function stMaybeStart(r) {
  if (r && r.autotest === true && !st.on) {
    st.on = true;
    document.documentElement.setAttribute("data-autotest", "");
    say(`the self-test mode is on; the run starts once the window is idle with a track listed ` +
      `(now ${r.state}, ${trackCount(r)} track(s)${r.loading ? ", loading" : ""}${r.busy ? ", busy" : ""})`);
  }
  if (st.started || st.startTimer || !stShouldStart(r)) return;
  st.startTimer = setTimeout(() => {
    st.started = true;
    stRun().catch((e) => stEnd(e));
  }, kStStartDelayMs);
}

async function stStartBound(late) {
  if (st.started || st.ended) return;
  if (pageLoadErrors.length > 0) st.firstError = pageLoadErrors[0];
  if (!late && st.firstError === null) return;
  let r = null;
  try {
    r = await invoke("readout");
  } catch {
    return;
  }
  if (!r || r.autotest !== true || st.started || st.ended) return;
  st.ended = true;
  st.summary = true;
  log(stStartBoundLine(late, st.firstError));
  st.summary = false;
  await invoke("quit", { code: 1 }).catch(() => {});
}

async function stEnd(thrown) {
  if (st.ended) return;
  st.ended = true;
  const error = thrown ? (thrown instanceof Error ? thrown.message : String(thrown)) : null;
  const { line, code } = stVerdict(st.failures, st.skips, error);
  st.summary = true;
  log(line);
  st.summary = false;
  await stSleep(kStQuitDelayMs);
  await invoke("quit", { code }).catch(() => {});
}

// A selector leg's end: its own last line when nothing failed, else the ordinary verdict.
async function stEndSelector(leg) {
  const restAsked = stSkipAsked("rest");
  st.skips.push({ name: "rest", asked: restAsked });
  if (st.failures.length > 0) return stEnd(null);
  st.ended = true;
  st.summary = true;
  log(stSelectorLine(leg, restAsked));
  st.summary = false;
  await stSleep(kStQuitDelayMs);
  await invoke("quit", { code: restAsked ? 0 : 2 }).catch(() => {});
}

// ---- The run ----
async function stRun() {
  const r = await stSettle("the window at the start");
  const about = await call("about_info").catch(() => null);
  st.platform = about && about.platform;
  say(`started: ${trackCount(r)} track(s) listed, the window ${r.state}`);
  document.documentElement.setAttribute("data-autotest", "");
  if (r.autotest_force_fail) {
    fail("forced by MORVA_AUTOTEST_FORCE_FAIL: the process must exit non-zero");
    return stEndSelector("forced failure");
  }
  if (r.autotest_panic) {
    await legPanic(r.autotest_panic);
    return stEndSelector("panic");
  }
  if (r.autotest_close_main) {
    await legCloseMain();
    return stEndSelector("close-main");
  }
  if (r.autotest_match_only) {
    await legMatch();
    return stEndSelector("match");
  }
  if (r.autotest_sound_only) {
    await legSoundOnly(r);
    return stEndSelector("sound");
  }
  if (r.autotest_probe_only) {
    await legProbe();
    return stEndSelector("probe");
  }
  if (r.autotest_list) {
    await legList(r.autotest_list);
    return stEndSelector("list");
  }
  if (r.autotest_release_only) {
    await legReleaseOnly(r);
    return stEndSelector("release");
  }
  await fullRun(r);
  return stEnd(null);
}

// The tracks listed at the start, as paths.
let stFirstPaths = [];

async function fullRun(r0) {
  stFirstPaths = (r0.tracks || []).map((t) => t.path);
  owe("idle", ["tracks", "sound", "log"]);
  owe("making", ["tracks"]);
  owe("made", ["tracks", "sound", "release"]);
  owe("exporting", ["release"]);
  if (!r0.autotest_dir) {
    fail("MORVA_AUTOTEST must name a folder: the export checks and the route null need one");
    return;
  }
  await legClock();
  await legLaunch(r0);
  await legNothingBeforeMake();
  await legTarget();
  await legInAgain();
  await legMaking();
  await legAfterMake();
  await legNull();
  await legSound();
  await legPersonsPath();
  await legFurther();
  const now = await fresh();
  if (now.autotest_album) {
    await legAlbum(now);
  } else {
    skip("album", "MORVA_AUTOTEST_ALBUM names no album");
    skip("flac", "the album legs were skipped");
    skip("long", "the album legs were skipped");
  }
  await legAudit(Boolean(now.autotest_album));
}

// ---- Legs ----

// The log's clock is the local clock: the newest line's time is this hour and minute (or the minute before).
async function legClock() {
  const offset = new Date().getTimezoneOffset();
  const entry = logRecord[logRecord.length - 1] || "";
  const stamp = entry.slice(0, 5);
  const now = new Date();
  const before = new Date(now.getTime() - 60000);
  const hm = (d) => `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  if (offset === 0) {
    invalid("the log's clock: this machine's offset from UTC is 0, so local time cannot be told from UTC");
    return;
  }
  check(stamp === hm(now) || stamp === hm(before), "the log's clock is the local clock",
    `the newest line reads ${stamp}, the local clock ${hm(now)}, offset ${-offset} min`);
}

async function legLaunch(r0) {
  const r = await stSettle();
  check(r.state === "idle", "the launch: the window is idle", r.state);
  check(r.decodes === 0 && r.file_reads === 0, "the launch: nothing was read", `decodes ${r.decodes}`);
  check(trackCount(r) >= 1 && r.focused === 0, "the launch: the first track listed and focused", r.focused);
  check(viewsLaidOut().join() === "tracks", "the launch: only the Tracks view is laid out", viewsLaidOut().join());
  const switches = stSwitchCount();
  await stSleep(1000);
  check(stSwitchCount() === switches && mainFrame.view === "tracks", "the launch: no view switch within 1 s",
    `${stSwitchCount() - switches} switch(es), now ${mainFrame.view}`);
  check(keyShown().join() === "key-make", "the launch: the key slot shows make the masters", keyShown().join());
  const make = byId("key-make");
  check(make && make.disabled, "the launch: make the masters is disabled without a target");
  check((byId("key-reason").textContent || "").includes("choose a profile or a reference"),
    "the launch: the reason says to choose a profile or a reference", byId("key-reason").textContent);
  controlsTable("idle");
  stepButtonsAtStart();
  await shotsAtBothSizes("idle", ["tracks", "sound", "log"]);

  // The log drawer: closed at start, opened by its button, closed by Esc, toggled by the menu, copied whole.
  check(byId("log-drawer").hidden, "the log drawer is closed at the start");
  press("log-button");
  await waitFor("the log drawer to open", () => !byId("log-drawer").hidden, 5);
  const lines = logRecord.length;
  const recorded = logRecord.slice();
  key("Escape", document.body);
  await waitFor("Esc to close the log drawer", () => byId("log-drawer").hidden, 5);
  await call("autotest_menu_log");
  await waitFor("the menu's log item to open the drawer", () => !byId("log-drawer").hidden, 5);
  press("log-copy");
  await waitFor("the log to be copied", () => logRecord.slice(lines).some((l) => / lines copied$/.test(l)), 10);
  const copied = await call("autotest_clipboard");
  const firstLine = logRecord[0];
  check(typeof copied === "string" && copied.startsWith(firstLine) && copied.split("\n").length >= lines,
    "the log's copy holds the whole record, oldest first", `${String(copied).split("\n").length} lines`);
  await call("autotest_menu_log");
  await waitFor("the menu's log item to close the drawer", () => byId("log-drawer").hidden, 5);
  const discarded = stLinesDiscarded(recorded, logRecord);
  check(discarded === 0, "the drawer discarded nothing", `${discarded} of ${recorded.length} lines gone`);
  st.audit.add("log drawer");
}

// The step buttons before any master: no back button on Tracks, no next button, Sound and Export locked.
function stepButtonsAtStart() {
  check(stPressBlocker(byId("key-back")) !== "", "the step buttons: no back button on Tracks",
    byId("key-back").textContent);
  check(!keyShown().includes("key-next"), "the step buttons: no next button before the masters", keyShown().join());
  const locked = ["sound", "release"].filter((v) => byId(`tab-${v}`).getAttribute("aria-disabled") === "true");
  check(locked.length === 2, "the step buttons: the Sound and Export tabs are locked before the masters",
    locked.join() || "none locked");
}

// The step buttons with masters made: next and back walk Tracks → Sound → Tracks → Sound → Export → Sound,
// each switch logged with its button as the cause.
async function stepButtonsWalk() {
  await stSettle();
  await toView("tracks");
  const walk = [["key-next", "tracks", "sound", "the next button"], ["key-back", "sound", "tracks", "the back button"],
    ["key-next", "tracks", "sound", "the next button"], ["key-next", "sound", "release", "the next button"],
    ["key-back", "release", "sound", "the back button"]];
  const since = st.switchLines.length;
  for (const [id, from, to] of walk) {
    await waitFor(`${id} on ${from}`, () => mainFrame.view === from && stPressBlocker(byId(id)) === "", 10).catch(() => null);
    if (!press(id)) break;
    await waitFor(`the ${to} view`, () => mainFrame.view === to, 5).catch(() => null);
  }
  const fault = stSwitchesFault(st.switchLines.slice(since), walk.map(([, from, to, cause]) => [from, to, cause]));
  check(fault === "", "the step buttons: next and back walk the views", fault);
  st.audit.add("step buttons");
}

// The controls table: what may be pressed in each window state, checked on the key slot and the tabs.
function controlsTable(state) {
  const r = mainFrame.readout;
  const shown = keyShown();
  const tabs = VIEWS.map((v) => byId(`tab-${v}`).getAttribute("aria-disabled") === "true");
  if (state === "idle") {
    check(shown.includes("key-make") || shown.includes("key-next"), "controls (idle): make or next is offered",
      shown.join());
    check(tabs[2] === true, "controls (idle): the Export tab is locked");
  } else if (state === "making") {
    check(shown.join() === "key-stop", "controls (making): only stop is offered", shown.join());
    check(Boolean(r.busy_reason) || r.making, "controls (making): the window says it is making");
  } else if (state === "made") {
    check(tabs[1] === false, "controls (made): the Sound tab is open");
  } else if (state === "exporting") {
    check(!shown.includes("key-make") && !shown.includes("key-apply"), "controls (exporting): nothing starts",
      shown.join());
  }
  st.audit.add(`controls ${state}`);
}

function readCounters(r) {
  return `${r.decodes}/${r.file_reads}/${r.region_reads}/${r.reference_reads}`;
}

async function legNothingBeforeMake() {
  const r0 = await stSettle();
  const counters = readCounters(r0);
  const extra = r0.autotest_short || stFirstPaths[0];
  await call("add_tracks", { paths: [extra] });
  let r = await stSettle();
  check(trackCount(r) === trackCount(r0) + 1, "before make: the add lists the file", trackCount(r));
  await call("focus_track", { index: trackCount(r) - 1 });
  r = await stSettle();
  await call("remove_track", { index: r.focused });
  r = await stSettle();
  if (r0.autotest_reference) {
    await call("set_reference", { path: r0.autotest_reference });
    await stSettle();
    await call("set_reference", { path: null });
  }
  await call("set_profile", { name: "streaming" });
  r = await stSettle();
  check(readCounters(r) === counters, "before make: nothing was read by add, focus, remove, reference, profile",
    `${counters} → ${readCounters(r)}`);
  check(!r.busy_reason, "before make: no busy sentence", r.busy_reason);
  const cells = [...document.querySelectorAll("#tracks-list .tr-land")];
  check(cells.every((c) => c.textContent.trim() === "—" || c.textContent.trim() === ""),
    "before make: every landing cell is empty");
}

async function legTarget() {
  const lines = new Set();
  const words = new Set();
  for (const name of ST_PROFILES) {
    edit("target-profile", name);
    const r = await waitFor(`the profile ${name}`, async () => {
      const now = await fresh();
      return now.profile === name ? now : null;
    });
    lines.add(r.target_line);
    words.add(r.target_words);
  }
  check(lines.size === 3 && words.size === 3, "the target: three profiles give three target lines and words",
    `${lines.size} lines, ${words.size} words`);
  edit("target-profile", "streaming");
  await waitFor("the profile back to streaming", async () => (await fresh()).profile === "streaming");

  // An unreadable reference is taken, then refused by the make, read once, nothing made.
  const r0 = await stSettle();
  const bad = r0.autotest_bad || `${stFirstPaths[0]}.nope.wav`;
  const taken = await refusal("set_reference", { path: bad });
  check(taken === null, "the target: an unreadable reference is taken", taken);
  const before = r0.reference_reads;
  await call("make_release").catch((e) => say(`the make answered: ${e}`));
  const after = await stSettle("the refused make");
  const error = String(after.error || "");
  check(error.startsWith("reference: "), "the target: the make refuses the unreadable reference", error);
  check(after.reference_reads === before + 1, "the target: the bad reference was read once",
    `${before} → ${after.reference_reads}`);
  check(after.made === 0 && !after.has_master, "the target: nothing was made with a bad reference");
  await call("set_reference", { path: null });

  if (!r0.autotest_reference) {
    invalid("the target: MORVA_AUTOTEST_REFERENCE names no reference; the reference checks need one");
    return;
  }
  // Two quick picks leave the newest; the make reads it once.
  const second = r0.autotest_short || r0.autotest_reference;
  answerNextPick(second);
  press("target-reference-choose");
  await waitFor("the first pick", async () => (await fresh()).reference === second);
  answerNextPick(r0.autotest_reference);
  press("target-reference-choose");
  const r1 = await waitFor("the newest pick", async () => {
    const now = await fresh();
    return now.reference === r0.autotest_reference ? now : null;
  });
  const combinedFault = stCombinedFault(r1);
  check(combinedFault === "", "the target: a reference with a profile combines with it", combinedFault);
  // The three modes through the page's radios.
  for (const mode of ["reference", "profile", "profile+reference"]) {
    const radio = document.querySelector(`#target-modes button[data-mode="${mode}"]`);
    if (!radio) {
      fail(`the target: no radio for the mode ${mode}`);
      continue;
    }
    if (!pressElement(radio, `the ${mode} radio`)) continue;
    await waitFor(`the mode ${mode}`, async () => (await fresh()).target_mode === mode, 10).catch(
      (e) => fail(`the target: the radio for ${mode} did not take (${e.message})`));
  }
  st.audit.add("target modes");
}

async function legInAgain() {
  const r0 = await stSettle();
  const paths = (r0.tracks || []).map((t) => t.path);
  await removeTracksFrom(0, r0);
  await stSettle();
  check(trackCount(mainFrame.readout) === 0 && mainFrame.readout.state === "idle", "in again: the list is empty");
  await shotsAtBothSizes("empty", ["tracks"]);
  await call("open_file", { path: paths[0] || stFirstPaths[0] });
  const r = await stSettle();
  check(trackCount(r) === 1 && r.focused === 0, "in again: the track opened again", trackCount(r));
  edit("target-profile", "club");
  await waitFor("the profile moved", async () => (await fresh()).profile === "club");
  edit("target-profile", "streaming");
  await waitFor("the profile back", async () => (await fresh()).profile === "streaming");
}

// The main window's close asks once and stays, the small windows close without asking. The main window is
// closed only while the quit question says work would be lost: otherwise its close would end the run.
async function closesWhileWorking(when) {
  try {
    const asked = await call("autotest_quit_question");
    if (!asked || typeof asked.question !== "string") {
      invalid(`${when}: the work ended before the windows' closes could be tried (the material is too short)`);
      return;
    }
    const report = await call("autotest_close_window", { label: "main" });
    check(report && report.closed === false && report.dialogs === 1 && typeof report.question === "string",
      `${when}: the main window's close asks once and stays`, JSON.stringify(report));
    for (const label of ["settings", "about"]) {
      const small = await call("autotest_close_window", { label });
      check(small && small.closed === true && small.dialogs === 0,
        `${when}: the ${label} window closes without asking`, JSON.stringify(small));
    }
  } catch (e) {
    if (e instanceof StTimeout) throw e;
    fail(`${when}: the windows' closes: ${e}`);
  }
  st.audit.add(`small windows ${when}`);
}

async function legMaking() {
  const r0 = await stSettle();
  if (r0.autotest_short) {
    await call("add_tracks", { paths: [r0.autotest_short] });
  }
  const r1 = await stSettle();
  const reads = r1.file_reads;
  await call("autotest_read_delay", { ms: kStReadDelayMs });
  const opened = st.views.get("the masters are made") || 0;
  await toView("tracks");
  press("key-make");
  await waitFor("the make to start", () => mainFrame.readout.making, 10);
  // What needs the make still running comes first.
  controlsTable("making");
  const refused = await refusal("make_release", {});
  check(refused !== null, "making: a second make is refused", refused);
  await closesWhileWorking("while making");
  // The read delay holds the make's tracks before their reads until it is set back to 0: the make lasts through
  // these snapshots however quickly the machine would make it.
  await shotsAtBothSizes("making", ["tracks"], () => mainFrame.readout.making);
  await call("autotest_read_delay", { ms: 0 });
  const done = await untilMakeEnds("the masters");
  check(done.made === trackCount(done), "making: every track has its master", `${done.made} of ${trackCount(done)}`);
  check(done.file_reads - reads === trackCount(done), "making: each listed file was read once",
    `${done.file_reads - reads} reads for ${trackCount(done)} tracks`);
  await stSettle();
  await waitFor("the centre to open by itself", () => mainFrame.view === "sound", 10).catch(
    (e) => fail(`making: the Sound view did not open by itself (${e.message})`));
  check((st.views.get("the masters are made") || 0) === opened + 1, "making: the centre opened once");
  st.audit.add("switch by make");
  controlsTable("made");
  await shotsAtBothSizes("made", ["tracks", "sound", "release"]);
}

async function legAfterMake() {
  const r0 = await stSettle();
  await toView("tracks");
  // A row's remove asks first while masters exist; "keep" keeps.
  const remove = document.querySelector('#tracks-list [data-action="remove"]');
  if (remove) {
    pressElement(remove, "the first row's remove");
    const keep = await waitFor("the remove question", () => document.querySelector(
      '#tracks-list [data-action="remove-keep"]'), 5).catch(() => null);
    if (check(Boolean(keep), "after make: a row's remove asks first while masters exist")) {
      pressElement(keep, "the remove question's keep");
      await stSleep(100);
      const r = await fresh();
      check(trackCount(r) === trackCount(r0) && r.made === r0.made, "after make: keep keeps the track and its master");
    }
  } else {
    fail("after make: no remove button on the rows");
  }
  // A change that changes nothing discards nothing.
  await call("set_profile", { name: r0.profile });
  let r = await stSettle();
  check(r.made === r0.made, "after make: the same profile again discards nothing", `${r0.made} → ${r.made}`);
  // An unknown command is the dispatcher's refusal.
  const unknown = await refusal("go_to_step", { step: 2 });
  check(unknown !== null && /not found/.test(unknown), "go_to_step is refused as an unknown command", unknown);
  // The match and the bands measured.
  const measured = await call("measure_preview").catch((e) => ({ error: String(e) }));
  check(measured && !measured.error, "measure_preview answers a measurement", JSON.stringify(measured).slice(0, 200));
  r = await stSettle();
  const matchFault = stMatchViewFault(r);
  check(matchFault === "", "the snapshot carries the match view", matchFault);
}

function stSwitchCount() {
  let n = 0;
  for (const count of st.views.values()) n += count;
  return n;
}

// An export into `dir`, the folder chosen as a person chooses it, started from the view `from` with the
// page's own keys; `whileWriting` runs once the window says it writes. Answers the "export-done" payload.
// ---- The self-test's own export folders ----

// Where a leg exports: a folder of its own inside `base` (the self-test folder or the album's), the only
// places clear_exported may clear, so that a second run into the same folders starts from nothing.
function stOwnExportDir(base, leg) {
  return `${String(base).replace(/\/+$/, "")}/${leg}`;
}

// Clears what an earlier run exported into `dir`. A folder not made yet holds nothing; a refusal is a
// failed check, since the export after it would meet the old files.
async function clearOwnExports(dir) {
  const slash = dir.lastIndexOf("/");
  const parent = slash > 0 ? dir.slice(0, slash) : "/";
  let listed;
  try {
    listed = await call("autotest_list_dir", { dir: parent });
  } catch (e) {
    if (e instanceof StTimeout) throw e;
    fail(`the exports in ${dir} could not be cleared: ${e}`);
    return 0;
  }
  if (!listed.includes(dir.slice(slash + 1))) return 0;
  try {
    return await call("clear_exported", { dir });
  } catch (e) {
    if (e instanceof StTimeout) throw e;
    fail(`the exports in ${dir} could not be cleared: ${e}`);
    return 0;
  }
}

async function exportInto(dir, from, seconds = kStLongStepS, whileWriting = null) {
  answerNextPick(dir);
  await toView("release");
  press("x-folder-choose");
  await waitFor("the export folder to be taken", () => exportView.folder === dir, 5);
  await toView(from);
  const switches = stSwitchCount();
  const since = st.events.length;
  if (from === "sound") {
    await waitFor("the next key on Sound", () => keyShown().includes("key-next"), 10).catch(() => null);
    if (!press("key-next")) return null;
    await waitFor("the Export view", () => mainFrame.view === "release", 5);
  } else if (from !== "release") {
    await toView("release");
  }
  await waitFor("the export key", () => keyShown().includes("key-export") && !byId("key-export").disabled, 10)
    .catch(() => fail(`the export key is not offered: ${byId("key-reason").textContent}`));
  if (!press("key-export")) return null;
  if (whileWriting) {
    const writing = await waitFor("the export to write", () => mainFrame.readout.exporting ||
      st.events.slice(since).some((e) => e.name === "export-done"), 30);
    if (writing && mainFrame.readout.exporting) await whileWriting();
  }
  const done = await waitEvent("export-done", null, since, seconds);
  if (from === "sound") {
    check(stSwitchCount() === switches + 1, "the export from Sound switched to Export exactly once",
      `${stSwitchCount() - switches} switches`);
    st.audit.add("switch by export");
  }
  await stSettle("the export's end");
  return done.payload;
}

// What needs the export still writing comes first: the status, read at once, then the closes, which take a
// few round trips (a short export may end during them).
async function whileExporting() {
  const status = byId("progress-sentence").textContent;
  if (mainFrame.readout.exporting) {
    check(status === WORDS.writing, "exporting: the status says the files are being written", status);
    st.audit.add("status while exporting");
  }
  await closesWhileWorking("while exporting");
  controlsTable("exporting");
  await shotsAtBothSizes("exporting", ["release"], () => mainFrame.readout.exporting);
}

async function legNull() {
  const r0 = await stSettle();
  const dir = stOwnExportDir(r0.autotest_dir, "null");
  await clearOwnExports(dir);
  await call("set_release_folder", { name: "make-1" });
  const first = await exportInto(dir, "sound", kStNullExportS, whileExporting);
  check(first && first.ok, "the null: the first export", first && first.error);
  const report = first && (first.written || []).find((n) => n.endsWith(" report.txt"));
  if (check(Boolean(report), "the null: the export wrote its report")) {
    const path = first.folder ? `${dir}/${first.folder}/${report}` : `${dir}/${report}`;
    const text = await call("autotest_read_text", { path }).catch((e) => `(${e})`);
    const lines = text.split("\n");
    const rows = (r0.tracks || []).filter((_, i) => lines.some((l) => l.startsWith(`${i + 1}  `)));
    check(rows.length === trackCount(r0) && text.includes("loudest to quietest"),
      "the null: the report read back has a row for every track", `${rows.length} of ${trackCount(r0)}`);
  }
  const line1 = (await fresh()).target_line;
  // A change of target discards the masters; back again and made again (one read).
  await call("set_profile", { name: "club" });
  await stSettle();
  await call("set_profile", { name: r0.profile || "streaming" });
  let r = await stSettle();
  check(r.made === 0, "the null: a change of target discarded the masters", r.made);
  const reads = r.file_reads;
  await toView("tracks");
  press("key-make");
  r = await untilMakeEnds("the second make", true);
  check(r.file_reads - reads === trackCount(r), "the null: made again with one read a track", r.file_reads - reads);
  await call("set_release_folder", { name: "make-2" });
  const second = await exportInto(dir, "sound", kStNullExportS);
  check(second && second.ok, "the null: the second export", second && second.error);
  const line2 = (await fresh()).target_line;
  check(line1 === line2, "the null: both target lines are equal");
  await call("set_release_folder", { name: "" }).catch(() => {});
}

async function legSound() {
  await stSettle();
  await toView("sound");
  await soundPlay(true);
  await stepButtonsWalk();
  await toView("sound");
  await decimalComma();
  // The Tracks view at both sizes: nothing cut, no hyphen-minus as a sign.
  for (const [w, h] of ST_SIZES) {
    await windowSize(w, h);
    await toView("tracks");
    const list = byId("tracks-list");
    check(list.scrollWidth <= list.clientWidth + 1, `Tracks at ${w} × ${h}: nothing cut across`);
    tracksViewParts(w, h);
    await toView("sound");
    await soundViewParts(w, h);
    // The track line holds the target in the person's words; the sign check reads the rest of the view.
    const line = byId("sound-target-line");
    const shown = (byId("view-sound").innerText || "").replace(line ? line.innerText : "", "");
    const signs = shown.split("\n").filter((t) => /(^|[\s(])-\d/.test(t));
    check(signs.length === 0, `Sound at ${w} × ${h}: minus signs, not hyphens`, signs.slice(0, 3).join(" | "));
  }
  await windowSize(ST_SIZES[0][0], ST_SIZES[0][1]);
  await madeViews();
  // Sound stops on a view switch.
  await soundPlay();
  await toView("tracks");
  await waitFor("the sound to stop on a view switch", () => !previewState().playing, 5).catch(
    (e) => fail(`the sound did not stop on a view switch (${e.message})`));
  await toView("sound");
  // Space plays and stops on Sound, as the person's keyboard does.
  await stSettle();
  const playing = previewState().playing;
  key(" ", document.body);
  await waitFor("Space to switch the sound", () => previewState().playing !== playing, 5).catch(
    (e) => fail(`Space did not switch the sound on Sound (${e.message})`));
  if (previewState().playing) key(" ", document.body);
  motionLeg();
  // The theme and the settings.
  const theme = await call("get_theme");
  const other = theme === "light" ? "dark" : "light";
  const since = st.events.length;
  await call("set_theme", { theme: other });
  await waitEvent("theme", null, since, 10).catch((e) => fail(`set_theme sent no "theme" event (${e.message})`));
  check((await call("get_theme")) === other, "the theme is stored");
  await call("set_theme", { theme });
  const jobs = await call("get_jobs");
  const was = jobs && typeof jobs.setting === "number" ? jobs.setting : null;
  await call("set_jobs", { jobs: 2 });
  const now = await call("get_jobs");
  check(now && now.setting === 2, "set_jobs is stored", JSON.stringify(now));
  await call("set_jobs", { jobs: was });
  // The file the settings commands really read and write, as the back end placed it, and written there.
  const dir = (await fresh()).autotest_dir;
  const report = await call("autotest_settings_file").catch((e) => ({ error: String(e) }));
  // A refused listing is a fault of its own, never read as an empty folder.
  const listed = await call("autotest_list_dir", { dir }).catch((e) => ({ error: String(e) }));
  const settingsFault = stSettingsFileFault(report, dir) ||
    (Array.isArray(listed) ? (listed.includes("settings.json") ? "" : `no settings.json written in ${dir}`)
      : `the self-test folder ${dir} could not be listed: ${listed.error}`);
  check(settingsFault === "", "the settings file is the self-test's own", settingsFault || report.path);
  st.audit.add("theme");
}

// The Tracks view's profile chip and drop row at the size shown.
function tracksViewParts(w, h) {
  const select = byId("target-profile");
  const entry = select.selectedIndex >= 0 ? select.options[select.selectedIndex].textContent : "";
  const chip = byId("target-profile-chip");
  const chipFault = stProfileChipFault(entry, byId("target-profile-main").textContent,
    byId("target-profile-rest").textContent) || (chip.scrollWidth > chip.clientWidth + 1 ? "its words are cut" : "");
  check(chipFault === "", `Tracks at ${w} × ${h}: the profile chip shows the chosen profile`, chipFault);
  const rows = byId("tracks-list").querySelectorAll("[data-index]");
  const last = rows[rows.length - 1];
  const drop = byId("tracks-drop");
  if (check(Boolean(last && drop), `Tracks at ${w} × ${h}: a row and the drop row are laid out`)) {
    const [above, below] = [last.getBoundingClientRect(), drop.getBoundingClientRect()];
    const inside = stInsetFault(byId("tracks-panel").getBoundingClientRect(), below, 0);
    check(stWhollyBelow(above, below) && inside === "", `Tracks at ${w} × ${h}: the drop row under the last row, in its panel`,
      `last row ${above.top}–${above.bottom}, drop row ${below.top}–${below.bottom}${inside ? `; ${inside}` : ""}`);
  }
}

// The Sound view's parts at the size shown: the graph's points where their bands lie, the knob's geometry,
// the Adjust column's rows inside its inset, the decimal fields and the ceiling's reading.
async function soundViewParts(w, h) {
  const r = await stSettle();
  const plot = document.querySelector("#sound-graph .plot");
  const edges = r.match && Array.isArray(r.match.group_edges_hz) && r.match.group_edges_hz.length === 2
    ? r.match.group_edges_hz : [250, 2000];
  const freqs = { low: Math.sqrt(20 * edges[0]), mid: Math.sqrt(edges[0] * edges[1]), high: Math.sqrt(edges[1] * 20000) };
  const centres = {};
  for (const band of ["low", "mid", "high"]) {
    const point = soundView.parts.graph.point(band);
    if (!point || point.hidden) continue;
    const b = point.getBoundingClientRect();
    centres[band] = { x: b.left + b.width / 2, y: b.top + b.height / 2 };
  }
  let graphFault = "no plot";
  if (plot) {
    const p = plot.getBoundingClientRect();
    const left = p.left + plot.clientLeft;
    const top = p.top + plot.clientTop;
    graphFault = stGraphFault({ left, top, right: left + plot.clientWidth, bottom: top + plot.clientHeight }, centres, freqs);
  }
  check(graphFault === "", `Sound at ${w} × ${h}: the graph's points stand at their bands`, graphFault);
  const svg = document.querySelector("#loudness-knob .knob svg");
  const column = document.querySelector(".sound-adjust");
  const knobFault = svg && column ? stKnobFault(svg.getAttribute("viewBox"), svg.getBoundingClientRect(),
    column.getBoundingClientRect()) : "no knob";
  check(knobFault === "", `Sound at ${w} × ${h}: the knob is square and inside its column`, knobFault);
  // The rows of the Adjust column keep the column's own inset on both sides.
  const pad = column ? parseFloat(getComputedStyle(column).paddingLeft) || 0 : 0;
  const c = column.getBoundingClientRect();
  const rowsOut = [...column.querySelectorAll(".sound-bands > *, #sound-reset, #sound-verify")].map((el) => {
    const b = el.getBoundingClientRect();
    const fault = stInsetFault({ left: c.left, right: c.right, top: -Infinity, bottom: Infinity },
      { left: b.left, right: b.right, top: 0, bottom: 0 }, pad);
    return fault ? `${el.id || el.tagName.toLowerCase()}: ${fault}` : "";
  }).filter(Boolean);
  check(rowsOut.length === 0, `Sound at ${w} × ${h}: the Adjust rows keep the column's inset of ${pad} px`,
    rowsOut.slice(0, 3).join(" | "));
  const fields = { low: byId("sound-low").value, mid: byId("sound-mid").value, high: byId("sound-high").value };
  const decimalFault = stDecimalFault(fields);
  check(decimalFault === "", `Sound at ${w} × ${h}: the band fields read as decimals`, decimalFault);
  const reading = (document.querySelector("#loudness-knob .knob-tp") || {}).textContent || "";
  const ceilingFault = stCeilingFault(reading, r.target_ceiling_dbtp);
  check(ceilingFault === "", `Sound at ${w} × ${h}: the ceiling reads under the knob`, ceilingFault);
}

// A decimal comma typed in a band field: shown as a dot at once and the graph's point moved with it; then
// the field is put back as it was.
async function decimalComma() {
  const field = byId("sound-low");
  const was = field.value;
  edit("sound-low", "1,5", "input");
  const values = soundView.parts.graph.values();
  check(field.value === "1.5" && values && values.low === 1.5, "a decimal comma in Low reads 1.5 and moves the point",
    `the field reads ${field.value}, the point ${values && values.low}`);
  edit("sound-low", was);
  await waitFor("Low back to its value", () => !movePending(), 5).catch(
    (e) => fail(`Low put back still waits for apply (${e.message})`));
}

// What the views show of made masters: one landing figure per row, the track drop-down, the mode chip, the
// Export view's signs.
async function madeViews() {
  const r = await stSettle();
  await toView("tracks");
  const cells = [...document.querySelectorAll("#tracks-list .tr-land")].map((c) => c.textContent.trim());
  check(cells.length === trackCount(r) && cells.every((c) => /\d/.test(c) && (c.match(/LUFS/g) || []).length <= 1),
    "made: one landing figure per row", cells.join(" | "));
  await toView("sound");
  const choice = byId("sound-choice");
  if (trackCount(r) >= 2) {
    check(choice && choice.options.length === trackCount(r) && !choice.closest("[hidden]"),
      "made: the track drop-down lists every track", choice && choice.options.length);
  }
  const chip = byId("sound-mode").textContent;
  const mode = TRACKS_MODES.find(([value]) => value === r.target_mode);
  check(mode && chip === mode[1], "made: the mode chip names the target mode", `${chip} for ${r.target_mode}`);
  await toView("release");
  const table = byId("x-table");
  const signs = (table ? table.innerText : "").split("\n").filter((t) => /(^|[\s(])-\d/.test(t));
  check(signs.length === 0, "made: the Export view's figures carry minus signs, not hyphens", signs.slice(0, 3).join(" | "));
  await toView("sound");
}

// Motion: off for the run, on for this leg alone.
function motionLeg() {
  const root = document.documentElement;
  const bar = byId("progress-fill-bar");
  const off = getComputedStyle(bar).transitionDuration;
  root.removeAttribute("data-autotest");
  const on = getComputedStyle(bar).transitionDuration;
  root.setAttribute("data-autotest", "");
  check(parseFloat(off) === 0 && parseFloat(on) > 0, "motion: still during the run, moving without the run's mark",
    `${off} with, ${on} without`);
}

async function soundPlay(withMeter = false) {
  await toView("sound");
  await stSettle();
  const state0 = previewState();
  if (!state0.frames) {
    await waitFor("the preview", () => previewState().frames > 0, kStAnswerS).catch(
      (e) => fail(`no preview to play (${e.message})`));
  }
  const reached = (what, cond, seconds) => waitFor(what, cond, seconds).then(() => true, (e) => {
    if (st.stall) throw e;
    return false;
  });
  const t0 = previewState().time;
  const started = previewState().playing || press("sound-play");
  const played = started && await reached("the preview to play",
    () => previewState().playing && previewState().time > t0, 10);
  const sideA = press("sound-side-a") && await reached("side A", () => previewState().side === "input", 5);
  const sideB = press("sound-side-b") && await reached("side B", () => previewState().side === "master", 5);
  check(played && sideA && sideB, "the preview played and switched A/B",
    `played ${played}, A ${sideA}, B ${sideB}, now ${previewState().side}`);
  if (played && withMeter) {
    // The meter follows the playhead: sampled while it plays, it must show frame after frame.
    const frames = [];
    await reached("the meter to follow playback", () => {
      frames.push(soundView.parts.meter.frame);
      return new Set(frames.filter((f) => typeof f === "number")).size >= 2 || frames.length > 400;
    }, 10);
    const meterFault = stMeterFault(frames, soundView.parts.meter.ladders);
    check(meterFault === "", "the meter follows the preview as it plays", meterFault);
    st.audit.add("meter");
  }
}

async function legPersonsPath() {
  const r0 = await stSettle();
  await toView("sound");
  // A moved control changes nothing until apply.
  const applies = r0.applies;
  edit("sound-low", "+1.0");
  await stSleep(200);
  let r = await fresh();
  check(r.applies === applies && movePending(), "the person's path: a moved control waits for apply",
    `applies ${applies} → ${r.applies}`);
  if (press("key-apply")) {
    r = await waitFor("the apply", async () => {
      const now = await fresh();
      return now.applies > applies && !now.busy ? now : null;
    }, kStAnswerS);
    await waitFor("the move to be taken", () => !movePending(), 10).catch(
      (e) => fail(`the person's path: apply did not take the move (${e.message})`));
    st.audit.add("applied");
  }
  await shotsAtBothSizes("applied", ["sound"]);
  await applyGateAndHolds();
  // A selection moved with a control pending does not apply the control.
  const lowShown = byId("sound-low").value;
  edit("sound-low", "+0.5");
  await waitFor("the low move to be pending", () => movePending(), 5).catch(() => null);
  const held = await fresh();
  const rate = held.sample_rate || 44100;
  byId("sound-lanes").dispatchEvent(new CustomEvent("morva-waves:select", { bubbles: true,
    detail: { from: Math.floor(2 * rate), to: Math.floor(6 * rate) } }));
  await stSleep(SETTLE_MS * 2);
  const moved = await stSettle("the selection's move");
  check(moved.applies === held.applies && movePending(), "the person's path: a selection move leaves a pending control pending",
    `applies ${held.applies} → ${moved.applies}`);
  edit("sound-low", lowShown);
  await waitFor("the low control back", () => !movePending(), 5).catch(() => null);
  // A pending move holds the export back, in words.
  const mid = byId("sound-mid").value;
  edit("sound-mid", "-0.5");
  await waitFor("the mid move to be pending", () => movePending(), 5).catch(() => null);
  check(movePending() && exportReason() !== "", "the person's path: a pending move holds the export back",
    exportReason());
  // Moved back to where it was, nothing waits.
  edit("sound-mid", mid);
  await waitFor("the move back to leave nothing pending", () => !movePending(), 5).catch(
    (e) => fail(`the person's path: a control moved back still waits for apply (${e.message})`));
  // A new target keeps the adjustments and drops the masters.
  const adjustments = JSON.stringify((await stSettle()).adjustments);
  await call("set_profile", { name: "club" });
  r = await stSettle();
  check(JSON.stringify(r.adjustments) === adjustments, "the person's path: a new target keeps the adjustments");
  check(r.made === 0, "the person's path: a new target drops the masters", r.made);
  await call("reset_adjustments");
  await call("set_profile", { name: "streaming" });
  await stSettle();
  // The name field: a name with a slash is refused in words.
  await toView("release");
  const slash = await refusal("set_release_folder", { name: "a/b" });
  check(slash !== null, "the person's path: a folder name with a slash is refused in words", slash);
  // The cover.
  const rc = await fresh();
  if (rc.autotest_cover) {
    answerNextPick(rc.autotest_cover);
    press("x-cover-choose");
    const got = await waitFor("the cover", async () => {
      const now = await fresh();
      return now.cover_bytes ? now : null;
    }, 10).catch(() => null);
    check(got && got.cover_bytes === rc.autotest_cover_bytes, "the cover's bytes are the file's",
      got && `${got.cover_bytes} of ${rc.autotest_cover_bytes}`);
    await call("clear_cover");
  }
  if (rc.autotest_cover_wide) {
    await call("set_cover", { path: rc.autotest_cover_wide }).catch((e) => say(`the wide cover: ${e}`));
    const now = await fresh();
    check((now.cover_warnings || []).some((w) => /square/.test(w)), "a wide cover warns that it is not square",
      JSON.stringify(now.cover_warnings));
    await call("clear_cover");
  }
  const bad = rc.autotest_bad || `${stFirstPaths[0]}.nope.wav`;
  const notImage = await refusal("set_cover", { path: bad });
  check(notImage !== null, "a file that is no image is refused as a cover", notImage);
  // The views: tabs, the menu's items, an unknown item refused. The masters are made again first: without
  // them the Sound view is gated.
  await makeAndWait("the masters for the views");
  press("tab-tracks");
  await waitFor("the Tracks tab", () => mainFrame.view === "tracks", 5);
  st.audit.add("switch by tab");
  await call("autotest_menu_view", { id: "morva-view-sound" });
  await waitFor("the menu's Sound item", () => mainFrame.view === "sound", 5).catch(
    (e) => fail(`the menu's view item did not switch (${e.message})`));
  st.audit.add("switch by menu");
  const unknown = await refusal("autotest_menu_view", { id: "no-such-view" });
  check(unknown !== null, "an unknown menu item is refused", unknown);
  // An add with masters made discards them.
  const r1 = await stSettle();
  const another = r1.autotest_16bit || r1.autotest_clips;
  if (r1.made > 0 && another) {
    await call("add_tracks", { paths: [another] });
    const r2 = await stSettle();
    const addFault = stAddDiscardFault(r1, r2);
    check(addFault === "", "an add with masters made discards them", addFault);
    await call("remove_track", { index: trackCount(r2) - 1 });
    await stSettle();
  }
}

// An apply pressed and waited for until the snapshot counts it and nothing is busy; answers that snapshot or
// null.
async function applyPressed(what) {
  const before = (await fresh()).applies;
  if (!press("key-apply")) return null;
  return applyLanded(what, before);
}

// The page's own apply ends when it has handled the answer, after the snapshot that counts it; then the
// window settles. Answers the settled snapshot when the apply was counted, else null (said as a failure).
async function applyLanded(what, before) {
  try {
    await waitFor(`${what}: the page's answer`, () => soundView.applying === null, kStAnswerS);
    const now = await stSettle(what);
    if (now.applies > before) return now;
    fail(`${what} was not counted (applies ${before} → ${now.applies})`);
  } catch (e) {
    if (st.stall) throw e;
    fail(`${what} did not land (${e.message})`);
  }
  return null;
}

// The apply gate, apply holding the window still, a move made while an apply runs, and an apply while
// stopped followed by Play.
async function applyGateAndHolds() {
  await stSettle();
  await toView("sound");
  // The gate: nothing pending, nothing to apply; a move pending, apply open and the Export view closed.
  check(!keyShown().includes("key-apply") || byId("key-apply").disabled, "the apply gate: nothing pending, apply is not offered",
    keyShown().join());
  const high = byId("sound-high").value;
  edit("sound-high", String(Number(high) + 0.5));
  await waitFor("the high move to be pending", () => movePending(), 5).catch(() => null);
  const exportLocked = byId("tab-release").getAttribute("aria-disabled") === "true";
  check(keyShown().join() === "key-apply" && !byId("key-apply").disabled && exportLocked,
    "the apply gate: a pending move opens apply and closes the Export view",
    `${keyShown().join()}, disabled ${byId("key-apply").disabled}, Export locked ${exportLocked}`);
  // Apply holds still: the Sound view's columns stand where they stood while the apply runs and after it; a
  // move made while it runs is kept.
  const columns = stBoxes(ST_COLUMNS.sound);
  const before = (await fresh()).applies;
  if (press("key-apply")) {
    const during = stBoxes(ST_COLUMNS.sound);
    const mid = byId("sound-mid").value;
    edit("sound-mid", String(Number(mid) + 0.5));
    const landed = await applyLanded("the apply with a move made during it", before);
    await stSleep(100);
    const moved = [...stMovedBoxes(columns, during), ...stMovedBoxes(columns, stBoxes(ST_COLUMNS.sound))];
    check(moved.length === 0, "apply holds the Sound view still", moved.join(", "));
    const kept = logRecord.some((l) => l.includes("a move made during the apply is kept"));
    check(Boolean(landed) && movePending() && kept && byId("sound-mid").value === String(Number(mid) + 0.5).replace(/^(-?\d+)$/, "$1.0"),
      "a move made while an apply runs is not dropped", `pending ${movePending()}, logged ${kept}, mid ${byId("sound-mid").value}`);
  }
  // An apply while stopped, then Play.
  if (previewState().playing) press("sound-stop");
  await waitFor("the sound to stop", () => !previewState().playing, 5).catch(() => null);
  if (!movePending()) edit("sound-low", String(Number(byId("sound-low").value) + 0.5));
  const stopped = await applyPressed("the apply while stopped");
  if (stopped) {
    await stSettle();
    check(!previewState().playing, "an apply while stopped starts no sound");
    const t0 = previewState().time;
    const played = press("sound-play") && await waitFor("Play after the apply", () => previewState().playing &&
      previewState().time > t0, 10).then(() => true, () => false);
    check(played && previewState().has_master, "Play after an apply while stopped plays the new master",
      `playing ${previewState().playing}, master ${previewState().has_master}`);
    press("sound-stop");
  }
  st.audit.add("apply holds");
}

// The make's end: nothing making, busy or scanning (and, with `made`, a master made). Answers that snapshot.
function untilMakeEnds(what, made = false) {
  return waitFor(what, async () => {
    const now = await fresh();
    return !now.making && !now.busy && !(now.release && now.release.scanning) && (!made || now.made > 0) ? now : null;
  }, kStLongStepS);
}

// Removes the tracks from index `first` on, the last first, as listed in the snapshot `r`.
async function removeTracksFrom(first, r) {
  for (let i = trackCount(r) - 1; i >= first; i -= 1) await call("remove_track", { index: i });
}

// The make started by command, waited for to its end with the scan.
async function makeAndWait(what) {
  let r = await stSettle();
  if (r.made === trackCount(r) && r.made > 0) return r;
  await call("make_release");
  await untilMakeEnds(what, true);
  return stSettle();
}

async function legFurther() {
  const r0 = await stSettle();
  // Back to one.
  await removeTracksFrom(1, r0);
  await stSettle();
  check(trackCount(mainFrame.readout) === 1, "back to one track");
  if (r0.autotest_broken) {
    await call("add_tracks", { paths: [r0.autotest_broken] });
    await call("make_release");
    const r = await untilMakeEnds("the make with a broken track");
    const row = (r.tracks || []).find((t) => t.path === r0.autotest_broken);
    check(row && row.error, "a track that fails inside the queue says why", row && row.state);
    check((r.tracks || []).some((t) => t.path !== r0.autotest_broken && t.analysed),
      "the good track is made beside the failed one");
    await call("remove_track", { index: (r.tracks || []).indexOf(row) });
    await stSettle();
    await failedThenGood(r0.autotest_broken, r0.autotest_short || stFirstPaths[0]);
  } else {
    invalid("MORVA_AUTOTEST_BROKEN names no file: the queue-failure leg needs one");
  }
  await ownMoves(r0.autotest_short);
  await legProbe();
  if (r0.autotest_clips) {
    await call("add_tracks", { paths: [r0.autotest_clips] });
    await call("make_release");
    const r = await untilMakeEnds("the clipping source");
    const row = (r.tracks || []).find((t) => t.path === r0.autotest_clips);
    check(row && row.analysed, "a source that reaches full scale is made", row && (row.error || row.state));
    await call("remove_track", { index: (r.tracks || []).indexOf(row) });
    await stSettle();
  }
  if (r0.autotest_folder) {
    const n = trackCount(await fresh());
    const inside = await call("autotest_list_dir", { dir: r0.autotest_folder });
    await call("add_tracks", { paths: [r0.autotest_folder] });
    const r = await stSettle();
    const audio = inside.filter((f) => /\.(wav|aiff?|flac)$/i.test(f)).length;
    check(trackCount(r) === n + audio, "a folder added lists its audio files", `${trackCount(r) - n} of ${audio}`);
    await removeTracksFrom(n, r);
    await stSettle();
  }
  if (r0.autotest_16bit) {
    // The 16-bit source alone: the export writes only its files.
    const kept = (await fresh()).tracks.map((t) => t.path);
    for (let i = kept.length - 1; i >= 0; i -= 1) await call("remove_track", { index: i });
    await call("add_tracks", { paths: [r0.autotest_16bit] });
    let r = await stSettle();
    const index = trackCount(r) - 1;
    await call("focus_track", { index });
    await call("make_release");
    r = await untilMakeEnds("the 16-bit source", true);
    await stSettle();
    r = await fresh();
    check(/target:/.test(r.target_line), "the plan line is there for the 16-bit source");
    const dir = stOwnExportDir(r0.autotest_dir, "16bit");
    await clearOwnExports(dir);
    // Only the 24-bit WAV, ticked as a person ticks it: the other files say nothing about the bit depth.
    await toView("release");
    const before = formatsTicked();
    await tickFormats(["24-44.1"], ["wav"], false);
    const done = await exportInto(dir, "release");
    await tickFormats(before.rows, before.containers, before.mp3);
    const written = (done && done.written) || [];
    // The bit depth is read from the file itself, as the application reads any source: the written WAV is
    // listed and made in place of the 16-bit source, and its loaded part says its word length.
    const wav = written.find((n) => / 24-[\d.]+\.wav$/.test(n));
    let bits = "no 24-bit WAV written";
    if (done && done.ok && wav) {
      // One track is written straight into the folder chosen; a release of several into its own folder.
      const straight = (await call("autotest_list_dir", { dir })).includes(wav);
      await call("remove_track", { index });
      await call("add_tracks", { paths: [straight ? `${dir}/${wav}` : `${dir}/${done.folder}/${wav}`] });
      await call("make_release");
      await untilMakeEnds("the 16-bit source's export read back", true);
      await stSettle();
      const back = await fresh();
      bits = String(back.file).endsWith(wav) ? back.source_bits : `the loaded file is ${back.file}`;
    }
    const bitsFault = stBitDepthFault(r.source_bits, bits);
    check(bitsFault === "", "a 16-bit source is exported at 24 bits", `${bitsFault}: ${written.join(" | ")}`);
    await removeTracksFrom(0, await stSettle());
    await clearOwnExports(dir);
    if (kept.length > 0) await call("add_tracks", { paths: kept });
    await stSettle();
  }
  await legMatch();
}

// A failed file alone, then a good one: the failure says why and stays, the good one is made and shown.
async function failedThenGood(broken, good) {
  const kept = (await stSettle()).tracks.map((t) => t.path);
  await removeTracksFrom(0, await fresh());
  await call("add_tracks", { paths: [broken] });
  await stSettle();
  await call("make_release").catch((e) => say(`the make of the failed file answered: ${e}`));
  let r = await untilMakeEnds("the failed file's make");
  const failed = (r.tracks || [])[0];
  check(failed && failed.state === "failed" && Boolean(failed.error), "a failed file: its row says why",
    failed && `${failed.state}: ${failed.error}`);
  // While the failed file is listed, a make is refused in words that name it; once it is removed, the good
  // one is made and shown.
  await call("add_tracks", { paths: [good] });
  await stSettle();
  const refused = await refusal("make_release", {});
  const name = broken.slice(broken.lastIndexOf("/") + 1);
  check(refused !== null && refused.includes(name), "a failed file listed: the make is refused naming it", refused);
  await call("remove_track", { index: 0 });
  await stSettle();
  await call("make_release");
  r = await untilMakeEnds("the good file after the failed one", true);
  r = await stSettle();
  const row = (r.tracks || [])[0];
  const loaded = String(r.file || "") === good && r.has_master;
  check(trackCount(r) === 1 && row.state === "done" && row.analysed && loaded, "then a good one: it is made and shown",
    `${trackCount(r)} track(s), ${row && row.state}, loaded ${r.file}, master ${r.has_master}`);
  await removeTracksFrom(0, r);
  if (kept.length > 0) await call("add_tracks", { paths: kept });
  await stSettle();
}

// The one window's own moves: the shown row's ↓ and ↑ move it down and back, the list's order following.
async function ownMoves(other) {
  const r0 = await stSettle();
  if (!other) {
    invalid("MORVA_AUTOTEST_SHORT names no file: the moves need a second track");
    return;
  }
  await call("add_tracks", { paths: [other] });
  await call("focus_track", { index: 0 });
  const r1 = await stSettle();
  const order = (r1.tracks || []).map((t) => t.path);
  await toView("tracks");
  const down = await waitFor("the shown row's ↓", () => document.querySelector(
    '#tracks-list [data-index="0"] [data-action="down"]'), 5).catch(() => null);
  if (check(Boolean(down), "the moves: the shown row has ↓")) {
    pressElement(down, "the first row's ↓");
    const moved = await waitFor("the row moved down", async () => {
      const now = await fresh();
      return (now.tracks || [])[1] && now.tracks[1].path === order[0] ? now : null;
    }, 10).catch(() => null);
    check(Boolean(moved) && moved.tracks[0].path === order[1], "the moves: ↓ moves the shown row down",
      moved ? moved.tracks.map((t) => t.path).join(" | ") : "nothing moved");
    await stSettle();
    // Whichever row is shown now, its tool that swaps the two rows again puts the list back.
    const up = await waitFor("the shown row's tool back", () => document.querySelector(
      '#tracks-list [data-index="1"] [data-action="up"]:not(:disabled)') || document.querySelector(
      '#tracks-list [data-index="0"] [data-action="down"]:not(:disabled)'), 5).catch(() => null);
    if (check(Boolean(up), "the moves: the shown row has its tool to move back")) {
      pressElement(up, `row ${Number(up.dataset.index) + 1}'s ${up.textContent}`);
      const back = await waitFor("the row moved back", async () => {
        const now = await fresh();
        return (now.tracks || [])[0] && now.tracks[0].path === order[0] ? now : null;
      }, 10).catch(() => null);
      check(Boolean(back) && back.tracks.map((t) => t.path).join() === order.join(), "the moves: the list back in its order");
    }
  }
  const r = await stSettle();
  await removeTracksFrom(trackCount(r0), r);
  await stSettle();
}

// The Export view's format boxes as they are ticked now.
function formatsTicked() {
  const choice = exportChoice();
  return { rows: choice.rows, containers: choice.containers, mp3: choice.mp3 };
}

// Ticks exactly the rows and containers named, and MP3 or not, by pressing the boxes that differ.
async function tickFormats(rows, containers, mp3) {
  await toView("release");
  const boxes = [...document.querySelectorAll("#view-release input[data-row], #view-release input[data-container]")];
  for (const box of boxes) {
    const wanted = box.dataset.row ? rows.includes(box.dataset.row) : containers.includes(box.dataset.container);
    if (box.checked !== wanted) pressElement(box, `the ${box.dataset.row || box.dataset.container} box`);
  }
  const mp3Box = byId("x-mp3");
  if (mp3Box.checked !== mp3) pressElement(mp3Box, "the MP3 box");
  const now = formatsTicked();
  check(now.rows.join() === rows.join() && now.containers.join() === containers.join() && now.mp3 === mp3,
    "the formats ticked as asked", JSON.stringify(now));
}

// The header probe: "real.flac" listed, "broken.wav" flagged, the flagged rows' life cycle.
async function legProbe() {
  const r0 = await stSettle();
  if (!r0.autotest_probe) {
    invalid("MORVA_AUTOTEST_PROBE names no folder: the probe leg needs one");
    return;
  }
  const dir = r0.autotest_probe.replace(/\/+$/, "");
  const n = trackCount(r0);
  await call("add_tracks", { paths: [`${dir}/real.flac`, `${dir}/broken.wav`] });
  const r = await stSettle();
  const listed = (r.tracks || []).some((t) => t.path.endsWith("/real.flac"));
  const flagged = (r.flagged || []).some((t) => (t.path || t.display || "").endsWith("broken.wav"));
  check(listed, "the probe: real.flac is listed");
  check(flagged && !(r.tracks || []).some((t) => t.path.endsWith("/broken.wav")),
    "the probe: broken.wav is flagged, not listed", JSON.stringify(r.flagged).slice(0, 200));
  if (flagged) {
    await toView("tracks");
    await shotsAtBothSizes("flagged", ["tracks"]);
    const button = document.querySelector('#tracks-list [data-action="remove-flagged"]');
    if (check(Boolean(button), "the probe: a flagged row can be removed")) {
      pressElement(button, "the flagged row's remove");
      await waitFor("the flagged row to go", async () => ((await fresh()).flagged || []).length === 0, 5)
        .catch((e) => fail(`the probe: the flagged row stayed (${e.message})`));
    }
  }
  const after = await stSettle();
  await removeTracksFrom(n, after);
  await stSettle();
}

// The match leg: the reference's tone compared with the focused track's, the match control moved and applied.
async function legMatch() {
  let r = await stSettle();
  if (!r.autotest_reference) {
    invalid("MORVA_AUTOTEST_REFERENCE names no reference: the match leg needs one");
    return;
  }
  await call("set_reference", { path: r.autotest_reference });
  await call("set_target_mode", { mode: "profile+reference" });
  if (!r.profile) await call("set_profile", { name: "streaming" });
  r = await stSettle();
  if (r.made === 0) {
    await call("make_release");
    r = await untilMakeEnds("the masters for the match", true);
    r = await stSettle();
  }
  check(r.match !== null && r.match !== undefined, "the match: the snapshot carries the comparison");
  const measured = await call("measure_preview").catch((e) => ({ error: String(e) }));
  check(measured && !measured.error, "the match: the preview is measured", measured && measured.error);
  await toView("sound");
  const amount = byId("sound-amount-slider") || byId("sound-amount");
  if (check(amount && amount.tagName === "INPUT", "the match: the amount control is on Sound",
    amount ? amount.tagName : "missing")) {
    const before = r.applies;
    edit(amount.id, String(Math.max(0, Number(amount.value || 50) - 20)));
    const pending = await waitFor("the match move to be pending", () => movePending(), 5).then(() => true, () => false);
    if (check(pending, "the match: the moved amount waits for apply") && press("key-apply")) {
      const landed = await waitFor("the match apply",
        async () => (await fresh()).applies > before && !mainFrame.readout.busy, kStAnswerS).then(() => true, () => false);
      check(landed, "the match: the apply of the amount landed", `applies ${before} → ${mainFrame.readout.applies}`);
    }
  }
  await call("reset_adjustments");
  await call("set_reference", { path: null });
  await stSettle();
}

async function legSoundOnly(r0) {
  if (!r0.autotest_reference) {
    fail("the Sound leg needs MORVA_AUTOTEST_REFERENCE");
    return;
  }
  stFirstPaths = (r0.tracks || []).map((t) => t.path);
  await legNothingBeforeMake();
  await call("set_reference", { path: r0.autotest_reference });
  await stSettle();
  await legInAgain();
  await call("make_release");
  await untilMakeEnds("the masters", true);
  await legSound();
  await legPersonsPath();
}

// The element that scrolls `el`: itself or its nearest ancestor whose overflow scrolls.
function stScrollerOf(el) {
  for (let at = el; at && at !== document.documentElement; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return null;
}

async function legList(dir) {
  const names = await call("autotest_list_dir", { dir });
  const wavs = names.filter((n) => /\.wav$/i.test(n));
  const r0 = await stSettle();
  await call("add_tracks", { paths: wavs.map((n) => `${dir.replace(/\/+$/, "")}/${n}`) });
  const r = await stSettle();
  check(trackCount(r) === trackCount(r0) + wavs.length, "the long list: every WAV file listed",
    `${trackCount(r) - trackCount(r0)} of ${wavs.length}`);
  await toView("tracks");
  for (const [w, h] of ST_SIZES) {
    await windowSize(w, h);
    const list = byId("tracks-list");
    const drop = byId("tracks-drop");
    const rows = list.querySelectorAll("[data-index]");
    const last = rows[rows.length - 1];
    if (w === ST_SIZES[0][0]) {
      const scroller = stScrollerOf(list);
      check(scroller && scroller.scrollHeight > scroller.clientHeight, `the long list scrolls at ${w} × ${h}`,
        scroller ? `${scroller.id || scroller.tagName}: ${scroller.scrollHeight} in ${scroller.clientHeight}` : "nothing scrolls");
    }
    if (last && drop) {
      const [above, below] = [last.getBoundingClientRect(), drop.getBoundingClientRect()];
      check(stWhollyBelow(above, below), `the drop row is under the last row at ${w} × ${h}`,
        `last row ${above.top}–${above.bottom}, drop row ${below.top}–${below.bottom}`);
    }
    await shot("tracks", "list");
  }
  await windowSize(ST_SIZES[0][0], ST_SIZES[0][1]);
}

async function legReleaseOnly(r0) {
  if (!r0.autotest_album) {
    fail("the release leg needs MORVA_AUTOTEST_ALBUM");
    return;
  }
  await albumMade(r0.autotest_album);
  const choice = byId("sound-choice");
  check(choice && choice.options.length === 3, "the release: the track drop-down has three tracks",
    choice && choice.options.length);
  await shotsAtBothSizes("pick", ["sound"]);
  // The Tracks view: a landing figure on each row, the profile chip and the drop row, at both sizes.
  for (const [w, h] of ST_SIZES) {
    await windowSize(w, h);
    await toView("tracks");
    const cells = [...document.querySelectorAll("#tracks-list .tr-land")].map((c) => c.textContent.trim());
    check(cells.length === 3 && cells.every((c) => /\d/.test(c)), `the release: Tracks at ${w} × ${h} lands each row`,
      cells.join(" | "));
    tracksViewParts(w, h);
  }
  await windowSize(ST_SIZES[0][0], ST_SIZES[0][1]);
  await toView("release");
  const rows = Array.from(document.querySelectorAll("#x-table tbody tr[data-index]"), (tr) => tr.dataset.index);
  const namesFault = trackCount(mainFrame.readout) === 3 ? stNamesTableFault(rows, 3) : `${trackCount(mainFrame.readout)} tracks listed`;
  check(namesFault === "", "the release: the names table has a row for each of the three tracks", namesFault);
  // The Export view: its figures signed, the release exported into a folder of its own with exactly the files
  // it said it wrote, then cleared.
  const signs = (byId("x-table").innerText || "").split("\n").filter((t) => /(^|[\s(])-\d/.test(t));
  check(signs.length === 0, "the release: the Export view's figures carry minus signs", signs.slice(0, 3).join(" | "));
  const r = await fresh();
  // The album's own output folder belongs to the album legs of the full run; this leg exports beside the
  // self-test's other exports.
  const dir = stOwnExportDir(r.autotest_dir, "release");
  await clearOwnExports(dir);
  // One row and one file type: the export's checks hold for any choice, and the machine is spared the rest.
  const ticked = formatsTicked();
  await tickFormats(["16-44.1"], ["wav"], false);
  const done = await exportInto(dir, "release");
  await tickFormats(ticked.rows, ticked.containers, ticked.mp3);
  if (check(done && done.ok && done.folder, "the release: the export", done && (done.error || "no release folder"))) {
    const inside = await call("autotest_list_dir", { dir: `${dir}/${done.folder}` }).catch((e) => [`(${e})`]);
    const written = [...(done.written || []), ...(done.mp3 ? [done.mp3] : [])].sort();
    check(inside.join(" | ") === written.join(" | "), "the release: its folder holds exactly the files written",
      `${inside.join(" | ")} vs ${written.join(" | ")}`);
    const doneFault = stExportDoneFault(st.exportOks, st.exportLines);
    check(doneFault === "", "the release: the page said the export was done", doneFault);
  }
  await clearOwnExports(dir);
}

// The album listed alone with "streaming", made.
async function albumMade(albumDir) {
  const r0 = await stSettle();
  await removeTracksFrom(0, r0);
  await call("add_tracks", { paths: [albumDir] });
  await call("set_profile", { name: "streaming" });
  await stSettle();
  await call("make_release");
  await untilMakeEnds("the album's masters", true);
  return stSettle();
}

// The quit question asked from each view while work runs: the same question, the running tracks counted. The
// work goes on while the views are asked in turn (a track starts or ends between two of them on a busy
// machine): a round across which it moved is asked again, until one holds still or the work ends.
async function quitQuestionEachView(when, expectWords) {
  let reports = [];
  await waitFor(`${when}: the quit question from each view while the work holds still`, async () => {
    reports = [];
    // Every view, reachable by its tab or not: the question must not depend on where the person is.
    for (const v of VIEWS) {
      showView(v, "the self-test");
      reports.push(await call("autotest_quit_question"));
    }
    return !stWorkMoved(reports);
  }, kStLongStepS);
  const asked = reports.map((report) => report && report.question);
  VIEWS.forEach((v, i) => {
    const report = reports[i];
    // Where the window system has a Quit of its own the menu build replaces it by the program's; a Linux
    // menu has none to replace, and the program's own Quit is the only one.
    const ownQuit = report && (report.menu_replaced === true || st.platform === "linux");
    check(ownQuit && typeof report.question === "string" &&
      expectWords.test(report.question), `${when}: the quit question from ${v}`, JSON.stringify(report));
  });
  const askedFault = stQuitQuestionsFault(asked, VIEWS);
  check(askedFault === "", `${when}: the quit question is the same from each view`, askedFault);
  st.audit.add(`quit ${when}`);
  return asked[0];
}

// The system's quit asked while work runs, and the question the quit question gives just before and just after
// it: asked again while the work moved on across it, until it holds still or the work ends.
async function systemQuitWhileWorking(when) {
  let asked = null;
  let probe = null;
  await waitFor(`${when}: the system's quit while the work holds still`, async () => {
    const before = await call("autotest_quit_question");
    probe = await call("autotest_system_quit");
    const after = await call("autotest_quit_question");
    asked = before && before.question;
    return !stWorkMoved([before, after]);
  }, kStLongStepS);
  return { probe, question: asked };
}

async function legAlbum(r0) {
  const album = r0.autotest_album;
  await albumMadeQuiet(album);
  if (r0.autotest_album_flac) await regionTimings("flac", r0.autotest_album_flac);
  else skip("flac", "MORVA_AUTOTEST_ALBUM_FLAC names no folder");
  if (r0.autotest_album_long) await regionTimings("long", r0.autotest_album_long);
  else skip("long", "MORVA_AUTOTEST_ALBUM_LONG names no folder");
  await legClub(r0);
  if (r0.autotest_reference_loud) {
    await call("set_reference", { path: r0.autotest_reference_loud });
    await call("set_target_mode", { mode: "reference" });
    await call("make_release");
    const r = await untilMakeEnds("the album on the loud reference", true);
    check(r.made === trackCount(r), "the album on the loud reference is made", `${r.made} of ${trackCount(r)}`);
    await call("set_reference", { path: null });
    await call("set_target_mode", { mode: "profile" });
    await stSettle();
  }
}

async function albumMadeQuiet(album) {
  const r0 = await stSettle();
  await removeTracksFrom(0, r0);
  await call("add_tracks", { paths: [album] });
  let r = await stSettle();
  const n = trackCount(r);
  await call("add_tracks", { paths: [album] }).catch((e) => say(`the album again: ${e}`));
  r = await stSettle();
  check(trackCount(r) === n && Boolean(r.add_note), "the same files added twice are said, not dropped",
    `${trackCount(r)} tracks, note ${JSON.stringify(r.add_note)}`);
  await call("set_profile", { name: "streaming" });
  await stSettle();
  await call("autotest_read_delay", { ms: kStReadDelayMs });
  await toView("tracks");
  press("key-make");
  await waitFor("the album's make", () => mainFrame.readout.making, 10);
  await quitQuestionEachView("while making", /lost|running/);
  const { probe, question } = await systemQuitWhileWorking("while making");
  check(probe && probe.installed && probe.calls === 1 && probe.would_quit === false && probe.dialogs === 1 &&
    typeof question === "string" && probe.question === question,
    "while making: the system's quit is held with the same question", `${JSON.stringify(probe)} vs ${question}`);
  // Stop, then make again.
  await toView("tracks");
  press("key-stop");
  await untilMakeEnds("the stop");
  await call("autotest_read_delay", { ms: 0 });
  await call("make_release");
  r = await waitFor("the album made again", async () => {
    const now = await fresh();
    return !now.making && !now.busy && now.made === trackCount(now) && !(now.release && now.release.scanning)
      ? now : null;
  }, kStLongStepS);
  await stSettle();
  // The export straight from the release, with an unfinished folder left before it.
  const out = (r.autotest_album_out || r.autotest_dir).replace(/\/+$/, "");
  const folder = r.release.folder;
  await clearOwnExports(out);
  await call("autotest_make_unfinished", { dir: `${out}/${folder} (writing…)` });
  await call("autotest_read_delay", { ms: kStReadDelayMs });
  const since = st.events.length;
  answerNextPick(out);
  await toView("release");
  press("x-folder-choose");
  await waitFor("the album's export folder", () => exportView.folder === out, 5);
  press("key-export");
  let sawWorking = false;
  let ownEarly = false;
  let exportQuestion = null;
  await waitFor("the album export to write", () => mainFrame.readout.exporting, 30);
  controlsTable("exporting");
  await shotsAtBothSizes("exporting", ["release"], () => mainFrame.readout.exporting);
  exportQuestion = await quitQuestionEachView("while exporting", /export/);
  const { probe: probe2 } = await systemQuitWhileWorking("while exporting");
  check(probe2 && probe2.question === exportQuestion, "while exporting: the system's quit carries the export's question",
    JSON.stringify(probe2));
  await closesWhileWorking("while exporting");
  await waitFor("the album export's end", async () => {
    const names = await call("autotest_list_dir", { dir: out }).catch(() => []);
    const working = names.find((n) => n.endsWith(" (writing…)"));
    if (working) {
      const inside = await call("autotest_list_dir", { dir: `${out}/${working}` }).catch(() => []);
      if (!inside.includes("stale.txt")) sawWorking = true;
    }
    if (names.includes(folder) && st.events.slice(since).every((e) => e.name !== "export-done")) ownEarly = true;
    return st.events.slice(since).find((e) => e.name === "export-done");
  }, kStLongStepS);
  await call("autotest_read_delay", { ms: 0 });
  const done = st.events.slice(since).find((e) => e.name === "export-done").payload;
  check(done.ok, "the album export", done.error);
  check(sawWorking, "the working folder was seen without stale.txt");
  check(!ownEarly, "the release folder did not exist before the end");
  const inside = await call("autotest_list_dir", { dir: `${out}/${folder}` });
  const written = [...(done.written || []), ...(done.mp3 ? [done.mp3] : [])].sort();
  check(JSON.stringify(inside) === JSON.stringify([...written].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))),
    "the release folder holds exactly the files written", `${inside.join(" | ")} vs ${written.join(" | ")}`);
  await shotsAtBothSizes("exported", ["release"]);
  await clearOwnExports(out);
}

// The region timings of a folder of tracks: on each track, a burst of selections made on the waveform as a
// person drags them, quicker than the page's settle time, so that only the last one does any work; the time
// until the window settles is logged. Clicks spaced wider than the settle time make every burst invalid.
async function regionTimings(name, dir) {
  const r0 = await stSettle();
  await removeTracksFrom(0, r0);
  await call("add_tracks", { paths: [dir] });
  await call("make_release");
  const r = await untilMakeEnds(`the ${name} tracks`, true);
  check(r.made === trackCount(r), `the ${name} leg: every track made`, `${r.made} of ${trackCount(r)}`);
  const gap = r.autotest_force_invalid ? SETTLE_MS + kStBurstSlackMs : Math.floor(SETTLE_MS / 4);
  for (let i = 0; i < trackCount(r); i += 1) {
    await call("focus_track", { index: i });
    await stSettle(`the ${name} track ${i + 1}`);
    await toView("sound");
    // A burst whose clicks a busy machine held apart longer than the settle time proves nothing either way:
    // it is made again, up to kStBurstTries times; only a burst whose clicks really came within the settle
    // time is judged.
    let judged = false;
    for (let attempt = 1; attempt <= kStBurstTries && !judged; attempt += 1) {
      await waitFor(`the ${name} track ${i + 1}'s previews to answer before the burst`, () => st.previewsOut === 0,
        kStSettleS);
      await stSettle(`the ${name} track ${i + 1}`);
      // The counters are read fresh: a render alone sends no snapshot, so the page's last one may hold older ones.
      const before = await fresh();
      const asked = st.previewsAsked;
      const start = performance.now();
      const rate = before.sample_rate;
      const clicked = [];
      for (let k = 0; k < kStBurstClicks; k += 1) {
        const from = Math.floor((k + 1) * rate);
        clicked.push(performance.now());
        byId("sound-lanes").dispatchEvent(new CustomEvent("morva-waves:select", { bubbles: true,
          detail: { from, to: from + Math.floor(kStBurstSeconds * rate) } }));
        if (k + 1 < kStBurstClicks) await stSleep(gap);
      }
      const widest = stWidestGap(clicked);
      // The burst's own render: the page asks for it once the settle time has passed after the last click.
      const answered = await waitFor(`the ${name} track ${i + 1}'s burst to fetch its preview`,
        () => st.previewsAsked > asked && st.previewsOut === 0, kStSettleS).then(() => true, (e) => {
        fail(`${name}: track ${i + 1}: the burst's last selection fetched no preview (${e.message})`);
        return false;
      });
      if (!answered) break;
      await stSettle(`the ${name} track ${i + 1}'s burst`);
      const after = await fresh();
      const renders = after.preview_renders - before.preview_renders;
      say(`${name}: track ${i + 1}: a burst of ${kStBurstClicks} selections ${gap} ms apart (at most ` +
        `${widest.toFixed(1)} ms) settled in ${((performance.now() - start) / 1000).toFixed(2)} s; ${renders} ` +
        `render(s), read ${after.last_read_ms} ms, render ${after.last_render_ms} ms`);
      if (gap >= SETTLE_MS) {
        invalid(`${name}: track ${i + 1}: the burst's clicks were ${gap} ms apart, longer than the settle time ` +
          `(${SETTLE_MS} ms), so every click did its own work`);
        judged = true;
      } else if (widest < SETTLE_MS) {
        check(renders === 1, `${name}: track ${i + 1}: only the burst's last selection did any work`,
          `${renders} renders`);
        judged = true;
      } else if (attempt === kStBurstTries) {
        invalid(`${name}: track ${i + 1}: in ${kStBurstTries} bursts the machine held the clicks apart longer ` +
          `than the settle time (${SETTLE_MS} ms)`);
      }
    }
  }
}

async function legClub(r0) {
  const album = r0.autotest_album;
  const r1 = await stSettle();
  await removeTracksFrom(0, r1);
  await call("add_tracks", { paths: [album] });
  await call("set_profile", { name: "club" });
  let r = await stSettle();
  await call("focus_track", { index: 0 });
  await stSettle();
  // No read delay here: it would hold the first tracks' reads, and the last track would never start.
  await call("make_release");
  const last = trackCount(r) - 1;
  await waitFor("the club make's last track", async () => {
    const now = await fresh();
    const row = (now.tracks || [])[last];
    return !now.making || (row && row.state !== "queued" && tracksIsRunning(row));
  }, kStLongStepS);
  if ((await fresh()).making) {
    await toView("tracks");
    press("key-stop");
  }
  r = await untilMakeEnds("the club make's end");
  for (const row of r.tracks || []) say(`club: ${row.display}: ${row.state}, provisional ${row.provisional}`);
  if (r.made === 0) {
    fail("the club leg: nothing was made");
    return;
  }
  // Each made track's provisional plan, as the window shows it with the track on screen.
  for (let i = 0; i < trackCount(r); i += 1) {
    if (r.tracks[i].state !== "done") continue;
    await call("focus_track", { index: i });
    const shown = await stSettle(`the club's track ${i + 1}`);
    const locked = byId("tab-release").getAttribute("aria-disabled") === "true";
    const fault = typeof r.tracks[i].provisional !== "boolean" ? `the row's flag is ${r.tracks[i].provisional}`
      : stProvisionalFault(shown, locked);
    check(fault === "", `the club leg: track ${i + 1}'s provisional plan`, fault ||
      `provisional ${shown.provisional}, ${shown.verdict}`);
  }
  // One track quietened by 2.5 dB with the page's own loudness control, then applied.
  if (trackCount(r) >= 2) {
    await call("focus_track", { index: 1 });
    let before = await stSettle("the club's second track");
    await toView("sound");
    before = await stSettle();
    const base = before.controls && typeof before.controls.loudness_db === "number" ? before.controls.loudness_db : 0;
    moveControl("loudness_db", base - kStClubQuieterDb, "change", "club: the second track 2.5 dB quieter");
    if (movePending() && press("key-apply")) {
      await waitFor("the quieter master", async () => {
        const now = await fresh();
        return now.applies > before.applies && !now.busy && !movePending() ? now : null;
      }, kStAnswerS);
      const after = await stSettle();
      const moved = num(after.master_lufs) !== null && num(before.master_lufs) !== null
        ? before.master_lufs - after.master_lufs : null;
      check(moved !== null && Math.abs(moved - kStClubQuieterDb) < 0.5, "the club leg: the second track is 2.5 dB quieter",
        moved === null ? "no landing" : `${moved.toFixed(2)} dB`);
    } else {
      fail("the club leg: the loudness move was not taken");
    }
  }
  const out = stOwnExportDir(r0.autotest_album_out || r0.autotest_dir, "club");
  await clearOwnExports(out);
  const done = await exportInto(out, "release");
  check(done && done.ok, "the club leg's export", done && done.error);
  await clearOwnExports(out);
  await call("set_profile", { name: "streaming" });
  await stSettle();
}

// The panic leg: a worker made to panic; the person is told of a bug and the worker's flag cleared.
async function legPanic(worker) {
  await call("set_profile", { name: "streaming" });
  await call("make_release").catch((e) => say(`the make answered: ${e}`));
  const bound = worker === "make" ? 30 : 300;
  const r = await waitFor("the panic's end", async () => {
    const now = await fresh();
    return !now.making && !now.busy && !now.loading && !(now.release && now.release.scanning) ? now : null;
  }, bound);
  const told = [r.error, ...(r.tracks || []).map((t) => t.error)].some((e) => /a bug in Brindlow/.test(String(e)));
  if (worker === "export") {
    const dir = stOwnExportDir(r.autotest_dir, "panic");
    await clearOwnExports(dir);
    const done = await exportInto(dir, "release");
    check(done && !done.ok && /a bug in Brindlow/.test(String(done.error)), "the panic: export-done names the bug",
      done && done.error);
    check((byId("progress-sentence").textContent || "").includes("The export failed"),
      "the panic: the status reads The export failed", byId("progress-sentence").textContent);
    await clearOwnExports(dir);
    return;
  }
  check(told, `the panic (${worker}): the person is told of a bug`, r.error);
  check(!r.making && !r.loading && !(r.release && r.release.scanning), `the panic (${worker}): the worker's flag is cleared`);
}

async function legCloseMain() {
  await call("autotest_close_main", {}, kStCloseS);
  await stSleep(kStCloseMainWaitMs);
  fail("the main window was still open 20 s after its close (the close-main leg)");
}

async function legAudit(album) {
  const missing = [...st.owed].filter((n) => !st.shots.has(n));
  check(missing.length === 0, "the audit: every owed snapshot was written", missing.join(", "));
  for (const state of ["idle", "making", "made"]) {
    check(st.audit.has(`controls ${state}`), `the audit: the controls table checked while ${state}`);
  }
  check(st.audit.has("controls exporting"), "the audit: the controls table checked while exporting");
  check(st.audit.has("status while exporting"), "the audit: the status sampled while exporting");
  for (const cause of ["switch by tab", "switch by menu", "switch by make", "switch by export"]) {
    check(st.audit.has(cause), `the audit: the view ${cause.replace("switch ", "switch ")} was seen`);
  }
  check(st.audit.has("small windows while making"), "the audit: the small windows' close tried while making");
  const offScreen = [...st.owed].filter((n) => st.shots.has(n) && !st.onScreen.has(n));
  check(offScreen.length === 0, "the audit: every state × view pair was on screen when its snapshot was taken",
    offScreen.join(", "));
  check(st.columnMoves.length === 0, "the audit: the columns held still from state to state",
    st.columnMoves.slice(0, 3).join(" | "));
  for (const part of ["step buttons", "meter", "apply holds", "log drawer", "target modes", "theme", "applied"]) {
    check(st.audit.has(part), `the audit: the ${part} checks ran`);
  }
  const doneFault = stExportDoneFault(st.exportOks, st.exportLines);
  check(doneFault === "", "the audit: the page said done of every export that ended well", doneFault);
  if (album) {
    check(st.audit.has("small windows while exporting"), "the audit: the small windows' close tried while exporting");
    check(st.audit.has("quit while making") && st.audit.has("quit while exporting"),
      "the audit: the quit question asked while making and while exporting");
  }
}

// ---- Wiring ----
if (typeof document !== "undefined") {
  document.addEventListener("DOMContentLoaded", () => {
    for (const name of ["readout", "waveforms", "track_peaks", "export-progress", "export-done", "theme"]) {
      listen(name, stRecordEvent(name));
    }
    listen("readout", (r) => {
      st.received = r;
      stWatch(r);
      stMaybeStart(r);
    });
    firstSnapshot.then((r) => {
      if (r) stMaybeStart(r);
    });
    setInterval(() => stWatch(mainFrame.readout), kStWatchMs);
    setTimeout(() => stStartBound(false), kStLoadCheckMs);
    setTimeout(() => stStartBound(true), kStStartBoundMs);
  });
}
