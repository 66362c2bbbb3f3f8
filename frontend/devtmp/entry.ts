export { prepareTrusted, prepareUntrusted, PURIFY_CONFIG } from "../src/apps/emails/thread/prepare";
export * as old from "./prepare-old";
export { newsletter } from "../bench/newsletter";
export { HOSTILE } from "../e2e/fixtures/hostile";
import createDOMPurify from "dompurify";
export const purify = createDOMPurify(window);
