// What the hostile-bodies bench runs in each engine: the page's own
// preparation and rendering of one body as the back end answered it (a
// trusted body into a block of the page, an untrusted one into its
// sandboxed frame, sized), timed by a heartbeat of zero-delay timers: the
// longest gap between two of them is the longest task, layout and paint
// included. A body shown as the notice then has its source opened, timed
// the same way.

import { MessageFrame } from "../src/apps/emails/thread/frame";
import { prepareBody } from "../src/apps/emails/thread/prepare";
import { applyState, type BodyState, type RenderHooks } from "../src/apps/emails/thread/render";

export interface Figures {
  /** The longest task from the body's arrival until the view is sized and at rest. */
  longestMs: number;
  /** From the body's arrival until it is sized. */
  openMs: number;
  /** Shown as the notice: the longest task of opening its source. */
  sourceMs: number | null;
  notice: boolean;
  height: number;
}

const STATE: BodyState = { showImages: false, showTrackers: false, shown: new Set(), quotesOpen: false, cid: new Map() };
const HOOKS: RenderHooks = { wantCid() {} };

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const frame = () => new Promise((r) => requestAnimationFrame(() => r(null)));

function heartbeat() {
  let last = performance.now();
  let longest = 0;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  return {
    reset() {
      longest = 0;
      last = performance.now();
    },
    read: () => Math.max(longest, performance.now() - last),
  };
}

/** Two frames and then a quiet spell: what the body set going (animations, late layout) is inside the figure. */
async function settle(): Promise<void> {
  await frame();
  await frame();
  await sleep(400);
}

export async function run(data: string, trusted: boolean): Promise<Figures> {
  const beat = heartbeat();
  await sleep(200);
  const host = document.getElementById("host")!;
  let shown: Document = document;
  let height = 0;
  beat.reset();
  const start = performance.now();
  if (trusted) {
    // As the message view does it: prepared, copied, the state applied, put in.
    const prepared = prepareBody(data, true);
    const block = document.createElement("div");
    block.className = "message-html";
    host.append(block);
    const holder = document.createElement("div");
    holder.append(document.importNode(prepared.root, true));
    applyState(holder, STATE, HOOKS);
    while (holder.firstChild) block.append(holder.firstChild);
    await frame();
    height = block.offsetHeight;
  } else {
    const prepared = prepareBody(data, false);
    const iframe = document.createElement("iframe");
    iframe.className = "message-frame";
    iframe.style.cssText = "width:100%;border:0";
    host.append(iframe);
    const mf = new MessageFrame(iframe, location.href, { ...HOOKS, key() {}, link() {}, trackers() {}, held() {}, quotes() {} });
    mf.render(prepared.root, STATE, false);
    while (!iframe.classList.contains("sized")) await frame();
    shown = iframe.contentDocument!;
    height = iframe.offsetHeight;
  }
  const openMs = performance.now() - start;
  await settle();
  const longestMs = beat.read();

  const details = shown.querySelector("details");
  const notice = trusted && /too complex to display/.test(data);
  let sourceMs: number | null = null;
  if (notice && details) {
    beat.reset();
    details.open = true;
    await settle();
    sourceMs = beat.read();
  }
  return { longestMs, openMs, sourceMs, notice, height };
}
