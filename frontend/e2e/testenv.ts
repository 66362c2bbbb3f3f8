import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import methodIds from "../src/bridge/method-ids.json";

// The project's real test servers (scripts/testenv: a private Dovecot,
// aiosmtpd, gnome-keyring on a private session bus) for the suite against
// the real program. Each start and stop is bounded; a server that does not
// come up fails the suite's set-up instead of hanging it.

const SCRIPTS = fileURLToPath(new URL("../../scripts/testenv/", import.meta.url));
const START_MS = 90_000;
const STOP_MS = 60_000;

export type ServerEnv = Record<string, string>;

/** KEY=value lines, as the start scripts print them. */
export function parseEnv(text: string): ServerEnv {
  const env: ServerEnv = {};
  for (const line of text.split("\n")) {
    const i = line.indexOf("=");
    if (i > 0) env[line.slice(0, i)] = line.slice(i + 1).trim();
  }
  return env;
}

/** A bridge method's number, by its service and name ("SettingsService.GetSettings"). */
export const methodId = (name: string): number => methodIds.find((m) => m.name === `morvane/internal/services.${name}`)!.id;

/** Calls the program's bridge from a page of its HTTP shell, with the token its address carries. */
export const callBridge = (page: Page, id: number, args: unknown[]) =>
  page.evaluate(
    async ([id, args]) => {
      const token = new URLSearchParams(location.hash.slice(1)).get("token")!;
      const res = await fetch("/bridge/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Morvane-Token": token },
        body: JSON.stringify({ id, args }),
      });
      return res.json();
    },
    [id, args] as const,
  );

export class TestServer {
  dir = "";
  env: ServerEnv = {};
  private running = false;

  constructor(readonly kind: "dovecot" | "smtp" | "keyring" | "xvfb") {}

  /** Starts the server with its state in a directory below `parent`. */
  start(parent: string): ServerEnv {
    this.dir = join(parent, this.kind);
    // Marked first: a start that fails half-way still has its stop run.
    this.running = true;
    const out = execFileSync(join(SCRIPTS, this.kind), ["start", this.dir], {
      timeout: START_MS,
      killSignal: "SIGKILL",
      stdio: ["ignore", "pipe", "pipe"],
      encoding: "utf8",
    });
    this.env = parseEnv(out);
    return this.env;
  }

  /** Stops the server by the PIDs its start recorded; safe to call when it never started. */
  stop(): void {
    if (!this.running) return;
    this.running = false;
    execFileSync(join(SCRIPTS, this.kind), ["stop", this.dir], { timeout: STOP_MS, stdio: "ignore" });
  }
}

const FAULTPROXY = process.env.MORVANE_FAULTPROXY ?? fileURLToPath(new URL("../../build/test/testing/faultproxy", import.meta.url));

/**
 * The project's fault proxy (build/test's testing/faultproxy) in front of a
 * server on 127.0.0.1: it breaks connections where its rules say
 * ("to-client:hold:before:Append completed": the reply is withheld). It
 * ends when stopped, or when the suite's process ends (its standard input
 * closes).
 */
export class FaultProxy {
  port = 0;
  private proc?: ChildProcess;

  constructor(
    private readonly target: number,
    private readonly rules: string[],
  ) {}

  async start(): Promise<number> {
    const proc = spawn(FAULTPROXY, [String(this.target), ...this.rules], {
      stdio: ["pipe", "pipe", "inherit"],
      env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
    });
    this.proc = proc;
    this.port = await new Promise<number>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the fault proxy announced no port")), START_MS);
      let out = "";
      proc.stdout!.on("data", (d: Buffer) => {
        out += d.toString();
        const m = /^(\d+)\n/.exec(out);
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        }
      });
      proc.on("exit", (code) => reject(new Error(`the fault proxy ended (${code})`)));
    });
    return this.port;
  }

  async stop(): Promise<void> {
    const proc = this.proc;
    if (!proc || proc.exitCode !== null) return;
    const ended = new Promise((r) => proc.on("exit", r));
    proc.stdin!.end();
    await ended;
  }
}

/**
 * A directory for the servers' state. Dovecot's mail processes run as
 * nobody and must reach their store below it.
 */
export function serverRoot(): string {
  const root = mkdtempSync(join(tmpdir(), "morvane-e2e-servers-"));
  chmodSync(root, 0o755);
  return root;
}

export function removeServerRoot(root: string): void {
  rmSync(root, { recursive: true, force: true });
}

export interface SeedMessage {
  subject: string;
  from: string;
  body: string;
  /** The body is HTML (text/html) in place of plain text. */
  html?: boolean;
  /** Minutes before now, for both the Date header and the internal date. */
  minutesAgo: number;
  /** A text file attached after the body. */
  attachment?: { name: string; text: string };
  /**
   * More text files, after `attachment`; `params` replaces the name
   * parameters as written (RFC 2231 forms, say).
   */
  attachments?: { name: string; text: string; params?: string }[];
  /** Only the attached files, no body of its own. */
  noBody?: boolean;
  /** The body's charset (a Python codec name, declared as it stands); UTF-8 by default. */
  charset?: string;
  /** The body's transfer encoding; 8-bit by default. */
  transferEncoding?: "quoted-printable" | "base64";
}

// APPENDs each message to the user's INBOX over plain IMAP on loopback.
const SEED_SCRIPT = String.raw`
import base64, email.utils, imaplib, json, quopri, sys, time
conf = json.load(sys.stdin)
imap = imaplib.IMAP4("127.0.0.1", int(conf["port"]), timeout=30)
imap.login(conf["user"], conf["password"])
for n, m in enumerate(conf["messages"]):
    when = time.time() - m["minutesAgo"] * 60
    charset, cte = m.get("charset", "utf-8"), m.get("transferEncoding")
    body = m["body"].encode(charset)
    if cte == "quoted-printable":
        body = quopri.encodestring(body).replace(b"\n", b"\r\n")
    elif cte == "base64":
        body = base64.encodebytes(body).replace(b"\n", b"\r\n")
    content = ["Content-Type: text/%s; charset=%s" % ("html" if m.get("html") else "plain", charset),
               *(["Content-Transfer-Encoding: " + cte] if cte else []), "", body]
    files = ([m["attachment"]] if m.get("attachment") else []) + m.get("attachments", [])
    if files:
        cut = "e2e-seed-part-%d" % n
        parts = [] if m.get("noBody") else ["--" + cut, *content]
        for a in files:
            parts += [
                "--" + cut,
                "Content-Type: text/plain; charset=utf-8" + ("" if a.get("params") else '; name="%s"' % a["name"]),
                "Content-Disposition: attachment; " + (a.get("params") or 'filename="%s"' % a["name"]),
                "Content-Transfer-Encoding: base64", "",
                base64.b64encode(a["text"].encode()).decode(),
            ]
        content = ['Content-Type: multipart/mixed; boundary="%s"' % cut, "", *parts, "--" + cut + "--"]
    raw = b"\r\n".join(line if isinstance(line, bytes) else line.encode() for line in [
        "Date: " + email.utils.formatdate(when, localtime=True),
        "From: " + m["from"],
        "To: " + conf["user"] + "@localhost",
        "Subject: " + m["subject"],
        "Message-ID: <e2e-seed-%d-%d@morvane.test>" % (n, int(when)),
        "MIME-Version: 1.0",
        *content,
        "",
    ])
    typ, data = imap.append("INBOX", None, imaplib.Time2Internaldate(when), raw)
    assert typ == "OK", data
imap.logout()
`;

export function seedInbox(env: ServerEnv, user: string, messages: SeedMessage[]): void {
  asIMAPClient(SEED_SCRIPT, env, user, { messages });
}

/** Runs a Python script as another IMAP client of the user; it reads its login and `args` as JSON and prints its answer. */
function asIMAPClient(script: string, env: ServerEnv, user: string, args: Record<string, unknown>): string {
  return execFileSync("/usr/bin/python3", ["-c", script], {
    input: JSON.stringify({ port: env.DOVECOT_IMAP_PORT, user, password: env.DOVECOT_PASSWORD, ...args }),
    timeout: 60_000,
    encoding: "utf8",
    stdio: ["pipe", "pipe", "pipe"],
  });
}

// Another client on INBOX: the UIDs (uids) of every message whose subject
// holds the text, for the script that follows.
const INBOX_BY_SUBJECT = String.raw`
import imaplib, json, sys
conf = json.load(sys.stdin)
imap = imaplib.IMAP4("127.0.0.1", int(conf["port"]), timeout=30)
imap.login(conf["user"], conf["password"])
imap.select("INBOX")
imap.literal = conf["subject"].encode()
typ, data = imap.uid("SEARCH", "CHARSET", "UTF-8", "SUBJECT")
assert typ == "OK" and data[0], data
uids = data[0].split()
`;

// Another client's expunge: every INBOX message whose subject holds the text.
const EXPUNGE_SCRIPT =
  INBOX_BY_SUBJECT +
  String.raw`
for uid in uids:
    assert imap.uid("STORE", uid, "+FLAGS.SILENT", "(\\Deleted)")[0] == "OK"
assert imap.expunge()[0] == "OK"
imap.logout()
`;

export function expungeFromInbox(env: ServerEnv, user: string, subject: string): void {
  asIMAPClient(EXPUNGE_SCRIPT, env, user, { subject });
}

// Another client's STORE of a flag ("+FLAGS.SILENT" or "-FLAGS.SILENT") on
// every INBOX message whose subject holds the text; prints the flags of those
// messages afterwards, as the server holds them.
const FLAG_SCRIPT =
  INBOX_BY_SUBJECT +
  String.raw`
if conf["op"]:
    for uid in uids:
        assert imap.uid("STORE", uid, conf["op"], "(" + conf["flag"] + ")")[0] == "OK"
flags = []
for uid in uids:
    typ, got = imap.uid("FETCH", uid, "(FLAGS)")
    assert typ == "OK", got
    flags.append([f.decode() for f in imaplib.ParseFlags(got[0])])
imap.logout()
print(json.dumps(flags))
`;

/**
 * Another client changes a flag of the INBOX messages whose subject holds the
 * text (op "" changes nothing); returns their flags on the server afterwards.
 */
export function flagInInbox(env: ServerEnv, user: string, subject: string, op: "+FLAGS.SILENT" | "-FLAGS.SILENT" | "", flag = "\\Flagged"): string[][] {
  return JSON.parse(asIMAPClient(FLAG_SCRIPT, env, user, { subject, op, flag })) as string[][];
}

// The subjects of a mailbox's messages, as another client reads them.
const SUBJECTS_SCRIPT = String.raw`
import email, imaplib, json, sys
conf = json.load(sys.stdin)
imap = imaplib.IMAP4("127.0.0.1", int(conf["port"]), timeout=30)
imap.login(conf["user"], conf["password"])
typ, data = imap.select(conf["mailbox"], readonly=True)
assert typ == "OK", data
subjects = []
if int(data[0]):
    typ, data = imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    assert typ == "OK", data
    subjects = [str(email.message_from_bytes(d[1])["Subject"]) for d in data if isinstance(d, tuple)]
imap.logout()
print(json.dumps(subjects))
`;

export function subjectsIn(env: ServerEnv, user: string, mailbox: string): string[] {
  return JSON.parse(asIMAPClient(SUBJECTS_SCRIPT, env, user, { mailbox })) as string[];
}

/**
 * The desktop's default application for text files, web and mail addresses
 * in a program's home: a script that writes what it was asked to open to
 * `opened` there, so that no test starts a real application.
 */
export function recorderDesktop(home: string): void {
  const apps = join(home, "data", "applications");
  mkdirSync(apps, { recursive: true });
  mkdirSync(join(home, "config"), { recursive: true });
  const script = join(home, "record.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" > "${home}/opened.tmp" && mv "${home}/opened.tmp" "${home}/opened"\n`, { mode: 0o755 });
  const types = ["text/plain", "x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto"];
  writeFileSync(join(apps, "morvane-recorder.desktop"), `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=${types.join(";")};\n`);
  writeFileSync(join(home, "config", "mimeapps.list"), `[Default Applications]\n${types.map((t) => `${t}=morvane-recorder.desktop\n`).join("")}`);
}
