// Hostile bodies in both engines of the program: each shape of
// hostileShapes.ts is prepared by the back end's own code (bodies_engine
// prepare: makeBodyPartResp) and then prepared and rendered by the page's
// own code (bodies-entry.ts) in Debian's Chromium (the HTTP shell's engine,
// through playwright-core) and in WebKitGTK (the desktop shell's engine,
// bodies_engine webkit under Xvfb). Each engine gets a fresh process per
// body. Prints, per shape, what the back end made of it and its time, then
// per engine the longest task and the page process's peak RSS beside the
// aims: every task within 200 ms and every process within a few hundred MB,
// or the body shown as its source in preformatted text within them.
// Run by bench/bodies.sh (BODIES_ENGINE: the bodies_engine binary; DISPLAY:
// an X display for WebKitGTK).

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { bundle as bundleEntry } from "./bundle";
import type { Figures } from "./bodies-entry";
import { calibration, shapes } from "./hostileShapes";
import { machineCheck } from "./machine";

const CHROMIUM = process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium";
const ENGINE = process.env.BODIES_ENGINE ?? "";
const DIST = fileURLToPath(new URL("../dist", import.meta.url));
const TASK_MS = 200;
const PEAK_MB = 400;
// A body past these is stopped: the figure is then "past" them.
const RUN_MS = Number(process.env.BODIES_RUN_MS ?? 45_000);
const KILL_MB = 2_000;
const ONLY = process.env.BODIES_ONLY ? new RegExp(process.env.BODIES_ONLY) : null;

interface Prepared {
  data: string;
  trusted: boolean;
  ms: number;
  peak_mb: number;
}

interface EngineRun {
  outcome: "done" | "timeout" | "memory" | "error";
  result: Figures | null;
  peak_mb: number;
}


/** The bench page of one prepared body; it posts its figures to WebKit's handler when there is one. */
function page(code: string, input: Prepared, consent = false): string {
  const json = JSON.stringify({ data: input.data, trusted: input.trusted }).replace(/</g, "\\u003c");
  return `<!doctype html><html><head><meta charset="utf-8"><title>bodies bench</title><link rel="stylesheet" href="/assets/style.css"></head>
<body style="margin:0;font:14px sans-serif;overflow:auto"><div id="host" style="width:800px"></div>
<script>${code.replace(/<\/script/gi, "<\\/script")}</script>
<script>
const input = ${json};
window.__done = MorvaneBodies.run(input.data, input.trusted, ${consent});
window.__done.then((r) => window.webkit?.messageHandlers?.bench?.postMessage(JSON.stringify(r)));
</script></body></html>`;
}

function prepare(type: string, body: string, dir: string): Prepared {
  const file = join(dir, "body");
  writeFileSync(file, body);
  const r = spawnSync(ENGINE, ["prepare", type, file], { maxBuffer: 1 << 30, stdio: ["ignore", "pipe", "ignore"] });
  if (r.status !== 0) throw new Error(`bodies_engine prepare failed with ${r.status ?? r.signal}`);
  return JSON.parse(r.stdout.toString()) as Prepared;
}

const rss = (pid: number) => {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const kb = (key: string) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);
    return { now: kb("VmRSS") / 1024, peak: kb("VmHWM") / 1024 };
  } catch {
    return { now: 0, peak: 0 };
  }
};

/** Chromium's renderer processes below this one (one browser runs at a time). */
function renderers(): number[] {
  const out: number[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
      if (cmd.includes("--type=renderer") && cmd.includes(CHROMIUM.split("/").pop()!)) {
        // The browser and its zygotes stand between this process and its renderers.
        let at = Number(name);
        for (let up = 0; up < 5 && at > 1 && at !== process.pid; up++) at = Number(/PPid:\s+(\d+)/.exec(readFileSync(`/proc/${at}/status`, "utf8"))?.[1] ?? 0);
        if (at === process.pid) out.push(Number(name));
      }
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

async function inChromium(url: string): Promise<EngineRun> {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  let peak = 0;
  let outcome: EngineRun["outcome"] = "done";
  let result: Figures | null = null;
  const watch = setInterval(() => {
    for (const r of renderers()) {
      const m = rss(r);
      peak = Math.max(peak, m.peak);
      if (m.now > KILL_MB) {
        outcome = "memory";
        process.kill(r, "SIGKILL");
      }
    }
  }, 50);
  try {
    const p = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await p.goto(url);
    result = await Promise.race([
      p.evaluate(() => (window as unknown as { __done: Promise<Figures> }).__done),
      new Promise<null>((r) => setTimeout(() => r(null), RUN_MS)),
    ]);
    if (result === null && outcome === "done") outcome = "timeout";
    for (const r of renderers()) peak = Math.max(peak, rss(r).peak);
  } catch {
    if (outcome === "done") outcome = "error";
  } finally {
    clearInterval(watch);
    for (const r of renderers()) process.kill(r, "SIGKILL");
    await browser.close().catch(() => {});
  }
  return { outcome, result, peak_mb: peak };
}

function inWebKit(url: string): Promise<EngineRun> {
  return new Promise((resolve) => {
    const child = spawn(ENGINE, ["webkit", url, String(RUN_MS), String(KILL_MB)], { stdio: ["ignore", "pipe", "ignore"], env: { ...process.env, NO_AT_BRIDGE: "1" } });
    let out = "";
    child.stdout.on("data", (d: Buffer) => (out += d.toString()));
    child.on("close", () => {
      try {
        resolve(JSON.parse(out) as EngineRun);
      } catch {
        resolve({ outcome: "error", result: null, peak_mb: 0 });
      }
    });
  });
}

const mb = (n: number) => `${Math.round(n)} MB`;

/** One engine's line: the figures beside the aims, and whether they are met. */
function verdict(engine: string, run: EngineRun): { line: string; ok: boolean } {
  const r = run.result;
  if (run.outcome !== "done" || !r) {
    const why = run.outcome === "timeout" ? `no answer past ${RUN_MS / 1000} s` : run.outcome === "memory" ? `stopped past ${mb(KILL_MB)}` : "failed";
    return { line: `${engine}: ${why} OVER`, ok: false };
  }
  const taskOk = r.longestMs <= TASK_MS;
  const memOk = run.peak_mb <= PEAK_MB;
  const cid = r.cid > 0 ? `, ${r.cid} embedded images filled in` : "";
  const line =
    `${engine}: longest task ${r.longestMs.toFixed(0)} ms (aim ${TASK_MS} ms), peak ${mb(run.peak_mb)} (aim ${mb(PEAK_MB)}); ` +
    `${r.notice ? "refused, shown as its source" : "shown"}, ${r.height} px high, sized in ${r.openMs.toFixed(0)} ms${cid} ${taskOk && memOk ? "ok" : "OVER"}`;
  return { line, ok: taskOk && memOk };
}

machineCheck();

if (!ENGINE) throw new Error("BODIES_ENGINE must name the bodies_engine binary");
const code = await bundleEntry("./bodies-entry.ts", "MorvaneBodies");
const dir = mkdtempSync(join(tmpdir(), "morvane-bodies-"));
const pages = new Map<string, string>();
const server = createServer((req, res) => {
  const path = (req.url ?? "/").split("?")[0];
  const html = pages.get(path);
  if (html !== undefined) {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(html);
    return;
  }
  if (path === "/assets/style.css") {
    // The page's one style sheet, as the message view has it.
    const sheet = readdirSync(join(DIST, "assets")).find((f) => f.endsWith(".css"));
    res.writeHead(200, { "content-type": "text/css" }).end(sheet ? readFileSync(join(DIST, "assets", sheet)) : "");
    return;
  }
  if (path === "/iframe/inject.css") {
    res.writeHead(200, { "content-type": "text/css" }).end(readFileSync(join(DIST, "iframe/inject.css")));
    return;
  }
  res.writeHead(404).end();
});
await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
let failures = 0;
try {
  for (const [i, shape] of (process.env.BODIES_CALIBRATE ? calibration() : shapes()).entries()) {
    if (ONLY && !ONLY.test(shape.name)) continue;
    const prepared = prepare(shape.type, shape.body, dir);
    const kind = !prepared.trusted
      ? "passed on untrusted"
      : /too complex to display/.test(prepared.data)
        ? "refused: its source as preformatted text"
        : prepared.data.includes('<pre class="message-text">')
          ? "made trusted, as preformatted text"
          : "made trusted";
    console.log(`bodies: ${shape.name} (${Math.round(Buffer.byteLength(shape.body) / 1024)} KB): back end ${kind}, ${prepared.ms.toFixed(0)} ms, peak ${mb(prepared.peak_mb)}, ${Math.round(prepared.data.length / 1024)} KB to the page`);
    pages.set(`/${i}.html`, page(code, prepared, shape.consent));
    for (const [engine, runIn] of [
      ["chromium", inChromium],
      ["webkitgtk", inWebKit],
    ] as const) {
      const { line, ok } = verdict(engine, await runIn(`${base}/${i}.html`));
      console.log(`  ${line}`);
      if (!ok) failures++;
    }
    if (shape.ordinary && /too complex to display/.test(prepared.data)) {
      console.log("  ordinary mail shown as the notice OVER");
      failures++;
    }
    pages.delete(`/${i}.html`);
  }
} finally {
  server.close();
  rmSync(dir, { recursive: true, force: true });
}
console.log(`bodies: ${failures === 0 ? "every aim met" : `${failures} figures OVER`}`);
