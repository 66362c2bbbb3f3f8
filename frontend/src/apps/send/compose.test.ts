import { describe, expect, it } from "vitest";
import { AccountSettings, Email, type Address } from "../../models/types";
import { connectMock } from "../../testing/page";
import {
  composeQuote,
  composeRecipients,
  composeSubject,
  initialSender,
  keptSender,
  mayHaveBeenSent,
  sanitizeEditorHTML,
  senderChoices,
  sendOptions,
  type ComposeMode,
} from "./compose";
import { LOAD_FAILED, prepareSend } from "./prepare";

const addr = (email: string, name = ""): Address => ({ name, email });

const accounts = [
  AccountSettings.createFrom({
    name: "Work",
    imapSettings: { username: "sam@work.example" },
    smtpSettings: { username: "sam@work.example" },
    contacts: [addr("sam@work.example", "Sam"), addr("boss@work.example", "Sam (as boss)")],
  }),
  AccountSettings.createFrom({
    name: "Home",
    imapSettings: { username: "me@home.example" },
    smtpSettings: { username: "me@home.example" },
    contacts: [addr("sam@home.example", "Sam")],
  }),
  // No contacts: it sends as its SMTP user name.
  AccountSettings.createFrom({ name: "Bare", imapSettings: { username: "bare@x.example" }, smtpSettings: { username: "bare-smtp@x.example" }, contacts: null }),
];

const email = (fields: Record<string, unknown>) =>
  Email.createFrom({ accountName: "Work", folderName: "INBOX", uid: 7, date: "2026-01-15T12:00:00Z", subject: "Plan", ...fields });

describe("subject of a reply or forward", () => {
  it.each<[string, ComposeMode, string]>([
    ["RE: Plan", "reply", "RE: Plan"],
    ["re: Plan", "reply-all", "re: Plan"],
    ["Plan", "reply", "Re: Plan"],
    ["Re[2]: Plan", "reply", "Re[2]: Plan"],
    ["Reminder: call", "reply", "Re: Reminder: call"],
    ["Re: Plan", "forward", "Fwd: Re: Plan"],
    ["FWD: Plan", "forward", "FWD: Plan"],
    ["Fwdx: Plan", "forward", "Fwd: Fwdx: Plan"],
    ["", "reply", "Re: "],
  ])("%j as %s gives %j", (subject, mode, want) => {
    expect(composeSubject(subject, mode)).toBe(want);
  });
});

describe("recipients of a reply or forward", () => {
  const message = email({
    replyTo: [addr("ann@x.example", "Ann")],
    to: [addr("SAM@work.example", "Sam"), addr("bob@x.example", "Bob"), addr("ann@x.example", "Ann again")],
    cc: [addr("Bob@X.example", "Bobby"), addr("sam@home.example"), addr("bare-smtp@x.example"), addr("carl@x.example")],
  });
  it.each<[ComposeMode, string[], string[]]>([
    ["reply", ["ann@x.example"], []],
    // Own addresses (any account, any case, user names too), To's and repeats leave CC.
    ["reply-all", ["ann@x.example"], ["bob@x.example", "carl@x.example"]],
    ["forward", [], []],
  ])("%s", (mode, to, cc) => {
    const got = composeRecipients(message, mode, accounts);
    expect(got.to.map((a) => a.email)).toEqual(to);
    expect(got.cc.map((a) => a.email)).toEqual(cc);
  });
});

describe("sender choices", () => {
  const choices = senderChoices(accounts);
  it("lists every address of every account; an account without contacts offers its SMTP user name", () => {
    expect(choices.map((list) => list.map((c) => [c.value[0], c.value[1].email, c.label]))).toEqual([
      [
        ["Work", "sam@work.example", "Sam (sam@work.example)"],
        ["Work", "boss@work.example", "Sam (as boss) (boss@work.example)"],
      ],
      [["Home", "sam@home.example", "Sam (sam@home.example)"]],
      [["Bare", "bare-smtp@x.example", "bare-smtp@x.example"]],
    ]);
    expect(choices[2][0].value[1].name).toBe("");
  });
  it.each([
    ["a new message", null, "sam@work.example"],
    ["a message of the second account", email({ accountName: "Home" }), "sam@home.example"],
    ["a message of an unknown account", email({ accountName: "Gone" }), "sam@work.example"],
  ])("starts with the right sender for %s", (_, message, want) => {
    expect(initialSender(choices, accounts, message)?.value[1].email).toBe(want);
  });
});

describe("the sender when the accounts change", () => {
  const bare = accounts[2];
  const before = senderChoices(accounts);
  it("keeps a sender still offered, and takes its account's new address in place of the user name it had", () => {
    expect(keptSender(before, before[0][1])).toBe(before[0][1]);
    const added = accounts.map((a) => (a === bare ? { ...a, contacts: [addr("bare@x.example", "Bare")] } : a));
    const after = senderChoices(added);
    expect(keptSender(after, before[0][1])?.value[1].email).toBe("boss@work.example");
    expect(keptSender(after, before[2][0])?.value).toEqual(["Bare", { name: "Bare", email: "bare@x.example" }]);
    // Its account removed: the first sender of all.
    expect(keptSender(senderChoices(accounts.slice(0, 2)), before[2][0])?.value[1].email).toBe("sam@work.example");
    expect(keptSender([], before[0][0])).toBeNull();
  });
});

describe("quote", () => {
  it("writes the sender and date as text and keeps the body's images but not its scripts and styles", () => {
    const message = email({ from: [addr("eve@x.example", '<img src=x onerror="alert(1)">Eve')] });
    const html = composeQuote(message, '<html><head><style>p{}</style></head><body><p>Hi<script>alert(2)</script></p><img src="https://t.example/p.gif"><link rel="stylesheet" href="x"><meta http-equiv="refresh" content="0"></body></html>');
    const root = document.createElement("div");
    root.innerHTML = html;
    expect(root.children[1].textContent).toBe('On 2026-01-15T12:00:00Z <img src=x onerror="alert(1)">Eve (eve@x.example) wrote:');
    expect(root.querySelectorAll("img")).toHaveLength(1);
    expect(root.querySelector("blockquote")!.innerHTML).toBe('<p>Hi</p><img src="https://t.example/p.gif">');
  });
});

describe("editor sanitiser", () => {
  it.each([
    ['<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    ['<a href="JaVaScRiPt:alert(1)">x</a>', '<a>x</a>'],
    ['<a href="vbscript:msgbox(1)">x</a>', '<a>x</a>'],
    ['<a href="data:text/html,<script>alert(1)</script>">x</a>', '<a>x</a>'],
    ['<img src="data:image/png;base64,AAAA">', '<img src="data:image/png;base64,AAAA">'],
    ['<img src="y" onerror="alert(1)">', '<img src="y">'],
    ['<a href="mailto:a@x.example">m</a><a href="tel:+123">t</a>', '<a href="mailto:a@x.example">m</a><a href="tel:+123">t</a>'],
    ['<a href="https://x.example/">w</a>', '<a href="https://x.example/">w</a>'],
  ])("%s", (html, want) => {
    const div = document.createElement("div");
    div.append(sanitizeEditorHTML(html));
    expect(div.innerHTML).toBe(want);
  });
});

describe("send options", () => {
  const state = {
    accountContact: senderChoices(accounts)[1][0],
    to: [{ value: addr("new@x.example"), label: "new@x.example" }],
    cc: [],
    subject: "Hi",
    html: "<div>x</div>",
    text: "ignored",
    attachments: [{ path: "/tmp/a.pdf", filename: "a.pdf", contentType: "application/pdf" }],
  };
  it("a new message has no replyingTo and always an empty text", () => {
    expect(sendOptions(state)).toEqual({
      subject: "Hi",
      html: "<div>x</div>",
      text: "",
      from: addr("sam@home.example", "Sam"),
      to: [addr("new@x.example")],
      cc: [],
      attachments: state.attachments,
    });
  });
  it("a reply carries the message it answers", () => {
    const message = email({});
    expect(sendOptions(state, message).replyingTo).toBe(message);
  });
});

describe("preparing a reply", () => {
  it("fetches the message by integer uid and quotes it", async () => {
    const backend = connectMock();
    const inbox = backend.account("Work")!.folders.get("INBOX")!;
    const uid = [...inbox.messages.keys()][0];
    const props = await prepareSend(new URLSearchParams({ mode: "reply", accountName: "Work", folderName: "INBOX", uid: String(uid) }));
    expect(backend.callsOf("EmailsService.GetAccountFolderEmailAndContent")[0].args).toEqual(["Work", "INBOX", uid]);
    expect(props.mode).toBe("reply");
    expect(props.message?.uid).toBe(uid);
    expect(props.messageContent).toContain("<blockquote>");
  });
  it.each([
    ["a failed fetch", { mode: "reply", accountName: "Nope", folderName: "INBOX", uid: "1" }],
    ["a uid that is no number", { mode: "reply", accountName: "Work", folderName: "INBOX", uid: "1x" }],
    ["an unknown mode", { mode: "redirect", accountName: "Work", folderName: "INBOX", uid: "1" }],
  ])("%s gives a new message saying so", async (_, query) => {
    connectMock();
    expect(await prepareSend(new URLSearchParams(query))).toEqual({ messageContent: LOAD_FAILED });
  });
});

describe("mayHaveBeenSent", () => {
  it.each([
    ["failed to send email: the connection failed after the whole message was handed to the server: it may have been sent: EOF", true],
    ["failed to send email: smtp: RCPT TO:<a@b>: 550 no such user", false],
    ["failed to save email before sending: APPEND command failed: NO", false],
  ])("%s", (message, maybe) => expect(mayHaveBeenSent(message)).toBe(maybe));
});
