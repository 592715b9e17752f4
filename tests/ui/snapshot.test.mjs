// The window snapshot's serialiser: what it computes without a document, and that it stands alone (the block
// between its marker lines is lifted by the measuring tool and must need nothing of the page). Objects made
// in the script's own context are spread before they are compared.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import vm from "node:vm";
import { load, UI_DIR } from "./load.mjs";

const { morvaSnapshot } = load(["snapshot.js"]);
const parts = morvaSnapshot.parts;

test("the script adds one global, and the block between the markers is the whole serialiser", () => {
  const context = vm.createContext({});
  const before = new Set(Object.getOwnPropertyNames(context));
  const source = readFileSync(join(UI_DIR, "snapshot.js"), "utf8");
  vm.runInContext(source, context);
  assert.deepEqual(Object.getOwnPropertyNames(context).filter((k) => !before.has(k)), ["morvaSnapshot"]);

  const begin = "// ---- morvaSnapshot: begin ----\n";
  const end = "// ---- morvaSnapshot: end ----\n";
  assert.equal(source.split(begin).length, 2);
  assert.equal(source.split(end).length, 2);
  const block = source.slice(source.indexOf(begin) + begin.length, source.indexOf(end));
  const lifted = vm.createContext({});
  vm.runInContext(block, lifted);
  assert.equal(typeof lifted.morvaSnapshot, "function");
  assert.equal(typeof lifted.morvaSnapshot.parts.visiblePart, "function");
});

test("boxes: four numbers to 2 decimals, left top right bottom, no negative zero", () => {
  assert.equal(parts.rectWords({ left: 0, top: -0.001, right: 1100.004999, bottom: 12.3456 }), "0.00 0.00 1100.00 12.35");
  assert.equal(parts.rectWords({ left: -3.5, top: 44, right: 7.125, bottom: 1e-9 }), "-3.50 44.00 7.13 0.00");
});

test("css: the 17 properties in order, a ';' inside a value written ','", () => {
  assert.deepEqual([...parts.CSS], ["color", "background-color", "background-image", "box-shadow", "opacity", "overflow-x",
    "overflow-y", "text-overflow", "white-space", "display", "visibility", "position", "z-index", "font-size",
    "font-weight", "font-family", "font-style"]);
  const values = { "background-image": 'url("a;b.png")', "font-family": "system-ui;x" };
  const style = { getPropertyValue: (name) => values[name] ?? `v-${name}` };
  const words = parts.cssWords(style);
  const pieces = words.split(";");
  assert.equal(pieces.length, 17);
  assert.equal(pieces[0], "color:v-color");
  assert.equal(pieces[2], 'background-image:url("a,b.png")');
  assert.equal(pieces[15], "font-family:system-ui,x");
  assert.equal(pieces[16], "font-style:v-font-style");
});

test("the placeholder's words", () => {
  assert.equal(parts.phWords({ color: "rgb(1, 2, 3)", fontStyle: "italic", opacity: "0.5" }),
    "color:rgb(1, 2, 3);font-style:italic;opacity:0.5");
});

test("which elements are measured, which are text fields, which text is blank", () => {
  const el = (tagName, parent = null, type = "") => ({ tagName, type, parentElement: parent });
  const head = el("HEAD");
  const body = el("BODY", el("HTML"));
  for (const tag of ["HEAD", "SCRIPT", "STYLE", "TITLE", "META", "LINK"]) {
    assert.equal(parts.measured(el(tag, body)), false, tag);
  }
  assert.equal(parts.measured(el("NOSCRIPT", head)), false, "a direct child of HEAD");
  assert.equal(parts.measured(el("B", el("STYLE", body))), false, "a direct child of STYLE");
  assert.equal(parts.measured(el("HTML")), true);
  assert.equal(parts.measured(body), true);
  assert.equal(parts.measured(el("SPAN", el("DIV", head))), true, "only direct children are left out");

  assert.equal(parts.isTextField(el("TEXTAREA")), true);
  assert.equal(parts.isTextField(el("INPUT", null, "text")), true);
  assert.equal(parts.isTextField(el("INPUT", null, "number")), true);
  assert.equal(parts.isTextField(el("INPUT", null, "checkbox")), false);
  assert.equal(parts.isTextField(el("SELECT")), false);

  assert.equal(parts.isBlank(" \n\t "), true);
  assert.equal(parts.isBlank(""), true);
  assert.equal(parts.isBlank(" a "), false);
});

test("the visible part: cut by every clip, nothing when nothing is left", () => {
  const text = { left: 10, top: 10, right: 110, bottom: 30 };
  assert.deepEqual({ ...parts.visiblePart(text, []) }, text);
  assert.deepEqual({ ...parts.visiblePart(text, [{ left: 0, top: 0, right: 60, bottom: 100 },
    { left: 20, top: 0, right: 500, bottom: 25 }]) },
    { left: 20, top: 10, right: 60, bottom: 25 });
  assert.equal(parts.visiblePart(text, [{ left: 200, top: 0, right: 300, bottom: 100 }]), null);
  assert.equal(parts.visiblePart({ left: 0, top: 0, right: 0, bottom: 0 }, []), null, "text with no area paints nothing");
});
