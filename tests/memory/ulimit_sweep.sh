#!/usr/bin/env bash
# Draws cards under address-space limits (ulimit -v) and checks that every
# run either writes exactly the card a run without a limit writes, or exits
# with status 1 and "Out of system resources" (or the refusal of a card too
# large, as without a limit) having written nothing; never a signal, never
# a different file, never another error.
#
#   ulimit_sweep.sh VELLORA_CARD [TO_MB STEP_MB]
#
# The cases: the default card, an 8000 x 8000 card, a 1 MiB body and a
# 16 MiB body (both one long paragraph, the hardest to lay out, and fitted),
# and a card at scale 4 whose body mixes fifteen scripts (each a face of its
# own that fontconfig must find and FreeType open, as the limit allows).
# Limits start at the smallest address space the program loads in (where
# the libraries' own start-up once crashed): 24 limits 1 MB apart, then on
# to TO_MB (2000) in steps of STEP_MB (89, so that each case meets limits the
# others do not); three runs at a time. The default card is also drawn every
# 256 KiB for the first DEFAULT_WITHIN_MB (85) above that smallest limit,
# where the libraries are mapped and started (glib's and fontconfig's
# start-up abort or crash when refused within half a MiB), and must be
# written at every limit at and above the first one it is written at, which
# must lie in that range: room asked for beyond what the card takes is a
# failure too. (Measured: the card itself takes 65 MB above that limit and
# is written from 71-72 MB in the development and release builds.)
set -uo pipefail
card="${1:?usage: ulimit_sweep.sh VELLORA_CARD [TO_MB STEP_MB]}"
to="${2:-2000}"
step="${3:-89}"
within_mb="${DEFAULT_WITHIN_MB:-85}"
# shellcheck source=load_limit.sh
. "$(dirname "$0")/load_limit.sh"
# shellcheck source=font_caches.sh
. "$(dirname "$0")/font_caches.sh"
fonts_before="$(font_list)"
from_kb="$(smallest_loading_limit "$card")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The bodies: words of Latin and Chinese text with spaces, no line break,
# just under their sizes (lengths in bytes: the C locale).
body() {
  LC_ALL=C awk -v size="$1" 'BEGIN {
    n = split("hello world 签名 文本内容 card lorem ipsum 测试 Vellora 12345", words, " ")
    srand(7)
    total = 0
    for (;;) {
      w = words[int(rand() * n) + 1] " "
      if (total + length(w) > size) break
      printf "%s", w
      total += length(w)
    }
  }'
}
body $((1 << 20)) >"$work/body-1m.txt"
body $((16 << 20)) >"$work/body-16m.txt"
for ((i = 0; i < 40; i++)); do
  printf '%s ' 签名 "مرحبا بالعالم" สวัสดีครับ "नमस्ते दुनिया" 😀🎉 𠀀𠀁𠀂 Привет こんにちは 안녕하세요 שלום ἀλφάβητο ខ្មែរ ລາວ ગુજરાતી ᎠᏂᏴᏫ
done >"$work/scripts.txt"

time=(--time "2024-05-01 12:34:56")
declare -A cases=(
  [default]=""
  [8000x8000]="--no-fit --width 8000 --height 8000"
  [body-1m]="--text-file $work/body-1m.txt"
  [body-16m]="--text-file $work/body-16m.txt"
  [scripts-scale4]="--scale 4 --text-file $work/scripts.txt"
)

# One run: NAME LIMIT_KB (0: no limit). Leaves NAME-LIMIT.bmp, .err, .rc.
run() {
  local name="$1" limit="$2" out="$work/$1-$2"
  (
    if [ "$limit" -gt 0 ]; then ulimit -v "$limit"; fi
    # shellcheck disable=SC2086
    exec timeout -s KILL 300 "$card" "${time[@]}" ${cases[$name]} "$out.bmp"
  ) >/dev/null 2>"$out.err"
  echo $? >"$out.rc"
}
export -f run

failures=0
for name in "${!cases[@]}"; do
  run "$name" 0
  ref="$work/$name-0"
  refrc="$(cat "$ref.rc")"
  # A card too large for any limit is refused by its size, with or without one.
  if [ "$refrc" != 0 ] && ! { [ "$refrc" = 1 ] && grep -qE "^(Out of system resources|The card would be .* a card may have)$" "$ref.err"; }; then
    echo "FAIL $name without a limit: status $refrc: $(head -c 300 "$ref.err")"
    failures=$((failures + 1))
    continue
  fi
  limits=()
  for ((i = 0; i < 24; i++)); do limits+=($((from_kb + i * 1024))); done
  for ((mb = from_kb / 1024 + 24; mb <= to; mb += step)); do limits+=($((mb * 1024))); done
  if [ "$name" = default ]; then
    for ((kb = from_kb + 24 * 1024; kb < from_kb + within_mb * 1024; kb += 256)); do limits+=("$kb"); done
    mapfile -t limits < <(printf '%s\n' "${limits[@]}" | sort -n -u)
  fi
  pids=()
  for kb in "${limits[@]}"; do
    run "$name" "$kb" &
    pids+=($!)
    if [ "${#pids[@]}" -ge 3 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  done
  wait
  written=0 refused=0 first_written=""
  for kb in "${limits[@]}"; do
    out="$work/$name-$kb"
    rc="$(cat "$out.rc")"
    if [ "$rc" = 0 ] && [ "$refrc" = 0 ] && cmp -s "$out.bmp" "$ref.bmp"; then
      written=$((written + 1))
      [ -n "$first_written" ] || first_written="$kb"
    elif [ "$name" = default ] && [ -n "$first_written" ]; then
      echo "FAIL default at $kb KiB: not written (status $rc), though written at $first_written KiB: $(head -c 300 "$out.err")"
      failures=$((failures + 1))
    elif [ "$rc" = 1 ] && { grep -qx "Out of system resources" "$out.err" || cmp -s "$out.err" "$ref.err"; } &&
      [ ! -e "$out.bmp" ]; then
      refused=$((refused + 1))
    else
      why="status $rc"
      [ "$rc" -gt 128 ] && why="signal $((rc - 128))"
      [ "$rc" = 137 ] && why="killed after 300 s: a hang"
      [ "$rc" = 0 ] && why="status 0 but a card different from the one written without a limit"
      echo "FAIL $name at $kb KiB: $why: $(head -c 300 "$out.err")"
      failures=$((failures + 1))
    fi
    rm -f "$out.bmp"
  done
  echo "$name: ${#limits[@]} limits from $from_kb KiB to $to MB: $written written exactly, $refused refused as out of resources"
  if [ "$name" = default ]; then
    if [ -z "$first_written" ] || [ "$first_written" -ge $((from_kb + within_mb * 1024)) ]; then
      echo "FAIL default: first written at ${first_written:-no} limit, not within $within_mb MB of $from_kb KiB"
      failures=$((failures + 1))
    else
      echo "default: written at every limit from $first_written KiB ($(((first_written - from_kb) / 1024)) MB above the smallest that loads)"
    fi
  fi
  rm -f "$ref.bmp"
done
if [ "$(font_list)" != "$fonts_before" ]; then
  echo "FAIL the system's fonts are listed otherwise after the sweep: a font cache was written over"
  failures=$((failures + 1))
fi
exit $((failures > 0))
