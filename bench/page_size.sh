#!/usr/bin/env bash
# The gzipped sizes of the page's script bundle and style sheet beside their
# budget (frontend/bench/size.ts), on a fresh build of the page.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
[ -f node_modules/.package-lock.json ] || npm ci --no-audit --no-fund
log=$(mktemp)
trap 'rm -f "$log"' EXIT
npm run --silent build >"$log" 2>&1 || { cat "$log"; exit 1; }
npm run --silent bench:size
