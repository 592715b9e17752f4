// Numbers as a person reads them: the true minus sign (U+2212), no negative zero, and a dash for no value.
// Log lines and editable fields keep the hyphen-minus: a log line is parsed, a field holds what was typed.
const MorvaFmt = (() => {
  const MINUS = "\u2212";
  const NONE = "\u2014";
  // toFixed takes 0 to 100 decimals.
  const MAX_DECIMALS = 100;
  // A hyphen is a sign at the start of the text or after white space or one of ( [ / : =, when a digit, a
  // point and a digit, or "inf" follows. Inside a word or between numbers ("24-bit", "16-44.1") it stays.
  const SIGN_HYPHEN = /(^|[\s(\[/:=])-(?=\d|\.\d|inf)/g;

  function finite(v) {
    if (typeof v === "number") return v;
    if (typeof v === "string" && v.trim() !== "") return Number(v);
    return NaN;
  }

  function decimals(d) {
    const n = Math.trunc(Number(d));
    return Number.isFinite(n) ? Math.min(Math.max(n, 0), MAX_DECIMALS) : 1;
  }

  function fixed(v, d) {
    const n = finite(v);
    if (!Number.isFinite(n)) return null;
    let text = n.toFixed(decimals(d));
    if (/^-0(\.0*)?$/.test(text)) text = text.slice(1);
    return text;
  }

  function num(v, d = 1) {
    const text = fixed(v, d);
    if (text === null) return NONE;
    return text.startsWith("-") ? MINUS + text.slice(1) : text;
  }

  function signed(v, d = 1) {
    const text = fixed(v, d);
    if (text === null) return NONE;
    if (text.startsWith("-")) return MINUS + text.slice(1);
    return Number(text) > 0 ? `+${text}` : text;
  }

  function signs(text) {
    if (text === null || text === undefined) return "";
    return String(text).replace(SIGN_HYPHEN, `$1${MINUS}`);
  }

  function secs(v) {
    const text = num(v, 1);
    return text === NONE ? NONE : `${text} s`;
  }

  return Object.freeze({ MINUS, num, signed, signs, secs });
})();
