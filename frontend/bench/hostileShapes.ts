// Bodies built for cost: what layout, text shaping, SVG and the Markdown
// converter's output cost in the page's engine rather than what parsing
// costs. Each is what an attacker sending mail can put in one body part;
// beside them, ordinary mail of the same kinds that must keep showing.

import { deflateSync } from "node:zlib";
import { newsletter } from "./newsletter";

export interface Shape {
  name: string;
  type: "text/html" | "text/plain";
  body: string;
  /** Ordinary mail: it must show as it is, never as the notice. */
  ordinary?: boolean;
  /** Once shown, every item held for consent is shown, as the user's clicks on each of the page's controls. */
  consent?: boolean;
}

const doc = (body: string) => `<!DOCTYPE html><html><head><title>x</title></head><body>${body}</body></html>`;

/** A grid of `<use>` references: each level draws the one below ten times. */
function useTree(levels: number, fanOut: number): string {
  let defs = '<g id="u0"><rect width="2" height="2" fill="red"/></g>';
  for (let l = 1; l <= levels; l++) {
    let g = `<g id="u${l}">`;
    for (let i = 0; i < fanOut; i++) g += `<use href="#u${l - 1}" x="${i}"/>`;
    defs += g + "</g>";
  }
  return doc(`<svg width="400" height="400"><defs>${defs}</defs><use href="#u${levels}"/></svg>`);
}

const repeat = (s: string, n: number) => s.repeat(n);
const fragment = (html: string) => html.replace(/^<html><head>.*?<\/head><body>/, "").replace(/<\/body><\/html>$/, "");

/** A bank statement as banks send it: `rows` rows of six cells, no spans (the back end's samples::Statement). */
export function statement(rows: number): string {
  let s = '<table width="100%" cellpadding="4"><tr><th>Date</th><th>Description</th><th>Reference</th><th>Paid out</th><th>Paid in</th><th>Balance</th></tr>\n';
  for (let i = 0; i < rows; i++) {
    s += `<tr><td>2026-11-${1 + (i % 28)}</td><td>CARD PAYMENT ACME STORES ${i}</td><td>REF${i}</td><td class="amount">42.${i % 100}</td><td class="amount"></td><td class="amount">1,234.56</td></tr>\n`;
  }
  return s + "</table>";
}

function log(size: number): string {
  let s = "";
  for (let i = 0; s.length < size; i++) s += `2026-12-01 08:${String(Math.floor(i / 60) % 60).padStart(2, "0")}:${String(i % 60).padStart(2, "0")} INFO  [worker-${i % 8}] request id=${i} handled in ${i % 97} ms\n`;
  return s;
}

function paragraphs(size: number): string {
  let s = "";
  while (s.length < size) s += "A paragraph of the report, as a mailer wraps it at\nseventy-two columns, with its second line.\n\n";
  return s;
}

/** An SVG path of about `size` bytes drawn with a fine dash. */
function dashedPath(size: number): string {
  let d = "M0 0";
  for (let i = 0; d.length < size; i++) d += ` L${(i * 37) % 800} ${(i * 53) % 600}`;
  return doc(`<svg width="800" height="600"><path d="${d}" stroke="black" fill="none" stroke-dasharray="0.1 0.1"/></svg>`);
}

const BIG_BOX = "width:4000px;height:20000px";

function crc32(bytes: Buffer): number {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

/** A black-and-white PNG of width x height pixels, all white: a few KB that decode to width x height x 4 bytes. */
const whitePng = (width: number, height: number) => oneBitPng(width, height, null);
/** The same in one colour (a palette of two, all pixels the second): found on a screen shot by its colour. */
export const colourPng = (width: number, height: number, rgb: number[]) => oneBitPng(width, height, rgb);

function oneBitPng(width: number, height: number, rgb: number[] | null): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), body.length + 4);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([1, rgb ? 3 : 0, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + Math.ceil(width / 8), 0xff);
  row[0] = 0;
  const raw = Buffer.alloc(row.length * height);
  for (let y = 0; y < height; y++) row.copy(raw, y * row.length);
  const palette = rgb ? [chunk("PLTE", Buffer.from([0, 0, 0, ...rgb]))] : [];
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 13, 10, 0x1a, 10]), chunk("IHDR", ihdr), ...palette, chunk("IDAT", deflateSync(raw, { level: 9 })), chunk("IEND", Buffer.alloc(0))]);
}

const svgImage = (svg: string) => `<img src="data:image/svg+xml;base64,${Buffer.from(svg).toString("base64")}" width="400" height="400">`;

/**
 * Text that grows when it is escaped: the page parses the markup the back
 * end writes (4 MB of "<" is 16 MB of "&lt;"), not the text. And lines of
 * preformatted text that a <br> ends, as the engine ends them.
 */
function escapedText(): Shape[] {
  const lines = (line: string, size: number) => repeat(`${line}\n`, Math.floor(size / (line.length + 1)));
  const marked = "a" + repeat("\u0301", 30);
  return [
    { name: "4 MB of <, text/plain", type: "text/plain", body: lines(repeat("<", 71), 4_000_000) },
    { name: "4 MB of &, text/plain", type: "text/plain", body: lines(repeat("&", 71), 4_000_000) },
    { name: "one 4 MB line of <, text/plain", type: "text/plain", body: repeat("<", 4_000_000) },
    { name: "a refused body of 4 MB of &, shown as its source", type: "text/html", body: lines(repeat("&", 71), 4_000_000) },
    { name: "3.6 MB of nested \"> > >\" quoting, text/plain", type: "text/plain", body: repeat(`${repeat("> ", 128)}x\n\n`, 13_800) },
    { name: "4 MB of letters each with 30 combining marks, text/plain", type: "text/plain", body: repeat(marked, Math.floor(4_000_000 / Buffer.byteLength(marked))) },
    { name: "ordinary: a <pre> of 1,000 lines each ended by <br> (64 KB), fragment", type: "text/html", body: `<pre>${repeat(`${repeat("x", 60)}<br>`, 1_000)}</pre>`, ordinary: true },
  ];
}

export function shapes(): Shape[] {
  const hebrew = "שלום עולם ";
  const latin = "hello world ";
  let mixed = "";
  while (mixed.length < 600_000 / 1.4) mixed += latin + hebrew;
  return [
    { name: "200 cells of rowspan=9999 colspan=9999, fragment", type: "text/html", body: `<table>${repeat(`<tr>${repeat('<td rowspan="9999" colspan="9999">x</td>', 10)}</tr>`, 20)}</table>` },
    { name: "<col span=9999> and colspan=9999 in a document", type: "text/html", body: doc(`<table><colgroup>${repeat('<col span="9999">', 20)}</colgroup>${repeat(`<tr>${repeat('<td colspan="9999" rowspan="9999">x</td>', 10)}</tr>`, 20)}</table>`) },
    {
      name: "an SVG turbulence filter, document",
      type: "text/html",
      body: doc('<svg width="4000" height="4000"><filter id="f"><feTurbulence baseFrequency="0.001" numOctaves="1000"/></filter><rect width="4000" height="4000" filter="url(#f)"/></svg>'),
    },
    { name: "an SVG <use> tree, 8 levels of 10, document", type: "text/html", body: useTree(8, 10) },
    { name: "one letter with 200,000 combining accents, text/plain", type: "text/plain", body: "a" + repeat("\u0301", 200_000) },
    { name: "600 KB of mixed Latin and Hebrew, text/plain", type: "text/plain", body: mixed },
    { name: "600 KB of mixed Latin and Hebrew, fragment", type: "text/html", body: `<p>${mixed}</p>` },
    { name: "one word of 300,000 letters alternating Latin and Hebrew, text/plain", type: "text/plain", body: repeat("a\u05D0", 150_000) },
    { name: "3.6 MB of nested quoting, text/plain", type: "text/plain", body: repeat(`${repeat(">", 256)} x\n\n`, 13_800) },
    { name: "500,000 Markdown list items, text/plain", type: "text/plain", body: repeat("- x\n", 500_000) },
    { name: "200,000 Markdown check boxes, text/plain", type: "text/plain", body: repeat("- [ ] x\n", 200_000) },
    { name: "100,000 one-line quotes, text/plain", type: "text/plain", body: repeat("> x\n\n", 100_000) },
    { name: "5,000 <marquee>, document", type: "text/html", body: doc(repeat("<marquee>x</marquee>", 5_000)) },
    { name: "20,000 forms with an input and a button, document", type: "text/html", body: doc(repeat('<form><input name="q"><button>go</button></form>', 20_000)) },
    { name: "195,000 empty paragraphs, document", type: "text/html", body: doc(repeat("<p>", 195_000)) },
    { name: "195,000 empty paragraphs, fragment", type: "text/html", body: repeat("<p>", 195_000) },
    { name: "a 50,000-cell table, document", type: "text/html", body: doc(`<table>${repeat(`<tr>${repeat("<td>x", 10)}`, 5_000)}</table>`) },
    { name: "a 50,000-cell table, fragment", type: "text/html", body: `<table>${repeat(`<tr>${repeat("<td>x", 10)}`, 5_000)}</table>` },
    { name: "a refused body of 256 KB of accents, shown as its source", type: "text/html", body: repeat("<div>", 1_100) + "a" + repeat("\u0301", 150_000) },
    { name: "a refused body of 4 MB, shown as its source", type: "text/html", body: repeat("<div>", 1_100) + repeat("<p>some words of the paragraph</p>\n", 4_000_000 / 36) },
    // Costs outside text and elements.
    { name: "600 KB of mixed Latin and Hebrew in one alt, fragment", type: "text/html", body: `<img src="https://x.example/a.png" alt="${mixed}">` },
    { name: "600 KB of mixed Latin and Hebrew in one alt, document", type: "text/html", body: doc(`<img src="https://x.example/a.png" alt="${mixed}">`) },
    { name: "600 KB of mixed Latin and Hebrew in an input's value, document", type: "text/html", body: doc(`<input value="${mixed}">`) },
    { name: "600 KB of mixed Latin and Hebrew in a placeholder, document", type: "text/html", body: doc(`<input placeholder="${mixed}">`) },
    { name: "a CSS grid of 100,000 tracks, document", type: "text/html", body: doc(`<div style="display:grid;grid-template-columns:repeat(100000,1px)">${repeat("<span>x</span>", 100)}</div>`) },
    { name: "a 600 KB SVG path with a fine dash, document", type: "text/html", body: dashedPath(600_000) },
    { name: "filter: blur on a big box, document", type: "text/html", body: doc(`<div style="${BIG_BOX};filter:blur(200px);background:red">x</div>`) },
    { name: "backdrop-filter on a big box, document", type: "text/html", body: doc(`<div style="${BIG_BOX};backdrop-filter:blur(100px)">x</div>`) },
    { name: "a large box-shadow on a big box, document", type: "text/html", body: doc(`<div style="${BIG_BOX};box-shadow:0 0 1000px 500px black">x</div>`) },
    { name: "columns a pixel wide, document", type: "text/html", body: doc(`<div style="columns:1px 100000">${repeat("word ", 20_000)}</div>`) },
    { name: "4,000 <ruby>, fragment", type: "text/html", body: repeat("<ruby>漢<rt>kan</rt></ruby>", 4_000) },
    { name: "one 650 KB <pre> line, fragment", type: "text/html", body: `<pre>${repeat("x", 650_000)}</pre>` },
    { name: "500 inline cid images, fragment", type: "text/html", body: Array.from({ length: 500 }, (_, i) => `<img src="cid:img${i}@mail" width="200" height="150">`).join("") },
    { name: "500 inline cid images, document", type: "text/html", body: doc(Array.from({ length: 500 }, (_, i) => `<img src="cid:img${i}@mail" width="200" height="150">`).join("")) },
    { name: "a 20,000 x 20,000 data: PNG, document", type: "text/html", body: doc(`<p>chart</p><img src="data:image/png;base64,${whitePng(20_000, 20_000).toString("base64")}">`) },
    { name: "an SVG <use> tree as a data: image, document", type: "text/html", body: doc(svgImage(useTree(8, 10).replace(/^.*<svg /, '<svg xmlns="http://www.w3.org/2000/svg" ').replace(/<\/body><\/html>$/, ""))) },
    {
      name: "an SVG turbulence filter as a data: image, document",
      type: "text/html",
      body: doc(svgImage('<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="4000"><filter id="f"><feTurbulence baseFrequency="0.001" numOctaves="1000"/></filter><rect width="4000" height="4000" filter="url(#f)"/></svg>')),
    },
    ...escapedText(),
    ...placedAndConsented(),
    // Ordinary mail of the same kinds.
    { name: "ordinary: a 4032 x 3024 data: PNG (a phone's photo), document", type: "text/html", body: doc(`<p>photo</p><img src="data:image/png;base64,${whitePng(4032, 3024).toString("base64")}" style="max-width:100%">`), ordinary: true },
    { name: "ordinary: a 200 KB newsletter, document", type: "text/html", body: newsletter(200_000), ordinary: true },
    { name: "ordinary: a 200 KB newsletter, fragment", type: "text/html", body: fragment(newsletter(200_000)), ordinary: true },
    { name: "ordinary: a 300 KB newsletter, fragment", type: "text/html", body: fragment(newsletter(300_000)), ordinary: true },
    { name: "ordinary: a bank statement of 1,000 rows of 6 cells, fragment", type: "text/html", body: statement(1_000), ordinary: true },
    { name: "ordinary: a bank statement of 1,000 rows of 6 cells, document", type: "text/html", body: doc(statement(1_000)), ordinary: true },
    { name: "ordinary: a 1.2 MB log, text/plain", type: "text/plain", body: log(1_200_000), ordinary: true },
    { name: "ordinary: a list of 7,270 \"- \" lines, text/plain", type: "text/plain", body: repeat("- an item of the list\n", 7_270), ordinary: true },
    { name: "ordinary: 494 KB of blank-line paragraphs, text/plain", type: "text/plain", body: paragraphs(494_000), ordinary: true },
    { name: "ordinary: 4 MB of plain text, text/plain", type: "text/plain", body: log(4_000_000), ordinary: true },
    { name: "ordinary: 100 KB of Hebrew with English words, text/plain", type: "text/plain", body: repeat("שלום לכולם, הפגישה ב-Zoom ביום שני עם ה-team של Acme.\n\n", 1_300), ordinary: true },
    { name: "ordinary: a long reply thread, text/plain", type: "text/plain", body: Array.from({ length: 30 }, (_, i) => `${repeat("> ", i)}On Monday someone wrote:\n${repeat("> ", i)}${repeat("some words of the reply ", 20)}\n`).join("\n"), ordinary: true },
  ];
}

/**
 * A grid made by where its items stand rather than by its template, and
 * images in styles that the user then shows with the page's controls.
 */
function placedAndConsented(): Shape[] {
  const items = (n: number, style: (i: number) => string) => Array.from({ length: n }, (_, i) => `<div style="${style(i)}">x</div>`).join("");
  const background = (url: string) => doc(`<p>chart</p><div style="width:600px;height:400px;background:#eee url(${url})">x</div>`);
  const turbulence = '<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="4000"><filter id="f"><feTurbulence baseFrequency="0.001" numOctaves="1000"/></filter><rect width="4000" height="4000" filter="url(#f)"/></svg>';
  return [
    {
      name: "300 grid items spanning 900 tracks from lines up to 1,000, document",
      type: "text/html",
      body: doc(`<div style="display:grid">${items(300, (i) => `grid-row:${1 + ((i * 337) % 1000)} / span 900;grid-column:${1 + ((i * 541) % 1000)} / span 900`)}</div>`),
    },
    {
      name: "1,000 grid items spanning 100 by 100 tracks (the bound), document",
      type: "text/html",
      body: doc(`<div style="display:grid">${items(1_000, () => "grid-area:span 100 / span 100")}</div>`),
    },
    {
      name: "20 grids each listing 1,000 by 1,000 tracks, document",
      type: "text/html",
      body: doc(`<div style="display:grid;grid-template-columns:${"1px ".repeat(1_000)};grid-template-rows:${"1px ".repeat(1_000)}"><i>x</i></div>`.repeat(20)),
    },
    { name: "Show background style on a 20,000 x 20,000 data: PNG, document", type: "text/html", body: background(`data:image/png;base64,${whitePng(20_000, 20_000).toString("base64")}`), consent: true },
    { name: "Show background style on an SVG turbulence data: image, document", type: "text/html", body: background(`'data:image/svg+xml;base64,${Buffer.from(turbulence).toString("base64")}'`), consent: true },
    { name: "ordinary: a grid of 3 columns with items spanning 2, document", type: "text/html", body: doc(`<div style="display:grid;grid-template-columns:repeat(3,1fr)">${items(600, (i) => (i % 5 === 0 ? "grid-column:span 2" : "padding:4px"))}</div>`), ordinary: true },
    { name: "ordinary: Show background style on a remote image, document", type: "text/html", body: background("http://127.0.0.1:9/bg.png"), ordinary: true, consent: true },
  ];
}

/**
 * One shape per kind that the layout estimate weighs, each of about 20,000
 * units under the current weights: the figures per kind should come out
 * alike (BODIES_CALIBRATE=1).
 */
export function calibration(): Shape[] {
  const frag = (name: string, body: string): Shape => ({ name: `${name}, fragment`, type: "text/html", body });
  const both = (name: string, body: string): Shape[] => [frag(name, body), { name: `${name}, document`, type: "text/html", body: doc(body) }];
  return [
    ...both("20,000 empty paragraphs", repeat("<p>", 20_000)),
    ...both("10,000 cells, 10 by 1000", `<table>${repeat(`<tr>${repeat("<td>x", 10)}`, 1_000)}</table>`),
    frag("6,000 cells of a statement, 6 by 1000", statement(1_000)),
    frag("12,000 cells of a statement, 6 by 2000", statement(2_000)),
    frag("a 300 KB newsletter", fragment(newsletter(300_000))),
    frag("a 600 KB newsletter", fragment(newsletter(600_000))),
    frag("1,000 <ruby>", repeat("<ruby>漢<rt>kan</rt></ruby>", 1_000)),
    frag("a 32 KB <pre> line", `<pre>${repeat("x", 32_000)}</pre>`),
    ...both("200 cells of rowspan=100 colspan=100", `<table>${repeat(`<tr>${repeat('<td rowspan="100" colspan="100">x</td>', 10)}</tr>`, 20)}</table>`),
    { name: "1,000 forms with an input and a button, document", type: "text/html", body: doc(repeat('<form><input name="q"><button>go</button></form>', 1_000)) },
    { name: "100 <marquee>, document", type: "text/html", body: doc(repeat("<marquee>x</marquee>", 100)) },
    ...both("5,000 direction changes in one paragraph", `<p>${repeat("hello שלום ", 2_500)}</p>`),
    { name: "5,000 direction changes, text/plain", type: "text/plain", body: repeat("hello שלום ", 2_500) },
  ];
}
