import type { Settings } from "../models/types";
import { log } from "./log";

const DARK_QUERY = "(prefers-color-scheme: dark)";

interface ThemeState {
  settings: Settings;
  media: MediaQueryList | null;
}

const states = new WeakMap<Window, ThemeState>();

function osClass(win: Window): string {
  const os = new URLSearchParams(win.location.search).get("os");
  return `os-${os ?? "unknown"}`;
}

function paint(win: Window, state: ThemeState): void {
  const { theme } = state.settings.system;
  const dark = theme.dark || "theme-default-dark";
  const light = theme.light || "theme-default";
  const prefersDark = state.media?.matches ?? false;
  win.document.body.className = `${prefersDark ? dark : light} ${osClass(win)}`;
}

/**
 * Sets the body's class to the theme for the system's colour scheme and the
 * OS class, and follows later changes of the scheme. Each call replaces the
 * settings the listener paints with; the listener is added once per window.
 */
export function applyTheme(settings: Settings, win: Window = window): void {
  let state = states.get(win);
  if (!state) {
    const media = typeof win.matchMedia === "function" ? win.matchMedia(DARK_QUERY) : null;
    state = { settings, media };
    states.set(win, state);
    const current = state;
    if (media && typeof media.addEventListener === "function") {
      media.addEventListener("change", () => paint(win, current));
    } else {
      log.warn("Missing darkModeMedia.addEventListener, cannot sync with system theme");
    }
  }
  state.settings = settings;
  paint(win, state);
}
