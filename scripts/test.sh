#!/usr/bin/env bash
# Sets up a Debian 12 machine (installing what is missing), builds Vellora and
# runs every test: the unit and widget tests, the renderer under
# address-space limits, the Debian package (lintian, and installed, checked
# and removed again), the codec tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the BMP reader's fuzz
# targets for a bounded time each, and the end-to-end tests of the real programs
# under a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."

: "${FUZZ_SECONDS:=180}"
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

step "set-up"
bash scripts/setup.sh test

step "build and unit tests"
cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

step "the renderer under address-space limits"
ctest --preset memory

step "Debian package: build, lintian, install, check and remove"
cmake --preset package
cmake --build --preset package -j "$jobs"
rm -f build/package/vellora_*.deb
cpack --preset package
deb=$(ls build/package/vellora_*.deb)
lintian --fail-on error "$deb"
bash scripts/check-package.sh "$deb" build/dev/tools/vellora-card

step "sanitizer build: codec, picture, text, card, batch, server and clipboard keeper tests"
cmake --preset asan
cmake --build --preset asan -j "$jobs" --target test_codec test_convert test_graphics test_card \
  test_scripts test_clipboard_keeper test_pictures test_batch test_server vellora-card
# Qt's font and platform plugins keep caches for the life of the process;
# leak checking is for the codec, the picture readers and the clipboard
# keeper's input, which own every byte they allocate.
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan -j "$jobs" --output-on-failure \
  -R "^test_(codec|convert|clipboard_keeper|pictures)[.]"
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build/asan -j "$jobs" --output-on-failure \
  -R '^test_(graphics|card|scripts|batch|server)[.]'

step "fuzzing the BMP reader for ${FUZZ_SECONDS} s"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs" --target fuzz_bmp fuzz_corpus
bash fuzz/run.sh build/fuzz "$FUZZ_SECONDS"

step "fuzzing the sampled BMP decode against the whole one for ${FUZZ_SECONDS} s"
cmake --build --preset fuzz -j "$jobs" --target fuzz_bmp_scaled
bash fuzz/run.sh build/fuzz "$FUZZ_SECONDS" fuzz_bmp_scaled

step "fuzzing every other picture format's reader for at most 120 s"
cmake --build --preset fuzz -j "$jobs" --target fuzz_pictures
bash fuzz/run.sh build/fuzz $((FUZZ_SECONDS < 120 ? FUZZ_SECONDS : 120)) fuzz_pictures

step "fuzzing the card server's query parsing for at most 60 s"
cmake --build --preset fuzz -j "$jobs" --target fuzz_card_query
mkdir -p build/fuzz/card-query-corpus build/fuzz-findings
build/fuzz/fuzz/fuzz_card_query -max_total_time=$((FUZZ_SECONDS < 60 ? FUZZ_SECONDS : 60)) -max_len=4096 -timeout=10 \
  -artifact_prefix=build/fuzz-findings/ build/fuzz/card-query-corpus fuzz/corpus/card_query

step "card servers behind nginx"
bash tests/e2e/server_nginx.sh build/dev

step "end-to-end tests under Xvfb"
bash tests/e2e/run.sh build/dev
