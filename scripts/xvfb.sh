# Sourced by the scripts that drive the real programs under a virtual X display
# of their own (tests/e2e/run.sh, scripts/make-pictures.sh):
#   source scripts/xvfb.sh
#   xvfb_start WORK_DIR [WIDTHxHEIGHTxDEPTH]   starts Xvfb, exports DISPLAY
#   xvfb_stop                                  ends it (call it from a trap)
#   wait_for SECONDS COMMAND...                waits for a condition
# Needs Xvfb (scripts/setup.sh test installs it).

xvfb_pid=

# wait_for SECONDS COMMAND...: runs COMMAND every tenth of a second until it
# succeeds or SECONDS have passed. Returns COMMAND's last status; prints its
# last output, so that a condition that never came says what it saw.
wait_for() {
  local limit=$(($1 * 1000000)) out status start=${EPOCHREALTIME/./}
  shift
  while :; do
    if out=$("$@" 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    else
      status=$?
    fi
    if [ $((${EPOCHREALTIME/./} - start)) -ge "$limit" ]; then
      [ -z "$out" ] || printf '%s\n' "$out"
      return "$status"
    fi
    sleep 0.1
  done
}

# xvfb_start WORK_DIR [SCREEN]: starts Xvfb on a display number it chooses
# itself (-displayfd), so that two runs never race for one, and exports
# DISPLAY once the server takes clients. Its log is WORK_DIR/xvfb.log.
xvfb_start() {
  local work=$1 screen=${2:-1280x1024x24} number
  : >"$work/xvfb.display"
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp \
    3>"$work/xvfb.display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  # Xvfb writes the number, and a new line, once it listens.
  local start=${EPOCHREALTIME/./}
  until number=$(head -n 1 "$work/xvfb.display") && [[ $number =~ ^[0-9]+$ ]] &&
        [ "$(wc -l <"$work/xvfb.display")" -ge 1 ]; do
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
      cat "$work/xvfb.log" >&2
      echo "Xvfb ended before it took clients" >&2
      xvfb_pid=
      return 1
    fi
    if [ $((${EPOCHREALTIME/./} - start)) -ge 20000000 ]; then
      cat "$work/xvfb.log" >&2
      echo "Xvfb did not take clients within 20 s" >&2
      xvfb_stop
      return 1
    fi
    sleep 0.05
  done
  export DISPLAY=":$number"
}

xvfb_stop() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
  fi
  return 0
}
