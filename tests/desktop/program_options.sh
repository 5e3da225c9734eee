#!/usr/bin/env bash
# The programs answer --help and --version without a display, with status
# 0 and nothing on standard error:
#   bash program_options.sh VELLORA VELLORA_CARD VERSION
# Exits 0 when every case holds, 1 with what differed otherwise.
set -uo pipefail
vellora=$1 card=$2 version=$3
failures=0
fail() { echo "$*"; failures=$((failures + 1)); }

# run NAME PROGRAM ARG: runs PROGRAM ARG with no display of any kind.
run() {
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$2" "$3" 2>"$errfile")
  status=$?
  [ "$status" -eq 0 ] || fail "$1: status $status"
  [ ! -s "$errfile" ] || fail "$1: standard error: $(cat "$errfile")"
}
errfile=$(mktemp)
trap 'rm -f "$errfile"' EXIT

run "vellora --version" "$vellora" --version
[ "$out" = "vellora $version" ] || fail "vellora --version: have \"$out\""
run "vellora --help" "$vellora" --help
for want in "Usage: vellora" "--version" "Ctrl+S" "Ctrl+Shift+C" "Ctrl+D, F5" "Ctrl+Q, Ctrl+W" "F1" \
            "保存图片"; do
  [[ $out == *"$want"* ]] || fail "vellora --help: no \"$want\" in: $out"
done
run "vellora -h" "$vellora" -h
[[ $out == "Usage: vellora"* ]] || fail "vellora -h: have \"$out\""
run "vellora-card --version" "$card" --version
[ "$out" = "vellora-card $version" ] || fail "vellora-card --version: have \"$out\""

[ "$failures" -eq 0 ]
