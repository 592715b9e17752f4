// The knob and meter read numbers through MorvaFmt (fmt.js, loaded before them on the page). Where fmt.js is
// not in ui/ yet, the tests give them a stand-in with the same rule for `num`: a dash for no value, the true
// minus sign, no negative zero.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { load, UI_DIR } from "./load.mjs";

export const HAVE_FMT = existsSync(join(UI_DIR, "fmt.js"));

export const FMT_STAND_IN_SOURCE = `var MorvaFmt = Object.freeze({
  MINUS: "\\u2212",
  num(v, d = 1) {
    if (v === null || v === undefined || v === "" || !Number.isFinite(Number(v))) return "\\u2014";
    let t = Number(v).toFixed(d);
    if (/^-0(\\.0*)?$/.test(t)) t = t.slice(1);
    return t.replace(/^-/, "\\u2212");
  },
});`;

// Loads page scripts with fmt.js in front of them (or the stand-in).
export function loadWithFmt(scripts) {
  if (HAVE_FMT) return load(["fmt.js", ...scripts]);
  return load(scripts, { MorvaFmt: new Function(`${FMT_STAND_IN_SOURCE}; return MorvaFmt;`)() });
}

// For a chromium page: the scripts to load, and a body prefix defining the stand-in when fmt.js is missing.
export const withFmt = (scripts) => (HAVE_FMT ? ["fmt.js", ...scripts] : scripts);
export const fmtPrelude = () => (HAVE_FMT ? "" : `<script>${FMT_STAND_IN_SOURCE}</script>`);
