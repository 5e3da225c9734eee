#!/usr/bin/env bash
# The card maker page at "/" in a real browser (Debian's Chromium, headless,
# driven by chromedriver through Selenium):
#   bash tests/e2e/server_page.sh BUILD_DIR
# Fills the form by keyboard, waits for the preview, compares the card the
# page shows with the file vellora-card writes, walks the page with Tab,
# checks every control's accessible name in Chromium's accessibility tree,
# and submits the form with script turned off. Prints "N passed, M failed";
# exits 1 on any failure, 77 when the browser is not installed.
set -euo pipefail
build="$(cd "${1:?usage: server_page.sh BUILD_DIR}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
for tool in chromium chromedriver; do
  command -v "$tool" >/dev/null || { echo "server_page: $tool is not installed"; exit 77; }
done
# Debian's python3-selenium, whatever python3 is first on PATH.
exec /usr/bin/python3 "$here/server_page.py" "$build/cli/vellora-card"
