import { describe, expect, it } from "vitest";
import { newsletter } from "../../../../bench/newsletter";
import { HOSTILE } from "../../../../e2e/fixtures/hostile";
import { prepareTrusted, prepareUntrusted, type PreparedBody } from "./prepare";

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
