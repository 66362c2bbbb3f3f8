#!/usr/bin/env bash
# The page's open thread in Debian's Chromium: 20 big HTML messages built and
# sized, and the preparation of a body per 100 KB beside DOMParser alone
# (frontend/bench/thread.ts).
set -euo pipefail
cd "$(dirname "$0")/../frontend"
[ -f node_modules/.package-lock.json ] || npm ci --no-audit --no-fund
npm run --silent build >/dev/null
npx vite-node bench/thread.ts
