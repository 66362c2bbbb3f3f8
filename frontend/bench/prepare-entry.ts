// What the preparation benchmark runs inside Chromium: the preparation of
// untrusted and trusted bodies, and DOMPurify alone under the trusted pass's
// settings (no hooks), beside a bare DOMParser parse of the same text.
import createDOMPurify from "dompurify";
import { PURIFY_CONFIG } from "../src/apps/emails/thread/prepare";

export { prepareTrusted, prepareUntrusted } from "../src/apps/emails/thread/prepare";
export { newsletter } from "./newsletter";

const bare = createDOMPurify(window);
export const purifyAlone = (html: string) => bare.sanitize(html, PURIFY_CONFIG);
