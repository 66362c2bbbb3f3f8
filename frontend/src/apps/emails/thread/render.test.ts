import { describe, expect, it } from "vitest";
import type { BodyPart } from "../../../models/types";
import { findCidPart } from "./MessageBody";
import { fetchesInCss, prepareTrusted, prepareUntrusted } from "./prepare";
import { applyState, CID_BATCH_BYTES, CID_BATCH_IMAGES, fillCid, FRAME_POLICY_BASE, MAX_LABEL_ALT, frameDocument, framePolicy, isTracker, watchControls, type BodyState } from "./render";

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

describe("controls in a shown body", () => {
  // A body runs no listener in WebKit's script-less frames: the controls are
  // details elements that open by themselves, which the page observes.
  const state = (over: Partial<BodyState> = {}): BodyState => ({ showImages: false, showTrackers: false, shown: new Set(), openQuotes: new Set(), cid: new Map(), ...over });
  const settle = () => new Promise((r) => setTimeout(r, 0));

  function shown(html: string, st: BodyState = state()) {
    const root = document.createElement("div");
    root.innerHTML = html;
    const calls: string[] = [];
    const result = applyState(root, st, {
      show: (item) => calls.push(`show ${item}`),
      toggleQuote: (n, open) => calls.push(`quote ${n} ${open}`),
      wantCid: (address) => calls.push(`want ${address}`),
    });
    document.body.append(root);
    const undo = watchControls(root);
    return { root, calls, result, undo };
  }

  it("asks for an item when its consent control opens, and for nothing when the body's own details do", async () => {
    const { root, calls, undo } = shown('<img original-src="https://a.example/1.png" alt="logo"><details id="own"><summary>own</summary></details><p original-style="background:url(https://b.example/b.png)">x</p>');
    expect(Array.from(root.querySelectorAll("summary.show-image-button")).map((s) => s.textContent)).toEqual(["Show image: logo", "Show background style"]);
    (root.querySelector("#own") as HTMLDetailsElement).open = true;
    const [image, style] = Array.from(root.querySelectorAll<HTMLDetailsElement>("details.consent"));
    style.open = true;
    image.open = true;
    await settle();
    expect(calls).toEqual(["show style:0", "show img:0"]);
    undo();
    image.open = false;
    image.open = true;
    await settle();
    expect(calls.length).toBe(2);
    root.remove();
  });

  it("folds each quote into its own details, opened as the state says and told when toggled", async () => {
    const { root, calls, undo } = shown("<blockquote id=a>one<blockquote id=b>two</blockquote></blockquote>", state({ openQuotes: new Set([1]) }));
    const folds = Array.from(root.querySelectorAll<HTMLDetailsElement>("details.quote"));
    expect(folds.map((d) => [d.open, d.querySelector(":scope > summary")!.textContent, d.querySelector(":scope > blockquote")!.id])).toEqual([
      [false, "Show quote", "a"],
      [true, "Hide quote", "b"],
    ]);
    folds[0].open = true;
    folds[1].open = false;
    await settle();
    expect(calls).toEqual(["quote 0 true", "quote 1 false"]);
    expect(folds.map((d) => d.querySelector(":scope > summary")!.textContent)).toEqual(["Hide quote", "Show quote"]);
    undo();
    root.remove();
  });

  it("fills arriving embedded images in place, those already there at once", async () => {
    const { root, calls, result, undo } = shown('<img id=a original-src="cid:a"><img id=b original-src="cid:b"><img id=c original-src="cid:a">', state({ cid: new Map([["cid:b", "data:image/png;base64,B"]]) }));
    expect(calls).toEqual(["want cid:a", "want cid:a"]);
    expect(root.querySelector("#b")!.getAttribute("src")).toBe("data:image/png;base64,B");
    fillCid(result.waiting, "cid:a", "data:image/png;base64,A");
    await new Promise((r) => setTimeout(r, 0));
    expect(["a", "c"].map((id) => root.querySelector(`#${id}`)!.getAttribute("src"))).toEqual(["data:image/png;base64,A", "data:image/png;base64,A"]);
    expect(result.waiting.size).toBe(0);
    undo();
    root.remove();
  });

  // Hundreds arriving together are filled a batch per task, each task
  // bounded in images and in bytes.
  it.each([
    ["images", 5 * CID_BATCH_IMAGES + 3, 10, CID_BATCH_IMAGES],
    ["bytes", 12, CID_BATCH_BYTES / 2, 2],
  ])("fills embedded images in batches bounded in %s", async (_, count, size, perTask) => {
    const html = Array.from({ length: count }, (_, i) => `<img original-src="cid:i${i}">`).join("");
    const { root, result, undo } = shown(html, state());
    const url = `data:image/png;base64,${"A".repeat(size)}`;
    for (let i = 0; i < count; i++) fillCid(result.waiting, `cid:i${i}`, url);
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
    undo();
    root.remove();
  });

  it("cuts a long alt text in its consent control's label", () => {
    const alt = "\u05D0a".repeat(300_000);
    const { root, undo } = shown(`<img alt="${alt}" original-src="https://x.example/a.png"><img alt="Logo" original-src="https://x.example/b.png">`, state());
    const labels = Array.from(root.querySelectorAll("summary"), (s) => s.textContent ?? "");
    expect(labels[1]).toBe("Show image: Logo");
    expect(Array.from(labels[0]).length).toBe("Show image: ".length + MAX_LABEL_ALT + 1);
    expect(labels[0].endsWith("…")).toBe(true);
    undo();
    root.remove();
  });
});
