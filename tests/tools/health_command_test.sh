#!/usr/bin/env bash
# vireon health draws what the agent stored: after a decaying simulate run,
# one point per pass with the lost bits simulate reported, the alarm as the
# agent takes it, the text form, and each exit status with its reason.
#   bash tests/tools/health_command_test.sh VIREON
set -uo pipefail
vireon=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
state=$scratch/state

"$vireon" simulate --decay 16 --passes 5 --state-dir "$state" --keep --json >"$scratch/summary.json" \
  2>"$scratch/lines.txt" || fail "simulate ended with $?: $(tail -3 "$scratch/lines.txt")"

"$vireon" health --state-dir "$state" --svg "$scratch/health.svg" >"$scratch/svg.out" 2>&1 ||
  fail "health --svg ended with $?: $(cat "$scratch/svg.out")"
if xmllint --noout "$scratch/health.svg"; then
  points=$(xmllint --xpath "count(//*[local-name()='circle'][@class='lost-point'])" "$scratch/health.svg")
  [[ $points == 5 ]] || fail "the picture has $points points, not one per pass (5)"
  xmllint --xpath "//*[local-name()='circle'][@class='lost-point']/*[local-name()='title']/text()" \
    "$scratch/health.svg" | sed 's/</\n</g' >"$scratch/titles.txt"
else
  fail "the picture does not parse"
fi
grep -q '>pass kept (number, date of its end)</text>' "$scratch/health.svg" ||
  fail "the pass axis does not say the dates are the passes' ends"
grep -q '^vireon: 5 passes of HKEY_LOCAL_MACHINE\\.* drawn in ' "$scratch/svg.out" ||
  fail "health --svg does not say what it drew: $(cat "$scratch/svg.out")"

# The stored passes are the ones simulate counted: bits, worst unit and its bits.
"$vireon" health --state-dir "$state" --json >"$scratch/health.json" || fail "health --json ended with $?"
python3 - "$scratch/summary.json" "$scratch/health.json" "$scratch/titles.txt" <<'PY' || fail "the stored history is not what simulate counted"
import json, sys
ran = json.load(open(sys.argv[1]))["passes"]
kept = json.load(open(sys.argv[2]))
titles = open(sys.argv[3]).read()
assert kept["alarm"] == 64 and kept["unitKind"] == "sector", kept
assert [p["lostBits"] for p in kept["passes"]] == [0, 16, 16, 16, 16], kept["passes"]
assert [p["lostBits"] for p in kept["passes"]] == [p["lostBits"] for p in ran], (kept["passes"], ran)
for stored, counted in zip(kept["passes"], ran):
    assert stored["worstUnit"] == counted["worstUnit"], (stored, counted)
    if counted["worstUnit"] is not None:
        assert stored["worstBits"] == counted["worstBits"], (stored, counted)
dates = [p["date"] for p in kept["passes"]]
assert dates == sorted(dates) and len(set(dates)) == 5, dates
for number, stored in enumerate(kept["passes"], 1):
    assert "pass %d, %s: %d bits lost" % (number, stored["date"][:10], stored["lostBits"]) in titles, (number, titles)
PY

# The text form: a column per pass, the four decaying passes a row above the first.
"$vireon" health --state-dir "$state" >"$scratch/text.out" 2>&1 || fail "health ended with $?: $(cat "$scratch/text.out")"
grep -q '^     16 | \*\*\*\*$' "$scratch/text.out" || fail "no row of the four passes at 16 bits: $(cat "$scratch/text.out")"
grep -q '^      0 |\*$' "$scratch/text.out" || fail "no row of the first pass at 0: $(cat "$scratch/text.out")"
grep -q '^     64 |=====$' "$scratch/text.out" || fail "the alarm is not drawn at 64: $(cat "$scratch/text.out")"
grep -q '^         pass 1 (2003-03-10) to 5 (2003-04-07)$' "$scratch/text.out" || fail "the passes' span is not told"

# The alarm as the agent takes it.
"$vireon" set VireonLostBitsAlarm 8 --state-dir "$state" >/dev/null || fail "set VireonLostBitsAlarm ended with $?"
"$vireon" health --state-dir "$state" --svg "$scratch/alarm.svg" >/dev/null || fail "health with an alarm ended with $?"
grep -q 'alarm: more than 8 bits in a pass' "$scratch/alarm.svg" || fail "the picture does not draw the stored alarm 8"

# No history yet, a damaged one, no state folder, usage: each its status and reason.
"$vireon" board create "$scratch/board" --chip D >/dev/null || fail "board create ended with $?"
"$vireon" enable --state-dir "$scratch/fresh" --board "$scratch/board" >/dev/null 2>&1 || fail "enable ended with $?"
cp -r "$state" "$scratch/damaged"
python3 - "$scratch/damaged/registry.reg" <<'PY' || fail "cannot damage the stored history"
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-16")
text, count = re.subn(r'"VireonLostBitsHistory"=hex:[0-9a-f,\\\r\n ]*?(?=\r\n")', '"VireonLostBitsHistory"=hex:01,02,03', text)
assert count == 1, count
open(sys.argv[1], "wb").write(b"\xff\xfe" + text.encode("utf-16-le"))
PY
check() {  # status, what stderr says, then the arguments
  local want=$1 says=$2
  shift 2
  "$vireon" health "$@" >"$scratch/case.out" 2>&1
  local got=$?
  [[ $got == "$want" ]] || fail "health $* ended with $got, not $want: $(cat "$scratch/case.out")"
  grep -q -- "$says" "$scratch/case.out" || fail "health $* does not say '$says': $(cat "$scratch/case.out")"
}
check 1 "no flash health history yet in HKEY_LOCAL_MACHINE" --state-dir "$scratch/fresh"
check 1 "VireonLostBitsHistory in .* is damaged" --state-dir "$scratch/damaged"
check 3 "no state folder $scratch/none" --state-dir "$scratch/none"
check 2 "unknown option" --state-dir "$state" --plot
check 2 "$scratch/no/such" --state-dir "$state" --svg "$scratch/no/such/health.svg"
check 0 "Exit status: 0 drawn, 1 no history yet" --help
[[ ! -e $scratch/no ]] || fail "a usage error left something behind"

((failures == 0)) && echo "health command: every check passed"
exit $((failures != 0))
