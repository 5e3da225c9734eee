#!/usr/bin/env bash
# Sets up a Debian 12 machine with what building and running need (installing
# what is missing), builds the programs into build/run and starts the window.
# Where there is no display, draws the default card to a file with the
# command-line renderer instead and says where it is. The tests and their
# tools are scripts/test.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
cmake --preset run
cmake --build --preset run -j "$(nproc)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] &&
   [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  card="$PWD/build/run/default-card.bmp"
  echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): drawing the default card with vellora-card instead."
  build/run/tools/vellora-card --avatar build/run/src/Face.bmp "$card"
  echo "The default card is in $card"
  exit 0
fi
exec build/run/src/vellora
