#!/usr/bin/env bash
# UID FETCH 1:* (UID FLAGS ENVELOPE INTERNALDATE RFC822.SIZE BODYSTRUCTURE and
# four header fields) of a folder of 58,462 varied messages on a private
# Dovecot over implicit TLS: imapclient streaming with Next() and collecting
# with Collect, beside a bare OpenSSL socket sending the same command bytes
# and only framing the reply (the plain reader), rounds alternated. Aims:
# streaming at most 1.15x the socket's median time and 2x its CPU, Collect
# at most 1.25x its time, streaming memory flat in the number of messages.
# The load average is printed: on a busy machine every reader waits on the
# server and the ratios say little.
# FETCH_BENCH_COUNT and FETCH_BENCH_ROUNDS change the size and the rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD_DIR:?}/bench/fetch_dovecot_bench
count=${FETCH_BENCH_COUNT:-58462}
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
rc=$(field 4 "${raw[@]}" | median); sc=$(field 4 "${stream[@]}" | median); cc=$(field 4 "${collect[@]}" | median)
echo "UID FETCH 1:* of $count messages from Dovecot over TLS, median of $rounds alternated rounds (load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  (times from the command's first byte to its tagged reply; CPU of the reading process, every thread)"
# One row: name, median seconds, its aim, median CPU seconds, its aim, the rounds' lines.
row() {
  local name=$1 t=$2 aim=$3 cpu=$4 cpuaim=$5; shift 5
  printf '  %-18s %7.3f s  %-26s CPU %6.3f s  %-24s peak RSS %7d KiB   (rounds: %s)\n' "$name" "$t" "$aim" \
    "$cpu" "$cpuaim" "$(field 3 "$@" | sort -n | tail -1)" "$(field 1 "$@" | tr '\n' ' ')"
}
row "raw OpenSSL socket" "$r" "" "$rc" "" "${raw[@]}"
row "ours, streaming" "$s" "ratio $(ratio "$s" "$r") (aim <= 1.15)" "$sc" "ratio $(ratio "$sc" "$rc") (aim <= 2)" "${stream[@]}"
row "ours, Collect" "$c" "ratio $(ratio "$c" "$r") (aim <= 1.25)" "$cc" "ratio $(ratio "$cc" "$rc")" "${collect[@]}"
printf '  streaming memory: peak RSS %d KiB after a tenth of the messages, %d KiB after all\n' \
  "$(field 5 "${stream[@]}" | sort -n | tail -1)" "$(field 3 "${stream[@]}" | sort -n | tail -1)"
