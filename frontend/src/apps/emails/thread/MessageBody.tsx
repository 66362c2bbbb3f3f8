import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { EmailsService } from "../../../bridge/services";
import type { BodyPart } from "../../../models/types";
import { keyboard } from "../../../stores";
import { openLink } from "../../../util/links";
import { imageUrl } from "../Avatar";
import { interceptLinks, MessageFrame } from "./frame";
import { useNearViewport } from "./nearView";
import { prepareBody } from "./prepare";
import { applyState, fillCid, watchControls, type BodyState, type RenderHooks } from "./render";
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

export function MessageBody(props: MessageBodyProps) {
  const { body, trusted, showImages, showTrackers } = props;
  const holder = useRef<HTMLDivElement>(null);
  const near = useNearViewport(holder);
  // Prepared only once it nears the viewport: a long thread of big bodies
  // costs nothing for the messages nobody scrolls to.
  const prepared = useMemo(() => (near ? prepareBody(body, trusted) : null), [near, body, trusted]);
  const [shown, setShown] = useState<ReadonlySet<string>>(new Set());
  // Embedded images by address as they arrive: each is filled in where it is
  // shown (a newsletter's hundreds would otherwise each build the body
  // again), and a later build reads them here.
  const cid = useRef(new Map<string, string>());
  const waiting = useRef(new Map<string, Element[]>());
  // Quotes fold in place; a rebuilt document opens the same ones again.
  const openQuotes = useRef(new Set<number>());
  const requested = useRef(new Set<string>());
  const dark = usePrefersDark();

  const latest = useRef(props);
  latest.current = props;

  const hooks = useMemo<RenderHooks>(
    () => ({
      show: (item) => setShown((s) => new Set(s).add(item)),
      toggleQuote: (n, open) => {
        if (open) openQuotes.current.add(n);
        else openQuotes.current.delete(n);
      },
      wantCid: (address) => {
        if (requested.current.has(address)) return;
        requested.current.add(address);
        const { parts, account, folder, uid } = latest.current;
        const part = findCidPart(parts, address);
        if (!part) return;
        EmailsService.GetAccountFolderEmailsContentParts(account, folder, { [String(uid)]: part }).then(
          (resp) => {
            const got = resp[String(uid)];
            const url = got ? imageUrl(part.type || got.type, got.data) : null;
            if (!url) return;
            cid.current.set(address, url);
            fillCid(waiting.current, address, url);
            frame.current?.showCid(address, url);
          },
          (error: unknown) => log.error("Failed to load embedded image", address, error),
        );
      },
    }),
    [],
  );

  const state: BodyState = useMemo(
    () => ({ showImages, showTrackers, shown, openQuotes: openQuotes.current, cid: cid.current }),
    [showImages, showTrackers, shown],
  );

  // Trusted: the page's own block.
  const block = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = block.current;
    if (!trusted || !el) return;
    const undoLinks = interceptLinks(el, (href) => void openLink(href));
    const undoControls = watchControls(el);
    return () => {
      undoLinks();
      undoControls();
    };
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
    el.replaceChildren(copy);
    latest.current.onTrackers(result.trackers);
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
      {!prepared ? (
        <div className="message-frame-placeholder" />
      ) : trusted ? (
        <div className="message-html" ref={block} />
      ) : (
        <iframe className="message-frame" ref={frameEl} sandbox="allow-same-origin" title="Message" />
      )}
    </div>
  );
}
