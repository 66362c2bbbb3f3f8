import { AppService } from "../bridge/services";
import { log } from "./log";

// Pages of the maker's site (and one provider help page) that the views link
// to; they open in the user's browser, never inside the page.
export const SUPPORT_URL = "https://morvane.app/support";
export const PRIVACY_URL = "https://morvane.app/privacy";
export const PROVIDERS_HELP_URL = "https://morvane.app/docs/providers";
export const PROVIDERS_ADVANCED_URL = `${PROVIDERS_HELP_URL}#advanced-settings`;
export const APPLE_APP_PASSWORD_URL = "https://support.apple.com/en-us/102654";

const OPENABLE = new Set(["http:", "https:", "mailto:"]);

/** Only web and mail addresses go to the user's default program; a file or custom scheme could start anything. */
export function isOpenableLink(url: string): boolean {
  try {
    return OPENABLE.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

/** Opens an address in the user's default browser through the back end; a failure is only logged. */
export async function openLink(url: string): Promise<void> {
  if (!isOpenableLink(url)) {
    log.error("[links] refused to open a link that is not http, https or mailto:", url);
    return;
  }
  try {
    await AppService.OpenLink(url);
  } catch (err) {
    log.error("[links] failed to open link", err instanceof Error ? err.message : err);
  }
}
