// When a bench's page first shows threads, told by the page itself.

export const FIRST_THREADS_SHOWN = "bench: first threads shown";

/**
 * Run in the page before its own script (addInitScript; it must use nothing
 * from outside itself): once an element matching the selector is in the top
 * document, logs FIRST_THREADS_SHOWN with the wall and the page's clock
 * after the frame that shows it, its layout and paint. A console line, not
 * a poll: Playwright's waits poll with a back-off that grows to 500 ms and
 * run its injected script in the page during the load being timed.
 */
export function watchFirstThreads(selector: string): void {
  if (window !== window.top) return;
  const log = console.log.bind(console);
  const shown = new MutationObserver(() => {
    if (!document.querySelector(selector)) return;
    shown.disconnect();
    requestAnimationFrame(() => setTimeout(() => log(`bench: first threads shown ${Date.now()} ${performance.now()}`), 0));
  });
  shown.observe(document, { childList: true, subtree: true });
}

/** The wall time (Unix ms) and the page's time (performance.now) of a FIRST_THREADS_SHOWN line, or null for another line. */
export function firstThreadsShown(text: string): { wall: number; page: number } | null {
  if (!text.startsWith(`${FIRST_THREADS_SHOWN} `)) return null;
  const [wall, page] = text.slice(FIRST_THREADS_SHOWN.length + 1).split(" ").map(Number);
  return { wall, page };
}
