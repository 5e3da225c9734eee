#!/usr/bin/env bash
# Sets up a Debian 12 machine (installing what is missing), builds Vellora and
# runs every test: the unit and widget tests, the renderer under
# address-space limits, the Debian package (built by the README's own
# commands, lintian, and installed, checked and removed again), the codec
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz
# targets for a bounded time each, card servers behind nginx, the README's
# recipes as written there, and the end-to-end tests of the real programs
# under a virtual X display.
#
# Prints one line a step. Each step's whole output goes to
# build/logs/test/NN-STEP.log; a failing step prints its last 40 lines
# (TAIL_LINES) there and then. Every step runs, whatever the ones before it
# did; the command ends with a table of the steps (passed or failed, and the
# wall time of each) and exits 1 if any failed.
#   bash scripts/test.sh            FUZZ_SECONDS=30 bash scripts/test.sh
#
# To add a step, add one line below: step "what it tests" COMMAND ARGS...
# (COMMAND may be a function defined here; it runs under `set -e`).
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/logged.sh

: "${FUZZ_SECONDS:=180}"
jobs=$(nproc)
logs=build/logs/test
rm -rf "$logs"
mkdir -p "$logs"

# Debian puts nginx, and other programs for administrators, in /usr/sbin and
# /sbin, which are on root's PATH but not on an ordinary user's.
for dir in /usr/local/sbin /usr/sbin /sbin; do
  case ":$PATH:" in *":$dir:"*) ;; *) PATH=$PATH:$dir ;; esac
done
export PATH
# The toolkit keeps its runtime files in XDG_RUNTIME_DIR, and complains on
# every start where it is not set (as under sudo or in a container): a
# private folder for this run.
XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

names=() results=() seconds=()
# step NAME COMMAND...: runs one step, its output in its own log, and prints
# one line for it (and its log's last lines if it fails). Called as a
# statement of its own (see scripts/logged.sh).
step() {
  local name=$1 number log start status elapsed
  shift
  number=$(printf '%02d' $((${#names[@]} + 1)))
  log=$logs/$number-$(tr -cs 'a-zA-Z0-9' '-' <<<"${name,,}" | sed 's/-$//').log
  printf '%s %s ... ' "$number" "$name"
  start=${EPOCHREALTIME/./}
  quietly "$log" "$@"
  status=$?
  elapsed=$(( (${EPOCHREALTIME/./} - start + 500000) / 1000000 ))
  names+=("$name") seconds+=("$elapsed")
  if [ "$status" -eq 0 ]; then
    results+=(passed)
    echo "ok (${elapsed} s)"
  else
    results+=(FAILED)
    echo "FAILED (${elapsed} s)"
    show_tail "$log" "$status"
  fi
  return 0
}

# --- the steps' commands ------------------------------------------------------
build_and_unit_tests() {
  cmake --preset dev
  cmake --build --preset dev -j "$jobs"
  ctest --preset dev -j "$jobs"
}

# Built, installed and removed by the README's own commands (the install
# checked and undone by scripts/check-package.sh).
debian_package() {
  rm -f build/package/vellora_*.deb
  bash scripts/readme-recipes.sh package
  lintian --fail-on error build/package/vellora_*.deb
}

sanitizer_tests() {
  cmake --preset asan
  cmake --build --preset asan -j "$jobs" --target test_codec test_convert test_graphics test_card \
    test_scripts test_clipboard_keeper test_pictures test_batch test_server test_text_analysis \
    test_strike_audit vellora-card
  # Qt's font and platform plugins keep caches for the life of the process;
  # leak checking is for the codec, the picture readers and the clipboard
  # keeper's input and the text analysis, which own every byte they
  # allocate (fontconfig's own configuration leaks a little, so the tests
  # that load faces run without leak checks).
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan -j "$jobs" --output-on-failure \
    -R "^test_(codec|convert|clipboard_keeper|pictures|text_analysis)[.]"
  ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build/asan -j "$jobs" --output-on-failure \
    -R '^test_(graphics|card|scripts|batch|server|strike_audit)[.]'
}

# fuzz TARGET SECONDS: builds one fuzz target and runs it (fuzz/run.sh).
fuzz() {
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs" --target "$1" fuzz_corpus
  bash fuzz/run.sh build/fuzz "$2" "$1"
}

fuzz_card_query() {
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs" --target fuzz_card_query
  mkdir -p build/fuzz/card-query-corpus build/fuzz-findings
  build/fuzz/fuzz/fuzz_card_query -max_total_time="$1" -max_len=4096 -timeout=10 \
    -artifact_prefix=build/fuzz-findings/ build/fuzz/card-query-corpus fuzz/corpus/card_query
}

# fuzz_csv_batch SECONDS: the batch's CSV reader, from a copy of its corpus
# (libFuzzer adds to the folder it is given).
fuzz_csv_batch() {
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs" --target fuzz_csv_batch
  local corpus
  corpus=$(mktemp -d)
  cp fuzz/corpus/csv_batch/* "$corpus"
  mkdir -p build/fuzz-findings
  build/fuzz/fuzz/fuzz_csv_batch -max_total_time="$1" -max_len=65536 -timeout=10 \
    -artifact_prefix=build/fuzz-findings/ "$corpus"
  rm -rf "$corpus"
}

at_most() { echo $(($1 < $2 ? $1 : $2)); }

# --- the steps ------------------------------------------------------------------
wall_start=${EPOCHREALTIME/./}
echo "Testing Vellora; each step's output is in $logs/"
step "set-up" bash scripts/setup.sh test
step "build and unit tests" build_and_unit_tests
step "the renderer under address-space limits" ctest --preset memory
step "Debian package: built as the README says, lintian, install, check and remove" debian_package
step "sanitizer build: codec, picture, text, card, batch, server and clipboard keeper tests" sanitizer_tests
step "fuzzing the BMP reader for ${FUZZ_SECONDS} s" fuzz fuzz_bmp "$FUZZ_SECONDS"
step "fuzzing the sampled BMP decode against the whole one for ${FUZZ_SECONDS} s" \
  fuzz fuzz_bmp_scaled "$FUZZ_SECONDS"
step "fuzzing every other picture format's reader for $(at_most "$FUZZ_SECONDS" 120) s" \
  fuzz fuzz_pictures "$(at_most "$FUZZ_SECONDS" 120)"
step "fuzzing the card server's query parsing for $(at_most "$FUZZ_SECONDS" 60) s" \
  fuzz_card_query "$(at_most "$FUZZ_SECONDS" 60)"
step "fuzzing the batch's CSV reader for $(at_most "$FUZZ_SECONDS" 60) s" \
  fuzz_csv_batch "$(at_most "$FUZZ_SECONDS" 60)"
step "card servers behind nginx" bash tests/e2e/server_nginx.sh build/dev
step "the card maker page in a real browser" bash tests/e2e/server_page.sh build/dev
step "the README's recipes, as written there" bash scripts/readme-recipes.sh
step "end-to-end tests under Xvfb" bash tests/e2e/run.sh build/dev

# --- the summary ------------------------------------------------------------------
wall=$(( (${EPOCHREALTIME/./} - wall_start + 500000) / 1000000 ))
failed=0
echo
echo "Steps (wall time in seconds):"
for i in "${!names[@]}"; do
  printf '  %-6s %5d  %s\n' "${results[i]}" "${seconds[i]}" "${names[i]}"
  [ "${results[i]}" = passed ] || failed=$((failed + 1))
done
echo "$(( ${#names[@]} - failed )) steps passed, $failed failed, in $wall s; logs in $logs/"
# The tests the steps ran, from CTest's closing lines ("... 2 tests failed
# out of 454") and the end-to-end scripts' own ("37 passed, 0 failed").
cat "$logs"/*.log | awk '
  / tests failed out of / { total += $NF; bad += $(NF-5) }
  /^[0-9]+ passed, [0-9]+ failed$/ { total += $1 + $3; bad += $3 }
  END { printf "tests: %d passed, %d failed\n", total - bad, bad }'
[ "$failed" -eq 0 ]
