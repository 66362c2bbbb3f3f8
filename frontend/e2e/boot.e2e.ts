import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { Harness, type OpenedPage } from "./harness";

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());
afterEach(() => h.reset());

const noticeShown = (p: OpenedPage) => p.page.locator("#no-app").isVisible();
const rootContent = (p: OpenedPage) => p.page.evaluate(() => document.querySelector("[data-app-root]")!.innerHTML);

describe("page boot", () => {
  it("renders the routed view with its fonts, themed, and removes the loading notice", async () => {
    const p = await h.open({ app: "emails" });
    await p.page.locator('[data-view="emails"]').waitFor();
    expect(await p.page.locator("#no-app").count()).toBe(0);
    expect(await p.page.locator("section.frameless").count()).toBe(1);
    expect(await p.page.evaluate(() => document.body.className)).toBe("theme-default os-linux");
    expect(p.lines()).toEqual(expect.arrayContaining(["Booting app", "Settings loaded, bootstrapping app to DOM..."]));
    expect(await p.page.evaluate(() => (window as any).systemStore.props.currentVersion)).toBe("2.260115143610");
    const fonts = await p.page.evaluate(async () => {
      const loaded = [...(await document.fonts.load("600 13px 'Open Sans'")), ...(await document.fonts.load("900 16px 'Font Awesome 7 Free'")), ...(await document.fonts.load("400 16px 'Font Awesome 7 Free'"))];
      return loaded.map((f) => `${f.family.replace(/"/g, "")} ${f.weight} ${f.status}`);
    });
    expect(fonts).toEqual(expect.arrayContaining(["Open Sans 600 loaded", "Font Awesome 7 Free 900 loaded", "Font Awesome 7 Free 400 loaded"]));
    expect(p.errors).toEqual([]);
    expect(p.lines().filter((l) => /Content Security Policy|Refused to/.test(l))).toEqual([]);
  });

  it("passes the debug window its query keys", async () => {
    const p = await h.open({ app: "debug", accountName: "Work", folderName: "inbox", uid: "42" });
    const view = p.page.locator('[data-view="debug"]');
    await view.waitFor({ state: "attached" });
    expect(await view.getAttribute("data-account")).toBe("Work");
    expect(await view.getAttribute("data-uid")).toBe("42");
  });

  for (const app of ["nope", ""]) {
    it(`renders nothing for the app "${app}" and shows the notice after a second`, async () => {
      const started = Date.now();
      const p = await h.open({ app });
      await p.page.locator("#no-app").waitFor({ state: "visible" });
      expect(Date.now() - started).toBeGreaterThanOrEqual(900);
      expect((await p.page.locator("#no-app").boundingBox())?.y).toBe(100);
      expect(await p.page.locator("#no-app").textContent()).toContain("If nothing happens, panic!");
      expect(await rootContent(p)).toBe("");
      expect(p.lines()).toContain(`unknown app: ${app}`);
      expect(p.lines()).not.toContain("Booting app");
    });
  }

  const failures: Array<[string, () => void]> = [
    ["settings", () => h.backend.fail("SettingsService.GetSettings", { message: "settings unavailable" })],
    ["version", () => h.backend.fail("AppService.GetCurrentVersion", { message: "version unavailable" })],
    ["environment", () => (h.backend.environmentFails = true)],
  ];
  for (const [what, fail] of failures) {
    it(`renders nothing and shows the notice when the ${what} request fails`, async () => {
      fail();
      const p = await h.open({ app: "emails" });
      await p.page.locator("#no-app").waitFor({ state: "visible" });
      expect(await noticeShown(p)).toBe(true);
      expect(await rootContent(p)).toBe("");
      const errors = await p.page.evaluate(() => (window as any).requestStore.props.requestErrors);
      expect(errors).toHaveLength(1);
      expect(errors[0].action).toBe("Promise rejection");
    });
  }
});

describe("two windows", () => {
  it("a change saved in one reaches the other through the event; the saver skips its own", async () => {
    const main = await h.open({ app: "emails" });
    const settings = await h.open({ app: "settings" });
    await main.page.locator('[data-view="emails"]').waitFor();
    await settings.page.locator('[data-view="settings"]').waitFor({ state: "attached" });
    // One window holds the event stream for both.
    await expect.poll(() => h.backend.listenerCount()).toBe(1);

    await main.page.evaluate(() => (window as any).settingsStore.addSidebarFolder("Projects"));
    await expect
      .poll(() => settings.page.evaluate(() => (window as any).settingsStore.props.sidebarFolders))
      .toEqual(["Projects"]);
    expect(settings.lines()).toContain("[settingsStore] Received settings changed event");
    await expect.poll(() => main.lines().filter((l) => l === "[settingsStore] Received settings changed event").length).toBe(1);
    expect(main.lines()).toContain("[settingsStore] Skip applying identical settings");
    expect(h.backend.settings.sidebarFolders).toEqual(["Projects"]);

    // A theme chosen in the settings window re-themes the main window.
    await settings.page.evaluate(() => {
      const store = (window as any).settingsStore;
      return store.updateSettings({ system: { ...store.props.system, theme: { dark: "theme-default-dark", light: "theme-default-light" } } });
    });
    await expect.poll(() => main.page.evaluate(() => document.body.className)).toBe("theme-default-light os-linux");
  });
});

describe("network", () => {
  it("no request left the page's own origin; the page's policy and the test's guard both refuse one", async () => {
    expect(h.foreign).toEqual([]);
    const p = await h.open({ app: "emails" });
    await p.page.locator('[data-view="emails"]').waitFor();
    const outcome = await p.page.evaluate(() =>
      fetch("http://192.0.2.1/").then(
        () => "reached",
        () => "refused",
      ),
    );
    expect(outcome).toBe("refused");
    expect(p.lines().some((l) => l.includes("Refused to connect") && l.includes("192.0.2.1"))).toBe(true);
    // A navigation is outside the page's policy: the guard catches it.
    await expect(p.page.goto("http://192.0.2.1/")).rejects.toThrow();
    expect(h.foreign).toEqual(["http://192.0.2.1/"]);
  });
});
