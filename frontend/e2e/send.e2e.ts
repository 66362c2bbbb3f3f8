import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { folderOf, newMessage } from "../src/mock/mail";
import { Harness, type OpenedPage } from "./harness";

const h = new Harness();
let replyUid = 0;
const IMAGE = "https://tracker.example/pixel.gif";

beforeAll(async () => {
  await h.start();
  // A message to the user and others, with a Reply-To, a hostile sender name and a remote image.
  const inbox = folderOf(h.backend.account("Personal")!, "inbox")!;
  replyUid = newMessage(inbox, {
    flags: [],
    date: "2026-01-14T09:30:00Z",
    subject: "Plan",
    body: "",
    html: `<style>p{color:red}</style><p>Let us meet.</p><img src="${IMAGE}">`,
    from: [{ name: "<b>Ann</b>", email: "ann@x.example" }],
    replyTo: [{ name: "Ann's desk", email: "desk@x.example" }],
    to: [{ name: "Sam", email: "SAM@home.example" }, { name: "Bob", email: "bob@x.example" }],
    cc: [{ name: "Bobby", email: "BOB@x.example" }, { name: "Sam at work", email: "sam@work.example" }, { name: "Carl", email: "carl@x.example" }],
    messageId: "<plan@x.example>",
    references: null,
    size: 900,
    listUnsubscribeURL: "",
    listUnsubscribeOneClick: false,
  }).uid;
});
afterAll(() => h.stop());
afterEach(async () => {
  await h.reset();
  h.backend.calls.splice(0);
  h.backend.sent.splice(0);
});

const SHOTS = process.env.MORVANE_SCREENSHOTS;
const shot = async (p: OpenedPage, name: string) => {
  if (SHOTS) await p.page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: true });
};

type Rec = Record<string, any>;
const sends = () => h.backend.callsOf("EmailsService.SendEmail").map((c) => c.args as [string, Rec]);

async function openSend(query: Record<string, string> = {}): Promise<OpenedPage> {
  const p = await h.open({ app: "send", ...query });
  await p.page.locator('[data-view="send"] .editor-surface').waitFor();
  return p;
}

const sendButton = (p: OpenedPage) => p.page.locator(".send-button");
const surface = (p: OpenedPage) => p.page.locator(".editor-surface");
const texts = async (p: OpenedPage, selector: string) => (await p.page.locator(selector).allTextContents()).map((t) => t.trim());
const chips = (p: OpenedPage, field: string) => p.page.locator(`[data-field="${field}"] .send-select__multi-value__label`).allTextContents();

async function addRecipient(p: OpenedPage, field: string, text: string) {
  await p.page.locator(`#send-${field}`).fill(text);
  await p.page.locator(".send-select__option", { hasText: text }).first().click();
}

describe("compose window", () => {
  it("sends a new message once, with an unknown address under an empty name", async () => {
    h.backend.attachmentsToChoose = [{ path: "/home/sam/a.pdf", filename: "a.pdf", contentType: "application/pdf" }];
    const p = await openSend();
    await addRecipient(p, "to", "Bob");
    await addRecipient(p, "cc", "stranger@y.example");
    expect(await chips(p, "to")).toEqual(["Bob (bob@x.example)"]);
    // Both fields share one search per text, the empty one loaded at the start.
    const searched = h.backend.callsOf("ContactsService.SearchContacts").map((c) => c.args[0]);
    expect(searched.filter((t) => t === "")).toHaveLength(1);
    await p.page.locator('input[name="subject"]').fill("Hello");
    await p.page.locator('input[name="subject"]').press("Enter");
    await surface(p).click();
    await p.page.keyboard.type("Hi Bob");
    await p.page.locator(".attach-button").click();
    await p.page.locator(".send-attachment").waitFor();
    await shot(p, "send-new");
    // The test's own page cannot be closed by its script: record the close instead.
    await p.page.evaluate(() => {
      const w = window as any;
      window.close = () => (w.closedAt = performance.now());
      new MutationObserver(() => {
        if (document.querySelector('.send-button[data-state="sent"]')) w.sentAt ??= performance.now();
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    h.backend.setLatency(300, "EmailsService.SendEmail");
    await sendButton(p).dblclick();
    await p.page.locator('.send-button[data-state="sent"]').waitFor();
    expect(await sendButton(p).textContent()).toBe(" Sent!");
    expect(sends()).toHaveLength(1);
    const [account, options] = sends()[0];
    expect(account).toBe("Work");
    expect(options.html).toMatch(/^<div class="paragraph">Hi Bob(<br>)?<\/div>$/);
    expect(options).toEqual({
      subject: "Hello",
      html: options.html,
      text: "",
      from: { name: "Sam Example", email: "sam@work.example" },
      to: [{ name: "Bob", email: "bob@x.example" }],
      cc: [{ name: "", email: "stranger@y.example" }],
      attachments: [{ path: "/home/sam/a.pdf", filename: "a.pdf", contentType: "application/pdf" }],
    });
    await p.page.waitForFunction(() => (window as any).closedAt !== undefined);
    expect(await p.page.evaluate(() => (window as any).closedAt - (window as any).sentAt)).toBeGreaterThanOrEqual(900);
  });

  it("a failed send says so and a click sends again", async () => {
    h.backend.fail("EmailsService.SendEmail", { message: "smtp down" }, 1);
    const p = await openSend();
    await addRecipient(p, "to", "Bob");
    await sendButton(p).click();
    await p.page.locator('.send-button[data-state="error"]').waitFor();
    expect(await sendButton(p).textContent()).toBe(" Error sending!");
    expect(await p.page.locator(".send-error").textContent()).toBe("smtp down");
    expect(await p.page.locator(".attach-button").count()).toBe(1);
    expect(p.errors).toEqual([]);
    await shot(p, "send-error");
    await sendButton(p).click();
    await p.page.locator('.send-button[data-state="sent"]').waitFor();
    expect(await p.page.locator(".send-error").count()).toBe(0);
    expect(sends()).toHaveLength(2);
    expect(h.backend.sent).toHaveLength(1);
  });

  it("a send that may have been delivered asks before it is sent again", async () => {
    const lost = "failed to send email: the connection failed after the whole message was handed to the server: it may have been sent: EOF";
    h.backend.fail("EmailsService.SendEmail", { message: lost }, 1);
    const p = await openSend();
    await addRecipient(p, "to", "Bob");
    await sendButton(p).click();
    await p.page.locator('.send-button[data-state="maybe-sent"]').waitFor();
    expect(await sendButton(p).textContent()).toBe(" Send again?");
    expect(await p.page.locator(".send-error").textContent()).toContain("may already have been delivered");
    expect(await p.page.locator(".send-error").getAttribute("title")).toBe(lost);
    await shot(p, "send-maybe-sent");
    expect(sends()).toHaveLength(1);
    // The window told it: nothing escapes as a page error.
    expect(p.errors).toEqual([]);
    await sendButton(p).click();
    await p.page.locator('.send-button[data-state="sent"]').waitFor();
    // The same request: the back end sends the same message again.
    expect(sends()).toHaveLength(2);
    expect(sends()[1]).toEqual(sends()[0]);
  });

  it.each([
    ["reply", ["Ann's desk (desk@x.example)"], []],
    ["reply-all", ["Ann's desk (desk@x.example)"], ["Bob (bob@x.example)", "Carl (carl@x.example)"]],
    ["forward", [], []],
  ])("%s addresses, quotes and never loads the quote's remote image", async (mode, to, cc) => {
    // Without the test server's own policy, so that only the window's keeps the image out.
    const p = await h.open({ app: "send", mode, accountName: "Personal", folderName: "inbox", uid: String(replyUid) }, undefined, (page) =>
      page.route(/index\.html/, async (route) => {
        const response = await route.fetch();
        const headers = { ...response.headers() };
        delete headers["content-security-policy"];
        await route.fulfill({ response, headers });
      }),
    );
    await p.page.locator(".editor-surface blockquote").waitFor();
    expect(await chips(p, "to")).toEqual(to);
    expect(await chips(p, "cc")).toEqual(cc);
    expect(await p.page.locator('input[name="subject"]').inputValue()).toBe(mode === "forward" ? "Fwd: Plan" : "Re: Plan");
    expect(await p.page.locator('[data-field="from"] .send-select__single-value').textContent()).toBe("Sam (sam@home.example)");
    expect(await surface(p).locator(".paragraph").nth(1).textContent()).toBe("On 2026-01-14T09:30:00Z <b>Ann</b> (ann@x.example) wrote:");
    expect(await surface(p).locator("b").count()).toBe(0);
    expect(await surface(p).locator(`blockquote img[src="${IMAGE}"]`).count()).toBe(1);
    expect(await surface(p).locator("style").count()).toBe(0);
    if (mode === "reply-all") await shot(p, "send-reply-all");
    await addRecipient(p, "to", "carl@x");
    await sendButton(p).click();
    await p.page.locator('.send-button[data-state="sent"]').waitFor();
    const [account, options] = sends()[0];
    expect(account).toBe("Personal");
    expect(options.replyingTo.uid).toBe(replyUid);
    expect(options.html).toContain(`<img src="${IMAGE}">`);
    expect(h.foreign.filter((u) => u.startsWith("https://tracker.example"))).toEqual([]);
    expect(p.lines().filter((l) => l.includes(IMAGE)).every((l) => l.includes("img-src 'self' data: blob:"))).toBe(true);
  });

  it("a message that cannot be fetched opens a new message saying so", async () => {
    h.backend.fail("EmailsService.GetAccountFolderEmailAndContent", { message: "gone" }, 1);
    const p = await openSend({ mode: "reply", accountName: "Personal", folderName: "inbox", uid: String(replyUid) });
    expect(await surface(p).textContent()).toBe("failed to load reply to email");
    expect(await p.page.locator('input[name="subject"]').inputValue()).toBe("");
    expect(await chips(p, "to")).toEqual([]);
  });

  it("cleans pasted HTML and pastes an image as a data URL", async () => {
    const p = await openSend();
    await surface(p).click();
    await p.page.evaluate(() => {
      const paste = (data: DataTransfer) =>
        document.querySelector(".editor-surface")!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      const html = new DataTransfer();
      html.setData("text/html", '<a href="javascript:alert(1)">bad</a> <a href="mailto:a@x.example">mail</a> <img src="x" onerror="window.pwned=1">');
      html.setData("text/plain", "bad mail");
      paste(html);
      const image = new DataTransfer();
      image.items.add(new File([new Uint8Array([137, 80, 78, 71])], "shot.png", { type: "image/png" }));
      paste(image);
    });
    await surface(p).locator('img[src^="data:image/png;base64,"]').waitFor();
    const html = await surface(p).innerHTML();
    expect(html).not.toMatch(/javascript:|onerror/);
    expect(html).toContain('href="mailto:a@x.example"');
    expect(await p.page.evaluate(() => (window as any).pwned)).toBeUndefined();
    // A click on a link never navigates.
    await surface(p).locator('a[href^="mailto:"]').click({ modifiers: ["Control"] });
    expect(p.page.url()).toContain("app=send");
  });

  it("the toolbar toggles formats and follows the cursor", async () => {
    const p = await openSend();
    const button = (title: string) => p.page.locator(`.editor-button[title="${title}"]`);
    const active = async () => p.page.locator(".editor-button.active").evaluateAll((els) => els.map((e) => e.getAttribute("title")));
    await surface(p).click();
    await p.page.keyboard.type("plain ");
    await button("Bold").click();
    await p.page.keyboard.type("strong");
    expect(await active()).toEqual(["Bold"]);
    expect((await surface(p).locator("b").textContent())?.replace(/\u200b/g, "")).toBe("strong");
    await p.page.keyboard.press("Home");
    await p.page.keyboard.press("ArrowRight");
    await p.page.waitForFunction(() => document.querySelectorAll(".editor-button.active").length === 0);
    // Inline formats over a selection, on and off again.
    await p.page.keyboard.press("Shift+End");
    for (const [title, tag] of [
      ["Italic", "i"],
      ["Underline", "u"],
    ] as const) {
      await button(title).click();
      expect(await surface(p).locator(tag).count()).toBeGreaterThan(0);
      await p.page.waitForFunction((t) => document.querySelector(`.editor-button[title="${t}"]`)!.classList.contains("active"), title);
      await button(title).click();
      expect(await surface(p).locator(tag).count()).toBe(0);
    }
    await p.page.keyboard.press("End");
    await p.page.keyboard.press("Enter");
    for (const [title, selector] of [
      ["Quote", "blockquote"],
      ["Bullet list", "ul.UL > li.listItem"],
      ["Numbered list", "ol.OL > li.listItem"],
      ["Code", "pre"],
    ] as const) {
      await button(title).click();
      expect(await surface(p).locator(selector).count()).toBe(1);
      await p.page.waitForFunction((t) => document.querySelector(`.editor-button[title="${t}"]`)!.classList.contains("active"), title);
      await shot(p, `send-toolbar-${title.replace(" ", "-").toLowerCase()}`);
      await button(title).click();
      expect(await surface(p).locator(selector).count()).toBe(0);
      await p.page.waitForFunction((t) => !document.querySelector(`.editor-button[title="${t}"]`)!.classList.contains("active"), title);
    }
    // Focus went back to the surface after each button.
    expect(await p.page.evaluate(() => document.activeElement?.classList.contains("editor-surface"))).toBe(true);
  });

  it("attachments add, show and remove on click", async () => {
    h.backend.attachmentsToChoose = [
      { path: "/home/sam/a.pdf", filename: "a.pdf", contentType: "application/pdf" },
      { path: "/home/sam/b.png", filename: "b.png", contentType: "image/png" },
    ];
    const p = await openSend();
    const row = p.page.locator(".send-attachments");
    expect(await row.getAttribute("class")).toContain("empty");
    await p.page.locator(".attach-button").click();
    await p.page.locator(".send-attachment").nth(1).waitFor();
    expect(await row.getAttribute("class")).not.toContain("empty");
    expect(await texts(p, ".send-attachment")).toEqual(["a.pdf application/pdf", "b.png image/png"]);
    await p.page.locator(".send-attachment", { hasText: "a.pdf" }).click();
    expect(await texts(p, ".send-attachment")).toEqual(["b.png image/png"]);
  });

  it("a failed attach says why nothing opened, and a later one clears it", async () => {
    const why = "files cannot be attached in the browser window";
    h.backend.fail("EmailsService.CreateSendAttachments", { message: why }, 1);
    h.backend.attachmentsToChoose = [{ path: "/home/sam/a.pdf", filename: "a.pdf", contentType: "application/pdf" }];
    const p = await openSend();
    await p.page.locator(".attach-button").click();
    await p.page.locator(".send-error").waitFor();
    expect(await p.page.locator(".send-error").textContent()).toBe(why);
    expect(await p.page.locator(".send-error").getAttribute("title")).toBe(why);
    expect(await p.page.locator(".send-attachment").count()).toBe(0);
    await p.page.locator(".attach-button").click();
    await p.page.locator(".send-attachment").waitFor();
    expect(await p.page.locator(".send-error").count()).toBe(0);
  });
});
