// The Sound view: the selection, preview playback with A/B, the five controls, apply and verify.
// The audio comes from the back-end as one preview block (input and master of the selection); the page only
// unpacks it into two looping Web Audio sources that run in lock-step, and switches between them by gain.

// ---- fixed words ------------------------------------------------------------------------------------------

const SOUND_WORDS = Object.freeze({
  previous: "\u2190 previous track",
  next: "next track \u2192",
  modes: { profile: "profile", reference: "reference", "profile+reference": "profile + reference" },
  target: "target",
  changeKey: "shaded: what apply changed \u2014 {}",
  laneA: "A: your file",
  laneB: "B: the master",
  play: "play",
  stop: "stop",
  match: "match the loudness",
  notPlaying: "not playing",
  bNotReady: "playing A: your file \u2014 B is not ready yet",
  preparing: "preparing this part\u2026",
  adjust: "Adjust",
  low: "Low",
  mid: "Mid",
  high: "High",
  db: "dB",
  amountLabel: "the reference's detailed tone (the shape within low, mid and high):",
  resetAll: "reset all",
  verify: "verify: is this what the export writes?",
  lanesHover: "drag across the waveform to choose the part that plays; click inside it to move the playhead, " +
    "outside to move the part",
  switchHover: "switching to a track can take a moment the first time",
  amountHover: "0 % \u2014 only the broad low/mid/high balance is the reference's; 100 % \u2014 as close to the " +
    "reference's detail as the limits allow",
  noReference: "the reference's detailed tone: off \u2014 choose a reference track",
  profileAlone: "the reference's detailed tone: off \u2014 this target is the profile alone; choose \"reference\" " +
    "or \"profile + reference\" to use it",
  referenceShort: "the reference's detailed tone: off \u2014 the reference track is too short to take its tone from",
  noteReference: "Low, Mid and High are your changes on top of the reference's balance: at 0 the master has the " +
    "reference's balance as it is.",
  noteProfile: "Low, Mid and High are your changes on top of the profile's tone: at 0 the master has the " +
    "profile's balance as it is.",
  notMadeYet: "the master is not made yet",
  nothingToApply: "nothing to apply \u2014 the controls are where the master was made; move one to change the sound",
  applyHover: "Nothing changes until you press apply; then the sound and the master's waveform update together",
  applying: "the master is being made again with your change; the one you hear plays until the new one is ready",
  applyRuns: "applying your change\u2026",
  remake: "make this track's master again on Tracks",
  removeAgain: "remove it and add it again on Tracks",
  checking: "checking against a full export of the track\u2026",
  knobApplying: "applying\u2026",
  graph: {
    low: "Low", mid: "Mid", high: "High", mix: "your file", ref: "reference", cur: "the tone the master gets",
    res: "the master", resStale: "the master as applied \u2014 press apply to hear and see your change",
    noMaster: "no master yet",
    profileZero: "at 0 the master has the profile's balance as it is",
    edgeHover: "a curve goes past the scale here; it is drawn on the edge",
    edgeLine: "a curve goes past the scale there",
  },
  referenceZero: "at 0 the master has the reference's balance as it is",
  knob: { label: "Loudness", unit: "LUFS", measured: "measured", expected: "expected", moved: "not applied yet" },
  meter: {
    lufs: "LUFS", dbtp: "dBTP", target: "integrated target", ceiling: "ceiling", integrated: "integrated",
    now: "now", peak: "peak", marks: "lines: the target, the ceiling",
    integratedHint: "the whole file's loudness in LUFS, measured by the engine \u2014 the mark on the bar is the " +
      "target for this number",
    noCurve: "no meter for this master \u2014 make it again to measure it",
  },
});

// ---- pure rules (tested under node) -----------------------------------------------------------------------

const PREVIEW_MAGIC = 0x4d4f5256; // "MORV" read most significant byte first
const PREVIEW_HEADER_BYTES = 32;
const SETTLE_MS = 40; // a later click within this time supersedes an earlier one before any work
const MIN_SELECTION_S = 0.5;
const RAMP_S = 0.008; // A/B and stop ramps: no click, no gap
const START_AHEAD_S = 0.005; // both sources start together this far ahead of the context's clock
const STOP_AFTER_RAMP_S = 0.002;
const PLAYHEAD_MS = 100;
const DB_MOVED = 0.005; // a dB control counts as moved past this
const AMOUNT_MOVED = 0.0005;
const DB_SAME = 0.05; // a released move within this of the applied values is no move
const AMOUNT_SAME = 0.005;
const CONTROL_KEYS = ["loudness_db", "low_db", "mid_db", "high_db", "amount"];

// The preview block: a 32-byte little-endian header, then interleaved 32-bit floats of the input and, when
// flagged, of the master. Each side comes back de-interleaved, one Float32Array per channel.
function unpackPreview(buffer) {
  const bytes = buffer instanceof ArrayBuffer ? buffer : buffer && buffer.buffer;
  if (!(bytes instanceof ArrayBuffer) || bytes.byteLength < PREVIEW_HEADER_BYTES) throw "bad preview header";
  const view = new DataView(bytes, buffer.byteOffset || 0);
  if (view.getUint32(0, true) !== PREVIEW_MAGIC) throw "bad preview header";
  const channels = view.getUint32(4, true);
  const frames = view.getUint32(8, true);
  const rate = view.getFloat32(12, true);
  const inputGainDb = view.getFloat32(16, true);
  const masterGainDb = view.getFloat32(20, true);
  const hasMaster = view.getUint32(24, true) === 1;
  const start = view.getUint32(28, true);
  const samples = channels * frames;
  const need = PREVIEW_HEADER_BYTES + 4 * samples * (hasMaster ? 2 : 1);
  // A block shorter than its header promises is as unusable as a wrong magic.
  if (channels < 1 || !(rate > 0) || view.byteLength < need) throw "bad preview header";
  const side = (offset) => {
    const out = Array.from({ length: channels }, () => new Float32Array(frames));
    for (let f = 0; f < frames; f += 1) {
      for (let c = 0; c < channels; c += 1) out[c][f] = view.getFloat32(offset + 4 * (f * channels + c), true);
    }
    return out;
  };
  return {
    channels, frames, rate, inputGainDb, masterGainDb, hasMaster, start,
    input: side(PREVIEW_HEADER_BYTES),
    master: hasMaster ? side(PREVIEW_HEADER_BYTES + 4 * samples) : null,
  };
}

const halfSecond = (rate) => Math.round(MIN_SELECTION_S * rate);

// A click outside the selection moves it there, keeping its length (at least half a second).
function clickSelection(frame, sel, frames, rate) {
  const length = Math.min(frames, Math.max(sel.end - sel.start, halfSecond(rate)));
  let start = Math.max(0, Math.min(frame - Math.round(length / 2), frames - length));
  const end = Math.min(frames, start + length);
  start = Math.max(0, end - length);
  return { start, end };
}

// A drag sets the selection; shorter than half a second it widens forward, then backward at the end.
function dragSelection(from, to, frames, rate) {
  let start = Math.max(0, Math.min(from, to));
  let end = Math.min(frames, Math.max(from, to));
  if (end - start < halfSecond(rate)) {
    end = Math.min(frames, start + halfSecond(rate));
    start = Math.max(0, end - halfSecond(rate));
  }
  return { start, end };
}

// A click inside the selection: seconds into it where play starts.
function clickOffset(frame, sel, rate) {
  return Math.max(0, (frame - sel.start) / rate);
}

// Which of a run of clicks (their page-clock times in ms) survive the settle wait and are sent.
function settledClicks(times, waitMs = SETTLE_MS) {
  const sent = [];
  times.forEach((t, i) => {
    if (i === times.length - 1 || times[i + 1] - t >= waitMs) sent.push(i + 1);
  });
  return sent;
}

// The A/B line from the pair of gains [input, master] in dB, while the match is on.
function abLine(gains, on) {
  if (!on || !Array.isArray(gains) || !gains.every(Number.isFinite)) return "";
  const [input, master] = gains;
  if (master < 0) return `A and B are matched in loudness: the master is played ${MorvaFmt.num(-master, 1)} dB quieter`;
  if (input < 0) return `A and B are matched in loudness: your mix is played ${MorvaFmt.num(-input, 1)} dB quieter`;
  return "A and B are matched in loudness: they are already equal";
}

// The play line: what is heard, or that nothing is; while a new part's audio is on its way, that it is.
function playLine(playing, side, hasMasterBuffer, preparing = false) {
  if (preparing) return SOUND_WORDS.preparing;
  if (!playing) return SOUND_WORDS.notPlaying;
  if (side === "master" && !hasMasterBuffer) return SOUND_WORDS.bNotReady;
  return `playing ${side === "master" ? SOUND_WORDS.laneB : SOUND_WORDS.laneA}`;
}

function controlsOf(c) {
  const src = c || {};
  const out = {};
  for (const key of CONTROL_KEYS) out[key] = Number.isFinite(src[key]) ? src[key] : 0;
  return out;
}

// Whether a move lands on the applied values (no move is pending then).
function sameControls(a, b) {
  const x = controlsOf(a);
  const y = controlsOf(b);
  return ["loudness_db", "low_db", "mid_db", "high_db"].every((k) => Math.abs(x[k] - y[k]) <= DB_SAME) &&
    Math.abs(x.amount - y.amount) <= AMOUNT_SAME;
}

const fixed1 = (v) => {
  const t = v.toFixed(1);
  return t === "-0.0" ? "0.0" : t;
};

// The controls as a log line reads them (hyphen-minus, one decimal).
function controlsLogWords(move, r) {
  const c = controlsOf(move);
  const base = Number.isFinite(r.base_lufs) ? r.base_lufs : 0;
  let words = `loudness ${fixed1(base + c.loudness_db)} LUFS (${c.loudness_db >= 0 ? "+" : ""}` +
    `${fixed1(c.loudness_db)} dB), bands ${fixed1(c.low_db)} / ${fixed1(c.mid_db)} / ${fixed1(c.high_db)}`;
  if (r.match_control) words += `, match ${amountPercent(c.amount, r)} %`;
  return words;
}

function amountPercent(amount, r) {
  return Math.round(100 * ((Number.isFinite(r.base_amount) ? r.base_amount : 0) + amount));
}

// A move in a person's words, against the applied controls.
function moveWordsOf(move, r) {
  if (!move) return "no change";
  const m = controlsOf(move);
  const a = controlsOf(r.controls);
  const parts = [];
  if (Math.abs(m.loudness_db - a.loudness_db) > DB_MOVED) {
    parts.push(`loudness ${MorvaFmt.num((Number.isFinite(r.base_lufs) ? r.base_lufs : 0) + m.loudness_db, 1)} LUFS`);
  }
  for (const band of ["low", "mid", "high"]) {
    const key = `${band}_db`;
    if (Math.abs(m[key] - a[key]) > DB_MOVED) parts.push(`${band} ${MorvaFmt.signed(m[key], 1)} dB`);
  }
  if (Math.abs(m.amount - a.amount) > AMOUNT_MOVED) {
    parts.push(r.match_control ? `the reference's detailed tone: ${amountPercent(m.amount, r)} %`
      : "the kept reference tone goes back to the target's own (not used by this target)");
  }
  return parts.length ? parts.join(", ") : "no change";
}

// A failed apply's sentence. When only a new make of the track's master can mend the failure (its file changed
// since its analysis, or cannot be read), the back-end marks the track's row with it too, and pressing apply again
// would only fail again. Said while Tracks is shown, it does not send the person there.
// A track that failed (its file changed since its analysis) has one way out, on Tracks: `remake` is then "remove".
function applyFailedSentence(error, remake, onTracks = false) {
  const way = remake === "remove" ? SOUND_WORDS.removeAgain : SOUND_WORDS.remake;
  const where = onTracks ? way.replace(/ on Tracks$/, "") : way;
  return remake ? `apply failed \u2014 ${where} (${error})`
    : `apply failed \u2014 your change is kept; press apply again (${error})`;
}

// Why Sound's step waits on a pending move: apply takes it, unless the track's master must be made again first.
function notAppliedReason(words, remake) {
  return remake ? `not applied yet \u2014 ${SOUND_WORDS.remake} (${words})`
    : `not applied yet \u2014 press apply (${words})`;
}

// Why a pending move made on `file` is dropped once a snapshot names another file: {failure, log}. `pressed`: what
// became of its apply, when it was pressed: "applying" (still running) or "failed". A snapshot in the state "idle"
// has no masters: a change of the list (its order, a track added or removed) discarded them.
function droppedMoveWords(words, file, next, pressed = null) {
  const listed = (next.tracks || []).some((t) => t && t.path === file);
  const why = !listed ? "its track was removed" : next.making ? "the masters are being made again"
    : next.state === "idle" ? "the masters are discarded" : null;
  if (why) {
    return { failure: `Your change (${words}) was not applied and is dropped: ${why}.`,
      log: `the pending move (${words}) dropped: ${why}` };
  }
  const when = pressed === "applying" ? "while it was being applied" : pressed === "failed" ? "after its apply failed"
    : null;
  if (when) {
    return { failure: `Your change (${words}) was not applied and is dropped: you switched to another track ${when}.`,
      log: `the pending move (${words}) dropped: the track changed ${when}` };
  }
  return { failure: `Your change (${words}) was not applied and is dropped: you switched to another track before ` +
    "pressing apply.", log: `the pending move (${words}) dropped: the track changed before it was applied` };
}

// What a verify result speaks of: the track, the plan its master has, the track's own error and the move
// pending on it. A result shows only while all of them are as they were when it was asked for.
function verifyKeyOf(r, pending) {
  const row = (r.tracks || [])[r.focused] || {};
  return JSON.stringify([r.file ?? null, row.path ?? null, row.state ?? null, row.error ?? null, r.applies ?? null,
    r.plan_gain_db ?? null, r.predicted_lufs ?? null, r.band_gain_db ?? null, r.provisional ?? null,
    r.target_line ?? null, controlsOf(r.controls), pending ? controlsOf(pending) : null]);
}

// The target in the person's words: the first line of `target_words`, with true minus signs.
function targetWordsLine(r) {
  return MorvaFmt.signs(String((r && r.target_words) || "").split("\n")[0]);
}

// The Adjust column's reason from a snapshot (empty when the controls may move).
function adjustReasonOf(r) {
  if (r.moves_reason) return r.moves_reason;
  if (r.has_master && !r.to_work_reason) return "";
  const n = (r.tracks || []).length;
  if (r.made > 0) return r.loading && r.made >= n ? "" : r.to_work_reason || "";
  // A failed track keeps the make from running: its way out, not the make, is what is left to do.
  if ((r.tracks || []).some((t) => t && t.state === "failed") && r.to_target_reason) return r.to_target_reason;
  if (n > 0) return SOUND_WORDS.notMadeYet;
  return r.to_target_reason || "";
}

// The engine's timing record of the last apply (seconds of each step).
function engineTiming(t) {
  let line = `apply: replan ${t.replan_s.toFixed(3)} s`;
  if (t.read_s > 0) line += ` + read ${t.read_s.toFixed(1)} s (the whole file)`;
  if (t.refine_s > 0) line += ` + refine ${t.refine_s.toFixed(1)} s (the whole track)`;
  if (t.render_s > 0) line += ` + master render ${t.render_s.toFixed(1)} s (the whole track)`;
  return `${line} + preview ${t.preview_s.toFixed(3)} s + pack ${t.pack_s.toFixed(3)} s = ${t.total_s.toFixed(2)} s` +
    " (engine)";
}

// The explanation line's sentence after a kept apply: its time, then, once a snapshot of the apply's plan is drawn
// (the count of kept applies has passed the one at the press), what the limits between the bands held back of it.
function appliedSentence(done, r) {
  const said = `applied in ${done.seconds.toFixed(1)} s`;
  const held = r && r.applies > done.applies && r.bands_held_words ? MorvaFmt.signs(r.bands_held_words) : "";
  return held ? `${said} \u2014 ${held}` : said;
}

// The applied words with what the limits between the bands held of each band: "mid +2.8 dB, held to −0.2 dB",
// once a snapshot of the apply's plan is drawn. The figures are the back-end's own, from its held words.
function appliedWordsHeld(done, r) {
  const words = String(done.words || "");
  if (!r || !(r.applies > done.applies) || !r.bands_held_words) return words;
  const moved = {};
  for (const m of String(r.bands_held_words).matchAll(/the master's (low|mid|high) moved (\S+) dB/g)) moved[m[1]] = m[2];
  const held = words.replace(/\b(low|mid|high) ([^,]*?) dB/g,
    (all, band) => (band in moved ? `${all}, held to ${moved[band]} dB` : all));
  return MorvaFmt.signs(held === words ? `${words} — ${r.bands_held_words}` : held);
}

// The verify line, its warning and its hover from the verify record.
function verifyLine(v) {
  const dbfs = Number.isFinite(v.max_diff_dbfs) ? v.max_diff_dbfs.toFixed(2) : "-inf";
  const detail = `${v.identical ? "bit-identical" : "differs"}: max |\u0394| ${v.max_abs_diff.toExponential(2)} = ` +
    `${dbfs} dBFS over ${v.frames} frames, under the ${v.plan_is_the_analysis ? "analysis's own" : "replanned"} ` +
    `plan (${v.seconds.toFixed(1)} s)`;
  if (v.identical) {
    return { warn: false, detail, text: "Checked: the exported file will be exactly what you hear here, sample for " +
      `sample (whole track, ${MorvaFmt.num(v.seconds, 1)} s).` };
  }
  return { warn: true, detail, text: "Not identical: the export would differ from what you hear by up to " +
    `${MorvaFmt.num(v.max_diff_dbfs, 2)} dBFS. Do not use this export; report it (${MorvaFmt.num(v.seconds, 1)} s).` };
}

// A track's landing: measured, else expected, else a dash.
function landingWords(row) {
  if (Number.isFinite(row.landed_lufs)) return `${MorvaFmt.num(row.landed_lufs, 2)} LUFS measured`;
  if (Number.isFinite(row.predicted_lufs)) return `${MorvaFmt.num(row.predicted_lufs, 2)} LUFS expected`;
  return "\u2014";
}

// The knob's range hover and the master's account.
function knobHover(r, value) {
  const [lo, hi] = r.fader_range || [];
  const lines = [];
  if (Number.isFinite(lo) && Number.isFinite(hi)) {
    let range = `from ${MorvaFmt.num(lo, 1)} to ${MorvaFmt.num(hi, 1)} LUFS`;
    if (Number.isFinite(r.fader_reach_lufs)) {
      range += `; above ${MorvaFmt.num(r.fader_reach_lufs, 1)} this track may not get there`;
    }
    if (value > hi + DB_SAME || value < lo - DB_SAME) {
      const above = value > hi;
      range += `; now ${MorvaFmt.num(value, 1)}, ${above ? "above" : "below"} the range; the knob stops at ` +
        `${MorvaFmt.num(above ? hi : lo, 1)}`;
    }
    lines.push(range);
  }
  let account = "The master: ";
  if (Number.isFinite(r.master_lufs) && Number.isFinite(r.input_lufs)) {
    const d = r.master_lufs - r.input_lufs;
    account += `${MorvaFmt.num(Math.abs(d), 1)} dB ${d >= 0 ? "louder" : "quieter"} than your mix, `;
  }
  account += `lands at ${MorvaFmt.num(r.master_lufs, 2)} LUFS ` +
    (r.master_measured ? "(measured)" : "(expected; press apply to make it and measure it)");
  if (r.reached === false && Number.isFinite(r.master_lufs)) {
    const aim = (Number.isFinite(r.base_lufs) ? r.base_lufs : 0) + controlsOf(r.controls).loudness_db;
    const miss = r.master_lufs - aim;
    account += miss < 0
      ? ` \u2014 ${MorvaFmt.num(-miss, 1)} dB short of the target: this track cannot get louder under the peak ceiling`
      : ` \u2014 ${MorvaFmt.num(miss, 1)} dB past the target: this track cannot get quieter under the peak ceiling`;
  } else if (r.reached) {
    account += " (target reached)";
  }
  lines.push(account);
  if (r.clipper_used && r.clipper_used_words) lines.push(r.clipper_used_words);
  const g = r.band_gain_db;
  lines.push(Array.isArray(g) && g.length === 3
    ? `The tone the master gets: low ${MorvaFmt.num(g[0], 1)} dB, mid ${MorvaFmt.num(g[1], 1)} dB, high ` +
      `${MorvaFmt.num(g[2], 1)} dB (${r.tone_words || ""})`
    : "The tone the master gets: as the source is");
  return lines.join("\n");
}

// ---- page state -------------------------------------------------------------------------------------------

// What the Sound view keeps between snapshots and clicks, in one object as the parts keep theirs.
const soundView = {
  preview: null,       // {channels, frames, rate, start, gains: [input, master], input, master} (AudioBuffers)
  abGains: null,       // the pair drawn on the A/B line
  audioCtx: null,
  playback: null,      // {sources: [{side, src, gain}], startedAt, duration}
  side: "master",
  pendingOffset: 0,
  clickNumber: 0,
  settle: null,        // {n, timer, resolve}
  shownSel: null,      // {start, end}: the selection drawn, ahead of the back-end's
  preparing: null,     // the click whose part is drawn while its audio is still on its way, else null
  pendingMove: null,
  moveFile: null,
  moveCount: 0,
  centreOpen: false,
  openQuietly: false,  // the next opening shows the centre without switching to Sound (a page come back)
  centreFile: null,
  awaitingFile: false,
  restartOwed: false,
  waveData: null,
  applying: null,      // {words, since_ms, t0, moveCount}
  lastApply: null,     // {file, words, seconds, at_ms, applies}: said while its track is shown
  appliedSaid: "",     // the explanation line's sentence of the last apply
  applyFailed: null,   // {error, file, move}: a failed apply, said while its track is shown and nothing else began
  shaded: null,        // {file, before: {low, mid, high}, words}: what the last apply changed in the tone
  shadedDrawn: "",     // what the graph's shading and its key were last drawn from
  verified: null,      // {key, text, warn, hover}: the verify line, for the track and plan it was asked for
  timingEngine: "",
  timingPage: "",
  timedAction: null,   // performance.now() of the press or click being timed
  playheadTimer: null,
  lastTiming: null,
  lastPlanKey: null,
  lastTargetKey: null,
  parts: null,         // the components and elements
};

// ---- playback ---------------------------------------------------------------------------------------------

function soundContext() {
  if (!soundView.audioCtx) soundView.audioCtx = new AudioContext();
  if (soundView.audioCtx.state === "suspended") soundView.audioCtx.resume().catch(() => {});
  return soundView.audioCtx;
}

function heardSide() {
  return soundView.side === "master" && soundView.preview && soundView.preview.master ? "master" : "input";
}

function gainOf(which) {
  const db = soundView.preview ? soundView.preview.gains[which === "master" ? 1 : 0] : 0;
  return Math.pow(10, (Number.isFinite(db) ? db : 0) / 20);
}

function rampTo(param, value, ctx) {
  const now = ctx.currentTime;
  param.cancelScheduledValues(now);
  param.setValueAtTime(param.value, now);
  param.linearRampToValueAtTime(value, now + RAMP_S);
}

// The side heard ramps to its gain and the other to 0; both sources run on.
function applySide() {
  if (soundView.playback && soundView.audioCtx) {
    const heard = heardSide();
    for (const s of soundView.playback.sources) {
      rampTo(s.gain.gain, s.side === heard ? gainOf(s.side) : 0, soundView.audioCtx);
    }
  }
  drawTransport();
}

function stopSources() {
  if (!soundView.playback || !soundView.audioCtx) {
    soundView.playback = null;
    return;
  }
  const now = soundView.audioCtx.currentTime;
  for (const s of soundView.playback.sources) {
    rampTo(s.gain.gain, 0, soundView.audioCtx);
    try {
      s.src.stop(now + RAMP_S + STOP_AFTER_RAMP_S);
    } catch {
      // already stopped
    }
  }
  soundView.playback = null;
}

function startAt(offset) {
  if (!soundView.preview) return;
  stopSources();
  const ctx = soundContext();
  const duration = soundView.preview.frames / soundView.preview.rate;
  const at = ((offset % duration) + duration) % duration;
  const when = ctx.currentTime + START_AHEAD_S;
  const sources = [];
  for (const which of ["input", "master"]) {
    const buffer = soundView.preview[which];
    if (!buffer) continue;
    const src = ctx.createBufferSource();
    src.buffer = buffer;
    src.loop = true;
    const gain = ctx.createGain();
    gain.gain.value = 0;
    src.connect(gain).connect(ctx.destination);
    src.start(when, at);
    sources.push({ side: which, src, gain });
  }
  soundView.playback = { sources, startedAt: when - at, duration };
  if (soundView.timedAction !== null) {
    const s = ((performance.now() - soundView.timedAction) / 1000).toFixed(3);
    log(`apply \u2192 sound scheduled: ${s} s (page clock, includes IPC and buffer swap)`);
    soundView.timingPage += ` | page: apply \u2192 sound scheduled ${s} s`;
    soundView.timedAction = null;
  }
  applySide();
  if (!soundView.playheadTimer) soundView.playheadTimer = setInterval(renderPositions, PLAYHEAD_MS);
}

// Seconds into the selection: the playhead while playing, else where play will start.
function playheadSeconds() {
  if (!soundView.playback || !soundView.audioCtx) return soundView.pendingOffset;
  const t = soundView.audioCtx.currentTime - soundView.playback.startedAt;
  return ((t % soundView.playback.duration) + soundView.playback.duration) % soundView.playback.duration;
}

function stopPreview() {
  soundView.restartOwed = false;
  stopSources();
  if (soundView.playheadTimer) clearInterval(soundView.playheadTimer);
  soundView.playheadTimer = null;
  drawTransport();
  renderPositions();
}

// A view switch: the sound stops and a restart owed to a track change is dropped; the buffers stay, so the
// same selection plays again on return.
function dropPreview() {
  stopPreview();
  soundView.restartOwed = false;
}

function previewPlaying() {
  return soundView.playback !== null;
}

// Space: stop, or start from the pending offset when "play" is enabled.
function togglePlay() {
  if (soundView.playback) stopPreview();
  else if (soundView.preview && !(soundView.parts && soundView.parts.play.disabled)) startAt(soundView.pendingOffset);
  return soundView.playback !== null;
}

function chooseSide(which) {
  if (which !== "input" && which !== "master") return;
  soundView.side = which;
  applySide();
}

function previewState() {
  return {
    context: soundView.audioCtx ? soundView.audioCtx.state : null,
    time: soundView.audioCtx ? soundView.audioCtx.currentTime : 0,
    playing: soundView.playback !== null,
    side: soundView.side,
    frames: soundView.preview ? soundView.preview.frames : 0,
    rate: soundView.preview ? soundView.preview.rate : 0,
    has_master: Boolean(soundView.preview && soundView.preview.master),
  };
}

function toAudioBuffers(channels, frames, rate) {
  if (!channels || frames < 1) return null;
  const buffer = new AudioBuffer({ length: frames, numberOfChannels: channels.length, sampleRate: rate });
  channels.forEach((data, c) => buffer.copyToChannel(data, c));
  return buffer;
}

// Swaps in a new preview (given bytes, or asked for); `current` says whether the request still counts.
async function refreshPreview({ bytes = null, offset = null, current = null, click = null } = {}) {
  const t0 = performance.now();
  const data = bytes || (await invoke("get_preview"));
  const ipcMs = performance.now() - t0;
  if (current && !current()) return false;
  const t1 = performance.now();
  const block = unpackPreview(data);
  const next = {
    channels: block.channels, frames: block.frames, rate: block.rate, start: block.start,
    gains: [block.inputGainDb, block.masterGainDb],
    input: toAudioBuffers(block.input, block.frames, block.rate),
    master: block.master ? toAudioBuffers(block.master, block.frames, block.rate) : null,
  };
  const unpackMs = performance.now() - t1;
  const resume = offset === null ? playheadSeconds() : offset;
  const wasPlaying = soundView.playback !== null;
  if (click !== null && soundView.preparing === click) soundView.preparing = null;
  soundView.preview = next.input ? next : null;
  soundView.abGains = next.gains;
  log(`preview: ${block.frames} frames \u00d7 ${block.channels} ch at ${block.rate} Hz, master ` +
    `${block.hasMaster ? "yes" : "no"}; ipc ${Math.round(ipcMs)} ms, unpack ${Math.round(unpackMs)} ms; A/B gains ` +
    `${block.inputGainDb.toFixed(2)} / ${block.masterGainDb.toFixed(2)} dB`);
  if (wasPlaying && soundView.preview) startAt(resume);
  else if (soundView.timedAction !== null) {
    const s = ((performance.now() - soundView.timedAction) / 1000).toFixed(3);
    log(`buffers swapped: ${s} s after the apply or click (page clock, not playing; nothing scheduled)`);
    soundView.timingPage += ` | page: buffers swapped ${s} s after the apply or click (not playing)`;
    soundView.timedAction = null;
  }
  drawTransport();
  return true;
}

// ---- selection ----------------------------------------------------------------------------------------------

function currentSelection() {
  if (soundView.shownSel) return soundView.shownSel;
  const s = mainFrame.readout.selection;
  return Array.isArray(s) && s.length === 2 ? { start: s[0], end: s[1] } : { start: 0, end: 0 };
}

function onLaneClick(detail) {
  const frames = mainFrame.readout.frames;
  const rate = mainFrame.readout.sample_rate;
  if (!(frames > 0 && rate > 0) || controlsOff(mainFrame.readout, "transport")) return;
  const sel = currentSelection();
  if (detail.frame >= sel.start && detail.frame < sel.end) {
    soundView.pendingOffset = clickOffset(detail.frame, sel, rate);
    log(`playhead \u2192 ${soundView.pendingOffset.toFixed(3)} s into the selection (nothing read)`);
    if (soundView.playback) startAt(soundView.pendingOffset);
    renderPositions();
    return;
  }
  const next = clickSelection(detail.frame, sel, frames, rate);
  takeSelection(next.start, next.end);
}

function onLaneSelect(detail) {
  const frames = mainFrame.readout.frames;
  const rate = mainFrame.readout.sample_rate;
  if (!(frames > 0 && rate > 0) || controlsOff(mainFrame.readout, "transport")) return;
  const next = dragSelection(detail.from, detail.to, frames, rate);
  takeSelection(next.start, next.end);
}

// Draws the selection at once; only the last click within the settle time does any work.
function takeSelection(start, end) {
  soundView.clickNumber += 1;
  const n = soundView.clickNumber;
  log(`click ${n}: selection to ${start}, window focused ${document.hasFocus()}, ${document.visibilityState}`);
  soundView.shownSel = { start, end };
  soundView.preparing = n;
  if (soundView.parts) {
    soundView.parts.waves.setSelection(start, end);
    drawTransport();
    renderPositions();
  }
  if (soundView.settle) {
    clearTimeout(soundView.settle.timer);
    soundView.settle.resolve(false);
  }
  const waited = new Promise((resolve) => {
    soundView.settle = { n, resolve, timer: setTimeout(() => resolve(true), SETTLE_MS) };
  });
  return waited.then(async (settled) => {
    if (!settled) return "superseded";
    if (soundView.settle && soundView.settle.n === n) soundView.settle = null;
    soundView.timedAction = performance.now();
    soundView.timingPage = "";
    try {
      await invoke("set_selection", { start, end, seq: n });
      if (soundView.clickNumber !== n) {
        log(`click ${n} overtaken by ${soundView.clickNumber}: dropped before the render`);
        return "overtaken";
      }
      soundView.pendingOffset = 0;
      const swapped = await refreshPreview({ offset: 0, current: () => soundView.clickNumber === n, click: n });
      if (!swapped) {
        log(`click ${n} overtaken by ${soundView.clickNumber} during the render: its audio was not played`);
        return "overtaken";
      }
      return "played";
    } catch (error) {
      log(`selection: ${error}`);
      // The old part plays on, so the old part is drawn again.
      if (soundView.preparing === n) {
        soundView.preparing = null;
        soundView.shownSel = null;
        renderSound();
        renderPositions();
      }
      return "failed";
    }
  });
}

// ---- the pending move and apply ---------------------------------------------------------------------------

function shownControls() {
  return controlsOf(soundView.pendingMove || mainFrame.readout.controls);
}

function movePending() {
  return soundView.pendingMove !== null;
}

function moveWords() {
  return moveWordsOf(soundView.pendingMove, mainFrame.readout);
}

function adjustReason() {
  return adjustReasonOf(mainFrame.readout);
}

// Whether the controls (or, with "transport", the transport) are off.
function controlsOff(r, what) {
  if (what === "transport") return !r.has_master || Boolean(r.to_work_reason) || Boolean(r.making);
  return !r.has_master || Boolean(r.to_work_reason) || Boolean(r.busy_reason);
}

function applyEnabled() {
  const r = mainFrame.readout;
  return !r.busy && !soundView.applying && Boolean(r.has_master) && !r.to_work_reason && !r.moves_reason &&
    (soundView.pendingMove !== null || Boolean(r.provisional));
}

function applyHover() {
  if (soundView.applying || applyRunning(mainFrame.readout)) return SOUND_WORDS.applyRuns;
  if (applyEnabled()) return shownNeedsRemake(mainFrame.readout) ? SOUND_WORDS.remake : SOUND_WORDS.applyHover;
  const r = mainFrame.readout;
  const blocked = r.busy || soundView.applying || !r.has_master || r.to_work_reason || r.moves_reason;
  if (!blocked) return SOUND_WORDS.nothingToApply;
  return adjustReason() || r.busy_reason || SOUND_WORDS.nothingToApply;
}

function applyProgress() {
  return soundView.applying ? { words: soundView.applying.words, since_ms: soundView.applying.since_ms } : null;
}

function applyOutcome() {
  const failed = soundView.applyFailed;
  const r = mainFrame.readout;
  if (failed && failed.file === r.file) {
    const row = (r.tracks || [])[r.focused];
    // The back-end gives the track's row its own short words when only a new make can mend the failure.
    const own = Boolean(row && row.path === failed.file);
    const remake = own && row.state === "failed" ? "remove" : Boolean(own && needsRemake(row));
    return { failed: applyFailedSentence(failed.error, remake, mainFrame.view === "tracks"), error: failed.error };
  }
  // The last apply speaks of the track it was made on, and of the master it made, held bands told.
  const done = soundView.lastApply;
  return done && done.file === r.file ? Object.assign({}, done, { words: appliedWordsHeld(done, r) }) : null;
}

function timingRecord() {
  return soundView.timingEngine + soundView.timingPage;
}

// A control moves (input: follow, no log) or is released (change: log and settle).
function moveControl(key, value, how, cause) {
  const next = shownControls();
  next[key] = value;
  if (how === "input") {
    // Followed without a log line, but everywhere at once: the graph, the fields, the bottom bar and the key
    // show the same pending change that apply would send.
    soundView.pendingMove = sameControls(next, mainFrame.readout.controls) ? null : next;
    soundView.moveFile = mainFrame.readout.file;
    soundView.moveCount += 1;
    renderSound();
    renderProgress();
    renderTabs();
    renderKeySlot();
    return;
  }
  settleMove(next, cause);
}

function settleMove(next, cause) {
  soundView.moveCount += 1;
  if (sameControls(next, mainFrame.readout.controls)) {
    soundView.pendingMove = null;
    log(`${cause}; ${controlsLogWords(next, mainFrame.readout)}; the applied values: nothing to apply`);
  } else {
    soundView.pendingMove = next;
    soundView.moveFile = mainFrame.readout.file;
    log(`${cause}; ${controlsLogWords(next, mainFrame.readout)}; not applied yet`);
  }
  soundView.applyFailed = null;
  render();
}

function backToDefault(key, name) {
  const c = shownControls();
  if (Math.abs(c[key]) <= (key === "amount" ? AMOUNT_MOVED : DB_MOVED)) {
    log(`${name}: already at its default`);
    return;
  }
  c[key] = 0;
  settleMove(c, `${name} back to its default`);
}

function resetAll() {
  const c = shownControls();
  const names = { loudness_db: "loudness", low_db: "low", mid_db: "mid", high_db: "high", amount: "match" };
  const moved = CONTROL_KEYS.filter((k) => Math.abs(c[k]) > (k === "amount" ? AMOUNT_MOVED : DB_MOVED));
  if (!moved.length) {
    log("the controls are already at their defaults");
    return;
  }
  settleMove(controlsOf(null), `reset all (${moved.map((k) => names[k]).join(", ")} had moved)`);
}

function applyMove() {
  if (!applyEnabled()) return;
  const controls = controlsOf(soundView.pendingMove || mainFrame.readout.controls);
  const before = controlsOf(mainFrame.readout.controls);
  const words = moveWords();
  const file = mainFrame.readout.file;
  const run = { words, since_ms: Date.now(), t0: performance.now(), moveCount: soundView.moveCount,
    applies: mainFrame.readout.applies };
  soundView.applying = run;
  soundView.timedAction = run.t0;
  soundView.timingEngine = "apply: working\u2026";
  soundView.timingPage = "";
  soundView.applyFailed = null;
  // Said until the new sound is ready, or the apply has failed.
  explainAction(SOUND_WORDS.applying, () => soundView.applying === run);
  log(`apply: ${controlsLogWords(controls, mainFrame.readout)}`);
  render();
  return invoke("apply", { controls }).then(async (bytes) => {
    if (soundView.moveCount === run.moveCount) {
      soundView.pendingMove = null;
      mainFrame.soundAcknowledged = true;
    } else {
      const kept = controlsLogWords(soundView.pendingMove, mainFrame.readout);
      log(`a move made during the apply is kept: ${kept}; not applied yet`);
    }
    const bands = ["low_db", "mid_db", "high_db"];
    if (bands.some((k) => Math.abs(controls[k] - before[k]) > DB_MOVED)) {
      soundView.shaded = { file, before: { low: before.low_db, mid: before.mid_db, high: before.high_db }, words };
    }
    if (soundView.parts) {
      soundView.parts.laneB.classList.remove("sweep");
      void soundView.parts.laneB.offsetWidth;
      soundView.parts.laneB.classList.add("sweep");
    }
    try {
      await refreshPreview({ bytes, offset: null });
    } catch (error) {
      log(`preview: ${error}`);
    }
    // What the person waited: from the press until the new sound is ready (its buffers swapped in, and
    // scheduled when something plays). The engine's own steps are the timing record's, in the log.
    const seconds = (performance.now() - run.t0) / 1000;
    soundView.lastApply = { file, words, seconds, at_ms: Date.now(), applies: run.applies };
    soundView.applying = null;
    sayApplied(mainFrame.readout);
  }, (error) => {
    soundView.applying = null;
    soundView.timedAction = null;
    log(`apply: ${error}`);
    // `move`: the count of moves when the apply failed; while it stands, the move pending is the one refused.
    soundView.applyFailed = { error: String(error), file, move: soundView.moveCount };
  }).finally(() => render());
}

function sayApplied(r) {
  soundView.appliedSaid = appliedSentence(soundView.lastApply, r);
  explainAction(soundView.appliedSaid);
}

// ---- verify -------------------------------------------------------------------------------------------------

function runVerify() {
  const key = verifyKeyOf(mainFrame.readout, soundView.pendingMove);
  // The Adjust column scrolls when its words outgrow it (a held band's line at the window's minimum): what the
  // check says is brought into sight.
  const said = (text, warn, hover) => {
    soundView.verified = { key, text, warn, hover };
    drawVerify();
    if (soundView.parts && soundView.parts.verifyLine.textContent) {
      soundView.parts.verifyLine.scrollIntoView({ block: "nearest" });
    }
  };
  said(SOUND_WORDS.checking, false, "");
  const asked = soundView.verified;
  return invoke("verify").then((v) => {
    const line = verifyLine(v);
    log(`verify: ${line.detail}`);
    if (soundView.verified === asked) said(line.text, line.warn, `${line.text}\n${line.detail}`);
  }, (error) => {
    const text = `The check failed: ${error}`;
    log(`verify: ${error}`);
    if (soundView.verified === asked) said(text, true, text);
  });
}

// The verify line: its result while the track, its plan and its pending move are those it was asked for.
function drawVerify() {
  if (!soundView.parts) return;
  const line = soundView.parts.verifyLine;
  const v = soundView.verified;
  const shown = v && v.key === verifyKeyOf(mainFrame.readout, soundView.pendingMove) ? v : null;
  setText(line, shown ? shown.text : "");
  line.classList.toggle("warn", Boolean(shown && shown.warn));
  if (shown && shown.hover) setHover(line, shown.hover);
  else line.removeAttribute("title");
}

// The graph's shading of what the last apply changed, and its key, while that apply's track is shown.
function drawShading() {
  if (!soundView.parts) return;
  const s = soundView.shaded;
  const shown = s && s.file === mainFrame.readout.file ? s : null;
  const key = JSON.stringify(shown);
  if (key === soundView.shadedDrawn) return;
  soundView.shadedDrawn = key;
  soundView.parts.graph.setChange(shown ? shown.before : null);
  setText(soundView.parts.changeKey, shown ? SOUND_WORDS.changeKey.replace("{}", shown.words) : "");
}

// What the page alone knows of the last apply, kept across its own reload: the bar's "Applied" and the shaded
// change, with the track it was made on.
function soundKept() {
  return { lastApply: soundView.lastApply, shaded: soundView.shaded };
}

function soundRestore(kept) {
  const a = kept.lastApply;
  if (a && typeof a === "object" && typeof a.file === "string" && Number.isFinite(a.seconds) &&
      Number.isFinite(a.at_ms)) {
    soundView.lastApply = { file: a.file, words: String(a.words ?? ""), seconds: a.seconds, at_ms: a.at_ms,
      applies: Number.isFinite(a.applies) ? a.applies : 0 };
  }
  const s = kept.shaded;
  if (s && typeof s === "object" && typeof s.file === "string" && s.before && typeof s.before === "object") {
    const band = (v) => (Number.isFinite(v) ? v : 0);
    soundView.shaded = { file: s.file, words: String(s.words ?? ""),
      before: { low: band(s.before.low), mid: band(s.before.mid), high: band(s.before.high) } };
  }
}

// ---- snapshots ----------------------------------------------------------------------------------------------

function fetchPreview(options) {
  return refreshPreview(options).catch((error) => {
    log(`preview: ${error}`);
    return false;
  });
}

function soundFollowSnapshot(prev, next) {
  // A failed apply's sentence belongs to its track and its apply: it goes once another track is shown, the
  // list changes, or a make or an export begins.
  const failed = soundView.applyFailed;
  const paths = (r) => JSON.stringify((r.tracks || []).map((t) => t.path));
  if (failed && (next.file !== failed.file || next.making || next.exporting || paths(prev) !== paths(next))) {
    soundView.applyFailed = null;
  }
  // A pending move belongs to the file it was made on.
  if (soundView.pendingMove && next.file !== soundView.moveFile) {
    const run = soundView.applying;
    const pressed = run && run.moveCount === soundView.moveCount ? "applying"
      : failed && failed.move === soundView.moveCount && failed.file === soundView.moveFile ? "failed" : null;
    const said = droppedMoveWords(moveWordsOf(soundView.pendingMove, prev), soundView.moveFile, next, pressed);
    soundView.pendingMove = null;
    soundView.moveCount += 1;
    pageFailure(said.failure);
    log(said.log);
    render();
  }
  if (next.selection && (!prev.selection || prev.selection[0] !== next.selection[0] ||
      prev.selection[1] !== next.selection[1])) {
    if (!soundView.settle) soundView.shownSel = null;
  }
  followTimings(prev, next);
  // The apply's answer may come before the snapshot of its plan: the sentence then takes in what the limits
  // held once that snapshot is here, unless another action has spoken since.
  // "applied in …" speaks of the track it was applied on: it goes once another track, or none, is shown.
  if (soundView.lastApply && soundView.appliedSaid && mainFrame.actionSentence === soundView.appliedSaid &&
      next.file !== soundView.lastApply.file) {
    soundView.appliedSaid = "";
    explainAction("");
  } else if (soundView.lastApply && soundView.appliedSaid && mainFrame.actionSentence === soundView.appliedSaid &&
      appliedSentence(soundView.lastApply, next) !== soundView.appliedSaid) {
    sayApplied(next);
  }
  const opens = !next.making && !next.exporting && next.has_master && !next.to_work_reason;
  if (!soundView.centreOpen) {
    if (!opens) return;
    soundView.centreOpen = true;
    soundView.centreFile = next.file;
    soundView.awaitingFile = false;
    const quietly = soundView.openQuietly;
    soundView.openQuietly = false;
    log("the masters are made and track 1 is loaded: the centre shows it");
    if (!quietly) showView("sound", "the masters are made");
    fetchPreview({ offset: 0 });
    if (typeof askPlannedNames === "function") askPlannedNames();
    return;
  }
  if (next.making || !mastersExist(next)) {
    stopPreview();
    soundView.preview = null;
    if (!next.file) {
      soundView.waveData = null;
      if (soundView.parts) soundView.parts.waves.setData(null);
    }
    soundView.centreOpen = false;
    soundView.centreFile = null;
    // The master the last apply made is gone: made again or discarded.
    soundView.lastApply = null;
    soundView.shaded = null;
    log(`the centre shuts: ${next.making ? "the masters are being made again" : "the masters are discarded"}`);
    renderSound();
    return;
  }
  if (next.file !== soundView.centreFile) {
    const was = soundView.playback !== null;
    stopPreview();
    soundView.preview = null;
    soundView.restartOwed = was;
    soundView.centreFile = next.file;
    soundView.awaitingFile = true;
    soundView.shownSel = null;
    soundView.preparing = null;
    soundView.pendingOffset = 0;
    log(`track changed in the centre: ${was ? "the new track will play when it is ready"
      : "nothing was playing, nothing starts"}`);
    renderSound();
  }
  if (soundView.awaitingFile && next.file === soundView.centreFile && next.has_master && !next.loading) {
    soundView.awaitingFile = false;
    const file = soundView.centreFile;
    fetchPreview({ offset: 0, current: () => mainFrame.readout.file === file }).then((swapped) => {
      if (swapped && soundView.restartOwed && mainFrame.view === "sound") {
        soundView.restartOwed = false;
        startAt(0);
        const row = (mainFrame.readout.tracks || [])[mainFrame.readout.focused];
        log(`the new track plays: ${row ? row.display : file}`);
      }
    });
  }
}

function followTimings(prev, next) {
  const key = JSON.stringify(next.last_release || null);
  if (key !== soundView.lastTiming) {
    soundView.lastTiming = key;
    if (next.last_release) {
      soundView.timingEngine = engineTiming(next.last_release);
      log(soundView.timingEngine);
    }
  }
  if (next.has_master) {
    const g = next.band_gain_db;
    const plan = [next.plan_gain_db, next.predicted_lufs, next.master_lufs, next.master_measured, next.verdict, g];
    const planKey = JSON.stringify(plan);
    if (planKey !== soundView.lastPlanKey) {
      soundView.lastPlanKey = planKey;
      const f2 = (v) => (Number.isFinite(v) ? v.toFixed(2) : "none");
      log(`plan: gain ${f2(next.plan_gain_db)} dB, predicted ${f2(next.predicted_lufs)} LUFS, master ` +
        `${f2(next.master_lufs)} LUFS ${next.master_measured ? "(measured on its render)"
          : "(the prediction: no render of this plan yet)"} \u2014 ${next.verdict}; band gains applied: ` +
        `${Array.isArray(g) && g.length === 3 ? `${f2(g[0])} / ${f2(g[1])} / ${f2(g[2])} dB` : "none"}`);
    }
  }
}

// ---- drawing ------------------------------------------------------------------------------------------------

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function initSound() {
  const root = byId("view-sound");
  if (!root || soundView.parts) return;
  const q = (id) => byId(id);
  soundView.parts = {
    root, name: q("sound-track-name"), landing: q("sound-landing"), prev: q("sound-prev"),
    choice: q("sound-choice"), choiceBox: q("sound-choice-box"), choiceFace: q("sound-choice-face"),
    next: q("sound-next"),
    mode: q("sound-mode"), targetLine: q("sound-target-line"), kind: q("sound-kind"), changeKey: q("sound-change-key"),
    laneA: q("sound-lane-a"), laneB: q("sound-lane-b"), abLine: q("sound-ab-line"), play: q("sound-play"),
    stop: q("sound-stop"), sideA: q("sound-side-a"), sideB: q("sound-side-b"), match: q("sound-match"),
    playLine: q("sound-play-line"), reason: q("sound-reason"), held: q("sound-held"), loudness: q("sound-loudness"),
    bands: { low: q("sound-low"), mid: q("sound-mid"), high: q("sound-high") }, note: q("sound-band-note"),
    amountRow: q("sound-amount"), amountValue: q("sound-amount-value"), amount: q("sound-amount-slider"),
    amountReason: q("sound-amount-reason"), reset: q("sound-reset"), verify: q("sound-verify"),
    verifyLine: q("sound-verify-line"),
  };
  const W = SOUND_WORDS;
  for (const [id, text] of [["sound-prev", W.previous], ["sound-next", W.next], ["sound-target-word", W.target],
    ["sound-tag-a", W.laneA], ["sound-tag-b", W.laneB], ["sound-play", W.play], ["sound-stop", W.stop],
    ["sound-side-a", W.laneA], ["sound-side-b", W.laneB], ["sound-match-words", W.match],
    ["sound-adjust-title", W.adjust], ["sound-low-label", W.low], ["sound-mid-label", W.mid],
    ["sound-high-label", W.high], ["sound-amount-label", W.amountLabel], ["sound-reset", W.resetAll],
    ["sound-verify", W.verify]]) {
    setText(q(id), text);
  }
  for (const id of ["sound-low-unit", "sound-mid-unit", "sound-high-unit"]) setText(q(id), W.db);
  setText(soundView.parts.playLine, W.notPlaying);
  setHover(soundView.parts.amount, W.amountHover);
  setHover(q("sound-lanes"), W.lanesHover);

  soundView.parts.graph = MorvaGraph.create(q("sound-graph"), { dragStep: 0.1, keyStep: 0.5, words: W.graph });
  soundView.parts.waves = MorvaWaves.create({ a: soundView.parts.laneA, b: soundView.parts.laneB, axis: q("sound-axis"),
    root: q("sound-lanes"),
    selLine: q("sound-sel-words"), words: { notMade: "\u2014" } });
  soundView.parts.knob = MorvaKnob.create(q("loudness-knob"), { step: 0.1, bigStep: 1.0, words: W.knob });
  soundView.parts.bandBinder = MorvaKnob.bindBands(soundView.parts.bands, soundView.parts.graph,
    { step: 0.5, range: 3 });
  for (const band of ["low", "mid", "high"]) {
    const p = soundView.parts.graph.point(band);
    if (p) p.id = `pt-${band}`;
  }
  soundView.parts.meter = MorvaMeter.create(q("sound-meter"), { holdS: 2, words: W.meter });

  const lanes = q("sound-lanes");
  lanes.addEventListener("morva-waves:click", (e) => onLaneClick(e.detail));
  lanes.addEventListener("morva-waves:select", (e) => onLaneSelect(e.detail));
  const knobEl = q("loudness-knob");
  const knobMove = (how) => (e) => {
    const loud = Math.round((e.detail.value - (mainFrame.readout.base_lufs || 0)) * 1e6) / 1e6;
    soundView.parts.loudness.value = e.detail.value.toFixed(1);
    moveControl("loudness_db", loud, how, `loudness released at ${e.detail.value.toFixed(1)} LUFS`);
  };
  knobEl.addEventListener("morva-knob:input", knobMove("input"));
  knobEl.addEventListener("morva-knob:change", knobMove("change"));
  knobEl.addEventListener("dblclick", () => backToDefault("loudness_db", "loudness"));
  for (const band of ["low", "mid", "high"]) {
    const field = soundView.parts.bands[band];
    const take = (how) => () => {
      const v = MorvaKnob.parseField(field.value);
      if (v === null) return;
      const range = mainFrame.readout.band_range_db || 3;
      const value = MorvaKnob.fieldValue(v, range);
      moveControl(`${band}_db`, value, how, `${band} released at ${value.toFixed(1)} dB`);
    };
    field.addEventListener("input", take("input"));
    field.addEventListener("change", take("change"));
    field.addEventListener("dblclick", () => backToDefault(`${band}_db`, band));
  }
  const amountMove = (how) => () => {
    const pct = Number(soundView.parts.amount.value);
    moveControl("amount", pct / 100 - (mainFrame.readout.base_amount || 0), how, `match released at ${pct} %`);
  };
  soundView.parts.amount.addEventListener("input", amountMove("input"));
  soundView.parts.amount.addEventListener("change", amountMove("change"));
  soundView.parts.amount.addEventListener("dblclick", () => backToDefault("amount", "match"));
  soundView.parts.reset.addEventListener("click", resetAll);
  soundView.parts.verify.addEventListener("click", runVerify);
  soundView.parts.play.addEventListener("click", () => startAt(soundView.pendingOffset));
  soundView.parts.stop.addEventListener("click", stopPreview);
  soundView.parts.sideA.addEventListener("click", () => chooseSide("input"));
  soundView.parts.sideB.addEventListener("click", () => chooseSide("master"));
  soundView.parts.match.checked = true;
  soundView.parts.match.addEventListener("change", () => {
    const on = soundView.parts.match.checked;
    invoke("set_attenuate", { on }).then((pair) => {
      if (soundView.preview && Array.isArray(pair)) soundView.preview.gains = pair.slice(0, 2);
      if (Array.isArray(pair)) soundView.abGains = pair.slice(0, 2);
      applySide();
      log(`attenuate the master: ${on ? "on" : "off"} \u2192 gains ${Number(pair[0]).toFixed(2)} / ` +
        `${Number(pair[1]).toFixed(2)} dB`);
    }, (error) => log(`attenuate the master: ${error}`));
  });
  soundView.parts.mode.addEventListener("click", () => showView("tracks", "the mode chip"));
  const focus = (index) => {
    if (mainFrame.readout.busy_reason) return;
    invoke("focus_track", { index }).catch((error) => pageFailure(`focus: ${error}`));
  };
  soundView.parts.prev.addEventListener("click", () => focus((mainFrame.readout.focused || 0) - 1));
  soundView.parts.next.addEventListener("click", () => focus((mainFrame.readout.focused || 0) + 1));
  soundView.parts.choice.addEventListener("change", () => {
    const chosen = soundView.parts.choice.selectedOptions[0];
    setText(soundView.parts.choiceFace, chosen ? chosen.textContent : "");
    focus(Number(soundView.parts.choice.value));
  });
  listenDrawn("waveforms", (payload) => {
    soundView.waveData = payload;
    soundView.parts.waves.setData(payload);
    renderPositions();
  });
}

function drawTransport() {
  if (!soundView.parts) return;
  const playing = soundView.playback !== null;
  const hasMaster = Boolean(soundView.preview && soundView.preview.master);
  setText(soundView.parts.playLine, playLine(playing, soundView.side, hasMaster, soundView.preparing !== null));
  soundView.parts.sideA.classList.toggle("on", soundView.side === "input");
  soundView.parts.sideB.classList.toggle("on", soundView.side === "master");
  soundView.parts.sideA.setAttribute("aria-pressed", String(soundView.side === "input"));
  soundView.parts.sideB.setAttribute("aria-pressed", String(soundView.side === "master"));
  soundView.parts.waves.setActive(playing ? heardSide() : null);
  setText(soundView.parts.abLine, abLine(soundView.abGains, soundView.parts.match.checked));
}

function renderTrackLine(r) {
  const rows = r.tracks || [];
  const several = rows.length > 1;
  const row = rows[r.focused] || null;
  setText(soundView.parts.name, !several && row ? `${row.index + 1} ${row.display}` : "");
  setText(soundView.parts.landing, row ? landingWords(row) : "");
  setHover(soundView.parts.landing, row && Number.isFinite(row.delta_db)
    ? `${landingWords(row)}; ${MorvaFmt.signed(row.delta_db, 2)} dB from the album's level` : "");
  for (const e of [soundView.parts.prev, soundView.parts.next, soundView.parts.choice, soundView.parts.choiceBox]) {
    e.hidden = !several;
  }
  if (several) {
    const key = rows.map((t) => t.display).join("\n");
    if (soundView.parts.choice.dataset.key !== key) {
      soundView.parts.choice.dataset.key = key;
      soundView.parts.choice.replaceChildren(...rows.map((t, i) => {
        const text = `${i + 1} \u00b7 ${t.display}`;
        const option = el("option", null, text);
        option.value = String(i);
        option.title = text;
        return option;
      }));
    }
    if (Number.isInteger(r.focused)) soundView.parts.choice.value = String(r.focused);
    // The choice's face is the page's own words, cut with "…" where the line has no room: a name cut short
    // without a mark reads as another file's.
    const chosen = soundView.parts.choice.selectedOptions[0];
    setText(soundView.parts.choiceFace, chosen ? chosen.textContent : "");
    const off = Boolean(r.busy_reason);
    const hover = r.busy_reason || SOUND_WORDS.switchHover;
    soundView.parts.prev.disabled = off || !(r.focused > 0);
    soundView.parts.next.disabled = off || !(r.focused < rows.length - 1);
    soundView.parts.choice.disabled = off;
    for (const e of [soundView.parts.prev, soundView.parts.next, soundView.parts.choice]) setHover(e, hover);
  }
  setText(soundView.parts.mode, SOUND_WORDS.modes[r.target_mode] || "");
  soundView.parts.mode.hidden = !r.target_mode;
  // The person's target words (their first line, true minus signs); the technical line is the hover.
  setText(soundView.parts.targetLine, targetWordsLine(r));
  setHover(soundView.parts.targetLine, r.target_line || "");
}

function renderSound() {
  if (!soundView.parts) return;
  const r = mainFrame.readout;
  renderTrackLine(r);
  setText(soundView.parts.kind, typeof targetKind === "function" ? targetKind() || "" : "");
  const reason = adjustReason();
  setText(soundView.parts.reason, reason);
  const off = controlsOff(r);
  const c = shownControls();
  const applied = controlsOf(r.controls);
  const base = Number.isFinite(r.base_lufs) ? r.base_lufs : 0;

  // graph and band fields
  const reference = r.target_mode === "reference" || r.target_mode === "profile+reference";
  const zero = reference ? SOUND_WORDS.referenceZero : SOUND_WORDS.graph.profileZero;
  if (soundView.parts.graphZero !== zero) {
    soundView.parts.graphZero = zero;
    soundView.parts.graph.setWords({ profileZero: zero });
  }
  // The graph reads the pending controls in the snapshot's own shape, as it reads the applied ones.
  soundView.parts.graph.update(r, soundView.pendingMove ? controlsOf(soundView.pendingMove) : null, off);
  const range = Number.isFinite(r.band_range_db) && r.band_range_db > 0 ? r.band_range_db : 3;
  soundView.parts.bandBinder.setRange(range);
  soundView.parts.bandBinder.setValues({ low: c.low_db, mid: c.mid_db, high: c.high_db },
    { low: applied.low_db, mid: applied.mid_db, high: applied.high_db });
  // What the limits between the bands held back of the applied bands, in the back-end's words.
  const held = r.has_master ? MorvaFmt.signs(r.bands_held_words || "") : "";
  setText(soundView.parts.held, held);
  setHover(soundView.parts.held, held);
  drawShading();
  setText(soundView.parts.note, reference ? SOUND_WORDS.noteReference : SOUND_WORDS.noteProfile);
  for (const band of ["low", "mid", "high"]) {
    soundView.parts.bands[band].disabled = off;
    const span = `from ${MorvaFmt.num(-range, 1)} to ${MorvaFmt.num(range, 1)} dB`;
    setHover(soundView.parts.bands[band], off ? reason : span);
  }

  // knob and its hidden field
  const file = Boolean(r.file);
  const value = base + c.loudness_db;
  const [lo, hi] = Array.isArray(r.fader_range) ? r.fader_range : [value - 3, value + 3];
  const tp = (String(r.target_line || "").match(/ceiling [^,]*/) || [""])[0];
  soundView.parts.knob.set({
    min: lo, max: hi, reach: Number.isFinite(r.fader_reach_lufs) ? r.fader_reach_lufs : null,
    value, applied: base + applied.loudness_db,
    landing: Number.isFinite(r.master_lufs) ? r.master_lufs : null, measured: Boolean(r.master_measured),
    tp: MorvaFmt.signs(tp), title: file && !off ? knobHover(r, value) : reason, disabled: off || !file, blank: !file,
    words: { moved: soundView.applying ? SOUND_WORDS.knobApplying : SOUND_WORDS.knob.moved },
  });
  soundView.parts.loudness.value = file ? value.toFixed(1) : "";
  soundView.parts.loudness.disabled = off;

  // amount
  soundView.parts.amountRow.hidden = !r.match_control;
  if (r.match_control) {
    const pct = amountPercent(c.amount, r);
    setText(soundView.parts.amountValue, `${pct} %`);
    if (document.activeElement !== soundView.parts.amount) soundView.parts.amount.value = String(pct);
    soundView.parts.amount.disabled = off;
  }
  let amountReason = "";
  if (!r.match_control && r.has_master) {
    if (!r.reference) amountReason = SOUND_WORDS.noReference;
    else if (r.target_mode === "profile") amountReason = SOUND_WORDS.profileAlone;
    else amountReason = SOUND_WORDS.referenceShort;
  }
  setText(soundView.parts.amountReason, amountReason);
  for (const b of [soundView.parts.reset, soundView.parts.verify]) {
    b.disabled = off;
    if (off) setHover(b, reason);
    else b.removeAttribute("title");
  }
  drawVerify();

  // transport
  const transportOff = controlsOff(r, "transport");
  const p = soundView.parts;
  for (const b of [p.play, p.stop, p.sideA, p.sideB, p.match]) b.disabled = transportOff;

  // lanes
  soundView.parts.waves.setTrack(r.frames, r.sample_rate);
  const sel = currentSelection();
  if (sel.end > sel.start) soundView.parts.waves.setSelection(sel.start, sel.end);
  if (!soundView.preview && r.has_master && Array.isArray(r.ab_gain_db)) soundView.abGains = r.ab_gain_db;
  if (!r.has_master && !soundView.preview) soundView.abGains = null;
  drawTransport();
  const targetKey = r.plan_target_lufs !== null && r.plan_target_lufs !== undefined
    ? [r.plan_target_lufs, r.plan_ceiling_dbtp] : [r.target_lufs, r.target_ceiling_dbtp];
  const tk = JSON.stringify(targetKey);
  if (tk !== soundView.lastTargetKey) {
    soundView.lastTargetKey = tk;
    soundView.parts.meter.setTarget({ lufs: targetKey[0], ceiling_dbtp: targetKey[1] });
  }
}

// Where the playhead is drawn (a frame of the track) and whether it runs, or null without a rate. While a new
// part is prepared the old one may still be heard: the playhead then waits at the start of the part drawn
// rather than run outside it.
function playheadDrawn() {
  const rate = soundView.preview ? soundView.preview.rate : mainFrame.readout.sample_rate;
  if (!(rate > 0)) return null;
  if (soundView.preparing !== null) return { frame: currentSelection().start, moving: false };
  const start = soundView.preview ? soundView.preview.start : currentSelection().start;
  return { frame: start + playheadSeconds() * rate, moving: soundView.playback !== null };
}

// The playhead and the meter, from one time.
function renderPositions() {
  if (!soundView.parts) return;
  const r = mainFrame.readout;
  const rate = soundView.preview ? soundView.preview.rate : r.sample_rate;
  const start = soundView.preview ? soundView.preview.start : currentSelection().start;
  const at = playheadSeconds();
  const playing = soundView.playback !== null;
  const head = playheadDrawn();
  if (head) soundView.parts.waves.setPlayhead(head.frame, head.moving);
  const meter = soundView.parts.meter;
  if (!(r.frames > 0) || !r.has_master) {
    meter.setWarn(false);
    meter.setIntegrated(null);
    meter.idle();
    return;
  }
  const b = soundView.side === "master";
  meter.setWarn(b);
  meter.setIntegrated(b ? (r.master_measured ? r.master_lufs : null) : r.input_lufs);
  if (!playing) {
    meter.idle();
    return;
  }
  const field = b ? "master_meter" : "source_meter";
  if (!soundView.waveData || !(field in soundView.waveData)) {
    meter.idle(SOUND_WORDS.meter.noCurve);
    return;
  }
  const curve = soundView.waveData[field];
  if (!curve) meter.idle();
  else meter.show(curve, start / rate + at);
}
