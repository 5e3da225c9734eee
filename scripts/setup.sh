#!/usr/bin/env bash
# Installs, from Debian's archive, what Vellora needs. Packages already
# present are left alone; nothing is fetched from anywhere else.
#   bash scripts/setup.sh run     what building, running and packaging the
#                                 programs need
#   bash scripts/setup.sh test    that and what the tests, benchmarks, fuzzing,
#                                 the package checks and the end-to-end tests
#                                 add (the default)
#   bash scripts/setup.sh bench   that and what bench/bench_server.sh adds: the
#                                 load generator, and Node and npm for the
#                                 server it compares with
# Prints one line; apt's own output goes to build/logs/setup-GROUP.log (its
# last lines are printed if apt fails).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/logged.sh

# Building and running.
run_packages=(
  # toolchain
  g++ make cmake ninja-build pkg-config
  # Qt 6 (Gui for the card engine, Widgets for the window, platform plugins
  # for offscreen, xcb and wayland), and xcb itself for the clipboard keeper
  qt6-base-dev qt6-qpa-plugins qt6-wayland libgl-dev libxcb1-dev
  # zlib, for the PNG files the program writes
  zlib1g-dev
  # fontconfig itself, to keep the desktop's font settings off the cards
  libfontconfig-dev
  # the card's text engine: faces and rasterising
  libfreetype-dev
  # the card's text engine: shaping
  libharfbuzz-dev
  # the card's text engine: bidi, line breaks with the Thai, Lao, Khmer and
  # Myanmar dictionaries, grapheme clusters and scripts
  libicu-dev
  # Chinese texts for the toolkit's own dialogs and buttons
  qt6-translations-l10n
  # the icon's PNG sizes, drawn from its SVG at build time
  librsvg2-bin
  # the manual page of vellora-card, made from its --help at build time
  help2man
  # the Debian package: dpkg-buildflags (Debian's hardened flags, in the
  # package preset) and dpkg-shlibdeps, and file, with which CPack finds the
  # binaries to strip and to read the library dependencies of
  dpkg-dev file
  # avatar pictures: each format's own decoder (libtiff's messages also kept
  # off standard error by vellora-card), colour management, and the
  # standard CMYK profile compiled in for CMYK pictures without one
  libpng-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev libheif-dev
  libjxl-dev liblcms2-dev libgs-common
  # the card server's HTTP library
  libmicrohttpd-dev
  # batch lines read as JSON, CSV rows written as JSON (header only)
  nlohmann-json3-dev
  # SHA-256 for the card server's ETags and posted avatars
  nettle-dev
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
)

# What the tests add.
test_packages=(
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libstb-dev
  # Unicode's emoji test file, every sequence of which the text tests draw
  unicode-data
  # hb-shape, HarfBuzz's own shaper, the reference of the shaping tests
  libharfbuzz-bin
  # picture fixtures made by Debian's encoders (and Qt's WebP and TIFF
  # writers), and the thumbnailers the avatar benchmarks compare with
  qt6-image-formats-plugins libheif-examples libavif-bin libjxl-tools webp libtiff-tools
  libjpeg-turbo-progs imagemagick libvips-tools
  # gifsicle: a GIF fixture written by another LZW encoder
  gifsicle
  # the Adobe RGB profile a PNG fixture is converted to
  colord-data
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
  # the card server behind a load balancer
  nginx curl
  # systemd-analyze, which checks the card server's unit (absent from
  # containers and minimal roots)
  systemd
  # the Debian package's checks (dpkg-repack keeps an installed vellora to
  # put back afterwards), the desktop entry and metainfo checks, bash
  # completion and its test
  dpkg-repack lintian desktop-file-utils appstream bash-completion
  # end-to-end tests under a virtual X display, and a light window manager
  xvfb xauth xclip xdotool x11-utils openbox
  weston wl-clipboard  # a Wayland compositor that keeps the clipboard, and a client that pastes
  # the card maker page driven in a real browser (tests/e2e/server_page.sh)
  chromium chromium-driver python3-selenium
)

# What bench/bench_server.sh adds: its load generator (the comparison
# server's Node and npm are below).
bench_packages=(
  wrk
  # what bench_cli runs vellora-card against: ImageMagick's convert and
  # HarfBuzz's hb-view (also needed by the tests)
  imagemagick libharfbuzz-bin
)

group=${1:-test}
case "$group" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 [run|test|bench]" >&2; exit 2 ;;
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
if [ "$group" = bench ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "set-up ($group): every package is installed"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "set-up: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi

log=build/logs/setup-$group.log
count="${#missing[@]} packages"
[ ${#missing[@]} -gt 1 ] || count="1 package (${missing[*]})"
echo "set-up ($group): installing $count from Debian's archive (apt's log: $log)"
# Others may be using apt at the same time: wait for its lock, not fail.
apt_get=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive
         apt-get -o DPkg::Lock::Timeout=600 -y -q)
install() {
  echo "Installing: ${missing[*]}"
  "${apt_get[@]}" update && "${apt_get[@]}" install --no-install-recommends "${missing[@]}"
}
# sudo asks for its password here, before apt's output goes to the log.
[ ${#as_root[@]} -eq 0 ] || sudo -v
if ! logged "$log" install; then
  echo "set-up: apt could not install them (see $log)" >&2
  exit 1
fi
