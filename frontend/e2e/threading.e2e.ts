import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { Harness } from "./harness";

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());
// The board's one column shows the empty junk folder, so the store holds
// only what a test adds (the preloading of other folders starts after 1 s).
let saved: Record<string, unknown>;
beforeEach(() => {
  saved = h.backend.settings;
  h.backend.settings = { ...saved, columnGroups: { "": ["junk"] } };
});
afterEach(async () => {
  h.backend.settings = saved;
  await h.reset();
});

/** A reply of the mock's Work inbox whose References name at least two messages. */
function replyRecord() {
  const inbox = [...h.backend.account("Work")!.folders.get("INBOX")!.messages.values()];
  const m = inbox.find((x) => (x.references ?? []).length >= 2)!;
  return { accountName: "Work", folderName: "inbox", uid: m.uid, messageId: m.messageId, references: m.references, subject: m.subject, date: m.date, flags: ["\\Seen"] };
}

describe("e-mail store in the page", () => {
  it("fetches a reply's missing parents over the bridge, shows the running look-up, and threads them", async () => {
    const reply = replyRecord();
    h.backend.setLatency(1500, "EmailsService.FindAccountMessageIDs");
    const p = await h.open({ app: "emails" });
    await p.page.locator('[data-view="emails"]').waitFor();
    await p.page.evaluate((record) => {
      const w = window as any;
      w.lookup = w.mainEmailStore.addEmailsToAccountFolder("Work", "inbox", [record]);
    }, reply);
    await p.page.locator(".status-toggle").click();
    await p.page.getByText(`Search ${reply.references!.length} message IDs`).waitFor();
    await p.page.screenshot({ path: join(tmpdir(), "morvane-threading-lookup.png") });

    const thread = await p.page.evaluate(async () => {
      const w = window as any;
      await w.lookup;
      const threads = w.mainEmailStore.buildFolderThreads().get("inbox");
      return threads.map((t: any[]) => t.map((m) => m.accountMessageId)).find((keys: string[]) => keys.length > 1);
    });
    expect(thread).toEqual(expect.arrayContaining([`Work-${reply.messageId}`, ...reply.references!.map((r) => `Work-${r}`)]));
    expect(h.backend.callsOf("EmailsService.FindAccountMessageIDs")[0].args).toEqual(["Work", reply.references]);
    expect(p.errors).toEqual([]);
  });

  it("shows a failed look-up among the request errors and keeps the store as it was", async () => {
    h.backend.fail("EmailsService.FindAccountMessageIDs", { message: "imap: connection reset" });
    const p = await h.open({ app: "emails" });
    await p.page.locator('[data-view="emails"]').waitFor();
    const keys = await p.page.evaluate(async (record) => {
      const w = window as any;
      await w.mainEmailStore.addEmailsToAccountFolder("Work", "inbox", [record]);
      return [...w.mainEmailStore.emails.keys()];
    }, replyRecord());
    expect(keys).toHaveLength(1);
    await p.page.locator(".header-error a").first().hover();
    await p.page.getByText("Failed to find messageIDs").waitFor();
    await p.page.screenshot({ path: join(tmpdir(), "morvane-threading-lookup-failed.png") });
  });
});
