#!/usr/bin/env bash
# Sets up a Debian 12 machine (installing what is missing), builds Vellora and
# starts it. Where there is no display, draws the default card to a file with
# the command-line renderer instead and says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev
# Only the two programs (and the avatar beside them); the tests and
# benchmarks are built by scripts/test.sh.
cmake --build --preset dev -j "$(nproc)" --target vellora vellora-card

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] &&
   [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  card="$PWD/build/dev/default-card.bmp"
  echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): drawing the default card with vellora-card instead."
  build/dev/tools/vellora-card --avatar build/dev/src/Face.bmp "$card"
  echo "The default card is in $card"
  exit 0
fi
exec build/dev/src/vellora
