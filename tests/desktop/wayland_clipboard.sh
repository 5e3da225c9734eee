#!/usr/bin/env bash
# A card copied in the window and the window closed still pastes for a
# Wayland client under weston, which keeps the clipboard's contents itself
# when their owner exits; and no clipboard keeper is started there, though
# an X display is at hand (one would take the clipboard from weston's copy
# through it):
#   bash wayland_clipboard.sh WAYLAND_COPY KEEPER
# weston runs on its X11 backend inside Xvfb (its headless backend has no
# seat, and so no clipboard), on a display of VELLORA_TEST_DISPLAYS (default
# "50 51 52 53 54") that is free. Needs Xvfb, weston and wl-clipboard.
# Exits 0 when every case holds, 1 with what differed otherwise.
set -uo pipefail
copy=$1 keeper=$2
failures=0
fail() { echo "$*"; failures=$((failures + 1)); }
for tool in Xvfb weston wl-paste; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

work=$(mktemp -d)
xvfb_pid= weston_pid=
cleanup() {
  [ -z "$weston_pid" ] || { kill "$weston_pid" 2>/dev/null; wait "$weston_pid" 2>/dev/null; }
  [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

# wait_until SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS.
wait_until() {
  local tries=$(($1 * 10)); shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

for number in ${VELLORA_TEST_DISPLAYS:-50 51 52 53 54}; do
  [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ] && continue
  Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  if wait_until 10 test -e "/tmp/.X11-unix/X$number"; then break; fi
  kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; xvfb_pid=
done
[ -n "$xvfb_pid" ] || { cat "$work/xvfb.log"; echo "no free X display"; exit 1; }
export DISPLAY=:$number

export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
export WAYLAND_DISPLAY=vellora-test
weston --backend=x11-backend.so --socket="$WAYLAND_DISPLAY" --idle-time=0 \
  --width=1024 --height=768 >"$work/weston.log" 2>&1 &
weston_pid=$!
if ! wait_until 20 test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"; then
  cat "$work/weston.log"; echo "weston did not start"; exit 1
fi

# keepers: the clipboard keepers running now (this program's, by path).
keepers() { pgrep -x -f "$keeper.*" 2>/dev/null || true; }
before=$(keepers)

out=$(QT_QPA_PLATFORM=wayland timeout 60 "$copy" "$keeper" 2>"$work/copy.err")
status=$?
[ "$status" -eq 0 ] || fail "the window's copy: status $status: $(cat "$work/copy.err")"
[ "$out" = copied ] || fail "the window's copy: have \"$out\""

# The window is gone; weston offers what it kept.
types=$(timeout 10 wl-paste --list-types 2>&1)
[[ $types == *image/png* ]] || fail "after the window closed the clipboard offers: $types"
timeout 10 wl-paste --type image/png >"$work/pasted.png" 2>"$work/paste.err" ||
  fail "wl-paste: $(cat "$work/paste.err")"
magic=$(head -c 8 "$work/pasted.png" | od -An -tx1 | tr -d ' \n')
[ "$magic" = 89504e470d0a1a0a ] || fail "the pasted bytes are no PNG: $magic"
# The default card, fitted to its texts: wider than the avatar and as high
# as the header, in the PNG's header (width and height, big-endian).
read -r width height < <(od -An -j16 -N8 -tu1 "$work/pasted.png" |
  awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
[ "${width:-0}" -gt 100 ] && [ "${height:-0}" -gt 50 ] ||
  fail "the pasted card is ${width:-?} x ${height:-?} pixels"

[ "$(keepers)" = "$before" ] || fail "a clipboard keeper was started: $(keepers)"

[ "$failures" -eq 0 ]
