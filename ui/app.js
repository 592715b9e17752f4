// The main page's frame: the page's state, the snapshots, the views and their gates, the bottom bar, the log.
// Every script of the page shares this one global scope: the views and the self-test reach the frame's state
// through `mainFrame`, as they reach each view's through its own object.

// ---- Fixed words (the page keeps every word it shows) ----
const WORDS = Object.freeze({
  product: "Brindlow",
  log: "log",
  logHover: "the technical log — what the engine did, line by line ({}-Shift-L)",
  copy: "copy",
  settings: "settings",
  tabs: Object.freeze({ tracks: "Tracks", sound: "Sound", release: "Export" }),
  done: Object.freeze({
    tracks: "every track has its master",
    sound: "applied; nothing waits for apply",
    release: "exported; nothing has changed since",
  }),
  back: Object.freeze({ sound: "← tracks", release: "← sound" }),
  next: Object.freeze({ tracks: "next: sound →", sound: "next: export →" }),
  make: "make the masters",
  stop: "stop after this track",
  apply: "apply",
  export: "export",
  finder: "show in folder",
  noTracks: "No tracks yet",
  making: "Making the masters",
  writing: "Writing the files",
  notApplied: "Not applied yet",
  applying: "Applying your change",
  applied: "Applied",
  exportFailed: "The export failed",
  mastersReady: "The masters are ready",
  masterReady: "The master is ready",
  noMasterYet: "no master yet — choose a target and press \"make the masters\" on Tracks",
  noMasterTargetChosen: "no master yet — press \"make the masters\" on Tracks",
  nothingToApply: "nothing to apply — the controls are where the master was made; move one to change the sound",
  whileApplying: "the master is being made again with your change; the one you hear plays until the new one is ready",
  whileMaking: "the masters are being made; the rest of the window waits until they are",
  provisional: "the plan is provisional — apply settles it",
  applyingReason: "applying…",
  masterNotMade: "the master is not made yet",
});

const VIEWS = Object.freeze(["tracks", "sound", "release"]);
const kLogShown = 2000;           // lines the drawer shows, newest first
const kPageMinimum = "1100 × 760"; // the page size the window never goes below

// ---- Page state ----
// Before the first snapshot: one shaped like a snapshot of an empty window.
const EMPTY_READOUT = Object.freeze({ state: "empty", seq: -1, tracks: [], flagged: [], made: 0, making: false,
  exporting: false, busy: false, busy_what: "", busy_reason: "", has_master: false, error: null });
// What the frame keeps: the snapshot drawn, the view shown, the log and the bottom bar.
const mainFrame = {
  readout: EMPTY_READOUT,
  highestSeq: -1,
  view: "tracks",
  soundAcknowledged: false,
  transitionSeq: -1,        // the highest seq the transition listener took
  loggedFile: null,         // the last `file` whose line was logged
  logNumber: 0,
  logShown: [],             // newest first, at most kLogShown
  logDirty: false,
  drawerOpen: false,
  hoverSentence: "",
  actionSentence: "",
  spokeLast: "pointer",     // "pointer" or "keyboard": which one the explanation line follows
  pointerAt: null,          // {x, y} of the pointer's last position
  failureText: "",
  failureState: null,       // the window state the failure was said in
  stripKey: "",             // what the progress area's strips were last drawn from
  ticker: 0,                // the progress area's clock while something runs
  firstSnapshotTaken: null,
  transitionPrev: null,
  started: false,           // the first snapshot was asked for and drawn (or refused)
  cameBack: null,           // what the page kept before its web process ended, when it came back
  keeping: false,           // whether the page's own state is kept yet (not before it is restored)
  keptText: "",
  actionRuns: null,         // while the last action's sentence says its work runs: whether it still does
};

const logRecord = [];             // every line with its clock time, oldest first
// Script errors from the first moment this script runs, before the log's own handler is wired.
const pageLoadErrors = [];
if (typeof window !== "undefined") {
  window.addEventListener("error", (e) => pageLoadErrors.push(`js error: ${e.message} (${e.filename}:${e.lineno})`));
}
// The snapshot the page fetched at its start, once drawn (null when it could not be fetched).
const firstSnapshot = new Promise((resolve) => {
  mainFrame.firstSnapshotTaken = resolve;
});

// ---- Pure helpers (also exported for the node tests through the global scope) ----

// Local clock time as HH:MM:SS.mmm.
function clockTime(date) {
  const two = (n) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.` +
    String(date.getMilliseconds()).padStart(3, "0");
}

function fill(template, ...values) {
  let i = 0;
  return template.replace(/\{\}/g, () => String(values[i++]));
}

function plural(n) {
  return n > 1 ? "s" : "";
}

function trackCount(r) {
  return (r && Array.isArray(r.tracks) ? r.tracks : []).length;
}

function num(v) {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

// Seconds for the progress area: one decimal under a minute, then minutes and seconds.
function durationWords(seconds) {
  const s = num(seconds);
  if (s === null) return "";
  if (s < 60) return `${s.toFixed(1)} s`;
  const whole = Math.round(s);
  return `${Math.floor(whole / 60)} min ${String(whole % 60).padStart(2, "0")} s`;
}

// The make's time left: none without an estimate, seconds under a minute (at least 1), else minutes.
function timeLeftWords(remaining) {
  const s = num(remaining);
  if (s === null) return "";
  if (s < 60) return `about ${Math.max(1, Math.round(s))} s left`;
  return `about ${Math.round(s / 60)} min left`;
}

// Milliseconds since a moment the views recorded, on the page's wall clock or its monotonic clock
// (a monotonic reading is small: the page's age, never a date).
function secondsSince(sinceMs, nowWall, nowMono) {
  const since = num(sinceMs);
  if (since === null) return null;
  const now = since < 1e11 ? nowMono : nowWall;
  return Math.max(0, (now - since) / 1000);
}

// "file: …" for the first snapshot that names a new file with frames, else null.
function fileLine(r) {
  if (!r || !r.file || !(num(r.frames) > 0) || !(num(r.sample_rate) > 0)) return null;
  const two = (v) => (num(v) === null ? "none" : v.toFixed(2));
  const bits = num(r.source_bits) && r.source_bits > 0 ? `${r.source_bits}-bit` : "float";
  return `file: ${r.file}: ${(r.frames / r.sample_rate).toFixed(1)} s, ${r.channels} ch, ${r.sample_rate} Hz, ` +
    `source ${bits}; input ${two(r.input_lufs)} LUFS, ${two(r.input_dbtp)} dBTP`;
}

// The progress area's "no master yet" sentence sends the person to Tracks, except while Tracks is shown. It asks
// for a target only while none can be used (the back-end's reason for the make says so).
function noMasterYetWords(view, r) {
  const words = r && !r.to_target_reason ? WORDS.noMasterTargetChosen : WORDS.noMasterYet;
  return view === "tracks" ? words.replace(/ on Tracks$/, "") : words;
}

// What the progress area says. `v` holds what the views report: makeShare, runningLine, exportRunning,
// applyProgress, applyOutcome, exportOutcome, movePending, moveWords, the view shown, and the clocks
// nowWall/nowMono.
// Returns {dot, sentence, detail, time, fill (0..1 or null), warn, strips, told}; `told` is the failure's own text
// when the area says one (the back-end's error cell then gives way to it).
function progressFor(r, v) {
  const n = trackCount(r);
  const made = num(r.made) || 0;
  const out = { dot: "busy", sentence: "", detail: "", time: "", fill: null, warn: false, strips: false, told: null };
  const since = (ms) => secondsSince(ms, v.nowWall, v.nowMono);
  if (r.making) {
    const detail = [];
    const what = (num(r.running) || 0) > 1 ? r.busy_what : v.runningLine;
    if (what) detail.push(what);
    if (n > 1) detail.push(`${made} of ${n} made`);
    const left = timeLeftWords(r.queue_remaining_s);
    if (left) detail.push(left);
    return Object.assign(out, { sentence: WORDS.making, detail: detail.join(" · "),
      time: durationWords(r.queue_seconds), fill: num(v.makeShare), strips: true });
  }
  const running = v.exportRunning;
  if (running) {
    const written = num(running.written) || 0;
    const planned = num(running.planned) || 0;
    return Object.assign(out, { sentence: WORDS.writing,
      detail: planned > 0 ? `${written} of ${planned}` : `${written} file${plural(written)} written so far`,
      time: durationWords(since(running.since_ms)), fill: planned > 0 ? Math.min(1, written / planned) : null });
  }
  const applying = v.applyProgress;
  if (applyRunning(r) || applying) {
    const elapsed = applying ? since(applying.since_ms) : null;
    return Object.assign(out, { sentence: WORDS.applying,
      detail: (applying && applying.words) || v.moveWords || "",
      time: durationWords(elapsed === null ? r.busy_seconds : elapsed) });
  }
  if (r.busy) {
    return Object.assign(out, { sentence: r.busy_what || "", time: durationWords(r.busy_seconds) });
  }
  const masters = mastersExist(r);
  const applied = v.applyOutcome;
  const exported = v.exportOutcome;
  out.dot = "ready";
  // Whatever found it (the make, a load, an apply, a move of the selection, a check or an export), a failed
  // track is what the person must deal with next, and the way out is the blocker's.
  const failed = failedWords(r);
  if (failed) {
    return Object.assign(out, { sentence: v.view === "tracks" ? failed.replace(/ on Tracks$/, "") : failed, warn: true });
  }
  if (masters) {
    if (applied && applied.failed) {
      return Object.assign(out, { sentence: applied.failed, warn: true, told: applied.error ?? null });
    }
    if (v.movePending) return Object.assign(out, { sentence: WORDS.notApplied, detail: v.moveWords || "" });
    if (r.provisional) return Object.assign(out, { sentence: WORDS.provisional });
    if (applied && (!exported || (num(applied.at_ms) || 0) > (num(exported.at_ms) || 0))) {
      return Object.assign(out, { sentence: WORDS.applied, detail: applied.words || "",
        time: num(applied.seconds) === null ? "" : `in ${applied.seconds.toFixed(1)} s` });
    }
  }
  if (exported) {
    if (exported.failed) {
      return Object.assign(out, { sentence: WORDS.exportFailed, detail: exported.error || "", warn: true,
        told: exported.error ?? null });
    }
    const files = Array.isArray(exported.files) ? exported.files.length : num(exported.files) || 0;
    return Object.assign(out, { sentence: `${files} file${plural(files)} written`,
      detail: exported.folder ? `in “${exported.folder}”` : "",
      time: num(exported.seconds) === null ? "" : `in ${exported.seconds.toFixed(1)} s`, fill: 1 });
  }
  if (masters) {
    const note = r.queue_note ? [r.queue_note] : [];
    if (n > 1) {
      if (made >= n) {
        return Object.assign(out, { sentence: WORDS.mastersReady,
          detail: [`${n} of ${n} made in ${durationWords(r.queue_seconds)}`, ...note].join(" · ") });
      }
      return Object.assign(out, { sentence: `${made} of ${n} masters made`, detail: note.join(" · ") });
    }
    return Object.assign(out, { sentence: WORDS.masterReady,
      detail: [`made in ${durationWords(r.analysis_seconds)}`, ...note].join(" · ") });
  }
  return Object.assign(out, { dot: "idle", sentence: n > 0 ? noMasterYetWords(v.view, r) : WORDS.noTracks });
}

// ---- The window's states and the views' gates ----
function windowState(r) {
  if (r.exporting) return "exporting";
  if (r.making) return "making";
  if ((num(r.made) || 0) > 0 || r.has_master) return "made";
  return "idle";
}
function mastersExist(r) {
  return Boolean(r.has_master || (num(r.made) || 0) > 0 || (r.tracks || []).some((t) => t && t.analysed));
}
// A made track whose row carries an error: the back-end refused its own file since its master was made (an
// apply found the file changed or unreadable). Only a new make of its master can mend that.
function needsRemake(row) {
  return Boolean(row && row.state === "done" && row.error);
}
function remakeNeeded(r) {
  return (r.tracks || []).some(needsRemake);
}
function shownNeedsRemake(r) {
  return needsRemake((r.tracks || [])[r.focused]);
}
// A failed track stops the way to Sound and Export until it is removed (its file could not be read, or changed
// since its analysis); the back-end's blocker says so and names it.
function anyFailed(r) {
  return (r.tracks || []).some((t) => t && t.state === "failed");
}
function failedWords(r) {
  return anyFailed(r) ? r.to_target_reason || r.to_work_reason || "" : "";
}
function applyRunning(r) {
  return Boolean(r.busy && String(r.busy_what || "").includes("applying"));
}
function soundReachable(r) {
  const n = trackCount(r);
  return n > 0 && (num(r.made) || 0) >= n && !r.making && !anyFailed(r);
}
function exportReachable(r) {
  return soundReachable(r) && mastersExist(r) && !movePending() && !r.provisional && !applyRunning(r);
}
function tracksStepDone(r) {
  const n = trackCount(r);
  return n > 0 && (num(r.made) || 0) >= n && !r.making && !r.exporting && !remakeNeeded(r) && !anyFailed(r);
}
function soundStepDone(r) {
  return mastersExist(r) && !movePending() && !r.provisional && !applyRunning(r) && !r.making && !anyFailed(r);
}
function stepReason(which) {
  const r = mainFrame.readout;
  if (which === "tracks") {
    return (num(r.made) || 0) > 0 || r.state === "making" ? r.to_work_reason || "" : noMasterYetWords("", r);
  }
  if (movePending()) return notAppliedReason(moveWords(), shownNeedsRemake(r));
  if (mastersExist(r) && r.provisional) return WORDS.provisional;
  if (applyRunning(r)) return WORDS.applyingReason;
  return adjustReason() || "";
}
function reachable(which) {
  if (which === "sound") return soundReachable(mainFrame.readout);
  if (which === "release") return exportReachable(mainFrame.readout);
  return true;
}
function gateReason() {
  return soundReachable(mainFrame.readout) ? stepReason("sound") : stepReason("tracks");
}

// ---- Small DOM helpers ----
function byId(id) {
  return document.getElementById(id);
}
function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}
function setHover(el, text) {
  if (el && el.getAttribute("title") !== text) el.setAttribute("title", text);
}
function show(el, visible) {
  if (el && el.hidden === visible) el.hidden = !visible;
}

// ---- The bridge ----
function invoke(name, args) {
  return native.invoke(name, args === undefined ? {} : args).catch((error) => {
    throw typeof error === "string" ? error : String(error && error.message ? error.message : error);
  });
}
function listen(event, handler) {
  return native.listen(event, handler);
}
// An event that draws on the snapshot waits for the page's first one: a page that comes back is sent such
// events again as soon as it has asked for that snapshot, and they may arrive before its answer.
const earlyEvents = [];
function listenDrawn(event, handler) {
  return listen(event, (payload) => {
    if (mainFrame.started) handler(payload);
    else earlyEvents.push(() => handler(payload));
  });
}
function pick(options) {
  return native.pick(options);
}

// ---- The log ----
function log(line) {
  const text = String(line);
  mainFrame.logNumber += 1;
  const entry = `${clockTime(new Date())} ${text}`;
  logRecord.push(entry);
  mainFrame.logShown.unshift(entry);
  if (mainFrame.logShown.length > kLogShown) mainFrame.logShown.length = kLogShown;
  invoke("js_log", { line: `#${mainFrame.logNumber} ${text}` }).catch(() => {});
  if (!mainFrame.logDirty) {
    mainFrame.logDirty = true;
    queueMicrotask(writeLog);
  }
}
function writeLog() {
  mainFrame.logDirty = false;
  setText(byId("log-lines"), mainFrame.logShown.join("\n"));
}
function setDrawer(open, cause) {
  if (open === mainFrame.drawerOpen) return;
  mainFrame.drawerOpen = open;
  const drawer = byId("log-drawer");
  drawer.classList.toggle("opening", open);
  show(drawer, open);
  byId("log-button").setAttribute("aria-expanded", String(open));
  log(`log drawer: ${open ? "opened" : "closed"} (${cause})`);
}
function copyLog() {
  const text = logRecord.join("\n");
  const lines = logRecord.filter((l) => l.trim() !== "").length;
  invoke("copy_text", { text }).then(() => log(`log: ${lines} lines copied`), (e) => pageFailure(`copy: ${e}`));
}

// ---- Failures and the explanation line ----
function pageFailure(message) {
  const text = String(message);
  log(text);
  mainFrame.failureText = text;
  mainFrame.failureState = windowState(mainFrame.readout);
  mainFrame.actionSentence = text;
  mainFrame.actionRuns = null;
  drawFailure();
  drawExplanation();
}
function drawFailure() {
  const line = byId("failure-line");
  setText(line, mainFrame.failureText);
  setHover(line, mainFrame.failureText);
  show(line, mainFrame.failureText !== "");
}
// The last action's sentence. One that says the action's work runs (`runs` given) is taken down as soon as
// `runs` answers false, whether the work ended well or not.
function explainAction(sentence, runs = null) {
  mainFrame.actionSentence = sentence ? String(sentence) : "";
  mainFrame.actionRuns = mainFrame.actionSentence && typeof runs === "function" ? runs : null;
  drawExplanation();
}

// The sentence an element speaks: its explanation attribute, else its hover, else its nearest ancestor's.
// Nothing inside a hidden view, and the explanation line never speaks of itself.
function sentenceOf(el) {
  if (!el || !el.closest || el.closest("#explain-line, .explain-row")) return "";
  const hiddenView = el.closest(".view");
  if (hiddenView && hiddenView.hidden) return "";
  for (let at = el; at && at !== document.documentElement; at = at.parentElement) {
    const said = at.getAttribute("data-explain") || at.getAttribute("title");
    if (said) return said;
  }
  return "";
}
// Disabled controls take no pointer events: the one whose box holds the point speaks for the element under it.
function controlAt(x, y) {
  const under = document.elementFromPoint(x, y);
  if (!under) return null;
  const disabled = under.querySelectorAll ? under.querySelectorAll(":disabled, [aria-disabled='true']") : [];
  for (const el of disabled) {
    const box = el.getBoundingClientRect();
    if (box.width > 0 && x >= box.left && x <= box.right && y >= box.top && y <= box.bottom) return el;
  }
  return under;
}
function readHover() {
  if (mainFrame.spokeLast === "keyboard") {
    const focused = document.activeElement;
    mainFrame.hoverSentence = focused && focused !== document.body ? sentenceOf(focused) : "";
  } else {
    const at = mainFrame.pointerAt;
    mainFrame.hoverSentence = at ? sentenceOf(controlAt(at.x, at.y)) : "";
  }
}
function drawExplanation() {
  const line = byId("explain-line");
  if (!line) return;
  if (mainFrame.actionRuns && !mainFrame.actionRuns()) {
    mainFrame.actionSentence = "";
    mainFrame.actionRuns = null;
  }
  const text = mainFrame.hoverSentence || mainFrame.readout.busy_reason || mainFrame.actionSentence || "";
  setText(line, text);
  setHover(line, text);
}

// ---- Snapshots ----
function takeSnapshot(next) {
  if (!next || typeof next.seq !== "number" || next.seq <= mainFrame.highestSeq) return;
  const prev = mainFrame.readout;
  mainFrame.highestSeq = next.seq;
  exportNoteSnapshot(prev, next);
  mainFrame.readout = next;
  if (!mastersExist(next) || next.making) mainFrame.soundAcknowledged = false;
  render();
  const line = fileLine(next);
  if (line && next.file !== mainFrame.loggedFile) {
    mainFrame.loggedFile = next.file;
    log(line);
  }
}
function followTransition(next) {
  if (!next || typeof next.seq !== "number" || next.seq <= mainFrame.transitionSeq) return;
  const prev = mainFrame.transitionPrev || EMPTY_READOUT;
  mainFrame.transitionSeq = next.seq;
  mainFrame.transitionPrev = next;
  if (prev.seq >= 0 && prev.state !== next.state) {
    log(`state: ${prev.state} → ${next.state}`);
    hideReplaceQuestion();
  }
  soundFollowSnapshot(prev, next);
}
function receive(next) {
  takeSnapshot(next);
  followTransition(next);
}

// ---- render ----
function render() {
  const state = windowState(mainFrame.readout);
  if (mainFrame.failureText && mainFrame.failureState !== state) {
    if (mainFrame.actionSentence === mainFrame.failureText) mainFrame.actionSentence = "";
    mainFrame.failureText = "";
    mainFrame.failureState = null;
    drawFailure();
  }
  renderProgress();
  renderTracks();
  renderExportNames();
  renderSound();
  renderExportFiles();
  renderTabs();
  renderKeySlot();
  renderPositions();
  readHover();
  drawExplanation();
  keepPage();
}

function renderProgress() {
  const p = progressFor(mainFrame.readout, {
    makeShare: makeShare(), runningLine: runningLine(), exportRunning: exportRunning(),
    applyProgress: applyProgress(), applyOutcome: applyOutcome(), exportOutcome: exportOutcome(),
    movePending: movePending(), moveWords: moveWords(), view: mainFrame.view, nowWall: Date.now(),
    nowMono: performance.now(),
  });
  const area = byId("progress");
  if (area.dataset.dot !== p.dot) area.dataset.dot = p.dot;
  area.classList.toggle("warn", p.warn);
  setText(byId("progress-sentence"), p.sentence);
  setHover(byId("progress-sentence"), p.sentence);
  setText(byId("progress-detail"), p.detail);
  setHover(byId("progress-detail"), p.detail);
  const time = byId("progress-time");
  setText(time, p.time);
  setHover(time, timingRecord() || "");
  const fillBox = byId("progress-fill");
  show(fillBox, p.fill !== null && p.fill > 0);
  if (p.fill !== null) byId("progress-fill-bar").style.width = `${Math.round(Math.min(1, p.fill) * 1000) / 10}%`;
  drawStrips(p.strips ? firstRunningPeaks() : null);
  // While something runs the time cell counts on between snapshots.
  if (p.dot === "busy" && !mainFrame.ticker) mainFrame.ticker = setInterval(renderProgress, 1000);
  if (p.dot !== "busy" && mainFrame.ticker) {
    clearInterval(mainFrame.ticker);
    mainFrame.ticker = 0;
  }
  // The back-end's error stands in its own cell, unless the failure the progress area says is that error.
  const error = byId("error-line");
  const shown = mainFrame.readout.error && mainFrame.readout.error !== p.told ? mainFrame.readout.error : "";
  const errorText = shown ? `error: ${shown}` : "";
  setText(error, errorText);
  setHover(error, errorText);
  show(error, errorText !== "");
}

// The two small strips: the first running track's source and, over it, its master as far as it got.
function drawStrips(peaks) {
  const box = byId("progress-strips");
  const source = peaks && (peaks.source || (peaks.channels ? peaks : null));
  show(box, Boolean(source));
  if (!source) {
    mainFrame.stripKey = "";
    return;
  }
  const master = peaks.master || null;
  const theme = document.documentElement.getAttribute("data-theme");
  const key = [theme, source.bins, master ? master.bins : 0, peaks.share, peaks.path].join("|");
  if (key === mainFrame.stripKey) return;
  mainFrame.stripKey = key;
  const style = getComputedStyle(document.documentElement);
  const share = num(peaks.share) === null ? 1 : Math.min(1, Math.max(0, peaks.share));
  const lanes = [[byId("progress-strip-a"), source, "--wave", 1],
                 [byId("progress-strip-b"), master || source, "--accent-fill", share]];
  for (const [canvas, data, colour, reach] of lanes) {
    const w = canvas.clientWidth || 48;
    const h = canvas.clientHeight || 10;
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext("2d");
    g.clearRect(0, 0, w, h);
    g.fillStyle = style.getPropertyValue(colour).trim() || style.getPropertyValue("--fg-2").trim();
    const end = w * reach;
    for (const c of MorvaWaves.envelopeColumns(data, data.frames, w, h, 0)) {
      if (c.x < end) g.fillRect(c.x, c.y, 1, c.h);
    }
  }
}

function tabDone(which) {
  const r = mainFrame.readout;
  if (which === "tracks") {
    return trackCount(r) > 0 && (num(r.made) || 0) === trackCount(r) && !r.making && !remakeNeeded(r) &&
      !anyFailed(r);
  }
  if (which === "sound") return mainFrame.soundAcknowledged && soundStepDone(r);
  return !r.exporting && lastExportOk() && exportCurrent();
}
function tabReason(which) {
  const r = mainFrame.readout;
  if (which === "tracks") return r.exporting ? r.busy_reason || "" : "";
  if (which === "sound") return r.busy_reason || adjustReason() || "";
  if (r.busy_reason) return r.busy_reason;
  return exportReason() === WORDS.masterNotMade ? WORDS.masterNotMade : "";
}
function renderTabs() {
  for (const which of VIEWS) {
    const tab = byId(`tab-${which}`);
    const lamp = tab.querySelector(".lamp");
    const locked = which !== mainFrame.view && !reachable(which);
    const done = !locked && tabDone(which);
    const state = locked ? "ring" : done ? "done" : which === mainFrame.view ? "here" : "ring";
    const was = lamp.dataset.lamp;
    if (was !== state) {
      lamp.dataset.lamp = state;
      lamp.className = `lamp ${state}${state === "done" && was ? " turned" : ""}`;
    }
    tab.setAttribute("aria-selected", String(which === mainFrame.view));
    tab.setAttribute("aria-disabled", String(locked));
    tab.classList.toggle("locked", locked);
    setHover(tab, locked ? gateReason() : done ? WORDS.done[which] : tabReason(which));
  }
}

// The one key: which of the six buttons shows on the shown view, its state and the reason beside it.
function keyFor() {
  const r = mainFrame.readout;
  if (mainFrame.view === "tracks") {
    if (r.making) {
      const off = stopAsked();
      return { id: "key-stop", words: stopButtonWords() || WORDS.stop, off, reason: off ? r.busy_reason || "" : "" };
    }
    if (tracksStepDone(r)) return { id: "key-next", words: WORDS.next.tracks, off: false, reason: "" };
    const reason = r.to_target_reason || r.busy_reason || "";
    return { id: "key-make", words: WORDS.make, off: Boolean(r.busy || r.to_target_reason), reason };
  }
  if (mainFrame.view === "sound") {
    if (soundStepDone(r)) return { id: "key-next", words: WORDS.next.sound, off: false, reason: "" };
    return { id: "key-apply", words: WORDS.apply, off: !applyEnabled(), reason: "", hover: applyHover() };
  }
  if (exportCurrent() && lastExportOk()) {
    const reason = r.busy_reason || "";
    return { id: "key-finder", words: WORDS.finder, off: reason !== "", reason };
  }
  const reason = exportReason() || "";
  return { id: "key-export", words: WORDS.export, off: reason !== "", reason };
}
function renderKeySlot() {
  const key = keyFor();
  for (const button of byId("key-slot").children) show(button, button.id === key.id);
  const button = byId(key.id);
  setText(button, key.words);
  if (button.disabled !== key.off) button.disabled = key.off;
  setHover(button, key.hover !== undefined ? key.hover : key.off ? key.reason : "");
  const reason = byId("key-reason");
  setText(reason, key.off ? key.reason : "");
  setHover(reason, key.off ? key.reason : "");
  const back = byId("key-back");
  const backWords = WORDS.back[mainFrame.view] || "";
  setText(back, backWords);
  show(back, backWords !== "");
}

// ---- Views ----
function showView(next, cause) {
  if (!VIEWS.includes(next) || next === mainFrame.view) return;
  const before = mainFrame.view;
  stopPreview();
  dropPreview();
  if (before === "sound" && next === "release" && soundStepDone(mainFrame.readout) &&
      ["the next button", "the tab", "the menu"].includes(cause)) {
    mainFrame.soundAcknowledged = true;
  }
  mainFrame.actionSentence = "";
  mainFrame.actionRuns = null;
  mainFrame.hoverSentence = "";
  mainFrame.view = next;
  // The window carries the view it shows, first of everything that names a view (a snapshot reads it there).
  byId("window").dataset.view = next;
  for (const name of VIEWS) {
    const section = byId(`view-${name}`);
    show(section, name === mainFrame.view);
    section.classList.remove("entering");
  }
  const section = byId(`view-${mainFrame.view}`);
  if (["the tab", "the next button", "the back button", "the mode chip"].includes(cause) && clickedByPointer()) {
    void section.offsetWidth;
    section.classList.add("entering");
  }
  log(`view: ${before} → ${mainFrame.view} (${cause})`);
  renderKeySlot();
  renderTabs();
  renderProgress();
  section.focus({ preventScroll: true });
  if (mainFrame.view === "sound") {
    renderSound();
    renderPositions();
  } else if (mainFrame.view === "tracks") {
    renderTracks();
  }
  drawExplanation();
  keepPage();
}
// True while a click made with the pointer (not the keyboard's activation) is being handled.
function clickedByPointer() {
  const e = window.event;
  return Boolean(e && e.type === "click" && e.detail > 0);
}
function askView(next, cause) {
  if (!VIEWS.includes(next)) return;
  if (next !== mainFrame.view && !reachable(next)) {
    log(`gate: ${cause} to ${next} refused — ${gateReason()}`);
    return;
  }
  showView(next, cause);
}

// ---- Keyboard ----
function playEnabled() {
  return Boolean(mainFrame.readout.has_master && !mainFrame.readout.to_work_reason && !mainFrame.readout.making);
}
function onKey(e) {
  mainFrame.spokeLast = "keyboard";
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const focused = document.activeElement;
  if (e.key === "Escape") {
    if (mainFrame.drawerOpen) {
      setDrawer(false, "Esc");
    } else {
      stopPreview();
      log("Esc: the sound stopped");
    }
    e.preventDefault();
    return;
  }
  if ((e.key === "ArrowUp" || e.key === "ArrowDown") && mainFrame.view === "tracks" && focused &&
      focused.closest && focused.closest("#view-tracks [role='listbox'], #view-tracks #track-list")) {
    if (!mainFrame.readout.busy_reason) stepTrack(e.key === "ArrowUp" ? -1 : 1, "keyboard");
    e.preventDefault();
    return;
  }
  if (e.key === " " && mainFrame.view === "sound" &&
      (!focused || focused === document.body || focused === byId("view-sound"))) {
    e.preventDefault();
    if (!playEnabled()) return;
    const was = previewPlaying();
    togglePlay();
    if (was) log("Space: the sound stopped");
    else if (previewPlaying()) log("Space: playing");
  }
}

// ---- Start-up ----
function putWords() {
  setText(byId("product"), WORDS.product);
  for (const which of VIEWS) setText(byId(`tab-${which}`).querySelector(".tab-name"), WORDS.tabs[which]);
  setText(byId("settings-button"), WORDS.settings);
  setText(byId("log-button"), WORDS.log);
  const mac = /Mac/i.test(navigator.platform || navigator.userAgent || "");
  setHover(byId("log-button"), fill(WORDS.logHover, mac ? "Cmd" : "Ctrl"));
  setText(byId("log-head-title"), WORDS.log);
  setText(byId("log-copy"), WORDS.copy);
}

function wire() {
  for (const which of VIEWS) {
    byId(`tab-${which}`).addEventListener("click", () => askView(which, "the tab"));
  }
  byId("key-next").addEventListener("click", () => {
    const key = keyFor();
    if (key.id !== "key-next" || key.off) return;
    showView(mainFrame.view === "tracks" ? "sound" : "release", "the next button");
  });
  byId("key-back").addEventListener("click", () => {
    if (mainFrame.view === "sound") showView("tracks", "the back button");
    else if (mainFrame.view === "release") showView("sound", "the back button");
  });
  byId("key-make").addEventListener("click", () => makeMasters());
  byId("key-apply").addEventListener("click", () => applyMove());
  byId("key-export").addEventListener("click", () => runExport());
  byId("key-finder").addEventListener("click", () => showInFolder());
  // Stopping must not wait for the button's release: it acts on the press, or on keyboard activation.
  const stop = byId("key-stop");
  stop.addEventListener("pointerdown", (e) => {
    if (e.button === 0 && !stop.disabled) stopRelease("press");
  });
  stop.addEventListener("click", (e) => {
    if (e.detail === 0 && !stop.disabled) stopRelease("keyboard");
  });
  byId("settings-button").addEventListener("click", () => {
    invoke("open_settings").catch((e) => log(`settings: ${e}`));
  });
  byId("log-button").addEventListener("click", () => setDrawer(!mainFrame.drawerOpen, "the button"));
  byId("log-copy").addEventListener("click", copyLog);

  document.addEventListener("keydown", onKey);
  document.addEventListener("pointermove", (e) => {
    mainFrame.spokeLast = "pointer";
    mainFrame.pointerAt = { x: e.clientX, y: e.clientY };
    readHover();
    drawExplanation();
  });
  document.documentElement.addEventListener("pointerleave", () => {
    mainFrame.pointerAt = null;
    readHover();
    drawExplanation();
  });
  document.addEventListener("focusin", () => {
    if (mainFrame.spokeLast === "keyboard") {
      readHover();
      drawExplanation();
    }
  });

  window.addEventListener("error", (e) => log(`js error: ${e.message} (${e.filename}:${e.lineno})`));
  window.addEventListener("unhandledrejection", (e) => {
    const reason = e.reason;
    log(`js rejection: ${reason && reason.message ? reason.message : String(reason)}`);
  });
  window.addEventListener("focus", () => log("focus: the window gained focus"));
  window.addEventListener("blur", () => log("focus: the window lost focus"));
  document.addEventListener("visibilitychange", () => log(`focus: visibility ${document.visibilityState}`));
  document.addEventListener("morva-theme:change", (e) => {
    const d = e.detail || {};
    log(`theme: ${d.before || "—"} → ${d.theme} (${d.choice}; ${d.why})`);
    mainFrame.stripKey = "";
    render();
  });
}

// ---- What the page keeps across its own reload ----
// A page whose web process ended is loaded again in the same view: what only the page knows (the view shown,
// the last apply's account, the Export view's choices and its account of the export) is kept in the view's
// session storage, which outlives the web process (the program keeps everything else, and sends the page's
// events again).
const kKeptKey = "morva-page";
function keptPage() {
  try {
    const text = window.sessionStorage.getItem(kKeptKey);
    const kept = text ? JSON.parse(text) : null;
    return kept && typeof kept === "object" ? kept : null;
  } catch {
    return null;
  }
}
function keepPage() {
  if (!mainFrame.keeping) return;
  const text = JSON.stringify({ view: mainFrame.view, soundAcknowledged: mainFrame.soundAcknowledged,
    centre: soundView.centreOpen, sound: soundKept(), export: exportKept() });
  if (text === mainFrame.keptText) return;
  mainFrame.keptText = text;
  try {
    window.sessionStorage.setItem(kKeptKey, text);
  } catch (e) {
    log(`the page's own state was not kept: ${e}`);
  }
}
// Once the first snapshot is drawn: the view the page showed, if it may still be shown (when the masters
// were made while the page was gone, the Sound view they opened stands).
function comeBack(kept) {
  const openedAnew = soundView.centreOpen && !kept.centre;
  if (!openedAnew && VIEWS.includes(kept.view) && kept.view !== mainFrame.view && reachable(kept.view)) {
    showView(kept.view, "the page came back");
  }
  if (kept.soundAcknowledged && soundStepDone(mainFrame.readout)) mainFrame.soundAcknowledged = true;
  askPlannedNames();
  render();
}

async function startPage() {
  initTracks();
  initSound();
  initExport();
  putWords();
  wire();
  listen("readout", takeSnapshot);
  listen("readout", followTransition);
  listen("show-view", (payload) => {
    const which = typeof payload === "string" ? payload : payload && payload.view;
    if (VIEWS.includes(which)) askView(which, "the menu");
  });
  listen("toggle-log", () => setDrawer(!mainFrame.drawerOpen, "the menu"));
  // The frame's own parts until the first snapshot draws everything.
  renderProgress();
  renderTabs();
  renderKeySlot();
  MorvaTheme.loaded.catch((e) => log(`theme: not read (${e}); dark`));
  await startUp();
}

// The start-up lines come in a fixed order: the page's size, the first snapshot drawn, then "ready".
async function startUp() {
  const width = window.innerWidth;
  const height = window.innerHeight;
  try {
    const frame = await invoke("page_size", { width, height });
    const [frameWidth, frameHeight] = Array.isArray(frame) ? frame : [null, null];
    log(`window: the page was ${width} × ${height}; the window's own frame takes ` +
      `${frameWidth} × ${frameHeight} px; the page's minimum is ${kPageMinimum}`);
  } catch (e) {
    log(`window: the page's size was not taken: ${e}`);
  }
  // Read once the page may paint (the first touch of the storage waits on WebKit's storage process), and
  // before the first snapshot is drawn.
  mainFrame.cameBack = keptPage();
  if (mainFrame.cameBack) {
    exportRestore(mainFrame.cameBack.export || {});
    soundRestore(mainFrame.cameBack.sound || {});
    // The masters were made before: their centre opens again where the page was, not on Sound.
    soundView.openQuietly = Boolean(mainFrame.cameBack.centre);
  }
  try {
    const first = await invoke("readout");
    receive(first);
    if (mainFrame.cameBack) comeBack(mainFrame.cameBack);
    mainFrame.firstSnapshotTaken(first);
  } catch (e) {
    log(`readout: ${e}`);
    mainFrame.firstSnapshotTaken(null);
  }
  mainFrame.started = true;
  mainFrame.keeping = true;
  keepPage();
  for (const early of earlyEvents.splice(0)) early();
  log(`ready; dialog plugin ${typeof native.pick === "function" ? "present" : "MISSING (use drag and drop)"}`);
}

if (typeof document !== "undefined") document.addEventListener("DOMContentLoaded", startPage);
