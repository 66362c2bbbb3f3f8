import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { Harness, type OpenedPage } from "./harness";

const h = new Harness();
let initial: Record<string, unknown>;
beforeAll(async () => {
  await h.start();
  initial = JSON.parse(JSON.stringify(h.backend.settings));
});
afterAll(() => h.stop());
afterEach(async () => {
  await h.reset();
  h.backend.settings = JSON.parse(JSON.stringify(initial));
  h.backend.calls.splice(0);
});

const SHOTS = process.env.MORVANE_SCREENSHOTS;
const shot = async (p: OpenedPage, name: string) => {
  if (SHOTS) await p.page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: true });
};

type Rec = Record<string, any>;
const puts = () => h.backend.callsOf("SettingsService.PutSettings").map((c) => c.args[0] as Rec);
const callNames = () => h.backend.calls.map((c) => c.method);
const until = async (check: () => boolean, what: string) => {
  const end = Date.now() + 10000;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

async function openSettings(tab?: string): Promise<OpenedPage> {
  const p = await h.open({ app: "settings" });
  await p.page.locator('[data-view="settings"]').waitFor();
  if (tab) await p.page.locator(`.settings-menu [data-tab="${tab}"]`).click();
  return p;
}

async function editWork(p: OpenedPage) {
  await p.page.locator('.account-item[data-account="Work"]').getByRole("button", { name: "Edit" }).click();
  await p.page.locator("form.account-form").waitFor();
}

describe("settings window", () => {
  it("theme buttons save one mode, keep the other and re-theme every open page", async () => {
    const main = await h.open({ app: "emails" });
    await main.page.locator('[data-view="emails"]').waitFor();
    const p = await openSettings("appearance");
    await p.page.locator('[data-mode="light"] [data-theme="theme-default-light"]').click();
    await until(() => puts().length === 1, "the save");
    expect(puts()[0].system.theme).toEqual({ light: "theme-default-light", dark: "theme-default-dark" });
    for (const page of [p, main]) await page.page.waitForFunction(() => document.body.className === "theme-default-light os-linux");
    expect(await p.page.locator('[data-mode="light"] .theme-button.active').getAttribute("data-theme")).toBe("theme-default-light");
    await p.page.locator('[data-mode="dark"] [data-theme="theme-default"]').click();
    await until(() => puts().length === 2, "the second save");
    expect(puts()[1].system.theme).toEqual({ light: "theme-default-light", dark: "theme-default" });
    await shot(p, "settings-appearance");
  });

  it("privacy and goodies boxes save the whole system record", async () => {
    const p = await openSettings("system");
    await shot(p, "settings-system");
    await p.page.locator('input[name="shareCrashAnalytics"]').click();
    await until(() => puts().length === 1, "the save");
    expect(puts()[0].system).toEqual({ ...(initial.system as Rec), shareCrashAnalytics: false });
    await p.page.locator('.settings-menu [data-tab="goodies"]').click();
    await p.page.locator('input[name="showHelpButton"]').click();
    await until(() => puts().length === 2, "the second save");
    expect(puts()[1].system).toEqual({ ...(initial.system as Rec), shareCrashAnalytics: false, showHelpButton: false });
  });

  it("a number saves once typing pauses, and an emptied field saves 0", async () => {
    h.backend.settings = { ...initial, system: { ...(initial.system as Rec), syncInterval: 60000 } };
    const p = await openSettings("system");
    const field = p.page.locator('input[name="syncInterval"]');
    await field.fill("");
    await field.pressSequentially("30000", { delay: 50 });
    await until(() => puts().length === 1, "the save");
    await new Promise((r) => setTimeout(r, 800));
    expect(puts().map((s) => s.system.syncInterval)).toEqual([30000]);
    // Another field's text saves on blur without waiting.
    await p.page.locator('input[name="undoMS"]').fill("0");
    await p.page.locator('input[name="batchSize"]').focus();
    await until(() => puts().length === 2, "the blur save");
    expect(puts()[1].system.undoMS).toBe(0);
    await field.fill("");
    await until(() => puts().length === 3, "the empty save");
    expect(puts()[2].system.syncInterval).toBe(0);
    // The back end puts its default back, and the field shows it.
    await p.page.waitForFunction(() => (document.querySelector('input[name="syncInterval"]') as HTMLInputElement).value === "30000");
  });

  it("shows the cache statistics", async () => {
    const p = await openSettings("system");
    await p.page.getByText("Database size: 4.9 MB").waitFor();
    expect(await p.page.locator(".cache-stats").textContent()).toContain("Database path: /home/sam/.cache/morvane/caches.db");
    expect(h.backend.callsOf("AppService.GetCacheStats")).toHaveLength(1);
  });
});

describe("account form", () => {
  it("tests an edited account, then saves what the back end completed", async () => {
    const p = await openSettings();
    await editWork(p);
    await shot(p, "account-form");
    await p.page.locator('input[name="name"]').fill("Office");
    await p.page.getByRole("button", { name: "Update" }).click();
    await p.page.locator('.account-item[data-account="Office"]').waitFor();
    // The list shows the completed account before the save's call is logged.
    await until(() => puts().length === 1, "the save");
    const names = callNames().filter((n) => n === "AccountsService.TestAccountSettings" || n === "SettingsService.PutSettings");
    expect(names).toEqual(["AccountsService.TestAccountSettings", "SettingsService.PutSettings"]);
    expect(puts()[0].accounts.map((a: Rec) => a.name)).toEqual(["Office", "Personal"]);
  });

  it("a failed test shows its error, takes the settings from its cause and saves nothing", async () => {
    const p = await openSettings();
    await editWork(p);
    const found = { ...(initial.accounts as Rec[])[0], imapSettings: { ...(initial.accounts as Rec[])[0].imapSettings, host: "imap.fixed.example" } };
    h.backend.fail("AccountsService.TestAccountSettings", { message: "imap login failed", cause: { error: "imap login failed", settings: found } }, 1);
    await p.page.getByRole("button", { name: "Update" }).click();
    await p.page.locator(".account-form-error").getByText("imap login failed").waitFor();
    await p.page.getByRole("button", { name: "Incoming (IMAP) server" }).click();
    expect(await p.page.locator('input[name="imap-host"]').inputValue()).toBe("imap.fixed.example");
    expect(puts()).toEqual([]);
  });

  it("password fields open empty; a new SMTP password leaves the IMAP handle as it was; nothing secret is logged", async () => {
    const p = await openSettings();
    await editWork(p);
    for (const server of ["imap", "smtp"]) {
      await p.page.getByRole("button", { name: server === "imap" ? "Incoming (IMAP) server" : "Outgoing (SMTP) server" }).click();
      const field = p.page.locator(`input[name="${server}-password"]`);
      expect(await field.inputValue()).toBe("");
      expect(await field.getAttribute("placeholder")).toBe("enter to change");
    }
    await p.page.locator('input[name="smtp-password"]').fill("s3cret-typed");
    await p.page.getByRole("button", { name: "Update" }).click();
    await until(() => puts().length === 1, "the save");
    const tested = h.backend.callsOf("AccountsService.TestAccountSettings")[0].args[0] as Rec;
    expect(tested.imapSettings.password).toBe("handle:Work:imap");
    expect(tested.smtpSettings.password).toBe("s3cret-typed");
    const saved = puts()[0].accounts[0];
    expect(saved.imapSettings.password).toBe("handle:Work:imap");
    expect(saved.smtpSettings.password).toMatch(/^handle:Work:smtp:/);
    expect(p.lines().filter((l) => /handle:|s3cret/.test(l))).toEqual([]);
  });

  it("an OAuth account shows its provider in place of user name and password", async () => {
    const oauth = { username: "o@gmail.example", host: "imap.gmail.com", port: 993, oauthProvider: "gmail", oauthRefreshToken: "handle:tok", ssl: true, startTls: false };
    h.backend.settings = { ...initial, accounts: [{ ...(initial.accounts as Rec[])[0], imapSettings: oauth, smtpSettings: { ...oauth, host: "smtp.gmail.com" } }] };
    const p = await openSettings();
    await editWork(p);
    await p.page.getByRole("button", { name: "Incoming (IMAP) server" }).click();
    expect(await p.page.locator(".oauth-provider").textContent()).toBe("This account is connected via OAuth provider: gmail.");
    expect(await p.page.locator('input[name="imap-password"]').count()).toBe(0);
  });
});

describe("new accounts", () => {
  async function chooser(p: OpenedPage, kind: string) {
    await p.page.getByRole("button", { name: "Add new account" }).click();
    await shot(p, "new-account-chooser");
    await p.page.locator(`.new-account-button[data-kind="${kind}"]`).click();
  }

  async function complete(p: OpenedPage, name: string) {
    await p.page.locator('input[name="newAccountName"]').fill(name);
    await p.page.locator('input[name="newAccountAddressName"]').fill("New Person");
    await p.page.getByRole("button", { name: "Complete adding account" }).click();
    await p.page.locator(`.account-item[data-account="${name}"]`).waitFor();
  }

  it("adds an automatically configured account", async () => {
    const p = await openSettings();
    await chooser(p, "generic");
    await p.page.locator('input[name="email"]').fill("new@mail.example");
    await p.page.locator('input[name="password"]').fill("pw");
    await p.page.getByRole("button", { name: "Add account" }).click();
    await p.page.getByText("connected").waitFor();
    expect(await p.page.locator('input[name="newAccountAddressEmail"]').inputValue()).toBe("new@mail.example");
    await complete(p, "Side");
    expect(h.backend.callsOf("AccountsService.AutoconfigureNewAccount")[0].args).toEqual(["new@mail.example", { password: "pw", domain: "" }]);
    const added = puts()[0].accounts[2];
    expect(added.name).toBe("Side");
    expect(added.contacts).toEqual([{ name: "New Person", email: "new@mail.example" }]);
    await p.page.locator(".new-account-chooser").waitFor({ state: "detached" });
    await until(() => h.backend.callsOf("AppService.TrackAnalytics").length === 1, "the event");
    expect(h.backend.callsOf("AppService.TrackAnalytics").map((c) => c.args[0])).toEqual(["AddAccount"]);
  });

  it("a log-in that failed gives the help link, not the manual form", async () => {
    const p = await openSettings();
    await chooser(p, "icloud");
    await p.page.locator('input[name="email"]').fill("me@icloud.example");
    await p.page.locator('input[name="password"]').fill("wrong");
    await p.page.getByRole("button", { name: "Add account" }).click();
    const error = p.page.locator(".new-account-error");
    await error.getByText("Invalid email or password!").waitFor();
    expect(await error.locator("a").textContent()).toBe("our help page for more information");
    expect(h.backend.callsOf("AccountsService.AutoconfigureNewAccount")[0].args[1]).toEqual({ password: "wrong", domain: "icloud.com" });
    expect(await p.page.locator("form.account-form").count()).toBe(0);
    await shot(p, "new-account-login-failed");
  });

  it("a failed configuration opens the manual form with its error and what was found", async () => {
    const p = await openSettings();
    await chooser(p, "generic");
    const found = { name: "", imapSettings: { username: "x@mail.example", host: "imap.mail.example", port: 993, ssl: true, startTls: false } };
    h.backend.fail("AccountsService.AutoconfigureNewAccount", { message: "no servers found", cause: { error: "no servers found", settings: found } }, 1);
    await p.page.locator('input[name="email"]').fill("x@mail.example");
    await p.page.locator('input[name="password"]').fill("pw");
    await p.page.keyboard.press("Enter");
    await p.page.locator(".account-form-error").getByText("Email account setup failed, please update the settings manually below: no servers found").waitFor();
    expect(await p.page.locator('input[name="imap-host"]').inputValue()).toBe("imap.mail.example");
    await shot(p, "new-account-manual");
    await p.page.getByRole("button", { name: "Cancel" }).click();
    expect(puts()).toEqual([]);
  });

  it("signs in through OAuth", async () => {
    const p = await openSettings();
    await chooser(p, "gmail");
    await p.page.getByText("Waiting for confirmation!").waitFor();
    await p.page.getByText("connected").waitFor();
    expect(h.backend.callsOf("AccountsService.StartOAuthRequest")[0].args).toEqual(["gmail"]);
    expect(h.backend.callsOf("AccountsService.AutoconfigureNewAccount")[0].args).toEqual([
      "new@oauth.example",
      { domain: "gmail.com", oauthRefreshToken: "handle:oauth", oauthProvider: "gmail" },
    ]);
    await complete(p, "Google");
    expect(puts()[0].accounts.map((a: Rec) => a.name)).toEqual(["Work", "Personal", "Google"]);
    await until(() => h.backend.callsOf("AppService.TrackAnalytics").length === 1, "the event");
  });
});

describe("welcome screen", () => {
  async function addOnWelcome(p: OpenedPage) {
    await p.page.locator('[data-view="welcome"]').waitFor();
    await shot(p, "welcome");
    await p.page.locator('.new-account-button[data-kind="generic"]').click();
    await p.page.locator('input[name="email"]').fill("first@mail.example");
    await p.page.locator('input[name="password"]').fill("pw");
    await p.page.getByRole("button", { name: "Add account" }).click();
    await p.page.locator('input[name="newAccountName"]').fill("First");
    await p.page.getByRole("button", { name: "Complete adding account" }).click();
    await p.page.locator('.account-item[data-account="First"]').waitFor();
  }

  it("saves nothing until the start, then once, and the main window shows the board", async () => {
    h.backend.settings = { ...initial, accounts: null };
    const p = await h.open({ app: "emails" });
    await addOnWelcome(p);
    expect(await p.page.locator(".welcome-text").textContent()).toBe("Welcome to Morvane. Setup one or more accounts below to start managing your emails.");
    expect(puts()).toEqual([]);
    expect(h.backend.callsOf("AppService.TrackAnalytics")).toEqual([]);
    await p.page.getByRole("button", { name: "Start using Morvane" }).click();
    await p.page.locator('[data-view="emails"]').waitFor();
    expect(puts().map((s) => s.accounts.map((a: Rec) => a.name))).toEqual([["First"]]);
    // The board's own mount event may come between or after them.
    const onboarding = () =>
      h.backend.callsOf("AppService.TrackAnalytics").map((c) => c.args[0]).filter((e) => e !== "EmailsAppMounted");
    await until(() => onboarding().length === 2, "the events");
    expect(onboarding()).toEqual(["AddAccount", "CompleteOnboarding"]);
  });

  it("sends no event when analytics were unticked there", async () => {
    h.backend.settings = { ...initial, accounts: null };
    const p = await h.open({ app: "emails" });
    await addOnWelcome(p);
    await p.page.locator('.welcome-start input[name="shareCrashAnalytics"]').click();
    expect(puts()).toEqual([]);
    await p.page.getByRole("button", { name: "Start using Morvane" }).click();
    await p.page.locator('[data-view="emails"]').waitFor();
    expect(puts()).toHaveLength(1);
    expect(puts()[0].system.shareCrashAnalytics).toBe(false);
    await new Promise((r) => setTimeout(r, 300));
    expect(h.backend.callsOf("AppService.TrackAnalytics")).toEqual([]);
  });
});

describe("about and debug windows", () => {
  it("about shows the version", async () => {
    const p = await h.open({ app: "meta" });
    await p.page.locator('[data-view="meta"]').getByText("This is Morvane v2.260115143610.").waitFor();
    expect(await p.page.locator(".meta-app h1").textContent()).toBe("Morvane");
    await shot(p, "about");
  });

  it("debug fetches at once with all three keys and shows both JSON blocks", async () => {
    const uid = h.backend.account("Work")!.folders.get("INBOX")!.messages.keys().next().value!;
    const p = await h.open({ app: "debug", accountName: "Work", folderName: "inbox", uid: String(uid) });
    const email = p.page.locator('[data-block="email"]');
    await email.waitFor();
    expect(JSON.parse((await email.textContent())!).uid).toBe(uid);
    expect(JSON.parse((await p.page.locator('[data-block="content"]').textContent())!).partStr).toBe("1");
    expect(await email.textContent()).toContain('\n  "accountName": "Work"');
    await shot(p, "debug");
  });

  it("debug waits for input without keys, and shows a failure's message", async () => {
    const p = await h.open({ app: "debug" });
    await p.page.getByRole("button", { name: "Fetch Email" }).waitFor();
    expect(h.backend.callsOf("EmailsService.GetAccountFolderEmailAndContent")).toEqual([]);
    await p.page.getByRole("button", { name: "Fetch Email" }).click();
    await p.page.getByText("All fields are required").waitFor();
    await p.page.locator('input[name="accountName"]').fill("Work");
    await p.page.locator('input[name="folderName"]').fill("inbox");
    await p.page.locator('input[name="uid"]').fill("999999");
    await p.page.getByRole("button", { name: "Fetch Email" }).click();
    await p.page.locator(".debug-error").getByText("message not found: 999999").waitFor();
  });
});
