#!/usr/bin/env bash
# Remakes the README's pictures in docs/pictures from the real programs: the
# window under a virtual X display of its own, and a few cards drawn by
# vellora-card (texts in several scripts, a card fitted to its texts, a long
# body in a card of fixed size).
#   bash scripts/make-pictures.sh [BUILD_DIR]     (default build/dev)
# Needs a build of both programs and the end-to-end probe, and Xvfb and
# xdotool (scripts/setup.sh test installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/xvfb.sh

build=$(cd "${1:-build/dev}" && pwd)
vellora=$build/window/vellora
card=$build/cli/vellora-card
probe=$build/tests/e2e/e2e_probe
for f in "$vellora" "$card" "$probe"; do
  [ -x "$f" ] || { echo "make-pictures: missing $f (build first)" >&2; exit 2; }
done
out=docs/pictures
mkdir -p "$out"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# Every card shows the same moment, so that remaking a picture changes it
# only where the programs changed.
when="2025-06-01 09:30:00"

# --- cards ---------------------------------------------------------------------
draw() {  # draw NAME OPTIONS...
  QT_QPA_PLATFORM=offscreen "$card" --time "$when" "${@:2}" "$out/$1.png"
  echo "  $out/$1.png"
}
draw card-scripts --nick "Mei 美玲 Мэй" \
  --signature "Γειά σου · こんにちは · 안녕하세요 · مرحبا" \
  --text $'English, 中文（简体）, 日本語のかな, 한국어, Русский, Ελληνικά, العربية, עברית, हिन्दी, ไทย.\nEvery script in one card.'
draw card-fit --nick "QENTO" --signature "The card grows to fit its header lines and its text" \
  --text $'A short body.\nThe width follows the longer header line; the height follows these lines.'
long_text=""
for i in $(seq 1 12); do
  long_text+="Paragraph $i: a long body wraps at word boundaries inside the card, and what does not fit is cut at the bottom edge. 长文本也会在卡片内自动换行。"$'\n'
done
draw card-long --no-fit --width 480 --height 260 --nick "Long body" \
  --signature "A fixed size of 480 x 260" --text "$long_text"

# --- the window -------------------------------------------------------------------
work=$(mktemp -d)
app_pid=
cleanup() {
  set +e
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
xvfb_start "$work" 1024x768x24 || { echo "make-pictures: no X display" >&2; exit 1; }
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work
unset WAYLAND_DISPLAY QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS
# Run from a folder laid out as installed, so that the avatar's path in the
# window reads as it would for a user.
programs=$work/usr/libexec/vellora
mkdir -p "$programs"
cp "$vellora" "$build/window/vellora-clipboard-keeper" "$build/window/Face.bmp" "$programs/"
"$programs/vellora" >"$work/vellora.log" 2>&1 &
app_pid=$!
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vellora By QENTO$' | head -n 1) || true
[ -n "$win" ] || { cat "$work/vellora.log" >&2; echo "make-pictures: the window did not appear" >&2; exit 1; }
# The picture is taken once the window shows its default card (drawn at
# another moment, so its date line is left out of the comparison).
QT_QPA_PLATFORM=offscreen "$card" --avatar "$programs/Face.bmp" "$work/default.bmp"
shows_default_card() {
  "$probe" grab "$win" "$work/window.png" &&
    "$probe" placed-undated "$work/window.png" "$work/default.bmp" 242 48 235 41 681 368
}
wait_for 10 shows_default_card >&2 ||
  { echo "make-pictures: the window did not show its default card" >&2; exit 1; }
cp "$work/window.png" "$out/window.png"
echo "  $out/window.png"
