// The match graph: the track's spectrum, the reference's, the master's predicted one and the tone curve the
// master gets, over 20 Hz to 20 kHz, with three draggable points (Low, Mid, High) for the band changes.
// It calls no command; a moved point is reported as a bubbling page event on the graph's root element.
const MorvaGraph = (() => {
  const BANDS = Object.freeze(["low", "mid", "high"]);
  const SVG_NS = "http://www.w3.org/2000/svg";

  const F_LO = 20;
  const F_HI = 20000;
  const DB_SCALE = 12; // the plot spans ±12 dB; curves past it are drawn on the edge
  const DEFAULT_RANGE_DB = 3;
  const DEFAULT_EDGES_HZ = Object.freeze([250, 2000]);
  const FLAT_POINTS = 121; // the flat base tone's frequencies when no realised response exists
  const BLEND_OCTAVES = 0.25; // width of the logistic blend between neighbouring bands, in octaves
  const GRID_HZ = Object.freeze([50, 100, 200, 500, 1000, 2000, 5000, 10000]);
  const GRID_DB = Object.freeze([6, 0, -6]);
  const HZ_LABELS = Object.freeze([[20, "20"], [50, "50"], [100, "100"], [200, "200"], [500, "500"],
    [1000, "1k"], [2000, "2k"], [5000, "5k"], [10000, "10k"], [20000, "20k"]]);
  const DB_LABELS = Object.freeze([12, 6, 0, -6, -12]);
  const LANES = Object.freeze({ mix: 0, ref: 1, res: 2, cur: 3 });
  const BAR_MIN_PX = 8;
  const BAR_EDGE_PX = 2;
  const BAR_LANE_PX = 5;
  const POINT_R_PX = 7;
  const LABEL_GAP_PX = 3;
  const SCAN_PX = 40; // the reach above and below a point in which lines are counted
  const SCAN_SIDE_PX = 40;
  const PLACE_MAX_PX = 96;
  const PLACE_STEP_PX = 4;
  // A label stands beside its point: a line under it is covered (the label has a face of its own) rather than
  // the label sent off to where it reads as another point's. Only a label with no place beside its point that
  // meets no other point, label or sentence looks further.
  const PLACE_BESIDE_PX = 4;
  const SAMPLE_PX = 2;
  const SAMPLE_PAD_PX = 2;
  const BLOCK_COST = 1000;
  const KEY_EPS = 1e-9;

  // --- pure arithmetic -----------------------------------------------------------------------------------

  const LOG_LO = Math.log10(F_LO);
  const LOG_SPAN = Math.log10(F_HI) - LOG_LO;

  // Horizontal place of a frequency, 0 at 20 Hz to 1 at 20 kHz.
  function xOf(f) {
    return (Math.log10(f) - LOG_LO) / LOG_SPAN;
  }
  // Vertical place of a level in dB, 0 at the top (+12) to 1 at the bottom (−12); levels past ±12 sit on the edge.
  function yOf(d) {
    const c = Math.max(-DB_SCALE, Math.min(DB_SCALE, d));
    return (DB_SCALE - c) / (2 * DB_SCALE);
  }

  function round6(v) {
    const r = Math.round(v * 1e6) / 1e6;
    return r === 0 ? 0 : r;
  }
  function clamp(v, range) {
    return Math.max(-range, Math.min(range, v));
  }

  // A point's value text: rounded half up to 0.1, then signed as every number a person reads (fmt.js loads
  // first): "+3.0 dB", "0.0 dB", "−1.5 dB".
  function fmtDb(v) {
    const r = Math.round(v * 10) / 10;
    return Number.isFinite(r) ? `${MorvaFmt.signed(r, 1)} dB` : MorvaFmt.num(r);
  }
  // A dB axis label ("+12 dB", "0 dB", "−6 dB").
  function dbLabel(d) {
    return `${MorvaFmt.signed(d, 0)} dB`;
  }

  // The next value on the grid of `step` from `value`, up (dir > 0) or down; a value on the grid moves a
  // whole step, one between two grid values moves to the nearer one in that direction. Clamped when
  // `range` is given.
  function stepFrom(value, step, dir, range) {
    const k = value / step;
    const next = dir > 0 ? (Math.floor(k + KEY_EPS) + 1) * step : (Math.ceil(k - KEY_EPS) - 1) * step;
    const r = round6(next);
    return range === undefined ? r : clamp(r, range);
  }
  // A dragged value snapped to the grid of `step` and clamped.
  function snap(value, step, range) {
    return clamp(round6(Math.round(value / step) * step), range);
  }

  // The two edges between the low, mid and high groups, and the points' frequencies between them.
  function bandEdges(match) {
    const e = match && match.group_edges_hz;
    if (Array.isArray(e) && e.length === 2 && e.every((v) => Number.isFinite(v) && v > 0)) return [e[0], e[1]];
    return DEFAULT_EDGES_HZ.slice();
  }
  function pointFreqs(edges) {
    return { low: Math.sqrt(F_LO * edges[0]), mid: Math.sqrt(edges[0] * edges[1]), high: Math.sqrt(edges[1] * F_HI) };
  }

  // The band offsets blended across the two edges with logistic weights in log2 frequency.
  function bandOffset(f, bands, edges) {
    const w1 = 1 / (1 + Math.exp(-Math.log2(f / edges[0]) / BLEND_OCTAVES));
    const w2 = 1 / (1 + Math.exp(-Math.log2(f / edges[1]) / BLEND_OCTAVES));
    return bands.low + (bands.mid - bands.low) * w1 + (bands.high - bands.mid) * w2;
  }

  function finite(v) {
    return typeof v === "number" && Number.isFinite(v);
  }
  // The mean of the finite values (0 when none).
  function meanOf(values) {
    let sum = 0;
    let n = 0;
    for (const v of values || []) {
      if (finite(v)) {
        sum += v;
        n += 1;
      }
    }
    return n ? sum / n : 0;
  }

  function bandsOf(controls) {
    const c = controls || {};
    const v = (x) => (finite(x) ? x : 0);
    return { low: v(c.low_db), mid: v(c.mid_db), high: v(c.high_db) };
  }

  // The base tone: the realised response scaled to the amount asked for, or flat over 121 log-spaced
  // frequencies (also when fewer than two of its values are usable). `pendingAmount` is the pending amount
  // when it differs from the applied one, else null.
  function baseTone(readout, pendingAmount) {
    const match = readout && readout.match;
    const grid = match && match.grid_hz;
    const real = match && match.realised_db;
    if (Array.isArray(grid) && Array.isArray(real) && grid.length > 0 && grid.length === real.length) {
      const made = finite(match.amount) ? match.amount : 0;
      const base = finite(readout.base_amount) ? readout.base_amount : 0;
      const want = pendingAmount === null ? made : base + pendingAmount;
      const k = made > 0 ? want / made : 1;
      const hz = [];
      const db = [];
      for (let i = 0; i < grid.length; i += 1) {
        if (finite(grid[i]) && grid[i] > 0 && finite(real[i])) {
          hz.push(grid[i]);
          db.push(real[i] * k);
        }
      }
      if (hz.length >= 2) return { hz, db, k };
    }
    const hz = [];
    for (let i = 0; i < FLAT_POINTS; i += 1) hz.push(F_LO * Math.pow(F_HI / F_LO, i / (FLAT_POINTS - 1)));
    return { hz, db: hz.map(() => 0), k: 1 };
  }

  // Slopes of Steffen's monotone cubic (M. Steffen, Astron. Astrophys. 239, 443, 1990) at each knot: the
  // interior slopes limited so no segment overshoots its two knots, the end slopes those of the end secants.
  function steffenSlopes(xs, ys) {
    const n = xs.length;
    const m = new Array(n).fill(0);
    if (n < 2) return m;
    m[0] = (ys[1] - ys[0]) / (xs[1] - xs[0]);
    m[n - 1] = (ys[n - 1] - ys[n - 2]) / (xs[n - 1] - xs[n - 2]);
    for (let i = 1; i < n - 1; i += 1) {
      const h0 = xs[i] - xs[i - 1];
      const h1 = xs[i + 1] - xs[i];
      const s0 = (ys[i] - ys[i - 1]) / h0;
      const s1 = (ys[i + 1] - ys[i]) / h1;
      const p = (s0 * h1 + s1 * h0) / (h0 + h1);
      const sign = (s) => (s < 0 || Object.is(s, -0) ? -1 : 1);
      m[i] = (sign(s0) + sign(s1)) * Math.min(Math.abs(s0), Math.abs(s1), 0.5 * Math.abs(p));
    }
    return m;
  }
  // The curve through the knots (xs increasing) as a function; outside the knots it holds the end values.
  function steffen(xs, ys) {
    const m = steffenSlopes(xs, ys);
    const n = xs.length;
    return (x) => {
      if (n === 0) return NaN;
      if (n === 1 || x <= xs[0]) return ys[0];
      if (x >= xs[n - 1]) return ys[n - 1];
      let lo = 0;
      let hi = n - 1;
      while (hi - lo > 1) {
        const mid = (lo + hi) >> 1;
        if (xs[mid] <= x) lo = mid;
        else hi = mid;
      }
      const h = xs[lo + 1] - xs[lo];
      const s = (ys[lo + 1] - ys[lo]) / h;
      const a = (m[lo] + m[lo + 1] - 2 * s) / (h * h);
      const b = (3 * s - 2 * m[lo] - m[lo + 1]) / h;
      const d = x - xs[lo];
      return ys[lo] + d * (m[lo] + d * (b + d * a));
    };
  }

  const f2 = (v) => v.toFixed(2);
  // Bézier control points of each Hermite segment (a cubic with the knots' slopes).
  function segments(xs, ys) {
    const m = steffenSlopes(xs, ys);
    const out = [];
    for (let i = 0; i + 1 < xs.length; i += 1) {
      const h = (xs[i + 1] - xs[i]) / 3;
      out.push([xs[i], ys[i], xs[i] + h, ys[i] + m[i] * h,
        xs[i + 1] - h, ys[i + 1] - m[i + 1] * h, xs[i + 1], ys[i + 1]]);
    }
    return out;
  }
  // The SVG path of the curve: one subpath per segment (a move-to at its knot and one cubic to the next), then
  // a move-to at the last knot, so every move-to is one measured value.
  function curvePath(xs, ys) {
    if (xs.length === 0) return "";
    let d = "";
    for (const s of segments(xs, ys)) {
      d += `M${f2(s[0])} ${f2(s[1])}C${f2(s[2])} ${f2(s[3])} ${f2(s[4])} ${f2(s[5])} ${f2(s[6])} ${f2(s[7])}`;
    }
    return d + `M${f2(xs[xs.length - 1])} ${f2(ys[ys.length - 1])}`;
  }
  // The closed area between two curves on the same x knots: along the first, back along the second.
  function areaPath(xs, ys, ysBefore) {
    if (xs.length < 2) return "";
    const a = segments(xs, ys);
    const b = segments(xs, ysBefore);
    let d = `M${f2(xs[0])} ${f2(ys[0])}`;
    for (const s of a) d += `C${f2(s[2])} ${f2(s[3])} ${f2(s[4])} ${f2(s[5])} ${f2(s[6])} ${f2(s[7])}`;
    d += `L${f2(xs[xs.length - 1])} ${f2(ysBefore[ysBefore.length - 1])}`;
    for (let i = b.length - 1; i >= 0; i -= 1) {
      const s = b[i];
      d += `C${f2(s[4])} ${f2(s[5])} ${f2(s[2])} ${f2(s[3])} ${f2(s[0])} ${f2(s[1])}`;
    }
    return d + "Z";
  }

  // Runs of consecutive values past +12 dB ("top") or below −12 dB ("bottom"): [{edge, from, to}] as indices.
  function edgeRuns(values) {
    const runs = [];
    let cur = null;
    values.forEach((v, i) => {
      const edge = !finite(v) ? null : v > DB_SCALE ? "top" : v < -DB_SCALE ? "bottom" : null;
      if (cur && cur.edge === edge) cur.to = i;
      else {
        if (cur) runs.push(cur);
        cur = edge ? { edge, from: i, to: i } : null;
      }
    });
    if (cur) runs.push(cur);
    return runs;
  }
  // One edge bar in plot pixels: over the run's bands, at least 8 px long (widened about its middle), in its
  // curve's lane off the edge.
  function edgeBar(x0, x1, edge, lane, height) {
    let a = Math.min(x0, x1);
    let b = Math.max(x0, x1);
    if (b - a < BAR_MIN_PX) {
      const mid = (a + b) / 2;
      a = mid - BAR_MIN_PX / 2;
      b = mid + BAR_MIN_PX / 2;
    }
    const off = BAR_EDGE_PX + BAR_LANE_PX * lane;
    return { x0: a, x1: b, y: edge === "top" ? off : height - off, edge, lane };
  }

  function overlaps(a, b) {
    return a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b;
  }
  // The line samples in columns of 16 px, so counting those inside a label's box reads only its columns.
  const COLUMN_PX = 16;
  function columns(samples) {
    const cols = new Map();
    for (const s of samples) {
      const c = Math.floor(s.x / COLUMN_PX);
      if (!cols.has(c)) cols.set(c, []);
      cols.get(c).push(s);
    }
    return cols;
  }
  function samplesIn(cols, rect) {
    const l = rect.l - SAMPLE_PAD_PX;
    const r = rect.r + SAMPLE_PAD_PX;
    const t = rect.t - SAMPLE_PAD_PX;
    const b = rect.b + SAMPLE_PAD_PX;
    let n = 0;
    for (let c = Math.floor(l / COLUMN_PX); c <= Math.floor(r / COLUMN_PX); c += 1) {
      for (const s of cols.get(c) || []) if (s.x >= l && s.x <= r && s.y >= t && s.y <= b) n += 1;
    }
    return n;
  }

  // Places the points' labels where they cover the fewest drawn lines and nothing else. `points` [{x, y}] and
  // `sizes` [{w, h}] per band in order, `samples` [{x, y}] of the drawn lines, `blocks` [{l, t, r, b}] (the plot
  // sentence's text). Returns per band {left, top, clear}.
  function placeLabels({ width, height, points, sizes, samples, blocks = [] }) {
    const around = (p, w, h) => ({ l: p.x - w, t: p.y - h, r: p.x + w, b: p.y + h });
    const taken = points.map((p) => around(p, POINT_R_PX, POINT_R_PX)).concat(blocks);
    const off = POINT_R_PX + LABEL_GAP_PX;
    const cols = columns(samples);
    const out = [];
    points.forEach((p, i) => {
      const { w, h } = sizes[i];
      const reach = { l: p.x - w / 2 - SCAN_SIDE_PX, r: p.x + w / 2 + SCAN_SIDE_PX };
      const above = samplesIn(cols, { l: reach.l, r: reach.r, t: p.y - SCAN_PX, b: p.y });
      const below = samplesIn(cols, { l: reach.l, r: reach.r, t: p.y, b: p.y + SCAN_PX });
      const sides = below > above ? ["above", "below"] : ["below", "above"];
      const placeAt = (side, dist, left) => {
        const top = side === "above" ? p.y - off - dist - h : p.y + off + dist;
        return { l: left, t: top, r: left + w, b: top + h };
      };
      const inside = (rect) => rect.l >= 0 && rect.t >= 0 && rect.r <= width && rect.b <= height;
      let best = null;
      let won = null;
      for (const side of sides) {
        for (let dist = 0; dist <= PLACE_BESIDE_PX; dist += PLACE_STEP_PX) {
          for (const left of [p.x - w / 2, p.x + off, p.x - off - w]) {
            const rect = placeAt(side, dist, left);
            if (!inside(rect) || taken.some((b) => overlaps(rect, b))) continue;
            const cost = samplesIn(cols, rect);
            if (!won || cost < won.cost) won = { rect, cost };
          }
        }
      }
      for (const side of won ? [] : sides) {
        for (let dist = 0; dist <= PLACE_MAX_PX && !won; dist += PLACE_STEP_PX) {
          const top = side === "above" ? p.y - off - dist - h : p.y + off + dist;
          for (const left of [p.x - w / 2, p.x + off, p.x - off - w]) {
            const rect = { l: left, t: top, r: left + w, b: top + h };
            if (rect.l < 0 || rect.t < 0 || rect.r > width || rect.b > height) continue;
            const met = taken.filter((b) => overlaps(rect, b)).length;
            const cost = samplesIn(cols, rect) + BLOCK_COST * met;
            if (!best || cost < best.cost) best = { rect, cost };
            if (cost === 0) {
              won = best;
              break;
            }
          }
        }
        if (won) break;
      }
      const pick = won || best;
      const rect = pick ? pick.rect
        : { l: p.x + off, t: p.y - h / 2, r: p.x + off + w, b: p.y + h / 2 };
      taken.push(rect);
      out.push({ left: rect.l, top: rect.t, clear: pick && pick.cost === 0 ? "yes" : "no" });
    });
    return out;
  }

  // Samples every 2 px along a curve (its x span inside the plot), a horizontal line or a bar.
  function sampleCurve(fn, x0, x1, width, out) {
    const a = Math.max(0, x0);
    const b = Math.min(width, x1);
    for (let x = a; x <= b; x += SAMPLE_PX) out.push({ x, y: fn(x) });
  }
  function sampleLine(x0, x1, y, out) {
    for (let x = x0; x <= x1; x += SAMPLE_PX) out.push({ x, y });
  }

  // --- drawing -------------------------------------------------------------------------------------------

  function el(tag, cls, parent) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (parent) parent.appendChild(e);
    return e;
  }
  function svgEl(tag, attrs, parent) {
    const e = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (parent) parent.appendChild(e);
    return e;
  }
  function now() {
    return typeof performance !== "undefined" ? performance.now() : Date.now();
  }

  function create(root, options = {}) {
    const plot = root && root.querySelector(".plot");
    if (!plot) throw new Error("MorvaGraph: the graph has no .plot");
    const dragStep = options.dragStep || 0.1;
    const keyStep = options.keyStep || 0.5;
    const words = Object.assign({ low: "", mid: "", high: "", mix: "", ref: "", cur: "", res: "", resStale: "",
      noMaster: "", profileZero: "", edgeHover: "", edgeLine: "" }, options.words || {});

    root.classList.add("mgraph");
    const find = (cls, tag, before) => {
      let e = root.querySelector(`:scope > .${cls}`);
      if (!e) {
        e = el(tag, cls);
        if (before) root.insertBefore(e, plot);
        else root.appendChild(e);
      }
      return e;
    };
    const legend = find("g-legend", "div", true);
    const dbBox = find("g-db", "div", true);
    const hzBox = find("g-hz", "div", false);
    const note = find("g-note", "div", false);
    note.hidden = true;

    const keys = {};
    for (const k of ["mix", "ref", "cur", "res"]) {
      keys[k] = el("span", `key k-${k}`, legend);
      el("i", "sw", keys[k]);
      el("span", "w", keys[k]).textContent = words[k];
      keys[k].hidden = true;
    }
    const dbLabels = DB_LABELS.map((d) => {
      const lab = el("span", "dbl", dbBox);
      lab.dataset.db = String(d);
      el("span", "t", lab).textContent = dbLabel(d);
      const mark = el("span", "mark", lab);
      mark.textContent = "\u203a";
      mark.title = words.edgeHover;
      mark.hidden = true;
      lab.style.top = `${yOf(d) * 100}%`;
      return { lab, mark };
    });
    for (const [f, text] of HZ_LABELS) {
      const lab = el("span", "hzl", hzBox);
      lab.textContent = text;
      lab.style.left = `${xOf(f) * 100}%`;
    }
    note.textContent = `\u203a ${words.edgeLine}`;

    const svg = svgEl("svg", { class: "g-svg", "aria-hidden": "true" }, plot);
    const gGrid = svgEl("g", { class: "grid" }, svg);
    const gChange = svgEl("g", { class: "changes" }, svg);
    const gCurves = svgEl("g", { class: "curves" }, svg);
    const gBars = svgEl("g", { class: "edges" }, svg);
    const sentence = el("div", "g-sentence", plot);
    const curPath = svgEl("path", { class: "curve cur" });

    const points = {};
    const labels = {};
    for (const band of BANDS) {
      const p = el("div", "g-pt", plot);
      p.id = `pt-${band}`;
      p.dataset.band = band;
      p.setAttribute("role", "slider");
      p.setAttribute("aria-orientation", "vertical");
      p.setAttribute("aria-label", words[band]);
      p.hidden = true;
      const lab = el("div", "g-lab", plot);
      lab.dataset.band = band;
      el("span", "w", lab).textContent = words[band];
      lab.appendChild(document.createTextNode(" "));
      el("span", "v", lab);
      lab.hidden = true;
      points[band] = p;
      labels[band] = lab;
    }

    const state = {
      readout: null, pending: null, off: false, live: false, range: DEFAULT_RANGE_DB,
      applied: { low: 0, mid: 0, high: 0 }, shown: { low: 0, mid: 0, high: 0 },
      base: { hz: [], db: [], k: 1 }, edges: DEFAULT_EDGES_HZ.slice(), freqs: pointFreqs(DEFAULT_EDGES_HZ),
      before: null, fresh: false, size: { w: 0, h: 0 }, fixedSamples: [], drag: null,
      drawMs: 0, moveMs: 0,
    };

    // Knots in plot pixels of levels at frequencies; values that are not finite and frequencies that do not
    // rise are left out, so the curve always runs left to right.
    function knotsOf(hz, levels) {
      const { w, h } = state.size;
      const xs = [];
      const ys = [];
      const raw = [];
      (hz || []).forEach((f, i) => {
        const v = levels[i];
        if (!finite(f) || f <= 0 || !finite(v)) return;
        const x = xOf(f) * w;
        if (xs.length && x <= xs[xs.length - 1]) return;
        xs.push(x);
        ys.push(yOf(v) * h);
        raw.push(v);
      });
      return { xs, ys, raw };
    }
    function toneKnots(bands) {
      return knotsOf(state.base.hz, state.base.hz.map((f, i) => state.base.db[i] + bandOffset(f, bands, state.edges)));
    }
    function spectrumKnots(centres, values, mean) {
      return knotsOf(centres, (centres || []).map((_, i) => (values && finite(values[i]) ? values[i] - mean : null)));
    }

    function isPending() {
      const p = state.pending;
      if (!p) return false;
      const a = (state.readout && state.readout.controls) || {};
      return Object.keys(p).some((k) => p[k] !== a[k]);
    }

    function setInputs(readout, pending, off) {
      state.readout = readout || {};
      state.pending = pending || null;
      state.off = !!off;
      const r = state.readout;
      state.live = !!r.has_master;
      state.range = finite(r.band_range_db) && r.band_range_db > 0 ? r.band_range_db : DEFAULT_RANGE_DB;
      state.applied = bandsOf(r.controls);
      state.shown = pending ? bandsOf(pending) : Object.assign({}, state.applied);
      for (const b of BANDS) state.shown[b] = clamp(state.shown[b], state.range);
      const appliedAmount = r.controls && finite(r.controls.amount) ? r.controls.amount : null;
      const pendingAmount =
        pending && finite(pending.amount) && pending.amount !== appliedAmount ? pending.amount : null;
      state.base = baseTone(r, pendingAmount);
      state.edges = bandEdges(r.match);
      state.freqs = pointFreqs(state.edges);
    }

    // The points sit on the drawn tone curve at their bands' frequencies.
    function placePoints(tone) {
      const fn = steffen(tone.xs, tone.ys);
      const at = {};
      for (const band of BANDS) {
        const x = xOf(state.freqs[band]) * state.size.w;
        const y = tone.xs.length ? fn(x) : yOf(0) * state.size.h;
        at[band] = { x, y };
        const p = points[band];
        p.style.left = `${x}px`;
        p.style.top = `${y}px`;
        const v = state.shown[band];
        const text = fmtDb(v);
        p.setAttribute("aria-valuemin", String(-state.range));
        p.setAttribute("aria-valuemax", String(state.range));
        p.setAttribute("aria-valuenow", String(v));
        p.setAttribute("aria-valuetext", text);
        p.title = `${words[band]} ${text}`;
        labels[band].querySelector(".v").textContent = text;
        const hot = Math.abs(v - state.applied[band]) > KEY_EPS;
        p.classList.toggle("hot", hot);
        labels[band].classList.toggle("hot", hot);
      }
      return at;
    }

    function placeAll(at, curSamples) {
      const blocks = [];
      if (sentence.textContent) {
        const pr = plot.getBoundingClientRect();
        const sr = sentence.getBoundingClientRect();
        if (sr.width > 0) {
          blocks.push({ l: sr.left - pr.left, t: sr.top - pr.top, r: sr.right - pr.left, b: sr.bottom - pr.top });
        }
      }
      const sizes = BANDS.map((b) => ({ w: labels[b].offsetWidth, h: labels[b].offsetHeight }));
      const placed = placeLabels({ width: state.size.w, height: state.size.h, points: BANDS.map((b) => at[b]), sizes,
        samples: state.fixedSamples.concat(curSamples), blocks });
      BANDS.forEach((b, i) => {
        labels[b].style.left = `${placed[i].left}px`;
        labels[b].style.top = `${placed[i].top}px`;
        labels[b].dataset.clear = placed[i].clear;
      });
    }

    function curveSamples(tone) {
      const out = [];
      const n = tone.xs.length;
      if (n) sampleCurve(steffen(tone.xs, tone.ys), tone.xs[0], tone.xs[n - 1], state.size.w, out);
      return out;
    }

    function draw() {
      const t0 = now();
      const w = plot.clientWidth;
      const h = plot.clientHeight;
      state.size = { w, h };
      svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
      svg.setAttribute("width", String(w));
      svg.setAttribute("height", String(h));
      gGrid.replaceChildren();
      gChange.replaceChildren();
      gCurves.replaceChildren();
      gBars.replaceChildren();
      const fixed = [];
      for (const f of GRID_HZ) {
        const x = f2(xOf(f) * w);
        svgEl("line", { class: "vgrid", x1: x, x2: x, y1: 0, y2: h }, gGrid);
      }
      for (const d of GRID_DB) {
        const y = yOf(d) * h;
        svgEl("line", { class: d === 0 ? "zero" : "hgrid", x1: 0, x2: w, y1: f2(y), y2: f2(y) }, gGrid);
        sampleLine(0, w, y, fixed);
      }

      const r = state.readout || {};
      const live = state.live;
      const match = r.match;
      const curves = [];
      let legendKeys = [];
      if (live && match) {
        const mean = meanOf(match.mix_db);
        curves.push(["mix", spectrumKnots(match.centres_hz, match.mix_db, mean)]);
        curves.push(["ref", spectrumKnots(match.centres_hz, match.reference_db, mean)]);
        curves.push(["res", spectrumKnots(match.centres_hz, match.predicted_db, mean)]);
        legendKeys = ["mix", "ref", "cur", "res"];
      } else if (live && r.spectrum && Array.isArray(r.spectrum.mix_db)) {
        const mean = meanOf(r.spectrum.mix_db);
        curves.push(["mix", spectrumKnots(r.spectrum.centres_hz, r.spectrum.mix_db, mean)]);
        legendKeys = ["mix", "cur"];
      } else if (live) {
        legendKeys = ["cur"];
      }
      let tone = { xs: [], ys: [], raw: [] };
      if (live) {
        tone = toneKnots(state.shown);
        if (state.before) {
          const before = toneKnots(state.before);
          const cls = state.fresh ? "change fresh" : "change";
          svgEl("path", { class: cls, d: areaPath(tone.xs, tone.ys, before.ys) }, gChange);
          state.fresh = false;
        }
      }
      const barsAt = { top: false, bottom: false };
      const drawn = live ? curves.concat([["cur", tone]]) : curves;
      for (const [name, k] of drawn) {
        if (name === "cur") {
          curPath.setAttribute("d", curvePath(k.xs, k.ys));
          gCurves.appendChild(curPath);
        } else {
          svgEl("path", { class: `curve ${name}`, d: curvePath(k.xs, k.ys) }, gCurves);
          if (k.xs.length) sampleCurve(steffen(k.xs, k.ys), k.xs[0], k.xs[k.xs.length - 1], w, fixed);
        }
        for (const run of edgeRuns(k.raw)) {
          const bar = edgeBar(k.xs[run.from], k.xs[run.to], run.edge, LANES[name], h);
          const y = f2(bar.y);
          svgEl("line", { class: `edge ${name} ${run.edge}`, x1: f2(bar.x0), x2: f2(bar.x1), y1: y, y2: y }, gBars);
          sampleLine(bar.x0, bar.x1, bar.y, fixed);
          barsAt[run.edge] = true;
        }
      }
      state.fixedSamples = fixed;

      for (const k of Object.keys(keys)) keys[k].hidden = !legendKeys.includes(k);
      keys.res.title = isPending() ? words.resStale : "";
      dbLabels[0].mark.hidden = !barsAt.top;
      dbLabels[dbLabels.length - 1].mark.hidden = !barsAt.bottom;
      dbLabels[0].lab.classList.toggle("past", barsAt.top);
      dbLabels[dbLabels.length - 1].lab.classList.toggle("past", barsAt.bottom);
      note.hidden = !(barsAt.top || barsAt.bottom);

      sentence.classList.remove("tr");
      if (!live) sentence.textContent = words.noMaster;
      else if (!match && !r.spectrum) {
        sentence.textContent = words.profileZero;
        sentence.classList.add("tr");
      } else sentence.textContent = "";
      sentence.hidden = sentence.textContent === "";
      root.dataset.live = live ? "yes" : "no";

      const usable = live && !state.off;
      for (const band of BANDS) {
        points[band].hidden = !live;
        labels[band].hidden = !live;
        if (usable) {
          points[band].tabIndex = 0;
          points[band].removeAttribute("aria-disabled");
        } else {
          points[band].tabIndex = -1;
          points[band].setAttribute("aria-disabled", "true");
        }
      }
      if (live && w > 0 && h > 0) placeAll(placePoints(tone), curveSamples(tone));
      state.drawMs = now() - t0;
    }

    // A drag step: only the tone curve, the points on it, the moved label and the labels' places change.
    function move() {
      const t0 = now();
      const tone = toneKnots(state.shown);
      curPath.setAttribute("d", curvePath(tone.xs, tone.ys));
      placeAll(placePoints(tone), curveSamples(tone));
      state.moveMs = now() - t0;
    }

    function emit(name, detail) {
      root.dispatchEvent(new CustomEvent(name, { bubbles: true, detail }));
    }
    const usable = () => state.live && !state.off;

    for (const band of BANDS) {
      const p = points[band];
      p.addEventListener("pointerdown", (e) => {
        if (e.button !== 0 || !usable()) return;
        e.preventDefault();
        try {
          p.setPointerCapture(e.pointerId);
        } catch {
          // A pointer the page made up cannot be captured; the point's own events carry the drag.
        }
        p.focus();
        state.drag = { band, id: e.pointerId, y: e.clientY, start: state.shown[band] };
        p.classList.add("drag");
      });
      p.addEventListener("pointermove", (e) => {
        const d = state.drag;
        if (!d || d.band !== band || e.pointerId !== d.id) return;
        const h = state.size.h || plot.clientHeight || 1;
        const v = snap(d.start - (e.clientY - d.y) * (2 * DB_SCALE / h), dragStep, state.range);
        if (v === state.shown[band]) return;
        state.shown[band] = v;
        move();
        emit("morva-graph:input", { band, value: v });
      });
      const end = (e) => {
        const d = state.drag;
        if (!d || d.band !== band || e.pointerId !== d.id) return;
        state.drag = null;
        p.classList.remove("drag");
        const v = state.shown[band];
        if (v !== d.start) {
          draw();
          emit("morva-graph:change", { band, value: v, via: "drag" });
        }
      };
      p.addEventListener("pointerup", end);
      p.addEventListener("pointercancel", end);
      p.addEventListener("keydown", (e) => {
        if (e.key !== "ArrowUp" && e.key !== "ArrowDown") return;
        e.preventDefault();
        if (!usable()) return;
        const v = stepFrom(state.shown[band], keyStep, e.key === "ArrowUp" ? 1 : -1, state.range);
        if (v === state.shown[band]) return;
        state.shown[band] = v;
        draw();
        emit("morva-graph:change", { band, value: v, via: "key" });
      });
      p.addEventListener("dblclick", (e) => {
        if (!usable()) return;
        e.preventDefault();
        emit("morva-graph:reset", { band });
      });
    }

    if (typeof ResizeObserver !== "undefined") {
      new ResizeObserver(() => {
        if (plot.clientWidth !== state.size.w || plot.clientHeight !== state.size.h) draw();
      }).observe(plot);
    }

    return Object.freeze({
      update(readout, pending = null, off = false) {
        setInputs(readout, pending, off);
        draw();
      },
      // Words that follow the target (the tail at 0 is the reference's in the reference modes).
      setWords(changed) {
        Object.assign(words, changed || {});
        draw();
      },
      setBand(band, value) {
        if (!state.live || !BANDS.includes(band) || !finite(value)) return;
        state.shown[band] = clamp(value, state.range);
        draw();
      },
      setChange(before) {
        state.before = before ? { low: before.low || 0, mid: before.mid || 0, high: before.high || 0 } : null;
        state.fresh = !!before;
        draw();
      },
      hasChange: () => state.before !== null,
      values: () => Object.assign({}, state.shown),
      range: () => state.range,
      redraw: draw,
      point: (band) => points[band] || null,
      label: (band) => labels[band] || null,
      get drawMs() {
        return state.drawMs;
      },
      get moveMs() {
        return state.moveMs;
      },
    });
  }

  return Object.freeze({
    BANDS, create, fmtDb, stepFrom, xOf, yOf,
    dbLabel, snap, bandEdges, pointFreqs, bandOffset, meanOf, baseTone, steffenSlopes, steffen, curvePath, areaPath,
    edgeRuns, edgeBar, placeLabels,
  });
})();
