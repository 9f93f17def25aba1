#!/usr/bin/env bash
# A long run of simulated lives: LIVES fresh seeds (default 200) of YEARS
# simulated years each (default 50), JOBS (default 8) at a time, on a release
# build (build-life/). Prints a progress line as lives end and a summary
# table at the end: lives, years, events by kind, checks made, failures.
# Each failing life is shrunk; its replay file goes to the run's folder and
# the command that replays it is printed.
#   scripts/life.sh [PART]      PART: serial-a, serial-b, eeprom-32k,
#                               parallel-32k or parallel-64k (default: each
#                               seed picks one)
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
(($# <= 1)) || refuse_argument "$0" "$2" "at most one PART"
case "${1:-}" in
  "" | serial-a | serial-b | eeprom-32k | parallel-32k | parallel-64k) ;;
  *) refuse_argument "$0" "$1" "a part kind: serial-a, serial-b, eeprom-32k, parallel-32k or parallel-64k" ;;
esac
cd "$(dirname "$0")/.."
lives="${LIVES:-200}"
years="${YEARS:-50}"
jobs="${JOBS:-8}"
cmake -S . -B build-life -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIREON_TESTS=ON >/dev/null
ninja -C build-life -j "$jobs" vireon life_tests >/dev/null
export VIREON_BINARY="$PWD/build-life/vireon"
logs=$(mktemp -d /tmp/vireon-life-run-XXXXXX)
first=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
echo "life run: $lives lives of $years years from seed $first, $jobs at a time, logs in $logs"
part_option=()
[[ -z ${1:-} ]] || part_option=(--part "$1")
started=$SECONDS
seq "$first" $((first + lives - 1)) |
  xargs -P "$jobs" -I{} sh -c 'p=$0 y=$1 l=$2; shift 2; "$p" --seed {} --years "$y" --out "$l" "$@" >"$l/life-{}.log" 2>&1; echo {}' \
    "$PWD/build-life/tests/life/life_tests" "$years" "$logs" "${part_option[@]}" |
  while read -r seed; do
    # Under pipefail a grep that finds no failure must not end the loop (and
    # with it the run, by a broken pipe).
    done_count=$(grep -l '^life seed=' "$logs"/life-*.log 2>/dev/null | wc -l || true)
    failed=$(grep -l 'result=FAIL' "$logs"/life-*.log 2>/dev/null | wc -l || true)
    printf '   %d of %d lives, %d failed, %d s\n' "$done_count" "$lives" "$failed" $((SECONDS - started))
  done
cat "$logs"/life-*.log | awk -v seconds=$((SECONDS - started)) '
  /^life seed=/ {
    lives++
    for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    years += f["years"]; checks += f["checks"]; runs += f["runs"]; events += f["events"]
    if (f["result"] != "ok") { failures++; failed[f["result"]]++ }
  }
  /^  events:/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); kinds[kv[1]] += kv[2] } }
  /^  replay:/ { replays = replays "\n   " substr($0, 11) }
  END {
    printf "\n| lives | years | events | service runs | checks | failures | wall s |\n|---|---|---|---|---|---|---|\n"
    printf "| %d | %.1f | %d | %d | %d | %d | %d |\n\n| event | count |\n|---|---|\n", lives, years, events, runs, checks, failures, seconds
    for (k in kinds) printf "| %s | %d |\n", k, kinds[k]
    if (failures) { printf "\n| failed check | lives |\n|---|---|\n"; for (k in failed) printf "| %s | %d |\n", k, failed[k] }
    if (replays != "") print "\nreplays:" replays
    exit failures > 0
  }'
