// The gzipped sizes of the page's first script (the module chunk the page
// loads, with the main window's code), of all its script chunks together,
// and of its style sheet, as built into dist, each beside its budget. Run
// after `npm run build` with `npm run bench:size`.

import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const DIST = fileURLToPath(new URL("../dist", import.meta.url));
const ASSETS = join(DIST, "assets");
const BUDGET_KB = 300;

const gzippedKB = (names: string[]) =>
  names.reduce((sum, f) => sum + gzipSync(readFileSync(join(ASSETS, f)), { level: 9 }).length, 0) / 1024;

const scripts = readdirSync(ASSETS).filter((f) => f.endsWith(".js"));
const sheets = readdirSync(ASSETS).filter((f) => f.endsWith(".css"));
// The page is one sheet: more would mean a split the budget does not cover.
if (sheets.length !== 1) throw new Error(`expected one .css file in ${ASSETS}, found ${sheets.length}`);
const first = readFileSync(join(DIST, "index.html"), "utf8").match(/<script type="module"[^>]* src="\/assets\/([^"]+)"/)?.[1];
if (!first || !scripts.includes(first)) throw new Error(`no module script of ${ASSETS} named in index.html`);

let over = false;
for (const [label, names] of [
  ["first script", [first]],
  [`all ${scripts.length} chunks`, scripts],
  ["style sheet", sheets],
] as const) {
  const kb = gzippedKB([...names]);
  if (kb > BUDGET_KB) over = true;
  const verdict = kb <= BUDGET_KB ? "ok" : "OVER";
  console.log(`${label.padEnd(14)} ${kb.toFixed(1).padStart(7)} KB gzipped (budget ${BUDGET_KB} KB) ${verdict}   ${names.length === 1 ? names[0] : ""}`);
}
if (over) process.exitCode = 1;
