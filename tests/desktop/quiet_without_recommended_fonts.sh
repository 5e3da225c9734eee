#!/usr/bin/env bash
# With only the fonts the package depends on (none of the recommended faces
# for other scripts or emoji), the programs draw, and say nothing about it:
#   bash quiet_without_recommended_fonts.sh VELLORA VELLORA_CARD FONT_PACKAGE...
# fontconfig is given the font folders of those packages alone. Exits 0 when
# both programs succeed with an empty standard error, 1 otherwise.
set -uo pipefail
vellora=$1 card=$2; shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

{
  echo '<?xml version="1.0"?>'
  echo '<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">'
  echo '<fontconfig>'
  dpkg -L "$@" 2>/dev/null | grep -E '\.(ttf|ttc|otf)$' | xargs -r -n1 dirname | sort -u |
    sed 's|.*|  <dir>&</dir>|'
  echo "  <cachedir>$work/cache</cachedir>"
  echo '  <include ignore_missing="yes">/etc/fonts/conf.d</include>'
  echo '</fontconfig>'
} >"$work/fonts.conf"
grep -q '<dir>' "$work/fonts.conf" || { echo "no font folder in the packages $*"; exit 1; }

mkdir -m 700 "$work/runtime"
run() {
  env FONTCONFIG_FILE="$work/fonts.conf" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" \
      QT_QPA_PLATFORM=offscreen "$@" >"$work/out" 2>"$work/err"
  local status=$?
  if [ "$status" -ne 0 ] || [ -s "$work/err" ]; then
    echo "$*: status $status, standard error:"; cat "$work/err"; return 1
  fi
}

failures=0
# Korean, Thai, Greek, Devanagari and an emoji: characters of the
# recommended faces.
run "$card" --nick "한국어 😀" --text "Ελληνικά ภาษาไทย हिन्दी" "$work/card.png" ||
  failures=$((failures + 1))
VELLORA_EXIT_WHEN_SHOWN=1 run "$vellora" || failures=$((failures + 1))
grep -qx shown "$work/out" || { echo "the window was not shown"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ]
