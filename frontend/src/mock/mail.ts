// The mock back end's mail: accounts with special and custom folders, and
// generated threads whose replies carry References, with copies of some
// messages in two folders (a sent reply also in the inbox, a thread filed in
// a custom folder). Deterministic for a seed.

export interface MockAddress {
  name: string;
  email: string;
}

export interface MockMessage {
  uid: number;
  flags: string[];
  date: string;
  subject: string;
  body: string;
  from: MockAddress[];
  to: MockAddress[];
  cc: MockAddress[] | null;
  messageId: string;
  references: string[] | null;
  size: number;
  listUnsubscribeURL: string;
  listUnsubscribeOneClick: boolean;
  /** The message's HTML part, shown in place of its text body. */
  html?: string;
  /** The HTML part as the back end answers it: prepared and trusted, or passed on untrusted (the default). */
  htmlTrusted?: boolean;
  /** Further parts (images, files), their data in base64. */
  attachments?: MockPart[];
  /** Reply-To when it differs from From. */
  replyTo?: MockAddress[];
}

export interface MockPart {
  partStr: string;
  type: string;
  contentID?: string;
  description?: string;
  data: string;
}

export interface MockFolder {
  /** The server's name ("INBOX", "Projects"). */
  name: string;
  uidValidity: number;
  nextUid: number;
  messages: Map<number, MockMessage>;
}

export interface MockAccount {
  name: string;
  address: MockAddress;
  /** Alias ("inbox", "sent", ...) to the server's name. */
  special: Record<string, string>;
  folders: Map<string, MockFolder>;
}

export const SPECIAL_FOLDERS: Record<string, string> = {
  inbox: "INBOX",
  sent: "Sent",
  drafts: "Drafts",
  archive: "Archive",
  trash: "Trash",
  junk: "Junk",
};
export const CUSTOM_FOLDERS = ["Projects", "Receipts", "Newsletters"];

/** A small, seedable generator (mulberry32). */
export function random(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const PEOPLE: MockAddress[] = [
  { name: "Ada Lovelace", email: "ada@analytical.example" },
  { name: "Grace Hopper", email: "grace@cobol.example" },
  { name: "Alan Turing", email: "alan@bletchley.example" },
  { name: "Edsger Dijkstra", email: "ewd@eindhoven.example" },
  { name: "Barbara Liskov", email: "barbara@clu.example" },
  { name: "The Build Robot", email: "ci@builds.example" },
  { name: "", email: "noreply@shop.example" },
];

const TOPICS = [
  "Quarterly planning",
  "Lunch on Friday?",
  "Release notes draft",
  "[News] Weekly digest",
  "Invoice 2211",
  "Design review",
  "Trip to Lisbon",
  "Server migration",
  "Book club",
  "Build failed on main",
];

export function folderOf(account: MockAccount, name: string): MockFolder | undefined {
  return account.folders.get(account.special[name] ?? name);
}

function addMessage(folder: MockFolder, message: Omit<MockMessage, "uid">): MockMessage {
  const stored = { ...message, uid: folder.nextUid++, flags: [...message.flags] };
  folder.messages.set(stored.uid, stored);
  return stored;
}

export interface GenerateOptions {
  seed: number;
  accounts: Array<{ name: string; address: MockAddress }>;
  threadsPerAccount: number;
  /** The newest message's date; older ones go back an hour or more each. */
  newest: Date;
}

export function generateAccounts(options: GenerateOptions): MockAccount[] {
  const rand = random(options.seed);
  const pick = <T>(items: readonly T[]) => items[Math.floor(rand() * items.length)];
  return options.accounts.map(({ name, address }, accountIndex) => {
    const folders = new Map<string, MockFolder>();
    for (const server of [...Object.values(SPECIAL_FOLDERS), ...CUSTOM_FOLDERS]) {
      folders.set(server, { name: server, uidValidity: 1000 + accountIndex, nextUid: 1, messages: new Map() });
    }
    const account: MockAccount = { name, address, special: { ...SPECIAL_FOLDERS }, folders };

    // Build the threads newest first, then file them oldest first so that
    // UIDs grow with the date as on a server.
    const filings: Array<{ folder: string; message: Omit<MockMessage, "uid"> }> = [];
    let time = options.newest.getTime() - accountIndex * 7 * 60_000;
    for (let t = 0; t < options.threadsPerAccount; t++) {
      const peer = pick(PEOPLE);
      const topic = pick(TOPICS);
      const length = 1 + Math.floor(rand() * 4);
      const home = rand() < 0.15 ? pick(CUSTOM_FOLDERS) : rand() < 0.2 ? "Archive" : "INBOX";
      const ids: string[] = [];
      const thread: Array<{ folder: string; message: Omit<MockMessage, "uid"> }> = [];
      let threadTime = time - length * 3_600_000;
      for (let m = 0; m < length; m++) {
        const mine = m % 2 === 1;
        const id = `<${name.toLowerCase()}-t${t}-m${m}@mock.example>`;
        const subject = m === 0 ? topic : `Re: ${topic}`;
        const message: Omit<MockMessage, "uid"> = {
          flags: mine || rand() < 0.6 ? ["\\Seen"] : [],
          date: new Date(threadTime).toISOString().replace(".000Z", "Z"),
          subject,
          body: `${mine ? "Thanks" : "Hello"} - about ${topic.toLowerCase()}, message ${m + 1} of ${length}.`,
          from: [mine ? address : peer],
          to: [mine ? peer : address],
          cc: rand() < 0.1 ? [pick(PEOPLE)] : null,
          messageId: id,
          references: ids.length > 0 ? [...ids] : null,
          size: 1200 + Math.floor(rand() * 40000),
          listUnsubscribeURL: topic.startsWith("[News]") ? "https://news.example/unsubscribe" : "",
          listUnsubscribeOneClick: topic.startsWith("[News]"),
        };
        if (rand() < 0.1) message.flags.push("\\Flagged");
        ids.push(id);
        // The user's own replies live in Sent; some also landed in the
        // inbox (a copy of the same message in two folders).
        thread.push({ folder: mine ? "Sent" : home, message });
        if (mine && home === "INBOX" && rand() < 0.3) thread.push({ folder: "INBOX", message });
        threadTime += 3_600_000;
      }
      filings.push(...thread);
      time -= (length + 1) * 3_600_000 + Math.floor(rand() * 3_600_000);
    }
    if (options.threadsPerAccount > 0) {
      filings.push({
        folder: "Drafts",
        message: {
          flags: ["\\Seen", "\\Draft"],
          date: new Date(options.newest.getTime() - 30 * 60_000).toISOString().replace(".000Z", "Z"),
          subject: "Unfinished thoughts",
          body: "Draft text",
          from: [address],
          to: [],
          cc: null,
          messageId: `<${name.toLowerCase()}-draft@mock.example>`,
          references: null,
          size: 900,
          listUnsubscribeURL: "",
          listUnsubscribeOneClick: false,
        },
      });
    }
    filings.sort((a, b) => a.message.date.localeCompare(b.message.date));
    for (const { folder, message } of filings) addMessage(folders.get(folder)!, message);
    return account;
  });
}

export function copyMessage(folder: MockFolder, message: MockMessage): MockMessage {
  return addMessage(folder, message);
}

export function newMessage(folder: MockFolder, message: Omit<MockMessage, "uid">): MockMessage {
  return addMessage(folder, message);
}
