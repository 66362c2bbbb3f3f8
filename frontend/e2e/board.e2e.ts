import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { Harness, type OpenedPage } from "./harness";

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());
afterEach(async () => {
  await h.closePages();
  h.backend.clearFailures();
  h.backend.latency.clear();
});

const shot = (p: OpenedPage, name: string) => p.page.screenshot({ path: join(tmpdir(), `morvane-board-${name}.png`) });

async function withSettings<T>(patch: Record<string, unknown>, run: () => Promise<T>): Promise<T> {
  const saved = h.backend.settings;
  h.backend.settings = { ...saved, ...patch };
  try {
    return await run();
  } finally {
    h.backend.settings = saved;
  }
}

async function openBoard(): Promise<OpenedPage> {
  const p = await h.open({ app: "emails" });
  await p.page.setViewportSize({ width: 1400, height: 900 });
  await p.page.locator(".column .email").first().waitFor();
  return p;
}

describe("the board", () => {
  it("shows three columns of threads beside the sidebar", async () => {
    await withSettings({ columnGroups: { "": ["inbox", "sent", "Projects"] } }, async () => {
      const p = await openBoard();
      await shot(p, "three-columns");
      expect(await p.page.locator(".column .column-name").allTextContents()).toEqual(["Inbox", "Sent", "Projects"]);
      expect(p.errors).toEqual([]);
    });
  });
});
