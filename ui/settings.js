// The settings window: the colour theme and how many tracks are made at once. Each change is sent at once and
// said in the one status line; a refused change puts the window back as it was.
const MorvaSettings = (() => {
  const THEME_HEADING = "theme";
  const JOBS_HEADING = "how many tracks are processed at once";
  const SYSTEM_HOVER = "follows the computer's light or dark setting";
  const WHY = "More at once makes a release faster. A single track is never split, and each track being made " +
    "holds about 1.5 GB of memory.";
  const IN_THE_LIST = " Brindlow never makes more masters at once than there are tracks in the list.";
  const NO_ENGINE = "no engine";

  function unit(n) {
    return n === 1 ? "track at a time" : "tracks at a time";
  }

  // The sentence that says where the machine's rule came from: the smaller of the two figures wins.
  function defaultReason(info) {
    const { default: d, share, cores, by_cores: byCores, memory } = info;
    let reason;
    if (byCores < memory) {
      reason = `The default is ${d}: ${share}% of ${cores} cores gives ${byCores}, fewer than the ${memory} the ` +
        "memory allows.";
    } else if (memory < byCores) {
      reason = `The default is ${d}: the memory allows ${memory}, fewer than the ${byCores} that ${share}% of ` +
        `${cores} cores gives.`;
    } else {
      reason = `The default is ${d}: ${share}% of ${cores} cores gives ${byCores}, and the memory allows ` +
        `${memory} too.`;
    }
    return reason + IN_THE_LIST;
  }

  function why(info) {
    return `${WHY} ${defaultReason(info)}`;
  }

  function most(info) {
    return Math.max(1, info.cores);
  }

  // The choices of the select: 1 up to the cores (at least 1), the machine's rule named.
  function options(info) {
    const out = [];
    for (let n = 1; n <= most(info); n += 1) {
      out.push({ value: n, text: n === info.default ? `${n} — the default` : String(n) });
    }
    return out;
  }

  function present(v) {
    return v !== null && v !== undefined;
  }

  // The count in force: MORVA_JOBS, else the stored setting, else the rule; always one of the options.
  function selectedCount(info) {
    const wanted = present(info.env) ? info.env : present(info.setting) ? info.setting : info.default;
    return Math.min(Math.max(1, wanted), most(info));
  }

  function envLine(info) {
    if (!present(info.env)) return "";
    const s = info.env === 1 ? "" : "s";
    return `set for this run: ${info.env} track${s} at a time (normally ${info.default})`;
  }

  function overMemory(info, n) {
    if (present(info.env) || n <= info.memory) return "";
    return `more than the memory allows (${info.memory}): the computer may slow down while the masters are made`;
  }

  // What is stored for a chosen count: none when it is the machine's rule, so the rule follows the computer.
  function settingFor(info, n) {
    return n === info.default ? null : n;
  }

  function themeSaid(choice, shown) {
    return choice === "system" ? `the theme now follows the computer: ${shown}` : `the theme is now ${shown}`;
  }

  function jobsSaid(n) {
    return `from the next "make the masters" or "export": ${n} ${unit(n)}`;
  }

  function notSaved(error) {
    return `not saved: ${errorText(error)}`;
  }

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  // --- the page ---------------------------------------------------------------------------------------------

  function start() {
    const byId = (id) => document.getElementById(id);
    const setText = (el, text) => {
      if (el) el.textContent = text;
    };
    const say = (text) => setText(byId("said"), text);

    let choice = "dark";
    let info = null;

    setText(byId("theme-heading"), THEME_HEADING);
    setText(byId("jobs-heading"), JOBS_HEADING);
    const systemButton = document.querySelector('#themes button[data-choice="system"]');
    if (systemButton) systemButton.title = SYSTEM_HOVER;

    const bridge = typeof globalThis.native === "object" && globalThis.native !== null ? globalThis.native : null;
    if (!bridge) {
      say(notSaved(NO_ENGINE));
      return;
    }
    const invoke = (name, args) => bridge.invoke(name, args);

    function mark(chosen) {
      for (const button of document.querySelectorAll("#themes button[data-choice]")) {
        const on = button.dataset.choice === chosen;
        button.classList.toggle("on", on);
        button.setAttribute("aria-checked", on ? "true" : "false");
      }
    }

    function show(next) {
      choice = MorvaTheme.CHOICES.includes(next) ? next : "dark";
      MorvaTheme.apply(choice);
      mark(choice);
    }

    function chooseTheme(next) {
      if (next === choice) return;
      const before = choice;
      show(next);
      invoke("set_theme", { theme: next }).then(() => {
        say(themeSaid(next, MorvaTheme.current().theme));
      }, (error) => {
        // A later choice already replaced this one: that choice's own answer decides.
        if (choice === next) show(before);
        say(notSaved(error));
      });
    }

    function sayBeside(n) {
      setText(byId("jobs-unit"), unit(n));
      setText(byId("jobs-warn"), overMemory(info, n));
    }

    function drawJobs() {
      const select = byId("jobs");
      if (!select) return;
      select.replaceChildren(...options(info).map((o) => {
        const option = document.createElement("option");
        option.value = String(o.value);
        option.textContent = o.text;
        return option;
      }));
      const n = selectedCount(info);
      select.value = String(n);
      select.disabled = present(info.env);
      setText(byId("jobs-env"), envLine(info));
      setText(byId("jobs-why"), why(info));
      sayBeside(n);
    }

    function chooseJobs(n) {
      if (!info) return;
      const setting = settingFor(info, n);
      sayBeside(n);
      invoke("set_jobs", { jobs: setting }).then(() => {
        info = { ...info, setting };
        say(jobsSaid(n));
      }, (error) => {
        const back = selectedCount(info);
        const select = byId("jobs");
        if (select) select.value = String(back);
        sayBeside(back);
        say(notSaved(error));
      });
    }

    for (const button of document.querySelectorAll("#themes button[data-choice]")) {
      button.addEventListener("click", () => chooseTheme(button.dataset.choice));
    }
    const select = byId("jobs");
    if (select) select.addEventListener("change", () => chooseJobs(Number(select.value)));
    bridge.listen("theme", (payload) => {
      if (MorvaTheme.CHOICES.includes(payload) && payload !== choice) show(payload);
    });

    invoke("get_theme", {}).then(show).catch((error) => say(notSaved(error)));
    invoke("get_jobs", {}).then((answer) => {
      info = answer;
      drawJobs();
    }).catch((error) => say(notSaved(error)));
  }

  if (typeof document === "object" && document !== null) start();

  return Object.freeze({
    unit, defaultReason, why, options, selectedCount, envLine, overMemory, settingFor, themeSaid, jobsSaid,
  });
})();
