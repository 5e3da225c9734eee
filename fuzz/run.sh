#!/usr/bin/env bash
# Fuzzes the BMP reader for a bounded time:
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET]
# TARGET is fuzz_bmp (the default), fuzz_bmp_scaled (sampled against whole)
# or fuzz_pictures (every other format). Starts from the corpus that
# fuzz_corpus writes from the tests' fixtures plus the kept regression inputs in
# fuzz/regressions/, works on a fresh copy of that corpus, and exits non-zero
# on any finding (crash, sanitizer report, leak, timeout or memory blow-up),
# leaving the input in BUILD_DIR/fuzz-findings/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: fuzz/run.sh BUILD_DIR SECONDS}"
seconds="${2:?usage: fuzz/run.sh BUILD_DIR SECONDS}"
target="${3:-fuzz_bmp}"
build="$(cd "$build" && pwd)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/fuzz-findings"

if [ "$target" = fuzz_pictures ]; then
  "$build/fuzz/fuzz_corpus" --pictures "$work/corpus"
else
  "$build/fuzz/fuzz_corpus" "$work/corpus"
fi
if compgen -G "$here/regressions/*" >/dev/null; then
  cp "$here"/regressions/* "$work/corpus/"
fi

# fuzz_bmp reads files at the real size limit: inputs up to 1 MiB, pictures
# up to 2^28 pixels (1 GiB), so allocations past 1100 MiB or a resident size
# past 3 GiB are findings. fuzz_bmp_scaled caps pictures at 1 megapixel
# (4 MiB) and takes inputs up to 64 KiB, which hold any header and colour
# table and pictures of some thousands of pixels: allocations past 128 MiB or
# a resident size past 2 GiB are findings there. One input taking over 10 s
# is a finding for both.
if [ "$target" = fuzz_bmp ]; then
  limits=(-max_len=1048576 -malloc_limit_mb=1100 -rss_limit_mb=3072)
elif [ "$target" = fuzz_pictures ]; then
  # The real limits: libraries may take up to 1 GiB for one picture.
  limits=(-max_len=262144 -malloc_limit_mb=1200 -rss_limit_mb=3072)
else
  limits=(-max_len=65536 -malloc_limit_mb=128 -rss_limit_mb=2048)
fi
# Leaks are findings, but for the few that belong to libraries (lsan.supp).
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$build/fuzz/$target" \
  -max_total_time="$seconds" \
  "${limits[@]}" \
  -timeout=10 \
  -print_final_stats=1 \
  -artifact_prefix="$build/fuzz-findings/" \
  "$work/corpus"
