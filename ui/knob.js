// The Sound view's Loudness knob and the Low, Mid and High fields bound to the graph's points.
// Geometry and arithmetic are pure functions on the global; the drawing is one SVG built once and updated.
// Neither part calls a command: gestures leave as bubbling events the page turns into pending changes.
const MorvaKnob = (() => {
  const SVG_NS = "http://www.w3.org/2000/svg";
  const VIEW_SIZE = 148;
  const CX = 74;
  const CY = 74;
  const ARC_R = 64;
  const ARC_START_DEG = 135; // SVG angles run clockwise from +x, so the gap sits at the bottom
  const ARC_SWEEP_DEG = 270;
  const EMPTY_ARC_DEG = 0.01;
  const TICK_INNER_R = 58;
  const TICK_OUTER_R = 70;
  const SKIRT_R = 50;
  const KNURL_R = 47.5;
  const CAP_SHADE_R = 41;
  const CAP_R = 40;
  const INDICATOR_OUTER = 49;
  const INDICATOR_INNER = 41.5;
  const NUMBER_ABOVE = 8;
  const UNIT_BELOW = 12;
  const END_DX = ARC_R * Math.SQRT1_2 + 4;
  const END_DY = ARC_R * Math.SQRT1_2 + 18;
  const DRAG_FULL_RANGE_PX = 160; // a drag of this many pixels crosses the whole range
  const GRID = 0.1; // every value the knob reports lies on this grid (LUFS)
  const MOVED_EPS = 1e-9;
  const PAST_LUFS = 0.05;
  const DEFAULT_STATE = {
    min: -17, max: -12.5, reach: null, value: -14, applied: -14, landing: null, measured: false,
    tp: "", title: "", disabled: false, blank: false,
  };

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const PER_GRID = Math.round(1 / GRID);
  // Round to the 0.1 grid; dividing by a whole number keeps -14.3 from reading -14.299999999999999.
  const roundTenth = (v) => Math.round(v * PER_GRID) / PER_GRID;
  const isNum = (v) => typeof v === "number" && Number.isFinite(v);
  const fmt = (v, d) => MorvaFmt.num(v, d);

  function fraction(v, min, max) {
    const span = max - min;
    if (!(span > 0)) return 0;
    return clamp((v - min) / span, 0, 1);
  }
  function angleOf(v, min, max) {
    return ARC_START_DEG + ARC_SWEEP_DEG * fraction(v, min, max);
  }
  function polar(r, deg) {
    const a = (deg * Math.PI) / 180;
    return { x: CX + r * Math.cos(a), y: CY + r * Math.sin(a) };
  }
  const p2 = (n) => Number(n.toFixed(2));
  // A clockwise arc of radius r from one angle to another; "" when it would be empty.
  function arcPath(fromDeg, toDeg, r = ARC_R) {
    if (toDeg - fromDeg <= EMPTY_ARC_DEG) return "";
    const a = polar(r, fromDeg);
    const b = polar(r, toDeg);
    const large = toDeg - fromDeg > 180 ? 1 : 0;
    return `M ${p2(a.x)} ${p2(a.y)} A ${r} ${r} 0 ${large} 1 ${p2(b.x)} ${p2(b.y)}`;
  }
  // The line across the arc that marks a value (reach tick, landing mark).
  function tickLine(deg) {
    const a = polar(TICK_INNER_R, deg);
    const b = polar(TICK_OUTER_R, deg);
    return { x1: p2(a.x), y1: p2(a.y), x2: p2(b.x), y2: p2(b.y) };
  }
  // The indicator is drawn pointing up; this turns it so it points up at the middle of the range.
  const indicatorRotation = (deg) => deg - ARC_START_DEG - ARC_START_DEG;

  function dragValue(start, dy, min, max) {
    return clamp(roundTenth(start - (dy * (max - min)) / DRAG_FULL_RANGE_PX), min, max);
  }
  const KEY_STEPS = {
    ArrowUp: ["step", 1], ArrowDown: ["step", -1], PageUp: ["bigStep", 1], PageDown: ["bigStep", -1],
  };
  // The value a key leads to, or null for a key the knob does not take.
  function keyValue(value, key, steps, min, max) {
    const move = KEY_STEPS[key];
    if (!move) return null;
    const from = clamp(value, min, max);
    return clamp(roundTenth(from + move[1] * steps[move[0]]), min, max);
  }

  const isMoved = (s) => Math.abs(s.value - s.applied) > MOVED_EPS;
  const isPast = (s) => s.value > s.max + PAST_LUFS || s.value < s.min - PAST_LUFS;
  // Moved or asked past the range: what was asked; else where the master lands.
  function bigNumber(s) {
    if (isMoved(s) || isPast(s)) return fmt(s.value, 1);
    return isNum(s.landing) ? fmt(s.landing, 2) : fmt(null);
  }
  function howText(s, words) {
    if (s.disabled) return "";
    if (isMoved(s)) return words.moved || "";
    if (isNum(s.landing)) return (s.measured ? words.measured : words.expected) || "";
    return "";
  }
  const showsReach = (s) => isNum(s.reach) && s.min < s.reach && s.reach < s.max;
  const endTexts = (s) => (s.blank ? [fmt(null), fmt(null)] : [fmt(s.min, 1), fmt(s.max, 1)]);
  const valueText = (s, unit) => `${fmt(s.value, 1)} ${unit || ""}`.trim();

  // The whole picture as plain numbers and texts: what `draw` puts into the SVG.
  function view(s, words) {
    const angle = angleOf(s.value, s.min, s.max);
    return {
      track: arcPath(ARC_START_DEG, ARC_START_DEG + ARC_SWEEP_DEG),
      arc: arcPath(ARC_START_DEG, angle),
      angle,
      rotation: indicatorRotation(angle),
      reach: showsReach(s) ? tickLine(angleOf(s.reach, s.min, s.max)) : null,
      landing: isNum(s.landing) ? tickLine(angleOf(s.landing, s.min, s.max)) : null,
      number: bigNumber(s),
      moved: isMoved(s),
      how: howText(s, words),
      ends: endTexts(s),
      valueText: valueText(s, words.unit),
    };
  }

  function svgEl(parent, name, attrs = {}) {
    const node = document.createElementNS(SVG_NS, name);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
    if (parent) parent.appendChild(node);
    return node;
  }
  function gradientStops(gradient, stops) {
    for (const [offset, style] of stops) svgEl(gradient, "stop", { offset, style });
  }

  let knobCount = 0;

  function create(element, options = {}) {
    const steps = { step: options.step ?? 0.1, bigStep: options.bigStep ?? 1.0 };
    const words = { label: "", unit: "", measured: "", expected: "", moved: "", ...(options.words || {}) };
    const state = { ...DEFAULT_STATE };
    const id = `knob${++knobCount}`;

    element.classList.add("morva-knob");
    const label = document.createElement("div");
    label.className = "knob-label";
    label.id = `${id}-label`;
    label.textContent = words.label;
    const knob = document.createElement("div");
    knob.className = "knob";
    knob.setAttribute("role", "slider");
    knob.setAttribute("aria-labelledby", label.id);
    const how = document.createElement("div");
    how.className = "knob-how";
    const tp = document.createElement("div");
    tp.className = "knob-tp";
    element.replaceChildren(label, knob, how, tp);

    const svg = svgEl(knob, "svg", { viewBox: `0 0 ${VIEW_SIZE} ${VIEW_SIZE}`, "aria-hidden": "true" });
    const defs = svgEl(svg, "defs");
    const skirtGrad = svgEl(defs, "radialGradient", { id: `${id}-skirt`, cx: 0.5, cy: 0.42, r: 0.6 });
    gradientStops(skirtGrad, [[0.7, "stop-color: var(--knob-cap-lo)"], [1, "stop-color: var(--knob-knurl)"]]);
    const capGrad = svgEl(defs, "radialGradient", { id: `${id}-cap`, cx: 0.5, cy: 0.22, r: 0.85 });
    gradientStops(capGrad, [[0, "stop-color: var(--knob-cap-hi)"], [1, "stop-color: var(--knob-cap-lo)"]]);
    const sheenGrad = svgEl(defs, "linearGradient", { id: `${id}-sheen`, x1: 0, y1: 0, x2: 1, y2: 1 });
    gradientStops(sheenGrad, [
      [0, "stop-color: #fff; stop-opacity: 0.10"], [0.5, "stop-color: #fff; stop-opacity: 0"],
      [1, "stop-color: #fff; stop-opacity: 0.06"],
    ]);

    const track = view(state, words).track;
    svgEl(svg, "path", { class: "knob-edge", d: track });
    svgEl(svg, "path", { class: "knob-track", d: track });
    const glow = svgEl(svg, "path", { class: "knob-glow" });
    const arc = svgEl(svg, "path", { class: "knob-arc" });
    const reach = svgEl(svg, "line", { class: "knob-reach" });
    const landing = svgEl(svg, "line", { class: "knob-landing" });
    svgEl(svg, "circle", { class: "knob-skirt", cx: CX, cy: CY, r: SKIRT_R, fill: `url(#${id}-skirt)` });
    svgEl(svg, "circle", { class: "knob-knurl", cx: CX, cy: CY, r: KNURL_R });
    svgEl(svg, "circle", { class: "knob-knurl-edge", cx: CX, cy: CY, r: KNURL_R });
    svgEl(svg, "circle", { class: "knob-cap-shade", cx: CX, cy: CY, r: CAP_SHADE_R });
    svgEl(svg, "circle", { class: "knob-cap", cx: CX, cy: CY, r: CAP_R, fill: `url(#${id}-cap)` });
    svgEl(svg, "circle", { class: "knob-sheen", cx: CX, cy: CY, r: CAP_R, fill: `url(#${id}-sheen)` });
    const indicator = svgEl(svg, "line", {
      class: "knob-indicator", x1: CX, y1: CY - INDICATOR_OUTER, x2: CX, y2: CY - INDICATOR_INNER,
    });
    const readout = svgEl(svg, "g", { class: "knob-readout" });
    const text = (parent, cls, x, y) => svgEl(parent, "text", { class: cls, x, y, "text-anchor": "middle" });
    const number = text(readout, "knob-number", CX, CY - NUMBER_ABOVE);
    const unit = text(readout, "knob-unit", CX, CY + UNIT_BELOW);
    unit.textContent = words.unit;
    const endLow = text(svg, "knob-end", p2(CX - END_DX), p2(CY + END_DY));
    const endHigh = text(svg, "knob-end", p2(CX + END_DX), p2(CY + END_DY));

    function setLine(line, at) {
      if (!at) {
        line.setAttribute("visibility", "hidden");
        return;
      }
      line.removeAttribute("visibility");
      for (const [k, v] of Object.entries(at)) line.setAttribute(k, String(v));
    }

    // The number and unit are re-centred as a pair on the knob's centre by their measured box.
    function centreReadout() {
      readout.removeAttribute("transform");
      let box;
      try {
        box = readout.getBBox();
      } catch {
        return;
      }
      if (!box || !(box.width > 0 || box.height > 0)) return;
      const dx = CX - (box.x + box.width / 2);
      const dy = CY - (box.y + box.height / 2);
      readout.setAttribute("transform", `translate(${p2(dx)} ${p2(dy)})`);
    }

    let hovered = false;
    let focused = false;
    let drag = null;

    function draw() {
      const v = view(state, words);
      arc.setAttribute("d", v.arc);
      glow.setAttribute("d", v.arc);
      setLine(reach, v.reach);
      setLine(landing, v.landing);
      indicator.setAttribute("transform", `rotate(${p2(v.rotation)} ${CX} ${CY})`);
      number.textContent = v.number;
      number.classList.toggle("moved", v.moved);
      endLow.textContent = v.ends[0];
      endHigh.textContent = v.ends[1];
      how.textContent = v.how;
      tp.textContent = state.tp || "";
      if (state.title) knob.title = state.title;
      else knob.removeAttribute("title");
      knob.setAttribute("aria-valuemin", String(state.min));
      knob.setAttribute("aria-valuemax", String(state.max));
      knob.setAttribute("aria-valuenow", String(state.value));
      knob.setAttribute("aria-valuetext", v.valueText);
      if (state.disabled) {
        knob.setAttribute("aria-disabled", "true");
        knob.removeAttribute("tabindex");
      } else {
        knob.removeAttribute("aria-disabled");
        knob.tabIndex = 0;
      }
      knob.classList.toggle("off", state.disabled);
      knob.classList.toggle("hot", !state.disabled && (hovered || focused || drag !== null));
      centreReadout();
    }

    function send(name) {
      element.dispatchEvent(new CustomEvent(name, { bubbles: true, detail: { value: state.value } }));
    }

    knob.addEventListener("pointerenter", () => { hovered = true; draw(); });
    knob.addEventListener("pointerleave", () => { hovered = false; draw(); });
    knob.addEventListener("focus", () => { focused = true; draw(); });
    knob.addEventListener("blur", () => { focused = false; draw(); });
    knob.addEventListener("pointerdown", (e) => {
      if (state.disabled || e.button !== 0) return;
      e.preventDefault();
      const start = clamp(state.value, state.min, state.max);
      drag = { pointer: e.pointerId, y: e.clientY, start, last: start };
      try {
        knob.setPointerCapture(e.pointerId);
      } catch {
        // a synthetic pointer cannot be captured; the knob's own events still carry the drag
      }
      if (!focused) knob.focus({ preventScroll: true });
      draw();
    });
    knob.addEventListener("pointermove", (e) => {
      if (!drag || e.pointerId !== drag.pointer || state.disabled) return;
      const v = dragValue(drag.start, e.clientY - drag.y, state.min, state.max);
      if (v === drag.last) return;
      drag.last = v;
      state.value = v;
      draw();
      send("morva-knob:input");
    });
    const endDrag = (e) => {
      if (!drag || e.pointerId !== drag.pointer) return;
      const moved = drag.last !== drag.start;
      drag = null;
      draw();
      if (moved && !state.disabled) send("morva-knob:change");
    };
    knob.addEventListener("pointerup", endDrag);
    knob.addEventListener("pointercancel", endDrag);
    knob.addEventListener("keydown", (e) => {
      if (state.disabled) return;
      const v = keyValue(state.value, e.key, steps, state.min, state.max);
      if (v === null) return;
      e.preventDefault();
      if (v === state.value) return;
      state.value = v;
      draw();
      send("morva-knob:change");
    });

    if (typeof ResizeObserver === "function") new ResizeObserver(() => centreReadout()).observe(knob);
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(() => centreReadout());

    // `partial.words` changes the knob's words (the page says "applying…" in place of "not applied yet" while an
    // apply runs); the other keys are its state.
    function set(partial) {
      for (const key of Object.keys(DEFAULT_STATE)) {
        if (partial && key in partial) state[key] = partial[key];
      }
      if (partial && partial.words) Object.assign(words, partial.words);
      if (state.disabled) drag = null;
      draw();
    }

    draw();
    return Object.freeze({ set, value: () => state.value, element: knob });
  }

  // ---- band fields ----

  // What a band field reads: the value on the 0.1 grid with one decimal, a keyboard's hyphen-minus, no "-0.0".
  function fieldText(v) {
    const text = roundTenth(v).toFixed(1);
    return text === "-0.0" ? "0.0" : text;
  }
  // A field's text as a number (a decimal comma counts as a dot), or null when it holds none.
  function parseField(text) {
    const t = String(text ?? "").replace(/,/g, ".").trim();
    if (t === "") return null;
    const n = Number(t);
    return Number.isFinite(n) ? n : null;
  }
  const fieldValue = (n, range) => clamp(roundTenth(n), -range, range);
  // The next value on the step grid, as the graph's keys step (graph.js loads first): 0.3 up by 0.5 is 0.5.
  const stepFrom = (value, dir, step) => MorvaGraph.stepFrom(value, step, dir);
  const differs = (a, b) => Math.abs(roundTenth(a) - roundTenth(b)) > MOVED_EPS;

  const BANDS = ["low", "mid", "high"];

  function bindBands(fields, graph, options = {}) {
    const step = options.step ?? 0.5;
    let range = options.range ?? 3;
    const applied = { low: 0, mid: 0, high: 0 };
    const ours = new WeakSet(); // events the binder dispatched itself, which its own listeners pass over

    function dispatch(field, type) {
      const event = type === "dblclick"
        ? new MouseEvent("dblclick", { bubbles: true, cancelable: true })
        : new Event(type, { bubbles: true });
      ours.add(event);
      field.dispatchEvent(event);
    }
    function show(band, v) {
      const field = fields[band];
      if (!field) return;
      field.value = fieldText(v);
      field.classList.toggle("moved", differs(v, applied[band]));
    }
    function setBand(band, v) {
      if (graph && typeof graph.setBand === "function") graph.setBand(band, v);
    }

    for (const band of BANDS) {
      const field = fields[band];
      if (!field) continue;
      const typed = (e) => {
        if (ours.has(e)) return;
        if (field.value.includes(",")) {
          const start = field.selectionStart;
          const end = field.selectionEnd;
          field.value = field.value.replace(/,/g, ".");
          if (start !== null && end !== null) field.setSelectionRange(start, end);
        }
        const n = parseField(field.value);
        if (n === null) return;
        const v = fieldValue(n, range);
        setBand(band, v);
        if (e.type === "change") field.value = fieldText(v);
        field.classList.toggle("moved", differs(v, applied[band]));
      };
      field.addEventListener("input", typed);
      field.addEventListener("change", typed);
      field.addEventListener("keydown", (e) => {
        if (field.disabled || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
        e.preventDefault();
        const from = parseField(field.value) ?? 0;
        const v = clamp(stepFrom(from, e.key === "ArrowUp" ? 1 : -1, step), -range, range);
        field.value = fieldText(v);
        // as if typed: the binder's own listeners and the page's both hear them
        field.dispatchEvent(new Event("input", { bubbles: true }));
        field.dispatchEvent(new Event("change", { bubbles: true }));
      });
    }

    // The graph's events bubble from its root; a graph that does not expose it is heard at the document.
    const source = graph ? graph.root || graph.element || document : null;
    if (source) {
      source.addEventListener("morva-graph:input", (e) => {
        const field = fields[e.detail?.band];
        if (!field) return;
        show(e.detail.band, e.detail.value);
        dispatch(field, "input");
      });
      source.addEventListener("morva-graph:change", (e) => {
        const field = fields[e.detail?.band];
        if (!field) return;
        show(e.detail.band, e.detail.value);
        if (e.detail.via === "key") dispatch(field, "input");
        dispatch(field, "change");
      });
      source.addEventListener("morva-graph:reset", (e) => {
        const field = fields[e.detail?.band];
        if (field) dispatch(field, "dblclick");
      });
    }

    function setRange(r) {
      if (isNum(r) && r > 0) range = r;
      for (const band of BANDS) {
        const field = fields[band];
        if (!field) continue;
        field.min = String(-range);
        field.max = String(range);
        field.step = String(step);
      }
    }
    function setValues(values, appliedValues) {
      for (const band of BANDS) {
        if (appliedValues && isNum(appliedValues[band])) applied[band] = appliedValues[band];
      }
      for (const band of BANDS) {
        const field = fields[band];
        if (!field || !values || !isNum(values[band])) continue;
        if (field.ownerDocument && field.ownerDocument.activeElement === field) continue;
        show(band, values[band]);
      }
    }
    setRange(range);
    return Object.freeze({ setRange, setValues });
  }

  return Object.freeze({
    create, bindBands,
    angleOf, arcPath, tickLine, indicatorRotation, dragValue, keyValue, bigNumber, howText, showsReach, endTexts,
    valueText, view, fieldText, parseField, fieldValue, stepFrom,
  });
})();
