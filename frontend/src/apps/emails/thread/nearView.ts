import { useEffect, useState } from "react";

// When a message body is built: once it nears the visible part of the thread
// panel. Building is what costs (a parse, a frame, its layout), so a body the
// panel only scrolls past is never built: the smooth scroll to the newest
// message on opening passes every message above it, and a quick scroll by the
// user passes many.

/** The thread panel's scrolling element. */
export const SCROLLER = ".thread-content";
/** Bodies are built this far ahead of the visible part of the panel. */
export const NEAR_VIEWPORT = "500px 0px";
/** While the user scrolls, how long a body must stay near the view before it is built. */
export const NEAR_SETTLE_MS = 100;
/** The opening scroll ends by then even when the browser reports no end. */
const OPENING_SCROLL_MAX_MS = 2000;
/** Frames without movement after which the opening scroll counts as ended. */
const STILL_FRAMES = 5;

interface OpeningScroll {
  /** The message scrolled to: its body is built at once. */
  target: Element;
  /** Settles when the scroll has ended. */
  done: Promise<void>;
}

const opening = new WeakMap<Element, OpeningScroll>();
const lastScroll = new WeakMap<Element, number>();

function watchScrolls(scroller: Element): void {
  if (lastScroll.has(scroller)) return;
  lastScroll.set(scroller, 0);
  scroller.addEventListener("scroll", () => lastScroll.set(scroller, performance.now()), { passive: true });
}

/**
 * Scrolls the panel smoothly to a message it has just shown; the bodies it
 * passes are not built. The message's own body is built on the way and
 * grows from its placeholder's height: the scroll is aimed again then, so
 * that it still ends with the message at the top.
 */
export function scrollToOnOpening(target: HTMLElement): void {
  const aim = () => target.scrollIntoView({ behavior: "smooth", block: "start" });
  aim();
  const scroller = target.closest(SCROLLER);
  if (!scroller) return;
  watchScrolls(scroller);
  let height = target.getBoundingClientRect().height;
  const resized = new ResizeObserver(() => {
    const now = target.getBoundingClientRect().height;
    if (now === height) return;
    height = now;
    aim();
  });
  resized.observe(target);
  const done = new Promise<void>((resolve) => {
    const end = () => {
      clearTimeout(timer);
      resized.disconnect();
      scroller.removeEventListener("scrollend", end);
      if (opening.get(scroller)?.done === done) opening.delete(scroller);
      resolve();
    };
    const timer = window.setTimeout(end, OPENING_SCROLL_MAX_MS);
    scroller.addEventListener("scrollend", end);
    // A scroll aimed again where it already is reports no end: the panel
    // standing still for a few frames ends it too.
    let last = scroller.scrollTop;
    let still = 0;
    const watch = () => {
      if (opening.get(scroller)?.done !== done) return;
      const top = scroller.scrollTop;
      still = top === last ? still + 1 : 0;
      last = top;
      if (still >= STILL_FRAMES) end();
      else requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  });
  opening.set(scroller, { target, done });
}

/**
 * Whether the element has come near the view. At once when the panel rests;
 * while the opening scroll runs only for the message it goes to, the others
 * when it has ended and they are near then; while the user scrolls, once the
 * element stays near a moment.
 */
export function useNearViewport(ref: React.RefObject<HTMLElement | null>): boolean {
  const [near, setNear] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (near || !el) return;
    const scroller = el.closest(SCROLLER);
    if (scroller) watchScrolls(scroller);
    let intersecting = false;
    let timer = 0;
    let waiting = false;
    let gone = false;
    const decide = () => {
      if (gone) return;
      // The message the opening scroll goes to is built on its way there.
      const scroll = scroller ? opening.get(scroller) : undefined;
      if (scroll?.target.contains(el)) {
        setNear(true);
        return;
      }
      if (!intersecting) {
        clearTimeout(timer);
        timer = 0;
        return;
      }
      if (scroll) {
        if (waiting) return;
        waiting = true;
        void scroll.done.then(() => {
          waiting = false;
          // Near where the scroll came to rest: built at once.
          if (scroller && opening.has(scroller)) decide();
          else if (intersecting && !gone) setNear(true);
        });
        return;
      }
      const resting = !scroller || performance.now() - (lastScroll.get(scroller) ?? 0) >= NEAR_SETTLE_MS;
      if (resting) setNear(true);
      else if (!timer) timer = window.setTimeout(() => intersecting && !gone && setNear(true), NEAR_SETTLE_MS);
    };
    const observer = new IntersectionObserver(
      (entries) => {
        intersecting = entries[entries.length - 1].isIntersecting;
        decide();
      },
      { rootMargin: NEAR_VIEWPORT },
    );
    observer.observe(el);
    return () => {
      gone = true;
      clearTimeout(timer);
      observer.disconnect();
    };
  }, [near, ref]);
  return near;
}
