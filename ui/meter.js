// The Sound view's meter: momentary loudness and true peak as LED ladders, following playback through the
// loudness curve the engine measured once. It measures nothing and never interpolates: each reading is one
// frame's exact value, and the held peak is picked among the curve's own values. The bars move with
// ballistics (instant rise, timed fall); the pure parts are on the global for tests.
const MorvaMeter = (() => {
  const SEGMENT_PX = 4; // 3 lit, 1 gap
  const WELL_INSET_PX = 2;
  const FRAME_EPS = 1e-9;
  const NUMBER_PACE_MS = 250;
  const NEAR_CEILING_DB = 0.1; // a peak this close to the ceiling reads with two decimals
  const OVER_EPS = 1e-9;
  const SCALES = Object.freeze({
    lufs: Object.freeze({ low: -30, high: 0, ticks: Object.freeze([-10, -20]), fallDbPerS: 15 }),
    peak: Object.freeze({ low: -12, high: 0, ticks: Object.freeze([-3, -6]), fallDbPerS: 20 }),
  });

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const isNum = (v) => typeof v === "number" && Number.isFinite(v);
  const fmt = (v, d) => MorvaFmt.num(v, d);

  function usable(curve) {
    if (!curve || typeof curve !== "object") return false;
    const { hop_s: hop, frames, momentary_lufs: m, true_peak_dbtp: p } = curve;
    return isNum(hop) && hop > 0 && Number.isInteger(frames) && frames > 0 &&
      Array.isArray(m) && Array.isArray(p) && m.length === frames && p.length === frames;
  }
  // Frame k is stamped (k + 1)·hop; a negative answer means t lies before the first frame.
  function frameAt(curve, t) {
    const k = Math.floor(t / curve.hop_s + FRAME_EPS) - 1;
    return Math.min(k, curve.frames - 1);
  }
  // The highest peak over the hold window ending at frame k; silent hops (null) are skipped.
  function heldPeak(curve, k, holdS) {
    const span = Math.max(0, Math.round(holdS / curve.hop_s) - 1);
    const back = Math.max(0, k - span);
    let held = null;
    for (let i = back; i <= k; i++) {
      const p = curve.true_peak_dbtp[i];
      if (isNum(p) && (held === null || p > held)) held = p;
    }
    return held;
  }
  const segmentsFor = (height) => Math.max(1, Math.floor((height - 2 * WELL_INSET_PX) / SEGMENT_PX));
  function fraction(v, scale) {
    return clamp((v - scale.low) / (scale.high - scale.low), 0, 1);
  }
  const litSegments = (v, scale, segments) => (isNum(v) ? Math.round(fraction(v, scale) * segments) : 0);
  // Where a bar aims: its want clamped into the range, the range's bottom (empty) for none.
  const goalOf = (want, scale) => (isNum(want) ? clamp(want, scale.low, scale.high) : scale.low);
  // One animation step: a bar rises to its goal at once and falls at its rate, never below the goal.
  function fall(drawn, goal, dbPerS, seconds) {
    if (goal >= drawn) return goal;
    return Math.max(goal, drawn - dbPerS * seconds);
  }
  // The scale's labels from top to bottom: its top, its ticks, its bottom, each with its height fraction.
  function scaleMarks(scale) {
    return [scale.high, ...scale.ticks, scale.low].map((value) => ({ value, fraction: fraction(value, scale) }));
  }
  const lufsText = (m) => fmt(m, 1);
  function peakDecimals(h, ceiling) {
    return isNum(ceiling) && Math.abs(h - ceiling) <= NEAR_CEILING_DB + OVER_EPS ? 2 : 1;
  }
  const peakText = (h, ceiling) => (isNum(h) ? fmt(h, peakDecimals(h, ceiling)) : fmt(null));
  // Over is judged on the digits shown, so a reading never says "over" with a number at the ceiling.
  function isOver(h, ceiling, warn) {
    if (!warn || !isNum(ceiling) || !isNum(h)) return false;
    return Number(h.toFixed(peakDecimals(h, ceiling))) > ceiling + OVER_EPS;
  }

  function div(parent, className, text) {
    const node = document.createElement("div");
    node.className = className;
    if (text !== undefined) node.textContent = text;
    if (parent) parent.appendChild(node);
    return node;
  }
  const now = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

  function reducedMotion() {
    if (typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches) return true;
    const scale = getComputedStyle(document.documentElement).getPropertyValue("--ui-motion").trim();
    return scale === "0";
  }

  function create(element, options = {}) {
    const holdS = options.holdS ?? 2;
    const words = {
      lufs: "", dbtp: "", target: "", ceiling: "", integrated: "", integratedHint: "", now: "", peak: "",
      marks: "", noCurve: "", ...(options.words || {}),
    };

    element.classList.add("meter");
    const ladders = div(null, "meter-ladders");
    function ladder(key, unitWord) {
      const scale = SCALES[key];
      const column = div(ladders, `meter-col meter-${key}`);
      div(column, "meter-unit", unitWord);
      const body = div(column, "meter-body");
      const scaleEl = div(body, "meter-scale");
      for (const mark of scaleMarks(scale)) {
        const label = div(scaleEl, "meter-tick", fmt(mark.value, 0));
        label.dataset.fraction = String(mark.fraction);
      }
      const well = div(body, "meter-well");
      const glow = div(well, "meter-glow");
      const lit = div(well, "meter-lit");
      const warnPart = key === "peak" ? div(lit, "meter-lit-warn") : null;
      const target = div(well, "meter-mark meter-target");
      target.hidden = true;
      const hold = key === "peak" ? div(well, "meter-hold") : null;
      if (hold) hold.hidden = true;
      return { key, scale, scaleEl, well, glow, lit, warnPart, target, hold, want: null, drawn: scale.low,
        goal: scale.low, height: 0, segments: 1, markValue: null };
    }
    const bars = { lufs: ladder("lufs", words.lufs), peak: ladder("peak", words.dbtp) };
    const readings = div(null, "meter-readings");
    const nowRow = div(readings, "meter-reading meter-now");
    div(nowRow, "meter-word", words.now);
    const nowValue = div(nowRow, "meter-value", fmt(null));
    const peakRow = div(readings, "meter-reading meter-peak-reading");
    div(peakRow, "meter-word", words.peak);
    const peakValue = div(peakRow, "meter-value", fmt(null));
    const integratedRow = div(readings, "meter-reading meter-integrated");
    integratedRow.title = words.integratedHint;
    div(integratedRow, "meter-word", words.integrated);
    const integratedValue = div(integratedRow, "meter-value", fmt(null));
    const note = div(null, "meter-note");
    const key = div(null, "meter-key", words.marks);
    element.replaceChildren(ladders, note, readings, key);

    let ceiling = null;
    let warn = false;
    let lastCurve = null;
    let shownFrame = null;
    let writtenFrame = null;
    let latest = { m: null, h: null, frame: null };
    let lastPut = null;
    let lastWrite = -Infinity;
    let pacedTimer = null;
    let fallFrames = 0;
    let rafId = null;
    let rafLast = 0;

    // ---- ladders ----
    function measure(bar) {
      bar.height = bar.well.clientHeight;
      bar.segments = segmentsFor(bar.height);
    }
    const litPx = (bar, v) => litSegments(v, bar.scale, bar.segments) * SEGMENT_PX;
    function paintBar(bar) {
      // the range's bottom is an empty bar
      const lit = bar.drawn <= bar.scale.low ? 0 : litPx(bar, bar.drawn);
      bar.lit.style.height = `${lit}px`;
      bar.glow.style.height = `${lit > 0 ? lit + 2 * WELL_INSET_PX : 0}px`;
    }
    function placeMarks() {
      for (const bar of Object.values(bars)) {
        const v = bar.markValue;
        bar.target.hidden = !isNum(v);
        if (isNum(v)) {
          const px = WELL_INSET_PX + fraction(v, bar.scale) * bar.segments * SEGMENT_PX;
          bar.target.style.bottom = `${px}px`;
        }
      }
      const peak = bars.peak;
      // segments above the ceiling light in the warning colour while the master is heard
      const from = isNum(ceiling) ? litPx(peak, ceiling) : Infinity;
      peak.warnPart.style.bottom = Number.isFinite(from) ? `${from}px` : "100%";
    }
    function placeHold() {
      const bar = bars.peak;
      const h = latest.h;
      bar.hold.hidden = !isNum(h);
      if (isNum(h)) bar.hold.style.bottom = `${WELL_INSET_PX + litPx(bar, h)}px`;
    }
    function repaint() {
      for (const bar of Object.values(bars)) {
        measure(bar);
        paintBar(bar);
      }
      for (const bar of Object.values(bars)) {
        for (const label of bar.scaleEl.children) {
          const f = Number(label.dataset.fraction);
          label.style.bottom = `${WELL_INSET_PX + f * bar.segments * SEGMENT_PX}px`;
        }
      }
      placeMarks();
      placeHold();
    }

    function stopFall() {
      if (rafId !== null) cancelAnimationFrame(rafId);
      rafId = null;
    }
    function fallStep() {
      rafId = null;
      const time = now();
      const seconds = Math.max(0, (time - rafLast) / 1000);
      rafLast = time;
      const snap = reducedMotion();
      let falling = false;
      for (const bar of Object.values(bars)) {
        bar.drawn = snap ? bar.goal : fall(bar.drawn, bar.goal, bar.scale.fallDbPerS, seconds);
        if (bar.drawn > bar.goal) falling = true;
        paintBar(bar);
      }
      fallFrames++;
      if (falling) rafId = requestAnimationFrame(fallStep);
    }
    function aim(want, snap) {
      const instant = snap || reducedMotion();
      let falling = false;
      for (const [k, bar] of Object.entries(bars)) {
        bar.want = want[k];
        bar.goal = goalOf(bar.want, bar.scale);
        if (instant || bar.goal >= bar.drawn) {
          bar.drawn = bar.goal;
          paintBar(bar);
        } else {
          falling = true;
        }
      }
      if (falling && rafId === null) {
        rafLast = now(); // the fall is timed from the moment it starts
        rafId = requestAnimationFrame(fallStep);
      } else if (!falling) {
        stopFall();
      }
    }

    // ---- numbers ----
    function write() {
      nowValue.textContent = lufsText(latest.m);
      peakValue.textContent = peakText(latest.h, ceiling);
      const over = isOver(latest.h, ceiling, warn);
      peakValue.classList.toggle("over", over);
      bars.peak.hold.classList.toggle("over", over);
      writtenFrame = latest.frame;
    }
    function writeNow() {
      if (pacedTimer !== null) clearTimeout(pacedTimer);
      pacedTimer = null;
      write();
      lastWrite = -Infinity; // the next paced write goes through at once
    }
    function writePaced() {
      const since = now() - lastWrite;
      if (since >= NUMBER_PACE_MS) {
        write();
        lastWrite = now();
      } else if (pacedTimer === null) {
        pacedTimer = setTimeout(() => {
          pacedTimer = null;
          write();
          lastWrite = now();
        }, NUMBER_PACE_MS - since);
      }
    }

    function put(m, p, h, how, frame, fresh) {
      const same = lastPut && lastPut.m === m && lastPut.p === p && lastPut.h === h && lastPut.how === how;
      if (same && !fresh) return;
      lastPut = { m, p, h, how };
      latest = { m, h, frame };
      aim({ lufs: m, peak: p }, how === "clear");
      element.classList.toggle("live", how === "play" && (isNum(m) || isNum(p)));
      placeHold();
      if (how !== "play" || fresh) writeNow();
      else writePaced();
    }

    function setNote(text) {
      note.textContent = text || "";
      note.hidden = !text;
    }
    setNote("");

    function show(curve, t) {
      if (!usable(curve)) {
        shownFrame = null;
        lastCurve = curve;
        setNote(words.noCurve);
        put(null, null, null, "clear", null, false);
        return;
      }
      setNote("");
      const fresh = curve !== lastCurve;
      lastCurve = curve;
      const k = isNum(t) ? frameAt(curve, t) : -1;
      if (k < 0) {
        shownFrame = null;
        put(null, null, null, "play", null, fresh);
        return;
      }
      shownFrame = k;
      const m = curve.momentary_lufs[k];
      const p = curve.true_peak_dbtp[k];
      put(isNum(m) ? m : null, isNum(p) ? p : null, heldPeak(curve, k, holdS), "play", k, fresh);
    }
    function idle(text) {
      shownFrame = null;
      if (text) {
        setNote(text);
        put(null, null, null, "clear", null, false);
      } else {
        setNote("");
        put(null, null, null, "stop", null, false);
      }
    }
    function setTarget(target) {
      const lufs = target && isNum(target.lufs) ? target.lufs : null;
      const c = target && isNum(target.ceiling_dbtp) ? target.ceiling_dbtp : null;
      bars.lufs.markValue = lufs;
      bars.peak.markValue = c;
      ceiling = c;
      bars.lufs.target.title = lufs === null ? "" : `${words.target} ${fmt(lufs, 1)} ${words.lufs}`;
      bars.peak.target.title = c === null ? "" : `${words.ceiling} ${fmt(c, 1)} ${words.dbtp}`;
      placeMarks();
      placeHold();
      writeNow();
    }
    function setWarn(on) {
      warn = Boolean(on);
      element.classList.toggle("b-warn", warn);
      placeHold();
      writeNow();
    }
    function setIntegrated(lufs) {
      integratedValue.textContent = fmt(isNum(lufs) ? lufs : null, 2);
    }

    if (typeof ResizeObserver === "function") new ResizeObserver(() => repaint()).observe(bars.lufs.well);
    repaint();

    const ladderState = (bar) => ({ height: bar.height, drawn: bar.drawn, goal: bar.goal, segments: bar.segments });
    return Object.freeze({
      show, idle, setTarget, setWarn, setIntegrated,
      get frame() { return shownFrame; },
      get numbersFrame() { return writtenFrame; },
      get fallFrames() { return fallFrames; },
      get ladders() { return { lufs: ladderState(bars.lufs), peak: ladderState(bars.peak) }; },
    });
  }

  return Object.freeze({
    create, usable, frameAt, heldPeak, segmentsFor, litSegments, goalOf, fall, scaleMarks, lufsText, peakText,
    isOver, SCALES,
  });
})();
