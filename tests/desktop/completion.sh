#!/usr/bin/env bash
# The bash completion of vellora-card offers what the program's --help lists:
#   bash completion.sh COMPLETION_SCRIPT VELLORA_CARD
# Completes a few command lines with the real program and compares the
# offers. Exits 0 when every case holds, 1 with "have X, want Y" otherwise.
set -uo pipefail
script=$1 program=$2
source /usr/share/bash-completion/bash_completion
source "$script"

failures=0
# expect LINE WANT...: completing LINE (its last word being completed) offers
# exactly WANT, in any order.
expect() {
  local line=$1; shift
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$program
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}" COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _vellora_card vellora-card "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local have want
  have=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  if [ "$have" != "$want" ]; then
    echo "completing \"$line\": have: $have want: $want"
    failures=$((failures + 1))
  fi
}

# Every option --help lists, and only those.
options=$("$program" --help | sed -n -e 's/^  \(-[A-Za-z]\), \(--[A-Za-z][-A-Za-z]*\).*/\1 \2/p' \
                                       -e 's/^  \(--[A-Za-z][-A-Za-z]*\).*/\1/p')
read -r -a all <<<"$(echo $options)"
[ "${#all[@]}" -ge 10 ] || { echo "have ${#all[@]} options from --help, want the full list"; exit 1; }
expect "vellora-card -" "${all[@]}"
expect "vellora-card --no" --no-fit
expect "vellora-card --ava" --avatar --avatars
expect "vellora-card --sc" --scale
expect "vellora-card --he" --height --help
expect "vellora-card --text-f" --text-file
expect "vellora-card --format " bmp png
expect "vellora-card --format p" png
expect "vellora-card --format=b" bmp
expect "vellora-card --batch-format " csv jsonl
expect "vellora-card --batch-format=j" jsonl
expect "vellora-card --width " 
expect "vellora-card --font " 

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "completion: every case holds"
