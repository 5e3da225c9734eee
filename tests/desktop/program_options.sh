#!/usr/bin/env bash
# The programs answer --help and --version without a display, with status
# 0 and nothing on standard error; the window without a display, or with an
# option it does not take, says so in one line and exits with status 2:
#   bash program_options.sh VELLORA VELLORA_CARD VERSION
# Exits 0 when every case holds, 1 with what differed otherwise.
set -uo pipefail
vellora=$1 card=$2 version=$3
failures=0
fail() { echo "$*"; failures=$((failures + 1)); }

# run NAME PROGRAM ARG...: runs PROGRAM ARG... with no display of any kind.
run() {
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$2" "${@:3}" 2>"$errfile")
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
# After other arguments too, as other programs take it.
run "vellora-card x.png --version" "$card" x.png --version
[ "$out" = "vellora-card $version" ] || fail "vellora-card x.png --version: have \"$out\""
[ ! -e x.png ] || fail "vellora-card x.png --version: wrote x.png"

# refused NAME WANT ENV...: runs vellora with ENV (and no display but what
# ENV gives), and wants status 2, nothing on standard output and one line
# on standard error that holds WANT.
refused() {
  local name=$1 want=$2; shift 2
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" timeout 60 "$vellora" ${args[@]+"${args[@]}"} 2>"$errfile")
  status=$?
  [ "$status" -eq 2 ] || fail "$name: status $status"
  [ -z "$out" ] || fail "$name: standard output: $out"
  [ "$(wc -l <"$errfile")" -eq 1 ] || fail "$name: not one line: $(cat "$errfile")"
  [[ $(cat "$errfile") == "vellora: "*"$want"* ]] || fail "$name: have \"$(cat "$errfile")\""
}
args=()
refused "vellora without a display" "no display"
# A display where nothing listens: the toolkit's words for it, in one line.
if [ ! -e /tmp/.X11-unix/X54 ]; then
  refused "vellora on a display that is not there" "could not connect to display :54" DISPLAY=:54
fi
# An unknown option, even where a window could open (offscreen), opens none.
args=(--bogus)
refused "vellora --bogus" "unknown option \"--bogus\"" QT_QPA_PLATFORM=offscreen VELLORA_EXIT_WHEN_SHOWN=1
refused "vellora --bogus without a display" "unknown option \"--bogus\""
args=(card.bmp)
refused "vellora with a file" "unknown argument \"card.bmp\"" QT_QPA_PLATFORM=offscreen
args=(-platform)
refused "vellora -platform without its value" "unknown option \"-platform\"" QT_QPA_PLATFORM=offscreen

[ "$failures" -eq 0 ]
