// The colour theme of a window: the choice ("dark", "light" or "system") resolved to the theme shown and set on
// the root element, following the computer's setting while the choice is "system". Every window asks for the
// stored choice when it loads and applies each "theme" event the same way.
const MorvaTheme = (() => {
  const CHOICES = Object.freeze(["dark", "light", "system"]);
  const LIGHT_QUERY = "(prefers-color-scheme: light)";
  const CHANGE_EVENT = "morva-theme:change";
  const WHY_CHOICE = "the choice";
  const WHY_SYSTEM = "the system";

  // The media query being followed while the choice is "system", with its listener.
  let following = null;
  // The theme a pending crossfade is about to show: the attributes change only when the transition runs.
  let pending = null;

  function resolve(choice, prefersLight) {
    if (choice === "light" || choice === "dark") return choice;
    if (choice === "system") return prefersLight ? "light" : "dark";
    return "dark";
  }

  function stopFollowing() {
    if (following) following.query.removeEventListener("change", following.listener);
    following = null;
  }

  function motionAllowed(root) {
    if (typeof getComputedStyle !== "function") return false;
    const motion = parseFloat(getComputedStyle(root).getPropertyValue("--ui-motion"));
    return motion > 0;
  }

  function show(choice, prefersLight, why) {
    const root = document.documentElement;
    const theme = resolve(choice, prefersLight);
    const before = pending ?? root.getAttribute("data-theme");
    const setAttributes = () => {
      root.setAttribute("data-theme", theme);
      root.setAttribute("data-theme-choice", choice);
    };
    if (before === theme) {
      setAttributes();
      return theme;
    }
    const change = () => {
      setAttributes();
      root.dispatchEvent(new CustomEvent(CHANGE_EVENT, { bubbles: true, detail: { choice, theme, before, why } }));
    };
    if (before !== null && typeof document.startViewTransition === "function" && motionAllowed(root)) {
      pending = theme;
      document.startViewTransition(() => {
        if (pending === theme) pending = null;
        change();
      });
    } else {
      change();
    }
    return theme;
  }

  function apply(choice) {
    const chosen = CHOICES.includes(choice) ? choice : "dark";
    stopFollowing();
    const query = typeof matchMedia === "function" ? matchMedia(LIGHT_QUERY) : null;
    const theme = show(chosen, Boolean(query && query.matches), WHY_CHOICE);
    if (chosen === "system" && query) {
      const listener = (e) => show("system", e.matches, WHY_SYSTEM);
      query.addEventListener("change", listener);
      following = { query, listener };
    }
    return theme;
  }

  function current() {
    const root = document.documentElement;
    return {
      choice: root.getAttribute("data-theme-choice") || "dark",
      theme: root.getAttribute("data-theme") || "dark",
    };
  }

  // The stored theme, asked once per page: `loaded` settles with the theme shown, or fails with the
  // back-end's sentence (a page that says more of it hangs its own line on it).
  let loaded = Promise.resolve(current().theme);
  if (typeof globalThis.native === "object" && globalThis.native !== null) {
    const bridge = globalThis.native;
    loaded = bridge.invoke("get_theme", {}).then(apply);
    loaded.catch((sentence) => {
      bridge.invoke("js_log", { line: `get_theme: ${sentence}` }).catch(() => {});
    });
    bridge.listen("theme", apply);
  }

  return Object.freeze({ CHOICES, resolve, apply, current, loaded });
})();
