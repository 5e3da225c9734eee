#!/usr/bin/env bash
# Fuzzes the BMP reader for a bounded time:
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET]
# TARGET is fuzz_bmp (the default) or fuzz_bmp_scaled (sampled against whole).
# Starts from the fixtures' sample files plus the kept regression inputs in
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

"$build/fuzz/fuzz_bmp_seeds" "$work/corpus"
if compgen -G "$here/regressions/*" >/dev/null; then
  cp "$here"/regressions/* "$work/corpus/"
fi

# Inputs up to 64 KiB hold any header and colour table and pictures of some
# thousands of pixels. The target caps pictures at 1 megapixel (4 MiB), so
# allocations past 128 MiB or a resident size past 2 GiB are findings, as is
# one input taking over 10 s.
"$build/fuzz/$target" \
  -max_total_time="$seconds" \
  -max_len=65536 \
  -malloc_limit_mb=128 \
  -rss_limit_mb=2048 \
  -timeout=10 \
  -print_final_stats=1 \
  -artifact_prefix="$build/fuzz-findings/" \
  "$work/corpus"
