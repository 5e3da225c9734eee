#!/usr/bin/env bash
# A batch under an address-space limit (ulimit -v, 200 MB by default): a
# card with a HEIC avatar first, then default cards, with an AVIF and a
# JPEG XL avatar among them. Every card is written, and each is the card
# the same batch writes without a limit. The HEIF and JPEG XL decoders
# (libheif with its codecs is some 108 MB of mappings) run in a process
# of their own, so nothing of them stays in the program to take the room
# of the cards after them. Avatars are made by Debian's encoders (heif-enc,
# avifenc, cjxl) from a card the program draws; one that is missing leaves
# its card out.
#
#   heif_avatar_room.sh VELLORA_CARD [LIMIT_MB] [JOBS]
set -uo pipefail
usage="usage: heif_avatar_room.sh VELLORA_CARD [LIMIT_MB] [JOBS]"
card="$(realpath "${1:?$usage}")"
limit_mb="${2:-200}"
jobs="${3:-1}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

if ! "$card" --time "2024-05-01 12:34:56" source.png >/dev/null 2>source.err; then
  echo "FAIL: the source picture was not drawn: $(head -c 300 source.err)"
  exit 1
fi
avatars=()
command -v heif-enc >/dev/null && heif-enc -q 90 source.png -o avatar.heic >/dev/null 2>&1 && avatars+=(avatar.heic)
command -v avifenc >/dev/null && avifenc source.png avatar.avif >/dev/null 2>&1 && avatars+=(avatar.avif)
command -v cjxl >/dev/null && cjxl -d 1 --quiet source.png avatar.jxl >/dev/null 2>&1 && avatars+=(avatar.jxl)
if [ "${#avatars[@]}" = 0 ] || [ "${avatars[0]}" != avatar.heic ]; then
  echo "FAIL: heif-enc made no HEIC avatar"
  exit 1
fi

# The HEIC card first, then default cards, another avatar every 15 lines;
# names are taken from the batch file's folder, one for each run.
{
  echo '{"avatar": "../avatar.heic", "output": "c0.bmp"}'
  next=1
  for ((i = 1; i < 60; i++)); do
    if [ $((i % 15)) = 0 ] && [ "$next" -lt "${#avatars[@]}" ]; then
      echo "{\"avatar\": \"../${avatars[$next]}\", \"output\": \"c$i.bmp\"}"
      next=$((next + 1))
    else
      echo "{\"output\": \"c$i.bmp\"}"
    fi
  done
} >cards.jsonl

run() {
  local name="$1" setting="$2"
  mkdir -p "$name"
  cp cards.jsonl "$name/"
  (
    cd "$name" || exit 99
    [ "$setting" != 0 ] && ulimit -v "$setting"
    exec timeout -s KILL 300 "$card" --time "2024-05-01 12:34:56" -j "$jobs" --batch cards.jsonl
  ) >"$name.out" 2>"$name.err"
  echo $? >"$name.rc"
}

run reference 0
if [ "$(cat reference.rc)" != 0 ]; then
  echo "FAIL without a limit: status $(cat reference.rc): $(head -c 300 reference.err)"
  exit 1
fi
run limited $((limit_mb * 1024))

failures=0
rc="$(cat limited.rc)"
if [ "$rc" != 0 ]; then
  echo "FAIL at $limit_mb MB, -j $jobs: status $rc: $(head -c 600 limited.err)"
  failures=$((failures + 1))
fi
for reference in reference/*.bmp; do
  name="$(basename "$reference")"
  if [ ! -f "limited/$name" ]; then
    echo "FAIL at $limit_mb MB, -j $jobs: $name not written"
    failures=$((failures + 1))
  elif ! cmp -s "$reference" "limited/$name"; then
    echo "FAIL at $limit_mb MB, -j $jobs: $name differs from the card written without a limit"
    failures=$((failures + 1))
  fi
done
written="$(find limited -name '*.bmp' | wc -l)"
echo "$written of $(find reference -name '*.bmp' | wc -l) cards written at $limit_mb MB with -j $jobs" \
  "(avatars: ${avatars[*]})"
[ "$failures" = 0 ]
