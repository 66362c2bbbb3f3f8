// What the preparation benchmark runs inside Chromium: the preparation of
// untrusted and trusted bodies beside a bare DOMParser parse of the same text.
export { prepareTrusted, prepareUntrusted } from "../src/apps/emails/thread/prepare";
export { newsletter } from "./newsletter";
