import { useEffect, useState } from "react";
import { contactsStore, settingsStore } from "../../stores";
import type { Address } from "../../models/types";
import { avatarColour, initials } from "./display";
import { log } from "../../util/log";
import { base64ImageVerdict } from "./thread/imagesize";

// One look-up per e-mail address for the life of the page: the answer (a
// data URL, or null for none) is shared by every avatar of that address.
const lookups = new Map<string, Promise<string | null>>();
// The settled answers, read at render: an avatar mounted after its look-up
// shows the answer at once, without an effect and a second render.
const answers = new Map<string, string | null>();

/**
 * Image types only: any other content type would let the back end's bytes be
 * read as something else. The bytes must be a raster image within the pixel
 * bound (an avatar or an embedded part of a mail decodes without anyone's
 * consent: no SVG, nothing larger).
 */
export function imageUrl(contentType: string, data: string): string | null {
  if (!/^image\/[a-z0-9.+-]+$/i.test(contentType) || !base64ImageVerdict(data).show) return null;
  return `data:${contentType};base64,${data}`;
}

export function lookUpAvatar(email: string): Promise<string | null> {
  let found = lookups.get(email);
  if (!found) {
    found = contactsStore.getAvatar(email).then(
      (resp) => {
        if (!resp?.data) {
          log.info("No avatar found", email);
          return null;
        }
        log.info("Loaded avatar", email);
        return imageUrl(resp.contentType, resp.data);
      },
      (err) => {
        log.error("Avatar look-up failed", email, err);
        return null;
      },
    );
    found.then((url) => answers.set(email, url));
    lookups.set(email, found);
  }
  return found;
}

/** The longest a look-up waits for the frame that shows its avatar (a hidden page draws no frames). */
export const AFTER_PAINT_MAX_MS = 100;
let afterPaint: Array<() => void> | null = null;

/**
 * Runs `run` once the frame under way is painted: the look-ups of a column's
 * first items (a round trip each to the back end) would otherwise hold up the
 * paint that shows those items.
 */
function whenPainted(run: () => void): void {
  if (afterPaint === null) {
    const queue: Array<() => void> = (afterPaint = []);
    let done = false;
    const flush = () => {
      if (done) return;
      done = true;
      clearTimeout(bound);
      afterPaint = null;
      for (const f of queue) f();
    };
    const bound = setTimeout(flush, AFTER_PAINT_MAX_MS);
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(flush, 0));
  }
  afterPaint.push(run);
}

/**
 * A sender's picture, or a coloured round with their initials. The setting
 * is read at render: the board re-renders its columns when settings change,
 * and thousands of avatars each following the settings store would not pay.
 */
export function Avatar({ address, className = "" }: { address: Address; className?: string }) {
  const load = settingsStore.props.system.loadContactIcons;
  const email = address.email;
  const [image, setImage] = useState<{ email: string; url: string } | null>(null);
  const known = load && email ? answers.get(email) : undefined;
  useEffect(() => {
    if (!load || !email || answers.has(email)) return;
    let live = true;
    // Only an image changes what shows: thousands of items share a few
    // senders, and most have no picture.
    whenPainted(() => {
      if (live) void lookUpAvatar(email).then((url) => live && url !== null && setImage({ email, url }));
    });
    return () => {
      live = false;
    };
  }, [load, email]);

  const url = known ?? (load && image?.email === email ? image.url : null);
  if (url) return <img className={`avatar ${className}`} src={url} alt="" />;
  return (
    <span className={`avatar ${className}`} style={{ backgroundColor: avatarColour(email) }}>
      {initials(address)}
    </span>
  );
}
