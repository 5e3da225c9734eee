#!/usr/bin/env bash
# Installs the Debian package as a user would, checks the installed programs
# and files, and removes it again, with whatever it pulled in, so that the
# machine is left as it was:
#   bash scripts/check-package.sh build/package/vellora_VERSION_ARCH.deb REFERENCE_VELLORA_CARD
# REFERENCE_VELLORA_CARD is a vellora-card built from the same tree; the
# installed one must draw the same default card byte for byte.
# Needs root or sudo. Prints "N passed, M failed"; exits 1 on any failure.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 PACKAGE.deb REFERENCE_VELLORA_CARD" >&2
  exit 2
fi
deb=$(realpath "$1")
reference=$(realpath "$2")
if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi

if dpkg-query -W -f='${Status}' vellora 2>/dev/null | grep -q 'install ok installed'; then
  echo "package: vellora is already installed here; not installing over it"
  exit 0
fi

work=$(mktemp -d)
installed_before=$work/before
dpkg-query -W -f='${Package}\n' | sort >"$installed_before"
cleanup() {
  set +e
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get purge -y -q vellora >/dev/null 2>&1
  # Whatever the installation brought in besides the package itself.
  dpkg-query -W -f='${Package}\n' | sort >"$work/after"
  mapfile -t added < <(comm -13 "$installed_before" "$work/after")
  if [ ${#added[@]} -gt 0 ]; then
    echo "package: removing what it pulled in: ${added[*]}"
    "${as_root[@]}" apt-get purge -y -q "${added[@]}" >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
passes=0
check() {
  local name=$1; shift
  if out=$("$@" 2>&1); then
    printf '  ok    %s\n' "$name"; passes=$((passes + 1))
  else
    printf '  FAIL  %s\n' "$name"; printf '        %s\n' "$out"; failures=$((failures + 1))
  fi
}

export DEBIAN_FRONTEND=noninteractive
if ! "${as_root[@]}" apt-get install -y -q --no-install-recommends "$deb" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "package: 0 passed, 1 failed"
  exit 1
fi
printf '  ok    %s\n' "apt-get install ./$(basename "$deb")"; passes=$((passes + 1))

card_args=(--time "2024-05-03 09:05:07")
check "the installed vellora-card draws the default card" \
  env QT_QPA_PLATFORM=offscreen /usr/bin/vellora-card "${card_args[@]}" "$work/installed.bmp"
"$reference" "${card_args[@]}" --avatar /usr/libexec/vellora/Face.bmp "$work/reference.bmp" >/dev/null 2>&1 || true
check "it is the card the tree draws" cmp "$work/installed.bmp" "$work/reference.bmp"
check "the installed desktop entry validates" \
  desktop-file-validate /usr/share/applications/org.vellora.Vellora.desktop
check "the installed metainfo validates" \
  appstreamcli validate --no-net /usr/share/metainfo/org.vellora.Vellora.metainfo.xml
check "the manual pages are found" man -w vellora vellora-card
check "the bash completion is installed" test -f /usr/share/bash-completion/completions/vellora-card
check "the clipboard keeper lies beside the window program" test -x /usr/libexec/vellora/vellora-clipboard-keeper
check "every library of the programs is found" \
  bash -c '! ldd /usr/libexec/vellora/vellora /usr/libexec/vellora/vellora-card \
             /usr/libexec/vellora/vellora-clipboard-keeper | grep "not found"'

echo "package: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
