import { describe, expect, it } from "vitest";
import { areaTracks, gridCells, itemPlacement, MAX_TRACKS, templateTracks } from "./gridsize";

// Values as the engines serialise the parsed declarations.
describe("a grid's cells", () => {
  it.each([
    ["none", 0],
    ["", 0],
    ["subgrid [a] [b]", 0],
    ["100px 1fr auto", 3],
    ["[start] 100px [middle] minmax(10px, 1fr) [end]", 2],
    ["repeat(3, 1fr)", 3],
    ["repeat(3, [a] 10px 20px) 1fr", 7],
    ["repeat(auto-fill, minmax(10px, 1fr))", MAX_TRACKS],
    ["fit-content(100px) max-content", 2],
  ])("template %j has %i tracks", (value, tracks) => {
    expect(templateTracks(value)).toBe(tracks);
  });

  it("reads the rows and columns of named areas", () => {
    expect(areaTracks('"head head" "side main" "foot foot"')).toEqual({ rows: 3, columns: 2 });
    expect(areaTracks("none")).toEqual({ rows: 0, columns: 0 });
  });

  it.each([
    ["auto", "auto", 1, 1],
    ["span 3", "auto", 3, 3],
    ["2", "auto", 1, 3],
    ["2", "5", 3, 5],
    ["-3", "auto", 1, 4],
    ["1", "-1", 2, 1],
    ["foo 4", "span bar", 1, 5],
    ["span foo", "auto", 1, 1],
  ])("an item from %j to %j spans %i and reaches %i", (start, end, span, reach) => {
    expect(itemPlacement(start, end)).toEqual({ span, reach });
  });

  const plain = { row: { span: 1, reach: 1 }, column: { span: 1, reach: 1 } };
  const spanning = (n: number) => ({ row: { span: n, reach: n }, column: { span: n, reach: n } });

  it.each([
    ["600 items in 3 columns", { rows: 0, columns: 3, columnFlow: false }, Array(600).fill(plain), 3 * 601],
    ["a 100 by 100 template, empty", { rows: 100, columns: 100, columnFlow: false }, [], 10_000],
    // Each item takes a band of its own: the grid grows by its span.
    ["3,000 items spanning 100 by 100", { rows: 0, columns: 0, columnFlow: false }, Array(3_000).fill(spanning(100)), 100 * 300_100],
    ["the same flowing in columns", { rows: 0, columns: 0, columnFlow: true }, Array(3_000).fill(spanning(100)), 100 * 300_100],
    ["one item at line 100 of 100", { rows: 0, columns: 0, columnFlow: false }, [{ row: { span: 1, reach: 101 }, column: { span: 100, reach: 200 } }], 102 * 200],
  ])("%s: at most %#", (_, shape, items, cells) => {
    expect(gridCells(shape, items)).toBe(cells);
  });
});
