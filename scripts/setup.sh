#!/usr/bin/env bash
# Installs, from Debian's archive, what Vellora needs. Packages already
# present are left alone; nothing is fetched from anywhere else.
#   bash scripts/setup.sh run     what building and running the programs need
#   bash scripts/setup.sh test    that and what the tests, benchmarks, fuzzing,
#                                 the package checks and the end-to-end tests
#                                 add (the default)
set -euo pipefail

# Building and running.
run_packages=(
  # toolchain
  g++ make cmake ninja-build pkg-config
  # Qt 6 (Gui for the card engine, Widgets for the window, platform plugins
  # for offscreen, xcb and wayland), and xcb itself for the clipboard keeper
  qt6-base-dev qt6-qpa-plugins qt6-wayland libgl-dev libxcb1-dev
  # zlib, for the PNG files the program writes
  zlib1g-dev
  # Qt's text engine, to give emoji runs no script of their neighbours'
  qt6-base-private-dev
  # fontconfig itself, to keep the desktop's font settings off the cards
  libfontconfig-dev
  # the card's text engine: faces and rasterising
  libfreetype-dev
  # the card's text engine: shaping
  libharfbuzz-dev
  # Chinese texts for the toolkit's own dialogs and buttons
  qt6-translations-l10n
  # the icon's PNG sizes, drawn from its SVG at build time
  librsvg2-bin
  # the manual page of vellora-card, made from its --help at build time
  help2man
  # avatar pictures: each format's own decoder (libtiff's messages also kept
  # off standard error by vellora-card), colour management, and the
  # standard CMYK profile compiled in for CMYK pictures without one
  libpng-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev libheif-dev
  libjxl-dev liblcms2-dev libgs-common
  # the card server's HTTP library
  libmicrohttpd-dev
  # fonts: a Song-style Chinese face for "宋体" and a sans face
  # (AR PL SungtiL GB holds the few GB2312 symbols the others lack)
  fontconfig fonts-arphic-uming fonts-arphic-gbsn00lp fonts-dejavu-core
  # fonts for the other scripts people write signatures in (Greek, Cyrillic,
  # Arabic, Hebrew, Thai, Devanagari, Khmer and more), a Hangul face and
  # colour emoji
  fonts-noto-core fonts-nanum fonts-noto-color-emoji
  # Han beyond the Song faces: CJK extensions A to G, halfwidth forms and
  # the enclosed ideographic supplement
  fonts-hanazono fonts-babelstone-han
  # ICU: bidi, line breaks with the Thai, Lao, Khmer and Myanmar
  # dictionaries, grapheme clusters and scripts of the card's texts
  libicu-dev
  # FreeType, to compare the Song face's bitmap strikes with its outlines
  libfreetype-dev
)

# What the tests add.
test_packages=(
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libstb-dev
  # Unicode's emoji test file, every sequence of which the text tests draw
  unicode-data
  # HarfBuzz's script values, which the text-analysis test checks its tags
  # against
  libharfbuzz-dev
  # hb-shape, HarfBuzz's own shaper, the reference of the shaping tests
  libharfbuzz-bin
  # picture fixtures made by Debian's encoders (and Qt's WebP and TIFF
  # writers), and the thumbnailers the avatar benchmarks compare with
  qt6-image-formats-plugins libheif-examples libavif-bin libjxl-tools webp libtiff-tools
  libjpeg-turbo-progs imagemagick libvips-tools
  # the Adobe RGB profile a PNG fixture is converted to
  colord-data
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
  # the card server behind a load balancer, and its load generator
  nginx curl wrk
  # systemd-analyze, which checks the card server's unit (absent from
  # containers and minimal roots)
  systemd
  # the Debian package and its checks (dpkg-repack keeps an installed
  # vellora to put back afterwards), the desktop entry and metainfo
  # checks, bash completion and its test
  dpkg-dev dpkg-repack file lintian desktop-file-utils appstream bash-completion
  # end-to-end tests under a virtual X display, and a light window manager
  xvfb xauth xclip xdotool x11-utils openbox
)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The card server benchmark's comparison server runs on Node, installed
# from npm. Debian's nodejs and npm only where no Node with npm is there: a
# Node from elsewhere holds the name nodejs, and Debian's npm conflicts
# with it.
if [ "${1:-test}" = test ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
