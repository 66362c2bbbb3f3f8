import { describe, expect, it } from "vitest";
import {
  attachmentCount,
  avatarColour,
  columnCountText,
  excerptText,
  folderTitle,
  initials,
  manualDownloadLink,
  sendersText,
  threadLabels,
  threadSubject,
} from "./display";
import { isOpenableLink } from "../../util/links";

const addr = (name: string, email: string) => ({ name, email });

describe("initials", () => {
  it.each([
    ["two words", addr("Ada Lovelace", "ada@x.example"), "AL"],
    ["more words take the first two", addr("jean claude van damme", "j@x.example"), "jc"],
    ["several capitals take the first", addr("McDonald", "m@x.example"), "M"],
    ["one capital", addr("eBay", "e@x.example"), "B"],
    ["no capital takes the first character", addr("ada", "a@x.example"), "a"],
    ["the address when there is no name", addr("", "zed@x.example"), "z"],
    ["a capital in the address", addr("", "Zed@x.example"), "Z"],
    ["blanks around the name", addr("  Ada  Lovelace ", "a@x.example"), "AL"],
  ])("%s", (_case, address, want) => {
    expect(initials(address)).toBe(want);
  });
});

describe("column count", () => {
  it.each([
    [{ Work: 1234, Personal: 10 }, "1,244+ emails in 2 accounts"],
    [{ Work: 1000, Personal: 10 }, "1,010 emails in 2 accounts"],
    [{ Work: 7 }, "7 emails in 1 account"],
    [{}, "0 emails in 0 accounts"],
  ])("%j reads %s", (counts, want) => {
    expect(columnCountText(counts, "en-US")).toBe(want);
  });
});

describe("thread lines", () => {
  it("lists each sender once, by address, in short form", () => {
    const messages = [
      { from: [addr("Ada Lovelace", "ada@x.example")] },
      { from: [addr("Ada L.", "ada@x.example"), addr("The Team", "team@x.example")] },
      { from: [addr("", "bob@x.example")] },
    ];
    expect(sendersText(messages)).toBe("Ada, The Team, bob@x.example");
  });

  it("joins a merged thread's distinct subjects, else takes the newest", () => {
    const messages = [{ subject: "Lunch" }, { subject: "Invoice" }, { subject: "Lunch" }];
    expect(threadSubject(messages, true)).toBe("Lunch, Invoice");
    expect(threadSubject(messages, false)).toBe("Lunch");
  });

  it.each([
    [["inbox", "Projects", "archive"], "inbox", ["Projects"]],
    [["archive", "inbox"], "inbox", []],
    [["inbox", "sent"], "Projects", ["inbox", "sent"]],
  ])("labels of %j in %s", (folders, column, want) => {
    expect(threadLabels(folders, column)).toEqual(want);
  });

  it("counts the parts that carry a description", () => {
    const part = (description: string) => ({ description }) as never;
    expect(attachmentCount([{ parts: [part(""), part("a.pdf")] }, { parts: [part("b.png")] }])).toBe(2);
  });

  it("names special folders capitalised and server folders as they are", () => {
    expect(folderTitle("inbox")).toBe("Inbox");
    expect(folderTitle("projects/2024")).toBe("projects/2024");
  });
});

describe("excerpt text", () => {
  it.each([
    ["<img src=x onerror=alert(1)> &amp; more", "<img src=x onerror=alert(1)> & more"],
    ["&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"],
    ["decoded once: &amp;lt;", "decoded once: &lt;"],
    ["&#39;quoted&#x27; &nbsp;", "'quoted' \u00a0"],
    ["unknown &bogus; and &#xD800; stay", "unknown &bogus; and &#xD800; stay"],
  ])("%s", (raw, want) => {
    expect(excerptText(raw)).toBe(want);
  });
});

describe("avatar colour", () => {
  it("is one colour per address whatever its case, and differs between addresses", () => {
    expect(avatarColour("Ada@x.example")).toBe(avatarColour("ada@x.example"));
    expect(avatarColour("ada@x.example")).not.toBe(avatarColour("bob@x.example"));
    expect(avatarColour("ada@x.example")).toMatch(/^hsl\(\d+, \d+%, \d+%\)$/);
  });
});

it("points the manual download at the installer, first occurrence only", () => {
  expect(manualDownloadLink("https://dl.example/v2/Morvane.exe?f=Morvane.exe")).toBe(
    "https://dl.example/v2/Morvane-installer.exe?f=Morvane.exe",
  );
});

describe("links", () => {
  it.each([
    ["https://dl.example/Morvane.exe", true],
    ["http://x.example", true],
    ["mailto:sam@x.example", true],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["smb://host/share", false],
    ["not a url", false],
  ])("%s may open: %s", (url, want) => {
    expect(isOpenableLink(url)).toBe(want);
  });
});
