// The Sound view's two waveform lanes (A: the input, B: the master), their selection, playhead and time axis.
// The lanes read, render and play nothing: a click or a drag is reported as a page event and the page decides
// what it means. Geometry and arithmetic are pure functions on the global; the drawing is kept apart.
const MorvaWaves = (() => {
  const kLaneMarginPx = 2;          // CSS px kept free above and below a lane's envelope
  const kClickSlopPx = 3;           // sideways movement a click may wobble by before it is a drag
  const kAxisStepsS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800];
  const kMinLabelGapPx = 64;        // least room between two axis labels
  const kLastTickShare = 0.97;      // a tick past this share of the width is the last one
  const kEdgeAlpha = 0.55;          // the selection's edges, in lane B's colour
  const kPlayedAlpha = 0.14;        // the part of the selection already played, in lane B's colour
  const kPausedPlayheadAlpha = 0.5;
  const kGlowBlurPx = 6;            // CSS px of playhead glow at full `--glow-k`
  const kEnDash = "\u2013";

  const isNum = (v) => typeof v === "number" && Number.isFinite(v);

  // A CSS custom property's value on the root (where the theme's tokens live), trimmed.
  function token(name, element) {
    const el = element || document.documentElement;
    return getComputedStyle(el).getPropertyValue(name).trim();
  }

  // The filled columns of one envelope on a canvas of width × height device pixels: per pixel column the
  // lowest and highest sample of every channel over the bins that column covers, as {x, y, h}.
  // `frames` is the length the lane spans (the track's), so peaks shorter than it end early, to scale.
  function envelopeColumns(peaks, frames, width, height, margin = kLaneMarginPx, dpr = 1) {
    const out = [];
    const channels = peaks && Array.isArray(peaks.channels) ? peaks.channels : [];
    if (channels.length === 0 || !(width > 0) || !(height > 0)) return out;
    const n = isNum(peaks.bins) ? peaks.bins : (channels[0] || []).length;
    const perBin = isNum(peaks.frames_per_bin) ? peaks.frames_per_bin : 0;
    const length = Math.max(1, isNum(frames) && frames > 0 ? frames : (isNum(peaks.frames) ? peaks.frames : 0));
    if (n <= 0 || perBin <= 0) return out;
    const mid = height / 2;
    const half = Math.max(1, height / 2 - margin * dpr);
    // Column x starts at bin ⌊(x/W)·length/frames_per_bin⌋; computed as one integer product over one
    // integer product so that a column landing exactly on a bin boundary is not lost to rounding.
    const den = width * perBin;
    for (let x = 0; x < width; x++) {
      const b0 = Math.floor((x * length) / den);
      if (b0 >= n) break;
      const b1 = Math.max(b0 + 1, Math.floor(((x + 1) * length) / den));
      let lo = 1;
      let hi = -1;
      for (const channel of channels) {
        const end = Math.min(b1, channel.length);
        for (let b = b0; b < end; b++) {
          const pair = channel[b];
          if (!pair) continue;
          if (isNum(pair[0]) && pair[0] < lo) lo = pair[0];
          if (isNum(pair[1]) && pair[1] > hi) hi = pair[1];
        }
      }
      if (hi < lo) continue;
      const y = mid - hi * half;
      out.push({ x, y, h: Math.max(1, mid - lo * half - y) });
    }
    return out;
  }

  // Clears the canvas and draws the peaks over `frames` (else the peaks' own length) in `colour`.
  function envelope(canvas, peaks, colour, frames, margin = kLaneMarginPx) {
    const ctx = canvas.getContext("2d");
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    const dpr = window.devicePixelRatio || 1;
    const cols = envelopeColumns(peaks, frames, canvas.width, canvas.height, margin, dpr);
    ctx.fillStyle = colour;
    for (const c of cols) ctx.fillRect(c.x, c.y, 1, c.h);
  }

  // Minutes, a colon and two-digit seconds, rounded down: 72 → "1:12".
  function mss(seconds) {
    const whole = isNum(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
    return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
  }

  // The time axis for `seconds` of track across `widthPx`: {step, ticks: [{s, x, label, first, last}]}.
  function ticks(seconds, widthPx) {
    if (!isNum(seconds) || seconds <= 0 || !isNum(widthPx) || widthPx <= 0) return { step: 0, ticks: [] };
    const pxPerS = widthPx / seconds;
    const step = kAxisStepsS.find((s) => s * pxPerS >= kMinLabelGapPx) ?? kAxisStepsS[kAxisStepsS.length - 1];
    const out = [];
    for (let k = 0; k * step <= seconds; k++) {
      const s = k * step;
      const x = s * pxPerS;
      out.push({ s, x, label: mss(s), first: k === 0, last: x > kLastTickShare * widthPx });
    }
    return { step, ticks: out };
  }

  // "0:12–0:27 (15 s)": the selection in the axis form and its length; empty without a rate or a selection.
  function selectionWords(from, to, rate) {
    if (!isNum(rate) || rate <= 0 || !isNum(from) || !isNum(to) || !(to > from)) return "";
    const tenths = Math.round(((to - from) / rate) * 10) / 10;
    const length = Number.isInteger(tenths) ? String(tenths) : tenths.toFixed(1);
    return `${mss(from / rate)}${kEnDash}${mss(to / rate)} (${length} s)`;
  }

  // The frame under a pointer `x` CSS px into a lane `width` wide, the pointer clamped to the lane.
  function frameAt(x, width, frames) {
    if (!(width > 0) || !(frames > 0)) return 0;
    return Math.round((Math.min(Math.max(x, 0), width) / width) * frames);
  }

  // Whether a gesture that has moved `dx` CSS px sideways is a drag rather than a click.
  function isDrag(dx) {
    return Math.abs(dx) > kClickSlopPx;
  }

  // A drag between two frames as a selection [from, to).
  function span(a, b) {
    return { from: Math.min(a, b), to: Math.max(a, b) };
  }

  function inside(frame, sel) {
    return !!sel && sel.from <= frame && frame < sel.to;
  }

  // What one lane's overlay holds, in device pixels of a canvas `width` wide:
  // {sel: {x0, x1}, edge (line width), played: {x0, x1}, playhead: {x, w, alpha, blur}}, each null when absent.
  // state: {frames, sel: {from, to}, playhead (frame or null), playing, heard ("input" | "master" | null),
  // side (this lane's side), dpr, glowK}.
  function overlayShape(state, width) {
    const shape = { sel: null, edge: 0, played: null, playhead: null };
    const frames = state.frames;
    if (!(frames > 0) || !(width > 0)) return shape;
    const dpr = state.dpr || 1;
    const px = (frame) => (Math.min(Math.max(frame, 0), frames) / frames) * width;
    const line = Math.max(1, Math.round(dpr));
    const sel = state.sel;
    const hasSel = !!sel && isNum(sel.from) && isNum(sel.to) && sel.to > sel.from;
    if (hasSel) {
      shape.sel = { x0: px(sel.from), x1: px(sel.to) };
      shape.edge = line;
    }
    const heard = isNum(state.playhead) && (!state.heard || state.heard === state.side);
    if (!heard) return shape;
    if (hasSel && state.playing && state.playhead > sel.from) {
      shape.played = { x0: px(sel.from), x1: px(Math.min(state.playhead, sel.to)) };
    }
    const glow = state.playing && state.glowK > 0 ? kGlowBlurPx * state.glowK * dpr : 0;
    shape.playhead = { x: px(state.playhead), w: line, alpha: state.playing ? 1 : kPausedPlayheadAlpha, blur: glow };
    return shape;
  }

  function drawOverlay(canvas, shape, colours) {
    const ctx = canvas.getContext("2d");
    const h = canvas.height;
    ctx.clearRect(0, 0, canvas.width, h);
    ctx.save();
    if (shape.sel) {
      const { x0, x1 } = shape.sel;
      ctx.fillStyle = colours.selection;
      ctx.fillRect(x0, 0, x1 - x0, h);
      ctx.globalAlpha = kEdgeAlpha;
      ctx.fillStyle = colours.master;
      ctx.fillRect(x0, 0, shape.edge, h);
      ctx.fillRect(x1 - shape.edge, 0, shape.edge, h);
      ctx.globalAlpha = 1;
    }
    if (shape.played) {
      ctx.globalAlpha = kPlayedAlpha;
      ctx.fillStyle = colours.master;
      ctx.fillRect(shape.played.x0, 0, shape.played.x1 - shape.played.x0, h);
      ctx.globalAlpha = 1;
    }
    if (shape.playhead) {
      const p = shape.playhead;
      ctx.globalAlpha = p.alpha;
      ctx.fillStyle = colours.playhead;
      if (p.blur > 0) {
        ctx.shadowBlur = p.blur;
        ctx.shadowColor = colours.glow;
      }
      ctx.fillRect(p.x, 0, p.w, h);
    }
    ctx.restore();
  }

  function makeCanvas(lane, cls) {
    const canvas = document.createElement("canvas");
    canvas.className = cls;
    lane.appendChild(canvas);
    return canvas;
  }

  function create(options) {
    const words = options.words || {};
    const root = options.root || options.a.parentElement;
    const lanes = [
      { el: options.a, side: "input", colourToken: "--wave" },
      { el: options.b, side: "master", colourToken: "--accent-fill" },
    ];
    for (const lane of lanes) {
      lane.el.classList.add("wave-lane");
      lane.peaks = makeCanvas(lane.el, "wave-peaks");
      lane.over = makeCanvas(lane.el, "wave-overlay");
    }
    const note = document.createElement("div");
    note.className = "wave-note";
    options.b.appendChild(note);
    if (options.axis) options.axis.classList.add("wave-axis");

    const state = { data: null, dataVersion: 0, frames: 0, rate: 0, sel: null, heard: null, playhead: null,
                    playing: false };
    const keys = [null, null];
    const timing = { peaksMs: 0, overlayMs: 0 };

    const trackFrames = () => state.frames || (state.data && isNum(state.data.frames) ? state.data.frames : 0);

    // Canvases are sized to the element's size times the device pixel ratio; true when the size changed.
    function fit(canvas, el, dpr) {
      const w = Math.round(el.clientWidth * dpr);
      const h = Math.round(el.clientHeight * dpr);
      if (canvas.width === w && canvas.height === h) return false;
      canvas.width = w;
      canvas.height = h;
      return true;
    }

    function drawAxis() {
      const axis = options.axis;
      if (!axis) return;
      const seconds = state.rate > 0 ? state.frames / state.rate : 0;
      const width = axis.clientWidth || options.a.clientWidth;
      const nodes = ticks(seconds, width).ticks.map((t) => {
        const tick = document.createElement("span");
        tick.className = "tick" + (t.first ? " first" : "") + (t.last ? " last" : "");
        tick.style.left = `${t.x}px`;
        tick.textContent = t.label;
        return tick;
      });
      axis.replaceChildren(...nodes);
    }

    function drawWords() {
      if (!options.selLine) return;
      const sel = state.sel;
      options.selLine.textContent = sel ? selectionWords(sel.from, sel.to, state.rate) : "";
    }

    function overlay() {
      const t0 = performance.now();
      const dpr = window.devicePixelRatio || 1;
      const colours = { selection: token("--accent-soft"), master: token("--accent-fill"),
                        playhead: token("--playhead"), glow: token("--glow") };
      const glowK = parseFloat(token("--glow-k")) || 0;
      for (const lane of lanes) {
        fit(lane.over, lane.el, dpr);
        const shape = overlayShape({ frames: state.frames, sel: state.sel, playhead: state.playhead,
                                     playing: state.playing, heard: state.heard, side: lane.side, dpr, glowK },
                                   lane.over.width);
        drawOverlay(lane.over, shape, colours);
      }
      timing.overlayMs = performance.now() - t0;
    }

    // Redraws the peaks of a lane only when its key (canvas size, the two colours, the track length) or the
    // data changed, or when forced; the overlays, axis and words every time.
    function draw(force = false) {
      const t0 = performance.now();
      const dpr = window.devicePixelRatio || 1;
      const colourA = token("--wave");
      const colourB = token("--accent-fill");
      const frames = trackFrames();
      const data = state.data;
      let drew = false;
      lanes.forEach((lane, i) => {
        fit(lane.peaks, lane.el, dpr);
        const key = [lane.peaks.width, lane.peaks.height, colourA, colourB, frames, state.dataVersion].join("|");
        if (!force && key === keys[i]) return;
        keys[i] = key;
        const peaks = data ? (i === 0 ? data.source : data.master) : null;
        envelope(lane.peaks, peaks, i === 0 ? colourA : colourB, frames, kLaneMarginPx);
        drew = true;
      });
      if (drew) timing.peaksMs = performance.now() - t0;
      note.textContent = state.frames > 0 && !(data && data.master) ? (words.notMade ?? "") : "";
      drawAxis();
      drawWords();
      overlay();
    }

    // Pointer gestures: a press notes the frame; past the slop it is a drag whose selection follows the
    // pointer; the release reports a click or a non-empty selection.
    let gesture = null;
    function pointerFrame(lane, e) {
      const rect = lane.el.getBoundingClientRect();
      return frameAt(e.clientX - rect.left, rect.width, state.frames);
    }
    function end(lane, e, cancelled) {
      const g = gesture;
      gesture = null;
      if (lane.el.hasPointerCapture(e.pointerId)) lane.el.releasePointerCapture(e.pointerId);
      if (g.drag) {
        const sel = state.sel;
        if (!cancelled && sel && sel.to > sel.from) {
          root.dispatchEvent(new CustomEvent("morva-waves:select", { bubbles: true, detail: { ...sel } }));
          return;
        }
        // An empty or cancelled drag changes nothing: the selection shown goes back to the page's.
        state.sel = g.before;
        drawWords();
        overlay();
        return;
      }
      if (cancelled) return;
      const frame = pointerFrame(lane, e);
      const detail = { frame, inside: inside(frame, state.sel) };
      root.dispatchEvent(new CustomEvent("morva-waves:click", { bubbles: true, detail }));
    }
    for (const lane of lanes) {
      lane.el.addEventListener("pointerdown", (e) => {
        if (!e.isPrimary || e.button !== 0 || !(state.frames > 0)) return;
        gesture = { lane, x: e.clientX, frame: pointerFrame(lane, e), drag: false, before: state.sel };
        try {
          lane.el.setPointerCapture(e.pointerId);
        } catch {
          // Capture is a convenience: without it the gesture still ends on this lane's release.
        }
        e.preventDefault();
      });
      lane.el.addEventListener("pointermove", (e) => {
        if (!gesture || gesture.lane !== lane) return;
        if (!gesture.drag && !isDrag(e.clientX - gesture.x)) return;
        gesture.drag = true;
        state.sel = span(gesture.frame, pointerFrame(lane, e));
        drawWords();
        overlay();
      });
      lane.el.addEventListener("pointerup", (e) => {
        if (gesture && gesture.lane === lane) end(lane, e, false);
      });
      lane.el.addEventListener("pointercancel", (e) => {
        if (gesture && gesture.lane === lane) end(lane, e, true);
      });
    }

    if (typeof ResizeObserver === "function") {
      const observer = new ResizeObserver(() => draw());
      for (const lane of lanes) observer.observe(lane.el);
    }
    // Canvas colours do not follow CSS by themselves: a theme change repaints everything.
    document.documentElement.addEventListener("morva-theme:change", () => draw(true));

    const api = {
      setData(payload) {
        state.data = payload && typeof payload === "object" ? payload : null;
        state.dataVersion++;
        draw();
      },
      setTrack(frames, rate) {
        state.frames = isNum(frames) && frames > 0 ? frames : 0;
        state.rate = isNum(rate) && rate > 0 ? rate : 0;
        draw();
      },
      setSelection(from, to) {
        state.sel = isNum(from) && isNum(to) ? { from, to } : null;
        drawWords();
        overlay();
      },
      setActive(side) {
        state.heard = side === "input" || side === "master" ? side : null;
        for (const lane of lanes) lane.el.classList.toggle("inactive", !!state.heard && state.heard !== lane.side);
        overlay();
      },
      setPlayhead(frame, playing) {
        state.playhead = isNum(frame) ? frame : null;
        state.playing = !!playing;
        overlay();
      },
      draw,
      overlay,
      // Durations of the last peaks draw and overlay draw, in ms (read by the self-test).
      get lastPeaksMs() {
        return timing.peaksMs;
      },
      get lastOverlayMs() {
        return timing.overlayMs;
      },
    };
    return Object.freeze(api);
  }

  return Object.freeze({ create, envelope, envelopeColumns, ticks, mss, selectionWords, token, frameAt, isDrag,
                         span, inside, overlayShape });
})();
