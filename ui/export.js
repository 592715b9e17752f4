// The Export view: the release's details, the formats and folder, and the export itself.
function initExport() {}
function renderExportNames() {}
function renderExportFiles() {}
function exportNoteSnapshot(prev, next) {
  void prev, next;
}
function hideReplaceQuestion() {}
function askPlannedNames() {}
function exportReason() {
  return "";
}
function exportCurrent() {
  return false;
}
function lastExportOk() {
  return false;
}
function runExport() {}
function showInFinder() {}
function exportRunning() {
  return null;
}
function exportOutcome() {
  return null;
}
