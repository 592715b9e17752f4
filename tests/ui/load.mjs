// Loads page scripts from ui/ into a fresh context, as a page's classic scripts share one global scope,
// and gives that scope back: `load(["fmt.js"]).MorvaFmt`. No document: for the scripts' pure functions.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

export const UI_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "ui");

export function load(scripts, globals = {}) {
  const context = vm.createContext({ console, Math, JSON, Number, String, Array, Object, ...globals });
  for (const name of scripts) {
    // A classic script's top-level `const` stays in the script scope; publish each global object.
    const source = readFileSync(join(UI_DIR, name), "utf8");
    vm.runInContext(source, context, { filename: name });
  }
  return new Proxy(context, {
    get(target, key) {
      if (key in target) return target[key];
      try {
        return vm.runInContext(String(key), target);
      } catch {
        return undefined;
      }
    },
  });
}
