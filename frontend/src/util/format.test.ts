import dayjs from "dayjs";
import { describe, expect, it } from "vitest";
import { capitalise, formatAddress, formatBytes, formatDate } from "./format";

describe("formatDate", () => {
  // A Thursday afternoon, local time.
  const now = dayjs("2026-01-15T15:20:00");
  it.each([
    ["2026-01-15T14:30:00", "14:30"],
    ["2026-01-15T09:05:00", "09:05"],
    ["2026-01-15T00:00:00", "00:00"],
    ["2026-01-14T23:59:00", "Yesterday"],
    ["2026-01-13T10:00:00", "Tuesday"],
    ["2026-01-09T10:00:00", "Friday"],
    ["2026-01-08T10:00:00", "Jan 08"],
    ["2026-01-16T08:00:00", "Tomorrow"],
    ["2026-01-17T08:00:00", "Next Saturday,"],
    ["2026-01-21T08:00:00", "Next Wednesday,"],
    ["2026-01-23T08:00:00", "Jan 23"],
    ["2025-12-24T08:00:00", "Dec 24 25"],
    ["2027-03-02T08:00:00", "Mar 02 27"],
  ])("%s reads %s", (date, want) => {
    expect(formatDate(date, now)).toBe(want);
  });

  it("reads RFC 3339 texts with offsets and a null date as the epoch", () => {
    const reference = dayjs("2026-06-01T12:00:00Z");
    expect(formatDate(dayjs(reference).subtract(1, "minute").toISOString(), reference)).toBe(dayjs(reference).subtract(1, "minute").format("HH:mm"));
    expect(formatDate(null, reference)).toBe(dayjs(0).format("MMM DD YY"));
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 Bytes"],
    [1, "1 Bytes"],
    [1023, "1023 Bytes"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1100, "1.07 KB"],
    [10 * 1024 * 1024 - 1, "10 MB"],
    [1024 ** 3, "1 GB"],
    [1024 ** 5, "1 PB"],
    [5.5 * 1024 ** 8, "5.5 YB"],
    [2 * 1024 ** 9, "2048 YB"],
  ])("%d is %s", (count, want) => {
    expect(formatBytes(count)).toBe(want);
  });
});

describe("formatAddress and capitalise", () => {
  it.each([
    [{ name: "Ada Lovelace", email: "ada@x.example" }, false, "Ada Lovelace (ada@x.example)"],
    [{ name: "", email: "ada@x.example" }, false, "ada@x.example"],
    [{ name: "Ada Lovelace", email: "ada@x.example" }, true, "Ada"],
    [{ name: "The Build Robot", email: "ci@x.example" }, true, "The Build Robot"],
    [{ name: "Lovelace, Ada", email: "ada@x.example" }, true, "Lovelace"],
    [{ name: ",Ada,", email: "ada@x.example" }, true, "Ada"],
    [{ name: "", email: "ada@x.example" }, true, "ada@x.example"],
  ])("%o (short %s) is %s", (address, short, want) => {
    expect(formatAddress(address, short)).toBe(want);
  });

  it("upper-cases the first character only", () => {
    expect(capitalise("inbox")).toBe("Inbox");
    expect(capitalise("")).toBe("");
    expect(capitalise("éte été")).toBe("Éte été");
  });
});
