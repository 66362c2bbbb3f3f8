import { describe, expect, it } from "vitest";
import { newsletter } from "../../../../bench/newsletter";
import { HOSTILE } from "../../../../e2e/fixtures/hostile";
import { MAX_PATH_DATA, MAX_SPAN, prepareTrusted, prepareUntrusted, type PreparedBody } from "./prepare";

// The prepared markup of every hostile body and of a newsletter, as recorded
// from the straightforward pass: a faster pass must hold back and remove
// exactly the same, attribute for attribute.

const BASE = "http://127.0.0.1/index.html";

function serialise({ root, hasImages }: PreparedBody): string {
  const holder = document.createElement("div");
  holder.append(root.cloneNode(true));
  return `${hasImages ? "images" : "no images"}\n${holder.innerHTML}`;
}

// Shapes the fast paths of the pass must not skip.
const EDGES = [
  '<p style="color:rgb(1, 2, 3);background-color:#fff">no fetch, a parenthesis</p><p style="color:red">plain</p>',
  '<td style="background:#eee url(cid:bg@x)" background="cid:tile@x">cid backgrounds</td>',
  '<img src="cid:logo%40x" width="20"><img src=" data:image/png;base64,AAAA " srcset="data:image/png;base64,AAAA 2x">',
  '<img src="relative/a.png"><img src="//cdn.example/b.png"><img src="HTTPS://CDN.EXAMPLE/C.PNG"><img src="http://[bad">',
  '<svg><use xlink:href="#icon"/><use href=" #local"/><image xlink:href="img.png"/><feImage href="data:image/png;base64,AA"/><rect mask="url(#m)" clip-path="url(https://evil.example/c.svg#c)"/></svg>',
  '<div title="url(https://evil.example/t.png)" data-x="url(x.png)" OnClick="x()" PING="https://evil.example/p" lowsrc="l.png">attrs</div>',
  '<table><tr style="background-image:url(https://evil.example/tr.png)"><td>row</td></tr></table>',
  '<video src="data:video/mp4;base64,AA" poster="cid:p@x"></video><object data="data:text/html,x"></object>',
  "<p STYLE=\"BACKGROUND-COLOR:red\">case</p><p style>empty</p><p style=\"\">blank</p>",
];

const bodies = [...HOSTILE, ...EDGES, newsletter(6_000, 3)];

describe("prepared markup", () => {
  it.each([
    ["untrusted", prepareUntrusted],
    ["trusted", prepareTrusted],
  ] as const)("%s bodies stay as recorded", async (kind, prepare) => {
    const out = bodies.map((html, i) => `--- ${i}: ${html.slice(0, 80)}\n${serialise(prepare(html, BASE))}`).join("\n");
    await expect(out).toMatchFileSnapshot(`./__snapshots__/prepared-${kind}.txt`);
  });
});

describe("layout bounds", () => {
  // 200 cells that each span 9999 rows and columns: 9 KB that WebKit lays
  // out for minutes.
  const SPANS = `<table><colgroup><col span="9999"><col span=" +5000x"></colgroup>${`<tr>${'<td rowspan="9999" colspan="9999">x</td>'.repeat(10)}</tr>`.repeat(20)}</table>`;
  const spans = (root: ParentNode) =>
    Array.from(root.querySelectorAll("[rowspan],[colspan],[span]")).flatMap((el) => ["rowspan", "colspan", "span"].map((n) => el.getAttribute(n)).filter((v) => v !== null));

  it.each([
    ["untrusted", prepareUntrusted],
    ["trusted", prepareTrusted],
  ] as const)("%s: spans are clamped to MAX_SPAN, ordinary ones kept", (_, prepare) => {
    const { root } = prepare(SPANS, BASE);
    const values = spans(root);
    expect(values).toHaveLength(402);
    expect(new Set(values)).toEqual(new Set([String(MAX_SPAN)]));
    const ordinary = prepare('<table><tr><td colspan="3" rowspan="2">a</td><td colspan=0>b</td></tr></table>', BASE).root;
    expect(spans(ordinary)).toEqual(["2", "3", "0"]);
  });

  // A turbulence filter (316 bytes) and a tree of <use> references (1.4 KB):
  // the first holds WebKit for minutes, the second takes either engine
  // past 3 GB.
  const SVG = [
    '<svg width="4000" height="4000"><filter id="f"><feTurbulence baseFrequency="0.001" numOctaves="1000"/></filter><rect width="4000" height="4000" filter="url(#f)"/></svg>',
    `<svg><defs><g id="u0"><rect width="2" height="2"/></g>${Array.from({ length: 8 }, (_, l) => `<g id="u${l + 1}">${`<use href="#u${l}"/>`.repeat(10)}</g>`).join("")}</defs><use href="#u8"/><use xlink:href="#u8"/></svg>`,
  ];

  it.each(SVG)("untrusted SVG loses its filters and references, keeps its shapes: %#", (svg) => {
    const { root } = prepareUntrusted(`<!DOCTYPE html><html><body>${svg}<p>text</p></body></html>`, BASE);
    expect(root.querySelectorAll("use, filter, feTurbulence").length).toBe(0);
    expect(root.querySelectorAll("svg rect").length).toBe(1);
    expect(root.querySelector("p")?.textContent).toBe("text");
  });

  // The style forms' bounds need a real engine's CSS parser: thread.e2e.ts.
  it("drops path data past MAX_PATH_DATA, keeps a logo's", () => {
    const long = `M0 0 ${"L1 1 ".repeat(MAX_PATH_DATA / 4)}`;
    const { root } = prepareUntrusted(`<!DOCTYPE html><html><body><svg><path d="${long}" stroke-dasharray="0.01"/><path d="M0 0L10 10Z"/><polyline points="${"1,1 ".repeat(MAX_PATH_DATA / 3)}"/></svg></body></html>`, BASE);
    expect(Array.from(root.querySelectorAll("path"), (p) => p.getAttribute("d"))).toEqual([null, "M0 0L10 10Z"]);
    expect(root.querySelector("polyline")!.hasAttribute("points")).toBe(false);
  });
});
