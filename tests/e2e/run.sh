#!/usr/bin/env bash
# End-to-end tests of the real programs under a virtual X display of our own:
#   bash tests/e2e/run.sh BUILD_DIR
# The window appears with its caption, client size and position; it shows
# the default card in its panel; the copy button puts that card on the
# clipboard, read back by a real X client (xclip); a drag with real pointer
# events (xdotool) moves the preview by exactly the pointer's distance; a card
# copied before the window closes still pastes afterwards, served by the
# clipboard keeper until another program copies.
# With a window manager (openbox), the decorated window is centred.
# Every step waits for what it is after (the window mapped, its pixels
# showing the card, the clipboard's new owner), up to a time limit, rather
# than for a fixed time.
# Needs Xvfb, xdotool, xclip, xwininfo and openbox (scripts/setup.sh test
# installs them).
set -euo pipefail
source "$(dirname "$0")/../../scripts/xvfb.sh"

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
vellora=$build/window/vellora
keeper=$build/window/vellora-clipboard-keeper
card_tool=$build/cli/vellora-card
probe=$build/tests/e2e/e2e_probe
for f in "$vellora" "$keeper" "$card_tool" "$probe" "$build/window/Face.bmp"; do
  [ -e "$f" ] || { echo "e2e: missing $f (build first)" >&2; exit 2; }
done

work=$(mktemp -d)
app_pid=
wm_pid=
cleanup() {
  set +e
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; fi
  for p in $(keeper_pids 2>/dev/null); do kill "$p" 2>/dev/null; done
  if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null; wait "$wm_pid" 2>/dev/null; fi
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
passes=0
pass() { printf '  ok    %s\n' "$1"; passes=$((passes + 1)); }
fail() { printf '  FAIL  %s\n' "$1"; failures=$((failures + 1)); }
# check NAME COMMAND...: runs the command, its output kept for a failure.
check() {
  local name=$1; shift
  if out=$("$@" 2>&1); then pass "$name"; else fail "$name"; printf '        %s\n' "$out"; fi
}

# --- a display of our own ---------------------------------------------------
xvfb_start "$work" 1280x1024x24 || exit 1
export QT_QPA_PLATFORM=xcb LANG=C.UTF-8 LC_ALL=C.UTF-8
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR

echo "end-to-end tests on display $DISPLAY"

# --- the window -------------------------------------------------------------
"$vellora" >"$work/vellora.log" 2>&1 &
app_pid=$!
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vellora By QENTO$' | head -n 1) || true
if [ -z "$win" ]; then
  fail "the window appears"
  cat "$work/vellora.log" >&2
  exit 1
fi
pass "the window appears with the caption \"Vellora By QENTO\""

info=$(xwininfo -id "$win")
field() { awk -v k="$1" -F: '$1 ~ k { gsub(/ /, "", $2); print $2 }' <<<"$info"; }
width=$(field "Width"); height=$(field "Height")
left=$(field "Absolute upper-left X"); top=$(field "Absolute upper-left Y")
check "client area 689 x 378 (have ${width} x ${height})" test "$width" = 689 -a "$height" = 378
# Centred on the 1280 x 1024 screen, to a pixel of rounding.
check "centred on the screen (have $left, $top)" \
  test "$left" -ge 294 -a "$left" -le 296 -a "$top" -ge 322 -a "$top" -le 324
check "the window carries its icon" bash -c "xprop -id $win _NET_WM_ICON | grep -q 'Icon (32 x 32)'"
check "the window's class names the program" \
  bash -c "xprop -id $win WM_CLASS | grep -qx 'WM_CLASS(STRING) = \"vellora\", \"Vellora\"'"
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
check "fixed size" grep -q "program specified minimum size: 689 by 378" <<<"$hints"
check "fixed size" grep -q "program specified maximum size: 689 by 378" <<<"$hints"

# Client coordinates of the controls and the preview.
copy_button=(612 20)                    # Button5 at 568, 8, 89 x 25
card_x=242 card_y=48                    # Image1 at 8, 8 inside Panel1 at 234, 40
clip=(235 41 681 368)                   # Panel1's inside, right and bottom exclusive

# The default card as the command-line renderer draws it.
"$card_tool" --avatar "$build/window/Face.bmp" "$work/expected.bmp" >"$work/card.log" 2>&1 ||
  { fail "vellora-card draws the default card"; cat "$work/card.log"; }
# shows_card OUT CARD X Y [undated]: grabs the window into OUT; holds when
# its panel shows CARD with its top left at (X, Y) (with "undated", the date
# line left out, for a card drawn at another moment).
shows_card() {
  "$probe" grab "$win" "$1" &&
    "$probe" "placed${5:+-$5}" "$1" "$2" "$3" "$4" "${clip[@]}"
}
# Once it has painted, the window shows the default card.
check "the panel shows the default card at (8, 8)" \
  wait_for 10 shows_card "$work/window.png" "$work/expected.bmp" "$card_x" "$card_y" undated

# --- copy, read back through a real X client -------------------------------
# clipboard_offers TYPE: the clipboard offers TYPE now.
clipboard_offers() { xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -qx "$1"; }
# clipboard_holds TEXT: the clipboard's text contains TEXT.
clipboard_holds() { xclip -selection clipboard -o 2>/dev/null | grep -qF -- "$1"; }
xdotool mousemove --window "$win" "${copy_button[@]}" click 1
got_clip=
if wait_for 5 clipboard_offers image/png >/dev/null &&
   xclip -selection clipboard -t image/png -o >"$work/clip.png" 2>/dev/null && [ -s "$work/clip.png" ]; then
  got_clip=1
fi
if [ -n "$got_clip" ]; then
  pass "the clipboard offers the card as image/png"
  check "the clipboard holds the default card" "$probe" same-card "$work/clip.png" "$work/expected.bmp"
  check "the card on the clipboard is the one in the panel" \
    "$probe" placed "$work/window.png" "$work/clip.png" "$card_x" "$card_y" "${clip[@]}"
  check "the clipboard also offers image/bmp" \
    bash -c "xclip -selection clipboard -t TARGETS -o | grep -qx 'image/bmp'"
else
  fail "the clipboard offers the card as image/png"
fi

# --- a drag with real pointer events ----------------------------------------
# Pointer moves in screen coordinates, so that a release may fall outside
# the window. Each drag is checked by waiting for the panel to show the card
# where the drag leaves it.
drag() {  # drag BUTTON FROM_X FROM_Y DX DY (FROM in client coordinates)
  local x=$((left + $2)) y=$((top + $3))
  xdotool mousemove "$x" "$y" mousedown "$1"
  xdotool mousemove $((x + $4 / 2)) $((y + $5 / 2))
  xdotool mousemove $((x + $4)) $((y + $5)) mouseup "$1"
}
if [ -n "$got_clip" ]; then
  drag 1 300 100 37 21
  card_x=$((card_x + 37)) card_y=$((card_y + 21))
  check "a left-button drag moves the preview by (37, 21)" \
    wait_for 5 shows_card "$work/dragged.png" "$work/clip.png" "$card_x" "$card_y"

  # Right button, released outside the window: the drag ends there.
  drag 3 300 100 -320 -12
  card_x=$((card_x - 320)) card_y=$((card_y - 12))
  check "a right-button drag released outside the window moves it by (-320, -12)" \
    wait_for 5 shows_card "$work/dragged2.png" "$work/clip.png" "$card_x" "$card_y"
  # Later moves over the image without a button leave it where it is: a
  # drag after them, from a point on the card's visible part, moves it from
  # there and only by its own distance.
  xdotool mousemove $((left + 260)) $((top + 150)) mousemove $((left + 400)) $((top + 300))
  drag 1 270 100 30 20
  card_x=$((card_x + 30)) card_y=$((card_y + 20))
  check "and ends there: moves without a button leave the preview, the next drag starts from it" \
    wait_for 5 shows_card "$work/dragged3.png" "$work/clip.png" "$card_x" "$card_y"
fi

# --- still running ------------------------------------------------------------
check "the program is still running after all of this" kill -0 "$app_pid"

# --- the copy outlives the program --------------------------------------------
# Closed as a window manager's close button does, the program hands the copied
# card to its clipboard keeper, which serves it until another program copies.
# Only keepers on this run's display count: another run of the same build
# may have its own.
keeper_pids() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$keeper" ] &&
      tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qx "DISPLAY=$DISPLAY" &&
      echo "${p#/proc/}"
  done
  return 0
}
# close_window NAME: closes the window and checks that the program ends
# within 5 s. Not run through check: it waits for the program, a child of
# this shell.
app_ended() { ! kill -0 "$app_pid" 2>/dev/null; }
close_window() {
  "$probe" close "$win"
  if ! wait_for 5 app_ended; then
    fail "$1"
    kill "$app_pid" 2>/dev/null || true
  else
    pass "$1"
  fi
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}
# start_window [copy]: starts the program, sets win to its window and waits
# for it to show the default card; with "copy", then clicks the copy button
# and waits for the clipboard to offer the card.
start_window() {
  "$vellora" >>"$work/vellora.log" 2>&1 &
  app_pid=$!
  win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vellora By QENTO$' | head -n 1) || true
  [ -n "$win" ] || return 1
  wait_for 10 shows_card "$work/start.png" "$work/expected.bmp" 242 48 undated >/dev/null || return 1
  if [ "${1:-}" = copy ]; then
    xdotool mousemove --window "$win" "${copy_button[@]}" click 1
    wait_for 5 clipboard_offers image/png >/dev/null || return 1
  fi
}
no_keeper() { [ -z "$(keeper_pids)" ]; }

if [ -n "$got_clip" ]; then
  close_window "closing the window ends the program"
  keepers=$(keeper_pids)
  check "one clipboard keeper is left (have: ${keepers:-none})" test "$(wc -w <<<"$keepers")" = 1
  if xclip -selection clipboard -t image/png -o >"$work/kept.png" 2>/dev/null && [ -s "$work/kept.png" ]; then
    pass "after the exit the clipboard still offers the card as image/png"
    check "the kept card is the card copied" cmp "$work/kept.png" "$work/clip.png"
    xclip -selection clipboard -t image/bmp -o >"$work/kept.bmp" 2>/dev/null || true
    check "the kept card is also offered as image/bmp" "$probe" same-card "$work/kept.bmp" "$work/clip.png"
  else
    fail "after the exit the clipboard still offers the card as image/png"
  fi
  printf 'plain text' | xclip -selection clipboard
  check "the keeper ends within a second once another program copies" wait_for 1 no_keeper
  check "the clipboard then holds the other program's text" \
    test "$(xclip -selection clipboard -o 2>/dev/null)" = "plain text"

  # Nothing of the program's own on the clipboard at exit: no keeper.
  if start_window; then
    close_window "without a copy the program closes"
    check "without a copy no keeper starts" test -z "$(keeper_pids)"
  else
    fail "the window appears again"
  fi
  if start_window copy; then
    printf 'copied later' | xclip -selection clipboard
    # Once another program holds the clipboard, the program has been told.
    wait_for 5 clipboard_holds "copied later" >/dev/null || true
    close_window "copied over by another program, the program closes"
    check "copied over by another program, no keeper starts" test -z "$(keeper_pids)"
    check "and the other program's text stays" \
      test "$(xclip -selection clipboard -o 2>/dev/null)" = "copied later"
  else
    fail "the window appears again"
  fi
  # A text copied in the program itself, after the card: the keeper holds
  # only pictures, so none starts.
  if start_window copy; then
    xdotool mousemove --window "$win" 100 250 click 1 key ctrl+a key ctrl+c
    check "the program's own text copy is on the clipboard" \
      wait_for 5 clipboard_holds blog.example.com
    close_window "copied over by the program's own text, the program closes"
    check "copied over by the program's own text, no keeper starts" test -z "$(keeper_pids)"
  else
    fail "the window appears again"
  fi
fi
if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null || true; fi
app_pid=

# --- a start without Face.bmp beside the program ------------------------------
# The error box comes first; once it is dismissed the window opens with an
# empty preview.
# empty_preview: the window has painted (the panel's sunken edge stands out
# from the window's colour) and its panel shows no card: the panel's inside
# has the window's colour.
empty_preview() {
  "$probe" grab "$win" "$work/empty.png" || return 1
  local face edge inside
  face=$("$probe" pixel "$work/empty.png" 230 200)
  edge=$("$probe" pixel "$work/empty.png" 234 200)
  inside=$("$probe" pixel "$work/empty.png" 400 200)
  echo "panel $inside, its edge $edge, window $face"
  [ "$edge" != "$face" ] && [ "$inside" = "$face" ]
}
mkdir "$work/alone"
cp "$vellora" "$work/alone/vellora"
"$work/alone/vellora" >"$work/alone.log" 2>&1 &
app_pid=$!
box=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vellora$' | head -n 1) || true
if [ -n "$box" ]; then
  pass "without Face.bmp an error box titled \"Vellora\" appears"
  xdotool windowfocus --sync "$box" key Return
  win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vellora By QENTO$' | head -n 1) || true
  if [ -n "$win" ]; then
    pass "after the box the window opens"
    check "the preview is empty" wait_for 10 empty_preview
  else
    fail "after the box the window opens"
  fi
else
  fail "without Face.bmp an error box titled \"Vellora\" appears"
fi

if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null || true; fi
app_pid=

# --- with a window manager ------------------------------------------------------
# The decorated window, frame included, is centred on the screen.
if command -v openbox >/dev/null; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  # The window manager has started once it has set every property it keeps
  # on the root window: the work area and the client list come last.
  wm_ready() {
    local root
    root=$(xprop -root) || return 1
    for property in _NET_SUPPORTING_WM_CHECK _NET_SUPPORTED _NET_WORKAREA _NET_CLIENT_LIST; do
      grep -q "^$property(" <<<"$root" || { echo "no $property on the root window yet"; return 1; }
    done
  }
  # frame_centred: the decorated window, frame included, is centred on the
  # 1280 x 1024 screen.
  frame_centred() {
    local info left top fl fr ft fb frame_w frame_h frame_x frame_y cx cy
    info=$(xwininfo -id "$win") || return 1
    left=$(awk -F: '/Absolute upper-left X/ { gsub(/ /, "", $2); print $2 }' <<<"$info")
    top=$(awk -F: '/Absolute upper-left Y/ { gsub(/ /, "", $2); print $2 }' <<<"$info")
    # left, right, top, bottom
    read -r fl fr ft fb < <(xprop -id "$win" _NET_FRAME_EXTENTS | sed -n 's/.*= //; s/,//gp')
    [ -n "$fb" ] || { echo "no frame extents yet"; return 1; }
    frame_w=$((689 + fl + fr)) frame_h=$((378 + ft + fb))
    frame_x=$((left - fl)) frame_y=$((top - ft))
    # The frame's centre, doubled to stay in integers: the screen's is (1280, 1024).
    cx=$((2 * frame_x + frame_w)) cy=$((2 * frame_y + frame_h))
    echo "the frame is at ($frame_x, $frame_y), ${frame_w} x ${frame_h}"
    [ "$ft" -gt 0 ] && [ "$cx" -ge 1278 ] && [ "$cx" -le 1282 ] && [ "$cy" -ge 1022 ] && [ "$cy" -le 1026 ]
  }
  check "the window manager starts" wait_for 10 wm_ready
  if start_window; then
    check "with a window manager the frame is centred" wait_for 10 frame_centred
    close_window "with a window manager the program closes"
  else
    fail "with a window manager the window appears"
  fi
  kill "$wm_pid" 2>/dev/null; wait "$wm_pid" 2>/dev/null || true
else
  echo "  (openbox missing: the frame's centring is not tested)"
fi

if [ "$failures" -ne 0 ]; then
  keep=$(mktemp -d)
  cp "$work"/*.png "$work"/*.bmp "$work"/*.log "$keep"/ 2>/dev/null || true
  echo "pictures and logs kept in $keep"
  echo "end-to-end: $passes passed, $failures failed"
  exit 1
fi
echo "end-to-end: $passes passed, 0 failed"
