import { describe, expect, it } from "vitest";
import type { BodyPart } from "../../../models/types";
import { findCidPart } from "./MessageBody";
import { fetchesInCss } from "./prepare";
import { FRAME_POLICY_BASE, framePolicy, isTracker, type BodyState } from "./render";

const part = (contentID: string): BodyPart => ({ partID: [2], partStr: "2", type: "image/png", encoding: "base64", size: 1, contentID, description: "" });

describe("embedded images", () => {
  it.each([
    ["cid:logo@mail", "<logo@mail>", true],
    ["cid:logo%40mail", "<logo@mail>", true],
    ["CID:logo@mail", "logo@mail", true],
    ["cid:%3Clogo@mail%3E", "<logo@mail>", true],
    ["cid:logo@mail", "<other@mail>", false],
    ["cid:", "", false],
    ["cid:100%", "<100%>", true],
  ])("%s against Content-ID %s", (address, contentID, found) => {
    expect(findCidPart([part(contentID)], address) !== null).toBe(found);
  });
});

describe("held-back addresses in CSS", () => {
  it.each([
    ['url("https://x.example/a.png")', true],
    ['url("//x.example/a.png")', true],
    ["url(relative.png)", true],
    ['url("cid:part")', true],
    ['url("data:image/png;base64,AAAA")', false],
    ['url("#gradient")', false],
    ['image-set("https://x.example/a.png" 1x)', true],
    ["#ff0000", false],
    ["rgb(1, 2, 3)", false],
  ])("%s fetches: %s", (value, fetches) => {
    expect(fetchesInCss(value)).toBe(fetches);
  });
});

describe("frames", () => {
  it("counts images 0 or 1 wide or high as tracking pixels", () => {
    const img = (attrs: string) => new DOMParser().parseFromString(`<img ${attrs}>`, "text/html").body.firstElementChild!;
    expect(["width=1", "height=0", 'width="1px"', "width=1 height=300"].map((a) => isTracker(img(a)))).toEqual([true, true, true, true]);
    expect(["", "width=2 height=2", "width=auto"].map((a) => isTracker(img(a)))).toEqual([false, false, false]);
  });

  it("widens the image policy only by what the user showed", () => {
    const body = new DOMParser().parseFromString(
      '<img original-src="https://a.example/1.png"><img original-src="https://b.example/2.png" original-srcset="https://c.example/2x.png 2x"><p original-style="background:url(https://d.example/bg.png)"></p>',
      "text/html",
    ).body;
    const state = (over: Partial<BodyState>): BodyState => ({ showImages: false, showTrackers: false, shown: new Set(), openQuotes: new Set(), cid: new Map(), ...over });
    const base = "http://127.0.0.1/index.html";
    expect(framePolicy(body, state({}), base)).toBe(FRAME_POLICY_BASE);
    expect(framePolicy(body, state({ shown: new Set(["img:1", "style:0"]) }), base)).toContain("img-src data: https://b.example https://c.example https://d.example;");
    expect(framePolicy(body, state({ showImages: true }), base)).toContain("img-src data: http: https:;");
  });
});
