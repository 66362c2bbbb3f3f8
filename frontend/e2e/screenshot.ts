import { existsSync, mkdirSync, writeFileSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import pixelmatch from "pixelmatch";
import { PNG } from "pngjs";
import type { Page } from "playwright-core";

// Screenshots compared with the references checked in under e2e/screenshots.
// After a deliberate change of the page's look, rewrite them with
//   npm run test:e2e:update-screenshots
// and look at every rewritten image before committing it.

const REFERENCES = fileURLToPath(new URL("./screenshots", import.meta.url));
export const UPDATING = process.env.MORVANE_UPDATE_SCREENSHOTS === "1";

// Per-pixel colour distance (pixelmatch's YIQ threshold) and the share of
// pixels allowed to differ: enough for glyph anti-aliasing, far too little
// for a changed colour or a moved box.
const THRESHOLD = 0.02;
const MAX_DIFF_SHARE = 0.002;

/** Carets, transitions and animations frozen so that two runs draw the same pixels. */
export async function freeze(page: Page): Promise<void> {
  await page.addStyleTag({
    content: "*, *::before, *::after { transition: none !important; animation: none !important; caret-color: transparent !important; }",
  });
  await page.evaluate(() => document.fonts.ready);
}

/** Differing pixels between the page and its reference `name`; writes the reference when updating. */
export async function compareScreenshot(page: Page, name: string): Promise<{ diff: number; allowed: number; diffFile?: string }> {
  const actual = PNG.sync.read(await page.screenshot({ animations: "disabled", caret: "hide" }));
  const file = join(REFERENCES, `${name}.png`);
  if (UPDATING) {
    mkdirSync(REFERENCES, { recursive: true });
    writeFileSync(file, PNG.sync.write(actual));
    return { diff: 0, allowed: 0 };
  }
  if (!existsSync(file)) throw new Error(`no reference screenshot ${file}: run npm run test:e2e:update-screenshots`);
  const expected = PNG.sync.read(readFileSync(file));
  const { width, height } = expected;
  if (actual.width !== width || actual.height !== height) {
    throw new Error(`screenshot ${name} is ${actual.width}x${actual.height}, its reference ${width}x${height}`);
  }
  const out = new PNG({ width, height });
  const diff = pixelmatch(expected.data, actual.data, out.data, width, height, { threshold: THRESHOLD });
  const allowed = Math.floor(width * height * MAX_DIFF_SHARE);
  if (diff <= allowed) return { diff, allowed };
  const diffFile = join(tmpdir(), `morvane-screenshot-${name}-diff.png`);
  writeFileSync(diffFile, PNG.sync.write(out));
  writeFileSync(join(tmpdir(), `morvane-screenshot-${name}-actual.png`), PNG.sync.write(actual));
  return { diff, allowed, diffFile };
}
