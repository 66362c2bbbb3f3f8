#!/usr/bin/env bash
# The board's first render, a one-thread rebuild and scrolling, in Debian's
# Chromium against the freshly built page and the mock back end
# (frontend/bench/board.ts).
set -euo pipefail
cd "$(dirname "$0")/../frontend"
[ -f node_modules/.package-lock.json ] || npm ci --no-audit --no-fund
npm run --silent build >/dev/null
npx vite-node bench/board.ts
