#!/bin/bash
# The command-line program as built: `ldd` of its small start and of its
# card modes lists no Qt library and no HTTP library; the start alone maps
# none of the engine's libraries (ICU, fontconfig, FreeType, HarfBuzz),
# which come with the card modes, loaded only for a card; the picture
# libraries a default card does not use are not loaded for it; the
# HTTP library (with its TLS stack) is mapped only once serving starts, and
# a file in its place that is not it is refused, as is a card module that
# is not the program's. The control: ldd of a program that does link Qt
# shows that the check finds it.
#   program_libraries.sh VELLORA_CARD QT_LINKED_PROGRAM
set -u
program=$(realpath "$1")
witness=$(realpath "$2")
status=0
fail() { echo "FAIL: $*"; status=1; }

modes="$(dirname "$program")/vellora-card-modes.so"
[ -f "$modes" ] || fail "no card module beside $program"
engine_libraries='libicu|libfontconfig|libfreetype|libharfbuzz|libtiff'

qt_lines() { ldd "$1" | grep -E 'libQt[0-9]' ; }
for file in "$program" "$modes"; do
  if lines=$(qt_lines "$file"); then
    fail "$file links Qt:"; echo "$lines"
  fi
  if lines=$(ldd "$file" | grep -E 'libmicrohttpd|libgnutls'); then
    fail "$file links the HTTP library at start:"; echo "$lines"
  fi
done
qt_lines "$witness" >/dev/null || fail "the control $witness shows no Qt: the check sees nothing"
if lines=$(ldd "$program" | grep -E "$engine_libraries"); then
  fail "the small start $program links the engine's libraries:"; echo "$lines"
fi
ldd "$modes" | grep -q -E "$engine_libraries" ||
  fail "the card module shows none of the engine's libraries: the check sees nothing"

folder=$(mktemp -d)
trap 'kill "${server:-}" 2>/dev/null; rm -rf "$folder"' EXIT
cd "$folder" || exit 1

# The loader's own account of the files it opens for --version and for a
# card: no HTTP library and no Qt among them; for --version none of the
# engine's libraries either, which a card does load (the control).
for run in "--version" "--nick A card.bmp"; do
  # shellcheck disable=SC2086
  LD_DEBUG=files LD_DEBUG_OUTPUT="$folder/loads" "$program" $run >/dev/null 2>&1 ||
    fail "vellora-card $run failed"
  if grep -h -E 'file=(libmicrohttpd|libQt[0-9])' "$folder"/loads.* >/dev/null 2>&1; then
    fail "vellora-card $run loads the HTTP library or Qt"
  fi
  grep -h 'file=' "$folder"/loads.* >/dev/null 2>&1 || fail "no loader account of vellora-card $run"
  if grep -h -E "file=.*($engine_libraries)" "$folder"/loads.* >/dev/null 2>&1; then
    [ "$run" = "--version" ] && fail "vellora-card --version loads the engine's libraries"
  else
    [ "$run" != "--version" ] && fail "a card loads none of the engine's libraries: the check sees nothing"
  fi
  rm -f "$folder"/loads.*
done

# The picture libraries a default card (a BMP avatar) does not use are
# opened on first use: the card maps no libtiff (nor the codecs it links),
# libwebp, giflib or lcms2;
# a card with a TIFF avatar does (the control).
# A 2 x 2 grey TIFF, one uncompressed strip.
printf '\111\111\52\0\10\0\0\0\11\0\0\1\3\0\1\0\0\0\2\0\0\0\1\1\3\0\1\0\0\0\2\0\0\0\2\1\3\0\1\0\0\0\10\0\0\0\3\1\3\0\1\0\0\0\1\0\0\0\6\1\3\0\1\0\0\0\1\0\0\0\21\1\4\0\1\0\0\0\172\0\0\0\25\1\3\0\1\0\0\0\1\0\0\0\26\1\3\0\1\0\0\0\2\0\0\0\27\1\4\0\1\0\0\0\4\0\0\0\0\0\0\0\100\200\300\377' >"$folder/avatar.tif"
lazy_libraries='libtiff|libwebp|libgif|liblcms2'
for run in "--nick A card.bmp" "--nick A --avatar avatar.tif tiff.bmp"; do
  # shellcheck disable=SC2086
  LD_DEBUG=files LD_DEBUG_OUTPUT="$folder/loads" "$program" $run >/dev/null 2>"$folder/card.err" ||
    fail "vellora-card $run failed: $(cat "$folder/card.err")"
  if grep -h -E "file=[^ ]*($lazy_libraries)" "$folder"/loads.* >/dev/null 2>&1; then
    [ "$run" = "--nick A card.bmp" ] && fail "a default card loads a picture library it does not use"
  else
    [ "$run" != "--nick A card.bmp" ] && fail "a TIFF avatar loads no libtiff: the check sees nothing"
  fi
  rm -f "$folder"/loads.*
done

# A card module beside the program that is not its own is refused in one
# line, status 1, and not passed over for another: one without the entry
# (an empty library) and one that is no library at all. The version is
# answered without it.
mkdir -p "$folder/alone"
cp "$program" "$folder/alone/vellora-card"
if echo 'int vellora_nothing;' | cc -shared -fPIC -x c - -o "$folder/alone/vellora-card-modes.so"; then
  "$folder/alone/vellora-card" --nick A "$folder/card.bmp" >/dev/null 2>"$folder/modes.err"
  code=$?
  want="vellora-card: The card module $folder/alone/vellora-card-modes.so is not vellora-card's"
  [ $code = 1 ] && [ "$(cat "$folder/modes.err")" = "$want" ] ||
    fail "a module without the entry: status $code, said: $(cat "$folder/modes.err")"
else
  fail "cannot build the stand-in module"
fi
echo 'not a library' > "$folder/alone/vellora-card-modes.so"
"$folder/alone/vellora-card" --nick A "$folder/card.bmp" >/dev/null 2>"$folder/modes.err"
code=$?
[ $code = 1 ] && [ "$(wc -l <"$folder/modes.err")" = 1 ] &&
  grep -q "^vellora-card: Cannot load the card module $folder/alone/vellora-card-modes.so: " "$folder/modes.err" ||
  fail "a module that is no library: status $code, said: $(cat "$folder/modes.err")"
[ "$("$folder/alone/vellora-card" --version)" = "$("$program" --version)" ] ||
  fail "--version needs the card module"

# Serving maps it. A free port of 21000-21999.
for port in $(shuf -i 21000-21999 -n 20); do
  "$program" --serve "127.0.0.1:$port" 2>"$folder/serve.err" &
  server=$!
  mapped=no
  for _ in $(seq 100); do
    if grep -q libmicrohttpd "/proc/$server/maps" 2>/dev/null; then mapped=yes; break; fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  if [ "$mapped" = yes ]; then break; fi
  wait "$server" 2>/dev/null
  server=
  grep -q -i 'address already in use' "$folder/serve.err" || break
done
if [ "${mapped:-no}" != yes ]; then
  fail "serving never mapped the HTTP library"; cat "$folder/serve.err"
fi
# A library of that name that is not the HTTP library is refused whole, in
# one line, before any connection is taken: one without its functions (an
# empty library) and one that is no library at all.
mkdir -p "$folder/fake" "$folder/junk"
if echo 'int vellora_nothing;' | cc -shared -fPIC -x c - -o "$folder/fake/libmicrohttpd.so.12"; then
  LD_LIBRARY_PATH="$folder/fake" "$program" --serve "127.0.0.1:$(shuf -i 21000-21999 -n 1)" \
    >/dev/null 2>"$folder/fake.err"
  code=$?
  want='vellora-card: The HTTP library libmicrohttpd.so.12 has no MHD_start_daemon'
  [ $code = 1 ] && [ "$(cat "$folder/fake.err")" = "$want" ] ||
    fail "a library without the functions: status $code, said: $(cat "$folder/fake.err")"
else
  fail "cannot build the stand-in library"
fi
echo 'not a library' > "$folder/junk/libmicrohttpd.so.12"
LD_LIBRARY_PATH="$folder/junk" "$program" --serve "127.0.0.1:$(shuf -i 21000-21999 -n 1)" \
  >/dev/null 2>"$folder/junk.err"
code=$?
[ $code = 1 ] && [ "$(wc -l <"$folder/junk.err")" = 1 ] &&
  grep -q '^vellora-card: Cannot load the HTTP library libmicrohttpd.so.12: ' "$folder/junk.err" ||
  fail "a file that is no library: status $code, said: $(cat "$folder/junk.err")"

[ $status = 0 ] && echo "vellora-card: no Qt; the engine's libraries only for cards, the HTTP library only when serving, and only the real ones"
exit $status
