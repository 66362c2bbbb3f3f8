// The threading benchmark, bundled by Vite, in a plain Node process and in
// Debian's Chromium through playwright-core. Prints every figure beside its floor pass and its
// limit. Run with `npm run bench`.

import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { bundle as bundleEntry } from "./bundle";
import { machineCheck } from "./machine";
import { formatFigure, type Figure } from "./threading";

const CHROMIUM = process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium";
const HELD_MESSAGES = 20_000;
const HEAP_LIMIT_MB = 150;

const mb = (bytes: number) => (bytes / 1024 / 1024).toFixed(1);

function heapLine(where: string, size: number, used: number, base: number): string {
  const verdict = used / 1024 / 1024 <= HEAP_LIMIT_MB ? "ok" : "OVER";
  return `${where}: JS heap with ${size} stored messages: ${mb(used)} MB (the store ${mb(used - base)} MB, limit ${HEAP_LIMIT_MB} MB) ${verdict}`;
}

/** Runs the bundle in a Node process of its own, so that the heap holds only the store. */
async function inNode(code: string): Promise<void> {
  const dir = mkdtempSync(join(tmpdir(), "morvane-bench-"));
  try {
    writeFileSync(join(dir, "threading.mjs"), code);
    writeFileSync(join(dir, "driver.mjs"), NODE_DRIVER);
    // Timings without --expose-gc, which slows the collector down; the heap
    // figure with it, in a process of its own.
    const run = (args: string[]) => {
      const result = spawnSync(process.execPath, [...args, join(dir, "driver.mjs")], { stdio: ["ignore", "pipe", "inherit"] });
      if (result.status !== 0) throw new Error(`node bench failed with ${result.status}`);
      return JSON.parse(result.stdout.toString()) as { figures?: Figure[]; size: number; used: number; base: number };
    };
    for (const f of run([]).figures ?? []) console.log(formatFigure("node", f));
    const heap = run(["--expose-gc"]);
    console.log(heapLine("node", heap.size, heap.used, heap.base));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const NODE_DRIVER = `
import * as bench from "./threading.mjs";
if (typeof gc !== "function") {
  process.stdout.write(JSON.stringify({ figures: bench.runTimings() }));
} else {
  // Pending promise callbacks of a store hold it until they have run.
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
  gc();
  const base = process.memoryUsage().heapUsed;
  const held = bench.holdStore(${HELD_MESSAGES});
  await tick();
  gc();
  process.stdout.write(JSON.stringify({ size: held.size, used: process.memoryUsage().heapUsed, base }));
}
`;


interface BenchGlobal {
  MorvaneBench: { runTimings(): Figure[]; holdStore(n: number): { size: number } };
  held?: { size: number };
}

async function inChromium(code: string): Promise<void> {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  try {
    const page = await browser.newPage();
    await page.setContent("<!doctype html><title>threading bench</title>");
    await page.addScriptTag({ content: code });
    const figures = await page.evaluate(() => (globalThis as unknown as BenchGlobal).MorvaneBench.runTimings());
    for (const f of figures) console.log(formatFigure("chromium", f));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("HeapProfiler.collectGarbage");
    const base = (await cdp.send("Runtime.getHeapUsage")).usedSize;
    const size = await page.evaluate((n) => {
      const g = globalThis as unknown as BenchGlobal;
      g.held = g.MorvaneBench.holdStore(n);
      return g.held.size;
    }, HELD_MESSAGES);
    await cdp.send("HeapProfiler.collectGarbage");
    console.log(heapLine("chromium", size, (await cdp.send("Runtime.getHeapUsage")).usedSize, base));
  } finally {
    await browser.close();
  }
}

machineCheck();
await inNode(await bundleEntry("./threading.ts", "MorvaneBench", "es"));
await inChromium(await bundleEntry("./threading.ts", "MorvaneBench", "iife"));
