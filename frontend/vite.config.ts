import { defineConfig } from "vitest/config";

// One module bundle and one style sheet under /assets/, fonts there as files
// (never inlined as data: addresses, which the page's policy would refuse).
export default defineConfig({
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: { output: { inlineDynamicImports: true } },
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
