// The program's start on a configured Dovecot account, run by bench/start.sh
// (which starts the servers, seeds the folders and writes the
// configuration this reads from START_BENCH_CONFIG). For each INBOX size:
// warm (the cache filled by an earlier run) and cold (no cache) from the
// process's start to the first INBOX thread on screen, in the HTTP shell
// (the page in Debian's Chromium) and, warm, in the desktop shell (its own
// window under Xvfb, its pixels watched by bench/start_bench); the back
// end's RSS and CPU time then; the IMAP commands Dovecot received by then
// (its rawlog); and the bare-socket replay of the median cold round's
// commands (bench/account_bench replay). Then the page's own load from a
// static server with no program behind it.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser } from "playwright-core";
import { MockBackend } from "../src/mock/backend";
import { startServer } from "../server/server";
import { callBridge, methodId, parseEnv } from "../e2e/testenv";
import { firstThreadsShown, watchFirstThreads } from "./firstThreads";

interface Size {
  user: string;
  count: number;
}
interface Config {
  binary: string;
  startBench: string;
  accountBench: string;
  dovecotEnv: string;
  keyringBus: string;
  display: string;
  rawlog: string;
  work: string;
  rounds: number;
  sizes: Size[];
}

const config: Config = JSON.parse(readFileSync(process.env.START_BENCH_CONFIG!, "utf8"));
const dovecot = parseEnv(readFileSync(config.dovecotEnv, "utf8"));
const CHROMIUM = process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium";
const DIST = fileURLToPath(new URL("../dist", import.meta.url));
const SYSTEM_PSL = "/usr/share/publicsuffix/public_suffix_list.dat";
const PROFILE = "bench";
const WARM_AIM_MS = 1000;
// Bounds: a start on a loaded machine is slow, but none waits for ever.
const START_MS = 60_000;
const THREAD_MS = 180_000;
const STOP_MS = 20_000;
const SETTLE_QUIET_MS = 2_000;
const SETTLE_MAX_MS = 30_000;
const FIRST_THREAD = '.column[data-folder="inbox"] .email';

/** Holds the back end's log line of its answer to the inbox's first page. */
function isInboxPage(lines: string): boolean {
  return lines
    .split("\n")
    .some((l) => l.includes('"message":"Got email headers"') && l.includes('"method":"GetAccountFolderEmails"') && l.includes('"folder":"inbox"'));
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
/** The median of the numbers that are there (NaN when none is). */
const median = (xs: number[]) => {
  const ys = xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
  return ys.length ? ys[Math.floor((ys.length - 1) / 2)] : NaN;
};

function bounded<T>(what: string, ms: number, p: Promise<T>): Promise<T> {
  let timer: NodeJS.Timeout;
  return Promise.race([
    p.finally(() => clearTimeout(timer)),
    new Promise<T>((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms))),
  ]);
}

/** A home with the program's directories and a cached public-suffix list, so that it fetches none. */
function makeHome(user: string): string {
  const home = join(config.work, `home-${user}`);
  const cache = join(home, "cache", `com.daskor.morvane-${PROFILE}`);
  mkdirSync(cache, { recursive: true });
  copyFileSync(SYSTEM_PSL, join(cache, "public_suffix_list.dat"));
  return home;
}

function emptyCache(home: string): void {
  const cache = join(home, "cache", `com.daskor.morvane-${PROFILE}`);
  for (const f of readdirSync(cache)) if (f.startsWith("caches.db")) rmSync(join(cache, f));
}

/** The running program: its output as it comes, and a bounded stop. */
class Program {
  proc: ChildProcess;
  err = "";
  out = "";
  lastOutput = performance.now();
  started = performance.now();
  /** The same moment on the wall clock, which the page's own times are read against. */
  startedWall = Date.now();
  exited: Promise<void>;
  private listeners: (() => void)[] = [];

  constructor(home: string, desktop: boolean) {
    this.proc = spawn(config.binary, [], {
      env: {
        PATH: process.env.PATH,
        HOME: home,
        XDG_CONFIG_HOME: join(home, "config"),
        XDG_CACHE_HOME: join(home, "cache"),
        XDG_DATA_HOME: join(home, "data"),
        XDG_STATE_HOME: join(home, "state"),
        MORVANE_PROFILE: PROFILE,
        DBUS_SESSION_BUS_ADDRESS: config.keyringBus,
        // The test server's certificate authority as the system's trust store.
        SSL_CERT_FILE: dovecot.DOVECOT_CA,
        NO_AT_BRIDGE: "1",
        ...(desktop ? { DISPLAY: config.display } : { MORVANE_DEBUG_HTTP_SHELL: "1" }),
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = new Promise((resolve) => this.proc.on("exit", () => resolve()));
    const seen = () => {
      this.lastOutput = performance.now();
      for (const l of this.listeners) l();
    };
    this.proc.stdout!.on("data", (d: Buffer) => ((this.out += d.toString()), seen()));
    this.proc.stderr!.on("data", (d: Buffer) => {
      const from = this.err.lastIndexOf("\n") + 1;
      this.err += d.toString();
      if (this.reply === undefined && isInboxPage(this.err.slice(from))) this.reply = { at: performance.now(), wall: Date.now() };
      seen();
    });
  }

  /** When the back end's answer to the inbox's first page was logged (its log times are whole seconds). */
  reply?: { at: number; wall: number };

  /** Resolves with the first match of re in the output, bounded. */
  waitFor(re: RegExp, ms: number, text: () => string): Promise<RegExpExecArray> {
    return bounded(`waiting for ${re}`, ms, new Promise((resolve, reject) => {
      const check = () => {
        const m = re.exec(text());
        if (m) resolve(m);
        else if (this.proc.exitCode !== null) reject(new Error(`the program ended:\n${this.err.slice(-2000)}`));
      };
      this.listeners.push(check);
      this.proc.on("exit", check);
      check();
    }));
  }

  /** RSS (MiB) and CPU time (s, user and system) of the process now. */
  usage(): { rss: number; cpu: number } {
    const status = readFileSync(`/proc/${this.proc.pid}/status`, "utf8");
    const rss = Number(/VmRSS:\s+(\d+)/.exec(status)![1]) / 1024;
    const stat = readFileSync(`/proc/${this.proc.pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    // utime and stime are fields 14 and 15, in ticks of 1/100 s.
    return { rss, cpu: (Number(fields[11]) + Number(fields[12])) / 100 };
  }

  /** Until the program has written nothing for a while: its start's background work is done. */
  async settle(): Promise<void> {
    const end = performance.now() + SETTLE_MAX_MS;
    while (performance.now() < end && performance.now() - this.lastOutput < SETTLE_QUIET_MS) await sleep(200);
  }

  async stop(): Promise<void> {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill("SIGTERM");
    try {
      await bounded("the program's quit", STOP_MS, this.exited);
    } catch {
      this.proc.kill("SIGKILL");
      await this.exited;
    }
  }
}


/** Commands (tagged lines) Dovecot received from the user's sessions up to the wall time `until` (ms). */
function imapCommands(user: string, until: number): { commands: string[][]; count: number; connections: number } {
  const dir = join(config.rawlog, user);
  const commands: string[][] = [];
  const firsts: number[] = [];
  for (const f of readdirSync(dir).filter((f) => f.endsWith(".in"))) {
    const lines = readFileSync(join(dir, f), "utf8").split(/\r?\n/);
    const cmds: string[] = [];
    let first = Infinity;
    let literal = false;
    for (const l of lines) {
      const m = /^(\d+\.\d+) (.*)$/.exec(l);
      if (!m || Number(m[1]) * 1000 > until) continue;
      // A line after one that ends in a literal's length goes on its command.
      if (literal && cmds.length > 0) cmds[cmds.length - 1] += `\r\n${m[2]}`;
      else if (/^\S+ [A-Za-z]/.test(m[2])) cmds.push(m[2]);
      else continue;
      literal = /\{\d+\+?\}$/.test(m[2]);
      first = Math.min(first, Number(m[1]));
    }
    if (cmds.length === 0) continue;
    commands.push(cmds);
    firsts.push(first);
  }
  const order = commands.map((_, i) => i).sort((a, b) => firsts[a] - firsts[b]);
  const sorted = order.map((i) => commands[i]);
  return { commands: sorted, count: sorted.reduce((n, c) => n + c.length, 0), connections: sorted.length };
}

function clearRawlog(user: string): void {
  const dir = join(config.rawlog, user);
  for (const f of readdirSync(dir)) rmSync(join(dir, f));
}

let browser: Browser;

async function newPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  return { context, page };
}

/** Saves an account for the user through the program's own bridge, as the page's settings do. */
async function configure(home: string, user: string): Promise<void> {
  const p = new Program(home, false);
  try {
    const url = (await p.waitFor(/(http:\/\/127\.0\.0\.1:\d+\/index\.html\?\S+)/, START_MS, () => p.out))[1];
    const { context, page } = await newPage();
    try {
      await page.goto(url);
      const call = (method: string, args: unknown[]) => callBridge(page, methodId(method), args);
      const settings = (await call("SettingsService.GetSettings", [])).result;
      const server = { username: user, password: dovecot.DOVECOT_PASSWORD, host: "localhost", ssl: true, startTls: false };
      settings.accounts = [
        {
          name: "Bench",
          imapSettings: { ...server, port: Number(dovecot.DOVECOT_IMAPS_PORT) },
          // Never reached: nothing is sent.
          smtpSettings: { ...server, port: 1 },
          settings: { folderPrefix: "", folderSeparator: "/", saveSentCopies: true, deleteOnTrash: false, copyFromInbox: true },
          folders: { inbox: "INBOX", flagged: "", important: "", sent: "Sent", drafts: "Drafts", archive: "Archive", trash: "Trash", junk: "Junk" },
          contacts: [],
        },
      ];
      settings.currentAccount = "Bench";
      // Contact icons come from the network; the bench machine reaches none.
      settings.system.loadContactIcons = false;
      const put = await call("SettingsService.PutSettings", [settings]);
      if (put.error) throw new Error(`saving the account failed: ${JSON.stringify(put.error)}`);
    } finally {
      await context.close();
    }
  } finally {
    await p.stop();
  }
}

interface Run {
  ms: number;
  /** HTTP shell: its address printed; the page's script running. */
  url?: number;
  script?: number;
  /** The back end's answer to the inbox's first page logged. */
  reply?: number;
  /** Desktop shell: the first change of the screen (its window). */
  window?: number;
  rss: number;
  cpu: number;
  commands: ReturnType<typeof imapCommands>;
  /** Commands Dovecot had received when the back end logged its answer. */
  beforeAnswer: number;
}

/** One start in the HTTP shell, to the first inbox thread visible in Chromium. */
async function httpStart(home: string, user: string, settle = false): Promise<Run> {
  clearRawlog(user);
  // The browser's tab is open before the program starts, as a user's would be.
  const { context, page } = await newPage();
  try {
    const p = new Program(home, false);
    try {
      const url = (await p.waitFor(/(http:\/\/127\.0\.0\.1:\d+\/index\.html\?\S+)/, START_MS, () => p.out))[1];
      const tUrl = performance.now() - p.started;
      let script: number | undefined;
      page.on("console", (m) => {
        if (script === undefined && m.text() === "Booting app") script = performance.now() - p.started;
      });
      await page.addInitScript(watchFirstThreads, FIRST_THREAD);
      const seen = page.waitForEvent("console", { predicate: (m) => firstThreadsShown(m.text()) !== null, timeout: THREAD_MS });
      seen.catch(() => undefined); // awaited below, unless the navigation fails first
      await page.goto(url, { waitUntil: "commit" });
      const ms = firstThreadsShown((await seen).text())!.wall - p.startedWall;
      const until = Date.now();
      const use = p.usage();
      const run: Run = { ms, url: tUrl, script, ...use, commands: imapCommands(user, until), beforeAnswer: NaN };
      if (p.reply) {
        run.reply = p.reply.at - p.started;
        run.beforeAnswer = imapCommands(user, p.reply.wall).count;
      }
      if (settle) await p.settle();
      return run;
    } finally {
      await p.stop();
    }
  } finally {
    await context.close();
  }
}

/**
 * One start in the desktop shell. The window's pixels are watched
 * (start_bench watch); once the back end has answered the inbox's first
 * page and the screen has held still, the first thread is taken to be on
 * screen from the earliest shot that already looked like the settled screen
 * (less than a hundredth of its pixels differing). The back end's usage is
 * sampled meanwhile and read at that time.
 */
async function desktopStart(home: string, user: string): Promise<Run> {
  clearRawlog(user);
  const watcher = spawn(config.startBench, ["watch", config.display, String(THREAD_MS / 1000)], { stdio: ["pipe", "pipe", "pipe"] });
  const exited = new Promise<void>((resolve) => watcher.on("exit", () => resolve()));
  let shots = "";
  watcher.stdout!.on("data", (d: Buffer) => (shots += d.toString()));
  // [unix ms, share of the pixels changed]
  const changes = () =>
    shots
      .split("\n")
      .filter((l) => /^\d+ /.test(l))
      .map((l) => l.split(" ").map(Number) as [number, number]);
  try {
    const t0 = performance.now();
    while (changes().length === 0 && performance.now() - t0 < START_MS) await sleep(20);
    if (changes().length === 0) throw new Error("the screen watcher did not start");
    const wall0 = Date.now();
    const p = new Program(home, true);
    const samples: { wall: number; rss: number; cpu: number }[] = [];
    const sampler = setInterval(() => {
      try {
        samples.push({ wall: Date.now(), ...p.usage() });
      } catch {
        // The process has ended.
      }
    }, 20);
    try {
      await bounded(
        "the inbox's first page",
        THREAD_MS,
        (async () => {
          while (!p.reply) {
            if (p.proc.exitCode !== null) throw new Error(`the program ended:\n${p.err.slice(-2000)}`);
            await sleep(5);
          }
        })(),
      );
      // Still: no change of a hundredth of the screen for a while after the answer.
      const end = performance.now() + 60_000;
      for (;;) {
        const big = changes().filter(([, share]) => share >= 0.01).map(([t]) => t);
        const lastBig = Math.max(p.reply!.wall, ...big);
        if (Date.now() - lastBig >= SETTLE_QUIET_MS) break;
        if (performance.now() > end) throw new Error("the screen did not settle");
        await sleep(50);
      }
      watcher.stdin!.end("end\n");
      await bounded("the screen watcher's end", STOP_MS, exited);
      const first = Number(/^first (-?\d+)$/m.exec(shots)?.[1] ?? -1);
      if (first < 0) throw new Error("no shot looked like the settled screen");
      if (process.env.START_BENCH_DEBUG) console.error("screen changes", changes().map(([t, s]) => `${t - wall0}:${s}`).join(" "));
      const at = samples.filter((s) => s.wall <= first).pop() ?? samples[0] ?? { rss: NaN, cpu: NaN };
      const mapped = changes().find(([t]) => t >= wall0)?.[0] ?? NaN;
      return { ms: first - wall0, reply: p.reply!.wall - wall0, window: mapped - wall0, rss: at.rss, cpu: at.cpu, commands: imapCommands(user, first), beforeAnswer: imapCommands(user, p.reply!.wall).count };
    } finally {
      clearInterval(sampler);
      await p.stop();
    }
  } finally {
    watcher.kill("SIGTERM");
  }
}

/** The bare-socket replay of the recorded commands, one connection after another (bench/account_bench replay). */
function replay(user: string, commands: string[][]): number {
  const file = join(config.work, `commands-${user}.json`);
  // Dovecot's rawlog starts after the login: each connection logs in first.
  const login = `L0 LOGIN ${user} "${dovecot.DOVECOT_PASSWORD}"\r\n`;
  // A command the replay cannot wait a tagged reply for is left out.
  const conns = commands.map((c) => [login, ...c.filter((l) => !/^\S+ (IDLE|LOGOUT)\b/i.test(l)).map((l) => `${l}\r\n`)]);
  writeFileSync(file, JSON.stringify(conns));
  const r = spawnSync(config.accountBench, ["replay", config.dovecotEnv, file], { timeout: 120_000, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`replay failed: ${r.stderr}${r.error ?? ""}`);
  return Number(r.stdout.trim());
}

/** The page alone from a static server (no program behind it): to its script running and to its load event. */
async function pageAlone(): Promise<{ script: number; load: number }[]> {
  const server = await startServer({ root: DIST, backend: new MockBackend() });
  const runs: { script: number; load: number }[] = [];
  try {
    for (let i = 0; i < config.rounds; i++) {
      const { context, page } = await newPage();
      try {
        let script = NaN;
        const t0 = performance.now();
        page.on("console", (m) => {
          if (Number.isNaN(script) && m.text() === "Booting app") script = performance.now() - t0;
        });
        await page.goto(server.pageUrl({ app: "emails", arch: "amd64", os: "linux" }), { waitUntil: "load", timeout: START_MS });
        runs.push({ script, load: performance.now() - t0 });
      } finally {
        await context.close();
      }
    }
  } finally {
    await server.close();
  }
  return runs;
}

const f0 = (x: number | undefined) => (x === undefined || Number.isNaN(x) ? "-" : x.toFixed(0));
const verdict = (ok: boolean) => (ok ? "ok" : "OVER");
const usageText = (runs: Run[]) =>
  `back end ${median(runs.map((r) => r.rss)).toFixed(0)} MiB RSS, ${median(runs.map((r) => r.cpu)).toFixed(2)} s CPU`;
const commandsText = (runs: Run[]) => {
  const c = runs.map((r) => r.commands);
  return (
    `${median(c.map((x) => x.count))} IMAP commands after login on ${median(c.map((x) => x.connections))} connections` +
    ` (${median(runs.map((r) => r.beforeAnswer))} before the back end's answer)`
  );
};

async function main(): Promise<void> {
  const rounds = config.rounds;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    console.log(`start to the first INBOX thread on screen, median of ${rounds} rounds; Dovecot over implicit TLS on loopback`);
    console.log(`  (aims: warm within ${WARM_AIM_MS} ms in both shells, flat in the folder's size; cold within warm + 1.5x the replay; warm: no IMAP command)`);
    for (const { user, count } of config.sizes) {
      const home = makeHome(user);
      await configure(home, user);
      // Dovecot's own indexes and caches are built on the first run, which fills the program's cache too.
      await httpStart(home, user, true);
      const cold: Run[] = [];
      for (let i = 0; i < rounds; i++) {
        emptyCache(home);
        cold.push(await httpStart(home, user, i === rounds - 1));
      }
      const warm: Run[] = [];
      for (let i = 0; i < rounds; i++) warm.push(await httpStart(home, user));
      // The desktop shell's own first start (its web view's data) is not a warm one.
      await desktopStart(home, user);
      const desk: Run[] = [];
      for (let i = 0; i < rounds; i++) desk.push(await desktopStart(home, user));
      // The median cold round's commands.
      const recorded = cold.find((x) => x.ms === median(cold.map((y) => y.ms)))!.commands.commands;
      const replays: number[] = [];
      for (let i = 0; i < rounds; i++) replays.push(replay(user, recorded));

      const w = median(warm.map((r) => r.ms));
      const d = median(desk.map((r) => r.ms));
      const c = median(cold.map((r) => r.ms));
      const r = median(replays);
      const coldAim = w + 1.5 * r;
      console.log(`INBOX of ${count.toLocaleString("en")} messages`);
      console.log(
        `  warm, HTTP shell     ${f0(w).padStart(6)} ms  aim <= ${WARM_AIM_MS}  ${verdict(w <= WARM_AIM_MS).padEnd(4)}` +
          `  (address printed ${f0(median(warm.map((x) => x.url!)))} ms, page script running ${f0(median(warm.map((x) => x.script ?? NaN)))} ms,` +
          ` first page answered ${f0(median(warm.map((x) => x.reply ?? NaN)))} ms;` +
          ` ${usageText(warm)}; ${commandsText(warm)}, aim 0; rounds ${warm.map((x) => f0(x.ms)).join(" ")})`,
      );
      console.log(
        `  warm, desktop shell  ${f0(d).padStart(6)} ms  aim <= ${WARM_AIM_MS}  ${verdict(d <= WARM_AIM_MS).padEnd(4)}` +
          `  (window on screen ${f0(median(desk.map((x) => x.window!)))} ms, first page answered ${f0(median(desk.map((x) => x.reply!)))} ms;` +
          ` ${usageText(desk)}; ${commandsText(desk)}, aim 0; rounds ${desk.map((x) => f0(x.ms)).join(" ")})`,
      );
      console.log(
        `  cold, HTTP shell     ${f0(c).padStart(6)} ms  aim <= ${f0(coldAim)}  ${verdict(c <= coldAim).padEnd(4)}` +
          `  (warm ${f0(w)} + 1.5 x replay ${f0(r)}; ${usageText(cold)}; ${commandsText(cold)}; rounds ${cold.map((x) => f0(x.ms)).join(" ")})`,
      );
      console.log(
        `  raw replay           ${f0(r).padStart(6)} ms  (the median cold round's ${recorded.reduce((n, x) => n + x.length, 0)} commands and a LOGIN per connection,` +
          ` ${recorded.length} connections one after another over bare TLS sockets; rounds ${replays.map(f0).join(" ")})`,
      );
    }
    const alone = await pageAlone();
    console.log(
      `page alone from a static server (no back end), in Chromium: script running ${f0(median(alone.map((x) => x.script)))} ms,` +
        ` load event ${f0(median(alone.map((x) => x.load)))} ms (rounds ${alone.map((x) => f0(x.load)).join(" ")})`,
    );
  } finally {
    await browser.close();
  }
}

await main();
