import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { EmailsService } from "../../../bridge/services";
import type { BodyPart } from "../../../models/types";
import { keyboard } from "../../../stores";
import { openLink } from "../../../util/links";
import { imageUrl } from "../Avatar";
import { interceptLinks, MessageFrame } from "./frame";
import { useNearViewport } from "./nearView";
import { prepareBody } from "./prepare";
import { base64ImageVerdict } from "./imagesize";
import { applyState, fillCid, setQuotes, type BodyState, type CidImage, type HeldItem, type RenderHooks } from "./render";
import { log } from "../../../util/log";

export interface MessageBodyProps {
  body: string;
  trusted: boolean;
  parts: BodyPart[];
  account: string;
  folder: string;
  uid: number;
  showImages: boolean;
  showTrackers: boolean;
  /** The first sender in long form; empty when the message has none. */
  senderText: string;
  onShowImages: () => void;
  onAlwaysShowImages: () => void;
  onTrackers: (count: number) => void;
}

/** The key listener of the main window, when the keyboard code has installed one. */
export function forwardKey(event: KeyboardEvent): void {
  const handler = (keyboard as unknown as { handleKeyboardEvents?: (e: KeyboardEvent) => void }).handleKeyboardEvents;
  handler?.call(keyboard, event);
}

/**
 * The part a "cid:" address names. The address is URL-encoded and names the
 * Content-ID without its angle brackets, though some mailers keep them.
 */
export function findCidPart(parts: readonly BodyPart[], address: string): BodyPart | null {
  let id = address.trim().replace(/^cid:/i, "");
  try {
    id = decodeURIComponent(id);
  } catch {
    // A stray % stays as written.
  }
  const bare = (s: string) => s.trim().replace(/^<(.*)>$/, "$1");
  id = bare(id);
  if (!id) return null;
  return parts.find((p) => p.contentID && bare(p.contentID) === id) ?? null;
}

export function usePrefersDark(): boolean {
  const query = useMemo(() => window.matchMedia("(prefers-color-scheme: dark)"), []);
  const [dark, setDark] = useState(query.matches);
  useEffect(() => {
    const onChange = () => setDark(query.matches);
    query.addEventListener("change", onChange);
    onChange();
    return () => query.removeEventListener("change", onChange);
  }, [query]);
  return dark;
}

/**
 * The most held items listed one by one; past them, "show images" above
 * shows them all (a newsletter's hundreds of buttons would bury the body).
 */
export const MAX_LISTED = 50;

/**
 * A message body, with the controls for what it holds back drawn by the page
 * outside it: above it one per held image or style, below it one for its
 * quotes. Nothing of the body's markup or styles reaches them, so no mail
 * can hide, move or cover them to turn a click into consent.
 */
export function MessageBody(props: MessageBodyProps) {
  const { body, trusted, showImages, showTrackers } = props;
  const holder = useRef<HTMLDivElement>(null);
  const near = useNearViewport(holder);
  // Prepared only once it nears the viewport: a long thread of big bodies
  // costs nothing for the messages nobody scrolls to.
  const prepared = useMemo(() => (near ? prepareBody(body, trusted) : null), [near, body, trusted]);
  const [shown, setShown] = useState<ReadonlySet<string>>(new Set());
  const show = (item: string) => setShown((s) => new Set(s).add(item));
  // What the shown body holds, for the page's own controls.
  const [held, setHeld] = useState<HeldItem[]>([]);
  const [quoteCount, setQuoteCount] = useState(0);
  // Embedded images by address as they arrive: each is filled in where it is
  // shown (a newsletter's hundreds would otherwise each build the body
  // again), and a later build reads them here.
  const cid = useRef(new Map<string, CidImage>());
  const waiting = useRef(new Map<string, Element[]>());
  // Quotes fold in place; a rebuilt document opens them as they were.
  const [quotesOpen, setQuotesOpen] = useState(false);
  const quotesOpenNow = useRef(false);
  const blockQuotes = useRef<Element[]>([]);
  const requested = useRef(new Set<string>());
  const dark = usePrefersDark();

  const latest = useRef(props);
  latest.current = props;

  const hooks = useMemo<RenderHooks>(
    () => ({
      wantCid: (address) => {
        if (requested.current.has(address)) return;
        requested.current.add(address);
        const { parts, account, folder, uid } = latest.current;
        const part = findCidPart(parts, address);
        if (!part) return;
        EmailsService.GetAccountFolderEmailsContentParts(account, folder, { [String(uid)]: part }).then(
          (resp) => {
            const got = resp[String(uid)];
            if (!got) return;
            const verdict = base64ImageVerdict(got.data);
            const url = verdict.show ? imageUrl(part.type || got.type, got.data) : null;
            if (verdict.show && !url) return;
            const image: CidImage = url ? { url } : { refused: verdict.show ? "" : verdict.why };
            cid.current.set(address, image);
            fillCid(waiting.current, address, image);
            frame.current?.showCid(address, image);
          },
          (error: unknown) => log.error("Failed to load embedded image", address, error),
        );
      },
    }),
    [],
  );

  const toggleQuotes = () => {
    const open = !quotesOpenNow.current;
    quotesOpenNow.current = open;
    setQuotesOpen(open);
    setQuotes(blockQuotes.current, open);
    frame.current?.setQuotes(open);
  };

  const state: BodyState = useMemo(
    () => ({ showImages, showTrackers, shown, quotesOpen: quotesOpenNow.current, cid: cid.current }),
    [showImages, showTrackers, shown],
  );

  // Trusted: the page's own block.
  const block = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = block.current;
    if (!trusted || !el) return;
    return interceptLinks(el, (href) => void openLink(href));
    // the block exists once the body is prepared
  }, [trusted, prepared !== null]);
  useLayoutEffect(() => {
    const el = block.current;
    if (!trusted || !el || !prepared) return;
    // Built apart and moved in as one fragment: a body of 100,000 quotes has
    // more nodes than a call can take as arguments.
    const copy = document.createDocumentFragment();
    copy.append(document.importNode(prepared.root, true));
    const result = applyState(copy, state, hooks);
    waiting.current = result.waiting;
    blockQuotes.current = result.quotes;
    el.replaceChildren(copy);
    latest.current.onTrackers(result.trackers);
    setHeld(result.held);
    setQuoteCount(result.quotes.length);
  }, [trusted, prepared, state, hooks]);

  // Untrusted: a sandboxed frame, made once it nears the viewport.
  const frameEl = useRef<HTMLIFrameElement>(null);
  const frame = useRef<MessageFrame | null>(null);
  useEffect(() => {
    const el = frameEl.current;
    if (trusted || !prepared || !el) return;
    const mf = new MessageFrame(el, location.href, {
      ...hooks,
      key: forwardKey,
      link: (href) => void openLink(href),
      trackers: (n) => latest.current.onTrackers(n),
      held: (items) => setHeld(items),
      quotes: (count) => setQuoteCount(count),
    });
    frame.current = mf;
    return () => {
      mf.dispose();
      frame.current = null;
    };
  }, [trusted, prepared !== null, hooks]);
  useEffect(() => {
    if (prepared) frame.current?.render(prepared.root, state, dark);
    // dark is applied live below; a rebuild picks it up
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [prepared, state, near, trusted]);
  useEffect(() => frame.current?.setDark(dark), [dark]);

  return (
    <div className="message-body" ref={holder}>
      {prepared?.hasImages && !showImages && (
        <div className="remote-images-notice">
          Remote images are not displayed by default:{" "}
          <a className="show-images" onClick={props.onShowImages}>
            show images
          </a>
          {props.senderText && (
            <>
              {" or "}
              <a className="always-show-images" onClick={props.onAlwaysShowImages}>
                always show images from {props.senderText}
              </a>
            </>
          )}
          .
        </div>
      )}
      {held.length > 0 && (
        <div className="held-controls">
          {held.slice(0, MAX_LISTED).map((h) => (
            <button key={h.item} type="button" className="show-image-button" onClick={() => show(h.item)}>
              {h.label}
            </button>
          ))}
          {held.length > MAX_LISTED && <span className="held-more">and {held.length - MAX_LISTED} more</span>}
        </div>
      )}
      {!prepared ? (
        <div className="message-frame-placeholder" />
      ) : trusted ? (
        <div className="message-html" ref={block} />
      ) : (
        <iframe className="message-frame" ref={frameEl} sandbox="allow-same-origin" title="Message" />
      )}
      {quoteCount > 0 && (
        <button type="button" className="show-quote-button" onClick={toggleQuotes}>
          {quotesOpen ? "Hide quote" : "Show quote"}
        </button>
      )}
    </div>
  );
}
