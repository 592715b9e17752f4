// The window written as a measurable page: a copy of the live document in which every element carries its
// box, its sizes, the computed styles a measurement reads and, for text, what paints over it. The self-test
// sends the text to `autotest_snapshot`; the measuring tool lifts the block between the two marker lines and
// runs it inside the design mocks too, so it uses nothing of this page but the document itself.

// ---- morvaSnapshot: begin ----
function morvaSnapshot(state) {
  const parts = morvaSnapshot.parts;
  const doc = document;
  const root = doc.documentElement;
  const host = doc.body || root;

  // Whether a placeholder's computed style can be read: a probe field whose placeholder is styled apart.
  const phProbe = doc.createElement("input");
  phProbe.id = "mv-ph-probe";
  phProbe.placeholder = "probe";
  const phRule = doc.createElement("style");
  phRule.textContent = `#mv-ph-probe { color: ${parts.PROBE_FIELD}; } #mv-ph-probe::placeholder { color: ${parts.PROBE_PH}; }`;
  host.append(phRule, phProbe);
  let phReadable = false;
  try {
    phReadable = getComputedStyle(phProbe, "::placeholder").color === parts.PROBE_PH;
  } catch {
    phReadable = false;
  }
  phProbe.remove();
  phRule.remove();

  // The disabled-text colour as the page resolves its token.
  const offProbe = doc.createElement("span");
  offProbe.style.setProperty("color", "var(--fg-off)");
  host.append(offProbe);
  const off = getComputedStyle(offProbe).color;
  offProbe.remove();

  const live = [root, ...root.querySelectorAll("*")];
  const copy = root.cloneNode(true);
  const copies = [copy, ...copy.querySelectorAll("*")];
  const index = new Map(live.map((el, i) => [el, i]));

  live.forEach((el, i) => {
    const out = copies[i];
    out.setAttribute("data-mv-i", String(i));
    if (el.tagName === "INPUT" && (el.type === "radio" || el.type === "checkbox")) {
      out.toggleAttribute("checked", el.checked);
    }
    if (!parts.measured(el)) return;
    out.setAttribute("data-mv-box", parts.rectWords(el.getBoundingClientRect()));
    out.setAttribute("data-mv-client", `${el.clientWidth} ${el.clientHeight}`);
    out.setAttribute("data-mv-scroll", `${el.scrollWidth} ${el.scrollHeight}`);
    out.setAttribute("data-mv-css", parts.cssWords(getComputedStyle(el)));
    if (parts.isTextField(el) && el.placeholder !== "") {
      if (el.value !== "") {
        out.setAttribute("data-mv-value-shown", "1");
      } else {
        out.setAttribute("data-mv-ph", phReadable ? parts.phWords(getComputedStyle(el, "::placeholder")) : "unreadable");
      }
    }
    const texts = [...el.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE && !parts.isBlank(node.data));
    if (texts.length === 0) return;
    const range = doc.createRange();
    range.setStart(texts[0], 0);
    const last = texts[texts.length - 1];
    range.setEnd(last, last.length);
    const textRect = range.getBoundingClientRect();
    out.setAttribute("data-mv-tbox", parts.rectWords(textRect));
    const clips = [];
    for (let at = el; at && at !== root; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.overflowX !== "visible" || style.overflowY !== "visible") clips.push(at.getBoundingClientRect());
      if (at === doc.body) break;
    }
    const shown = parts.visiblePart(textRect, clips);
    const stack = shown
      ? doc.elementsFromPoint((shown.left + shown.right) / 2, (shown.top + shown.bottom) / 2)
        .filter((hit) => index.has(hit)).map((hit) => index.get(hit))
      : [];
    out.setAttribute("data-mv-stack", stack.join(" "));
  });

  const view = parts.shownView(root);
  if (view !== null) copy.setAttribute("data-mv-view", view);
  copy.setAttribute("data-mv-state", String(state));
  copy.setAttribute("data-mv-viewport", `${innerWidth} ${innerHeight}`);
  copy.setAttribute("data-mv-off", off);
  copy.setAttribute("data-mv-ph-read", phReadable ? "1" : "unreadable");
  return `<!doctype html>\n${copy.outerHTML}`;
}

// What the snapshot computes without the live document, apart so that it can be checked on its own.
morvaSnapshot.parts = (() => {
  // Elements that never paint, and whose direct children never do either.
  const UNPAINTED = new Set(["HEAD", "SCRIPT", "STYLE", "TITLE", "META", "LINK"]);
  const CSS = ["color", "background-color", "background-image", "box-shadow", "opacity", "overflow-x", "overflow-y",
    "text-overflow", "white-space", "display", "visibility", "position", "z-index", "font-size", "font-weight",
    "font-family", "font-style"];
  // Input types whose value is typed text and may show a placeholder.
  const TEXT_INPUTS = new Set(["text", "search", "url", "tel", "email", "password", "number"]);

  // CSS pixels to 2 decimals; no negative zero.
  function fixed2(n) {
    const r = Math.round(n * 100) / 100;
    return (r === 0 ? 0 : r).toFixed(2);
  }
  function rectWords(rect) {
    return [rect.left, rect.top, rect.right, rect.bottom].map(fixed2).join(" ");
  }
  // A ";" inside a value would split the list: it is written ",".
  function cssWords(style) {
    return CSS.map((name) => `${name}:${style.getPropertyValue(name).replaceAll(";", ",")}`).join(";");
  }
  function phWords(style) {
    return `color:${style.color};font-style:${style.fontStyle};opacity:${style.opacity}`;
  }
  function measured(el) {
    return !UNPAINTED.has(el.tagName) && !(el.parentElement && UNPAINTED.has(el.parentElement.tagName));
  }
  function isTextField(el) {
    return el.tagName === "TEXTAREA" || (el.tagName === "INPUT" && TEXT_INPUTS.has(el.type));
  }
  function isBlank(text) {
    return text.trim() === "";
  }
  // The rectangle cut by every clip; null when nothing of it is left.
  function visiblePart(rect, clips) {
    let left = rect.left, top = rect.top, right = rect.right, bottom = rect.bottom;
    for (const clip of clips) {
      left = Math.max(left, clip.left);
      top = Math.max(top, clip.top);
      right = Math.min(right, clip.right);
      bottom = Math.min(bottom, clip.bottom);
    }
    return right > left && bottom > top ? { left, top, right, bottom } : null;
  }
  // The shown view: the `data-view` of the first element that has one (the main window puts it on its frame).
  function shownView(top) {
    const chosen = top.hasAttribute("data-view") ? top : top.querySelector("[data-view]");
    return chosen ? chosen.getAttribute("data-view") : null;
  }
  return Object.freeze({ PROBE_FIELD: "rgb(200, 200, 200)", PROBE_PH: "rgb(1, 2, 3)", CSS, fixed2, rectWords,
    cssWords, phWords, measured, isTextField, isBlank, visiblePart, shownView });
})();
// ---- morvaSnapshot: end ----
