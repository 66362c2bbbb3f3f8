// Renders the provider logos of the account forms from the MIT-licensed
// super-tiny-icons package into public/providers/*.png (96 px, shown at 48 px)
// with Debian's Chromium. Run after changing the package's version and commit
// the images.
import { mkdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const LOGOS: Record<string, string> = { gmail: "gmail.svg", outlook: "outlook.svg", icloud: "apple.svg" };
const SIZE = 96;
const out = fileURLToPath(new URL("../public/providers/", import.meta.url));
const icons = fileURLToPath(new URL("../node_modules/super-tiny-icons/images/svg/", import.meta.url));

mkdirSync(out, { recursive: true });
const browser = await chromium.launch({ executablePath: process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", "--headless"] });
const page = await browser.newPage({ viewport: { width: SIZE, height: SIZE } });
for (const [name, file] of Object.entries(LOGOS)) {
  const svg = readFileSync(icons + file, "utf8");
  await page.setContent(`<style>html,body{margin:0;background:transparent}svg{width:${SIZE}px;height:${SIZE}px;display:block}</style>${svg}`);
  await page.locator("svg").screenshot({ path: `${out}${name}.png`, omitBackground: true });
  console.log(`${name}.png from ${file}`);
}
await browser.close();
