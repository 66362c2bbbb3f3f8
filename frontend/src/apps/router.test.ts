import { describe, expect, it, vi } from "vitest";
import { route } from "./router";
import { DebugApp } from "./debug/DebugApp";
import { MetaApp } from "./meta/MetaApp";
import { SendApp } from "./send/SendApp";
import { SettingsApp } from "./settings/SettingsApp";
import { EmailsApp } from "./views";

describe("route", () => {
  it("chooses the view by the query key app", async () => {
    const cases: [string, unknown, Record<string, unknown>][] = [
      ["?app=emails&arch=amd64&os=windows", EmailsApp, {}],
      ["?app=settings", SettingsApp, {}],
      ["?app=meta", MetaApp, {}],
      ["?app=send&mode=reply", SendApp, {}],
      ["?accountName=Work&app=debug&folderName=inbox&uid=42", DebugApp, { accountName: "Work", folderName: "inbox", uid: "42" }],
    ];
    for (const [search, View, props] of cases) {
      const chosen = route(search);
      expect(chosen?.props, search).toEqual(props);
      expect(await chosen?.load(), search).toBe(View);
    }
    // Only a reply or forward has a message to fetch before the view shows.
    expect(route("?app=send")?.prepare).toBeUndefined();
    expect(route("?app=send&mode=reply")?.prepare).toBeTypeOf("function");
    // The main window asks for the board's first pages before it renders.
    expect(route("?app=emails")?.start).toBeTypeOf("function");
    expect(route("?app=settings")?.start).toBeUndefined();
  });

  it("boots nothing for a missing or unknown app, with a console warning", () => {
    const warn = vi.spyOn(console, "warn");
    expect(route("?app=nope")).toBeNull();
    expect(route("?os=windows")).toBeNull();
    expect(warn.mock.calls).toEqual([["unknown app: nope"], ["unknown app: "]]);
  });
});
