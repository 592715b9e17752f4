// The about window: the version and build, and the licence paragraph of the platform the app runs on.
const MorvaAbout = (() => {
  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  // The one paragraph to show among those the page holds: the platform's own, or none for a platform it
  // has no paragraph for.
  function licenceShown(platforms, platform) {
    return platforms.includes(platform) ? platform : null;
  }

  function start() {
    const byId = (id) => document.getElementById(id);
    const setText = (id, text) => {
      const el = byId(id);
      if (el) el.textContent = text;
    };
    const bridge = typeof globalThis.native === "object" && globalThis.native !== null ? globalThis.native : null;
    if (!bridge) {
      setText("build", "no engine");
      return;
    }

    const paragraphs = Array.from(document.querySelectorAll(".licence[data-platform]"));
    bridge.invoke("about_info", {}).then((info) => {
      setText("version", info.version);
      setText("build", info.build);
      const shown = licenceShown(paragraphs.map((p) => p.dataset.platform), info.platform);
      for (const p of paragraphs) p.hidden = p.dataset.platform !== shown;
    }).catch((error) => setText("build", errorText(error)));

    for (const which of ["site", "mail"]) {
      const button = byId(which);
      if (!button) continue;
      button.addEventListener("click", () => {
        bridge.invoke("open_link", { which }).catch((error) => {
          bridge.invoke("js_log", { line: `open_link ${which}: ${errorText(error)}` }).catch(() => {});
        });
      });
    }

    // theme.js asks for the stored theme and follows the "theme" event in every window.
  }

  if (typeof document === "object" && document !== null) start();

  return Object.freeze({ licenceShown });
})();
