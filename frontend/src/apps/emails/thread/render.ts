import { cssAddresses, isCid, NOT_SHOWN, ORIGINAL } from "./prepare";
import { log } from "../../../util/log";

// Turns a prepared body into what the user sees under the consent they gave:
// images shown, trackers counted, marks where something waits, quotes folded. The
// state lives outside the shown document, so a frame rebuilt under a wider
// policy shows the same items open.

export interface BodyState {
  showImages: boolean;
  showTrackers: boolean;
  /** Items shown one by one: "img:<n>" and "style:<n>", numbered in document order. */
  shown: ReadonlySet<string>;
  /** The quotes unfolded (all of them) when the body was built; the page folds them in place after (setQuotes). */
  quotesOpen: boolean;
  /** The "cid:" images that have arrived, by their "cid:" address (read at each build; arrivals are filled in place). */
  cid: ReadonlyMap<string, CidImage>;
}

/** An embedded image as it arrived: its data address, or why it is not shown. */
export type CidImage = { url: string } | { refused: string };

export interface RenderHooks {
  /** A "cid:" image that has no data yet. */
  wantCid(address: string): void;
}

/** What waits for the user's consent: the page draws its control, outside the body. */
export interface HeldItem {
  /** "img:<n>" or "style:<n>", as BodyState.shown names it. */
  item: string;
  /** The control's text: "Show image 2: <alt>", "Show tracker 3", "Show background style 1". */
  label: string;
}

export interface RenderResult {
  trackers: number;
  /** The "cid:" images left blank, by address: each arrival fills its own in place (fillCid), not the whole body again. */
  waiting: Map<string, Element[]>;
  /** In document order; numbered as the markers in the body read. */
  held: HeldItem[];
  /** The folds of the outermost quotes, for setQuotes. */
  quotes: Element[];
}

/**
 * What one task fills in of the embedded images that arrived: decoding and
 * laying out hundreds at once held Chromium for seconds. The rest wait for
 * the next task, with time for a frame in between.
 */
export const CID_BATCH_IMAGES = 16;
export const CID_BATCH_BYTES = 2 << 20;
const CID_BATCH_GAP_MS = 16;

const arrived = new WeakMap<Map<string, Element[]>, { address: string; image: CidImage }[]>();

function fillArrived(waiting: Map<string, Element[]>): void {
  const queue = arrived.get(waiting);
  if (!queue) return;
  let images = 0;
  let bytes = 0;
  while (queue.length > 0 && images < CID_BATCH_IMAGES && bytes < CID_BATCH_BYTES) {
    const { address, image } = queue.shift()!;
    for (const img of waiting.get(address) ?? []) {
      if ("url" in image) {
        img.setAttribute("src", image.url);
        bytes += image.url.length;
      } else {
        img.after(marker(img.ownerDocument, image.refused));
      }
      images++;
    }
    waiting.delete(address);
  }
  if (queue.length > 0) setTimeout(() => fillArrived(waiting), CID_BATCH_GAP_MS);
  else arrived.delete(waiting);
}

/**
 * Shows an embedded image that arrived in the images of a shown body that
 * wait for it, or its placeholder, in batches (CID_BATCH_IMAGES).
 */
export function fillCid(waiting: Map<string, Element[]>, address: string, image: CidImage): void {
  if (!waiting.has(address)) return;
  const queue = arrived.get(waiting);
  if (queue) {
    queue.push({ address, image });
    return;
  }
  arrived.set(waiting, [{ address, image }]);
  setTimeout(() => fillArrived(waiting), 0);
}

/**
 * The most of an image's alt text that its consent control reads: the
 * sender writes it, and at more than a short name it reads as the page's
 * own words beside the control.
 */
export const MAX_LABEL_ALT = 40;

/** What breaks an alt text into lines in the page's label: control characters, line and paragraph separators. */
const BREAKS = /[\p{Cc}\p{Zl}\p{Zp}]/gu;
/** The bidi marks, embeddings, overrides and isolates that reorder the label's text. */
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

/** An alt text as its control's label shows it: one line of plain text in its own order, cut short. */
export function altLabel(alt: string): string {
  const text = alt
    .slice(0, MAX_LABEL_ALT * 8)
    .replace(BIDI_CONTROLS, "")
    .replace(BREAKS, " ")
    .replace(/\s+/g, " ")
    .trim();
  const chars = Array.from(text);
  return chars.length > MAX_LABEL_ALT ? `${chars.slice(0, MAX_LABEL_ALT).join("").trimEnd()}…` : text;
}

/** The frame's policy: inline data only, plus what the user allowed. */
export const FRAME_POLICY_BASE = "default-src 'none'; img-src data:; style-src 'self' 'unsafe-inline'; font-src data:; base-uri 'none'; form-action 'none'";

/** A tracking pixel by its width or height attribute: 0 or 1. */
export function isTracker(img: Element): boolean {
  const size = (name: string) => parseInt(img.getAttribute(name) ?? "", 10);
  const w = size("width");
  const h = size("height");
  return w === 0 || w === 1 || h === 0 || h === 1;
}

function srcsetAddresses(srcset: string): string[] {
  return srcset
    .split(",")
    .map((c) => c.trim().split(/\s+/)[0] ?? "")
    .filter(Boolean);
}

function originOf(address: string, base: string): string | null {
  try {
    const url = new URL(address, base);
    return url.protocol === "http:" || url.protocol === "https:" ? url.origin : null;
  } catch {
    return null;
  }
}

// An img may name its image by srcset alone (inside a picture, say).
const images = (root: ParentNode) => Array.from(root.querySelectorAll("img[original-src], img[original-srcset]"));
const styled = (root: ParentNode) => Array.from(root.querySelectorAll("[original-style]"));

/**
 * The image policy of a frame for this state: everything web-based once
 * images are shown, else only the origins of the items shown one by one.
 */
export function framePolicy(root: ParentNode, state: BodyState, base: string): string {
  if (state.showImages) return FRAME_POLICY_BASE.replace("img-src data:", "img-src data: http: https:");
  const origins = new Set<string>();
  const add = (address: string) => {
    const origin = originOf(address, base);
    if (origin) origins.add(origin);
  };
  images(root).forEach((img, n) => {
    if (!state.shown.has(`img:${n}`)) return;
    add(img.getAttribute(ORIGINAL + "src") ?? "");
    srcsetAddresses(img.getAttribute(ORIGINAL + "srcset") ?? "").forEach(add);
    const picture = img.parentElement?.localName === "picture" ? img.parentElement : null;
    picture?.querySelectorAll("source[original-srcset]").forEach((s) => srcsetAddresses(s.getAttribute(ORIGINAL + "srcset") ?? "").forEach(add));
  });
  styled(root).forEach((el, n) => {
    if (state.shown.has(`style:${n}`)) cssAddresses(el.getAttribute(ORIGINAL + "style") ?? "").forEach(add);
  });
  if (origins.size === 0) return FRAME_POLICY_BASE;
  return FRAME_POLICY_BASE.replace("img-src data:", `img-src data: ${[...origins].join(" ")}`);
}

function restore(el: Element, name: string): void {
  const value = el.getAttribute(ORIGINAL + name);
  if (value !== null) el.setAttribute(name, value);
}

function showImage(img: Element): void {
  restore(img, "src");
  restore(img, "srcset");
  const picture = img.parentElement?.localName === "picture" ? img.parentElement : null;
  picture?.querySelectorAll("source[original-srcset]").forEach((s) => restore(s, "srcset"));
}

/**
 * A mark in the body where something is held or folded. It is no control:
 * the body's markup and styles reach everything in its flow (they can hide a
 * control, move it under a bait or lay a link over it), so consent and
 * unfolding are given only through the page's own controls outside the body
 * (MessageBody), which the mark names by number.
 */
function marker(doc: Document, text: string): HTMLElement {
  const span = doc.createElement("span");
  span.className = "held-marker";
  span.textContent = text;
  return span;
}

/** Shows or folds every quote of a shown body, in place. */
export function setQuotes(folds: readonly Element[], open: boolean): void {
  for (const fold of folds) {
    (fold.firstElementChild as HTMLElement).hidden = open;
    (fold.lastElementChild as HTMLElement).hidden = !open;
  }
}

/** Puts a mark after an element; a body or a table part gets it at its start, where it renders. */
function placeAfter(el: Element, b: Element): void {
  if (el.localName === "body" || /^(table|tbody|thead|tfoot|tr)$/.test(el.localName)) {
    const cell = el.localName === "body" ? el : el.closest("td,th");
    if (cell) {
      cell.prepend(b);
      return;
    }
  }
  el.after(b);
}

/**
 * Applies the state to a copy of the prepared body, made in the document
 * that shows it: images shown as far as allowed, marks where the rest waits,
 * quotes folded. The controls for what waits are the caller's to draw.
 */
export function applyState(root: Element | DocumentFragment, state: BodyState, hooks: RenderHooks): RenderResult {
  const doc = root.ownerDocument;
  // One debug line per body: a newsletter carries hundreds of pixels, and a
  // line each cost more than the rest of this pass.
  const ignored: string[] = [];
  const waiting = new Map<string, Element[]>();
  const held: HeldItem[] = [];
  const hold = (item: string, action: string, mark: string, place: (m: Element) => void, alt: string | null = null) => {
    const k = held.length + 1;
    const shown = alt ? altLabel(alt) : "";
    held.push({ item, label: `${action} ${k}${shown ? `: ${shown}` : ""}` });
    place(marker(doc, `${mark} ${k}`));
  };

  for (const img of Array.from(root.querySelectorAll(`img:not([original-src]):not([src]):not([original-srcset]):not([srcset]):not([${NOT_SHOWN}])`))) {
    log.error("got image without src element!", img.outerHTML.slice(0, 200));
  }
  for (const img of Array.from(root.querySelectorAll(`img[${NOT_SHOWN}]`))) img.after(marker(doc, img.getAttribute(NOT_SHOWN) ?? ""));

  images(root).forEach((img, n) => {
    const address = img.getAttribute(ORIGINAL + "src") ?? "";
    if (isCid(address)) {
      const got = state.cid.get(address);
      if (got) {
        if ("url" in got) img.setAttribute("src", got.url);
        else img.after(marker(doc, got.refused));
        return;
      }
      const same = waiting.get(address);
      if (same) same.push(img);
      else waiting.set(address, [img]);
      hooks.wantCid(address);
      return;
    }
    const tracker = isTracker(img);
    if (tracker && !state.showTrackers) {
      ignored.push(address);
      return;
    }
    if ((!tracker && state.showImages) || state.shown.has(`img:${n}`)) {
      showImage(img);
      return;
    }
    hold(`img:${n}`, tracker ? "Show tracker" : "Show image", tracker ? "Tracker" : "Image", (m) => img.after(m), img.getAttribute("alt"));
  });

  if (state.showImages) {
    root.querySelectorAll("[original-poster]").forEach((v) => restore(v, "poster"));
    root.querySelectorAll("[original-background]").forEach((el) => restore(el, "background"));
    root.querySelectorAll("image[original-href],feImage[original-href]").forEach((i) => restore(i, "href"));
  }

  styled(root).forEach((el, n) => {
    if (state.shown.has(`style:${n}`)) {
      restore(el, "style");
      return;
    }
    hold(`style:${n}`, "Show background style", "Background", (m) => placeAfter(el, m));
  });

  // Only the outermost quotes fold: the inner ones show and hide with them.
  const quotes = Array.from(root.querySelectorAll("blockquote:not(blockquote blockquote)")).map((quote) => {
    const fold = doc.createElement("div");
    fold.className = "quote-fold";
    const content = doc.createElement("div");
    quote.before(fold);
    content.append(quote);
    fold.append(marker(doc, "Quoted text hidden"), content);
    return fold;
  });
  setQuotes(quotes, state.quotesOpen);

  if (ignored.length > 0) log.debug("Ignoring tracker image", ignored);
  return { trackers: ignored.length, waiting, held, quotes };
}

export const INJECT_CSS = "/iframe/inject.css";

/**
 * The first, empty document of a message frame: its policy and style sheet;
 * the body is put in by the page. The sheet goes in inline when the page has
 * its text: each frame then loads without a request of its own.
 */
export function frameDocument(policy: string, dark: boolean, css: string | null = null): string {
  const escaped = policy.replace(/&/g, "&amp;").replace(/"/g, "&quot;");
  const sheet = css !== null && !/<\//.test(css) ? `<style>${css}</style>` : `<link rel="stylesheet" type="text/css" href="${INJECT_CSS}">`;
  return (
    `<!doctype html><html${dark ? ' class="dark"' : ""}><head>` +
    `<meta http-equiv="Content-Security-Policy" content="${escaped}">` +
    sheet +
    `</head><body></body></html>`
  );
}
