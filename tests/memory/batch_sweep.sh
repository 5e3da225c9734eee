#!/usr/bin/env bash
# Runs a batch under address-space limits (ulimit -v) and checks that every
# run ends by itself with its summary, each line either written as the run
# without a limit writes it or reported as "Out of system resources";
# never a signal, a hang, a different card or another error.
#
#   batch_sweep.sh VELLORA_CARD JOBS [FROM_MB TO_MB STEP_MB]
#
# The batch: 200 lines of default, fitted, scaled and PNG cards, and cards
# that need a large face besides the default ones (BabelStone Han, about
# 51 MB, named as the face, or behind the Song face for CJK Extension G),
# which a limit may keep from being mapped. JOBS
# workers ("nproc": the number of cores). Limits run from FROM_MB (100) to
# TO_MB (2000) in steps of STEP_MB (97); three runs at a time.
set -uo pipefail
card="${1:?usage: batch_sweep.sh VELLORA_CARD JOBS [FROM_MB TO_MB STEP_MB]}"
jobs="${2:?usage: batch_sweep.sh VELLORA_CARD JOBS [FROM_MB TO_MB STEP_MB]}"
[ "$jobs" = nproc ] && jobs="$(nproc)"
from="${3:-100}"
to="${4:-2000}"
step="${5:-97}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for ((i = 0; i < 200; i++)); do
  case $((i % 7)) in
    0) echo "{\"output\": \"c$i.bmp\"}" ;;
    1) echo "{\"nick\": \"第$i\", \"text\": \"签名 text $i\", \"fit\": true, \"output\": \"c$i.bmp\"}" ;;
    2) echo "{\"nick\": \"n$i\", \"scale\": 2, \"output\": \"c$i.bmp\"}" ;;
    3) echo "{\"signature\": \"签名\", \"output\": \"c$i.png\"}" ;;
    4) echo "{\"fit\": false, \"width\": 600, \"height\": 400, \"output\": \"c$i.bmp\"}" ;;
    5) echo "{\"font\": \"BabelStone Han\", \"nick\": \"签名 $i\", \"output\": \"c$i.bmp\"}" ;;
    6) echo "{\"text\": \"签名 $(printf '\xf0\xb0\x80\x80') $i\", \"fit\": true, \"output\": \"c$i.bmp\"}" ;;
  esac
done >"$work/cards.jsonl"

# One run: LIMIT_MB (0: no limit) into folder LIMIT, status in LIMIT.rc.
run() {
  local limit="$1" out="$work/$1"
  mkdir -p "$out"
  cp "$work/cards.jsonl" "$out/"
  (
    cd "$out" || exit 99
    if [ "$limit" -gt 0 ]; then ulimit -v $((limit * 1024)); fi
    exec timeout -s KILL 300 "$card" --time "2024-05-01 12:34:56" -j "$jobs" --batch cards.jsonl
  ) >/dev/null 2>"$out.err"
  echo $? >"$out.rc"
}

run 0
if [ "$(cat "$work/0.rc")" != 0 ]; then
  echo "FAIL without a limit: status $(cat "$work/0.rc"): $(head -c 300 "$work/0.err")"
  exit 1
fi
limits=()
for ((mb = from; mb <= to; mb += step)); do limits+=("$mb"); done
pids=()
for mb in "${limits[@]}"; do
  run "$mb" &
  pids+=($!)
  if [ "${#pids[@]}" -ge 3 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
wait

failures=0
for mb in "${limits[@]}"; do
  out="$work/$mb"
  rc="$(cat "$out.rc")"
  fail() { echo "FAIL -j $jobs at ${mb} MB: $1"; failures=$((failures + 1)); }
  if [ "$rc" = 137 ]; then fail "no end within 300 s"; continue; fi
  if [ "$rc" -gt 128 ]; then fail "signal $((rc - 128)): $(tail -c 300 "$out.err")"; continue; fi
  if [ "$rc" != 0 ] && [ "$rc" != 1 ]; then fail "status $rc: $(tail -c 300 "$out.err")"; continue; fi
  summary="$(tail -n 1 "$out.err")"
  if ! [[ "$summary" =~ ^([0-9]+)\ cards?\ written,\ ([0-9]+)\ failed$ ]]; then
    fail "no summary: $(tail -c 300 "$out.err")"
    continue
  fi
  written="${BASH_REMATCH[1]}" failed="${BASH_REMATCH[2]}"
  others="$(head -n -1 "$out.err" | grep -v '^line [0-9]*: Out of system resources$' | head -c 300)"
  if [ -n "$others" ]; then fail "other errors: $others"; fi
  if [ $((written + failed)) != 200 ]; then fail "$written written and $failed failed of 200"; fi
  if [ "$rc" = 0 ] && [ "$failed" != 0 ]; then fail "status 0 with $failed failed"; fi
  rm "$out/cards.jsonl"
  for file in "$out"/*; do
    [ -e "$file" ] || continue
    name="${file##*/}"
    if ! cmp -s "$file" "$work/0/$name"; then
      fail "$name differs from the card written without a limit"
    elif grep -q "^line $((${name//[!0-9]/} + 1)): " "$out.err"; then
      fail "$name written, yet its line was reported"
    fi
  done
  count="$(find "$out" -type f | wc -l)"
  if [ "$count" != "$written" ]; then fail "$count files for $written cards written"; fi
  echo "-j $jobs at ${mb} MB: $written written, $failed out of resources"
  rm -rf "$out"
done
exit $((failures > 0))
