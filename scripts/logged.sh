# Sourced by scripts/setup.sh, run.sh and test.sh: runs a command with its
# whole output in a log file, so that what a person reads is one line for
# it, and the log's last lines only when it fails.
#   source scripts/logged.sh
#   logged LOG COMMAND...    runs COMMAND with standard output and error in
#                            LOG; on failure prints LOG's last lines and its
#                            path to standard error. Returns COMMAND's status.
#   quietly LOG COMMAND...   the same, printing nothing
#   show_tail LOG STATUS     prints LOG's last TAIL_LINES lines (40)
# COMMAND may be a shell function; it runs in a subshell with `set -e`, so a
# function's first failing command ends it. Bash ignores `set -e` inside
# anything run as an `if` or `while` condition or before `&&` or `||`, so call
# these with a function as a statement of their own and read `$?` after.

: "${TAIL_LINES:=40}"

quietly() {
  local log=$1 status errexit=
  shift
  mkdir -p "$(dirname "$log")"
  # The caller's -e is set aside for the subshell's status to be read.
  [[ $- == *e* ]] && errexit=1
  set +e
  (set -e; "$@") </dev/null >"$log" 2>&1
  status=$?
  [ -n "$errexit" ] && set -e
  return "$status"
}

show_tail() {
  echo "--- the last $TAIL_LINES lines of $1 (exit status $2):"
  tail -n "$TAIL_LINES" "$1" | sed 's/^/    /'
  echo "---"
}

logged() {
  local status errexit=
  [[ $- == *e* ]] && errexit=1
  set +e
  quietly "$@"
  status=$?
  [ -n "$errexit" ] && set -e
  [ "$status" -eq 0 ] || show_tail "$1" "$status" >&2
  return "$status"
}
