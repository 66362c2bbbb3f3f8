#!/usr/bin/env bash
# The first page of a 100,000-message folder on a private Dovecot (implicit
# TLS): cold (a new process, an empty cache file) beside a raw replay of the
# same IMAP command bytes over a bare TLS socket, and warm (the cache
# present: no IMAP command). Aims: cold at most 1.2x the replay, warm under
# 5 ms.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD_DIR:?}/bench/account_bench
work=$(mktemp -d)
# The mail processes run as nobody and must reach the store below it.
chmod 755 "$work"
trap '"$root/scripts/testenv/dovecot" stop "$work/dovecot" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$root/scripts/testenv/dovecot" start "$work/dovecot" >/dev/null
/usr/bin/python3 "$root/bench/fill_maildir.py" "$work/dovecot" user1 bench 100000
env=$work/dovecot/env
"$bin" index "$env"
cold=() replay=()
for i in 1 2 3 4 5; do
  rm -f "$work/caches.db"*
  cold+=("$("$bin" cold "$env" "$work/caches.db" "$work/commands.json")")
  replay+=("$("$bin" replay "$env" "$work/commands.json")")
done
warm=$("$bin" warm "$env" "$work/caches.db")
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
c=$(median "${cold[@]}"); r=$(median "${replay[@]}")
printf 'cold first page    %8.1f ms   (median of 5; raw replay %.1f ms, ratio %.2f, aim <= 1.20)\n' \
  "$c" "$r" "$(awk -v c="$c" -v r="$r" 'BEGIN { print c / r }')"
printf 'warm first page    %s\n' "$warm"
