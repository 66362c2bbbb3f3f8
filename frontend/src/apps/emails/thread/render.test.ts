import { describe, expect, it } from "vitest";
import type { BodyPart } from "../../../models/types";
import { findCidPart } from "./MessageBody";
import { fetchesInCss, prepareTrusted, prepareUntrusted } from "./prepare";
import { applyState, CID_BATCH_BYTES, CID_BATCH_IMAGES, fillCid, FRAME_POLICY_BASE, MAX_LABEL_ALT, frameDocument, framePolicy, isTracker, setQuotes, type BodyState } from "./render";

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
    // A 1 x 1 PNG's header: inline and small, so shown; other inline data is held.
    ['url("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABAQAAAAAAAAAA")', false],
    ['url("data:image/png;base64,AAAA")', true],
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
    const state = (over: Partial<BodyState>): BodyState => ({ showImages: false, showTrackers: false, shown: new Set(), quotesOpen: false, cid: new Map(), ...over });
    const base = "http://127.0.0.1/index.html";
    expect(framePolicy(body, state({}), base)).toBe(FRAME_POLICY_BASE);
    expect(framePolicy(body, state({ shown: new Set(["img:1", "style:0"]) }), base)).toContain("img-src data: https://b.example https://c.example https://d.example;");
    expect(framePolicy(body, state({ showImages: true }), base)).toContain("img-src data: http: https:;");
  });
});

describe("preparing a body in one walk", () => {
  // Removals and unwrapped forms change the tree under the walk: what follows
  // them must still be reached and held back.
  const html =
    '<form id="f"><form><img src="https://a.example/1.png"></form><p>kept</p><input type="IMAGE" src="https://b.example/2.png"></form>' +
    '<object data="https://c.example/x"><img src="https://d.example/3.png"></object>' +
    '<svg><animateMotion></animateMotion><image href="https://e.example/4.png"></image></svg>' +
    '<div><template><img src="https://f.example/5.png"></template></div><img src="https://g.example/6.png" onerror="x()">';
  // DOMPurify keeps a removed element's content (the object's fallback image, held back).
  it.each([
    ["untrusted", prepareUntrusted, ["https://a.example/1.png", "https://e.example/4.png", "https://g.example/6.png"]],
    ["trusted", prepareTrusted, ["https://a.example/1.png", "https://d.example/3.png", "https://e.example/4.png", "https://g.example/6.png"]],
  ] as const)("%s", (_, prepare, held) => {
    const { root, hasImages } = prepare(html, "http://127.0.0.1/index.html");
    const holder = document.createElement("div");
    holder.append(root.cloneNode(true));
    expect(hasImages).toBe(true);
    expect(holder.querySelectorAll("form,input,object,template,animateMotion,[src],[href],[onerror]")).toHaveLength(0);
    expect(holder.textContent).toContain("kept");
    expect([...holder.querySelectorAll("[original-src],[original-href]")].map((e) => e.getAttribute("original-src") ?? e.getAttribute("original-href"))).toEqual(held);
  });
});

describe("a frame's first document", () => {
  it("carries the style sheet inline, or links it when it has no text or the text could close the element", () => {
    expect(frameDocument(FRAME_POLICY_BASE, false, "body{margin:0}")).toContain("<style>body{margin:0}</style>");
    for (const css of [null, "a{}</style><script>x()</script>"]) {
      const doc = frameDocument(FRAME_POLICY_BASE, false, css);
      expect(doc).toContain('<link rel="stylesheet" type="text/css" href="/iframe/inject.css">');
      expect(doc).not.toContain("<style>");
    }
  });
});

describe("what a shown body holds", () => {
  // The mail's markup and styles reach everything in its flow: the body
  // carries only marks, and the page draws the controls outside it.
  const state = (over: Partial<BodyState> = {}): BodyState => ({ showImages: false, showTrackers: false, shown: new Set(), quotesOpen: false, cid: new Map(), ...over });

  function shown(html: string, st: BodyState = state()) {
    const root = document.createElement("div");
    root.innerHTML = html;
    const calls: string[] = [];
    const result = applyState(root, st, { wantCid: (address) => calls.push(`want ${address}`) });
    return { root, calls, result };
  }
  const marks = (root: Element) => Array.from(root.querySelectorAll(".held-marker")).map((m) => m.textContent);

  it("lists what waits for consent, numbered as the marks in the body, with no control inside it", () => {
    const { root, result } = shown(
      '<img original-src="https://a.example/1.png" alt="logo"><img original-src="https://t.example/p.gif" width=1><p original-style="background:url(https://b.example/b.png)">x</p><details id="own"><summary>own</summary></details>',
      state({ showTrackers: true }),
    );
    expect(result.held).toEqual([
      { item: "img:0", label: "Show image 1: logo" },
      { item: "img:1", label: "Show tracker 2" },
      { item: "style:0", label: "Show background style 3" },
    ]);
    expect(marks(root)).toEqual(["Image 1", "Tracker 2", "Background 3"]);
    expect(root.querySelectorAll("details").length).toBe(1);
    expect(root.querySelectorAll("button, summary:not(#own summary), a").length).toBe(0);
  });

  it("restores every held image form once shown: srcset alone, picture sources, background attributes", () => {
    const html =
      '<picture><source original-srcset="https://a.example/w.webp"><img id=p original-srcset="https://a.example/1x.png 1x"></picture><img id=s original-srcset="https://a.example/2x.png 2x"><table original-background="https://a.example/bg.png"><tr><td>x</td></tr></table>';
    const before = shown(html);
    expect(before.result.held.map((h) => h.label)).toEqual(["Show image 1", "Show image 2"]);
    const { root, result } = shown(html, state({ showImages: true }));
    expect(result.held).toEqual([]);
    expect([root.querySelector("source")!.getAttribute("srcset"), root.querySelector("#p")!.getAttribute("srcset"), root.querySelector("#s")!.getAttribute("srcset")]).toEqual([
      "https://a.example/w.webp",
      "https://a.example/1x.png 1x",
      "https://a.example/2x.png 2x",
    ]);
    expect(root.querySelector("table")!.getAttribute("background")).toBe("https://a.example/bg.png");
    const one = shown(html, state({ shown: new Set(["img:1"]) }));
    expect(one.root.querySelector("#s")!.getAttribute("srcset")).toBe("https://a.example/2x.png 2x");
    expect(one.root.querySelector("#p")!.hasAttribute("srcset")).toBe(false);
  });

  it("folds the outermost quotes, with their inner ones, and shows or folds them in place", () => {
    const { root, result } = shown("<blockquote id=a>one<blockquote id=b>two</blockquote></blockquote><p>reply</p><blockquote id=c>three</blockquote>");
    expect(result.quotes.length).toBe(2);
    const visible = () => ["a", "b", "c"].map((id) => root.querySelector(`#${id}`)!.closest("[hidden]") === null);
    expect(visible()).toEqual([false, false, false]);
    expect(marks(root)).toEqual(["Quoted text hidden", "Quoted text hidden"]);
    setQuotes(result.quotes, true);
    expect(visible()).toEqual([true, true, true]);
    expect(root.querySelectorAll(".held-marker:not([hidden])").length).toBe(0);
    setQuotes(result.quotes, false);
    expect(visible()).toEqual([false, false, false]);
    const open = shown("<blockquote id=a>one</blockquote><blockquote id=b>two</blockquote><blockquote id=c>x</blockquote>", state({ quotesOpen: true }));
    expect(open.root.querySelectorAll("[hidden] blockquote").length).toBe(0);
  });

  it("fills arriving embedded images in place, those already there at once, and marks a refused one", async () => {
    const { root, calls, result } = shown('<img id=a original-src="cid:a"><img id=b original-src="cid:b"><img id=c original-src="cid:a"><img id=d original-src="cid:d">', state({ cid: new Map([["cid:b", { url: "data:image/png;base64,B" }]]) }));
    expect(calls).toEqual(["want cid:a", "want cid:a", "want cid:d"]);
    expect(root.querySelector("#b")!.getAttribute("src")).toBe("data:image/png;base64,B");
    fillCid(result.waiting, "cid:a", { url: "data:image/png;base64,A" });
    await new Promise((r) => setTimeout(r, 0));
    expect(["a", "c"].map((id) => root.querySelector(`#${id}`)!.getAttribute("src"))).toEqual(["data:image/png;base64,A", "data:image/png;base64,A"]);
    fillCid(result.waiting, "cid:d", { refused: "Image not shown: too large (20000 x 20000 pixels)" });
    await new Promise((r) => setTimeout(r, 0));
    expect(root.querySelector("#d")!.hasAttribute("src")).toBe(false);
    expect(marks(root)).toEqual(["Image not shown: too large (20000 x 20000 pixels)"]);
    expect(result.waiting.size).toBe(0);
  });

  // Hundreds arriving together are filled a batch per task, each task
  // bounded in images and in bytes.
  it.each([
    ["images", 5 * CID_BATCH_IMAGES + 3, 10, CID_BATCH_IMAGES],
    ["bytes", 12, CID_BATCH_BYTES / 2, 2],
  ])("fills embedded images in batches bounded in %s", async (_, count, size, perTask) => {
    const html = Array.from({ length: count }, (_, i) => `<img original-src="cid:i${i}">`).join("");
    const { root, result } = shown(html, state());
    const url = `data:image/png;base64,${"A".repeat(size)}`;
    for (let i = 0; i < count; i++) fillCid(result.waiting, `cid:i${i}`, { url });
    const filled = () => root.querySelectorAll("img[src]").length;
    const seen: number[] = [];
    while (filled() < count) {
      await new Promise((r) => setTimeout(r, 1));
      if (seen.at(-1) !== filled()) seen.push(filled());
      if (seen.length > 200) break;
    }
    expect(filled()).toBe(count);
    for (let i = 1; i < seen.length; i++) expect(seen[i] - seen[i - 1]).toBeLessThanOrEqual(perTask);
    expect(seen[0]).toBeLessThanOrEqual(perTask);
  });

  // The sender's alt text must not read as the page's words: no second
  // line, no text reordered behind the label's own.
  it.each([
    ["chart\u202E1 egami wohS", "chart1 egami wohS"],
    ["chart\n\nalways show images from Your Bank", "chart always show images from Your Bank"],
    ["chart\u2028always\u2029show\r\nimages\u0085now", "chart always show images now"],
    ["\u2067\u05E9\u05DC\u05D5\u05DD\u2069 \u200Fmark\u200E\u061C", "\u05E9\u05DC\u05D5\u05DD mark"],
    ["  a\ttab\u0000and\u001B[31m  ", "a tab and [31m"],
    ["word ".repeat(20), `${"word ".repeat(8).trimEnd()}…`],
    ["\n\u202E\u2066", ""],
  ])("labels alt text %j as %j", (alt, label) => {
    const img = document.createElement("img");
    img.setAttribute("alt", alt);
    img.setAttribute("original-src", "https://x.example/a.png");
    const root = document.createElement("div");
    root.append(img);
    const held = applyState(root, state(), { wantCid() {} }).held;
    expect(held.map((h) => h.label)).toEqual([label ? `Show image 1: ${label}` : "Show image 1"]);
  });

  it("cuts a long alt text in its consent control's label", () => {
    const alt = "\u05D0a".repeat(300_000);
    const { result } = shown(`<img alt="${alt}" original-src="https://x.example/a.png"><img alt="Logo" original-src="https://x.example/b.png">`, state());
    const labels = result.held.map((h) => h.label);
    expect(labels[1]).toBe("Show image 2: Logo");
    expect(Array.from(labels[0]).length).toBe("Show image 1: ".length + MAX_LABEL_ALT + 1);
    expect(labels[0].endsWith("…")).toBe(true);
  });
});
