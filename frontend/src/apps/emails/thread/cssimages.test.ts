import { describe, expect, it } from "vitest";
import { cssImageSources } from "./cssimages";
import { refusesInCss } from "./prepare";

describe("image sources of a CSS value", () => {
  // As a custom property keeps them: written with escapes and comments that
  // a pattern over the text would take at their face.
  it.each([
    ['url("https://a.example/x.png")', ["https://a.example/x.png"], [], false],
    ["URL( data:x )", ["data:x"], [], false],
    ["\\75 rl(data:x)", ["data:x"], [], false],
    ["\\000075rl(data:x)", ["data:x"], [], false],
    ["url(da\\74 a:x)", ["data:x"], [], false],
    ["url(a\\)b)", ["a)b"], [], false],
    ["url('it\\'s')", ["it's"], [], false],
    ['image-set("\\"" 2x, "data:x" 1x)', [], ['"', "data:x"], true],
    ['/* " */ "data:x" /* " */', [], ["data:x"], false],
    ['\\69 mage-set("a" 1x)', [], ["a"], true],
    ['-webkit-image-set("a" 1x)', [], ["a"], true],
    ['src("a")', [], ["a"], true],
    ['"d\\61 ta:x" \'y\'', [], ["data:x", "y"], false],
    // A line break ends a string: the rest is read as the engine reads it.
    ['"line\nbreak" "data:x"', [], ["line", " ", ""], false],
    ["rgb(1, 2, 3) 10px", [], [], false],
    ["url(", [""], [], false],
  ])("%j", (value, urls, strings, stringFunctions) => {
    expect(cssImageSources(value)).toEqual({ urls, strings, stringFunctions });
  });
});

describe("images a style may never show", () => {
  // The header of a 1 x 1 PNG, and of one of 20,000 x 20,000.
  const SMALL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABAQAAAAAAAAAA";
  const HUGE = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAATiAAAE4gAQAAAAAAAAAA";
  it.each([
    [`url("${HUGE}")`, true],
    [`url(${SMALL})`, false],
    ['url("data:image/svg+xml,%3Csvg%3E")', true],
    ['url("cid:bg@mail")', true],
    [`image-set("${SMALL}" 1x, "${HUGE}" 2x)`, true],
    [`"${HUGE}"`, true],
    [`\\75 rl(${HUGE.replace("data", "d\\61 ta")})`, true],
    ['url("https://a.example/bg.png")', false],
    ["#fff", false],
  ])("%s: %s", (value, refused) => {
    expect(refusesInCss(value)).toBe(refused);
  });
});
