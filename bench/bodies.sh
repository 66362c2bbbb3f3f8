#!/usr/bin/env bash
# Hostile bodies in both engines: the back end's preparation, then the
# page's in Debian's Chromium and in WebKitGTK under a private Xvfb; the
# longest task and peak memory of each beside the aims
# (frontend/bench/bodies.ts). BODIES_ONLY=<regex> runs the matching shapes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:?}" && pwd)
work=$(mktemp -d)
cleanup() {
  "$root/scripts/testenv/xvfb" stop "$work/xvfb" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cmake --build "$build" --target bodies_engine >/dev/null
cd "$root/frontend"
[ -f node_modules/.package-lock.json ] || npm ci --no-audit --no-fund >/dev/null
[ -f dist/iframe/inject.css ] || npm run --silent build >/dev/null
"$root/scripts/testenv/xvfb" start "$work/xvfb" >/dev/null
. "$work/xvfb/env"
DISPLAY=$XVFB_DISPLAY BODIES_ENGINE="$build/bench/bodies_engine" npx vite-node bench/bodies.ts
