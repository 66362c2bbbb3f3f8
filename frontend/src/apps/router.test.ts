import { describe, expect, it, vi } from "vitest";
import { route } from "./router";
import { DebugApp, EmailsApp, MetaApp, SendApp, SettingsApp } from "./views";

describe("route", () => {
  it("chooses the view by the query key app", () => {
    expect(route("?app=emails&arch=amd64&os=windows")).toMatchObject({ View: EmailsApp, props: {} });
    expect(route("?app=settings")).toMatchObject({ View: SettingsApp });
    expect(route("?app=meta")).toMatchObject({ View: MetaApp });
    expect(route("?app=send&mode=reply")).toMatchObject({ View: SendApp });
    // Only a reply or forward has a message to fetch before the view shows.
    expect(route("?app=send")?.prepare).toBeUndefined();
    expect(route("?app=send&mode=reply")?.prepare).toBeTypeOf("function");
    expect(route("?accountName=Work&app=debug&folderName=inbox&uid=42")).toMatchObject({
      View: DebugApp,
      props: { accountName: "Work", folderName: "inbox", uid: "42" },
    });
  });

  it("boots nothing for a missing or unknown app, with a console warning", () => {
    const warn = vi.spyOn(console, "warn");
    expect(route("?app=nope")).toBeNull();
    expect(route("?os=windows")).toBeNull();
    expect(warn.mock.calls).toEqual([["unknown app: nope"], ["unknown app: "]]);
  });
});
