import createDOMPurify, { type Config, type DOMPurify } from "dompurify";
import { cssImageSources } from "./cssimages";
import { areaTracks, gridCells, itemPlacement, MAX_TRACKS, templateTracks } from "./gridsize";
import { dataImageVerdict } from "./imagesize";

// A message body is outside input. Before anything of it reaches a document
// that loads resources, every address that would be fetched on display is
// moved into an "original-*" attribute, where nothing reads it; the consent
// buttons put them back one by one (render.ts). Elements that fetch,
// navigate, submit or nest documents are removed.

export const ORIGINAL = "original-";

/** Elements that never survive: they fetch, run, submit, navigate or hide content that a later parse would wake. */
const REMOVED = [
  "link",
  "meta",
  "style",
  "title",
  "script",
  "noembed",
  "base",
  "object",
  "embed",
  "applet",
  "iframe",
  "frame",
  "frameset",
  "portal",
  "template",
  'input[type="image" i]',
  // SVG animation can set an href after the pass has run.
  "animate",
  "set",
  "animateMotion",
  "animateTransform",
  "discard",
  // Mail draws no sprites and no filters: a tree of references each drawing
  // the one below expands exponentially, and a turbulence filter over a
  // large area holds WebKit's main thread for minutes.
  "use",
  "filter",
].join(",");

/** Attributes whose value is an address that the element fetches by itself. */
const FETCHING = new Set(["src", "srcset", "poster", "background", "lowsrc", "dynsrc", "data", "codebase", "archive", "imagesrcset"]);
/** Attributes dropped outright: they send requests or submit. */
const DROPPED = new Set(["ping", "action", "formaction", "attributionsrc"]);

const SVG_FETCHING = new Set(["image", "feImage", "use", "script", "tref", "font-face-uri", "color-profile", "cursor", "filter", "pattern", "mask"]);

export interface PreparedBody {
  /** The prepared body: detached, to be cloned into the document that shows it. */
  root: HTMLElement | DocumentFragment;
  /** Some image waits for consent: a remote address (not "cid:", not "data:"). */
  hasImages: boolean;
}

const isInline = (address: string) => /^\s*data:/i.test(address);
/** Inline data that may show without consent: a raster image within the pixel bound (imagesize.ts). */
const inlineShows = (address: string) => dataImageVerdict(address)?.show === true;
/** Set on an img whose inline image is not shown: why, for its placeholder (render.ts). */
export const NOT_SHOWN = "morvane-not-shown";
export const isCid = (address: string) => /^\s*cid:/i.test(address);

/**
 * The absolute form of an image address as it would be fetched: relative
 * ones against the page's address. "cid:" and "data:" stay as written.
 */
export function resolveAddress(address: string, base: string): string {
  const trimmed = address.trim();
  if (isCid(trimmed) || isInline(trimmed)) return trimmed;
  try {
    return new URL(trimmed, base).href;
  } catch {
    return trimmed;
  }
}

/**
 * Whether a CSS value fetches anything but inline data that shows without
 * consent. image-set() and src() take bare strings: any of them fetches.
 */
export function fetchesInCss(value: string): boolean {
  if (!value.includes("(")) return false;
  const { urls, stringFunctions } = cssImageSources(value);
  return stringFunctions || urls.some((address) => address !== "" && !address.startsWith("#") && !(isInline(address) && inlineShows(address)));
}

/** Every address a CSS value names: through url(), and as strings where image-set() or src() takes them. */
export function cssAddresses(value: string): string[] {
  const { urls, strings, stringFunctions } = cssImageSources(value);
  return stringFunctions ? [...urls, ...strings] : urls;
}

/**
 * An image a style names that may never show: inline data that is no
 * raster image within the pixel bound, or an embedded part, which shows
 * only as an img, whose bytes are read first. Consent does not change that.
 */
const refusedImage = (address: string) => isCid(address) || (isInline(address) && !inlineShows(address));

/** Whether a CSS value names such an image, through url() or as a string (which image-set() takes, also through var()). */
export function refusesInCss(value: string): boolean {
  if (!/data:|cid:|\\/i.test(value)) return false;
  const { urls, strings } = cssImageSources(value);
  return urls.some(refusedImage) || strings.some(refusedImage);
}

/**
 * The most columns or rows one table cell (or col) may span. Far above what
 * mail uses, far below the engines' own limits (1000 columns, 65534 rows),
 * at which a few hundred cells make a grid that WebKit lays out for minutes.
 */
export const MAX_SPAN = 100;
const SPANS = new Set(["rowspan", "colspan", "span"]);

/** A span past MAX_SPAN as the engines read it (leading digits), clamped; others are left to the engine. */
function clampSpan(el: Element, name: string): void {
  const value = parseInt(el.getAttribute(name) ?? "", 10);
  if (value > MAX_SPAN) el.setAttribute(name, String(MAX_SPAN));
}

/**
 * Style forms whose cost grows with a number the sender writes rather than
 * with the mail's size: a grid of 100,000 tracks holds WebKit for minutes, a
 * blur, a backdrop filter or a wide shadow over a large box takes Chromium
 * to 600 MB, and columns a pixel wide lay the text out thousands of times.
 * Past these bounds (far above what mailers write; a grid's tracks and
 * lines: MAX_TRACKS) the declaration goes.
 */
export const MAX_SHADOW_PX = 64;
export const MAX_COLUMNS = 10;
export const MIN_COLUMN_PX = 40;
/** Path data past this many bytes: a logo's outline takes a few KB, and a long path drawn dashed holds WebKit for seconds per 100 KB. */
export const MAX_PATH_DATA = 32 * 1024;
/**
 * The cells all grids of one body may make (gridsize.ts). WebKit keeps the
 * matrix of each grid's tracks: 3,000 items each spanning 100 by 100 tracks,
 * every number within MAX_TRACKS, made 30 million cells, 14 s and 1.3 GB.
 * A grid past what is left is laid out as a block, its content kept.
 */
export const MAX_GRID_CELLS = 100_000;

// A property's name may be written with escapes ("gr\69 d-row") as well as its value.
const COSTLY_STYLE = /grid|filter|shadow|column|\\/i;
const PX_PER: Record<string, number> = { px: 1, pt: 4 / 3, pc: 16, in: 96, cm: 96 / 2.54, mm: 96 / 25.4, q: 96 / 101.6, em: 16, rem: 16, ex: 8, ch: 8, lh: 20, vw: 12, vh: 8, vmin: 8, vmax: 12 };
/** The lengths of a value in pixels, approximately (viewport units against a window of 1200 by 800); unknown units count as large. */
function lengthsPx(value: string): number[] {
  return Array.from(value.matchAll(/(-?[\d.]+(?:e[+-]?\d+)?)([a-z]+)\b/gi), (m) => Math.abs(Number(m[1])) * (PX_PER[m[2].toLowerCase()] ?? Infinity));
}
/**
 * An item's place in a grid: its line numbers and spans make the implicit
 * grid, whatever the template says (300 items spanning 900 tracks from
 * lines up to 1,000 took WebKit past 3 GB). Bounded as the template's
 * tracks; a number written through a function (calc) is not read here.
 */
const GRID_PLACEMENT = /^grid-(?:row|column)-(?:start|end)$/;
const placementCostly = (value: string) => value.includes("(") || Array.from(value.matchAll(/\d+/g), (m) => Number(m[0])).some((n) => n > MAX_TRACKS);

function costlyDeclaration(name: string, value: string): boolean {
  if (GRID_PLACEMENT.test(name)) return placementCostly(value);
  if (name.startsWith("grid")) return templateTracks(value) > MAX_TRACKS || value.length > 4096;
  if (name.endsWith("filter")) return true;
  if (name.endsWith("shadow")) return lengthsPx(value).some((px) => px > MAX_SHADOW_PX);
  if (name === "column-count") return Number(value) > MAX_COLUMNS;
  if (name === "column-width") return lengthsPx(value).some((px) => px < MIN_COLUMN_PX);
  return false;
}

/** Drops the costly declarations of a style attribute (see MAX_TRACKS); a grid left is kept for boundGrids. */
function boundStyle(el: Element): void {
  const style = (el as HTMLElement).style as CSSStyleDeclaration | undefined;
  if (!style) return;
  const costly = Array.from(style).filter((n) => costlyDeclaration(n, style.getPropertyValue(n)));
  for (const n of costly) style.removeProperty(n);
  if (costly.length > 0 && style.length === 0) el.removeAttribute("style");
  else if (style.display.includes("grid")) grids.push(el as HTMLElement);
}

/** The grids met by the pass in progress, in document order. */
let grids: HTMLElement[] = [];

const TEXT_NODE = 3;
const ALONE = { span: 1, reach: 1 };

/** Where a grid's items stand: its element children, those of a child shown as its contents, and its runs of text. */
function* gridItems(grid: Element): Generator<{ row: { span: number; reach: number }; column: { span: number; reach: number } }> {
  for (const node of Array.from(grid.childNodes)) {
    if (node.nodeType === TEXT_NODE) {
      if (node.textContent?.trim()) yield { row: ALONE, column: ALONE };
      continue;
    }
    if (node.nodeType !== ELEMENT_NODE) continue;
    const style = (node as HTMLElement).style as CSSStyleDeclaration | undefined;
    if (style?.display === "contents") yield* gridItems(node as Element);
    else if (!style) yield { row: ALONE, column: ALONE };
    else {
      yield {
        row: itemPlacement(style.getPropertyValue("grid-row-start"), style.getPropertyValue("grid-row-end")),
        column: itemPlacement(style.getPropertyValue("grid-column-start"), style.getPropertyValue("grid-column-end")),
      };
    }
  }
}

/** Lays out as blocks the grids, in document order, past MAX_GRID_CELLS in all. */
function boundGrids(found: readonly HTMLElement[]): void {
  let left = MAX_GRID_CELLS;
  for (const grid of found) {
    const style = grid.style;
    if (!style.display.includes("grid")) continue;
    const areas = areaTracks(style.getPropertyValue("grid-template-areas"));
    const shape = {
      rows: Math.max(templateTracks(style.getPropertyValue("grid-template-rows")), areas.rows),
      columns: Math.max(templateTracks(style.getPropertyValue("grid-template-columns")), areas.columns),
      columnFlow: style.getPropertyValue("grid-auto-flow").includes("column"),
    };
    const cells = gridCells(shape, gridItems(grid));
    if (cells <= left) {
      left -= cells;
      continue;
    }
    style.removeProperty("display");
    if (style.length === 0) grid.removeAttribute("style");
  }
}

function holdAttribute(el: Element, name: string, value: string): void {
  el.setAttribute(ORIGINAL + name.replace(/^xlink:/, ""), value);
  el.removeAttribute(name);
}

/**
 * More attributes than any mailer writes on one element. The browser reads
 * and removes an attribute by name in time linear in the element's count, so
 * an element past this bound is not read at all: it loses every attribute.
 */
export const MAX_ATTRIBUTES = 64;

/** A custom property's value serialises as written: an escape may hide url(, as in SVG attributes. */
const fetchingDeclaration = (name: string, value: string) =>
  fetchesInCss(value) || (name.startsWith("--") && value.includes("\\") && value.includes("("));

/**
 * The style attribute through the parsed declarations (escapes and shorthands
 * resolved). A declaration naming an image that may never show goes. When
 * one of the rest fetches, the style is kept in "original-style" and every
 * fetching declaration and every background declaration (its colour belongs
 * with its image) is removed until the user shows it.
 */
function holdStyle(el: Element, raw: string): void {
  if (!raw.includes("(")) return;
  const style = (el as HTMLElement).style as CSSStyleDeclaration | undefined;
  if (!style) return;
  let names = Array.from(style);
  const refused = names.filter((n) => refusesInCss(style.getPropertyValue(n)));
  if (refused.length > 0) {
    for (const n of refused) style.removeProperty(n);
    if (style.length === 0) {
      el.removeAttribute("style");
      return;
    }
    names = Array.from(style);
  }
  if (!names.some((n) => fetchingDeclaration(n, style.getPropertyValue(n)))) return;
  el.setAttribute(ORIGINAL + "style", el.getAttribute("style") ?? raw);
  for (const n of names) if (n.startsWith("background") || fetchingDeclaration(n, style.getPropertyValue(n))) style.removeProperty(n);
  if (style.length === 0) el.removeAttribute("style");
}

/**
 * Holds back what one element would fetch and clamps its spans; `handlers`
 * drops event-handler attributes too. Most elements of a mail carry no attributes or only
 * harmless ones: names are read as strings (no Attr objects) and a value only
 * when its name leaves the question open. Only called with at most
 * MAX_ATTRIBUTES attributes.
 */
function holdElement(el: Element, base: string, handlers: boolean): void {
  if (!el.hasAttributes()) return;
  const names = el.getAttributeNames();
  // Walked from the end: what is set here is appended or replaces a name
  // already passed, and each value is read as it stands at its turn.
  for (let i = names.length - 1; i >= 0; i--) {
    const qualified = names[i];
    const name = qualified.toLowerCase();
    if (handlers && name.startsWith("on")) el.removeAttribute(qualified);
    else if (DROPPED.has(name)) el.removeAttribute(qualified);
    else if (name === "style") {
      const raw = el.getAttribute(qualified) ?? "";
      if (COSTLY_STYLE.test(raw)) boundStyle(el);
      holdStyle(el, el.getAttribute(qualified) ?? "");
    } else if ((name === "d" || name === "points") && el.namespaceURI === SVG_NS) {
      if ((el.getAttribute(qualified)?.length ?? 0) > MAX_PATH_DATA) el.removeAttribute(qualified);
    }
    else if (SPANS.has(name)) clampSpan(el, qualified);
    else if (FETCHING.has(name)) {
      const value = el.getAttribute(qualified) ?? "";
      if (isInline(value) && name !== "srcset") {
        const verdict = dataImageVerdict(value);
        if (verdict?.show) continue;
        // Past the bound, or no raster image: never decoded, whatever the consent.
        if (name === "src" && el.localName === "img") el.setAttribute(NOT_SHOWN, verdict?.why ?? "Image not shown");
        el.removeAttribute(qualified);
        continue;
      }
      // A data address's own commas make a srcset unreadable by candidates:
      // one that names any is dropped (mailers write a src for data).
      if (name === "srcset" && /data:/i.test(value)) {
        el.removeAttribute(qualified);
        continue;
      }
      if (name === "src" && el.localName === "img") {
        el.setAttribute(ORIGINAL + "src", resolveAddress(value, base));
        el.removeAttribute(qualified);
      } else holdAttribute(el, qualified, value);
    } else if ((name === "href" || name === "xlink:href") && el.namespaceURI === SVG_NS && SVG_FETCHING.has(el.localName)) {
      const value = el.getAttribute(qualified) ?? "";
      if (value.trim().startsWith("#") || (isInline(value) && inlineShows(value))) continue;
      if (isInline(value)) {
        el.removeAttribute(qualified);
        continue;
      }
      holdAttribute(el, qualified, resolveAddress(value, base));
    } else {
      // SVG presentation attributes (fill, filter, mask, clip-path) take url()
      // too, as CSS: in any case and through escapes (\75 rl().
      const value = el.getAttribute(qualified) ?? "";
      if (!value.includes("(")) continue;
      if ((URL_OPENING.test(value) && fetchesInCss(value)) || (value.includes("\\") && el.namespaceURI === SVG_NS)) holdAttribute(el, qualified, value);
    }
  }
}

const SVG_NS = "http://www.w3.org/2000/svg";
/** CSS function names are case-insensitive: URL( fetches as url( does. */
const URL_OPENING = /url\(/i;

/**
 * The removed elements by name. The HTML parser lower-cases every tag name
 * and gives the SVG ones it knows their camel case, so both spellings stand
 * here; image inputs are matched apart.
 */
const REMOVED_NAMES = new Set(
  REMOVED.split(",")
    .filter((t) => !t.includes("["))
    .flatMap((t) => [t, t.toLowerCase()]),
);

const isImageInput = (el: Element) => el.getAttribute("type")?.toLowerCase() === "image";

/** The element after `el` in document order within `root`, skipping el's subtree. */
function following(el: Element, root: Node): Element | null {
  for (let at: Element = el; ; ) {
    const sibling = at.nextElementSibling;
    if (sibling) return sibling;
    const parent = at.parentNode;
    if (!parent || parent === root || parent.nodeType !== ELEMENT_NODE) return null;
    at = parent as Element;
  }
}

const ELEMENT_NODE = 1;
const IMAGE_TAGS = new Set(["img", "image", "video", "source", "feImage"]);

function isRemoteImage(el: Element): boolean {
  if (!IMAGE_TAGS.has(el.localName)) return false;
  const address = el.getAttribute("original-src") ?? el.getAttribute("original-href") ?? el.getAttribute("original-poster") ?? el.getAttribute("original-srcset");
  return address !== null && !isCid(address);
}

/** The element without its attributes, its children moved over: one step per child. */
function bare(el: Element): Element {
  const copy = el.ownerDocument.createElementNS(el.namespaceURI, el.prefix ? `${el.prefix}:${el.localName}` : el.localName);
  while (el.firstChild) copy.appendChild(el.firstChild);
  el.replaceWith(copy);
  return copy;
}

/**
 * One walk over the tree: removes what never survives, unwraps forms (their
 * content stays: losing the text of a mail wrapped in a form would be worse),
 * strips elements of too many attributes, holds back what each remaining
 * element fetches and tells whether a remote image waits.
 */
function sweep(body: Element, base: string): { root: Element; images: boolean } {
  const root = body.attributes.length > MAX_ATTRIBUTES ? bare(body) : body;
  holdElement(root, base, true);
  let images = isRemoteImage(root);
  let el = root.firstElementChild;
  while (el) {
    const name = el.localName;
    if (REMOVED_NAMES.has(name) || (name === "input" && el.attributes.length <= MAX_ATTRIBUTES && isImageInput(el))) {
      const next = following(el, root);
      el.remove();
      el = next;
    } else if (name === "form") {
      const next = el.firstElementChild ?? following(el, root);
      el.replaceWith(...Array.from(el.childNodes));
      el = next;
    } else {
      if (el.attributes.length > MAX_ATTRIBUTES) el = bare(el);
      holdElement(el, base, true);
      images ||= isRemoteImage(el);
      el = el.firstElementChild ?? following(el, root);
    }
  }
  return { root, images };
}

/** An untrusted document: parsed inert (no script, no fetch) and held back; shown only in a sandboxed frame. */
export function prepareUntrusted(html: string, base: string = location.href): PreparedBody {
  const doc = new DOMParser().parseFromString(html, "text/html");
  grids = [];
  const { root, images } = sweep(doc.body, base);
  boundGrids(grids);
  grids = [];
  return { root: root as HTMLElement, hasImages: images };
}

/** What DOMPurify keeps of a trusted body: the same elements go as for untrusted ones, forms with their content kept. */
export const PURIFY_CONFIG: Config & { RETURN_DOM_FRAGMENT: true } = {
  RETURN_DOM_FRAGMENT: true,
  FORBID_TAGS: [...REMOVED_NAMES, "form"],
  FORBID_ATTR: [...DROPPED],
  KEEP_CONTENT: true,
  // Nothing here is assigned to a sink that Trusted Types guard; without a
  // policy DOMPurify skips asking the browser each attribute's type.
  TRUSTED_TYPES_POLICY: null,
};

let purifier: DOMPurify | null = null;
/** The call in progress: its base address and whether a remote image was met. */
let purifying = { base: "", images: false };

/**
 * A body the back end made itself, shown in the page: DOMPurify once more
 * (its own instance, so the compose window's use is untouched). Its hooks do
 * the rest in its own walk: image inputs go, every element it keeps is held
 * back as for untrusted bodies.
 */
export function prepareTrusted(html: string, base: string = location.href): PreparedBody {
  if (!purifier) {
    purifier = createDOMPurify(window);
    purifier.addHook("uponSanitizeElement", (node, data) => {
      if (data.tagName === "input" && isImageInput(node as Element)) node.parentNode?.removeChild(node);
    });
    purifier.addHook("afterSanitizeAttributes", (node) => {
      if (node.nodeType !== ELEMENT_NODE) return;
      holdElement(node as Element, purifying.base, false);
      purifying.images ||= isRemoteImage(node as Element);
    });
  }
  purifying = { base, images: false };
  grids = [];
  const root = purifier.sanitize(html, PURIFY_CONFIG) ?? document.createDocumentFragment();
  boundGrids(grids);
  grids = [];
  return { root, hasImages: purifying.images };
}

export function prepareBody(html: string, trusted: boolean, base?: string): PreparedBody {
  return trusted ? prepareTrusted(html, base) : prepareUntrusted(html, base);
}
