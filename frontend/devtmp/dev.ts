import { fileURLToPath } from "node:url";
import { writeFileSync } from "node:fs";
import { chromium } from "playwright-core";
import { build, type Rollup } from "vite";

async function bundle(): Promise<string> {
  const out = (await build({
    configFile: false, logLevel: "silent",
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: { write: false, minify: false, lib: { entry: fileURLToPath(new URL("./entry.ts", import.meta.url)), formats: ["iife"], name: "D" } },
  })) as Rollup.RollupOutput | Rollup.RollupOutput[];
  const chunk = (Array.isArray(out) ? out[0] : out).output[0];
  return chunk.type === "chunk" ? chunk.code : "";
}
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--js-flags=--expose-gc"] });
const page = await browser.newPage();
await page.setContent("<!doctype html><title>dev</title>");
await page.addScriptTag({ content: await bundle() });
const mode = process.argv[2] ?? "time";
if (mode === "profile") {
  const which = process.argv[3] ?? "prepareUntrusted";
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  await page.evaluate(([which, process_size]) => { const D = (globalThis as any).D; const h = D.newsletter(Number(process_size)); for (let i = 0; i < 40; i++) (which.startsWith("old.") ? D.old[which.slice(4)] : D[which])(h, location.href); }, [which, process.argv[4] ?? "100000"]);
  const { profile } = await cdp.send("Profiler.stop");
  // self time per function
  const self = new Map<string, number>();
  const byId = new Map(profile.nodes.map((n: any) => [n.id, n]));
  const counts = new Map<number, number>();
  for (const s of profile.samples ?? []) counts.set(s, (counts.get(s) ?? 0) + 1);
  let total = 0;
  for (const [id, c] of counts) { const n: any = byId.get(id); const k = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.lineNumber}`; self.set(k, (self.get(k) ?? 0) + c); total += c; }
  for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 30)) console.log((100 * v / total).toFixed(1).padStart(5), k);
} else if (mode === "compare") {
  const res = await page.evaluate(() => {
    const D = (globalThis as any).D;
    const ser = (p: any) => { const d = document.createElement("div"); d.append(p.root.cloneNode(true)); return `${p.hasImages}|${d.innerHTML}`; };
    const bodies = [...D.HOSTILE, D.newsletter(50000, 1), D.newsletter(120000, 5), D.newsletter(200000, 9)];
    const bad: string[] = [];
    for (const b of bodies) for (const k of ["prepareUntrusted", "prepareTrusted"]) {
      const a = ser(D[k](b, location.href)), o = ser(D.old[k](b, location.href));
      if (a !== o) bad.push(`${k}: ${b.slice(0, 60)}\n new ${a.slice(0, 300)}\n old ${o.slice(0, 300)}`);
    }
    return { n: bodies.length, bad };
  });
  console.log(`compared ${res.n} bodies x2; differences: ${res.bad.length}`);
  for (const b of res.bad.slice(0, 5)) console.log(b);
} else {
  const figs = await page.evaluate(() => {
    const D = (globalThis as any).D;
    const gc = (globalThis as any).gc as () => void;
    const median = (run: () => void) => { const t: number[] = []; for (let i = 0; i < 21; i++) { gc(); const s = performance.now(); run(); t.push(performance.now() - s); } return t.sort((x, y) => x - y)[10]; };
    const cfg = D.PURIFY_CONFIG;
    return [50000, 100000, 200000].map((size) => {
      const h = D.newsletter(size); const per = 100000 / h.length;
      return { size: h.length, parse: median(() => new DOMParser().parseFromString(h, "text/html")) * per,
        untrusted: median(() => D.prepareUntrusted(h)) * per, oldUntrusted: median(() => D.old.prepareUntrusted(h)) * per,
        trusted: median(() => D.prepareTrusted(h)) * per, oldTrusted: median(() => D.old.prepareTrusted(h)) * per,
        purify: median(() => D.purify.sanitize(h, cfg)) * per };
    });
  });
  for (const f of figs) console.log(Object.entries(f).map(([k, v]) => `${k} ${(v as number).toFixed(1)}`).join("  "));
}
await browser.close();
