// The Sound view: the selection, preview playback with A/B, the five controls, apply and verify.
function initSound() {}
function renderSound() {}
function renderPositions() {}
function soundFollowSnapshot(prev, next) {
  void prev, next;
}
function stopPreview() {}
function dropPreview() {}
function previewPlaying() {
  return false;
}
function togglePlay() {}
function movePending() {
  return false;
}
function moveWords() {
  return "no change";
}
function adjustReason() {
  return "";
}
function applyEnabled() {
  return false;
}
function applyHover() {
  return "";
}
function applyMove() {}
function applyProgress() {
  return null;
}
function applyOutcome() {
  return null;
}
function timingRecord() {
  return "";
}
function chooseSide(side) {
  void side;
}
function previewState() {
  return { context: null, time: 0, playing: false, side: "master", frames: 0, rate: 0, has_master: false };
}
