import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AccountSettings } from "../../models/types";
import type { MockBackend } from "../../mock/backend";
import { connectMock } from "../../testing/page";
import { validateDebugInput } from "../debug/DebugApp";
import { AccountForm, NO_ADDRESS_WARNING } from "./AccountForm";
import { NewAccountChooser } from "./NewAccountChooser";
import { AccountItem } from "./AccountItem";
import { addAccount, credentialsComplete, deleteAccount, emptyAccount, moveAccount, parseWholeNumber, updateAccount } from "./accounts";
import { OAuthAccountForm, OAUTH_POLL_MS } from "./NewAccountForms";
import { SettingsTabsView } from "./SettingsTabs";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const account = (name: string, imap: Record<string, unknown> = { password: "h" }, smtp: Record<string, unknown> = { password: "h" }) =>
  AccountSettings.createFrom({ name, imapSettings: { username: `${name}@x.example`, ...imap }, smtpSettings: smtp, contacts: [{ name, email: `${name}@x.example` }] });

const names = (list: AccountSettings[]) => list.map((a) => a.name);
const abc = [account("a"), account("b"), account("c")];

describe("account list operations", () => {
  it.each([
    ["first up", 0, -1, ["a", "b", "c"]],
    ["last down", 2, 1, ["a", "b", "c"]],
    ["first down", 0, 1, ["b", "a", "c"]],
    ["last up", 2, -1, ["a", "c", "b"]],
    ["middle down", 1, 1, ["a", "c", "b"]],
  ])("move %s", (_, index, delta, want) => {
    expect(names(moveAccount(abc, index, delta))).toEqual(want);
  });

  it("deletes, updates and adds without touching the list they were given", () => {
    expect(names(deleteAccount(abc, 1))).toEqual(["a", "c"]);
    expect(names(updateAccount(abc, 2, account("z")))).toEqual(["a", "b", "z"]);
    expect(names(addAccount(abc, account("d")))).toEqual(["a", "b", "c", "d"]);
    expect(names(abc)).toEqual(["a", "b", "c"]);
  });

  it("refuses to update an account that is not there", () => {
    expect(() => updateAccount(abc, 3, account("z"))).toThrow("nope");
    expect(() => updateAccount(abc, -1, account("z"))).toThrow("nope");
  });
});

describe("settings numbers", () => {
  it.each([
    ["", 0],
    ["30000", 30000],
    [" 25 ", 25],
    ["-1", null],
    ["1.5", null],
    ["1e3", null],
    ["99999999999999999999", null],
  ])("%j reads as %j", (text, want) => {
    expect(parseWholeNumber(text)).toBe(want);
  });
});

describe("debug window input", () => {
  it.each([
    [["", "INBOX", "1"], { error: "All fields are required" }],
    [["Work", "", "1"], { error: "All fields are required" }],
    [["Work", "INBOX", ""], { error: "All fields are required" }],
    [["Work", "INBOX", "12abc"], { error: "UID must be a valid number" }],
    [["Work", "INBOX", "-1"], { error: "UID must be a valid number" }],
    [["Work", "INBOX", "1.5"], { error: "UID must be a valid number" }],
    [["Work", "INBOX", "4294967296"], { error: "UID must be a valid number" }],
    [["Work", "INBOX", "4294967295"], { uid: 4294967295 }],
    [["Work", "INBOX", "42"], { uid: 42 }],
  ])("%j gives %j", (args, want) => {
    expect(validateDebugInput(...(args as [string, string, string]))).toEqual(want);
  });
});

let backend: MockBackend;
let container: HTMLDivElement;
let root: ReturnType<typeof createRoot>;

beforeEach(() => {
  backend = connectMock();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.useRealTimers();
});

const buttons = () => [...container.querySelectorAll("button")].map((b) => b.textContent?.trim());

describe("account item credentials", () => {
  it.each([
    ["passwords (handles) on both", { password: "handle:1" }, { password: "handle:2" }, true],
    ["refresh tokens on both", { oauthRefreshToken: "handle:t", oauthProvider: "gmail" }, { oauthRefreshToken: "handle:t", oauthProvider: "gmail" }, true],
    ["a password and a token", { password: "p" }, { oauthRefreshToken: "t" }, true],
    ["no SMTP password", { password: "p" }, {}, false],
    ["no IMAP secret", {}, { password: "p" }, false],
    ["empty texts", { password: "", oauthRefreshToken: "" }, { password: "p" }, false],
  ])("%s", (_, imap, smtp, complete) => {
    const a = account("Work", imap, smtp);
    expect(credentialsComplete(a)).toBe(complete);
    act(() => root.render(<AccountItem account={a} onUpdate={() => {}} onDelete={() => {}} onMove={() => {}} />));
    if (complete) {
      expect(container.textContent).toContain("Work@x.example");
      expect(buttons()).toEqual(["", "", "Edit", "Remove"]);
    } else {
      expect(container.textContent).toContain("Credentials invalid, please remove and re-setup.");
      expect(buttons()).toEqual(["Remove"]);
    }
  });

  it("removes only after the confirmation", () => {
    const onDelete = vi.fn();
    act(() => root.render(<AccountItem account={account("Work")} onUpdate={() => {}} onDelete={onDelete} onMove={() => {}} />));
    const remove = () => [...container.querySelectorAll("button")].pop()!;
    act(() => remove().click());
    expect(onDelete).not.toHaveBeenCalled();
    expect(remove().textContent).toBe("Confirm remove");
    act(() => remove().click());
    expect(onDelete).toHaveBeenCalledOnce();
  });
});

describe("settings tabs", () => {
  it("fails on a tab it does not know", () => {
    const view = new SettingsTabsView({ ...backend.settings, updateFn: () => {} } as never);
    expect(() => view.renderTab("nope")).toThrow("no such tab: nope");
  });
});

describe("OAuth form", () => {
  const flush = async () => {
    for (let i = 0; i < 10; i++) await act(async () => {});
  };
  const tick = async () => {
    await act(async () => {
      vi.advanceTimersByTime(OAUTH_POLL_MS);
    });
    await flush();
  };

  function renderForm() {
    const handlers = { onAdd: vi.fn(), onCancel: vi.fn(), onFailed: vi.fn() };
    act(() => root.render(<OAuthAccountForm kind="gmail" {...handlers} />));
    return handlers;
  }

  it("asks every second until the sign-in answers, then configures with the response's token handle", async () => {
    vi.useFakeTimers();
    backend.oauthPollsBeforeResponse = 2;
    renderForm();
    await flush();
    expect(backend.callsOf("AccountsService.StartOAuthRequest").map((c) => c.args)).toEqual([["gmail"]]);
    expect(container.textContent).toContain("Waiting for confirmation!");
    expect(backend.callsOf("AccountsService.GetOAuthResponse")).toHaveLength(0);
    for (let i = 1; i <= 3; i++) {
      await tick();
      expect(backend.callsOf("AccountsService.GetOAuthResponse")).toHaveLength(i);
    }
    expect(backend.callsOf("AccountsService.AutoconfigureNewAccount").map((c) => c.args)).toEqual([
      ["new@oauth.example", { domain: "gmail.com", oauthRefreshToken: "handle:oauth", oauthProvider: "gmail" }],
    ]);
    expect(container.textContent).toContain("connected");
    await tick();
    await tick();
    expect(backend.callsOf("AccountsService.GetOAuthResponse")).toHaveLength(3);
  });

  it("stops asking when the form goes away", async () => {
    vi.useFakeTimers();
    backend.oauthPollsBeforeResponse = 100;
    renderForm();
    await flush();
    await tick();
    expect(backend.callsOf("AccountsService.GetOAuthResponse")).toHaveLength(1);
    act(() => root.render(<div />));
    await tick();
    await tick();
    expect(backend.callsOf("AccountsService.GetOAuthResponse")).toHaveLength(1);
  });

  it("stops at a failed question and takes the failure path", async () => {
    vi.useFakeTimers();
    backend.oauthPollsBeforeResponse = 100;
    const handlers = renderForm();
    await flush();
    backend.fail("AccountsService.GetOAuthResponse", { message: "oauth request expired" }, 1);
    await tick();
    expect(container.textContent).toContain("Authentication failed!");
    expect(handlers.onFailed).toHaveBeenCalledWith(null, "oauth request expired");
    await tick();
    await tick();
    expect(backend.callsOf("AccountsService.GetOAuthResponse")).toHaveLength(1);
  });

  it("hands a failed configuration's settings to the failure path", async () => {
    vi.useFakeTimers();
    const found = { name: "", imapSettings: { host: "imap.gmail.com" } };
    backend.fail("AccountsService.AutoconfigureNewAccount", { message: "no smtp server", cause: { error: "no smtp server", settings: found } }, 1);
    const handlers = renderForm();
    await flush();
    await tick();
    await tick();
    expect(container.textContent).toContain("Authentication failed!");
    expect(handlers.onFailed).toHaveBeenCalledWith(found, "no smtp server");
  });
});

describe("account form", () => {
  const setInput = (name: string, value: string) => {
    const input = container.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const submit = async () => {
    await act(async () => {
      container.querySelector("form")!.requestSubmit();
    });
    for (let i = 0; i < 10; i++) await act(async () => {});
  };
  const work = () => AccountSettings.createFrom((backend.settings.accounts as unknown[])[0]);

  it("asks for a name before testing", async () => {
    const onSave = vi.fn();
    act(() => root.render(<AccountForm account={{ ...work(), name: "" }} isNew={false} onSave={onSave} onCancel={() => {}} />));
    await submit();
    expect(container.textContent).toContain("Please input a name for this account.");
    expect(backend.callsOf("AccountsService.TestAccountSettings")).toEqual([]);
    expect(onSave).not.toHaveBeenCalled();
  });

  const tab = (label: string) => {
    const button = [...container.querySelectorAll<HTMLButtonElement>(".account-form-tabs button")].find((b) => b.textContent === label);
    act(() => button!.click());
  };
  const addresses = () => [...container.querySelectorAll<HTMLInputElement>('.account-form-addresses input[type="email"]')].map((i) => i.value);

  it("a new account offers its addresses, filled from a user name that is an address until the user edits them", async () => {
    const onSave = vi.fn();
    act(() => root.render(<AccountForm account={{ ...emptyAccount(), name: "New" }} isNew onSave={onSave} onCancel={() => {}} />));
    setInput("imap-username", "alice");
    tab("Outgoing (SMTP) server");
    setInput("smtp-username", "alice");
    tab("Addresses");
    expect(addresses()).toEqual([]);
    expect(container.querySelector(".account-form-addresses")!.textContent).toContain("mail cannot be sent without one");
    tab("Incoming (IMAP) server");
    setInput("imap-username", "alice@example.org");
    tab("Addresses");
    expect(addresses()).toEqual(["alice@example.org"]);
    act(() => container.querySelector<HTMLButtonElement>(".account-form-addresses > button")!.click());
    const inputs = container.querySelectorAll<HTMLInputElement>('.account-form-addresses input[type="email"]');
    expect(inputs).toHaveLength(2);
    // Edited by hand: the list no longer follows the user name.
    tab("Incoming (IMAP) server");
    setInput("imap-username", "bob@example.org");
    tab("Addresses");
    expect(addresses()).toEqual(["alice@example.org", ""]);
    await submit();
    const sent = backend.callsOf("AccountsService.TestAccountSettings")[0].args[0] as Record<string, any>;
    expect(sent.contacts).toEqual([
      { name: "", email: "alice@example.org" },
      { name: "", email: "" },
    ]);
  });

  it("offers TLS (STARTTLS) for the incoming server as for the outgoing one", async () => {
    act(() => root.render(<AccountForm account={{ ...emptyAccount(), name: "New" }} isNew onSave={vi.fn()} onCancel={() => {}} />));
    const box = container.querySelector<HTMLInputElement>('input[name="imap-starttls"]');
    expect(box).not.toBeNull();
    expect(box!.closest("label")!.textContent).toContain("Use TLS?");
    act(() => box!.click());
    tab("Outgoing (SMTP) server");
    expect(container.querySelector<HTMLInputElement>('input[name="smtp-starttls"]')!.checked).toBe(false);
    // Without an address: the second click adds it anyway.
    await submit();
    await submit();
    const sent = backend.callsOf("AccountsService.TestAccountSettings")[0].args[0] as Record<string, any>;
    expect(sent.imapSettings.startTls).toBe(true);
    expect(sent.smtpSettings.startTls).toBe(false);
  });

  it("lets only one of Use SSL? and Use TLS? be ticked, also for settings saved with both", async () => {
    const both = { ...work(), imapSettings: { ...work().imapSettings, ssl: true, startTls: true } };
    act(() => root.render(<AccountForm account={both} isNew={false} onSave={vi.fn()} onCancel={() => {}} />));
    const boxes = (server: string) => ["ssl", "starttls"].map((b) => container.querySelector<HTMLInputElement>(`input[name="${server}-${b}"]`)!);
    tab("Incoming (IMAP) server");
    expect(boxes("imap").map((b) => b.checked)).toEqual([true, false]);
    act(() => boxes("imap")[1].click());
    expect(boxes("imap").map((b) => b.checked)).toEqual([false, true]);
    act(() => boxes("imap")[0].click());
    expect(boxes("imap").map((b) => b.checked)).toEqual([true, false]);
    act(() => boxes("imap")[0].click());
    expect(boxes("imap").map((b) => b.checked)).toEqual([false, false]);
    tab("Outgoing (SMTP) server");
    act(() => boxes("smtp")[0].click());
    act(() => boxes("smtp")[1].click());
    expect(boxes("smtp").map((b) => b.checked)).toEqual([false, true]);
    await submit();
    const sent = backend.callsOf("AccountsService.TestAccountSettings")[0].args[0] as Record<string, any>;
    expect([sent.imapSettings.ssl, sent.imapSettings.startTls]).toEqual([false, false]);
    expect([sent.smtpSettings.ssl, sent.smtpSettings.startTls]).toEqual([false, true]);
  });

  it("a new account without an address to send from says so on the open tab before it is added; asked again, it is added", async () => {
    const onSave = vi.fn();
    act(() => root.render(<AccountForm account={{ ...emptyAccount(), name: "New" }} isNew onSave={onSave} onCancel={() => {}} />));
    setInput("imap-username", "alice");
    await submit();
    expect(backend.callsOf("AccountsService.TestAccountSettings")).toEqual([]);
    expect(container.querySelector(".account-form-warning")?.textContent).toBe(NO_ADDRESS_WARNING);
    expect(container.querySelector('input[name="imap-username"]')).not.toBeNull();
    await submit();
    expect(backend.callsOf("AccountsService.TestAccountSettings")).toHaveLength(1);

    // An address typed after the warning takes it away, and the account is added at once.
    act(() => root.render(<div />));
    act(() => root.render(<AccountForm account={{ ...emptyAccount(), name: "Other" }} isNew onSave={onSave} onCancel={() => {}} />));
    await submit();
    expect(container.querySelector(".account-form-warning")).not.toBeNull();
    tab("Addresses");
    act(() => container.querySelector<HTMLButtonElement>(".account-form-addresses > button")!.click());
    const email = container.querySelector<HTMLInputElement>('.account-form-addresses input[type="email"]')!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(email, "alice@example.org");
      email.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(container.querySelector(".account-form-warning")).toBeNull();
    await submit();
    expect(backend.callsOf("AccountsService.TestAccountSettings")).toHaveLength(2);
    // An existing account is not held back (its form opens on its addresses).
    act(() => root.render(<div />));
    act(() => root.render(<AccountForm account={{ ...work(), contacts: [] }} isNew={false} onSave={onSave} onCancel={() => {}} />));
    await submit();
    expect(backend.callsOf("AccountsService.TestAccountSettings")).toHaveLength(3);
  });

  it("a failed automatic set-up keeps the typed password in the manual form", async () => {
    backend.fail("AccountsService.AutoconfigureNewAccount", { message: "no settings found" }, 1);
    act(() => root.render(<NewAccountChooser onAdd={vi.fn()} />));
    act(() => container.querySelector<HTMLButtonElement>('.new-account-button[data-kind="generic"]')!.click());
    setInput("email", "carol@example.org");
    setInput("password", "typed-secret");
    await submit();
    expect(container.querySelector(".account-form-error")?.textContent).toContain("no settings found");
    expect(container.querySelector<HTMLInputElement>('input[name="imap-password"]')!.value).toBe("typed-secret");
    tab("Outgoing (SMTP) server");
    expect(container.querySelector<HTMLInputElement>('input[name="smtp-password"]')!.value).toBe("typed-secret");
  });

  it("a failed test hands nothing to its owner and takes the cause's settings, keeping a typed password", async () => {
    const onSave = vi.fn();
    const fixed = { ...(backend.settings.accounts as Record<string, any>[])[0] };
    fixed.imapSettings = { ...fixed.imapSettings, host: "imap.fixed.example" };
    backend.fail("AccountsService.TestAccountSettings", { message: "login failed", cause: { error: "login failed", settings: fixed } }, 1);
    act(() => root.render(<AccountForm account={work()} isNew onSave={onSave} onCancel={() => {}} />));
    setInput("imap-password", "typed-pw");
    await submit();
    expect(onSave).not.toHaveBeenCalled();
    expect(container.querySelector(".account-form-error")?.textContent).toBe("login failed");
    expect(container.querySelector<HTMLInputElement>('input[name="imap-host"]')!.value).toBe("imap.fixed.example");
    expect(container.querySelector<HTMLInputElement>('input[name="imap-password"]')!.value).toBe("typed-pw");
    await submit();
    const second = backend.callsOf("AccountsService.TestAccountSettings")[1].args[0] as Record<string, any>;
    expect(second.imapSettings).toMatchObject({ host: "imap.fixed.example", password: "typed-pw" });
    expect(second.smtpSettings.password).toBe("handle:Work:smtp");
    expect(onSave).toHaveBeenCalledOnce();
    expect(onSave.mock.calls[0][0].imapSettings.password).toMatch(/^handle:Work:imap:/);
  });
});
