import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Harness } from "./harness";

describe("page boot", () => {
  const h = new Harness();
  beforeAll(() => h.start());
  afterAll(() => h.stop());

  it("renders the routed view, themed, and removes the loading notice", async () => {
    const { page, lines, errors } = await h.open({ app: "emails" });
    await page.locator('[data-view="emails"]').waitFor();
    expect(await page.locator("#no-app").count()).toBe(0);
    expect(await page.locator("section.frameless").count()).toBe(1);
    expect(await page.evaluate(() => document.body.className)).toBe("theme-default os-linux");
    expect(lines()).toContain("Booting app");
    expect(lines()).toContain("Settings loaded, bootstrapping app to DOM...");
    expect(await page.evaluate(() => (window as any).systemStore.props.currentVersion)).toBe("2.260115143610");
    expect(errors).toEqual([]);
    expect(h.backend.callsOf("SettingsService.GetSettings")).toHaveLength(1);
    await page.close();
  });
});
