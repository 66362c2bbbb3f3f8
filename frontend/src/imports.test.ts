// @vitest-environment node
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { importCycles } from "../scripts/import-cycles";

describe("the page's modules", () => {
  it("import one another without a circle", () => {
    expect(importCycles(dirname(fileURLToPath(import.meta.url)))).toEqual([]);
  });
});
