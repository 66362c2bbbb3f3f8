import { AppService } from "../bridge/services";
import { settingsStore } from "../stores";
import { log } from "./log";

/**
 * Sends a usage event with the browser's user agent and screen size, only
 * while the user shares crash reports and analytics. A failure is logged and
 * swallowed: usage events never disturb the views.
 */
export async function trackEvent(name: string, extra: Record<string, unknown> = {}): Promise<void> {
  if (!settingsStore.props.system.shareCrashAnalytics) return;
  const data = {
    userAgent: navigator.userAgent,
    screenHeight: window.screen.height,
    screenWidth: window.screen.width,
    ...extra,
  };
  try {
    await AppService.TrackAnalytics(name, data);
  } catch (err) {
    log.error("[analytics] failed to send event", err);
  }
}
