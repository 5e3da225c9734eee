#!/usr/bin/env bash
# Sets up a Debian 12 machine (installing what is missing), builds Vellora and
# starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
exec build/dev/src/vellora
