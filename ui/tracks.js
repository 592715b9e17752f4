// The Tracks view: the track list, adding and removing, the target and the make of the masters.
function initTracks() {}
function renderTracks() {}
function addTracks(paths) {
  return invoke("add_tracks", { paths });
}
function makeMasters() {
  return invoke("make_release");
}
function stopRelease(how) {
  void how;
  return invoke("stop_release");
}
function stopButtonWords() {
  return null;
}
function stopAsked() {
  return false;
}
function stepTrack(delta, how) {
  void delta, how;
}
function makeShare() {
  return null;
}
function runningLine() {
  return null;
}
function firstRunningPeaks() {
  return null;
}
function targetKind() {
  return "";
}
