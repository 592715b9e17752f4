// The Tracks view: the track list (adding, ordering, removing, the track on screen), the target (mode,
// profile, reference) and the make of the masters, whose progress each row shows. Every decision is the
// back-end's: the view draws the snapshot and sends commands, and never changes the list itself.

const TRACKS_WORDS = Object.freeze({
  title: "Tracks",
  targetTitle: "Target",
  columns: ["#", "track", "loudness, LUFS", "state", ""],
  order: "The order here is the release's track order, and the track numbers in the metadata come from it. " +
    "One track is a release of one.",
  drop: "Drop unmastered tracks here, or choose files… or choose a folder…",
  dropSlim: "Drop unmastered tracks here, or",
  dropEmpty: "Drop the tracks you want to master",
  formats: "WAV, AIFF, AIFF-C or FLAC · 16/24/32-bit · any sample rate · mono or stereo",
  reference: "A reference track: the master takes its loudness and its tone balance. " +
    "It does not copy how the track was produced.",
  vinyl: "Vinyl is a premaster, not a finished vinyl master. It narrows the low end and holds a level a lathe can " +
    "take; the cutting engineer still cuts the lacquer, and that is where a vinyl release should still go.",
  switching: "switching to a track can take a moment the first time",
  flagged: "not among the tracks to make: Brindlow cannot read this file",
  stations: [["Tracks", "add them, choose a target"], ["Sound", "listen, adjust"], ["Export", "write the files"]],
  chooseFiles: "choose files…",
  chooseFolder: "choose a folder…",
  or: " or ",
  removeAll: "remove every track",
  remove: "remove",
  keep: "keep",
  up: "↑",
  down: "↓",
  needsReference: "choose a reference track to use one",
  notInReferenceMode: "not used in the reference mode",
  chooseReference: "choose a reference…",
  clear: "clear",
  referenceLabel: "reference",
  profileLabel: "profile",
  none: "none",
  making: "the masters are being made; the rest of the window waits until they are",
  audioFilter: "audio",
});

const TRACKS_MODES = Object.freeze([
  ["profile", "profile"], ["reference", "reference"], ["profile+reference", "profile + reference"],
]);
const TRACKS_PROFILES = Object.freeze([
  ["", "—"],
  ["streaming", "Streaming — −14 LUFS, for Spotify and Apple"],
  ["club", "Club — −9 LUFS, loud, with the clipper"],
  ["vinyl", "Vinyl — −13.7 LUFS, the low end narrowed, for the cutting engineer"],
]);
const TRACKS_STATIONS = Object.freeze(["listening", "shaping the tone", "setting the loudness", "checking the peaks"]);
const TRACKS_STAGE_STATION = Object.freeze({
  "corrective shelf": 1, "multiband": 1, "matching the reference": 1, "low-band width": 1,
  "clipper": 2, "limiter": 2, "choosing the gain": 2,
  "waveform": 3,
});
const kTracksStationCount = 4;         // progress runs from 0 to 4: one unit per station
const kTracksLoudnessStation = 2;      // "setting the loudness": the strip's master starts to show here
const kTracksStripCap = 2 / 3;         // the master's share of a running strip never passes this
const kTracksReferenceNameMax = 24;    // a reference's name in the target's further lines, at most
const kTracksPromiseDb = 0.3;          // the planner's per-track tolerance, as the release hover names it

// ---- pure functions (no document, no state) ----

function tracksExtensionOf(path) {
  const name = String(path).split(/[\\/]/).pop() || "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

function tracksBaseName(path) {
  if (path === null || path === undefined) return "";
  const parts = String(path).split(/[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : String(path);
}

// What the drop words say for the paths dragged over the window.
function tracksDropWords(paths, extensions) {
  const list = Array.isArray(paths) ? paths : [];
  const readable = new Set((extensions || []).map((e) => String(e).toLowerCase()));
  if (list.length > 0 && list.every((p) => readable.has(tracksExtensionOf(p)))) {
    return list.length === 1 ? "1 track — drop to add it" : `${list.length} tracks — drop to add them`;
  }
  return "a folder — drop to add its tracks";
}

// The station (0..3) of a running row, from its state, its stage and the station it showed last.
function tracksStation(row, last) {
  if (row.state === "reading") return 0;
  const stage = row.stage || "";
  if (stage in TRACKS_STAGE_STATION) return TRACKS_STAGE_STATION[stage];
  if (stage === "starting") return last === undefined || last === null ? 0 : last;
  return last === undefined || last === null ? 0 : last;
}

// A running row's progress (0..4): its station plus, while the limiter sets the loudness, the stage's fraction.
function tracksProgress(station, row) {
  let progress = station;
  if (station === kTracksLoudnessStation && row.stage === "limiter" && typeof row.fraction === "number" &&
      Number.isFinite(row.fraction)) {
    progress += Math.min(Math.max(row.fraction, 0), 1);
  }
  return progress;
}

// The share of a strip's width the master covers: none while listening or shaping the tone, then
// (progress − 1) / 3 up to two thirds, all of it once made.
function tracksStripShare(state, station, progress) {
  if (state === "done") return 1;
  if (station < kTracksLoudnessStation) return 0;
  return Math.min(Math.max((progress - 1) / 3, 0), kTracksStripCap);
}

// The make's share over all tracks: 1 for a made track, a running one's progress / 4, else 0.
function tracksMakeShare(rows, progressOf) {
  if (!rows.length) return null;
  let sum = 0;
  for (const row of rows) {
    if (row.state === "done") sum += 1;
    else if (row.state === "reading" || row.state === "analysing") sum += progressOf(row) / kTracksStationCount;
  }
  return sum / rows.length;
}

// The stop button's words, or null when nothing is being made.
function tracksStopWords(making, running, asked) {
  if (!making) return null;
  if (asked) return running > 1 ? "stopping after the running tracks…" : "stopping after this track…";
  return running > 1 ? `stop after the ${running} tracks that are running` : "stop after this track";
}

// The kind of target, as the Sound view's graph names it.
function tracksTargetKind(mode, profile, reference) {
  const ref = reference ? tracksBaseName(reference) : "";
  if (mode === "reference" && ref) return `${ref}: its loudness, tone and peak ceiling`;
  if (mode === "profile+reference" && ref) return `${profile || "no profile"} + ${ref}`;
  if (ref) return `${profile || "no profile"}; ${ref} is not used`;
  return `${profile || "no profile"}, no reference`;
}

// A name cut to at most `max` characters at a word boundary, without trailing punctuation, with "…".
function tracksShortName(name, max = kTracksReferenceNameMax) {
  const text = String(name);
  if (text.length <= max) return text;
  let cut = text.slice(0, max - 1);
  const space = cut.lastIndexOf(" ");
  if (space > 0) cut = cut.slice(0, space);
  cut = cut.replace(/[\s.,;:!?\-–—_(\[]+$/u, "");
  return `${cut}…`;
}

function tracksCapital(text) {
  const s = String(text || "");
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

// The landing words of a row and their hover.
function tracksLanding(row) {
  let words = "—";
  if (typeof row.landed_lufs === "number") words = `${MorvaFmt.num(row.landed_lufs, 2)} LUFS measured`;
  else if (typeof row.predicted_lufs === "number") words = `${MorvaFmt.num(row.predicted_lufs, 2)} LUFS expected`;
  let hover = words;
  if (typeof row.delta_db === "number") hover += `; ${MorvaFmt.signed(row.delta_db, 2)} dB from the album's level`;
  return { words, hover };
}

// The state cell's words and warning of a row: {words, warn}.
function tracksStateWords(row, making, stopRequested, station) {
  switch (row.state) {
    case "queued":
      if (!making) return { words: "not made yet", warn: "" };
      return { words: stopRequested ? "will not be made (stopped)" : "waiting", warn: "" };
    case "reading":
    case "analysing": {
      let words = TRACKS_STATIONS[station] || TRACKS_STATIONS[0];
      // The clock never breaks from its unit, nor from its dot: a narrow cell wraps before "· 21.0 s" whole.
      if (typeof row.seconds === "number") words += ` \u00b7\u00a0${MorvaFmt.secs(row.seconds).replace(/ s$/, "\u00a0s")}`;
      const warn = [row.error, row.clips].filter((w) => w).join(" ");
      return { words, warn };
    }
    case "done": {
      const extra = [row.adjustments, row.clipper_used ? row.clipper_used_words : ""].filter((w) => w).join(" ");
      // A made track whose file the back-end could no longer use since (an apply found it changed) says so.
      return { words: extra ? `made · ${extra}` : "made", warn: row.error || "" };
    }
    case "failed":
      return { words: "", warn: row.error || "failed" };
    default:
      return { words: String(row.state || ""), warn: "" };
  }
}

// The lines of the release sentence under the list: {lines: [text], hover}, or null when none shows. They are
// plain words even when the album is uneven: that may be meant, so it is said, not flagged as a problem.
function tracksReleaseNote(r) {
  const rows = r.tracks || [];
  const rel = r.release || {};
  if (rows.length <= 1 || !(r.making || mastersExist(r))) return null;
  const made = r.made || 0;
  if (made < rows.length) {
    return { lines: [`${made} of ${rows.length} masters made. The album's level is worked out when every master ` +
      "is made."], hover: "" };
  }
  const lines = [];
  if (rel.sentence) lines.push(MorvaFmt.signs(rel.sentence));
  if (rel.scanning) lines.push("working out the album's level…");
  const spread = typeof rel.spread_db === "number" ? rel.spread_db : null;
  const acceptance = typeof rel.acceptance_db === "number" ? rel.acceptance_db : 0;
  const uneven = spread !== null && spread > acceptance;
  if (spread !== null) {
    lines.push(`The loudest and quietest tracks are ${MorvaFmt.num(spread, 2)} dB apart (a release should stay ` +
      `within ${MorvaFmt.num(acceptance, 1)} dB) — ${uneven ? "more than that" : "OK"}`);
  } else {
    lines.push("How far apart the tracks are is not known yet");
  }
  if (rel.unpredicted > 0) {
    lines.push(`${rel.unpredicted} track${rel.unpredicted > 1 ? "s" : ""} could not be worked out`);
  }
  if (rel.provisional > 0) {
    lines.push("Some levels are expected until you press apply on Sound for that track; the exported files are " +
      "measured.");
  }
  if (uneven) {
    lines.push(`The album is now uneven: ${MorvaFmt.num(spread, 2)} dB between its loudest and quietest track, ` +
      `past the ${MorvaFmt.num(acceptance, 1)} dB a release is expected to hold. That is fine if you meant it — a ` +
      "quiet interlude is a choice — and worth undoing if you did not.");
  }
  let hover = `spread ${spread === null ? "—" : MorvaFmt.num(spread, 2)} against the ` +
    `${MorvaFmt.num(acceptance, 1)} dB acceptance${spread === null ? "" : (uneven ? " ✗" : " ✓")}`;
  hover += `; ${rel.missed_promise || 0} of ${rows.length} track(s) further than ${kTracksPromiseDb} dB ` +
    "(the planner's per-track tolerance) from the album's level";
  if (rel.unpredicted > 0) hover += `; ${rel.unpredicted} could not be predicted`;
  if (rel.provisional > 0) hover += `; ${rel.provisional} prediction(s) provisional`;
  return { lines, hover };
}

// The release cost line and the cache hover, once every master is made.
function tracksReleaseCost(r) {
  const rows = r.tracks || [];
  const rel = r.release || {};
  if (!rows.length || (r.made || 0) < rows.length || r.making) return { words: "", hover: "" };
  let words = "";
  if (rel.nothing_holds) {
    words = `No level within reach keeps these tracks within ${MorvaFmt.num(rel.acceptance_db, 1)} dB of each ` +
      `other, so the album is at ${MorvaFmt.num(rel.target_lufs, 1)} LUFS, the level you asked for.`;
  } else if (rel.moved) {
    words = `You asked for ${MorvaFmt.num(rel.asked_lufs, 1)} LUFS. Some tracks cannot get that loud, so the ` +
      `album is at ${MorvaFmt.num(rel.target_lufs, 1)} LUFS, the loudest level all its tracks reach together.`;
  }
  let hover = "";
  if (typeof rel.cached === "number" && typeof rel.cache_mb === "number") {
    hover = `${rel.cached} of ${rows.length} track(s) still hold their analysis, ${MorvaFmt.num(rel.cache_mb, 1)} ` +
      `MB of a ${MorvaFmt.num(rel.cache_budget_mb, 0)} MB budget; a dropped one is re-analysed when the target ` +
      "changes, rather than re-planned";
  }
  return { words, hover };
}

// The carried-changes note.
function tracksCarriedNote(r) {
  const rows = r.tracks || [];
  const rel = r.release || {};
  if (mastersExist(r)) return "";
  const carried = rel.carried_adjustments || 0;
  if (rows.length > 1 && carried > 0) {
    return `${carried} track${carried > 1 ? "s carry" : " carries"} your changes from before. They are kept: the ` +
      "album's level is chosen from the tracks as they came, and each track's changes are added on top.";
  }
  if (rows.length === 1 && r.adjustments_moved) {
    return `Your changes from before are kept and added to this target: ${r.adjustments}.`;
  }
  return "";
}

// ---- view state ----

// What the Tracks view keeps between snapshots, in one object as the parts keep theirs.
const tracksView = {
  blankProfile: null,    // the profile list's "—" entry, shown while no profile is chosen
  dropWordsShown: "",    // the drop words while files are dragged over the window
  running: new Map(),    // path → {station, progress} while the row runs
  peaks: new Map(),      // path → {source, master} from "track_peaks"
  strips: new Map(),     // path → {canvas, key, shown}
  question: null,        // the display name of the row the remove question stands on
  listKey: "",           // the list's text as last drawn
  lastStates: new Map(), // path → state, to see a row turn done
  justMade: new Set(),
  stopPressed: false,    // a stop was asked from this page and no snapshot has said so yet
  lastTargetLine: "",
  lineDrawn: false,
  wasMaking: false,
  stripSizes: null,      // a ResizeObserver over the strips
  columnsSized: false,   // the landing and state columns have their widths
};

// ---- contract ----

function initTracks() {
  setText(byId("tracks-title"), TRACKS_WORDS.title);
  setHover(byId("tracks-title"), TRACKS_WORDS.order);
  const head = byId("tracks-head").children;
  TRACKS_WORDS.columns.forEach((word, i) => setText(head[i], word));
  setText(byId("tracks-choose-files"), TRACKS_WORDS.chooseFiles);
  setText(byId("tracks-choose-folder"), TRACKS_WORDS.chooseFolder);
  setText(byId("tracks-drop-or"), TRACKS_WORDS.or);
  setText(byId("tracks-formats"), TRACKS_WORDS.formats);
  setText(byId("tracks-remove-all"), TRACKS_WORDS.removeAll);
  const stations = byId("tracks-stations");
  TRACKS_WORDS.stations.forEach(([name, words], i) => {
    const item = document.createElement("li");
    if (i === 0) item.className = "lit";
    const strong = document.createElement("b");
    strong.textContent = name;
    const small = document.createElement("span");
    small.textContent = words;
    item.append(strong, small);
    stations.append(item);
  });
  setText(byId("target-title"), TRACKS_WORDS.targetTitle);
  const modes = byId("target-modes");
  for (const [value, label] of TRACKS_MODES) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "tr-mode";
    button.setAttribute("role", "radio");
    button.dataset.mode = value;
    button.textContent = label;
    modes.append(button);
  }
  setText(byId("target-profile-label"), TRACKS_WORDS.profileLabel);
  const select = byId("target-profile");
  for (const [value, label] of TRACKS_PROFILES) {
    const option = document.createElement("option");
    option.value = value;
    option.textContent = label;
    // The "—" entry only stands for no profile yet: it is never offered, and leaves the list once one is chosen
    // (the drop-down list is the toolkit's own menu, which shows hidden entries).
    if (value === "") {
      option.hidden = true;
      option.disabled = true;
      tracksView.blankProfile = option;
    }
    select.append(option);
  }
  setText(byId("target-reference-label"), TRACKS_WORDS.referenceLabel);
  setText(byId("target-reference-clear"), TRACKS_WORDS.clear);
  setText(byId("target-reference-choose"), TRACKS_WORDS.chooseReference);

  byId("tracks-choose-files").addEventListener("click", tracksChooseFiles);
  byId("tracks-choose-folder").addEventListener("click", tracksChooseFolder);
  byId("tracks-remove-all").addEventListener("click", tracksRemoveAll);
  byId("tracks-list").addEventListener("click", tracksListClick);
  modes.addEventListener("click", tracksModeClick);
  select.addEventListener("change", tracksProfileChange);
  byId("target-reference-choose").addEventListener("click", tracksChooseReference);
  byId("target-reference-clear").addEventListener("click", () => tracksSetReference(null));

  // The shell takes drops natively and sends their paths; the web view's own drop would navigate to the file,
  // so it is cancelled wherever it lands.
  for (const type of ["dragenter", "dragover", "drop"]) window.addEventListener(type, (e) => e.preventDefault());
  listen("drag-enter", (payload) => {
    tracksView.dropWordsShown = tracksDropWords(payload && payload.paths, mainFrame.readout.read_extensions);
    renderTracks();
  });
  listen("drag-leave", () => {
    tracksView.dropWordsShown = "";
    renderTracks();
  });
  listen("drag-drop", (payload) => {
    tracksView.dropWordsShown = "";
    renderTracks();
    const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
    if (paths.length) addTracks(paths);
  });
  listenDrawn("track_peaks", tracksTakePeaks);
}

function addTracks(paths) {
  if (typeof stopPreview === "function") stopPreview();
  if (typeof dropPreview === "function") dropPreview();
  log(`add ${paths.length} path(s)`);
  const had = mastersExist(mainFrame.readout);
  const cost = mainFrame.readout.list_cost || "";
  return invoke("add_tracks", { paths }).then(
    () => tracksReportDiscard("list", had, cost, "tracks added"),
    (error) => pageFailure(`add: ${error}`));
}

function makeMasters() {
  if (mainFrame.readout.busy || mainFrame.readout.to_target_reason) return Promise.resolve();
  tracksDropUnmadePeaks(mainFrame.readout.tracks || []);
  tracksView.stopPressed = false;
  // The sentence stands while the make runs: from the press until a snapshot after the answer says it has
  // ended, made or not.
  let asked = true;
  explainAction(TRACKS_WORDS.making, () => asked || Boolean(mainFrame.readout.making));
  return invoke("make_release").catch((error) => pageFailure(`make the masters: ${error}`)).finally(() => {
    asked = false;
    drawExplanation();
  });
}

function stopRelease(how) {
  const words = stopButtonWords();
  if (words === null || stopAsked()) return Promise.resolve();
  const rows = mainFrame.readout.tracks || [];
  const running = rows.filter(tracksIsRunning).length;
  log(`${words} (${how}; ${running ? `${running} of ${rows.length} running` : "no track running"})`);
  tracksView.stopPressed = true;
  return invoke("stop_release").then(
    (taken) => {
      const t = taken || {};
      log(`stop taken: ${t.running} running (they finish), ${t.queued} queued (they do not start), ${t.made} made`);
    },
    (error) => {
      tracksView.stopPressed = false;
      pageFailure(`stop: ${error}`);
    });
}

function stopButtonWords() {
  return tracksStopWords(Boolean(mainFrame.readout.making), mainFrame.readout.running || 0, stopAsked());
}

function stopAsked() {
  return Boolean(mainFrame.readout.making && (mainFrame.readout.stop_requested || tracksView.stopPressed));
}

// Shows another track: `how` is "keyboard" (↑/↓ on the list), "choice" (the Sound view's drop-down) or
// "button" (the previous and next buttons).
function stepTrack(delta, how) {
  const rows = mainFrame.readout.tracks || [];
  if (!rows.length) return;
  // With no track on screen either step shows the first.
  const current = typeof mainFrame.readout.focused === "number" ? mainFrame.readout.focused : -1;
  const next = current < 0 ? 0 : Math.min(Math.max(current + delta, 0), rows.length - 1);
  if (next === current) return;
  if (how === "keyboard" || how === "choice") {
    const from = how === "choice" ? "the drop-down" : (delta < 0 ? "↑" : "↓");
    log(`the list: ${from} → track ${next + 1} on screen`);
  }
  invoke("focus_track", { index: next }).catch((error) => pageFailure(`focus: ${error}`));
}

function makeShare() {
  if (!mainFrame.readout.making) return null;
  return tracksMakeShare(mainFrame.readout.tracks || [], (row) => tracksRowProgress(row).progress);
}

function runningLine() {
  const row = (mainFrame.readout.tracks || []).find(tracksIsRunning);
  if (!row) return null;
  return `${row.display}: ${TRACKS_STATIONS[tracksRowProgress(row).station]}`;
}

// What the bottom bar's small strips draw: the first running track's source and master peaks and the master's
// share of the width.
function firstRunningPeaks() {
  const row = (mainFrame.readout.tracks || []).find(tracksIsRunning);
  if (!row) return null;
  const peaks = tracksView.peaks.get(row.path);
  if (!peaks) return null;
  const { station, progress } = tracksRowProgress(row);
  return { path: row.path, source: peaks.source || null, master: peaks.master || null,
    share: tracksStripShare(row.state, station, progress) };
}

function targetKind() {
  return tracksTargetKind(mainFrame.readout.target_mode, mainFrame.readout.profile, mainFrame.readout.reference);
}

// ---- progress of running rows ----

function tracksIsRunning(row) {
  return row.state === "reading" || row.state === "analysing";
}

// A running row's station and its highest progress so far (the bar never goes back, though every limiter
// pass restarts its fraction).
function tracksRowProgress(row) {
  const held = tracksView.running.get(row.path);
  if (!tracksIsRunning(row)) return { station: held ? held.station : 0, progress: row.state === "done" ? 4 : 0 };
  return held || tracksFollowRow(row);
}

function tracksFollowRow(row) {
  const held = tracksView.running.get(row.path);
  const station = tracksStation(row, held ? held.station : null);
  const progress = Math.max(held ? held.progress : 0, tracksProgress(station, row));
  const next = { station, progress };
  tracksView.running.set(row.path, next);
  return next;
}

function tracksFollowProgress(rows) {
  const seen = new Set();
  for (const row of rows) {
    if (tracksIsRunning(row)) {
      tracksFollowRow(row);
      seen.add(row.path);
    }
    const before = tracksView.lastStates.get(row.path);
    if (row.state === "done" && before !== undefined && before !== "done") tracksView.justMade.add(row.path);
  }
  for (const path of Array.from(tracksView.running.keys())) if (!seen.has(path)) tracksView.running.delete(path);
  tracksView.lastStates = new Map(rows.map((row) => [row.path, row.state]));
}

// ---- peaks and strips ----

function tracksDropUnmadePeaks(rows) {
  for (const row of rows) {
    if (row.state !== "done" && !tracksIsRunning(row)) {
      tracksView.peaks.delete(row.path);
      tracksForgetStrip(row.path);
    }
  }
}

function tracksTakePeaks(payload) {
  if (!payload || !payload.path || !payload.peaks) return;
  const entry = tracksView.peaks.get(payload.path) || { source: null, master: null };
  if (payload.kind === "master") entry.master = payload.peaks;
  else entry.source = payload.peaks;
  tracksView.peaks.set(payload.path, entry);
  if (payload.kind !== "master") {
    log(`peaks: ${tracksBaseName(payload.path)} read, its waveform shown (${payload.peaks.bins} columns)`);
  }
  renderTracks();
}

function tracksStripFor(row) {
  let strip = tracksView.strips.get(row.path);
  if (!strip) {
    const canvas = document.createElement("canvas");
    canvas.className = "tr-strip appear";
    // Moving the canvas between rebuilt rows must not play its first appearance again.
    canvas.addEventListener("animationend", () => canvas.classList.remove("appear"));
    canvas.dataset.path = row.path;
    strip = { canvas, key: "" };
    tracksView.strips.set(row.path, strip);
    // A strip drawn while the view was hidden had no size: it is painted when it gets one.
    if (typeof ResizeObserver === "function") {
      if (!tracksView.stripSizes) tracksView.stripSizes = new ResizeObserver(tracksRepaintStrips);
      tracksView.stripSizes.observe(canvas);
    }
  }
  return strip;
}

function tracksForgetStrip(path) {
  const strip = tracksView.strips.get(path);
  if (strip && tracksView.stripSizes) tracksView.stripSizes.unobserve(strip.canvas);
  tracksView.strips.delete(path);
}

function tracksRepaintStrips(entries) {
  for (const entry of entries) {
    const path = entry.target.dataset.path;
    const strip = tracksView.strips.get(path);
    const row = (mainFrame.readout.tracks || []).find((t) => t.path === path);
    if (strip && row && strip.canvas.isConnected) tracksPaintStrip(strip, row);
  }
}

function tracksPaintStrip(strip, row) {
  const peaks = tracksView.peaks.get(row.path) || {};
  const { station, progress } = tracksRowProgress(row);
  const share = tracksStripShare(row.state, station, progress);
  const canvas = strip.canvas;
  canvas.dataset.share = String(share);
  canvas.dataset.progress = String(progress);
  const dpr = window.devicePixelRatio || 1;
  const width = Math.round(canvas.clientWidth * dpr);
  const height = Math.round(canvas.clientHeight * dpr);
  const theme = document.documentElement.dataset.theme || "";
  const key = [width, height, theme, peaks.source && peaks.source.bins, peaks.master && peaks.master.bins,
    row.state === "done", share].join("|");
  if (key === strip.key || !width || !height) return;
  strip.key = key;
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, width, height);
  const frames = (peaks.source && peaks.source.frames) || (peaks.master && peaks.master.frames) || 0;
  const style = getComputedStyle(canvas);
  if (peaks.source) {
    ctx.fillStyle = style.getPropertyValue("--wave").trim() || "#8C98A8";
    for (const c of MorvaWaves.envelopeColumns(peaks.source, frames, width, height, 1, dpr)) {
      ctx.fillRect(c.x, c.y, 1, c.h);
    }
  }
  const over = peaks.master || peaks.source;
  const cut = Math.round(width * share);
  if (over && cut > 0) {
    ctx.fillStyle = style.getPropertyValue("--accent-fill").trim() || "#F0A23B";
    for (const c of MorvaWaves.envelopeColumns(over, frames, width, height, 1, dpr)) {
      if (c.x < cut) ctx.fillRect(c.x, c.y, 1, c.h);
    }
  }
}

// ---- drawing ----

function renderTracks() {
  const r = mainFrame.readout;
  const rows = r.tracks || [];
  const flagged = r.flagged || [];
  const busyReason = r.busy_reason || "";
  // A make started from anywhere drops the waveforms of the rows it will make again.
  if (r.making && !tracksView.wasMaking) tracksDropUnmadePeaks(rows);
  tracksView.wasMaking = Boolean(r.making);
  tracksFollowProgress(rows);
  if (!r.making) tracksView.stopPressed = false;
  if (tracksView.question !== null && (busyReason || !r.remove_cost ||
      !rows.some((row) => row.display === tracksView.question))) {
    tracksView.question = null;
  }
  const listed = rows.length + flagged.length > 0;
  byId("tracks-head").hidden = !listed;
  if (listed) tracksSizeColumns();
  tracksRenderDrop(r, listed, busyReason);
  tracksRenderList(r, rows, flagged, busyReason);
  tracksRenderNotes(r);
  tracksRenderTarget(r);
}

// The widest words the landing and the state columns can show: a landing with the widest figures, and the
// widest fixed state words (a station with its time, and a row's own changes, wrap inside their column).
const kTracksWidestLandings = ["−88.88 LUFS measured", "−88.88 LUFS expected"];
const kTracksWidestStates = ["will not be made (stopped)"];
const kTracksStripWidth = 120;   // the state column's waveform strip, CSS px
const kTracksColumnSlack = 2;    // rounding of the measured words and the font's own side bearings

// Sizes the landing and state columns once, to the widest words they can show in the row's font, so that no
// landing runs into its state.
function tracksSizeColumns() {
  if (tracksView.columnsSized) return;
  const view = byId("view-tracks");
  const probe = byId("tracks-head").children[2];
  const style = getComputedStyle(view);
  if (!style.fontFamily) return;
  const ctx = document.createElement("canvas").getContext("2d");
  const widest = (words, size) => {
    ctx.font = `${size} ${style.fontFamily}`;
    return Math.max(...words.map((w) => ctx.measureText(w).width));
  };
  ctx.font = `${getComputedStyle(probe).fontSize} ${style.fontFamily}`;
  const land = Math.max(widest(kTracksWidestLandings, style.fontSize), ctx.measureText(TRACKS_WORDS.columns[2]).width);
  const state = Math.max(widest(kTracksWidestStates, "12px"), kTracksStripWidth);
  view.style.setProperty("--tr-land-width", `${Math.ceil(land + kTracksColumnSlack)}px`);
  view.style.setProperty("--tr-state-width", `${Math.ceil(state + kTracksColumnSlack)}px`);
  tracksView.columnsSized = true;
}

function tracksRenderDrop(r, listed, busyReason) {
  const drop = byId("tracks-drop");
  drop.classList.toggle("big", !listed);
  drop.classList.toggle("slim", listed);
  byId("tracks-panel").classList.toggle("drop-target", tracksView.dropWordsShown !== "");
  const sentence = byId("tracks-drop-sentence");
  if (listed) setText(sentence, TRACKS_WORDS.dropSlim);
  else setText(sentence, tracksView.dropWordsShown || TRACKS_WORDS.dropEmpty);
  setHover(drop, listed ? TRACKS_WORDS.formats : "");
  byId("tracks-drop-or").hidden = !listed;
  byId("tracks-formats").hidden = listed;
  byId("tracks-stations").hidden = listed;
  byId("tracks-drop-line").classList.toggle("hidden", listed);
  if (!listed && !tracksView.lineDrawn && !byId("view-tracks").hidden) {
    tracksView.lineDrawn = true;
    byId("tracks-drop-line").classList.add("draw");
  }
  const pickHover = busyReason || r.list_cost || `${TRACKS_WORDS.drop}\n${TRACKS_WORDS.formats}`;
  for (const id of ["tracks-choose-files", "tracks-choose-folder"]) {
    byId(id).disabled = Boolean(busyReason);
    setHover(byId(id), pickHover);
  }
  const removeAll = byId("tracks-remove-all");
  removeAll.hidden = !listed;
  removeAll.disabled = Boolean(busyReason) || !listed;
  setHover(removeAll, busyReason || r.remove_cost || "");
}

// The list's model: every word, hover and disabled state of every row, as plain data.
function tracksListModel(r, rows, flagged, busyReason) {
  const out = [];
  const several = rows.length > 1;
  const orderHover = busyReason || r.list_cost || TRACKS_WORDS.order;
  rows.forEach((row, i) => {
    const { station } = tracksRowProgress(row);
    const state = tracksStateWords({ ...row, clipper_used_words: r.clipper_used_words }, Boolean(r.making),
      Boolean(r.stop_requested), station);
    const landing = tracksLanding(row);
    const focused = r.focused === i;
    const peaks = tracksView.peaks.get(row.path);
    const strip = Boolean(peaks && peaks.source) && row.state !== "queued" && row.state !== "failed";
    out.push({
      kind: "track", index: i, path: row.path, display: row.display, landing, state, focused, strip,
      hover: focused ? "" : (busyReason || TRACKS_WORDS.switching),
      justMade: tracksView.justMade.has(row.path),
      up: focused && several ? { disabled: i === 0 || Boolean(busyReason), hover: orderHover } : null,
      down: focused && several ? { disabled: i === rows.length - 1 || Boolean(busyReason), hover: orderHover } : null,
      remove: focused ? { disabled: Boolean(busyReason), hover: busyReason || r.remove_cost || "" } : null,
      question: focused && tracksView.question === row.display ?
        `Remove “${row.display}”? ${tracksCapital(r.remove_cost)}` : null,
    });
  });
  flagged.forEach((entry, i) => {
    out.push({ kind: "flagged", index: i, display: entry.display, words: entry.words, hover: TRACKS_WORDS.flagged });
  });
  return out;
}

function tracksCell(cls, text, hover) {
  const cell = document.createElement("span");
  cell.className = cls;
  cell.textContent = text;
  if (hover) cell.title = hover;
  return cell;
}

function tracksToolButton(action, text, tool, index) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "tr-tool";
  button.dataset.action = action;
  button.dataset.index = String(index);
  button.textContent = text;
  button.disabled = tool.disabled;
  if (tool.hover) button.title = tool.hover;
  return button;
}

function tracksRenderList(r, rows, flagged, busyReason) {
  const model = tracksListModel(r, rows, flagged, busyReason);
  const key = JSON.stringify(model);
  const list = byId("tracks-list");
  if (key !== tracksView.listKey) {
    tracksView.listKey = key;
    const frag = document.createDocumentFragment();
    for (const item of model) frag.append(tracksRowElement(item));
    list.replaceChildren(frag);
    tracksView.justMade.clear();
  }
  rows.forEach((row) => {
    const strip = tracksView.strips.get(row.path);
    if (strip && strip.canvas.isConnected) tracksPaintStrip(strip, row);
  });
  for (const path of Array.from(tracksView.strips.keys())) {
    if (!rows.some((row) => row.path === path)) tracksForgetStrip(path);
  }
}

function tracksRowElement(item) {
  const el = document.createElement("div");
  el.className = "tr-row";
  if (item.kind === "flagged") {
    el.classList.add("flagged");
    el.title = item.hover;
    el.append(tracksCell("tr-n", "—"), tracksCell("tr-name", item.display, item.display),
      tracksCell("tr-land", "—"),
      tracksCell("tr-state warn", item.words));
    const tools = tracksCell("tr-tools", "");
    tools.append(tracksToolButton("remove-flagged", TRACKS_WORDS.remove, { disabled: false, hover: "" }, item.index));
    el.append(tools);
    return el;
  }
  el.dataset.index = String(item.index);
  el.dataset.action = "focus";
  if (item.focused) el.classList.add("focused");
  if (item.justMade) el.classList.add("just-made");
  if (item.hover) el.title = item.hover;
  el.append(tracksCell("tr-n", String(item.index + 1)), tracksCell("tr-name", item.display, item.display),
    tracksCell("tr-land", item.landing.words, item.landing.hover));
  const state = tracksCell("tr-state", "");
  if (item.state.words) state.append(tracksCell("tr-state-words", item.state.words));
  if (item.strip) {
    const strip = tracksView.strips.get(item.path) || tracksStripFor({ path: item.path });
    state.append(strip.canvas);
  }
  if (item.state.warn) state.append(tracksCell("tr-state-warn warn", item.state.warn));
  const tools = tracksCell("tr-tools", "");
  if (item.up) tools.append(tracksToolButton("up", TRACKS_WORDS.up, item.up, item.index));
  if (item.down) tools.append(tracksToolButton("down", TRACKS_WORDS.down, item.down, item.index));
  if (item.remove) tools.append(tracksToolButton("remove", TRACKS_WORDS.remove, item.remove, item.index));
  el.append(state, tools);
  if (!item.question) return el;
  const wrap = document.createDocumentFragment();
  const question = document.createElement("div");
  question.className = "tr-question";
  question.append(tracksCell("tr-question-words", item.question));
  question.append(tracksToolButton("remove-yes", TRACKS_WORDS.remove, { disabled: false, hover: "" }, item.index));
  question.append(tracksToolButton("remove-keep", TRACKS_WORDS.keep, { disabled: false, hover: "" }, item.index));
  wrap.append(el, question);
  return wrap;
}

function tracksRenderNotes(r) {
  const idle = windowState(r) === "idle";
  setText(byId("tracks-add-note"), idle ? (r.add_note || "") : "");
  setText(byId("tracks-add-refusal"), r.add_refusal || "");
  const release = byId("tracks-release");
  const note = tracksReleaseNote(r);
  const text = note ? note.lines.join("\n") : "";
  if (release.dataset.text !== text) {
    release.dataset.text = text;
    release.replaceChildren(...(note ? note.lines.map((line) => tracksCell("tr-line", line)) : []));
  }
  setHover(release, note ? note.hover : "");
  const cost = tracksReleaseCost(r);
  setText(byId("tracks-release-cost"), cost.words);
  setHover(byId("tracks-release-cost"), cost.hover);
  setText(byId("tracks-carried"), tracksCarriedNote(r));
}

function tracksRenderTarget(r) {
  const busyReason = r.busy_reason || "";
  const busy = Boolean(r.busy) || Boolean(busyReason);
  const reference = r.reference || null;
  const mode = r.target_mode || "profile";
  byId("target-panel").classList.toggle("dimmed", Boolean(busyReason));
  for (const button of byId("target-modes").children) {
    const needs = button.dataset.mode !== "profile";
    const chosen = button.dataset.mode === mode;
    button.setAttribute("aria-checked", chosen ? "true" : "false");
    button.classList.toggle("chosen", chosen);
    button.disabled = busy || (needs && !reference);
    setHover(button, busyReason || (needs && !reference ? TRACKS_WORDS.needsReference : (r.target_cost || "")));
  }
  const select = byId("target-profile");
  const profile = r.profile || "";
  const blank = tracksView.blankProfile;
  if (blank && profile && blank.parentNode === select) blank.remove();
  if (blank && !profile && blank.parentNode !== select) select.prepend(blank);
  if (select.value !== profile) select.value = profile;
  select.disabled = busy || mode === "reference";
  const entry = TRACKS_PROFILES.find(([value]) => value === profile) || TRACKS_PROFILES[0];
  const comma = entry[1].indexOf(", ");
  setText(byId("target-profile-main"), comma < 0 ? entry[1] : entry[1].slice(0, comma));
  setText(byId("target-profile-rest"), comma < 0 ? "" : entry[1].slice(comma + 2));
  setHover(byId("target-profile-chip"), busyReason || (mode === "reference" ? TRACKS_WORDS.notInReferenceMode :
    (r.target_cost || (profile === "vinyl" ? TRACKS_WORDS.vinyl : ""))));
  byId("target-profile-chip").classList.toggle("dimmed", mode === "reference");
  byId("target-reference-chip").classList.toggle("dimmed", !reference || mode === "profile");
  const name = byId("target-reference-name");
  setText(name, reference ? tracksBaseName(reference) : TRACKS_WORDS.none);
  setHover(name, reference || "");
  const choose = byId("target-reference-choose");
  choose.disabled = Boolean(busyReason);
  setHover(choose, busyReason || r.target_cost || TRACKS_WORDS.reference);
  byId("target-reference-clear").disabled = Boolean(busyReason) || !reference;
  // Red only when the chosen mode cannot work for want of a reference; in the profile mode it is advice.
  const reason = byId("target-reason");
  setText(reason, reference ? "" : TRACKS_WORDS.needsReference);
  reason.classList.toggle("warn", !reference && mode !== "profile");
  tracksRenderTargetWords(r, reference);
  setText(byId("target-reference-note"), reference ? TRACKS_WORDS.reference : "");
  setText(byId("target-vinyl-note"), profile === "vinyl" && mode !== "reference" ? TRACKS_WORDS.vinyl : "");
}

function tracksRenderTargetWords(r, reference) {
  const lines = String(r.target_words || "").split("\n");
  const first = MorvaFmt.signs(lines[0] || "");
  const line = byId("target-line");
  if (line.dataset.text !== first) {
    line.dataset.text = first;
    // Each " · " part stays on one line; the line breaks only between parts.
    const parts = first ? first.split(" · ") : [];
    const nodes = [];
    parts.forEach((part, i) => {
      if (i > 0) nodes.push(document.createTextNode(" · "));
      nodes.push(tracksCell("tr-part", part));
    });
    line.replaceChildren(...nodes);
  }
  const refName = reference ? tracksBaseName(reference) : "";
  const short = refName ? tracksShortName(refName) : "";
  const further = lines.slice(1).concat(r.target_source ? [r.target_source] : [])
    .filter((l) => l !== "")
    .map((l) => (refName && short !== refName ? l.split(refName).join(short) : l));
  const box = byId("target-further");
  const text = further.join("\n");
  if (box.dataset.text !== text) {
    box.dataset.text = text;
    box.replaceChildren(...further.map((l) => tracksCell("tr-line", l)));
  }
  const hover = r.target_line || "";
  setHover(line, hover);
  setHover(box, hover);
  if (hover && hover !== tracksView.lastTargetLine) log(hover);
  tracksView.lastTargetLine = hover;
}

// ---- actions ----

// For a list or target change made while masters existed: when the change discarded them, say so.
function tracksReportDiscard(kind, had, cost, words) {
  if (!had) return Promise.resolve();
  return invoke("readout").then((next) => {
    if (mastersExist(next)) return;
    log(kind === "list" ? `the list is changed with masters made: ${words}; the masters are discarded` :
      `the target is changed with masters made: ${words}; the masters are discarded, your changes are kept`);
    if (cost) explainAction(cost);
  }, () => {});
}

function tracksAudioFilter() {
  return [{ name: TRACKS_WORDS.audioFilter, extensions: (mainFrame.readout.read_extensions || []).slice() }];
}

function tracksPicked(answer) {
  if (answer === null || answer === undefined) return [];
  return (Array.isArray(answer) ? answer : [answer]).filter((p) => typeof p === "string" && p !== "");
}

function tracksChooseFiles() {
  return pick({ multiple: true, filters: tracksAudioFilter() }).then((answer) => {
    const paths = tracksPicked(answer);
    if (paths.length) return addTracks(paths);
  }, (error) => pageFailure(`add: ${error}`));
}

function tracksChooseFolder() {
  return pick({ directory: true, multiple: true }).then((answer) => {
    const paths = tracksPicked(answer);
    if (paths.length) return addTracks(paths);
  }, (error) => pageFailure(`add: ${error}`));
}

function tracksChooseReference() {
  return pick({ multiple: false, filters: tracksAudioFilter() }).then((answer) => {
    const paths = tracksPicked(answer);
    if (paths.length) return tracksSetReference(paths[0]);
  }, (error) => pageFailure(`The reference was not set: ${error}`));
}

function tracksSetReference(path) {
  const had = mastersExist(mainFrame.readout);
  const cost = mainFrame.readout.target_cost || "";
  if (path !== null) log(`reference ${path}`);
  return invoke("set_reference", { path }).then(
    () => tracksReportDiscard("target", had, cost, path === null ? "the reference cleared" : "a reference chosen"),
    (error) => pageFailure(`The reference was not set: ${error}`));
}

function tracksModeClick(event) {
  const button = event.target.closest("button[data-mode]");
  if (!button || button.disabled || button.dataset.mode === mainFrame.readout.target_mode) return;
  const mode = button.dataset.mode;
  const had = mastersExist(mainFrame.readout);
  const cost = mainFrame.readout.target_cost || "";
  log(`target mode ${mode}`);
  invoke("set_target_mode", { mode }).then(
    () => tracksReportDiscard("target", had, cost, `the mode ${mode}`),
    (error) => pageFailure(`The target mode was not changed: ${error}`));
}

function tracksProfileChange(event) {
  const name = event.target.value;
  if (!name || name === mainFrame.readout.profile) return;
  const had = mastersExist(mainFrame.readout);
  const cost = mainFrame.readout.target_cost || "";
  log(`profile ${name}`);
  invoke("set_profile", { name }).then(
    () => tracksReportDiscard("target", had, cost, `the profile ${name}`),
    (error) => {
      event.target.value = mainFrame.readout.profile || "";
      pageFailure(`profile: ${error}`);
    });
}

function tracksListClick(event) {
  const target = event.target.closest("[data-action]");
  if (!target || target.disabled) return;
  const index = Number(target.dataset.index);
  const rows = mainFrame.readout.tracks || [];
  switch (target.dataset.action) {
    case "focus":
      if (index !== mainFrame.readout.focused && !mainFrame.readout.busy_reason) {
        log(`the list: a click on row ${index + 1} → track ${index + 1} on screen`);
        invoke("focus_track", { index }).catch((error) => pageFailure(`focus: ${error}`));
      }
      break;
    case "up":
    case "down": {
      const to = target.dataset.action === "up" ? index - 1 : index + 1;
      const had = mastersExist(mainFrame.readout);
      const cost = mainFrame.readout.list_cost || "";
      invoke("move_track", { from: index, to }).then(
        () => tracksReportDiscard("list", had, cost, "the order changed"),
        (error) => pageFailure(`list: ${error}`));
      break;
    }
    case "remove":
      if (mainFrame.readout.remove_cost) {
        tracksView.question = rows[index] ? rows[index].display : null;
        log(`remove: asked on row ${index + 1} — "${mainFrame.readout.remove_cost}"`);
        renderTracks();
      } else {
        tracksRemove(index);
      }
      break;
    case "remove-yes":
      log(`remove: answered "remove" on row ${index + 1}`);
      tracksView.question = null;
      tracksRemove(index);
      renderTracks();
      break;
    case "remove-keep":
      log(`remove: answered "keep" on row ${index + 1}`);
      tracksView.question = null;
      renderTracks();
      break;
    case "remove-flagged": {
      const entry = (mainFrame.readout.flagged || [])[index];
      log(`remove: the flagged ${entry ? entry.display : index + 1}`);
      invoke("remove_flagged", { index }).catch((error) => pageFailure(`list: ${error}`));
      break;
    }
    default:
      break;
  }
}

function tracksRemove(index) {
  const had = mastersExist(mainFrame.readout);
  const cost = mainFrame.readout.remove_cost || "";
  return invoke("remove_track", { index }).then(
    () => tracksReportDiscard("list", had, cost, "a track removed"),
    (error) => pageFailure(`list: ${error}`));
}

async function tracksRemoveAll() {
  const rows = mainFrame.readout.tracks || [];
  const flagged = mainFrame.readout.flagged || [];
  const had = mastersExist(mainFrame.readout);
  const cost = mainFrame.readout.remove_cost || "";
  try {
    for (let i = rows.length - 1; i >= 0; i -= 1) await invoke("remove_track", { index: i });
    for (let i = flagged.length - 1; i >= 0; i -= 1) await invoke("remove_flagged", { index: i });
  } catch (error) {
    pageFailure(`remove: ${error}`);
    return;
  }
  await tracksReportDiscard("list", had, cost, "every track removed");
}
