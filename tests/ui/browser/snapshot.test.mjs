// The window snapshot of the real main page in chromium: indices, boxes, styles, controls, text boxes and what
// paints over a text, and the root's attributes; the live page is left as it was.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openMain, fixture, close } from "./harness.mjs";

after(close);

test("the main page written as a measurable copy", async () => {
  const page = await openMain({ answers: { page_size: [16, 39], js_log: null, get_theme: "dark", readout: fixture("readout-queued") } });
  await page.waitForFunction(() => logRecord.some((l) => l.includes("ready; dialog plugin present")));

  const out = await page.evaluate(() => {
    // Known pieces added to the live page: fields with placeholders, a text under an overlay, a text cut by
    // its scrolling parent, a value with ";" in it, and an export box unticked by hand.
    const rule = document.createElement("style");
    rule.textContent = "#t-empty::placeholder { color: rgb(10, 20, 30); font-style: italic; opacity: 0.5; }";
    document.head.append(rule);
    const test = document.createElement("div");
    test.id = "t";
    test.innerHTML = `
      <input id="t-typed" placeholder="name" value="typed"><input id="t-empty" placeholder="name">
      <p id="t-covered" style="position:fixed; left:600px; top:300px; margin:0; font-size:20px">covered words</p>
      <div id="t-over" style="position:fixed; left:590px; top:290px; width:300px; height:60px; z-index:5"></div>
      <div id="t-clip" style="position:fixed; left:700px; top:500px; width:40px; height:30px; overflow:hidden">
        <span id="t-long" style="white-space:nowrap">a line much longer than its box</span></div>
      <div id="t-semi" style="background-image:url('x;y.png')">  </div>`;
    document.body.append(test);
    const box = document.querySelector('#x-files input[data-container="flac"]');
    box.checked = false;
    showView("release", "the test");

    const live = [document.documentElement, ...document.documentElement.querySelectorAll("*")];
    const text = morvaSnapshot("tracks-idle-1100x760");
    const after = [document.documentElement, ...document.documentElement.querySelectorAll("*")];
    const copy = new DOMParser().parseFromString(text, "text/html");
    const at = (el) => copy.querySelector(`[data-mv-i="${live.indexOf(el)}"]`);
    const attr = (el, name) => at(el).getAttribute(name);
    const f2 = (n) => (Math.round(n * 100) / 100 || 0).toFixed(2);
    const words = (r) => [r.left, r.top, r.right, r.bottom].map(f2).join(" ");
    const byId = (id) => document.getElementById(id);
    const root = copy.documentElement;
    const coveredRange = document.createRange();
    coveredRange.selectNodeContents(byId("t-covered"));
    const clip = byId("t-clip").getBoundingClientRect();
    const longRange = document.createRange();
    longRange.selectNodeContents(byId("t-long"));
    const longText = longRange.getBoundingClientRect();
    return {
      head: text.slice(0, 16),
      count: live.length,
      unchanged: after.length === live.length && after.every((el, i) => el === live[i]) && !byId("mv-ph-probe"),
      indices: (text.match(/data-mv-i=/g) || []).length,
      sameOrder: live.every((el, i) => {
        const c = copy.querySelector(`[data-mv-i="${i}"]`);
        return c !== null && c.tagName === el.tagName && c.id === el.id;
      }),
      root: ["data-mv-i", "data-mv-view", "data-mv-state", "data-mv-viewport", "data-mv-off", "data-mv-ph-read"]
        .map((n) => root.getAttribute(n)),
      windowBox: [attr(byId("window"), "data-mv-box"), words(byId("window").getBoundingClientRect())],
      windowSizes: [attr(byId("window"), "data-mv-client"), attr(byId("window"), "data-mv-scroll"),
        `${byId("window").clientWidth} ${byId("window").clientHeight}`, `${byId("window").scrollWidth} ${byId("window").scrollHeight}`],
      headMeasured: ["data-mv-box", "data-mv-css"].map((n) => attr(document.head, n) + " " + attr(document.querySelector("title"), n)),
      script: attr(document.querySelector("script"), "data-mv-box"),
      css: attr(byId("t-semi"), "data-mv-css"),
      semiText: attr(byId("t-semi"), "data-mv-tbox"),
      productCss: attr(byId("product"), "data-mv-css"),
      productColor: getComputedStyle(byId("product")).color,
      checked: [attr(box, "checked"), attr(document.querySelector('#x-files input[data-container="wav"]'), "checked")],
      typed: [attr(byId("t-typed"), "data-mv-value-shown"), attr(byId("t-typed"), "data-mv-ph")],
      empty: [attr(byId("t-empty"), "data-mv-value-shown"), attr(byId("t-empty"), "data-mv-ph")],
      covered: [attr(byId("t-covered"), "data-mv-tbox"), words(coveredRange.getBoundingClientRect()), attr(byId("t-covered"), "data-mv-stack")],
      coveredStack: document.elementsFromPoint((600 + coveredRange.getBoundingClientRect().right) / 2,
        (coveredRange.getBoundingClientRect().top + coveredRange.getBoundingClientRect().bottom) / 2).map((e) => live.indexOf(e)).join(" "),
      overIndex: live.indexOf(byId("t-over")),
      coveredIndex: live.indexOf(byId("t-covered")),
      long: attr(byId("t-long"), "data-mv-stack"),
      longStack: document.elementsFromPoint((clip.left + clip.right) / 2,
        (Math.max(clip.top, longText.top) + Math.min(clip.bottom, longText.bottom)) / 2).map((e) => live.indexOf(e)).join(" "),
      longIndex: live.indexOf(byId("t-long")),
      tabText: attr(byId("tab-tracks").querySelector(".tab-name"), "data-mv-stack"),
    };
  });

  assert.equal(out.head, "<!doctype html>\n");
  assert.ok(out.unchanged, "the probes are gone and the live page keeps its elements");
  assert.equal(out.indices, out.count);
  assert.ok(out.sameOrder, "element i of the copy is element i of the live page");
  assert.deepEqual(out.root, ["0", "release", "tracks-idle-1100x760", "1100 760", "rgb(111, 105, 98)", "1"]);
  assert.equal(out.windowBox[0], out.windowBox[1]);
  assert.equal(out.windowBox[0], "0.00 0.00 1100.00 760.00");
  assert.equal(out.windowSizes[0], out.windowSizes[2]);
  assert.equal(out.windowSizes[1], out.windowSizes[3]);
  assert.deepEqual(out.headMeasured, ["null null", "null null"], "HEAD and its children carry no measures");
  assert.equal(out.script, null);

  const pieces = out.css.split(";");
  assert.deepEqual(pieces.map((p) => p.slice(0, p.indexOf(":"))), ["color", "background-color", "background-image",
    "box-shadow", "opacity", "overflow-x", "overflow-y", "text-overflow", "white-space", "display", "visibility",
    "position", "z-index", "font-size", "font-weight", "font-family", "font-style"]);
  assert.match(pieces[2], /^background-image:url\(".*x,y\.png"\)$/);
  assert.equal(out.semiText, null, "blank text is no text of its own");
  assert.ok(out.productCss.startsWith(`color:${out.productColor};`));

  assert.deepEqual(out.checked, [null, ""], "the unticked box loses its markup's checked, a ticked one keeps it");
  assert.deepEqual(out.typed, ["1", null]);
  assert.deepEqual(out.empty, [null, "color:rgb(10, 20, 30);font-style:italic;opacity:0.5"]);

  assert.equal(out.covered[0], out.covered[1]);
  assert.equal(out.covered[2], out.coveredStack);
  assert.ok(out.covered[2].startsWith(`${out.overIndex} ${out.coveredIndex} `), out.covered[2]);
  // The long text's centre is taken inside its clipping box, where it still paints.
  assert.equal(out.long, out.longStack);
  assert.ok(out.long.startsWith(`${out.longIndex} `), out.long);
  assert.match(out.tabText, /^\d+( \d+)*$/);
  await page.context().close();
});
