import { cssAddresses, isCid, ORIGINAL } from "./prepare";
import { log } from "../../../util/log";

// Turns a prepared body into what the user sees under the consent they gave:
// images shown, trackers counted, buttons for what waits, quotes folded. The
// state lives outside the shown document, so a frame rebuilt under a wider
// policy shows the same items open.

export interface BodyState {
  showImages: boolean;
  showTrackers: boolean;
  /** Items shown one by one: "img:<n>" and "style:<n>", numbered in document order. */
  shown: ReadonlySet<string>;
  /** Quotes unfolded, by their number in document order. */
  openQuotes: ReadonlySet<number>;
  /** Data addresses of the "cid:" images that have arrived, by their "cid:" address (read at each build; arrivals are filled in place). */
  cid: ReadonlyMap<string, string>;
}

export interface RenderHooks {
  /** A consent control was opened: "img:<n>" or "style:<n>". */
  show(item: string): void;
  /** A quote was folded or unfolded. */
  toggleQuote(n: number, open: boolean): void;
  /** A "cid:" image that has no data yet. */
  wantCid(address: string): void;
}

export interface RenderResult {
  trackers: number;
  /** The "cid:" images left blank, by address: each arrival fills its own in place (fillCid), not the whole body again. */
  waiting: Map<string, Element[]>;
}

/**
 * What one task fills in of the embedded images that arrived: decoding and
 * laying out hundreds at once held Chromium for seconds. The rest wait for
 * the next task, with time for a frame in between.
 */
export const CID_BATCH_IMAGES = 16;
export const CID_BATCH_BYTES = 2 << 20;
const CID_BATCH_GAP_MS = 16;

const arrived = new WeakMap<Map<string, Element[]>, { address: string; url: string }[]>();

function fillArrived(waiting: Map<string, Element[]>): void {
  const queue = arrived.get(waiting);
  if (!queue) return;
  let images = 0;
  let bytes = 0;
  while (queue.length > 0 && images < CID_BATCH_IMAGES && bytes < CID_BATCH_BYTES) {
    const { address, url } = queue.shift()!;
    for (const img of waiting.get(address) ?? []) {
      img.setAttribute("src", url);
      images++;
      bytes += url.length;
    }
    waiting.delete(address);
  }
  if (queue.length > 0) setTimeout(() => fillArrived(waiting), CID_BATCH_GAP_MS);
  else arrived.delete(waiting);
}

/** Shows an embedded image that arrived in the images of a shown body that wait for it, in batches (CID_BATCH_IMAGES). */
export function fillCid(waiting: Map<string, Element[]>, address: string, url: string): void {
  if (!waiting.has(address)) return;
  const queue = arrived.get(waiting);
  if (queue) {
    queue.push({ address, url });
    return;
  }
  arrived.set(waiting, [{ address, url }]);
  setTimeout(() => fillArrived(waiting), 0);
}

/** The most of an image's alt text that its consent control reads: the rest costs layout and says nothing more. */
export const MAX_LABEL_ALT = 80;

function altLabel(alt: string): string {
  const chars = Array.from(alt.slice(0, MAX_LABEL_ALT * 2));
  return chars.length > MAX_LABEL_ALT ? `${chars.slice(0, MAX_LABEL_ALT).join("")}…` : alt;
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

const images = (root: ParentNode) => Array.from(root.querySelectorAll("img[original-src]"));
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
 * The page's own controls in a shown body, by their details element. Each
 * is the summary of a details element, which opens by itself when clicked or
 * pressed: a message frame runs no script, and WebKit runs no listener in it
 * either, whoever added it. The page learns of an opening through an
 * observer of its own (watchControls); a body's own details elements are not
 * here, so opening one does nothing else.
 */
const controls = new WeakMap<Element, (open: boolean) => void>();

/** A details element whose summary reads `text`; `toggled` runs with each opening and closing by the user. */
function control(doc: Document, className: string, text: string, toggled: (open: boolean) => void): { details: HTMLDetailsElement; summary: HTMLElement } {
  const details = doc.createElement("details");
  const summary = doc.createElement("summary");
  summary.className = className;
  summary.textContent = text;
  details.append(summary);
  controls.set(details, toggled);
  return { details, summary };
}

/** A consent control: "Show image", "Show tracker" or "Show background style", asking for `item` once opened. */
function consent(doc: Document, text: string, item: string, hooks: RenderHooks): HTMLDetailsElement {
  const { details } = control(doc, "show-image-button", text, (open) => open && hooks.show(item));
  details.className = "consent";
  return details;
}

/**
 * Tells the page's controls within `target` (a shown body, or the document
 * that holds it) when the user opens or closes them; returns the undo. The
 * observer belongs to the page, so it runs where the body's own listeners
 * would not.
 */
export function watchControls(target: Node): () => void {
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      const details = r.target as HTMLDetailsElement;
      controls.get(details)?.(details.open);
    }
  });
  observer.observe(target, { subtree: true, attributes: true, attributeFilter: ["open"] });
  return () => observer.disconnect();
}

/** Puts a control after an element; a body or a table part gets it at its start, where it renders. */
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
 * that shows it, and ties its controls to the page's handlers (once it is
 * shown under watchControls).
 */
export function applyState(root: Element | DocumentFragment, state: BodyState, hooks: RenderHooks): RenderResult {
  const doc = root.ownerDocument;
  // One debug line per body: a newsletter carries hundreds of pixels, and a
  // line each cost more than the rest of this pass.
  const ignored: string[] = [];
  const waiting = new Map<string, Element[]>();

  for (const img of Array.from(root.querySelectorAll("img:not([original-src]):not([src])"))) log.error("got image without src element!", img.outerHTML.slice(0, 200));

  images(root).forEach((img, n) => {
    const address = img.getAttribute(ORIGINAL + "src") ?? "";
    if (isCid(address)) {
      const data = state.cid.get(address);
      if (data) {
        img.setAttribute("src", data);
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
    const alt = img.getAttribute("alt");
    img.after(consent(doc, `${tracker ? "Show tracker" : "Show image"}${alt ? `: ${altLabel(alt)}` : ""}`, `img:${n}`, hooks));
  });

  if (state.showImages) {
    root.querySelectorAll("[original-poster]").forEach((v) => restore(v, "poster"));
    root.querySelectorAll("image[original-href],feImage[original-href]").forEach((i) => restore(i, "href"));
  }

  styled(root).forEach((el, n) => {
    if (state.shown.has(`style:${n}`)) {
      restore(el, "style");
      return;
    }
    placeAfter(el, consent(doc, "Show background style", `style:${n}`, hooks));
  });

  // A quote folds into a details element of its own: it opens and closes
  // natively, the summary reads what a click does next.
  const label = (open: boolean) => (open ? "Hide quote" : "Show quote");
  Array.from(root.querySelectorAll("blockquote")).forEach((quote, n) => {
    const open = state.openQuotes.has(n);
    const { details, summary } = control(doc, "show-quote-button", label(open), (now) => {
      summary.textContent = label(now);
      hooks.toggleQuote(n, now);
    });
    details.className = "quote";
    details.open = open;
    quote.before(details);
    details.append(quote);
  });

  if (ignored.length > 0) log.debug("Ignoring tracker image", ignored);
  return { trackers: ignored.length, waiting };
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
