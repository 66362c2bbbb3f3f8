import { defineConfig } from "vitest/config";

// The page in Debian's Chromium, against the built files and the mock back
// end over the loopback HTTP transport. Run after `npm run build`.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 30000,
    hookTimeout: 30000,
    fileParallelism: false,
  },
});
