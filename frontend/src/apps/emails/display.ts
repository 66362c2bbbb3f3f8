import { uniqBy } from "lodash-es";
import { fnv1a32 } from "../../bridge/fnv";
import type { Address } from "../../models/types";
import type { StoredEmail } from "../../stores/emails";
import { SPECIAL_FOLDERS } from "../../stores/emails";
import { capitalise, formatAddress } from "../../util/format";

// What the board's views show of folders, counts and threads, kept apart
// from the views so that the rules are tested as plain functions.

export const FOLDER_ICONS: Record<string, string> = {
  inbox: "inbox",
  sent: "paper-plane",
  drafts: "pencil",
  archive: "archive",
  trash: "trash",
  junk: "exclamation-triangle",
};

export const FOLDER_COLOURS: Record<string, string> = {
  inbox: "pink",
  sent: "blue",
  drafts: "white",
  archive: "green",
  trash: "red",
  junk: "yellow",
};

export const folderIcon = (folder: string) => FOLDER_ICONS[folder] ?? "folder";
export const folderColour = (folder: string) => FOLDER_COLOURS[folder] ?? "white";

/** A special folder's name capitalised; a server folder's name as it is. */
export function folderTitle(folder: string): string {
  return SPECIAL_FOLDERS.has(folder) ? capitalise(folder) : folder;
}

/** A count above this in one account means the folder holds more than was counted. */
const COUNT_CAP = 1000;

/** "1,244+ emails in 2 accounts": the accounts' counts summed in the locale's grouping. */
export function columnCountText(counts: Record<string, number>, locale?: string): string {
  const values = Object.values(counts);
  const total = values.reduce((sum, n) => sum + n, 0);
  const more = values.some((n) => n > COUNT_CAP) ? "+" : "";
  const accounts = values.length === 1 ? "account" : "accounts";
  return `${numberFormat(locale).format(total)}${more} emails in ${values.length} ${accounts}`;
}

// toLocaleString makes a formatter per call, which costs more than the rest
// of a header's render.
const numberFormats = new Map<string, Intl.NumberFormat>();

// The browser sets up its locale data once per process, as the first
// formatter of any kind is made: 40-80 ms, which held up the first page's
// arrival or the board's first render wherever it fell. A worker pays it
// while the page boots; the page's own formatter then costs a fraction of a
// millisecond. Without workers the first count pays.
if (typeof Worker === "function") {
  try {
    const warmup = new Worker(new URL("./localeWarmup.ts", import.meta.url));
    warmup.onmessage = () => {
      warmup.terminate();
      numberFormat(undefined);
    };
    warmup.onerror = () => warmup.terminate();
  } catch {
    // Refused (a policy, a missing file): the first count pays.
  }
}

function numberFormat(locale: string | undefined): Intl.NumberFormat {
  const key = locale ?? "";
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale);
    numberFormats.set(key, format);
  }
  return format;
}

/**
 * An avatar's initials: from the name, else the address; the first letters
 * of the first two words, else the only or first capital A to Z, else the
 * first character.
 */
export function initials(address: Pick<Address, "name" | "email">): string {
  const text = (address.name || address.email).trim();
  const words = text.split(/\s+/).filter(Boolean);
  if (words.length >= 2) return (Array.from(words[0])[0] ?? "") + (Array.from(words[1])[0] ?? "");
  const capital = text.match(/[A-Z]/);
  if (capital) return capital[0];
  return Array.from(text)[0] ?? "";
}

/**
 * One colour per e-mail address, derived from a hash of the lower-cased
 * address so that every window (each with its own page) shows the same one.
 */
export function avatarColour(email: string): string {
  let colour = colours.get(email);
  if (colour === undefined) {
    colour = colourOf(email);
    colours.set(email, colour);
  }
  return colour;
}

// Every item of a column draws an avatar, and a column's senders are few.
const colours = new Map<string, string>();

function colourOf(email: string): string {
  const hash = fnv1a32(email.toLowerCase());
  const hue = hash % 360;
  const saturation = 45 + ((hash >>> 9) % 30);
  const lightness = 40 + ((hash >>> 17) % 16);
  return `hsl(${hue}, ${saturation}%, ${lightness}%)`;
}

/** The From addresses of every message, once per e-mail address (the first seen). */
export function threadSenders(messages: readonly Pick<StoredEmail, "from">[]): Address[] {
  return uniqBy(
    messages.flatMap((m) => m.from),
    (a) => a.email,
  );
}

export function sendersText(messages: readonly Pick<StoredEmail, "from">[]): string {
  return threadSenders(messages)
    .map((a) => formatAddress(a, true))
    .join(", ");
}

/** A merged thread's distinct subjects joined, else the newest message's subject. */
export function threadSubject(messages: readonly Pick<StoredEmail, "subject">[], merged: boolean): string {
  if (!merged) return messages[0]?.subject ?? "";
  return [...new Set(messages.map((m) => m.subject))].join(", ");
}

/** The thread's other folders: without the column's own and without "archive". */
export function threadLabels(allFolderNames: readonly string[], column: string): string[] {
  return allFolderNames.filter((f) => f !== column && f !== "archive");
}

/** The parts of every message that carry a description. */
export function attachmentCount(messages: readonly Pick<StoredEmail, "parts">[]): number {
  return messages.reduce((n, m) => n + m.parts.filter((p) => p.description !== "").length, 0);
}

const NAMED_REFERENCES: Record<string, string> = {
  amp: "&",
  lt: "<",
  gt: ">",
  quot: '"',
  apos: "'",
  nbsp: "\u00a0",
};

/**
 * The excerpt as plain text: its character references decoded once, with no
 * markup parsed, so that an excerpt holding raw error text or tags shows
 * them as characters and can never run as HTML.
 */
export function excerptText(excerpt: string): string {
  return excerpt.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, ref: string) => {
    if (ref[0] === "#") {
      const code = ref[1] === "x" || ref[1] === "X" ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) ? String.fromCodePoint(code) : whole;
    }
    return NAMED_REFERENCES[ref.toLowerCase()] ?? whole;
  });
}

/** The address to download an update by hand: the installer in place of the executable. */
export function manualDownloadLink(link: string): string {
  return link.replace("Morvane.exe", "Morvane-installer.exe");
}
