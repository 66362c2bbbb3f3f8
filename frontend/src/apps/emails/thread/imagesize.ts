// Inline images (data: and cid:) come with the mail and load without
// consent: their bytes alone decide what the engine decodes. A 64 KB PNG can
// declare 20,000 x 20,000 pixels (1.6 GB decoded) and an SVG can draw a tree
// of references or a filter without end, so each is read from its header
// before it is shown: raster forms within MAX_IMAGE_PIXELS show, anything
// else (SVG, forms whose size is not read here, larger images) does not.

/** The most pixels an inline image may have: an 8K screen shot (33 MP), 128 MB decoded. */
export const MAX_IMAGE_PIXELS = 2 ** 25;

export type ImageVerdict = { show: true } | { show: false; why: string };

/** A byte of the image by its offset; -1 past its end. */
type Bytes = (offset: number) => number;

const B64 = new Int16Array(128).fill(-1);
"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/".split("").forEach((c, i) => (B64[c.charCodeAt(0)] = i));
B64["-".charCodeAt(0)] = 62;
B64["_".charCodeAt(0)] = 63;

/** Base64 read lazily: a header needs a few bytes of a large image, a JPEG's size may lie some segments in. */
function base64Bytes(text: string): Bytes {
  const s = /\s/.test(text) ? text.replace(/\s+/g, "") : text;
  let group = -1;
  const out = [0, 0, 0];
  let have = 0;
  return (offset) => {
    const g = Math.floor(offset / 3);
    if (g !== group) {
      group = g;
      have = 0;
      let bits = 0;
      let n = 0;
      for (let i = 4 * g; i < 4 * g + 4 && i < s.length; i++) {
        const code = s.charCodeAt(i);
        const v = code < 128 ? B64[code] : -1;
        if (v < 0) break;
        bits = (bits << 6) | v;
        n++;
      }
      if (n >= 2) {
        bits <<= 6 * (4 - n);
        out[0] = (bits >> 16) & 255;
        out[1] = (bits >> 8) & 255;
        out[2] = bits & 255;
        have = n - 1;
      }
    }
    const i = offset - 3 * g;
    return offset >= 0 && i < have ? out[i] : -1;
  };
}

/** A percent-encoded payload, decoded as far as it is read. */
function percentBytes(text: string): Bytes {
  const out: number[] = [];
  let at = 0;
  return (offset) => {
    while (out.length <= offset && at < text.length) {
      const c = text.charCodeAt(at);
      const hex = c === 37 ? text.slice(at + 1, at + 3) : "";
      if (/^[0-9a-f]{2}$/i.test(hex)) {
        out.push(parseInt(hex, 16));
        at += 3;
      } else {
        out.push(c & 255);
        at++;
      }
    }
    return offset >= 0 && offset < out.length ? out[offset] : -1;
  };
}

const u16be = (b: Bytes, i: number) => (b(i) << 8) | b(i + 1);
const u16le = (b: Bytes, i: number) => b(i) | (b(i + 1) << 8);
const u24le = (b: Bytes, i: number) => b(i) | (b(i + 1) << 8) | (b(i + 2) << 16);
const u32be = (b: Bytes, i: number) => b(i) * 2 ** 24 + ((b(i + 1) << 16) | (b(i + 2) << 8) | b(i + 3));
const has = (b: Bytes, i: number, text: string) => Array.from(text).every((c, k) => b(i + k) === c.charCodeAt(0));
const readable = (b: Bytes, last: number) => b(last) >= 0;

export interface ImageSize {
  format: "png" | "gif" | "jpeg" | "webp";
  width: number;
  height: number;
}

function gifSize(b: Bytes): ImageSize | null {
  if (!readable(b, 12)) return null;
  let width = u16le(b, 6);
  let height = u16le(b, 8);
  // The first frame enlarges the screen when it is larger (as Chromium
  // decodes it): walk to its descriptor past the colour table and extensions.
  let at = 13;
  if (b(10) & 0x80) at += 3 * 2 ** ((b(10) & 7) + 1);
  for (let blocks = 0; blocks < 10_000; blocks++) {
    const kind = b(at);
    // A frame cut short decodes to nothing: the screen stands.
    if (kind === 0x2c) {
      if (!readable(b, at + 8)) break;
      width = Math.max(width, u16le(b, at + 1) + u16le(b, at + 5));
      height = Math.max(height, u16le(b, at + 3) + u16le(b, at + 7));
      break;
    }
    if (kind !== 0x21) break;
    at += 2;
    for (let size = b(at); size > 0; size = b(at)) at += size + 1;
    at++;
  }
  return { format: "gif", width, height };
}

function jpegSize(b: Bytes): ImageSize | null {
  let at = 2;
  for (;;) {
    if (b(at) !== 0xff) return null;
    let marker = b(at + 1);
    while (marker === 0xff) marker = b(++at + 1);
    if (marker < 0 || marker === 0xd9 || marker === 0xda) return null;
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {
      at += 2;
      continue;
    }
    // Start of frame: every C0-CF but DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      if (!readable(b, at + 8)) return null;
      return { format: "jpeg", height: u16be(b, at + 5), width: u16be(b, at + 7) };
    }
    const length = u16be(b, at + 2);
    if (length < 2 || b(at + 3) < 0) return null;
    at += 2 + length;
  }
}

function webpSize(b: Bytes): ImageSize | null {
  if (has(b, 12, "VP8 ")) {
    if (!readable(b, 29) || b(23) !== 0x9d || b(24) !== 0x01 || b(25) !== 0x2a) return null;
    return { format: "webp", width: u16le(b, 26) & 0x3fff, height: u16le(b, 28) & 0x3fff };
  }
  if (has(b, 12, "VP8L")) {
    if (!readable(b, 24) || b(20) !== 0x2f) return null;
    const bits = b(21) | (b(22) << 8) | (b(23) << 16) | (b(24) << 24);
    return { format: "webp", width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
  }
  if (has(b, 12, "VP8X")) {
    if (!readable(b, 29)) return null;
    return { format: "webp", width: u24le(b, 24) + 1, height: u24le(b, 27) + 1 };
  }
  return null;
}

/** The pixel size a raster image declares in its header; null for any other content or a header cut short. */
export function rasterSize(b: Bytes): ImageSize | null {
  if (has(b, 0, "\x89PNG\r\n\x1a\n")) {
    if (!has(b, 12, "IHDR") || !readable(b, 23)) return null;
    return { format: "png", width: u32be(b, 16), height: u32be(b, 20) };
  }
  if (has(b, 0, "GIF87a") || has(b, 0, "GIF89a")) return gifSize(b);
  if (b(0) === 0xff && b(1) === 0xd8) return jpegSize(b);
  if (has(b, 0, "RIFF") && has(b, 8, "WEBP")) return webpSize(b);
  return null;
}

function verdict(b: Bytes): ImageVerdict {
  const size = rasterSize(b);
  if (!size) return { show: false, why: "Image not shown: not a PNG, GIF, JPEG or WebP image" };
  if (size.width * size.height > MAX_IMAGE_PIXELS) return { show: false, why: `Image not shown: too large (${size.width} x ${size.height} pixels)` };
  return { show: true };
}

/** Whether image bytes given as base64 (an embedded part, an avatar) may be shown. */
export function base64ImageVerdict(data: string): ImageVerdict {
  return verdict(base64Bytes(data));
}

const DATA_URL = /^\s*data:([^,]*?)(;base64)?\s*,/i;

/** Whether a data: address may be shown as an image; null when it is no data: address. */
export function dataImageVerdict(address: string): ImageVerdict | null {
  const m = DATA_URL.exec(address);
  if (!m) return null;
  const payload = address.slice(m[0].length);
  return verdict(m[2] ? base64Bytes(payload) : percentBytes(payload));
}
