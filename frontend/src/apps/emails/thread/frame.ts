import { isOpenableLink } from "../../../util/links";
import { applyState, fillCid, framePolicy, frameDocument, INJECT_CSS, setQuotes, type BodyState, type CidImage, type HeldItem, type RenderHooks } from "./render";
import { log } from "../../../util/log";

// An untrusted body's frame: sandboxed without scripts, forms, popups or
// navigation. Everything active is the page's: it puts the body in, listens
// for keys and clicks on the frame's window, measures the content and sets
// the dark class. A wider policy (images allowed) needs a new document, since
// a policy given in a document can only ever narrow.
//
// WebKit runs no listener in a frame without scripts, not even the page's:
// there its links reach the desktop shell's navigation policy, which opens
// them in the browser, and a link within the body (about:srcdoc#name) scrolls
// natively. The controls for what the body holds are the page's, outside it.

export const FRAME_SANDBOX = "allow-same-origin";
export const FALLBACK_HEIGHT = 500;

export interface FrameHandlers extends RenderHooks {
  /** A key pressed while the frame has the focus. */
  key(event: KeyboardEvent): void;
  /** A link's address, clicked with any button. */
  link(href: string): void;
  trackers(count: number): void;
  /** What the shown body holds until the user allows it, in document order. */
  held(items: HeldItem[]): void;
  /** How many quotes the shown body folds. */
  quotes(count: number): void;
}

/**
 * What the browser follows on a click: an HTML or SVG link or an image map's
 * area. Such an element without an address navigates nowhere.
 */
const NAVIGATING = "a, area";

/** The element a click would follow, if the event hit one. */
function clickedNavigator(event: Event): Element | null {
  const target = event.target as Element | null;
  return target && typeof target.closest === "function" ? target.closest(NAVIGATING) : null;
}

/** The address of a clicked link, if the event hit one (HTML, SVG or an image map's area). */
export function clickedLink(event: Event): string | null {
  const el = clickedNavigator(event);
  if (!el) return null;
  return el.getAttribute("href") ?? el.getAttributeNS("http://www.w3.org/1999/xlink", "href");
}

/**
 * Link clicks never navigate the document that shows a body: every click and
 * middle click on whatever the browser would follow is stopped here, and
 * only a web or mail address is handed on.
 */
export function interceptLinks(target: Document | Element, open: (href: string) => void): () => void {
  const onClick = (event: Event) => {
    if (!clickedNavigator(event)) return;
    event.preventDefault();
    const href = clickedLink(event);
    const button = (event as MouseEvent).button ?? 0;
    if (href === null || (event.type !== "click" && button !== 1)) return;
    const fragment = FRAGMENT.exec(href.trim());
    if (fragment) {
      if (event.type === "click") fragmentTarget(target, fragment[1])?.scrollIntoView({ block: "start" });
      return;
    }
    if (isOpenableLink(href)) open(href);
  };
  target.addEventListener("click", onClick, true);
  target.addEventListener("auxclick", onClick, true);
  return () => {
    target.removeEventListener("click", onClick, true);
    target.removeEventListener("auxclick", onClick, true);
  };
}

/** A link within the body: "#name", or as a frame's links are rewritten to scroll natively in WebKit. */
const FRAGMENT = /^(?:about:srcdoc)?#(.*)$/s;

/** What a link to "#name" scrolls to within `root`: the element of that id, else the anchor of that name. */
export function fragmentTarget(root: Document | Element, fragment: string): Element | null {
  let name = fragment;
  try {
    name = decodeURIComponent(fragment);
  } catch {
    // A stray % stays as written.
  }
  if (name === "") return null;
  const quoted = CSS.escape(name);
  return root.querySelector(`[id="${quoted}"]`) ?? root.querySelector(`a[name="${quoted}"]`);
}

let injectCss: Promise<string | null> | null = null;

/** The frames' style sheet, fetched once for all of them; null (each frame links it) when that fails. */
export function frameStyleSheet(): Promise<string | null> {
  injectCss ??= fetch(INJECT_CSS)
    .then((resp) => (resp.ok ? resp.text() : null))
    .catch((error: unknown) => {
      log.warn("Could not load the message style sheet, frames link it", error);
      return null;
    });
  return injectCss;
}

export class MessageFrame {
  private rendering = 0;
  private policy = "";
  private loaded = false;
  private cleanup: Array<() => void> = [];
  private pendingMeasure = 0;
  private dark = false;
  private observer: ResizeObserver | null = null;

  constructor(
    readonly frame: HTMLIFrameElement,
    private readonly base: string,
    private readonly handlers: FrameHandlers,
  ) {
    frame.setAttribute("sandbox", FRAME_SANDBOX);
    frame.addEventListener("load", () => this.onLoad());
  }

  private root: Element | DocumentFragment | null = null;
  private state: BodyState | null = null;

  /** Shows the body under the state: in place when the policy stays, else in a new document. */
  render(root: Element | DocumentFragment, state: BodyState, dark: boolean): void {
    this.root = root;
    this.state = state;
    this.dark = dark;
    const policy = framePolicy(root, state, this.base);
    if (this.loaded && policy === this.policy && this.frame.contentDocument) {
      this.fill(this.frame.contentDocument);
      return;
    }
    this.policy = policy;
    this.loaded = false;
    this.teardown();
    const rendering = ++this.rendering;
    void frameStyleSheet().then((css) => {
      if (rendering === this.rendering && !this.disposed) this.frame.srcdoc = frameDocument(policy, this.dark, css);
    });
  }

  setDark(dark: boolean): void {
    this.dark = dark;
    this.frame.contentDocument?.documentElement.classList.toggle("dark", dark);
  }

  private disposed = false;

  dispose(): void {
    this.disposed = true;
    this.teardown();
    cancelAnimationFrame(this.pendingMeasure);
  }

  private teardown(): void {
    for (const undo of this.cleanup.splice(0)) undo();
  }

  private onLoad(): void {
    const doc = this.frame.contentDocument;
    const win = this.frame.contentWindow;
    // The first, empty about:blank load of a new frame is not ours.
    if (!doc || !win || this.loaded || !this.frame.srcdoc || !doc.querySelector('meta[http-equiv="Content-Security-Policy"]')) return;
    this.loaded = true;
    this.teardown();
    doc.documentElement.classList.toggle("dark", this.dark);
    const onKey = (event: Event) => this.handlers.key(event as KeyboardEvent);
    win.addEventListener("keydown", onKey);
    this.cleanup.push(() => win.removeEventListener("keydown", onKey));
    this.cleanup.push(interceptLinks(doc, (href) => this.handlers.link(href)));
    // Nothing in the frame may submit, even if a form slipped through.
    const onSubmit = (event: Event) => event.preventDefault();
    doc.addEventListener("submit", onSubmit, true);
    this.cleanup.push(() => doc.removeEventListener("submit", onSubmit, true));
    this.cleanup.push(() => this.waiting.clear());
    const observer = new ResizeObserver(() => this.measureSoon());
    observer.observe(doc.documentElement);
    this.observer = observer;
    this.cleanup.push(() => {
      observer.disconnect();
      this.observer = null;
    });
    this.fill(doc);
  }

  private waiting = new Map<string, Element[]>();
  private quotes: Element[] = [];

  /** An embedded image arrived: shown in place, in the document shown now. */
  showCid(address: string, image: CidImage): void {
    fillCid(this.waiting, address, image);
  }

  /** Shows or folds the body's quotes in place. */
  setQuotes(open: boolean): void {
    setQuotes(this.quotes, open);
    this.measureSoon();
  }

  private fill(doc: Document): void {
    if (!this.root || !this.state) return;
    const copy = doc.importNode(this.root, true);
    let body: HTMLElement;
    if (copy instanceof HTMLElement && copy.localName === "body") {
      body = copy;
    } else {
      body = doc.createElement("body");
      body.append(copy);
    }
    // A link with a target never reaches the shell's policy in WebKit: the
    // sandbox refuses it a new window or the top first, and it opens nowhere.
    for (const link of Array.from(body.querySelectorAll("a[target], area[target]"))) link.removeAttribute("target");
    // A link within the body resolves against the page's address, which the
    // frame may not load; against its own document it scrolls in place.
    for (const link of Array.from(body.querySelectorAll('a[href^="#"], area[href^="#"]'))) link.setAttribute("href", `about:srcdoc${link.getAttribute("href")}`);
    const { trackers, waiting, held, quotes } = applyState(body, this.state, this.handlers);
    this.waiting = waiting;
    this.quotes = quotes;
    if (this.observer) this.observer.unobserve(doc.body);
    doc.body.replaceWith(body);
    this.observer?.observe(body);
    this.handlers.trackers(trackers);
    this.handlers.held(held);
    this.handlers.quotes(quotes.length);
    this.measureSoon();
  }

  /** Reads and writes the height once per animation frame, however often the content changes size. */
  private measureSoon(): void {
    if (this.pendingMeasure) return;
    this.pendingMeasure = requestAnimationFrame(() => {
      this.pendingMeasure = 0;
      this.measure();
    });
  }

  private measure(): void {
    const doc = this.frame.contentDocument;
    if (!doc?.body) return;
    const height = doc.body.scrollHeight;
    if (height === 0) {
      log.warn("Could not get height of HTML iframe");
      this.frame.style.height = `${FALLBACK_HEIGHT}px`;
      this.frame.classList.add("sized");
      doc.documentElement.style.overflow = "auto";
      doc.body.style.overflow = "auto";
      return;
    }
    this.frame.style.height = `${height}px`;
    this.frame.classList.add("sized");
  }
}
