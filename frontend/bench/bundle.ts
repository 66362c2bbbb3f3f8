// One bench entry built into a single script for a page or for node, with
// the production build's defines, unminified so that profiles stay readable.
import { fileURLToPath } from "node:url";
import { build, type Rollup } from "vite";

export async function bundle(entry: string, name: string, format: "es" | "iife" = "iife"): Promise<string> {
  const out = (await build({
    configFile: false,
    logLevel: "silent",
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: {
      write: false,
      minify: false,
      lib: { entry: fileURLToPath(new URL(entry, import.meta.url)), formats: [format], name },
    },
  })) as Rollup.RollupOutput | Rollup.RollupOutput[];
  const chunk = (Array.isArray(out) ? out[0] : out).output[0];
  return chunk.type === "chunk" ? chunk.code : "";
}
