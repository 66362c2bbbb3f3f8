import { beforeEach, describe, expect, it, vi } from "vitest";
import { trackEvent } from "./analytics";
import { settingsStore } from "../stores";
import { connectMock } from "../testing/page";
import type { MockBackend } from "../mock/backend";

let backend: MockBackend;
beforeEach(async () => {
  backend = connectMock();
  await settingsStore.getSettings();
});

describe("trackEvent", () => {
  it("sends the event with the browser's user agent and screen size", async () => {
    await trackEvent("EmailsAppMounted");
    await trackEvent("AddColumn", { extra: 1 });
    expect(backend.callsOf("AppService.TrackAnalytics").map((c) => c.args)).toEqual([
      ["EmailsAppMounted", { userAgent: navigator.userAgent, screenHeight: screen.height, screenWidth: screen.width }],
      ["AddColumn", { userAgent: navigator.userAgent, screenHeight: screen.height, screenWidth: screen.width, extra: 1 }],
    ]);
  });

  it("sends nothing while the user does not share analytics", async () => {
    settingsStore.props.system.shareCrashAnalytics = false;
    await trackEvent("EmailsAppMounted");
    expect(backend.callsOf("AppService.TrackAnalytics")).toEqual([]);
  });

  it("logs and swallows a failure", async () => {
    const error = vi.spyOn(console, "error");
    backend.fail("AppService.TrackAnalytics", { message: "backend down" });
    await expect(trackEvent("SendEmail")).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith("[analytics] failed to send event", expect.objectContaining({ message: "backend down" }));
  });
});
