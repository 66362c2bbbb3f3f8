#!/usr/bin/env bash
# The page's thread rebuild over big stores, in Node and in Debian's Chromium,
# each figure beside a floor pass over the same keys (frontend/bench/).
set -euo pipefail
cd "$(dirname "$0")/../frontend"
[ -f node_modules/.package-lock.json ] || npm ci --no-audit --no-fund
npm run --silent bench
