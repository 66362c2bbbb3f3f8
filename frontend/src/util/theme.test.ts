import { describe, expect, it, vi } from "vitest";
import { applyTheme } from "./theme";
import { Settings } from "../models/types";

function fakeWindow(search: string, media: { matches: boolean; addEventListener?: unknown } | null) {
  const body = { className: "" };
  const listeners: Array<() => void> = [];
  const list = media && {
    get matches() {
      return media.matches;
    },
    addEventListener: media.addEventListener === undefined ? (_: string, l: () => void) => listeners.push(l) : media.addEventListener,
  };
  const win = { location: { search }, document: { body }, matchMedia: vi.fn(() => list) } as unknown as Window;
  return { win, body, listeners, media };
}

describe("applyTheme", () => {
  it("themes the body for the system's scheme with the OS class, and follows changes", () => {
    const media = { matches: false };
    const { win, body, listeners } = fakeWindow("?app=emails&os=windows", media);
    const settings = Settings.createFrom({ system: { theme: { dark: "", light: "theme-default-light" } } });
    applyTheme(settings, win);
    expect(body.className).toBe("theme-default-light os-windows");
    media.matches = true;
    listeners.forEach((l) => l());
    expect(body.className).toBe("theme-default-dark os-windows");

    // A later call repaints with the new settings and adds no second listener.
    applyTheme(Settings.createFrom({ system: { theme: { dark: "theme-default", light: "" } } }), win);
    expect(body.className).toBe("theme-default os-windows");
    expect(listeners).toHaveLength(1);
    media.matches = false;
    listeners.forEach((l) => l());
    expect(body.className).toBe("theme-default os-windows");
  });

  it("warns when the browser cannot report scheme changes", () => {
    const warn = vi.spyOn(console, "warn");
    const { win, body } = fakeWindow("?app=emails", { matches: true, addEventListener: null });
    applyTheme(Settings.createFrom({}), win);
    expect(body.className).toBe("theme-default-dark os-unknown");
    expect(warn).toHaveBeenCalledWith("Missing darkModeMedia.addEventListener, cannot sync with system theme");
  });
});
