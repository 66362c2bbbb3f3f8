import { describe, expect, it } from "vitest";
import { SseParser } from "./sse";

describe("SseParser", () => {
  it("reports events however the stream is cut", () => {
    const stream = ": connected\r\n\r\nevent: SettingsChangedEvent\r\ndata: {\"a\":1}\r\n\r\n: ping\n\ndata: one\ndata:two\n\nevent: x\n\n";
    for (const size of [1, 2, 3, 7, stream.length]) {
      const events: Array<[string, string]> = [];
      const parser = new SseParser((name, data) => events.push([name, data]));
      for (let i = 0; i < stream.length; i += size) parser.push(stream.slice(i, i + size));
      expect(events, `chunks of ${size}`).toEqual([
        ["SettingsChangedEvent", '{"a":1}'],
        ["message", "one\ntwo"],
      ]);
    }
  });
});
