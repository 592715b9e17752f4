// The theme: resolving a choice, and applying it to a stand-in document whose media query can be changed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./load.mjs";

// Objects made inside the scripts' context have its prototypes: compare their JSON.
const plain = (value) => JSON.parse(JSON.stringify(value));

// A root element that keeps attributes and dispatches events, a document without view transitions, and a
// "(prefers-color-scheme: light)" query whose answer the test flips.
function fakeWindow({ prefersLight = false, theme = null, transitions = false, motion = "1" } = {}) {
  const root = new EventTarget();
  const attributes = new Map();
  root.getAttribute = (name) => (attributes.has(name) ? attributes.get(name) : null);
  root.setAttribute = (name, value) => attributes.set(name, String(value));
  if (theme) root.setAttribute("data-theme", theme);
  const received = [];
  root.addEventListener("morva-theme:change", (e) =>
    received.push({ ...e.detail, shown: root.getAttribute("data-theme"), bubbles: e.bubbles }));
  const query = new EventTarget();
  query.matches = prefersLight;
  query.media = "(prefers-color-scheme: light)";
  const asked = [];
  const pendingTransitions = [];
  const document = { documentElement: root };
  if (transitions) document.startViewTransition = (update) => pendingTransitions.push(update);
  const globals = {
    document,
    CustomEvent,
    matchMedia: (q) => {
      asked.push(q);
      return query;
    },
    getComputedStyle: () => ({ getPropertyValue: (name) => (name === "--ui-motion" ? motion : "") }),
  };
  const flip = (light) => {
    query.matches = light;
    const e = new Event("change");
    e.matches = light;
    query.dispatchEvent(e);
  };
  return { globals, root, received, asked, flip, pendingTransitions };
}

test("resolve: light and dark are themselves, system follows the computer, anything else is dark", () => {
  const { MorvaTheme } = load(["theme.js"], fakeWindow().globals);
  const cases = [
    ["light", false, "light"], ["light", true, "light"], ["dark", true, "dark"], ["dark", false, "dark"],
    ["system", true, "light"], ["system", false, "dark"], ["Dark", true, "dark"], [undefined, true, "dark"],
    [null, false, "dark"], ["", true, "dark"],
  ];
  for (const [choice, light, want] of cases) {
    assert.equal(MorvaTheme.resolve(choice, light), want, `${choice} ${light}`);
  }
  assert.deepEqual(plain(MorvaTheme.CHOICES), ["dark", "light", "system"]);
  assert.ok(Object.isFrozen(MorvaTheme));
});

test("apply sets both attributes before the event, and sends no event when the theme shown stays", () => {
  const w = fakeWindow({ theme: "dark" });
  const { MorvaTheme } = load(["theme.js"], w.globals);
  assert.equal(MorvaTheme.apply("light"), "light");
  assert.deepEqual(w.received,
    [{ choice: "light", theme: "light", before: "dark", why: "the choice", shown: "light", bubbles: true }]);
  assert.deepEqual(plain(MorvaTheme.current()), { choice: "light", theme: "light" });
  assert.equal(MorvaTheme.apply("light"), "light");
  assert.equal(w.received.length, 1);
  assert.deepEqual(w.asked, ["(prefers-color-scheme: light)", "(prefers-color-scheme: light)"]);
});

test("an unknown choice shows dark and records dark; the first theme has no previous one", () => {
  const w = fakeWindow({ prefersLight: true });
  const { MorvaTheme } = load(["theme.js"], w.globals);
  assert.deepEqual(plain(MorvaTheme.current()), { choice: "dark", theme: "dark" });
  assert.equal(MorvaTheme.apply("Light"), "dark");
  assert.deepEqual(plain(MorvaTheme.current()), { choice: "dark", theme: "dark" });
  assert.deepEqual(w.received.map((r) => [r.before, r.theme, r.choice]), [[null, "dark", "dark"]]);
});

test("system follows the computer until another choice is applied", () => {
  const w = fakeWindow({ theme: "dark", prefersLight: false });
  const { MorvaTheme } = load(["theme.js"], w.globals);
  assert.equal(MorvaTheme.apply("system"), "dark");
  assert.equal(w.received.length, 0, "the theme shown did not change");
  assert.deepEqual(plain(MorvaTheme.current()), { choice: "system", theme: "dark" });
  w.flip(true);
  assert.deepEqual(w.received.pop(),
    { choice: "system", theme: "light", before: "dark", why: "the system", shown: "light", bubbles: true });
  w.flip(true);
  assert.equal(w.received.length, 0);
  MorvaTheme.apply("light");
  assert.equal(w.received.length, 0);
  w.flip(false);
  assert.equal(w.received.length, 0, "light stops following the computer");
  assert.deepEqual(plain(MorvaTheme.current()), { choice: "light", theme: "light" });
  // Applying system twice follows once.
  MorvaTheme.apply("system");
  MorvaTheme.apply("system");
  assert.deepEqual(w.received.map((r) => r.why), ["the choice"]);
  w.flip(true);
  assert.deepEqual(w.received.map((r) => r.why), ["the choice", "the system"]);
});

test("with view transitions and motion the change runs inside the transition; without motion at once", () => {
  const w = fakeWindow({ theme: "dark", transitions: true });
  const { MorvaTheme } = load(["theme.js"], w.globals);
  assert.equal(MorvaTheme.apply("light"), "light");
  assert.equal(w.root.getAttribute("data-theme"), "dark", "not yet: the transition captures the old look first");
  assert.equal(w.pendingTransitions.length, 1);
  // A second choice before the first transition ran compares with the theme about to be shown.
  assert.equal(MorvaTheme.apply("light"), "light");
  assert.equal(w.pendingTransitions.length, 1);
  w.pendingTransitions.shift()();
  assert.deepEqual(w.received.map((r) => [r.before, r.theme, r.shown]), [["dark", "light", "light"]]);

  const still = fakeWindow({ theme: "dark", transitions: true, motion: "0" });
  const second = load(["theme.js"], still.globals).MorvaTheme;
  second.apply("light");
  assert.equal(still.pendingTransitions.length, 0);
  assert.equal(still.root.getAttribute("data-theme"), "light");
  // No previous theme: immediate even with motion.
  const first = fakeWindow({ transitions: true });
  load(["theme.js"], first.globals).MorvaTheme.apply("light");
  assert.equal(first.pendingTransitions.length, 0);
  assert.equal(first.received.length, 1);
});

test("a window asks for the stored theme and applies every theme event", async () => {
  const w = fakeWindow({ theme: "dark" });
  const listeners = {};
  const invoked = [];
  const native = {
    invoke: (name, args) => {
      invoked.push([name, args]);
      return name === "get_theme" ? Promise.resolve("light") : Promise.resolve(null);
    },
    listen: (name, handler) => (listeners[name] = handler),
  };
  load(["theme.js"], { ...w.globals, native });
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(plain(invoked), [["get_theme", {}]]);
  assert.equal(w.root.getAttribute("data-theme"), "light");
  listeners.theme("dark");
  assert.equal(w.root.getAttribute("data-theme"), "dark");
  assert.deepEqual(w.received.map((r) => r.theme), ["light", "dark"]);
});
