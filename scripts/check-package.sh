#!/usr/bin/env bash
# Installs the Debian package as a user would, checks the installed programs
# and files, and removes it again, with whatever it pulled in, so that the
# machine is left as it was:
#   bash scripts/check-package.sh build/package/vellora_VERSION_ARCH.deb REFERENCE_VELLORA_CARD
# REFERENCE_VELLORA_CARD is a vellora-card built from the same tree; the
# installed one must draw the same default card byte for byte.
# The package checked is always the one given: a vellora installed before is
# packed up (dpkg-repack), removed for the check and installed again
# afterwards. Runs of this script wait for one another.
# Needs root or sudo. Prints "N passed, M failed"; exits 1 on any failure.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 PACKAGE.deb REFERENCE_VELLORA_CARD" >&2
  exit 2
fi
deb=$(realpath "$1")
reference=$(realpath "$2")
if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive LC_ALL=C
# Others may be using apt at the same time: wait for its lock, not fail.
apt_get=("${as_root[@]}" apt-get -o DPkg::Lock::Timeout=900 -y -q)
dpkg_root=("${as_root[@]}" dpkg)

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# One check of the installed package at a time on this machine: two at once
# would install and remove each other's package.
# The lock file is made open to all, and opened for reading (enough for
# flock), so that root's runs and a user's wait for one another.
lock=/run/lock/vellora-check-package.lock
[ -e "$lock" ] || (umask 0; : >>"$lock") 2>/dev/null || "${as_root[@]}" sh -c "umask 0; : >>'$lock'"
exec 9<"$lock"
if ! flock -w 1800 9; then
  echo "package: another check of the package has held the lock for 30 minutes; not checking" >&2
  exit 1
fi

work=$(mktemp -d)
chmod 755 "$work"
pulled_in=()   # what installing the package brought in besides itself
previous=      # the vellora installed before, packed up to be put back
previous_auto=
cleanup() {
  set +e
  "${dpkg_root[@]}" --purge vellora >/dev/null 2>&1
  if [ ${#pulled_in[@]} -gt 0 ]; then
    echo "package: removing what it pulled in: ${pulled_in[*]}"
    "${apt_get[@]}" purge "${pulled_in[@]}" >/dev/null 2>&1
  fi
  if [ -n "$previous" ]; then
    if "${apt_get[@]}" install --no-install-recommends "$previous" >"$work/restore.log" 2>&1; then
      [ -n "$previous_auto" ] && "${as_root[@]}" apt-mark auto vellora >/dev/null
      echo "package: the vellora installed before is back"
    else
      cat "$work/restore.log" >&2
      keep=$(mktemp -d)
      cp "$previous" "$keep/"
      echo "package: could not put back the vellora installed before; its package is in $keep" >&2
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- the vellora installed before, set aside --------------------------------
if is_installed vellora; then
  version=$(dpkg-query -W -f='${Version}' vellora)
  echo "package: vellora $version is installed here; packing it up to put it back afterwards"
  mkdir "$work/previous"
  if ! (cd "$work/previous" && "${as_root[@]}" dpkg-repack vellora >"$work/repack.log" 2>&1); then
    cat "$work/repack.log" >&2
    echo "package: cannot pack up the installed vellora; remove it (apt-get purge vellora) and run again" >&2
    exit 1
  fi
  previous=$(ls "$work"/previous/vellora_*.deb)
  apt-mark showauto vellora | grep -qx vellora && previous_auto=1
  # dpkg, not apt: a package that needs vellora makes this fail rather than
  # go too.
  if ! "${dpkg_root[@]}" --purge vellora >"$work/purge.log" 2>&1; then
    cat "$work/purge.log" >&2
    echo "package: cannot remove the installed vellora for the check" >&2
    exit 1
  fi
fi

# --- installing it ----------------------------------------------------------
passes=0
failures=0
pass() { printf '  ok    %s\n' "$1"; passes=$((passes + 1)); }
fail() { printf '  FAIL  %s\n' "$1"; failures=$((failures + 1)); }
# check NAME COMMAND...: runs the command, its output kept for a failure.
check() {
  local name=$1; shift
  if out=$("$@" 2>&1); then pass "$name"; else fail "$name"; printf '        %s\n' "$out"; fi
}

check "lintian --pedantic -I names no hardening tag" \
  bash -c "! lintian --pedantic -I '$deb' 2>/dev/null | grep hardening-"
# installed_size_is_its_files: the control's Installed-Size is what the
# package's files take (each file in KiB rounded up, 1 KiB for each folder
# and link, as Debian's tools count it), the links not counted as their
# targets.
installed_size_is_its_files() {
  local files=$work/files field counted
  dpkg-deb -x "$deb" "$files"
  field=$(dpkg-deb -f "$deb" Installed-Size)
  counted=$(find "$files" -mindepth 1 \( -type f -printf '%s\n' \) -o -printf '1024\n' |
            awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')
  echo "Installed-Size: $field KiB; the files: $counted KiB (du: $(du -sk --apparent-size "$files" | cut -f1) KiB)"
  rm -rf "$files"
  [ "$field" = "$counted" ]
}
check "Installed-Size is the size of the package's files" installed_size_is_its_files
# depends_once: no package is named twice in Depends (versions aside).
depends_once() {
  local twice
  twice=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | uniq -d)
  [ -z "$twice" ] || { echo "named more than once: $twice"; return 1; }
}
check "Depends names each package once" depends_once
check "the faces of other scripts and emoji are recommended, not depended on" \
  bash -c "dpkg-deb -f '$deb' Depends | grep -v -e fonts-noto -e fonts-nanum &&
           dpkg-deb -f '$deb' Recommends | grep -q fonts-noto-core"

installed=0
"${apt_get[@]}" install --no-install-recommends "$deb" >"$work/install.log" 2>&1 || installed=$?
# The packages apt names as new, read from its own report so that what others
# install meanwhile is left alone.
mapfile -t pulled_in < <(awk '
  /^The following NEW packages will be installed:/ { listing = 1; next }
  /^[^ ]/ { listing = 0 }
  listing { for (i = 1; i <= NF; i++) if ($i != "vellora") print $i }' "$work/install.log")
if [ "$installed" -ne 0 ] || ! is_installed vellora; then
  cat "$work/install.log" >&2
  fail "apt-get install ./$(basename "$deb")"
  echo "package: $passes passed, $failures failed"
  exit 1
fi
pass "apt-get install ./$(basename "$deb")"
check "the installed vellora is the package given" \
  test "$(dpkg-query -W -f='${Version}' vellora)" = "$(dpkg-deb -f "$deb" Version)"

# --- the installed programs and files -----------------------------------------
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
