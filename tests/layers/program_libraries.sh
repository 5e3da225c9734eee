#!/bin/bash
# The command-line program as built: `ldd` lists no Qt library and no HTTP
# library, the HTTP library (with its TLS stack) is mapped only once
# serving starts, and a file in its place that is not it is refused. The control: ldd of a program that does link Qt shows
# that the check finds it.
#   program_libraries.sh VELLORA_CARD QT_LINKED_PROGRAM
set -u
program=$(realpath "$1")
witness=$(realpath "$2")
status=0
fail() { echo "FAIL: $*"; status=1; }

qt_lines() { ldd "$1" | grep -E 'libQt[0-9]' ; }
if lines=$(qt_lines "$program"); then
  fail "$program links Qt:"; echo "$lines"
fi
qt_lines "$witness" >/dev/null || fail "the control $witness shows no Qt: the check sees nothing"
if lines=$(ldd "$program" | grep -E 'libmicrohttpd|libgnutls'); then
  fail "$program links the HTTP library at start:"; echo "$lines"
fi

folder=$(mktemp -d)
trap 'kill "${server:-}" 2>/dev/null; rm -rf "$folder"' EXIT
cd "$folder" || exit 1

# The loader's own account of the files it opens for --version and for a
# card: no HTTP library among them.
for run in "--version" "--nick A card.bmp"; do
  # shellcheck disable=SC2086
  LD_DEBUG=files LD_DEBUG_OUTPUT="$folder/loads" "$program" $run >/dev/null 2>&1 ||
    fail "vellora-card $run failed"
  if grep -h 'file=libmicrohttpd' "$folder"/loads.* >/dev/null 2>&1; then
    fail "vellora-card $run loads the HTTP library"
  fi
  grep -h 'file=' "$folder"/loads.* >/dev/null 2>&1 || fail "no loader account of vellora-card $run"
  rm -f "$folder"/loads.*
done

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

[ $status = 0 ] && echo "vellora-card: no Qt; the HTTP library only when serving, and only the real one"
exit $status
