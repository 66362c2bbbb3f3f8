import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { newMessage, type MockMessage } from "../src/mock/mail";
import { Harness, type OpenedPage } from "./harness";
import { compareScreenshot, freeze } from "./screenshot";

// Every window in each of the three themes: the colours of the theme table
// read back with getComputedStyle, the geometry of the layout at two window
// sizes, and screenshots compared with the checked-in references.

// One time zone and one clock for every run: the dates on the board are drawn
// relative to now.
process.env.TZ = "UTC";
const NOW = new Date("2026-01-15T12:30:00Z");

const h = new Harness();
let initial: Record<string, any>;
beforeAll(async () => {
  await h.start();
  initial = JSON.parse(JSON.stringify(h.backend.settings));
});
afterAll(() => h.stop());
afterEach(async () => {
  await h.reset();
  h.backend.settings = JSON.parse(JSON.stringify(initial));
  junk().messages.clear();
});

const THEMES = ["theme-default", "theme-default-light", "theme-default-dark"] as const;
type Theme = (typeof THEMES)[number];
interface Size {
  width: number;
  height: number;
}
const SMALL: Size = { width: 1280, height: 800 };
const LARGE: Size = { width: 1920, height: 1080 };

/**
 * Opens a window in `theme`: the two light themes chosen in the settings'
 * light slot under a light system preference, the dark one under a dark
 * preference with the default settings.
 */
async function openIn(theme: Theme, query: Record<string, string>, size: Size = SMALL, settings: Record<string, any> = {}): Promise<OpenedPage> {
  const light = theme === "theme-default-dark" ? "theme-default" : theme;
  h.backend.settings = { ...initial, ...settings, system: { ...initial.system, theme: { light, dark: "theme-default-dark" } } };
  const p = await h.open(query, undefined, async (page) => {
    await page.setViewportSize(size);
    await page.emulateMedia({ colorScheme: theme === "theme-default-dark" ? "dark" : "light", reducedMotion: "reduce" });
    await page.clock.setFixedTime(NOW);
  });
  await p.page.waitForFunction((t) => document.body.className === `${t} os-linux`, theme);
  return p;
}

const openBoard = async (theme: Theme, size?: Size, settings?: Record<string, any>) => {
  const p = await openIn(theme, { app: "emails" }, size, settings);
  await p.page.locator(".column .email").first().waitFor();
  return p;
};
const openCompose = async (theme: Theme, size?: Size) => {
  const p = await openIn(theme, { app: "send" }, size);
  await p.page.locator(".editor-surface").waitFor();
  return p;
};
const openSettings = async (theme: Theme, tab: string, size?: Size) => {
  const p = await openIn(theme, { app: "settings" }, size);
  await p.page.locator(`.settings-menu [data-tab="${tab}"]`).click();
  await p.page.locator(`.settings-${tab}`).waitFor();
  return p;
};
const openWelcome = async (theme: Theme, size?: Size) => {
  const p = await openIn(theme, { app: "emails" }, size, { accounts: [] });
  await p.page.locator('[data-view="welcome"]').waitFor();
  return p;
};
const openAbout = async (theme: Theme, size?: Size) => {
  const p = await openIn(theme, { app: "meta" }, size);
  await p.page.locator('[data-view="meta"]').waitFor();
  return p;
};
const openDebug = async (theme: Theme, size?: Size) => {
  const p = await openIn(theme, { app: "debug", accountName: "Work", folderName: "inbox", uid: "1" }, size);
  await p.page.locator(".debug-result").waitFor();
  return p;
};

// An open thread of two unread messages (so both show their bodies): a
// newsletter as the sender wrote it, shown untrusted in its frame, and a
// trusted reply in the page, flagged and with an attachment. The thread is
// the only one in the junk folder; the board's other columns get hidden.
const junk = () => h.backend.account("Work")!.folders.get("Junk")!;
const THREAD_COLUMNS = { columnGroups: { "": ["inbox", "sent", "junk"] } };
const UNTRUSTED = `<!DOCTYPE html><html><head><style>td.cta { background: #008dd5; color: #ffffff; }</style></head><body>
<h2 style="color:#222222">Spring offers</h2>
<p>Text the sender left uncoloured, with <a href="https://shop.example/offers">a link to the offers</a>.</p>
<table style="background:#ffffff;border:1px solid #dddddd" cellpadding="8"><tr>
<td style="color:#333333">A boxed paragraph in dark text on white, as newsletters draw them.</td><td class="cta">Shop now</td>
</tr></table>
<img src="https://img.example/banner.png" alt="banner">
<p style="color:#888888;font-size:12px">You receive this because you asked to.</p>
</body></html>`;
const TRUSTED = "<p>Thanks, <b>the offers</b> look good: see the attached plan.</p><blockquote>Spring offers</blockquote>";

function addThread(): void {
  const base: Omit<MockMessage, "uid"> = {
    flags: [],
    date: "2026-01-15T09:00:00Z",
    subject: "Spring offers",
    body: "",
    from: [{ name: "Shop News", email: "news@shop.example" }],
    to: [{ name: "Sam Example", email: "sam@work.example" }],
    cc: null,
    messageId: "<offers-1@shop.example>",
    references: null,
    size: 4000,
    listUnsubscribeURL: "",
    listUnsubscribeOneClick: false,
    html: UNTRUSTED,
  };
  newMessage(junk(), base);
  newMessage(junk(), {
    ...base,
    flags: ["\\Flagged"],
    date: "2026-01-15T10:00:00Z",
    subject: "Re: Spring offers",
    from: [{ name: "Ada Lovelace", email: "ada@analytical.example" }],
    messageId: "<offers-2@analytical.example>",
    references: [base.messageId],
    html: TRUSTED,
    htmlTrusted: true,
    attachments: [{ partStr: "3", type: "application/pdf", description: "plan.pdf", data: "JVBERi0" }],
  });
}

/** The open messages' frames as the page sees them. */
const frames = (p: OpenedPage) =>
  p.page.evaluate(() =>
    Array.from(document.querySelectorAll<HTMLIFrameElement>("iframe.message-frame")).map((f) => {
      // A frame between two documents has neither root nor body yet.
      const doc = f.contentDocument;
      if (!doc?.documentElement || !doc.body) return { dark: false, text: "", color: "", background: "", sized: false };
      const body = getComputedStyle(doc.body);
      return {
        dark: doc.documentElement.classList.contains("dark"),
        text: doc.body.textContent ?? "",
        color: body.color,
        background: body.backgroundColor,
        sized: f.classList.contains("sized"),
      };
    }),
  );

/** The board in `theme` with the thread open and both bodies shown. */
async function openThread(theme: Theme, size: Size = SMALL): Promise<OpenedPage> {
  addThread();
  const p = await openBoard(theme, size, THREAD_COLUMNS);
  await p.page.locator('.column[data-folder="junk"] .email').click();
  await p.page.locator(".thread-panel .message-html").waitFor();
  await expect.poll(async () => (await frames(p)).map((f) => f.sized && f.text.includes("Spring offers")), { timeout: 10000 }).toEqual([true]);
  return p;
}

/** Opens the move chooser over the open thread. */
async function openChooser(p: OpenedPage): Promise<void> {
  // The chooser lists the account's folders once they are known.
  await p.page.waitForFunction(() => (window as any).filterStore.props.folderNames.length > 0);
  await p.page.keyboard.press("m");
  await p.page.locator(".control-input-box").waitFor();
}

const openControlInput = async (theme: Theme, size: Size = SMALL) => {
  const p = await openThread(theme, size);
  await openChooser(p);
  return p;
};

/** Turns the about window into the error page, as a view that failed to render leaves it. */
async function openErrorPage(theme: Theme, size?: Size): Promise<OpenedPage> {
  const p = await openAbout(theme, size);
  await p.page.evaluate(() => {
    // The boundary is the first class component above the view's root element.
    const node = document.querySelector('[data-view="meta"]') as any;
    let fiber = node[Object.keys(node).find((k) => k.startsWith("__reactFiber$"))!];
    while (fiber && !(fiber.stateNode && fiber.stateNode.state && "showDebug" in fiber.stateNode.state)) fiber = fiber.return;
    const error = new Error("view failed");
    error.stack = "Error: view failed\n    at MetaApp (index.js:1:1)";
    fiber.stateNode.setState({ error });
  });
  await p.page.locator(".error-page").waitFor();
  await p.page.getByText("Show debug information").click();
  await p.page.locator(".error-debug").waitFor();
  return p;
}

/** A colour of the theme table in the form getComputedStyle gives it. */
function rgb(hex: string): string {
  const digits = hex.slice(1);
  const full = digits.length <= 4 ? [...digits].map((d) => d + d).join("") : digits;
  const [r, g, b, a] = (full.match(/../g) ?? []).map((x) => parseInt(x, 16));
  return a === undefined ? `rgb(${r}, ${g}, ${b})` : `rgba(${r}, ${g}, ${b}, ${Math.round((a / 255) * 100) / 100})`;
}

// The theme table: each role's colour in "theme-default", "theme-default-light" and "theme-default-dark".
const ROLES: Record<string, [string, string, string]> = {
  "--page-text": ["#333536", "#333536", "#999b9c"],
  "--page-bg": ["#fff", "#fff", "#343637"],
  "--sidebar-bg": ["#343637", "#e6e8e9", "#232526"],
  "--sidebar-text": ["#fff", "#666869", "#999b9c"],
  "--sidebar-entry": ["#a6a8a9", "#666869", "#999b9c"],
  "--sidebar-active-bg": ["#232526", "#a6a8a9", "#000"],
  "--sidebar-active-text": ["#fff", "#fff", "#fff"],
  "--sidebar-button": ["#a6a8a9", "#666869", "#999b9c"],
  "--button-text": ["#333536", "#333536", "#999b9c"],
  "--button-bg": ["#f6f8f9", "#f6f8f9", "#232526"],
  "--button-hover": ["#d5f1ff", "#d5f1ff", "#003956"],
  "--submit-text": ["#fff", "#fff", "#fff"],
  "--submit-bg": ["#209a3a", "#209a3a", "#0e461a"],
  "--input-text": ["#333536", "#333536", "#999b9c"],
  "--input-bg": ["#f6f8f9", "#f6f8f9", "#232526"],
  "--input-border": ["#e6e8e9", "#e6e8e9", "#a6a8a9"],
  "--label-text": ["#989b9d", "#989b9d", "#666869"],
  "--tooltip-text": ["#f6f8f9", "#f6f8f9", "#e6e8e9"],
  "--tooltip-bg": ["#232526", "#232526", "#0b0b0b"],
  "--column-border": ["#e6e8e9", "#e6e8e9", "#232526"],
  "--thread-bg": ["#fff", "#fff", "#343637"],
  "--thread-hover-bg": ["#f6f8f9", "#f6f8f9", "#232526"],
  "--panel-bg": ["#fff", "#fff", "#232526"],
  "--panel-border": ["#e6e8e9", "#e6e8e9", "#232526"],
  "--search-bg": ["#f6f8f9", "#f6f8f9", "#232526"],
  "--control-input-bg": ["#e6e8e9", "#e6e8e9", "#232526"],
  "--settings-menu-bg": ["#fff", "#fff", "#343637"],
  "--settings-menu-border": ["#e6e8e9", "#e6e8e9", "#232526"],
  "--account-row-bg": ["#f6f8f9", "#f6f8f9", "#232526"],
  "--attachment-link-bg": ["#e6e8e9", "#e6e8e9", "#343637"],
  "--message-tag-bg": ["#f6f8f9", "#f6f8f9", "#343637"],
  "--error-panel-text": ["#333536", "#333536", "#999b9c"],
  "--error-panel-bg": ["#fff", "#fff", "#343637"],
  "--compose-bg": ["#f6f8f9", "#f6f8f9", "#232526"],
  "--toolbar-active-bg": ["#d5f1ff", "#d5f1ff", "#003956"],
  // Shared by all three.
  "--link": ["#008dd5", "#008dd5", "#008dd5"],
  "--link-hover": ["#006ba2", "#006ba2", "#006ba2"],
  "--panel-backdrop": ["#64646499", "#64646499", "#64646499"],
  "--archiving": ["#47d966", "#47d966", "#47d966"],
  "--trashing": ["#fb6107", "#fb6107", "#fb6107"],
  "--excerpt-text": ["#a6a8a9", "#a6a8a9", "#a6a8a9"],
  "--star": ["#ecc30b", "#ecc30b", "#ecc30b"],
  "--message-star": ["#008dd5", "#008dd5", "#008dd5"],
  "--status-bg": ["#e6e8e9", "#e6e8e9", "#e6e8e9"],
  "--status-border": ["#d7d7d7", "#d7d7d7", "#d7d7d7"],
  "--error-panel-border": ["#fb6107", "#fb6107", "#fb6107"],
  "--empty-text": ["#999b9c", "#999b9c", "#999b9c"],
};
const role = (name: string, theme: Theme) => rgb(ROLES[name][THEMES.indexOf(theme)]);

/** Resolves every role's custom property on the body to a computed colour. */
function resolveRoles(p: OpenedPage): Promise<Record<string, string>> {
  return p.page.evaluate((names) => {
    const probe = document.createElement("div");
    document.body.append(probe);
    const out: Record<string, string> = {};
    for (const name of names) {
      probe.style.color = `var(${name})`;
      out[name] = getComputedStyle(probe).color;
    }
    probe.remove();
    return out;
  }, Object.keys(ROLES));
}

/** One check: the computed `property` of the first match of `selector` shows `role` (a property name or a fixed colour). */
type Row = [selector: string, property: string, role: string];

async function checkRows(p: OpenedPage, theme: Theme, rows: Row[]): Promise<void> {
  const want: string[] = [];
  const got: string[] = [];
  for (const [selector, property, r] of rows) {
    const expected = r.startsWith("--") ? role(r, theme) : rgb(r);
    const actual = await p.page.locator(selector).first().evaluate((el, prop) => getComputedStyle(el).getPropertyValue(prop), property);
    want.push(`${selector} ${property} ${expected}`);
    got.push(`${selector} ${property} ${actual}`);
  }
  expect(got).toEqual(want);
}

const hoverStyle = (p: OpenedPage, selector: string, property: string) =>
  p.page
    .locator(selector)
    .first()
    .hover()
    // A thread item takes its hover from the second mouse move over it.
    .then(() => p.page.locator(selector).first().hover({ position: { x: 8, y: 8 } }))
    .then(() => p.page.locator(selector).first().evaluate((el, prop) => getComputedStyle(el).getPropertyValue(prop), property));

describe.each(THEMES)("%s", (theme) => {
  it("sets every role of the theme table on the body", async () => {
    const p = await openAbout(theme);
    const resolved = await resolveRoles(p);
    expect(resolved).toEqual(Object.fromEntries(Object.keys(ROLES).map((name) => [name, role(name, theme)])));
  });

  it("colours the main window", async () => {
    const p = await openBoard(theme, SMALL, { columnGroups: { "": ["inbox", "junk"] } });
    await checkRows(p, theme, [
      ["body", "color", "--page-text"],
      ["body", "background-color", "--page-bg"],
      [".sidebar", "background-color", "--sidebar-bg"],
      [".sidebar", "color", "--sidebar-text"],
      [".sidebar-entry:not(.active)", "color", "--sidebar-entry"],
      [".sidebar-entry.active", "background-color", "--sidebar-active-bg"],
      [".sidebar-entry.active", "color", "--sidebar-active-text"],
      [".sidebar-buttons a", "color", "--sidebar-button"],
      [".column", "border-right-color", "--column-border"],
      [".column-header", "border-bottom-color", "--column-border"],
      [".email", "background-color", "--thread-bg"],
      [".email-excerpt", "color", "--excerpt-text"],
      ['.column[data-folder="junk"] .column-empty', "color", "#999b9c"],
      [".search-bar input", "background-color", "--search-bg"],
    ]);
    expect(await hoverStyle(p, ".sidebar-entry:not(.active)", "background-color")).toBe(role("--sidebar-active-bg", theme));
    expect(await hoverStyle(p, ".column .email", "background-color")).toBe(role("--thread-hover-bg", theme));

    // A tooltip of the sidebar header.
    await p.page.locator(".sidebar-buttons .tooltip-wrapper").first().hover();
    await checkRows(p, theme, [
      [".tooltip", "color", "--tooltip-text"],
      [".tooltip", "background-color", "--tooltip-bg"],
    ]);

    // The status bar and the request-error panel share their colours.
    await p.page.locator(".status-toggle").click();
    await p.page.evaluate(() => (window as any).requestStore.addError("Sync", new Error("imap: connection reset")));
    await p.page.locator(".header-error a").first().hover();
    await checkRows(p, theme, [
      [".status-bar", "background-color", "#e6e8e9"],
      [".status-bar", "border-top-color", "#d7d7d7"],
      [".header-error-panel", "color", "--error-panel-text"],
      [".header-error-panel", "background-color", "--error-panel-bg"],
      [".header-error-panel", "border-top-color", "#fb6107"],
    ]);
  });

  it("colours the main window with an open thread, then with the control input", async () => {
    const p = await openThread(theme);
    await checkRows(p, theme, [
      [".thread-background", "background-color", "--panel-backdrop"],
      [".thread-panel", "background-color", "--panel-bg"],
      [".thread-panel", "border-left-color", "--panel-border"],
      [".thread-panel", "color", "--page-text"],
      [".thread-title", "border-bottom-color", "--panel-border"],
      ['.column[data-folder="junk"] .email.open', "background-color", "--thread-hover-bg"],
      [".message-tag", "background-color", "--message-tag-bg"],
      [".message-star", "color", "--message-star"],
      [".message-send a", "color", "--link"],
      [".message-html", "color", "--page-text"],
      [".attachment", "background-color", "--attachment-link-bg"],
    ]);
    // The untrusted body draws in its frame's own colours, darkened while the
    // system prefers dark: then its text is the colour the inverting filter
    // turns into #999b9c (the screenshots show what is seen).
    const dark = theme === "theme-default-dark";
    expect(await frames(p)).toEqual([
      expect.objectContaining({ dark, color: rgb(dark ? "#636466" : "#999b9c"), background: "rgba(0, 0, 0, 0)" }),
    ]);

    await openChooser(p);
    await checkRows(p, theme, [
      [".control-input", "background-color", "#64646499"],
      [".control-input-box", "background-color", "--control-input-bg"],
      [".control-input-select__control", "background-color", "--input-bg"],
      [".control-input-select__single-value, .control-input-select__input-container", "color", "--input-text"],
      [".control-input-select__menu", "background-color", "--input-bg"],
    ]);
  });

  it("colours the compose window", async () => {
    const p = await openCompose(theme);
    await checkRows(p, theme, [
      ["body", "background-color", "--page-bg"],
      [".send-header", "border-bottom-color", "--column-border"],
      [".send-button", "color", "--button-text"],
      [".send-button", "background-color", "--button-bg"],
      [".send-row", "background-color", "--compose-bg"],
      [".send-label", "color", "--label-text"],
      [".send-subject", "color", "--input-text"],
      [".send-subject", "background-color", "--input-bg"],
      [".send-select__control", "background-color", "--input-bg"],
      [".editor-toolbar", "background-color", "--compose-bg"],
    ]);
    expect(await hoverStyle(p, ".attach-button", "background-color")).toBe(role("--button-hover", theme));
    await p.page.locator(".editor-surface").click();
    await p.page.locator('.editor-button[title="Bold"]').click();
    await expect.poll(() => p.page.locator(".editor-button.active").count()).toBe(1);
    await checkRows(p, theme, [[".editor-button.active", "background-color", "--toolbar-active-bg"]]);
  });

  it("colours each settings tab", async () => {
    const p = await openSettings(theme, "accounts");
    await checkRows(p, theme, [
      [".settings-menu", "background-color", "--settings-menu-bg"],
      [".settings-menu", "border-bottom-color", "--settings-menu-border"],
      [".account-item", "background-color", "--account-row-bg"],
      [".account-item button", "color", "--button-text"],
      [".account-item button", "background-color", "--button-bg"],
    ]);
    await p.page.getByRole("button", { name: "Add new account" }).click();
    await p.page.locator('.new-account-button[data-kind="generic"]').click();
    await checkRows(p, theme, [
      [".account-form-overlay", "background-color", "--page-bg"],
      [".new-account-form button.submit", "color", "--submit-text"],
      [".new-account-form button.submit", "background-color", "--submit-bg"],
      ['.new-account-form input[type="email"]', "color", "--input-text"],
      ['.new-account-form input[type="email"]', "background-color", "--input-bg"],
      ['.new-account-form input[type="email"]', "border-top-color", "--input-border"],
      [".new-account-form label", "color", "--label-text"],
    ]);

    await p.page.getByRole("button", { name: "Cancel" }).click();
    await p.page.locator('.settings-menu [data-tab="appearance"]').click();
    const previews = ["theme-default", "theme-default-light", "theme-default-dark"].flatMap((t, i): Row[] => [
      [`.theme-preview.${t} .theme-preview-sidebar`, "background-color", ["#000", "#a6a8a9", "#000"][i]],
      [`.theme-preview.${t} .theme-preview-main`, "background-color", ["#e6e8e9", "#e6e8e9", "#3b3f41"][i]],
    ]);
    await checkRows(p, theme, [...previews, [".theme-button:not(.active)", "background-color", "--button-bg"]]);

    await p.page.locator('.settings-menu [data-tab="system"]').click();
    await checkRows(p, theme, [
      [".settings-number", "color", "--label-text"],
      [".settings-number input", "background-color", "--input-bg"],
      [".settings-number input", "border-top-color", "--input-border"],
      ["label.check", "color", "--page-text"],
    ]);
    expect(await hoverStyle(p, ".settings-menu a:not(.active)", "color")).toBe(role("--link-hover", theme));

    await p.page.locator('.settings-menu [data-tab="goodies"]').click();
    await checkRows(p, theme, [["label.check", "color", "--page-text"]]);
  });

  it("colours the welcome, about and debug windows and the error page", async () => {
    const welcome = await openWelcome(theme);
    await checkRows(welcome, theme, [
      [".welcome-text", "color", "--page-text"],
      [".new-account-button", "background-color", "--button-bg"],
      [".new-account-button", "color", "--button-text"],
    ]);
    const about = await openAbout(theme);
    await checkRows(about, theme, [
      [".meta-app", "color", "--page-text"],
      ["body", "background-color", "--page-bg"],
    ]);
    const debug = await openDebug(theme);
    await checkRows(debug, theme, [
      [".debug-app label", "color", "--label-text"],
      [".debug-app input", "background-color", "--input-bg"],
      [".debug-app button", "background-color", "--button-bg"],
    ]);
    const error = await openErrorPage(theme);
    await checkRows(error, theme, [
      [".error-page", "color", "--page-text"],
      [".error-page a", "color", "--link"],
      [".error-debug", "background-color", "#0003"],
    ]);
  });
});

describe("the system preference", () => {
  it("re-themes an open window at once, both ways", async () => {
    const p = await openBoard("theme-default");
    const sidebar = () => p.page.locator(".sidebar").evaluate((el) => getComputedStyle(el).backgroundColor);
    expect(await sidebar()).toBe(rgb("#343637"));
    await p.page.emulateMedia({ colorScheme: "dark" });
    await p.page.waitForFunction(() => document.body.className === "theme-default-dark os-linux");
    expect(await sidebar()).toBe(rgb("#232526"));
    await p.page.emulateMedia({ colorScheme: "light" });
    await p.page.waitForFunction(() => document.body.className === "theme-default os-linux");
    expect(await sidebar()).toBe(rgb("#343637"));
  });

  it("flips the dark class of the open message frames at once, in the same documents", async () => {
    const p = await openThread("theme-default");
    // A mark on each frame's document: a rebuilt frame would lose it.
    await p.page.evaluate(() => document.querySelectorAll<HTMLIFrameElement>("iframe.message-frame").forEach((f) => ((f.contentDocument as any).__kept = true)));
    const state = () =>
      p.page.evaluate(() => ({
        body: document.body.className,
        frames: Array.from(document.querySelectorAll<HTMLIFrameElement>("iframe.message-frame")).map((f) => [
          f.contentDocument?.documentElement?.classList.contains("dark") ?? false,
          (f.contentDocument as any)?.__kept === true,
        ]),
      }));
    expect(await state()).toEqual({ body: "theme-default os-linux", frames: [[false, true]] });
    await p.page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(state, { timeout: 5000 }).toEqual({ body: "theme-default-dark os-linux", frames: [[true, true]] });
    await p.page.emulateMedia({ colorScheme: "light" });
    await expect.poll(state, { timeout: 5000 }).toEqual({ body: "theme-default os-linux", frames: [[false, true]] });
  });

  it("a theme picked in the settings re-themes the main window", async () => {
    const main = await openBoard("theme-default");
    const settings = await openSettings("theme-default", "appearance");
    await settings.page.locator('[data-mode="light"] [data-theme="theme-default-light"]').click();
    await main.page.waitForFunction(() => document.body.className === "theme-default-light os-linux");
    expect(await main.page.locator(".sidebar").evaluate((el) => getComputedStyle(el).backgroundColor)).toBe(rgb("#e6e8e9"));
  });
});

type Box = { x: number; y: number; width: number; height: number };
const box = async (p: OpenedPage, selector: string): Promise<Box> => {
  const b = await p.page.locator(selector).first().boundingBox();
  if (!b) throw new Error(`${selector} has no box`);
  return b;
};

describe.each([SMALL, LARGE])("layout at %o", (size) => {
  it("main window: sidebar, columns, thread items, status bar", async () => {
    const p = await openBoard("theme-default", size, { columnGroups: { "": ["inbox", "sent", "Projects"] } });
    expect(await box(p, ".sidebar")).toEqual({ x: 0, y: 0, width: 175, height: size.height });
    expect((await box(p, ".sidebar-header")).height).toBe(53);
    const columns = await box(p, ".columns");
    expect(columns).toEqual({ x: 175, y: 0, width: size.width - 175, height: size.height });
    for (const column of await p.page.locator(".column").all()) {
      const b = (await column.boundingBox())!;
      expect(b.height).toBe(size.height);
      expect(b.width).toBeLessThanOrEqual(0.4 * columns.width + 1);
    }
    expect((await box(p, ".column-header")).height).toBe(53);
    expect((await box(p, ".column .email")).height).toBe(132);
    await p.page.locator(".status-toggle").click();
    expect(await box(p, ".status-bar")).toEqual({ x: 175, y: size.height - 100, width: size.width - 175, height: 100 });
    const statusColumn = await box(p, ".status-column");
    expect(Math.abs(statusColumn.width - 0.32 * (size.width - 175))).toBeLessThan(1);
  });

  it("main window with an open thread: its column, the panel, the messages and the control input", async () => {
    const p = await openThread("theme-default", size);
    const columns = await box(p, ".columns");
    const open = await box(p, '.column[data-folder="junk"]');
    expect(open.width).toBeLessThanOrEqual(0.3 * columns.width + 0.5);
    expect([open.y, open.height]).toEqual([0, size.height]);
    for (const folder of ["inbox", "sent"]) expect((await box(p, `.column[data-folder="${folder}"]`)).width).toBe(0);
    const left = 175 + 0.3 * (size.width - 175);
    const panel = await box(p, ".thread-panel");
    expect(panel.x).toBeCloseTo(left, 0);
    expect([panel.y, panel.x + panel.width, panel.height]).toEqual([0, size.width, size.height]);
    // The panel starts where the open column ends.
    expect(Math.abs(open.x + open.width - panel.x)).toBeLessThan(1);
    expect(await box(p, ".thread-background")).toEqual({ x: 0, y: 0, width: 175, height: size.height });

    const style = (selector: string, props: string[]) =>
      p.page.locator(selector).first().evaluate((el, names) => names.map((n) => getComputedStyle(el).getPropertyValue(n)), props);
    expect((await box(p, ".thread-title")).height).toBe(53);
    expect(await style(".thread-title", ["font-size", "font-weight", "padding-left"])).toEqual(["17px", "600", "20px"]);
    expect(await style(".thread-content", ["overflow-y", "padding-bottom"])).toEqual(["auto", "100px"]);
    const title = await box(p, ".thread-title");
    const content = await box(p, ".thread-content");
    expect([content.y, content.y + content.height]).toEqual([title.y + title.height, size.height]);

    expect(await style(".message", ["padding-left", "padding-right", "border-bottom-width", "border-bottom-style"])).toEqual(["20px", "20px", "1px", "solid"]);
    expect(await style(".message-meta", ["padding", "cursor"])).toEqual(["10px", "pointer"]);
    expect(await style(".message-meta .message-avatar", ["width", "height", "border-radius"])).toEqual(["44px", "44px", "50%"]);
    expect(await style(".message-controls", ["font-size", "display", "flex-direction"])).toEqual(["11px", "flex", "row"]);
    expect(await style(".message-tag", ["padding", "border-radius"])).toEqual(["2px 5px", "2px"]);
    expect(await style(".message-body", ["font-size"])).toEqual(["15px"]);
    expect(await style(".remote-images-notice", ["font-size", "margin-bottom"])).toEqual(["13px", "20px"]);
    // The frame takes the body's whole width, has no border and the height of its content.
    expect(await style(".message-frame", ["border-top-style", "border-left-style"])).toEqual(["none", "none"]);
    const frameBody = await p.page.locator(".message-frame").evaluate((f) => {
      const body = f.parentElement!;
      const s = getComputedStyle(body);
      return {
        width: body.getBoundingClientRect().width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight),
        height: (f as HTMLIFrameElement).contentDocument!.body.scrollHeight,
      };
    });
    const frame = await box(p, ".message-frame");
    expect([frame.width, frame.height]).toEqual([frameBody.width, frameBody.height]);
    expect(await style(".attachment", ["display", "padding", "margin-right", "margin-bottom"])).toEqual(["inline-block", "5px", "10px", "10px"]);
    expect(await style(".attachment-meta", ["font-size"])).toEqual(["11px"]);

    await openChooser(p);
    const chooser = await box(p, ".control-input-box");
    expect(chooser).toMatchObject({ x: (size.width - 600) / 2, y: 200, width: 600 });
    expect(await style(".control-input-box", ["font-size", "padding", "border-radius"])).toEqual(["15px", "20px", "5px 5px 0px 0px"]);
    expect(await box(p, ".control-input")).toEqual({ x: 0, y: 0, width: size.width, height: size.height });

    // An open search bar keeps the open column in view below it.
    await p.page.keyboard.press("Escape");
    await expect.poll(() => p.page.locator(".control-input").count()).toBe(0);
    // The keys come back just after the chooser closes.
    await p.page.waitForFunction(() => !(window as any).keyboard.disabled);
    await p.page.keyboard.press("/");
    await expect.poll(async () => (await box(p, ".search-bar")).height, { timeout: 5000 }).toBe(53);
    const below = await box(p, '.column[data-folder="junk"]');
    expect([below.y, below.height]).toEqual([53, size.height - 53]);
  });

  it("main window: search bar, tooltip and the workflow view's fold-out delete entry", async () => {
    const groups = { columnGroups: { "": [], Review: ["inbox", "sent"] }, currentColumnGroup: "Review" };
    const p = await openBoard("theme-default", size, groups);
    expect((await box(p, ".search-bar")).height).toBe(0);
    await p.page.locator(".sidebar-buttons a").first().click();
    await expect.poll(async () => (await box(p, ".search-bar")).height).toBe(53);

    const entry = p.page.locator(".column-group.current .column-control.active");
    await p.page.mouse.move(0, 0);
    await entry.hover();
    const tooltip = await p.page.getByRole("tooltip").evaluate((el) => {
      const s = getComputedStyle(el);
      return [s.zIndex, s.fontSize, s.borderRadius, s.padding];
    });
    expect(tooltip).toEqual(["1100", "13px", "5px", "3px 5px"]);
    // The delete entry folds out a second after the pointer arrives, over half a second.
    const fold = () => box(p, ".column-group-delete").then((b) => b.height);
    expect(await fold()).toBe(0);
    await expect.poll(fold, { timeout: 5000 }).toBe(52);
  });

  it("base rules: buttons, inputs and check boxes", async () => {
    const p = await openSettings("theme-default", "system", size);
    const style = (selector: string, props: string[]) =>
      p.page.locator(selector).first().evaluate((el, names) => names.map((n) => getComputedStyle(el).getPropertyValue(n)), props);
    expect(await style("button.danger", ["padding", "font-weight", "font-size", "border-top-style", "border-radius"])).toEqual(["5px", "700", "13px", "none", "2px"]);
    expect(await style('input[name="undoMS"]', ["padding", "font-size", "outline-style"])).toEqual(["5px", "13px", "none"]);
    expect((await box(p, 'input[name="undoMS"]')).width).toBe((await box(p, ".settings-content")).width);
    expect((await box(p, 'input[type="checkbox"]')).width).toBeLessThan(20);
    const welcome = await openWelcome("theme-default", size);
    expect(await welcome.page.locator(".welcome-text").evaluate((el) => getComputedStyle(el).fontSize)).toBe("18px");
  });

  it("compose window: header bar, rows, editor and attachment row", async () => {
    h.backend.attachmentsToChoose = [{ path: "/home/sam/a.pdf", filename: "a.pdf", contentType: "application/pdf" }];
    const p = await openCompose("theme-default", size);
    expect(await box(p, ".send-header")).toEqual({ x: 0, y: 0, width: size.width, height: 41 });
    expect((await box(p, ".send-form")).y).toBe(40);
    expect((await box(p, ".send-subject")).height).toBeGreaterThanOrEqual(32);
    expect((await box(p, ".send-attachments")).height).toBe(0);
    // The editor takes what the rows leave and reaches the window's bottom.
    const editor = await box(p, ".rich-text-editor");
    expect(editor.y + editor.height).toBe(size.height);
    await p.page.locator(".attach-button").click();
    await p.page.locator(".send-attachment").waitFor();
    const row = await box(p, ".send-attachments");
    expect(row).toEqual({ x: 0, y: size.height - 60, width: size.width, height: 60 });
    const surface = await p.page.locator(".editor-surface").evaluate((el) => getComputedStyle(el).padding);
    expect(surface).toBe("40px 10px 10px");
  });

  it("settings window: tab menu, content, appearance buttons, account-form overlay", async () => {
    const p = await openSettings("theme-default", "accounts", size);
    expect((await box(p, ".settings-menu")).y).toBe(0);
    const content = await box(p, ".settings-content");
    expect(content.width).toBeCloseTo(0.9 * size.width, 0);
    expect(content.x).toBeCloseTo(0.05 * size.width, 0);
    expect(content.y).toBe(40);
    const avatar = await box(p, ".account-item .account-avatar");
    expect([avatar.width, avatar.height]).toEqual([32, 32]);

    await p.page.getByRole("button", { name: "Add new account" }).click();
    const chooser = await box(p, ".new-account-chooser");
    for (const button of await p.page.locator(".new-account-button").all()) {
      expect((await button.boundingBox())!.width).toBeCloseTo(chooser.width / 4, 0);
    }
    expect((await box(p, ".new-account-button .provider-logo")).height).toBe(48);
    await p.page.locator('.new-account-button[data-kind="generic"]').click();
    expect(await box(p, ".account-form-overlay")).toEqual({ x: 0, y: 0, width: size.width, height: size.height });
    const form = await box(p, ".account-form-overlay > *");
    expect(form.y).toBe(100);
    expect(form.width).toBe(Math.min(800, 0.9 * size.width));
    expect(form.x).toBeCloseTo((size.width - form.width) / 2, 0);
    await p.page.getByRole("button", { name: "Cancel" }).click();

    await p.page.locator('.settings-menu [data-tab="appearance"]').click();
    const row = await box(p, '.theme-row[data-mode="light"]');
    const button = await box(p, '.theme-row[data-mode="light"] .theme-button');
    expect(button.width).toBeCloseTo(0.3 * row.width, 0);
    expect(await box(p, ".theme-preview-sidebar")).toMatchObject({ width: 20, height: 50 });
    expect(await box(p, ".theme-preview-main")).toMatchObject({ width: 60, height: 50 });
  });

  it("welcome, about and debug windows and the error page", async () => {
    const welcome = await openWelcome("theme-default", size);
    const w = await box(welcome, ".welcome-settings");
    expect(w.y).toBe(100);
    expect(w.width).toBeCloseTo(0.9 * size.width, 0);
    expect(w.x).toBeCloseTo(0.05 * size.width, 0);

    const about = await openAbout("theme-default", size);
    const heading = await about.page.locator(".meta-app h1").evaluate((el) => el.getBoundingClientRect().top + parseFloat(getComputedStyle(el).paddingTop));
    expect(heading).toBe(67);

    const debug = await openDebug("theme-default", size);
    expect(await debug.page.locator(".debug-app").evaluate((el) => getComputedStyle(el).padding)).toBe("60px 20px");

    const error = await openErrorPage("theme-default", size);
    const page = await box(error, ".error-page");
    expect(page.width).toBe(400);
    expect(page.x).toBe((size.width - 400) / 2);
    expect(await error.page.locator(".error-page").evaluate((el) => getComputedStyle(el).margin)).toBe(`20px ${(size.width - 400) / 2}px`);
  });
});

// Each window in each theme beside its reference image. A person looks at the
// references: they are what the page is meant to look like.
const SCREENS: Array<[string, (theme: Theme) => Promise<OpenedPage>]> = [
  ["board", (t) => openBoard(t, SMALL, { columnGroups: { "": ["inbox", "sent", "junk"] } })],
  ["thread", (t) => openThread(t)],
  ["thread-control-input", (t) => openControlInput(t)],
  ["compose", (t) => openCompose(t)],
  [
    "compose-attachment",
    async (t) => {
      h.backend.attachmentsToChoose = [{ path: "/home/sam/report.pdf", filename: "report.pdf", contentType: "application/pdf" }];
      const p = await openCompose(t);
      await p.page.locator(".attach-button").click();
      await p.page.locator(".send-attachment").waitFor();
      await p.page.locator(".editor-surface").click();
      await p.page.keyboard.type("Hello,");
      await p.page.keyboard.press("Enter");
      await p.page.locator('.editor-button[title="Bold"]').click();
      await p.page.keyboard.type("the report is attached.");
      return p;
    },
  ],
  ["settings-accounts", (t) => openSettings(t, "accounts")],
  ["settings-appearance", (t) => openSettings(t, "appearance")],
  ["settings-system", (t) => openSettings(t, "system")],
  [
    "settings-account-form",
    async (t) => {
      const p = await openSettings(t, "accounts");
      await p.page.getByRole("button", { name: "Add new account" }).click();
      await p.page.locator('.new-account-button[data-kind="generic"]').click();
      await p.page.locator(".account-form-overlay").waitFor();
      return p;
    },
  ],
  ["welcome", (t) => openWelcome(t)],
  ["about", (t) => openAbout(t)],
  ["debug", (t) => openDebug(t)],
  ["error-page", (t) => openErrorPage(t)],
];

describe.each(THEMES)("screenshots in %s", (theme) => {
  it.each(SCREENS)("%s", async (name, open) => {
    const p = await open(theme);
    await freeze(p.page);
    if (name === "board" || name.startsWith("thread")) await settle(p);
    const result = await compareScreenshot(p.page, `${name}-${theme}`);
    expect(result.diffFile, `${result.diff} pixels differ (allowed ${result.allowed})`).toBeUndefined();
  });
});

/** Waits until the board has nothing running (its counters then read 0) and the server folders are listed. */
async function settle(p: OpenedPage): Promise<void> {
  await p.page.locator(".sidebar-toggle-folders").waitFor();
  await p.page.waitForFunction(() => {
    const w = window as any;
    const { fetchRequests, pushRequests } = w.requestStore.props;
    return Object.keys(fetchRequests).length === 0 && Object.keys(pushRequests).length === 0;
  });
  await p.page.mouse.move(0, 0);
}
