# Sourced by the sweeps: smallest_loading_limit VELLORA_CARD prints the
# smallest address-space limit (ulimit -v, KiB) under which the program is
# loaded at all, found by bisection: below it the dynamic loader cannot map
# its libraries (status 127), which no code of the program's can answer.
smallest_loading_limit() {
  local card="$1" low=1024 high=$((1024 * 1024)) mid
  while [ $((high - low)) -gt 4 ]; do
    mid=$(((low + high) / 2))
    if (ulimit -v "$mid"; exec "$card" --version) >/dev/null 2>&1 || [ $? != 127 ]; then
      high=$mid
    else
      low=$mid
    fi
  done
  echo "$high"
}
