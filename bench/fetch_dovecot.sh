#!/usr/bin/env bash
# UID FETCH 1:* (UID FLAGS ENVELOPE INTERNALDATE RFC822.SIZE BODYSTRUCTURE and
# four header fields) of a folder of 50,000 varied messages on a private
# Dovecot over implicit TLS: imapclient streaming with Next() and collecting
# with Collect, beside a bare OpenSSL socket sending the same command bytes,
# rounds alternated. Aims: streaming at most 1.10x the socket, Collect at
# most 1.25x, streaming memory flat in the number of messages.
# FETCH_BENCH_COUNT and FETCH_BENCH_ROUNDS change the size and the rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD_DIR:?}/bench/fetch_dovecot_bench
count=${FETCH_BENCH_COUNT:-50000}
rounds=${FETCH_BENCH_ROUNDS:-7}
work=$(mktemp -d)
# The mail processes run as nobody and must reach the store below it.
chmod 755 "$work"
trap '"$root/scripts/testenv/dovecot" stop "$work/dovecot" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$root/scripts/testenv/dovecot" start "$work/dovecot" >/dev/null
/usr/bin/python3 "$root/bench/fill_maildir.py" "$work/dovecot" user1 bench "$count" varied
env=$work/dovecot/env
"$bin" prepare "$env" "$work/command" >/dev/null
raw=() stream=() collect=()
for i in $(seq "$rounds"); do
  raw+=("$("$bin" raw "$env" "$work/command")")
  stream+=("$("$bin" stream "$env")")
  collect+=("$("$bin" collect "$env")")
done
field() { printf '%s\n' "${@:2}" | awk -v f="$1" '{ print $f }'; }
median() { sort -n | sed -n "$(( (rounds + 1) / 2 ))p"; }
for r in "${raw[@]}" "${stream[@]}" "${collect[@]}"; do
  n=$(echo "$r" | awk '{ print $2 }')
  [ "$n" = "$count" ] || { echo "fetch_dovecot: $n messages read, $count in the folder" >&2; exit 1; }
done
r=$(field 1 "${raw[@]}" | median); s=$(field 1 "${stream[@]}" | median); c=$(field 1 "${collect[@]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "UID FETCH 1:* of $count messages from Dovecot over TLS, median of $rounds alternated rounds"
echo "  (times from the command's first byte to its tagged reply; CPU of the reading process, every thread)"
# One row: name, median seconds, the rounds' lines, the aim's text.
row() {
  local name=$1 t=$2 aim=$3; shift 3
  printf '  %-18s %7.3f s  %-26s CPU %6.3f s  peak RSS %7d KiB   (rounds: %s)\n' "$name" "$t" "$aim" \
    "$(field 4 "$@" | median)" "$(field 3 "$@" | sort -n | tail -1)" "$(field 1 "$@" | tr '\n' ' ')"
}
row "raw OpenSSL socket" "$r" "" "${raw[@]}"
row "ours, streaming" "$s" "ratio $(ratio "$s" "$r") (aim <= 1.10)" "${stream[@]}"
row "ours, Collect" "$c" "ratio $(ratio "$c" "$r") (aim <= 1.25)" "${collect[@]}"
printf '  streaming memory: peak RSS %d KiB after a tenth of the messages, %d KiB after all\n' \
  "$(field 5 "${stream[@]}" | sort -n | tail -1)" "$(field 3 "${stream[@]}" | sort -n | tail -1)"
