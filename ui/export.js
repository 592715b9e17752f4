// The Export view: the release's details and cover, each track's names, the formats, file types and folder,
// and the export itself with its question when files already exist. The tables, lists and the export's own
// lines are ReleaseView's; this script keeps the view's state and speaks to the back-end.

const EXPORT_COVER_SENTENCE = "The cover is written inside the MP3 and the FLAC, and beside the WAV and the AIFF as " +
  "its own image file — those two containers have no format for artwork that anything reads. Distributors take " +
  "artwork as a separate upload anyway, so this is the normal delivery.";
const EXPORT_REPLACE_HOVER = "overwrites what is already in that folder";
const EXPORT_NOT_MADE = "the master is not made yet";
const EXPORT_MP3_WINDOWS = "MP3 encoding uses LAME 3.100 (LGPL-2.0-or-later), shipped as a separate replaceable " +
  "shared library (libmp3lame.dll) beside the application";
const EXPORT_TITLES_HOVER = "a file name is not a title, so nothing is written until you ask — an empty title " +
  "writes no title tag at all";
const EXPORT_NOTHING = "nothing to export — tick at least one bit depth and one file type, or MP3 320";
const EXPORT_EXISTS = "EXISTS";
const EXPORT_SPREAD_ACCEPTANCE_DB = 1.0;
const EXPORT_ELLIPSIS_DIR = "…/";
// The image picker's one filter, and the folder picker, in the shape the shell's file dialog takes.
const EXPORT_IMAGE_PICK = Object.freeze({
  multiple: false,
  filters: [{ name: "image", extensions: ["jpg", "jpeg", "png"] }],
});
const EXPORT_FOLDER_PICK = Object.freeze({ directory: true, multiple: false });
// How long a written file's landing mark plays (ms).
const EXPORT_LANDING_MS = 200;

// What the Export view keeps between snapshots, in one object as the parts keep theirs.
const exportView = {
  folder: null,
  planned: null,
  plannedAsk: 0,
  listOpen: false,
  run: null,
  lastOkSource: null,
  pressedFor: null,
  replaceShown: false,
  coverError: "",
  metaError: "",
  folderError: "",
  tableHtml: "",
  stateLogged: null,
  chipFitted: "",
  platformAsked: false,
};
const exportRefused = new Map();
const exportLanded = new Map();

// ---- pure functions (tested under node) ----

// The chip's texts from the whole path down to "…/" and the last folder, each cut at a "/" from the start.
function exportChipTexts(path) {
  const text = String(path);
  const parts = text.replace(/\/+$/, "").split("/");
  const out = [text];
  for (let i = 1; i < parts.length; i += 1) {
    const rest = parts.slice(i).join("/");
    const candidate = EXPORT_ELLIPSIS_DIR + rest;
    if (rest !== "" && candidate.length < out[out.length - 1].length) out.push(candidate);
  }
  return out;
}

// The export's reason, first match; "" when it may run. A pending move on a track whose master must be made again
// (`remake`) cannot be applied until it is.
function exportReasonFor(r, folder, choice, pending, words, remake = false) {
  if (r.exporting) return "writing…";
  // A failed track (its file unreadable, or changed since its analysis) is refused by the export: say its way out.
  const failed = (r.tracks || []).some((t) => t && t.state === "failed");
  if (failed && (r.to_target_reason || r.to_work_reason)) return r.to_target_reason || r.to_work_reason;
  if (!r.has_master) return EXPORT_NOT_MADE;
  if (!folder) return "choose a folder first";
  if (pending) {
    return remake ? `not applied yet — make this track's master again on Tracks (${words})`
      : `not applied yet — press apply on Sound (${words})`;
  }
  if ((choice.rows.length === 0 || choice.containers.length === 0) && !choice.mp3) return EXPORT_NOTHING;
  return "";
}

// The short words of the export state's log line: one for each of the export's reasons that holds.
function exportStateWords(r, folder, choice, pending) {
  const out = [];
  if (r.exporting) out.push("exporting");
  if ((r.tracks || []).some((t) => t && t.state === "failed")) out.push("a track failed");
  if (!folder) out.push("no export dir");
  if (!r.has_master) out.push("no master");
  if (pending) out.push("a move not applied");
  if ((choice.rows.length === 0 || choice.containers.length === 0) && !choice.mp3) out.push("nothing ticked");
  return out;
}

// The untitled note: {text, warn}.
function exportUntitledNote(r, pressed) {
  const release = r.release || {};
  const colliding = Array.isArray(release.colliding_names) ? release.colliding_names : [];
  if (colliding.length) {
    return {
      text: `These names belong to more than one track: ${colliding.join(", ")}. They would write the same files ` +
        "and the later track would replace the earlier one, so the export will not run until they differ. " +
        "Edit the file names above.",
      warn: true,
    };
  }
  const untitled = Number(release.untitled) || 0;
  const n = (r.tracks || []).length;
  if (!untitled || !n) return { text: "", warn: false };
  const head = untitled >= n ? "No track has a title." : `${untitled} of ${n} tracks have no title.`;
  return {
    text: `${head} Distributors need one. You can fill them in above, take the file names as titles, or export ` +
      "without — an empty title writes no title tag at all.",
    warn: Boolean(pressed),
  };
}

// The export sentence (empty without tracks).
function exportSentenceFor(r, folderChosen) {
  const n = (r.tracks || []).length;
  if (!n) return "";
  if (n === 1) {
    return `One track: this writes its files into the folder you ${folderChosen ? "chose" : "choose"}. Title, ` +
      "artist and the rest are optional; the master sounds the same with or without them.";
  }
  const release = r.release || {};
  const folder = release.folder ? release.folder : "—";
  const cover = release.cover_named ? `and the cover as ${release.cover_named}.` : "and the cover if you set one.";
  return `${n} tracks: this makes a folder called “${folder}” inside the one you choose and writes the release ` +
    `into it — every track's files, a report of what it landed at, ${cover}`;
}

// The summary (only with a master): {lines, hover}.
function exportSummaryFor(r) {
  if (!r.has_master) return { lines: [], hover: "" };
  const tracks = r.tracks || [];
  const release = r.release || {};
  if (tracks.length > 1) {
    const lines = [`${tracks.length} tracks`];
    if (release.sentence) lines.push(MorvaFmt.signs(release.sentence));
    if (typeof release.spread_db === "number" && Number.isFinite(release.spread_db)) {
      const acceptance = typeof release.acceptance_db === "number" ? release.acceptance_db
        : EXPORT_SPREAD_ACCEPTANCE_DB;
      lines.push(`The loudest and quietest tracks are ${MorvaFmt.num(release.spread_db, 2)} dB apart (a release ` +
        `should stay within ${MorvaFmt.num(acceptance, 1)} dB) — ` +
        `${release.spread_db <= acceptance ? "OK" : "more than that"}`);
    }
    const carried = Number(release.carried_adjustments) || 0;
    lines.push(carried ? `${carried} track${carried === 1 ? " carries" : "s carry"} your changes`
      : "no changes: the target as it is");
    return { lines, hover: "" };
  }
  const lines = [];
  const words = String(r.target_words || "").split("\n")[0];
  if (words) lines.push(MorvaFmt.signs(words));
  const source = String(r.target_source || "");
  const withReference = Boolean(r.reference);
  if (source) {
    // The reference's own "From {name}:" sentence leads; what follows it says where the rest comes from.
    const ownEnd = withReference && source.startsWith("From ") ? source.indexOf(". ") : -1;
    const rest = ownEnd >= 0 ? source.slice(ownEnd + 2).trim() : source;
    if (rest) lines.push(rest);
  }
  lines.push(r.adjustments_moved ? `your changes: ${r.adjustments}` : "no changes: the target as it is");
  if (typeof r.master_lufs === "number" && Number.isFinite(r.master_lufs)) {
    lines.push(`the master lands at ${MorvaFmt.num(r.master_lufs, 2)} LUFS` +
      (r.master_measured ? "" : " (expected)") + (r.reached === false ? " — the target was not reached" : ""));
  }
  return { lines, hover: withReference ? source : "" };
}

// The names an EXISTS refusal lists (the lines after the first), or null for another refusal.
function exportExistingNames(refusal) {
  const text = String(refusal);
  const lines = text.split("\n");
  if (lines[0].trim() !== EXPORT_EXISTS) return null;
  return lines.slice(1).map((l) => l.trim()).filter((l) => l !== "");
}

function exportExistsHead(names) {
  return ["export: these already exist in that folder:", ...names.map((n) => `  ${n}`),
    "Nothing has been written. Change the names, choose another folder, or confirm replacing them."].join("\n");
}

// The window's source for an export: what the files would be made from. Nothing in it depends on which track
// is shown: the target is the one chosen for the release (the target line is the shown track's plan).
function exportSourceOf(r, choice, folder) {
  const tracks = r.tracks || [];
  return JSON.stringify({
    names: tracks.map((t) => t.display),
    states: tracks.map((t) => t.state),
    adjustments: tracks.map((t) => t.adjustments),
    target: [r.target_mode ?? "", r.profile ?? "", r.reference ?? ""],
    rows: choice.rows,
    containers: choice.containers,
    mp3: choice.mp3,
    folder,
  });
}

function exportListKey(r) {
  return JSON.stringify((r.tracks || []).map((t) => t.path));
}

// ---- the page's state read from the document ----

function exportChoice() {
  const section = byId("view-release");
  const ticked = (selector, key) => Array.from(section.querySelectorAll(selector)).filter((b) => b.checked)
    .map((b) => b.dataset[key]);
  return {
    rows: ticked("input[data-row]", "row"),
    containers: ticked("input[data-container]", "container"),
    mp3: byId("x-mp3").checked,
  };
}

function exportSource() {
  return exportSourceOf(mainFrame.readout, exportChoice(), exportView.folder);
}

function exportReason() {
  return exportReasonFor(mainFrame.readout, exportView.folder, exportChoice(), movePending(), moveWords(),
    shownNeedsRemake(mainFrame.readout));
}

// Whether the last finished export was made from what the window holds now.
function exportRunIsCurrent() {
  const run = exportView.run;
  return Boolean(run && run.done && run.source !== null && run.source === exportSource());
}

function exportCurrent() {
  return exportRunIsCurrent();
}

function lastExportOk() {
  return exportRunIsCurrent() && Boolean(exportView.run.done.ok) && exportView.lastOkSource === exportView.run.source;
}

function exportRunning() {
  // Running from the answer to the request, or from the snapshot that says so when it comes first.
  const run = exportView.run;
  if (!run || run.done || !(run.live || mainFrame.readout.exporting)) return null;
  const written = exportView.run.events.filter((e) => e.kind === "file" && e.done).length;
  const planned = exportView.planned ? exportView.planned.names.length : 0;
  return { written, planned, since_ms: exportView.run.began_ms };
}

function exportOutcome() {
  if (!exportRunIsCurrent()) return null;
  const done = exportView.run.done;
  return {
    failed: !done.ok,
    error: done.error ?? null,
    files: ReleaseView.filesWritten(done),
    folder: done.folder ?? "",
    seconds: done.seconds ?? 0,
    at_ms: exportView.run.finished_ms,
  };
}

function exportNewRun(head) {
  return { head, events: [], done: null, began_ms: Date.now(), finished_ms: null, source: null, live: false };
}

// ---- start ----

function initExport() {
  const section = byId("view-release");
  byId("x-cover-row").title = EXPORT_COVER_SENTENCE;
  byId("x-titles").title = EXPORT_TITLES_HOVER;
  byId("x-replace").title = EXPORT_REPLACE_HOVER;
  for (const input of section.querySelectorAll("input[data-meta]")) {
    input.addEventListener("change", exportSaveMetadata);
  }
  byId("x-cover-choose").addEventListener("click", exportChooseCover);
  byId("x-cover-remove").addEventListener("click", exportRemoveCover);
  byId("x-titles").addEventListener("click", () => {
    invoke("use_suggested_titles").catch((error) => pageFailure(`list: ${error}`));
  });
  const table = byId("x-table");
  table.addEventListener("change", exportTableChange);
  table.addEventListener("click", exportTableClick);
  table.addEventListener("focusin", (e) => {
    if (e.target.matches && e.target.matches('input[data-field="export_base"]')) ReleaseView.showEnd(e.target);
  });
  for (const box of section.querySelectorAll("input[type=checkbox]")) {
    box.addEventListener("change", () => {
      askPlannedNames();
      render();
    });
  }
  byId("x-folder-choose").addEventListener("click", exportChooseFolder);
  byId("x-release-folder").addEventListener("change", exportSaveReleaseFolder);
  byId("x-replace").addEventListener("click", () => {
    hideReplaceQuestion();
    exportSend(true);
  });
  byId("x-show").addEventListener("click", () => {
    exportView.listOpen = !exportView.listOpen;
    renderExportFiles();
    keepPage();
  });
  if (typeof ResizeObserver === "function") {
    new ResizeObserver(() => exportFitChip(true)).observe(byId("x-folder-row"));
  }
  listenDrawn("export-progress", exportProgress);
  listenDrawn("export-done", exportDone);
}

// The MP3 box's hover depends on the platform; asked once, the first time the view is drawn while shown.
function exportAskPlatform() {
  if (exportView.platformAsked) return;
  exportView.platformAsked = true;
  invoke("about_info").then((info) => {
    const platform = info && info.platform;
    if (platform === "windows") setHover(byId("x-mp3-label"), EXPORT_MP3_WINDOWS);
    else log(`about_info: ${platform ?? JSON.stringify(info)}`);
  }, (error) => log(`about_info: ${error}`));
}

// ---- kept across the page's reload ----

// What the page alone knows of the Export view: the choices, the folder, the open list, the question and the
// account of the last export. An account of an export still running keeps only its head: the program sends
// the running export's progress again to a page that comes back, and the end it missed.
function exportKept() {
  const run = exportView.run;
  return {
    choice: exportChoice(),
    folder: exportView.folder,
    listOpen: exportView.listOpen,
    replaceShown: exportView.replaceShown,
    run: run ? { ...run, events: run.done ? run.events : [] } : null,
    lastOkSource: exportView.lastOkSource,
  };
}

function exportRestore(kept) {
  const choice = kept.choice || {};
  const section = byId("view-release");
  const tick = (selector, key, values) => {
    if (!Array.isArray(values)) return;
    for (const box of section.querySelectorAll(selector)) box.checked = values.includes(box.dataset[key]);
  };
  tick("input[data-row]", "row", choice.rows);
  tick("input[data-container]", "container", choice.containers);
  if (typeof choice.mp3 === "boolean") byId("x-mp3").checked = choice.mp3;
  exportView.folder = typeof kept.folder === "string" && kept.folder !== "" ? kept.folder : null;
  exportView.listOpen = Boolean(kept.listOpen);
  exportView.replaceShown = Boolean(kept.replaceShown);
  exportView.run = kept.run && typeof kept.run === "object" ? { ...kept.run, events: kept.run.events || [] } : null;
  exportView.lastOkSource = typeof kept.lastOkSource === "string" ? kept.lastOkSource : null;
}

// ---- actions ----

function exportSaveMetadata() {
  const metadata = {};
  for (const input of byId("view-release").querySelectorAll("input[data-meta]")) {
    metadata[input.dataset.meta] = input.value;
  }
  invoke("set_metadata", { metadata }).then(() => {
    exportView.metaError = "";
    renderExportNames();
  }, (error) => {
    exportView.metaError = `the release's details were not saved: ${error}`;
    log(exportView.metaError);
    renderExportNames();
  });
}

async function exportChooseCover() {
  const path = await pick(EXPORT_IMAGE_PICK);
  if (path === null || path === undefined || path === "") return;
  const chosen = Array.isArray(path) ? path[0] : path;
  try {
    const answer = await invoke("set_cover", { path: chosen });
    exportView.coverError = "";
    log(`cover ${answer}`);
  } catch (error) {
    exportView.coverError = `The cover was not set: ${error}`;
    log(`cover: ${error}`);
  }
  renderExportNames();
}

function exportRemoveCover() {
  exportView.coverError = "";
  invoke("clear_cover").catch((error) => log(`cover: ${error}`));
  renderExportNames();
}

function exportTableChange(e) {
  const input = e.target;
  if (!input.dataset || input.dataset.field === undefined) return;
  const index = Number(input.dataset.index);
  const field = input.dataset.field;
  const value = input.value;
  const key = `${index}|${field}`;
  invoke("set_track_field", { index, field, value }).then(() => {
    exportRefused.delete(key);
    if (field === "export_base") askPlannedNames();
    exportRedrawSoon();
  }, (error) => {
    exportRefused.set(key, { value, sentence: String(error) });
    log(`${field}: ${error}`);
    exportRedrawSoon();
  });
}

// A field's change comes before the keyboard's focus moves on (Tab); redrawing the table in between would
// take the focus from under that move, so the redraw waits for the next task.
function exportRedrawSoon() {
  setTimeout(renderExportNames, 0);
}

function exportTableClick(e) {
  const button = e.target.closest ? e.target.closest("button[data-index]") : null;
  if (!button) return;
  const index = Number(button.dataset.index);
  invoke("set_track_field", { index, field: "export_base_default", value: "" })
    .then(() => {
      exportRefused.delete(`${index}|export_base`);
      askPlannedNames();
    }, (error) => pageFailure(`list: ${error}`));
}

async function exportChooseFolder() {
  const path = await pick(EXPORT_FOLDER_PICK);
  if (path === null || path === undefined || path === "") return;
  exportView.folder = Array.isArray(path) ? path[0] : path;
  askPlannedNames();
  render();
}

function exportSaveReleaseFolder() {
  const name = byId("x-release-folder").value;
  invoke("set_release_folder", { name }).then(() => {
    exportView.folderError = "";
    renderExportFiles();
  }, (error) => {
    exportView.folderError = String(error);
    log(`release folder: ${error}`);
    renderExportFiles();
  });
}

function askPlannedNames() {
  const ask = ++exportView.plannedAsk;
  if (!(mainFrame.readout.tracks || []).length) {
    exportView.planned = null;
    return Promise.resolve(null);
  }
  const choice = exportChoice();
  return invoke("release_export_names", choice).then((answer) => {
    if (ask !== exportView.plannedAsk) return;
    exportView.planned = {
      names: Array.isArray(answer && answer.names) ? answer.names : [],
      skipped: Array.isArray(answer && answer.skipped) ? answer.skipped : [],
    };
    renderExportFiles();
  }, (error) => {
    if (ask !== exportView.plannedAsk) return;
    log(`names: ${error}`);
    exportView.planned = null;
    renderExportFiles();
  });
}

function hideReplaceQuestion() {
  exportView.replaceShown = false;
  const button = byId("x-replace");
  if (button) button.hidden = true;
}

function runExport() {
  exportView.pressedFor = exportListKey(mainFrame.readout);
  showView("release", "export");
  hideReplaceQuestion();
  const reason = exportReason();
  if (reason) {
    // The key is drawn disabled with a reason; a press that comes anyway (keyboard, self-test) says why.
    exportView.run = exportNewRun(`export: ${reason}`);
    log(`export: refused — ${reason}`);
    render();
    return;
  }
  exportSend(false);
}

function exportSend(overwrite) {
  const choice = exportChoice();
  const dir = exportView.folder;
  const run = exportNewRun(`export: starting the release into ${dir}`);
  exportView.run = run;
  log(`export: starting the release into ${dir}`);
  render();
  exportKeepLinesInView();
  invoke("export_release", { request: { dir, rows: choice.rows, containers: choice.containers, mp3: choice.mp3,
    overwrite } }).then(() => {
    if (exportView.run === run) run.live = true;
    render();
  }, (error) => {
    if (exportView.run !== run) return;
    const existing = exportExistingNames(error);
    if (existing) {
      run.head = exportExistsHead(existing);
      log(`release export: ${existing.length} existing file(s); waiting for an answer`);
      exportView.replaceShown = true;
    } else {
      run.head = `export: ${error}`;
    }
    render();
    exportKeepLinesInView();
  });
}

function showInFolder() {
  invoke("show_exported_folder").then((answer) => log(`show in folder: ${answer}`),
    (error) => pageFailure(`show in folder: ${error}`));
}

// ---- events and snapshots ----

function exportProgress(payload) {
  if (!payload) return;
  if (!exportView.run || exportView.run.done) exportView.run = exportNewRun("");
  exportView.run.live = true;
  exportView.run.events.push(payload);
  if (payload.kind === "file" && payload.done) exportLanded.set(payload.name, Date.now());
  render();
  if (payload.kind === "file" && payload.done) exportScrollToFile(payload.name);
  exportKeepLinesInView();
}

function exportDone(payload) {
  if (!payload) return;
  if (!exportView.run || exportView.run.done) exportView.run = exportNewRun("");
  exportView.run.live = true;
  exportView.run.done = payload;
  exportView.run.finished_ms = Date.now();
  exportView.run.source = exportSource();
  exportView.lastOkSource = payload.ok ? exportView.run.source : null;
  if (payload.ok) {
    const names = (payload.written || []).concat(payload.mp3 ? [payload.mp3] : []);
    log(`export done: ${ReleaseView.filesWritten(payload)} files in ${Number(payload.seconds || 0).toFixed(1)} s: ` +
      names.join(" | "));
  } else {
    log(`export failed: ${payload.error ?? ""}`);
  }
  render();
  // Said while nothing has changed since the export.
  const run = exportView.run;
  explainAction(ReleaseView.doneSentence(payload, true).text, () => exportView.run === run && exportRunIsCurrent());
  const written = payload.written || [];
  if (written.length) exportScrollToFile(written[written.length - 1]);
  exportKeepLinesInView();
  for (const note of payload.engine_notes || []) log(`export note: ${note}`);
}

function exportNoteSnapshot(prev, next) {
  if (!next) return;
  if (next.exporting && !(prev && prev.exporting) && exportView.run && exportView.run.done) {
    exportView.run = exportNewRun("");
    exportView.run.live = true;
  }
  if (!mastersExist(next)) {
    exportView.lastOkSource = null;
    if (exportView.run) exportView.run.source = null;
  }
  const prevTracks = (prev && prev.tracks) || [];
  const nextTracks = next.tracks || [];
  if (exportListKey(prev || {}) !== exportListKey(next)) exportRefused.clear();
  if (!nextTracks.length) exportView.planned = null;
  else if (JSON.stringify(prevTracks.map((t) => t.export_base)) !==
    JSON.stringify(nextTracks.map((t) => t.export_base))) {
    // The planned names start with the file names: a snapshot that changes them makes the plan stale.
    Promise.resolve().then(askPlannedNames);
  }
}

// ---- drawing ----

function exportFill(input, value) {
  if (document.activeElement === input) return;
  const text = value === null || value === undefined ? "" : String(value);
  if (input.value !== text) input.value = text;
}

function exportLinesText(el, lines) {
  setText(el, lines.join("\n"));
  el.hidden = lines.length === 0;
}

function renderExportNames() {
  const r = mainFrame.readout;
  const meta = r.metadata || {};
  for (const input of byId("view-release").querySelectorAll("input[data-meta]")) {
    exportFill(input, meta[input.dataset.meta]);
  }
  setText(byId("x-meta-error"), exportView.metaError);
  setText(byId("x-cover-name"), meta.cover_name ? `${meta.cover_name} (${r.cover_bytes ?? 0} bytes)` : "none");
  setText(byId("x-cover-error"), exportView.coverError);
  exportLinesText(byId("x-cover-warnings"), (r.cover_warnings || []).map(String));

  const table = byId("x-table");
  const html = ReleaseView.trackRows(r.tracks || [], meta.album_artist ?? "", exportRefused);
  if (html !== exportView.tableHtml) exportRedrawTable(table, html);
  setText(byId("x-refusals"), ReleaseView.refusals(exportRefused));

  const note = exportUntitledNote(r, exportView.pressedFor !== null && exportView.pressedFor === exportListKey(r));
  const untitled = byId("x-untitled");
  setText(untitled, note.text);
  untitled.classList.toggle("x-warn", note.warn);
}

// Redraws the names table; the field holding the keyboard keeps its typed text, its caret and the focus.
function exportRedrawTable(table, html) {
  const active = table.contains(document.activeElement) ? document.activeElement : null;
  const keep = active ? { tag: active.tagName, field: active.dataset.field, index: active.dataset.index,
    value: active.value, start: active.selectionStart, end: active.selectionEnd } : null;
  table.innerHTML = html;
  exportView.tableHtml = html;
  if (!keep) return;
  const again = Array.from(table.querySelectorAll(keep.tag)).find((el) => el.dataset.field === keep.field &&
    el.dataset.index === keep.index);
  if (!again) return;
  if (keep.tag === "INPUT") again.value = keep.value;
  again.focus();
  if (keep.tag === "INPUT" && typeof keep.start === "number") again.setSelectionRange(keep.start, keep.end);
}

function renderExportFiles() {
  const r = mainFrame.readout;
  if (mainFrame.view === "release") exportAskPlatform();
  const tracks = r.tracks || [];
  const busy = Boolean(r.exporting);
  const busyHover = busy ? String(r.busy_reason || "") : "";
  const section = byId("view-release");
  byId("x-names").classList.toggle("x-dim", busy);
  byId("x-files").classList.toggle("x-dim", busy);
  for (const box of section.querySelectorAll("#x-files input[type=checkbox]")) {
    box.disabled = busy;
    setHover(box, busyHover);
  }
  for (const control of [byId("x-folder-choose"), byId("x-release-folder")]) {
    control.disabled = busy;
    setHover(control, busyHover);
  }

  // The folder chip.
  exportFitChip(false);

  // The release folder (several tracks).
  const several = tracks.length > 1;
  byId("x-release-folder-row").hidden = !several;
  const releaseFolder = byId("x-release-folder");
  exportFill(releaseFolder, (r.release || {}).folder ?? "");
  releaseFolder.classList.toggle("bad-value", exportView.folderError !== "");
  if (exportView.folderError) releaseFolder.setAttribute("aria-invalid", "true");
  else releaseFolder.removeAttribute("aria-invalid");
  setText(byId("x-release-folder-error"), exportView.folderError);

  const skipped = exportView.planned ? exportView.planned.skipped : [];
  setText(byId("x-skipped"), skipped.length ? [`will not write (${skipped.length}):`, ...skipped.map((s) => `  ${s}`)]
    .join("\n") : "");

  // The output: planned files with their state, the sentence, the summary, the foot and the export's lines.
  const current = exportRunIsCurrent();
  const bases = tracks.map((t) => t.export_base);
  const out = ReleaseView.outputList(exportView.planned, bases, exportView.run, current);
  setText(byId("x-out-head"), out.head);
  const list = byId("x-out-list");
  if (list.dataset.html !== out.html) {
    list.innerHTML = out.html;
    list.dataset.html = out.html;
  }
  const now = Date.now();
  for (const line of list.querySelectorAll("p.file.done")) {
    const landed = exportLanded.get(line.dataset.name);
    line.classList.toggle("x-landing", landed !== undefined && now - landed < EXPORT_LANDING_MS);
  }

  setText(byId("x-sentence"), exportSentenceFor(r, Boolean(exportView.folder)));
  const summary = exportSummaryFor(r);
  setText(byId("x-summary"), summary.lines.join("\n"));
  setHover(byId("x-summary"), summary.hover);

  byId("x-replace").hidden = !exportView.replaceShown;
  const ready = Boolean(r.has_master) && Boolean(exportView.folder);
  const will = ReleaseView.willWrite(exportView.planned, exportView.listOpen, ready,
    exportRunIsCurrent() && exportView.run.done.ok ? exportView.run.done : null);
  setText(byId("x-count"), will.count);
  const show = byId("x-show");
  show.hidden = will.hidden;
  setText(show, exportView.listOpen ? "hide" : "show");
  setHover(show, exportView.listOpen ? "hide the list of files" : "show the list of files");
  const names = byId("x-names-list");
  setText(names, will.list);
  names.hidden = will.hidden || !exportView.listOpen;
  const lines = byId("x-lines");
  setText(lines, ReleaseView.exportLines(exportView.run));

  exportLogState();
}

function exportLogState() {
  const r = mainFrame.readout;
  const reason = exportReason();
  const words = exportStateWords(r, exportView.folder, exportChoice(), movePending());
  const focused = typeof r.focused === "number" && r.tracks && r.tracks[r.focused]
    ? `${r.focused + 1} ${r.tracks[r.focused].display}` : "none";
  const line = `export state: ${reason === "" ? "enabled" : `disabled (${words.join(", ")})`}; state ${r.state}; ` +
    `focused track: ${focused}`;
  // The page's first drawing sets the baseline; the log says only what changes after it.
  if (exportView.stateLogged === null) exportView.stateLogged = line;
  if (line !== exportView.stateLogged) {
    exportView.stateLogged = line;
    log(line);
  }
}

// Fits the folder's path beside its button: cut from the start at each "/" until it fits.
function exportFitChip(force) {
  const chip = byId("x-folder");
  if (!chip) return;
  const path = exportView.folder;
  const key = `${path}|${chip.clientWidth}`;
  if (!force && key === exportView.chipFitted) return;
  exportView.chipFitted = key;
  if (!path) {
    setText(chip, "none");
    chip.removeAttribute("title");
    return;
  }
  setHover(chip, path);
  const texts = exportChipTexts(path);
  for (const text of texts) {
    chip.textContent = text;
    if (chip.scrollWidth <= chip.clientWidth) return;
  }
  chip.textContent = texts[texts.length - 1];
}

function exportScrollToFile(name) {
  const box = byId("x-out-files");
  const line = Array.from(byId("x-out-list").querySelectorAll("p.file")).find((p) => p.dataset.name === name);
  if (!box || !line) return;
  const top = line.offsetTop - box.offsetTop;
  const bottom = top + line.offsetHeight;
  if (bottom > box.scrollTop + box.clientHeight) box.scrollTop = bottom - box.clientHeight;
  else if (top < box.scrollTop) box.scrollTop = top;
}

function exportKeepLinesInView() {
  const lines = byId("x-lines");
  if (lines) lines.scrollTop = lines.scrollHeight;
}
