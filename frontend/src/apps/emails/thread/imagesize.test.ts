import { describe, expect, it } from "vitest";
import { base64ImageVerdict, dataImageVerdict, MAX_IMAGE_PIXELS, rasterSize } from "./imagesize";
import { imageUrl } from "../Avatar";
import { prepareTrusted, prepareUntrusted } from "./prepare";

// Headers as the formats write them; the image data after them is never read.
const u32be = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const u16le = (n: number) => [n & 255, (n >> 8) & 255];
const u16be = (n: number) => [(n >> 8) & 255, n & 255];
const ascii = (s: string) => Array.from(s, (c) => c.charCodeAt(0));

export function pngHeader(w: number, h: number): number[] {
  return [0x89, ...ascii("PNG\r\n\x1a\n"), ...u32be(13), ...ascii("IHDR"), ...u32be(w), ...u32be(h), 1, 0, 0, 0, 0, 0, 0, 0, 0];
}
const gif = (w: number, h: number, frame?: [number, number]) => [
  ...ascii("GIF89a"),
  ...u16le(w),
  ...u16le(h),
  0x80, // a global colour table of 2 entries
  0,
  0,
  0, 0, 0, 255, 255, 255,
  // a graphic control extension, then the first frame's descriptor
  0x21, 0xf9, 4, 0, 0, 0, 0, 0,
  ...(frame ? [0x2c, 0, 0, 0, 0, ...u16le(frame[0]), ...u16le(frame[1]), 0] : [0x3b]),
];
const jpeg = (w: number, h: number) => [
  0xff, 0xd8,
  // an APP1 (Exif) segment of 300 bytes before the frame header
  0xff, 0xe1, ...u16be(300), ...new Array(298).fill(0),
  0xff, 0xc2, ...u16be(17), 8, ...u16be(h), ...u16be(w), 3,
];
const riff = (chunk: string, body: number[]) => [...ascii("RIFF"), 0, 0, 0, 0, ...ascii("WEBP"), ...ascii(chunk), 0, 0, 0, 0, ...body];
const vp8 = (w: number, h: number) => riff("VP8 ", [0, 0, 0, 0x9d, 0x01, 0x2a, ...u16le(w), ...u16le(h)]);
const vp8l = (w: number, h: number) => {
  const bits = (w - 1) | ((h - 1) << 14);
  return riff("VP8L", [0x2f, bits & 255, (bits >> 8) & 255, (bits >> 16) & 255, (bits >>> 24) & 255]);
};
const vp8x = (w: number, h: number) => riff("VP8X", [0, 0, 0, 0, (w - 1) & 255, ((w - 1) >> 8) & 255, (w - 1) >> 16, (h - 1) & 255, ((h - 1) >> 8) & 255, (h - 1) >> 16]);

export const base64 = (bytes: number[]) => Buffer.from(bytes).toString("base64");
const at = (bytes: number[]) => (i: number) => (i >= 0 && i < bytes.length ? bytes[i] : -1);

describe("the pixel size from an image's header", () => {
  it.each([
    ["PNG", pngHeader(640, 480), "png", 640, 480],
    ["GIF screen", gif(300, 200), "gif", 300, 200],
    ["GIF whose first frame is larger than its screen", gif(1, 1, [20_000, 20_000]), "gif", 20_000, 20_000],
    ["JPEG, progressive, after an Exif segment", jpeg(4032, 3024), "jpeg", 4032, 3024],
    ["WebP, lossy", vp8(1200, 800), "webp", 1200, 800],
    ["WebP, lossless", vp8l(16_384, 16_384), "webp", 16_384, 16_384],
    ["WebP, extended", vp8x(16_000_000, 2), "webp", 16_000_000, 2],
  ] as const)("%s", (_, bytes, format, width, height) => {
    expect(rasterSize(at([...bytes]))).toEqual({ format, width, height });
  });

  it("reads no size from other content or a header cut short", () => {
    for (const bytes of [ascii("<svg xmlns='http://www.w3.org/2000/svg'/>"), pngHeader(10, 10).slice(0, 20), jpeg(10, 10).slice(0, 200), ascii("BM"), []]) expect(rasterSize(at(bytes))).toBeNull();
  });
});

describe("which inline images show", () => {
  const png = (w: number, h: number) => `data:image/png;base64,${base64(pngHeader(w, h))}`;

  it("shows raster images within the bound, as base64 or percent-encoded, with line breaks in the data", () => {
    expect(dataImageVerdict(png(4032, 3024))).toEqual({ show: true });
    expect(dataImageVerdict(png(8192, 4096))).toEqual({ show: true });
    expect(8192 * 4096).toBe(MAX_IMAGE_PIXELS);
    const broken = `data:image/png;base64,${base64(pngHeader(600, 400)).replace(/(.{8})/g, "$1\n ")}`;
    expect(dataImageVerdict(broken)).toEqual({ show: true });
    expect(dataImageVerdict(`data:image/gif,${Array.from(gif(10, 10), (b) => `%${b.toString(16).padStart(2, "0")}`).join("")}`)).toEqual({ show: true });
    expect(base64ImageVerdict(base64(jpeg(4032, 3024)))).toEqual({ show: true });
  });

  it("refuses larger images, SVG and what it cannot measure", () => {
    expect(dataImageVerdict(png(20_000, 20_000))).toEqual({ show: false, why: "Image not shown: too large (20000 x 20000 pixels)" });
    expect(dataImageVerdict(png(8193, 4096))?.show).toBe(false);
    expect(base64ImageVerdict(base64(vp8l(16_384, 16_384))).show).toBe(false);
    expect(dataImageVerdict(`data:image/svg+xml;base64,${btoa("<svg xmlns='http://www.w3.org/2000/svg'><rect/></svg>")}`)?.show).toBe(false);
    // A raster type named on SVG content: the engine sniffs the bytes.
    expect(dataImageVerdict(`data:image/png,<svg xmlns='http://www.w3.org/2000/svg'/>`)?.show).toBe(false);
    expect(dataImageVerdict("https://x.example/a.png")).toBeNull();
  });

  it("makes a data address of an avatar or embedded part only for a raster image within the bound", () => {
    const small = base64(pngHeader(64, 64));
    expect(imageUrl("image/png", small)).toBe(`data:image/png;base64,${small}`);
    expect(imageUrl("text/html", small)).toBeNull();
    expect(imageUrl("image/png", base64(pngHeader(20_000, 20_000)))).toBeNull();
    expect(imageUrl("image/svg+xml", btoa("<svg xmlns='http://www.w3.org/2000/svg'/>"))).toBeNull();
  });

  it.each([
    ["untrusted", (html: string) => prepareUntrusted(html, "http://127.0.0.1/").root as Element],
    ["trusted", (html: string) => {
      const div = document.createElement("div");
      div.append(prepareTrusted(html, "http://127.0.0.1/").root);
      return div;
    }],
  ] as const)("a %s body keeps a small inline image and drops every form of a large or SVG one", (_, prepare) => {
    const big = png(20_000, 20_000);
    const svg = `data:image/svg+xml;base64,${btoa("<svg xmlns='http://www.w3.org/2000/svg'/>")}`;
    const root = prepare(
      `<img id=small src="${png(10, 10)}"><img id=big src="${big}" alt="chart"><img id=svg src="${svg}"><table id=t background="${big}"><tr><td>x</td></tr></table>` +
        `<p id=s style="color:red;background-image:url('${big}')">x</p><svg><image id=i href="${svg}"/></svg><video id=v poster="${big}"></video>`,
    );
    const el = (id: string) => root.querySelector(`#${id}`)!;
    expect(el("small").getAttribute("src")).toBe(png(10, 10));
    expect([el("big").hasAttribute("src"), el("big").getAttribute("morvane-not-shown")]).toEqual([false, "Image not shown: too large (20000 x 20000 pixels)"]);
    expect(el("svg").hasAttribute("src")).toBe(false);
    expect(el("t").hasAttribute("background") || el("t").hasAttribute("original-background")).toBe(false);
    expect(el("s").getAttribute("style")).toBe("color: red;");
    expect(el("i").hasAttribute("href") || el("i").hasAttribute("original-href")).toBe(false);
    expect(el("v").hasAttribute("poster") || el("v").hasAttribute("original-poster")).toBe(false);
  });
});
