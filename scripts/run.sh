#!/usr/bin/env bash
# Sets up a Debian 12 machine with what building and running need (installing
# what is missing), builds the programs into build/run and starts the window.
# Where there is no display, draws the default card to a file with the
# command-line renderer instead and says where it is. The tests and their
# tools are scripts/test.sh's. Prints a line a stage; apt's, CMake's and the
# compiler's output go to build/logs/ (the last lines printed on failure).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/logged.sh
bash scripts/setup.sh run
echo "configuring the build in build/run (log: build/logs/run-configure.log)"
logged build/logs/run-configure.log cmake --preset run || exit 1
echo "building the programs (log: build/logs/run-build.log)"
logged build/logs/run-build.log cmake --build --preset run -j "$(nproc)" || exit 1

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] &&
   [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  card="$PWD/build/run/default-card.bmp"
  echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): drawing the default card with vellora-card instead."
  build/run/cli/vellora-card --avatar build/run/window/Face.bmp "$card"
  echo "The default card is in $card"
  exit 0
fi
echo "starting the window (build/run/window/vellora)"
exec build/run/window/vellora
