import { defineConfig } from "vitest/config";

// One style sheet and hashed module chunks under /assets/, fonts there as
// files (never inlined as data: addresses, which the page's policy would
// refuse). The main window's code is the first chunk; the other windows'
// views are chunks of their own, imported by the router with their window.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "server/**/*.test.ts"],
    restoreMocks: true,
    // A bound against a hang, not a speed check: the property tests of the
    // stores and the body passes take seconds on a machine whose cores are
    // all busy, past Vitest's default of five.
    testTimeout: 30000,
    // Console output of a failed test only: the stores log a lot by design.
    silent: "passed-only",
  },
});
