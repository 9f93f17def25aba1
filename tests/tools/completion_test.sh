#!/usr/bin/env bash
# The bash completion offers what the program takes: commands, options of a
# command, chips and part kinds the program accepts, notify's messages.
#   bash tests/tools/completion_test.sh VIREON COMPLETION-FILE
set -uo pipefail
vireon=$1
source "$2"
failures=0

# complete_words LINE: the completion of the last word of LINE (a trailing
# space completes a new, empty word), one per line.
complete_words() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$vireon
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _vireon
  printf '%s\n' "${COMPREPLY[@]}"
}

# expect LINE WORDS...: every WORD is offered for LINE.
expect() {
  local line=$1 offered word
  shift
  offered=$(complete_words "$line")
  for word in "$@"; do
    grep -qxF -- "$word" <<<"$offered" && continue
    echo "FAILED: '$line' does not offer '$word'; it offers: $(echo $offered)"
    failures=$((failures + 1))
  done
}

# expect_none LINE WORDS...: no WORD is offered for LINE.
expect_none() {
  local line=$1 offered word
  shift
  offered=$(complete_words "$line")
  for word in "$@"; do
    grep -qxF -- "$word" <<<"$offered" || continue
    echo "FAILED: '$line' offers '$word'"
    failures=$((failures + 1))
  done
}

commands=$("$vireon" --help | awk '/^commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[[ -n $commands ]] || { echo "FAILED: vireon --help lists no commands"; exit 1; }
expect "vireon " $commands --help
expect "vireon st" status
expect_none "vireon st" service simulate
expect "vireon help si" simulate
expect "vireon board " create show
expect "vireon simulate --" --state-dir --passes --quiet --health-csv --help
expect_none "vireon status --" --passes
expect "vireon status --" --json --state-dir
expect "vireon he" health
expect "vireon health --" --state-dir --board --svg --json --help
expect_none "vireon health --" --alarm --passes
expect_none "vireon health " status start
expect "vireon board create /tmp/b.txt --" --chip --part --image
expect "vireon notify " start stop close
expect "vireon simulate --chip " A0 A1 B0 B1 C D
expect "vireon board create b.txt --part eeprom" eeprom-32k eeprom-64k
expect_none "vireon simulate --passes " status start
expect "vireon set " VireonInterval VireonLostBitsAlarm HVEnable
expect "vireon unset --state-dir /tmp/s VireonI" VireonInterval
expect "vireon set --board b.txt Vireon" VireonPageTimer VireonStartTime
expect_none "vireon set " HVIndex HVNextRefresh
expect_none "vireon set VireonInterval " VireonInterval HVEnable
expect "vireon settings --" --json --state-dir --board

# The names offered are the ones set takes: each is stored, none refused by name.
state=$(mktemp -d)
for name in $(complete_words "vireon set "); do
  said=$("$vireon" set "$name" x --state-dir "$state" 2>&1)
  grep -q "is not a value of $name" <<<"$said" || { echo "FAILED: set does not take the name $name: $said"; failures=$((failures + 1)); }
done
rm -rf "$state"

# The chips and parts offered are the ones the program names when it refuses one.
refusal=$("$vireon" board create /tmp/never/b.txt --chip E 2>&1)
for chip in $(complete_words "vireon board create b.txt --chip "); do
  grep -q -- "$chip" <<<"$refusal" || { echo "FAILED: chip $chip is not one the program takes: $refusal"; failures=$((failures + 1)); }
done
refusal=$("$vireon" board create /tmp/never/b.txt --chip D --part floppy 2>&1)
for part in $(complete_words "vireon board create b.txt --part "); do
  grep -q -- "$part" <<<"$refusal" || { echo "FAILED: part $part is not one the program takes: $refusal"; failures=$((failures + 1)); }
done
[[ ! -e /tmp/never ]] || { echo "FAILED: a refused board create made /tmp/never"; failures=$((failures + 1)); }

((failures == 0)) && echo "completion: every case passed"
exit $((failures != 0))
