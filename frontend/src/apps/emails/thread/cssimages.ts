// The image sources of one CSS value, read as the engine tokenises it. A
// mail's styles reach the engine as the parsed declarations serialise them,
// but a custom property keeps its text as written and hands it on through
// var(): escapes ("\75 rl(", "\"") and comments can hide a url() or a
// string from a pattern over the text, never from the tokeniser.

export interface CssImageSources {
  /** The arguments of url(), escapes resolved. */
  urls: string[];
  /** Every string, escapes resolved: image-set() and src() take them as addresses, also through var(). */
  strings: string[];
  /** Some image-set(), -webkit-image-set() or src() takes an address as a string. */
  stringFunctions: boolean;
}

const STRING_FUNCTIONS = new Set(["image-set", "-webkit-image-set", "src"]);
const BLANK = /[ \t\n\r\f]/;
const HEX = /[0-9a-f]/i;

const isNameChar = (c: string) => /[a-z0-9_-]/i.test(c) || c.charCodeAt(0) >= 0x80;
/** A backslash that starts an escape (not one before a line break). */
const isEscape = (value: string, at: number) => value[at] === "\\" && at + 1 < value.length && value[at + 1] !== "\n" && value[at + 1] !== "\r" && value[at + 1] !== "\f";

/** The escape at `at` (a backslash): the character it stands for and where it ends. */
function readEscape(value: string, at: number): [string, number] {
  let i = at + 1;
  if (!HEX.test(value[i] ?? "")) return [value[i] ?? "\ufffd", i + 1];
  let hex = "";
  while (hex.length < 6 && HEX.test(value[i] ?? "")) hex += value[i++];
  if (value[i] === "\r" && value[i + 1] === "\n") i += 2;
  else if (BLANK.test(value[i] ?? "")) i++;
  const code = parseInt(hex, 16);
  const valid = code !== 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
  return [valid ? String.fromCodePoint(code) : "\ufffd", i];
}

/** The string whose opening quote is at `at`: its text and where it ends (a line break ends it too). */
function readString(value: string, at: number): [string, number] {
  const quote = value[at];
  let text = "";
  let i = at + 1;
  while (i < value.length && value[i] !== quote) {
    const c = value[i];
    // A line break ends the string unclosed; what follows is read anew.
    if (c === "\n" || c === "\r" || c === "\f") return [text, i];
    if (c === "\\") {
      if (i + 1 >= value.length) {
        i++;
        continue;
      }
      if (!isEscape(value, i)) {
        i += value[i + 1] === "\r" && value[i + 2] === "\n" ? 3 : 2;
        continue;
      }
      const [ch, next] = readEscape(value, i);
      text += ch;
      i = next;
      continue;
    }
    text += c;
    i++;
  }
  return [text, i + 1];
}

/** The name at `at`: its text with escapes resolved and where it ends. */
function readName(value: string, at: number): [string, number] {
  let name = "";
  let i = at;
  while (i < value.length) {
    if (isEscape(value, i)) {
      const [ch, next] = readEscape(value, i);
      name += ch;
      i = next;
    } else if (isNameChar(value[i])) name += value[i++];
    else break;
  }
  return [name, i];
}

/** The unquoted address of url( whose text starts at `at`: up to its ")", escapes resolved. */
function readUnquotedUrl(value: string, at: number): [string, number] {
  let text = "";
  let i = at;
  while (i < value.length && value[i] !== ")") {
    if (isEscape(value, i)) {
      const [ch, next] = readEscape(value, i);
      text += ch;
      i = next;
    } else text += value[i++];
  }
  return [text.trim(), i + 1];
}

export function cssImageSources(value: string): CssImageSources {
  const out: CssImageSources = { urls: [], strings: [], stringFunctions: false };
  let i = 0;
  while (i < value.length) {
    const c = value[i];
    if (c === "/" && value[i + 1] === "*") {
      const end = value.indexOf("*/", i + 2);
      i = end < 0 ? value.length : end + 2;
    } else if (c === '"' || c === "'") {
      const [text, next] = readString(value, i);
      out.strings.push(text);
      i = next;
    } else if (isNameChar(c) || isEscape(value, i)) {
      const [name, next] = readName(value, i);
      i = next;
      if (value[i] !== "(") continue;
      i++;
      const fn = name.toLowerCase();
      if (STRING_FUNCTIONS.has(fn)) out.stringFunctions = true;
      if (fn !== "url") continue;
      while (BLANK.test(value[i] ?? "")) i++;
      // url("...") is a function taking a string: read as a url all the same.
      if (value[i] === '"' || value[i] === "'") {
        const [text, after] = readString(value, i);
        out.urls.push(text.trim());
        i = after;
      } else {
        const [text, after] = readUnquotedUrl(value, i);
        out.urls.push(text);
        i = after;
      }
    } else i++;
  }
  return out;
}
