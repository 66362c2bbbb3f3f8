#!/usr/bin/env bash
# Exec to the welcome screen in the desktop shell under Xvfb (fresh profile,
# no account, fake mail) beside the HTTP shell's exec to its printed address
# (bench/shell_start.py), on the release-style program built with the page.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${BUILD_DIR:?}
[ -f "$root/frontend/node_modules/.package-lock.json" ] || (cd "$root/frontend" && npm ci --no-audit --no-fund)
(cd "$root/frontend" && npm run --silent build >/dev/null 2>&1)
cmake --build "$dir" --target morvane >/dev/null
/usr/bin/python3 "$root/bench/shell_start.py" "$dir/main/morvane" "${ROUNDS:-5}"
