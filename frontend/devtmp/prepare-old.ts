import createDOMPurify, { type DOMPurify } from "dompurify";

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

const URL_FUNCTION = /url\(\s*(?:"([^"]*)"|'([^']*)'|([^)]*))\s*\)/gi;

/**
 * Whether a CSS value (as the parsed style serialises it, escapes resolved)
 * fetches anything but inline data. image-set() and src() take bare strings.
 */
export function fetchesInCss(value: string): boolean {
  if (!value.includes("(")) return false;
  if (/(?:image-set|src)\(/i.test(value)) return true;
  for (const m of value.matchAll(URL_FUNCTION)) {
    const address = (m[1] ?? m[2] ?? m[3] ?? "").trim();
    if (address !== "" && !isInline(address) && !address.startsWith("#")) return true;
  }
  return false;
}

/** Every address a CSS value names through url(). */
export function cssAddresses(value: string): string[] {
  const out: string[] = [];
  for (const m of value.matchAll(URL_FUNCTION)) out.push((m[1] ?? m[2] ?? m[3] ?? "").trim());
  for (const m of value.matchAll(/(?:image-set|src)\(([^)]*)\)/gi)) for (const s of m[1].matchAll(/"([^"]*)"|'([^']*)'/g)) out.push(s[1] ?? s[2]);
  return out;
}

function holdAttribute(el: Element, name: string, value: string): void {
  el.setAttribute(ORIGINAL + name.replace(/^xlink:/, ""), value);
  el.removeAttribute(name);
}

/**
 * The style attribute through the parsed declarations (escapes and shorthands
 * resolved): when one fetches, the style is kept in "original-style" and
 * every fetching declaration and every background declaration (its colour
 * belongs with its image) is removed until the user shows it.
 */
function holdStyle(el: Element, raw: string): void {
  if (!raw.includes("(")) return;
  const style = (el as HTMLElement).style as CSSStyleDeclaration | undefined;
  if (!style) return;
  const names = Array.from(style);
  if (!names.some((n) => fetchesInCss(style.getPropertyValue(n)))) return;
  el.setAttribute(ORIGINAL + "style", raw);
  for (const n of names) if (n.startsWith("background") || fetchesInCss(style.getPropertyValue(n))) style.removeProperty(n);
  if (style.length === 0) el.removeAttribute("style");
}

/** Holds back what one element would fetch; `handlers` drops event-handler attributes too. */
function holdElement(el: Element, base: string, handlers: boolean): void {
  const tag = el.localName;
  const svg = el.namespaceURI === "http://www.w3.org/2000/svg";
  const attrs = el.attributes;
  for (let i = attrs.length - 1; i >= 0; i--) {
    const attr = attrs[i];
    const name = attr.name.toLowerCase();
    const value = attr.value;
    if (handlers && name.startsWith("on")) el.removeAttribute(attr.name);
    else if (DROPPED.has(name)) el.removeAttribute(attr.name);
    else if (name === "style") holdStyle(el, value);
    else if (FETCHING.has(name)) {
      if (isInline(value) && name !== "srcset") continue;
      if (name === "src" && tag === "img") {
        el.setAttribute(ORIGINAL + "src", resolveAddress(value, base));
        el.removeAttribute(attr.name);
      } else holdAttribute(el, attr.name, value);
    } else if (svg && (name === "href" || name === "xlink:href") && SVG_FETCHING.has(tag)) {
      if (value.trim().startsWith("#") || isInline(value)) continue;
      holdAttribute(el, attr.name, resolveAddress(value, base));
    } else if (value.includes("url(") && fetchesInCss(value)) {
      // SVG presentation attributes (fill, filter, mask, clip-path) take url() too.
      holdAttribute(el, attr.name, value);
    }
  }
}

/** The removed elements by lower-case name (SVG names keep their case in the tree); image inputs are matched apart. */
const REMOVED_NAMES = new Set(
  REMOVED.split(",")
    .filter((t) => !t.includes("["))
    .map((t) => t.toLowerCase()),
);

const isRemoved = (el: Element, name: string) =>
  REMOVED_NAMES.has(name) || (name === "input" && el.getAttribute("type")?.toLowerCase() === "image");

/** The element after `el` in document order within `root`, skipping el's subtree unless `descend`. */
function following(el: Element, root: Node, descend: boolean): Element | null {
  if (descend && el.firstElementChild) return el.firstElementChild;
  for (let at: Element = el; ; ) {
    if (at.nextElementSibling) return at.nextElementSibling;
    const parent = at.parentNode;
    if (!parent || parent === root || parent.nodeType !== Node.ELEMENT_NODE) return null;
    at = parent as Element;
  }
}

function isRemoteImage(el: Element): boolean {
  const tag = el.localName;
  if (tag !== "img" && tag !== "image" && tag !== "video" && tag !== "source" && tag !== "feImage") return false;
  const address = el.getAttribute("original-src") ?? el.getAttribute("original-href") ?? el.getAttribute("original-poster") ?? el.getAttribute("original-srcset");
  return address !== null && !isCid(address);
}

/**
 * One walk over the tree: removes what never survives, unwraps forms (their
 * content stays: losing the text of a mail wrapped in a form would be worse),
 * holds back what each remaining element fetches (`hold`, when the caller has
 * not done so already) and tells whether a remote image waits.
 */
function sweep(root: Element | DocumentFragment, hold: ((el: Element) => void) | null): boolean {
  let images = false;
  const keep = (el: Element) => {
    hold?.(el);
    images ||= isRemoteImage(el);
  };
  if (root instanceof Element) keep(root);
  let el = root.firstElementChild;
  while (el) {
    const name = el.localName.toLowerCase();
    if (isRemoved(el, name)) {
      const next = following(el, root, false);
      el.remove();
      el = next;
    } else if (name === "form") {
      const next = el.firstElementChild ?? following(el, root, false);
      el.replaceWith(...Array.from(el.childNodes));
      el = next;
    } else {
      keep(el);
      el = following(el, root, true);
    }
  }
  return images;
}

/** An untrusted document: parsed inert (no script, no fetch) and held back; shown only in a sandboxed frame. */
export function prepareUntrusted(html: string, base: string = location.href): PreparedBody {
  const doc = new DOMParser().parseFromString(html, "text/html");
  const root = doc.body;
  const hasImages = sweep(root, (el) => holdElement(el, base, true));
  return { root, hasImages };
}

let purifier: DOMPurify | null = null;
let purifyBase = "";

/**
 * A body the back end made itself, shown in the page: DOMPurify once more
 * (its own instance, so the compose window's use is untouched), with the
 * same hold-back applied to every element it keeps.
 */
export function prepareTrusted(html: string, base: string = location.href): PreparedBody {
  if (!purifier) {
    purifier = createDOMPurify(window);
    purifier.addHook("afterSanitizeAttributes", (node) => {
      if (node.nodeType === 1) holdElement(node as Element, purifyBase, false);
    });
  }
  purifyBase = base;
  const root =
    purifier.sanitize(html, {
      RETURN_DOM_FRAGMENT: true,
      FORBID_TAGS: REMOVED.split(",").filter((t) => !t.includes("[")).concat(["form"]),
      FORBID_ATTR: [...DROPPED],
      KEEP_CONTENT: true,
    }) ?? document.createDocumentFragment();
  // The hook has held every element back; image inputs and forms (their
  // content stays) go as for untrusted bodies.
  return { root, hasImages: sweep(root, null) };
}

export function prepareBody(html: string, trusted: boolean, base?: string): PreparedBody {
  return trusted ? prepareTrusted(html, base) : prepareUntrusted(html, base);
}
