import { afterEach, describe, expect, it, vi } from "vitest";
import { log, setLogLevel } from "./log";

describe("log", () => {
  afterEach(() => setLogLevel("debug"));

  it("writes each level through the console method the lines always had", () => {
    const spies = (["debug", "log", "warn", "error"] as const).map((m) => vi.spyOn(console, m).mockImplementation(() => {}));
    log.debug("d", 1);
    log.info("i", { a: 1 });
    log.warn("w");
    log.error("e", "x");
    expect(spies.map((s) => s.mock.calls)).toEqual([[["d", 1]], [["i", { a: 1 }]], [["w"]], [["e", "x"]]]);
  });

  it("drops the lines below the level set", () => {
    const info = vi.spyOn(console, "log").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    setLogLevel("warn");
    log.info("quiet");
    log.warn("loud");
    expect(info).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith("loud");
  });
});
