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
    // What a poll waits for (a frame built, a call made) comes late on a
    // machine whose cores are all busy: a second, the default, was not enough.
    expect: { poll: { timeout: 15000 } },
  },
});
