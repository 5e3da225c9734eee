#!/usr/bin/env bash
# Runs a batch under limits the system sets and checks that every run ends
# by itself with its summary; never a signal, a hang or a card that differs
# from the one the run without a limit writes.
#
#   batch_sweep.sh VELLORA_CARD JOBS [memory|files|threads]
#
# The batch: 200 lines of default, fitted, scaled and PNG cards, and cards
# that need a large face besides the default ones (BabelStone Han, about
# 51 MB, named as the face, or behind the Song face for CJK Extension G),
# which a limit may keep from being mapped. JOBS workers ("nproc": the
# number of cores).
#  - memory: address-space limits (ulimit -v) from the smallest the program
#    loads in, 1 MB apart for 24 MB, then to 2000 MB in steps of 97 MB; each
#    line either written as without a limit or "Out of system resources",
#    or the whole run refused at start with that one line; with more than
#    one worker, the cards written are those -j 1 writes at that limit.
#  - files: open-files limits (ulimit -n) from 64 down to 12; every card
#    written.
#  - threads: limits on the user's processes and threads (ulimit -u) from
#    16 down to 2 (the program's own; timeout, which runs it, has one more),
#    for a user of its own (one made for the sweep when run as root, since
#    root's limit is not enforced; otherwise the limits are counted above
#    the processes the user already has); every card written,
#    and a batch stopped by SIGTERM while it waits for lines ends with its
#    summary.
set -uo pipefail
# shellcheck source=font_caches.sh
. "$(dirname "$0")/font_caches.sh"
fonts_before="$(font_list)"
usage="usage: batch_sweep.sh VELLORA_CARD JOBS [memory|files|threads]"
card="$(realpath "${1:?$usage}")"
jobs="${2:?$usage}"
kind="${3:-memory}"
[ "$jobs" = nproc ] && jobs="$(nproc)"
here="$(cd "$(dirname "$0")" && pwd)"

work="$(mktemp -d)"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

for ((i = 0; i < 200; i++)); do
  case $((i % 7)) in
    0) echo "{\"output\": \"c$i.bmp\"}" ;;
    1) echo "{\"nick\": \"第$i\", \"text\": \"签名 text $i\", \"fit\": true, \"output\": \"c$i.bmp\"}" ;;
    2) echo "{\"nick\": \"n$i\", \"scale\": 2, \"output\": \"c$i.bmp\"}" ;;
    3) echo "{\"signature\": \"签名\", \"output\": \"c$i.png\"}" ;;
    4) echo "{\"fit\": false, \"width\": 600, \"height\": 400, \"output\": \"c$i.bmp\"}" ;;
    5) echo "{\"font\": \"BabelStone Han\", \"nick\": \"签名 $i\", \"output\": \"c$i.bmp\"}" ;;
    6) echo "{\"text\": \"签名 $(printf '\xf0\xb0\x80\x80') 𠀀 $i\", \"fit\": true, \"output\": \"c$i.bmp\"}" ;;
  esac
done >"$work/cards.jsonl"

# The user the threads sweep runs as, and the prefix that runs a command as
# that user; the user's processes already running count against the limit.
as_user=()
user_tasks=0
if [ "$kind" = threads ]; then
  if [ "$(id -u)" = 0 ]; then
    sweeper=vellora-sweep
    id "$sweeper" >/dev/null 2>&1 ||
      useradd --system --no-create-home --shell /usr/sbin/nologin "$sweeper" || exit 1
    as_user=(setpriv --reuid="$sweeper" --regid="$sweeper" --clear-groups --)
    # The program must be reachable and the folders writable for that user.
    program="$work/program"
    mkdir "$program"
    cp "$card" "$(dirname "$card")/vellora-card-modes.so" "$(dirname "$card")/Face.bmp" "$program/"
    chmod -R a+rX "$program"
    card="$program/$(basename "$card")"
  else
    user_tasks="$(ps -L -u "$(id -u)" --no-headers | wc -l)"
  fi
fi

# One run: NAME SETTING (0: no limit) [JOBS] into folder NAME, status in
# NAME.rc.
run() {
  local name="$1" setting="$2" out="$work/$1" run_jobs="${3:-$jobs}"
  mkdir -p "$out"
  cp "$work/cards.jsonl" "$out/"
  chmod 777 "$out"
  (
    cd "$out" || exit 99
    if [ "$setting" != 0 ]; then
      case "$kind" in
        memory) ulimit -v "$setting" ;;
        files) ulimit -n "$setting" ;;
        threads) ulimit -u $((setting + 1 + user_tasks)) ;;
      esac
    fi
    exec "${as_user[@]}" timeout -s KILL 300 "$card" --time "2024-05-01 12:34:56" -j "$run_jobs" \
      --batch cards.jsonl
  ) >/dev/null 2>"$out.err"
  echo $? >"$out.rc"
}

run reference 0
if [ "$(cat "$work/reference.rc")" != 0 ]; then
  echo "FAIL without a limit: status $(cat "$work/reference.rc"): $(head -c 300 "$work/reference.err")"
  exit 1
fi

settings=()
case "$kind" in
  memory)
    # shellcheck source=load_limit.sh
    . "$here/load_limit.sh"
    from="$(smallest_loading_limit "$card")"
    for ((i = 0; i < 24; i++)); do settings+=($((from + i * 1024))); done
    for ((mb = from / 1024 + 24; mb <= 2000; mb += 97)); do settings+=($((mb * 1024))); done
    unit=KiB ;;
  files) settings=(64 32 28 24 20 16 14 13 12); unit="open files" ;;
  threads) settings=(16 8 6 5 4 3 2); unit="processes" ;;
  *) echo "$usage"; exit 2 ;;
esac
# Three runs at a time; one for threads, where the user's runs would count
# against each other's limit.
at_once=3
[ "$kind" = threads ] && at_once=1
pids=()
# Under a memory limit, many workers write what one writes: each run is
# matched by one at -j 1.
for setting in "${settings[@]}"; do
  run "$setting" "$setting" &
  pids+=($!)
  if [ "$kind" = memory ] && [ "$jobs" != 1 ]; then
    run "one-$setting" "$setting" 1 &
    pids+=($!)
  fi
  while [ "${#pids[@]}" -ge "$at_once" ]; do wait "${pids[0]}"; pids=("${pids[@]:1}"); done
done
wait

failures=0
for setting in "${settings[@]}"; do
  out="$work/$setting"
  rc="$(cat "$out.rc")"
  fail() { echo "FAIL -j $jobs at $setting $unit: $1"; failures=$((failures + 1)); }
  if [ "$rc" = 137 ]; then fail "no end within 300 s"; continue; fi
  if [ "$rc" -gt 128 ]; then fail "signal $((rc - 128)): $(tail -c 300 "$out.err")"; continue; fi
  if [ "$rc" != 0 ] && [ "$rc" != 1 ]; then fail "status $rc: $(tail -c 300 "$out.err")"; continue; fi
  # Refused before it starts: too little room even to start its libraries.
  if [ "$kind" = memory ] && [ "$rc" = 1 ] && [ "$(cat "$out.err")" = "Out of system resources" ] &&
    [ "$(find "$out" -type f | wc -l)" = 1 ]; then
    echo "-j $jobs at $setting $unit: refused at start"
    rm -rf "$out"
    continue
  fi
  summary="$(tail -n 1 "$out.err")"
  if ! [[ "$summary" =~ ^([0-9]+)\ cards?\ written,\ ([0-9]+)\ failed$ ]]; then
    fail "no summary: $(tail -c 300 "$out.err")"
    continue
  fi
  written="${BASH_REMATCH[1]}" failed="${BASH_REMATCH[2]}"
  if [ "$kind" = memory ]; then
    others="$(head -n -1 "$out.err" | grep -v '^line [0-9]*: Out of system resources$' | head -c 300)"
  else
    others="$(head -n -1 "$out.err" | head -c 300)"
  fi
  if [ -n "$others" ]; then fail "errors: $others"; fi
  if [ $((written + failed)) != 200 ]; then fail "$written written and $failed failed of 200"; fi
  if [ "$rc" = 0 ] && [ "$failed" != 0 ]; then fail "status 0 with $failed failed"; fi
  rm "$out/cards.jsonl"
  for file in "$out"/*; do
    [ -e "$file" ] || continue
    name="${file##*/}"
    if ! cmp -s "$file" "$work/reference/$name"; then
      fail "$name differs from the card written without a limit"
    elif grep -q "^line $((${name//[!0-9]/} + 1)): " "$out.err"; then
      fail "$name written, yet its line was reported"
    fi
  done
  count="$(find "$out" -type f | wc -l)"
  if [ "$count" != "$written" ]; then fail "$count files for $written cards written"; fi
  if [ -d "$work/one-$setting" ]; then
    one="$(cd "$work/one-$setting" && find . -name 'c[0-9]*' | sort | tr '\n' ' ')"
    many="$(cd "$out" && find . -name 'c[0-9]*' | sort | tr '\n' ' ')"
    if [ "$one" != "$many" ]; then
      fail "wrote $written cards where -j 1 wrote $(tail -n 1 "$work/one-$setting.err")"
    fi
    rm -rf "$work/one-$setting"
  fi
  echo "-j $jobs at $setting $unit: $written written, $failed out of resources"
  rm -rf "$out"
done

# A stop while the batch waits for more lines (a pipe that stays open) ends
# it with its summary, under the smallest limit of the sweep.
if [ "$kind" != memory ]; then
  out="$work/stopped"
  mkdir -p "$out"
  chmod 777 "$out"
  setting="${settings[-1]}"
  fifo="$work/lines"
  mkfifo "$fifo"
  chmod 666 "$fifo"
  (
    cd "$out" || exit 99
    case "$kind" in
      files) ulimit -n "$setting" ;;
      threads) ulimit -u $((setting + 1 + user_tasks)) ;;
    esac
    exec "${as_user[@]}" timeout -s KILL 60 "$card" --time "2024-05-01 12:34:56" -j "$jobs" \
      --batch - <"$fifo"
  ) >/dev/null 2>"$out.err" &
  runner=$!
  exec 3>"$fifo"
  head -n 20 "$work/cards.jsonl" >&3
  for ((wait = 0; wait < 300 && $(find "$out" -name 'c*' | wc -l) < 20; wait++)); do sleep 0.1; done
  # The runner has become timeout, whose only child is the program.
  program_pid="$(pgrep -P "$runner" | head -n 1)"
  [ -n "$program_pid" ] && kill -TERM "$program_pid"
  wait "$runner"
  rc=$?
  exec 3>&-
  summary="$(tail -n 1 "$out.err")"
  if [ "$rc" != 143 ] || [ "$summary" != "20 cards written, 0 failed; stopped before the end of the batch" ]; then
    echo "FAIL -j $jobs at $setting $unit: SIGTERM gave status $rc and \"$summary\""
    failures=$((failures + 1))
  else
    echo "-j $jobs at $setting $unit: stopped by SIGTERM with its summary"
  fi
fi
if [ "$(font_list)" != "$fonts_before" ]; then
  echo "FAIL the system's fonts are listed otherwise after the sweep: a font cache was written over"
  failures=$((failures + 1))
fi
exit $((failures > 0))
