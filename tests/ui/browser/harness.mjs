// A page part in Debian's chromium, driven by playwright-core. The ui/ files are served from an origin of
// their own; a stand-in for the shell's `native` bridge answers commands from the test's fixtures and
// records every call; events are delivered as the shell delivers them.
import { mkdirSync, readFileSync, existsSync } from "node:fs";
import { dirname, join, extname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HERE = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = join(HERE, "..", "..", "..", "ui");
export const BUILD_DIR = process.env.MORVA_BUILD_DIR || join(HERE, "..", "..", "..", "build");
export const FIXTURE_DIR = process.env.MORVA_PAGE_FIXTURES || join(BUILD_DIR, "page-fixtures");
export const SHOT_DIR = join(BUILD_DIR, "artefacts", "ui");
const ORIGIN = "http://ui.test";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// A fixture written by the C++ snapshot builder (build/page-fixtures/<name>.json), parsed.
export function fixture(name) {
  const path = join(FIXTURE_DIR, name.endsWith(".json") ? name : `${name}.json`);
  if (!existsSync(path)) throw new Error(`no fixture ${path}: build and run page_fixtures first`);
  return JSON.parse(readFileSync(path, "utf8"));
}

let browser = null;
export async function launch() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: process.env.MORVA_CHROMIUM || "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--font-render-hinting=none"],
    });
  }
  return browser;
}
export async function close() {
  if (browser) await browser.close();
  browser = null;
}

// The stand-in bridge, run in the page before any script: `native.invoke` answers from `window.__answers`
// (a value, or {error: sentence}) and records calls in `window.__calls`.
function bridge({ answers, picks }) {
  // A binary answer travels as {bytes: base64} and is handed to the page as an ArrayBuffer.
  const decode = (answer) => {
    if (!answer || typeof answer !== "object" || typeof answer.bytes !== "string") return structuredClone(answer);
    const text = atob(answer.bytes);
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i += 1) out[i] = text.charCodeAt(i);
    return out.buffer;
  };
  window.__answers = answers;
  window.__picks = picks || [];
  window.__calls = [];
  window.__events = [];
  const listeners = new Map();
  window.native = Object.freeze({
    invoke(name, args) {
      window.__calls.push({ name, args });
      if (!(name in window.__answers)) return Promise.reject(`no fixture answers ${name}`);
      const answer = window.__answers[name];
      // {error: sentence} alone is a refusal (a snapshot also has an `error` field, among many).
      if (answer && typeof answer === "object" && Object.keys(answer).length === 1 && "error" in answer) {
        return Promise.reject(answer.error);
      }
      return Promise.resolve(decode(answer));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    deliver(event, payload) {
      for (const handler of Array.from(listeners.get(event) || [])) handler(payload);
    },
    pick(options) {
      window.__calls.push({ name: "pick", args: options });
      return Promise.resolve(window.__picks.length ? window.__picks.shift() : null);
    },
  });
  // Every page event the parts dispatch, in order, with its detail.
  for (const name of ["morva-graph:input", "morva-graph:change", "morva-graph:reset", "morva-waves:click",
                      "morva-waves:select", "morva-knob:input", "morva-knob:change", "morva-theme:change"]) {
    document.addEventListener(name, (e) => window.__events.push({ name, detail: e.detail, target: e.target?.id || null }));
  }
}

// A page of its own context serving the ui/ files, with the stand-in bridge; `page(path)` answers a path the
// ui/ folder does not (a body, or null for the file as it is). The page's own errors fail the test.
async function openServed({ start, answers, picks = [], size, rewrite }) {
  const b = await launch();
  const context = await b.newContext({ viewport: size, deviceScaleFactor: 1 });
  const page = await context.newPage();
  page.on("pageerror", (error) => { throw error; });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const rewritten = rewrite(path);
    if (rewritten !== null) return route.fulfill({ status: 200, contentType: "text/html", body: rewritten });
    const file = join(UI_DIR, path.slice(1));
    if (!path.slice(1).includes("/") && existsSync(file)) {
      return route.fulfill({ status: 200, contentType: TYPES[extname(file)] || "text/plain", body: readFileSync(file) });
    }
    return route.fulfill({ status: 404, body: "not found" });
  });
  await page.addInitScript(bridge, { answers, picks });
  await page.goto(`${ORIGIN}${start}`);
  return page;
}

// Opens a page holding `body` (HTML) with the style sheets and `scripts` (names under ui/), in `theme`
// ("dark" or "light", set on the root before any script runs), with the bridge answering `answers`.
export async function openPart({ scripts = [], body = "", theme = "dark", answers = {}, size = { width: 1100, height: 760 } }) {
  const html = `<!doctype html><html lang="en" data-theme="${theme}" data-theme-choice="${theme}"><head>` +
    `<meta charset="utf-8"><link rel="stylesheet" href="tokens.css"><link rel="stylesheet" href="layout.css">` +
    `</head><body>${body}${scripts.map((s) => `<script src="${s}"></script>`).join("")}</body></html>`;
  return openServed({ start: "/test.html", answers, size, rewrite: (path) => (path === "/test.html" ? html : null) });
}

// Opens the main page (ui/index.html with all its scripts) in `theme` with the stand-in bridge: `answers` as for
// openPart, `picks` a queue of what the file picker answers (null: cancelled).
export async function openMain({ answers = {}, picks = [], theme = "dark", size = { width: 1100, height: 760 } }) {
  const rewrite = (path) => (path !== "/index.html" ? null : readFileSync(join(UI_DIR, "index.html"), "utf8")
    .replace("<html lang=\"en\">", `<html lang="en" data-theme="${theme}" data-theme-choice="${theme}">`));
  return openServed({ start: "/index.html", answers, picks, size, rewrite });
}

// A preview block as the back-end writes it, as a binary answer: the little-endian header (magic, channels,
// frames, rate, the two A/B gains, has-master, the selection's start), then interleaved 32-bit floats of the
// input and, with a master, as many of the master; both sides a sine.
export function previewBlock({ channels = 2, frames = 22050, rate = 44100, gains = [0, -1.47], master = true,
                               start = 0, hz = 440 } = {}) {
  const samples = channels * frames;
  const buf = Buffer.alloc(32 + 4 * samples * (master ? 2 : 1));
  buf.writeUInt32LE(0x4d4f5256, 0);
  buf.writeUInt32LE(channels, 4);
  buf.writeUInt32LE(frames, 8);
  buf.writeFloatLE(rate, 12);
  buf.writeFloatLE(gains[0], 16);
  buf.writeFloatLE(gains[1], 20);
  buf.writeUInt32LE(master ? 1 : 0, 24);
  buf.writeUInt32LE(start, 28);
  for (let i = 0; i < samples * (master ? 2 : 1); i += 1) {
    buf.writeFloatLE(0.1 * Math.sin((2 * Math.PI * hz * Math.floor((i % samples) / channels)) / rate), 32 + 4 * i);
  }
  return { bytes: buf.toString("base64") };
}

// Changes what the stand-in bridge answers for `name` from now on (a value, {error}, or {bytes: base64}).
// From now on the answers to `name` wait until the test lets the last one go with window.__let[name]().
export const holdAnswers = (page, name) => page.evaluate((command) => {
  const real = window.native;
  window.__let = window.__let || {};
  window.__let[command] = null;
  window.native = { ...real, invoke(n, args) {
    const answer = real.invoke(n, args);
    if (n !== command) return answer;
    return answer.then((value) => new Promise((resolve) => { window.__let[command] = () => resolve(value); }));
  } };
}, name);

export async function answer(page, name, value) {
  await page.evaluate(([n, v]) => { window.__answers[n] = v; }, [name, value]);
}
// Queues what the next file pickers answer.
export async function queuePicks(page, ...picks) {
  await page.evaluate((p) => window.__picks.push(...p), picks);
}

// Saves a screenshot of the page (or of one element) as build/artefacts/ui/<name>.png.
export async function shot(page, name, selector = null) {
  mkdirSync(SHOT_DIR, { recursive: true });
  const path = join(SHOT_DIR, `${name}.png`);
  if (selector) await page.locator(selector).screenshot({ path });
  else await page.screenshot({ path });
  return path;
}

// The page events dispatched so far (name, detail, target id), and a reset.
export async function events(page) {
  return page.evaluate(() => window.__events.splice(0));
}
// The commands the page invoked so far.
export async function calls(page) {
  return page.evaluate(() => window.__calls.splice(0));
}
// Delivers an event as the shell does.
export async function deliver(page, event, payload) {
  await page.evaluate(([e, p]) => window.native.deliver(e, p), [event, payload]);
}
