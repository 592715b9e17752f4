// The main page's frame: the page's state, the snapshots, the views and their gates, the bottom bar, the log.
// (A first cut: the shared names the views rely on.)
let readout = { state: "empty", seq: -1, tracks: [], flagged: [] };
let highestSeq = -1;
let view = "tracks";
let soundAcknowledged = false;

function byId(id) {
  return document.getElementById(id);
}
function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}
function setHover(el, text) {
  if (el && el.getAttribute("title") !== text) el.setAttribute("title", text);
}
function invoke(name, args) {
  return native.invoke(name, args === undefined ? {} : args).catch((error) => {
    throw typeof error === "string" ? error : String(error && error.message ? error.message : error);
  });
}
function listen(event, handler) {
  return native.listen(event, handler);
}
function pick(options) {
  return native.pick(options);
}
function log(line) {
  invoke("js_log", { line: String(line) }).catch(() => {});
}
function pageFailure(message) {
  log(message);
}
function explainAction(sentence) {
  void sentence;
}
function windowState(r) {
  if (r.exporting) return "exporting";
  if (r.making) return "making";
  if (r.made > 0 || r.has_master) return "made";
  return "idle";
}
function mastersExist(r) {
  return Boolean(r.has_master || r.made > 0 || (r.tracks || []).some((t) => t.analysed));
}
function applyRunning(r) {
  return Boolean(r.busy && String(r.busy_what || "").includes("applying"));
}
function soundReachable(r) {
  const n = (r.tracks || []).length;
  return n > 0 && r.made >= n && !r.making;
}
function exportReachable(r) {
  return soundReachable(r) && mastersExist(r) && !movePending() && !r.provisional && !applyRunning(r);
}
function tracksStepDone(r) {
  const n = (r.tracks || []).length;
  return n > 0 && r.made >= n && !r.making && !r.exporting;
}
function soundStepDone(r) {
  return mastersExist(r) && !movePending() && !r.provisional && !applyRunning(r) && !r.making;
}
function stepReason(which) {
  void which;
  return "";
}
function render() {
  renderTracks();
  renderExportNames();
  renderSound();
  renderExportFiles();
  renderPositions();
}
function showView(next, cause) {
  void cause;
  if (next === view) return;
  stopPreview();
  view = next;
  for (const name of ["tracks", "sound", "release"]) byId(`view-${name}`).hidden = name !== view;
}
function askView(next, cause) {
  showView(next, cause);
}
function takeSnapshot(next) {
  if (!next || typeof next.seq !== "number" || next.seq <= highestSeq) return;
  const prev = readout;
  highestSeq = next.seq;
  exportNoteSnapshot(prev, next);
  readout = next;
  render();
  if (prev.state !== next.state) hideReplaceQuestion();
  soundFollowSnapshot(prev, next);
}
function startPage() {
  initTracks();
  initSound();
  initExport();
  listen("readout", takeSnapshot);
  invoke("readout").then(takeSnapshot, (error) => log(`readout: ${error}`));
}
document.addEventListener("DOMContentLoaded", startPage);
