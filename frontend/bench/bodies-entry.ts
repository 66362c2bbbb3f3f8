// What the hostile-bodies bench runs in each engine: the page's own
// preparation and rendering of one body as the back end answered it (a
// trusted body into a block of the page, an untrusted one into its
// sandboxed frame, sized), timed by a heartbeat of zero-delay timers: the
// longest gap between two of them is the longest task, layout and paint
// included. The embedded ("cid:") images a body asks for all arrive
// together once it is shown, the worst case, and the figures run until
// the last is filled in.

import { MessageFrame } from "../src/apps/emails/thread/frame";
import { prepareBody } from "../src/apps/emails/thread/prepare";
import { applyState, fillCid, type BodyState, type HeldItem, type RenderHooks } from "../src/apps/emails/thread/render";

export interface Figures {
  /** The longest task from the body's arrival until the view is sized and at rest. */
  longestMs: number;
  /** From the body's arrival until it is sized. */
  openMs: number;
  /** Refused and shown as its source in preformatted text. */
  notice: boolean;
  /** Embedded images filled in. */
  cid: number;
  height: number;
}

const STATE: BodyState = { showImages: false, showTrackers: false, shown: new Set(), quotesOpen: false, cid: new Map() };

/** A photograph-like image of 200 by 150 (noise: it compresses as photographs do), as a data address. */
function photo(): string {
  const canvas = document.createElement("canvas");
  canvas.width = 200;
  canvas.height = 150;
  const ctx = canvas.getContext("2d")!;
  const data = ctx.createImageData(200, 150);
  let a = 7;
  for (let i = 0; i < data.data.length; i++) data.data[i] = i % 4 === 3 ? 255 : (a = (a * 1103515245 + 12345) >>> 0) >>> 24;
  ctx.putImageData(data, 0, 0);
  return canvas.toDataURL("image/png");
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const CONSENT_SETTLE_MS = 30_000;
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

/** Every held item shown, as the page's controls show them one by one. */
const consented = (held: HeldItem[]): BodyState => ({ ...STATE, shown: new Set(held.map((h) => h.item)) });

export async function run(data: string, trusted: boolean, consent = false): Promise<Figures> {
  const wanted: string[] = [];
  const HOOKS: RenderHooks = { wantCid: (address) => wanted.push(address) };
  const image = { url: /cid:/i.test(data) ? photo() : "" };
  const beat = heartbeat();
  await sleep(200);
  const host = document.getElementById("host")!;
  let shown: Document = document;
  let height = 0;
  let arrive: (address: string) => void = () => {};
  // What the user allows after the body is shown (consent); resolves once it is in.
  let allow: () => Promise<void> = async () => {};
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
    const result = applyState(holder, STATE, HOOKS);
    while (holder.firstChild) block.append(holder.firstChild);
    await frame();
    height = block.offsetHeight;
    arrive = (address) => fillCid(result.waiting, address, image);
    allow = async () => {
      const again = document.createElement("div");
      again.append(document.importNode(prepared.root, true));
      applyState(again, consented(result.held), HOOKS);
      block.replaceChildren(...Array.from(again.childNodes));
      await frame();
    };
  } else {
    const prepared = prepareBody(data, false);
    const iframe = document.createElement("iframe");
    iframe.className = "message-frame";
    iframe.style.cssText = "width:100%;border:0";
    host.append(iframe);
    let held: HeldItem[] = [];
    const mf = new MessageFrame(iframe, location.href, { ...HOOKS, key() {}, link() {}, trackers() {}, held: (items) => (held = items), quotes() {} });
    mf.render(prepared.root, STATE, false);
    while (!iframe.classList.contains("sized")) await frame();
    shown = iframe.contentDocument!;
    height = iframe.offsetHeight;
    arrive = (address) => mf.showCid(address, image);
    allow = async () => {
      if (held.length === 0) return;
      // In place, or in a new document when the policy widens: either way the list of held items empties.
      mf.render(prepared.root, consented(held), false);
      for (let waited = 0; held.length > 0 && waited < 30_000; waited += 16) await frame();
      shown = iframe.contentDocument!;
    };
  }
  const openMs = performance.now() - start;
  await settle();
  // Every embedded image at once, then until the last is in.
  for (const address of new Set(wanted)) arrive(address);
  const filled = () => shown.querySelectorAll('img[src^="data:"]').length;
  for (let waited = 0; filled() < wanted.length && waited < 30_000; waited += 50) await sleep(50);
  if (wanted.length > 0) await settle();
  if (consent) {
    await allow();
    await settle();
    // A shown image decodes and paints off the page's main thread: its
    // memory comes in the seconds after (a 20,000 x 20,000 PNG took either
    // engine to about 500 MB in 5 s and past 1.6 GB in 30 s).
    await sleep(CONSENT_SETTLE_MS);
  }
  const longestMs = beat.read();
  const notice = trusted && /too complex to display/.test(data);
  return { longestMs, openMs, notice, height, cid: filled() };
}
