// The Export view's markup and texts: pure functions of the snapshot, the export events and the page's own
// state (refused fields, whether the list is open, the record of the last export). None of them reads or
// writes the document (showEnd aside), calls the back-end or keeps state. `esc` is the page's one escaper:
// file names and titles may hold <, & and quotes, so every value put into markup goes through it.
const ReleaseView = (() => {
  const FIELD_WORDS = Object.freeze({ title: "title", artist: "artist", isrc: "ISRC", export_base: "file name" });
  const FILE_NAME_SENTENCE = "The file name is the start of every file a track writes: the format and the file " +
    "type are added after it, because one export writes several files. The default marks the file a master; " +
    "for a release it also leads with the track number, so two tracks with the same name cannot write over " +
    "each other.";
  const COLUMN_CLASSES = ["c-n", "c-title", "c-artist", "c-isrc", "c-fn", "c-def"];
  const WAITING = "waiting for the refine…";
  const INDENT = "  ";
  // A page outline with a folded corner, and a tick drawn in through its path length of 1.
  const FILE_MARK = '<svg class="file-mark" viewBox="0 0 10 12" aria-hidden="true">' +
    '<path d="M1.5 .5h5l3 3v8h-8z M6.5 .5v3h3"/></svg>';
  const CHECK_MARK = '<svg class="check" viewBox="0 0 12 12" aria-hidden="true">' +
    '<path pathLength="1" d="M2 6.5l2.7 2.7L10 3.3"/></svg>';

  const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  function esc(text) {
    if (text === null || text === undefined) return "";
    return String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);
  }

  // What a person reads has true minus signs; fmt.js loads before this script.
  function signs(text) {
    return MorvaFmt.signs(text);
  }

  function plural(n, word) {
    return n === 1 ? word : `${word}s`;
  }

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  // Refused fields come as a Map or a plain object keyed "{index}|{field}", each {value, sentence}.
  function isMap(refused) {
    return typeof refused.get === "function" && typeof refused.entries === "function";
  }
  function refusedEntries(refused) {
    if (!refused) return [];
    return isMap(refused) ? Array.from(refused.entries()) : Object.entries(refused);
  }
  function refusedField(refused, index, field) {
    const key = `${index}|${field}`;
    if (!refused) return undefined;
    if (isMap(refused)) return refused.get(key);
    return Object.prototype.hasOwnProperty.call(refused, key) ? refused[key] : undefined;
  }

  function field(track, index, name, refused, extra) {
    const bad = refusedField(refused, index, name);
    const value = bad ? bad.value : track[name];
    const attributes = [
      'type="text"',
      `data-field="${esc(name)}"`,
      `data-index="${index}"`,
      `value="${esc(value)}"`,
      ...extra(value),
    ];
    if (bad) attributes.push('class="bad-value"', 'aria-invalid="true"');
    return `<input ${attributes.join(" ")}>`;
  }

  function trackRows(tracks, albumArtist, refused) {
    const sentence = esc(FILE_NAME_SENTENCE);
    const columns = COLUMN_CLASSES.map((c) => `<col class="${c}">`).join("");
    const header = "<thead><tr><th>#</th><th>title</th><th>artist</th><th>ISRC</th>" +
      `<th title="${sentence}" aria-description="${sentence}">file name</th><th></th></tr></thead>`;
    const rows = list(tracks).map((track, index) => {
      const title = field(track, index, "title", refused, () => [`placeholder="${esc(track.title_suggestion)}"`]);
      const artist = field(track, index, "artist", refused, () => [`placeholder="${esc(albumArtist)}"`]);
      const isrc = field(track, index, "isrc", refused, () => ['spellcheck="false"']);
      const base = field(track, index, "export_base", refused, (value) =>
        [`title="${esc(value)}"`, `aria-description="${sentence}"`, 'spellcheck="false"']);
      return `<tr data-index="${index}"><td class="c-n">${index + 1}</td>` +
        `<td class="c-title">${title}</td><td class="c-artist">${artist}</td><td class="c-isrc">${isrc}</td>` +
        `<td class="c-fn" aria-description="${sentence}">${base}</td>` +
        `<td class="c-def"><button type="button" data-index="${index}">use the default</button></td></tr>`;
    });
    return `<colgroup>${columns}</colgroup>${header}<tbody>${rows.join("")}</tbody>`;
  }

  function showEnd(input) {
    if (!input || typeof input.value !== "string") return;
    const end = input.value.length;
    if (typeof input.setSelectionRange === "function") input.setSelectionRange(end, end);
    input.scrollLeft = input.scrollWidth;
  }

  function refusals(refused) {
    return refusedEntries(refused).map(([key, refusal]) => {
      const bar = key.indexOf("|");
      const index = Number(key.slice(0, bar));
      const name = key.slice(bar + 1);
      const keeps = name === "export_base" ? "its previous name" : "the previous value";
      return `Track ${index + 1}, ${FIELD_WORDS[name] ?? name} "${refusal.value}": ${refusal.sentence}` +
        ` — not saved; the file keeps ${keeps}.`;
    }).join("\n");
  }

  function indented(lines) {
    return lines.map((line) => INDENT + line);
  }

  function mp3Apart(done) {
    return typeof done.mp3 === "string" && done.mp3 !== "";
  }

  function filesWritten(done) {
    if (!done) return 0;
    return list(done.written).length + (mp3Apart(done) ? 1 : 0);
  }

  function willWrite(planned, open, ready, wrote) {
    if (wrote) {
      const names = list(wrote.written).concat(mp3Apart(wrote) ? [wrote.mp3] : []);
      const skipped = list(wrote.skipped);
      const lines = ["wrote:", ...indented(names)];
      if (skipped.length) lines.push(`not written (${skipped.length}):`, ...indented(skipped));
      return {
        hidden: false,
        count: `wrote ${names.length} ${plural(names.length, "file")}` +
          (skipped.length ? ` · not written ${skipped.length}` : ""),
        list: lines.join("\n"),
        open: Boolean(open),
        wrote: true,
      };
    }
    if (!ready || !planned) return { hidden: true, count: "", list: "", open: false, wrote: false };
    const names = list(planned.names);
    const skipped = list(planned.skipped);
    const lines = ["will write:", ...indented(names)];
    if (skipped.length) lines.push(`will not write (${skipped.length}):`, ...indented(skipped));
    return {
      hidden: false,
      count: `will write ${names.length} ${plural(names.length, "file")}` +
        (skipped.length ? ` · will not write ${skipped.length}` : ""),
      list: lines.join("\n"),
      open: Boolean(open),
      wrote: false,
    };
  }

  function stageLine(event) {
    return `${event.stage ?? ""}${event.row ? ` ${event.row}` : ""}…`;
  }
  function isFileWritten(event) {
    return Boolean(event.done) && event.kind !== "cover";
  }
  function fileLine(event) {
    return `${INDENT}${event.stage ?? ""}: ${event.name ?? ""} — written ` +
      `(file ${Number(event.index) + 1} of ${event.total} for this track)`;
  }

  function doneText(done) {
    const count = filesWritten(done);
    return `Done in ${MorvaFmt.num(done.seconds, 1)} s: ${count} ${plural(count, "file")} written.`;
  }
  function failedText(done) {
    return signs(`The export failed: ${done.error ?? ""}`);
  }

  function exportLines(run) {
    if (!run) return "";
    let text = run.head ? String(run.head) : "";
    const add = (line) => {
      text = text === "" ? line : `${text}\n${line}`;
    };
    for (const event of list(run.events)) {
      if (event.kind === "stage") add(stageLine(event));
      else if (event.kind === "wait") {
        if (!text.endsWith(WAITING)) add(WAITING);
      } else if (event.kind === "cover") {
        if (event.done) add(`the cover: ${event.name ?? ""}`);
      } else if (isFileWritten(event)) add(fileLine(event));
    }
    const done = run.done;
    if (done) {
      if (done.ok) {
        add(doneText(done));
        if (done.landing) add(signs(done.landing));
        if (mp3Apart(done)) add(signs(`mp3: ${done.mp3}`));
        const skipped = list(done.skipped);
        if (skipped.length) {
          add(`not written (${skipped.length}):`);
          for (const line of skipped) add(signs(INDENT + line));
        }
        for (const note of list(done.notes)) add(signs(note));
      } else {
        add(failedText(done));
      }
    }
    return text;
  }

  function doneSentence(done, current) {
    if (!done || !current) return { text: "", warn: false };
    if (!done.ok) return { text: failedText(done), warn: true };
    return { text: doneText(done), warn: false };
  }

  // Each planned name goes to the track whose file-name base it starts with, the longest base first, so that
  // "01 Intro 2" keeps its files from "01 Intro"; -1 for the names of the release (the cover, the sheet).
  function owner(name, order, bases) {
    for (const t of order) {
      if (name.startsWith(bases[t])) return t;
    }
    return -1;
  }

  function outputList(planned, bases, run, current) {
    const names = planned ? list(planned.names) : [];
    const baseTexts = list(bases).map((b) => (typeof b === "string" ? b : ""));
    const order = baseTexts.map((_, t) => t).filter((t) => baseTexts[t] !== "")
      .sort((a, b) => baseTexts[b].length - baseTexts[a].length || a - b);

    const live = Boolean(run) && (Boolean(current) || !run.done);
    const running = live && !run.done;
    const written = new Map();
    let stage = "";
    if (live) {
      for (const event of list(run.events)) {
        if (event.kind === "stage") stage = stageLine(event);
        else if (event.kind === "file" && isFileWritten(event)) {
          written.set(event.name, { n: Number(event.index) + 1, total: event.total, line: fileLine(event).trim() });
        }
      }
    }

    const headNames = [];
    const lines = [];
    for (const name of names) {
      const t = owner(name, order, baseTexts);
      if (t < 0) {
        headNames.push(name);
        continue;
      }
      const mark = written.get(name);
      const classes = mark ? "file done" : running ? "file wait" : "file";
      const hover = mark ? mark.line : running ? name : "";
      lines.push(`<p class="${classes}" data-t="${t}" data-name="${esc(name)}"` +
        (hover ? ` title="${esc(hover)}"` : "") + `>${FILE_MARK}<span class="name">${esc(name)}</span>` +
        (mark ? `<span class="state">${esc(`written · ${mark.n} of ${mark.total}`)}</span>${CHECK_MARK}` : "") +
        "</p>");
    }

    let label = "";
    if (running) label = stage || "will write:";
    else if (names.length && current && run && run.done && run.done.ok) label = "wrote:";
    else if (names.length) label = "will write:";
    const head = [label, ...headNames].filter((entry) => entry !== "").join("\n");
    return { head, html: lines.join(""), stage: running ? stage : "" };
  }

  return Object.freeze({
    esc, FIELD_WORDS, FILE_NAME_SENTENCE, trackRows, showEnd, refusals, willWrite, filesWritten, exportLines,
    doneSentence, outputList,
  });
})();
