#!/usr/bin/env bash
# The manual pages name the version in their footer and show the Chinese
# texts of the programs as they are:
#   bash manual_pages.sh VERSION PAGE.1.gz...
# Exits 0 when every page holds, 1 with what differed otherwise.
set -uo pipefail
version=$1; shift
failures=0
for page in "$@"; do
  source=$(zcat -f "$page")
  shown=$(LANG=C.UTF-8 LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  footer=$(printf '%s\n' "$shown" | tail -n 1)
  if [[ $footer != *"$version"* ]]; then
    echo "$page: no version $version in the footer: $footer"; failures=$((failures + 1))
  fi
  if [[ $source == *"??"* ]]; then
    echo "$page: characters lost to question marks"; failures=$((failures + 1))
  fi
  # Both pages name the default font face or the window's captions.
  if ! printf '%s\n' "$shown" | grep -qE '宋体|绘制'; then
    echo "$page: no Chinese text shown"; failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
