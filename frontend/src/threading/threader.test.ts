import { describe, expect, it } from "vitest";
import { Container, isReplyOrForward, subjectGroupKey, Threader, type ThreadableMessage } from "./threader";
import { mergeSingleSenderThreads, summariseThread, type SummarisedMessage } from "./summary";

interface Msg extends ThreadableMessage, SummarisedMessage {}

/** A stored message: key "<account>-<id>", references already prefixed. */
function m(id: string, refs: string[] = [], extra: Partial<Msg> = {}): Msg {
  const account = extra.accountName ?? "W";
  return {
    accountMessageId: `${account}-${id}`,
    accountName: account,
    subject: id,
    references: refs.map((r) => `${account}-${r}`),
    date: "2026-01-01T00:00:00Z",
    flags: ["\\Seen"],
    from: [{ name: "", email: "ada@x.example" }],
    folderUids: { inbox: 1 },
    ...extra,
  };
}

/** The root's threads as nested lists of subjects; "_" for an empty container. */
function shape(c: Container<Msg>): unknown {
  const label = c.message ? c.message.subject : "_";
  return c.children.length === 0 ? label : [label, ...c.children.map(shape)];
}

function threadRoot(messages: Msg[], bySubject = false) {
  const threader = new Threader<Msg>();
  const root = threader.thread(messages);
  if (bySubject) threader.groupBySubject(root);
  return root;
}

describe("threader", () => {
  it.each([
    { name: "a reply under its parent", msgs: [m("a"), m("b", ["a"])], want: [["a", "b"]] },
    { name: "a reply that came first still ends under its parent", msgs: [m("b", ["a"]), m("a")], want: [["a", "b"]] },
    { name: "one reply below a missing parent becomes the top", msgs: [m("b", ["x"])], want: ["b"] },
    { name: "two replies below a missing parent keep an empty top", msgs: [m("b", ["x"]), m("c", ["x"])], want: [["_", "b", "c"]] },
    { name: "the missing A, B, C chain is promoted away", msgs: [m("d", ["a", "b", "c"])], want: ["d"] },
    {
      name: "promoted children come in reverse order",
      msgs: [m("x"), m("b", ["x", "gap"]), m("c", ["x", "gap"])],
      want: [["x", "c", "b"]],
    },
    {
      name: "a later reference list does not move a container that has a parent",
      msgs: [m("b", ["a"]), m("c", ["z", "b"]), m("a")],
      want: [["a", ["b", "c"]]],
    },
    { name: "the same ID in two accounts gives two threads", msgs: [m("a"), m("a", [], { accountName: "H" })], want: ["a", "a"] },
    { name: "a two-message reference cycle", msgs: [m("a", ["b"]), m("b", ["a"])], want: [["b", "a"]] },
    { name: "a message that references itself", msgs: [m("a", ["a"])], want: ["a"] },
    { name: "a three-message cycle", msgs: [m("a", ["c"]), m("b", ["a"]), m("c", ["b"])], want: [["c", ["a", "b"]]] },
  ])("$name", ({ msgs, want }) => {
    expect(threadRoot(msgs).children.map(shape)).toEqual(want);
  });

  it("fails on a key seen twice", () => {
    expect(() => threadRoot([m("a"), m("a")])).toThrow("Account messageId seen twice!: W-a");
  });

  it("reads a single reference text as a one-element list and none as empty", () => {
    const single = { ...m("b"), references: "W-a" };
    const none = { ...m("c"), references: null };
    expect(threadRoot([m("a"), single, none]).children.map(shape)).toEqual([["a", "b"], "c"]);
  });

  it("tests descendants by walking up and flattens in pre-order", () => {
    const [a, b, c, d] = [0, 1, 2, 3].map(() => new Container<string>());
    [a.message, b.message, c.message, d.message] = ["a", "b", "c", "d"];
    a.addChild(b);
    b.addChild(c);
    a.addChild(d);
    expect([a.hasDescendant(a), a.hasDescendant(c), c.hasDescendant(a), d.hasDescendant(c)]).toEqual([true, true, false, false]);
    expect(a.flattenChildren()).toEqual(["b", "c", "d"]);
    d.addChild(b);
    expect(a.children).toEqual([d]);
    expect(a.flattenChildren()).toEqual(["d", "b", "c"]);
    const e = new Container<string>();
    e.message = "e";
    b.addChild(e);
    const threader = new Threader<Msg>() as unknown as { promoteChildren(into: Container<string>, child: Container<string>): void };
    threader.promoteChildren(d, b);
    expect([d.children.map((x) => x.message), b.parent, c.parent]).toEqual([["e", "c"], undefined, d]);
  });

  it("threads and flattens a 10,000-message chain without deep recursion", () => {
    const n = 10_000;
    // Newest first: the first message makes the whole chain of empty containers.
    const msgs = Array.from({ length: n }, (_, i) => m(`m${n - 1 - i}`, n - 1 - i > 0 ? [`m${n - 2 - i}`] : []));
    const root = threadRoot(msgs, true);
    expect(root.children).toHaveLength(1);
    expect(root.children[0].message?.subject).toBe("m0");
    const flat = root.children[0].flattenChildren();
    expect(flat).toHaveLength(n - 1);
    expect(flat[n - 2].subject).toBe(`m${n - 1}`);
  });
});

describe("subject grouping", () => {
  it.each([
    ["Re: Fwd: Re[2]: Hello", "W-Hello"],
    ["RE:Fwd[+]: x", "W-x"],
    ["Re:  two blanks", "W- two blanks"],
    ["Re[12]: not a prefix", "W-Re[12]: not a prefix"],
    ["Report", "W-Report"],
    ["", ""],
  ])("the key of %j is %j", (subject, key) => {
    expect(subjectGroupKey({ accountName: "W", subject })).toBe(key);
  });

  it.each([
    ["Re: x", true],
    ["fwd: x", true],
    ["Report", true],
    ["Fw: x", false],
    ["Plan", false],
  ])("%j counts as a reply or forward: %s", (subject, want) => {
    expect(isReplyOrForward(subject)).toBe(want);
  });

  it.each([
    { name: "Re: Plan goes under Plan", msgs: [m("r", [], { subject: "Re: Plan" }), m("p", [], { subject: "Plan" })], want: [["Plan", "Re: Plan"]] },
    {
      name: "two Re: Plan get a new empty top",
      msgs: [m("r1", [], { subject: "Re: Plan" }), m("r2", [], { subject: "Re: Plan" })],
      want: [["_", "Re: Plan", "Re: Plan"]],
    },
    {
      name: "the same subjects in two accounts stay apart",
      msgs: [m("r", [], { subject: "Re: Plan" }), m("p", [], { subject: "Plan", accountName: "H" })],
      want: ["Re: Plan", "Plan"],
    },
    {
      name: "an empty top's children join the subject's empty top",
      msgs: [
        m("a1", [], { subject: "Re: Plan" }),
        m("a2", [], { subject: "Re: Plan" }),
        m("b1", ["gone"], { subject: "Re: Plan" }),
        m("b2", ["gone"], { subject: "Re: Plan" }),
      ],
      want: [["_", "Re: Plan", "Re: Plan", "Re: Plan", "Re: Plan"]],
    },
    { name: "empty subjects are not grouped", msgs: [m("a", [], { subject: "" }), m("b", [], { subject: "" })], want: ["", ""] },
  ])("$name", ({ msgs, want }) => {
    expect(threadRoot(msgs, true).children.map(shape)).toEqual(want);
  });
});

describe("thread summary", () => {
  it("orders newest first, stably, a null date as the epoch, and summarises", () => {
    const msgs = [
      m("old", [], { date: null, folderUids: { trash: 4 }, flags: ["\\Deleted"] }),
      m("b", [], { date: "2026-01-02T00:00:00Z", folderUids: { sent: 2, inbox: 3 }, flags: ["\\Seen", "\\Deleted"] }),
      m("a", [], { date: "2026-01-02T00:00:00Z", folderUids: { Projects: 9 }, flags: ["\\Flagged", "\\Deleted", "\\Seen"] }),
    ];
    const t = summariseThread(msgs);
    expect(t.map((x) => x.subject)).toEqual(["b", "a", "old"]);
    expect({ ...t }).toMatchObject({
      hash: "W-old",
      archived: false,
      starred: true,
      unread: true,
      deleted: true,
      allFolderNames: ["Projects", "inbox", "sent", "trash"],
      allFlags: ["\\Seen", "\\Deleted", "\\Flagged"],
    });
    expect(summariseThread([m("x", [], { folderUids: { archive: 1 } })]).archived).toBe(true);
  });

  it("merges single-sender threads of one folder set, summary from the newest", () => {
    const news = (id: string, day: number, extra: Partial<Msg> = {}) =>
      summariseThread([m(id, [], { subject: `[News] ${id}`, date: `2026-01-0${day}T00:00:00Z`, ...extra })]);
    const pair = summariseThread([m("p1"), m("p2", ["p1"])]);
    const threads = [
      news("a", 1),
      pair,
      news("b", 3),
      news("other", 2, { from: [{ name: "", email: "bob@x.example" }] }),
      news("c", 2),
      news("elsewhere", 4, { folderUids: { inbox: 1, Projects: 2 } }),
    ];
    const merged = mergeSingleSenderThreads(threads);
    expect(merged.map((t) => [t.hash, t.length, t.mergedThreads])).toEqual([
      ["W-p2", 2, undefined],
      ["W-b", 3, 3],
      ["W-other", 1, undefined],
      ["W-elsewhere", 1, undefined],
    ]);
    expect(merged[1].map((x) => x.subject)).toEqual(["[News] b", "[News] c", "[News] a"]);
  });
});
