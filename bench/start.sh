#!/usr/bin/env bash
# The program's start on a configured account of a private Dovecot (implicit
# TLS) whose INBOX holds about 5,000, 58,000 and 140,000 messages: warm and
# cold, to the first INBOX thread on screen in the HTTP shell (its page in
# Debian's Chromium) and the desktop shell (its window under Xvfb), beside
# the bare-socket replay of the same commands and the page's own load from
# a static server; the measuring is frontend/bench/start.ts. Aims: warm
# within 1.0 s in both shells, flat in the folder's size; cold within warm
# plus 1.5x the replay; no IMAP command before the first thread when warm.
# START_BENCH_SIZES (e.g. "5000 58000") and START_BENCH_ROUNDS change the
# folders and the rounds; START_BENCH_DEBUG=1 prints the desktop shell's screen
# changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:?}" && pwd)
sizes=${START_BENCH_SIZES:-5000 58000 140000}
rounds=${START_BENCH_ROUNDS:-3}
testenv=$root/scripts/testenv
work=$(mktemp -d)
# The mail processes run as nobody and must reach the store below it.
chmod 755 "$work"
cleanup() {
  "$testenv/dovecot" stop "$work/dovecot" >/dev/null 2>&1 || true
  "$testenv/keyring" stop "$work/keyring" >/dev/null 2>&1 || true
  "$testenv/xvfb" stop "$work/xvfb" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

cd "$root/frontend"
[ -f node_modules/.package-lock.json ] || npm ci --no-audit --no-fund >/dev/null
[ -f dist/index.html ] || npm run --silent build >/dev/null

"$testenv/dovecot" start "$work/dovecot" >/dev/null
"$testenv/keyring" start "$work/keyring" >/dev/null
"$testenv/xvfb" start "$work/xvfb" >/dev/null
# Dovecot's rawlog of every session (each command with its time) counts and
# records the program's commands; a user's sessions are logged while their
# directory exists.
echo "rawlog_dir = $work/rawlog/%u" >>"$work/dovecot/full/dovecot.conf"
kill -HUP "$(cat "$(cat "$work/dovecot/rundir")/full/master.pid")"

json="" seeds=()
n=0
seeding=$SECONDS
for size in $sizes; do
  n=$((n + 1))
  user=user$n
  mkdir -p "$work/rawlog/$user"
  chown nobody:nogroup "$work/rawlog/$user"
  json+="${json:+,}{\"user\":\"$user\",\"count\":$size}"
  # The folders are written side by side.
  /usr/bin/python3 "$root/bench/fill_maildir.py" "$work/dovecot" "$user" INBOX "$size" varied &
  seeds+=($!)
done
for p in "${seeds[@]}"; do wait "$p"; done
echo "seeded INBOXes of $(echo $sizes | sed 's/ /, /g') messages side by side in $((SECONDS - seeding)) s (bench/fill_maildir.py)"

. "$work/dovecot/env"
. "$work/keyring/env"
. "$work/xvfb/env"
cat >"$work/config.json" <<JSON
{"binary":"$build/main/morvane","startBench":"$build/bench/start_bench","accountBench":"$build/bench/account_bench",
 "dovecotEnv":"$work/dovecot/env","keyringBus":"$KEYRING_DBUS_ADDRESS","display":"$XVFB_DISPLAY",
 "rawlog":"$work/rawlog","work":"$work","rounds":$rounds,"sizes":[$json]}
JSON
START_BENCH_CONFIG=$work/config.json npx vite-node bench/start.ts
