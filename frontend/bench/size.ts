// The gzipped sizes of the page's script bundle and style sheet as built into
// dist/assets, each beside its budget. Run after `npm run build` with
// `npm run bench:size`.

import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const ASSETS = fileURLToPath(new URL("../dist/assets", import.meta.url));
const BUDGET_KB = 300;

function gzippedKB(extension: string): { name: string; kb: number } {
  const files = readdirSync(ASSETS).filter((f) => f.endsWith(extension));
  // The page is one bundle and one sheet: more would mean a split the budget does not cover.
  if (files.length !== 1) throw new Error(`expected one ${extension} file in ${ASSETS}, found ${files.length}`);
  const bytes = gzipSync(readFileSync(join(ASSETS, files[0])), { level: 9 }).length;
  return { name: files[0], kb: bytes / 1024 };
}

let over = false;
for (const [label, extension] of [["script bundle", ".js"], ["style sheet", ".css"]] as const) {
  const { name, kb } = gzippedKB(extension);
  const verdict = kb <= BUDGET_KB ? "ok" : "OVER";
  if (kb > BUDGET_KB) over = true;
  console.log(`${label.padEnd(14)} ${kb.toFixed(1).padStart(7)} KB gzipped (budget ${BUDGET_KB} KB) ${verdict}   ${name}`);
}
if (over) process.exitCode = 1;
