// The main page: draws each snapshot of the application's state as it arrives.
const app = (() => {
  let lastSeq = -1;
  function draw(readout) {
    if (!readout || typeof readout !== "object") return;
    if (typeof readout.seq === "number") {
      if (readout.seq <= lastSeq) return;
      lastSeq = readout.seq;
    }
    const tracks = Array.isArray(readout.tracks) ? readout.tracks.length : 0;
    document.getElementById("summary").textContent =
      tracks === 0 ? "No tracks yet." : tracks === 1 ? "1 track." : `${tracks} tracks.`;
    document.body.dataset.drawn = String(lastSeq);
  }
  native.listen("readout", draw);
  native.invoke("readout", {}).then(draw, (sentence) => {
    document.getElementById("summary").textContent = String(sentence);
  });
  return { draw };
})();
