#!/usr/bin/env bash
# A run of simulated lives on a release build (build-life/): LIVES seeds
# (default 200) of YEARS simulated years each (default 50), JOBS (default 8)
# at a time. Prints a progress line as lives end and a summary table at the
# end: lives, years, events by kind, checks made, failures. Each failing life
# is shrunk (unless SHRINK=0); its replay file goes to the run's folder and
# the command that replays it is printed. Exits 1 when a life failed.
#   scripts/life.sh [PART...]   PART: serial-a, serial-b, eeprom-32k,
#                               parallel-32k or parallel-64k; with several,
#                               the lives take them in turn; with none, each
#                               seed picks one
# SEED is the first seed (default: a fresh one from /dev/urandom); the lives
# take SEED, SEED+1, ... so a run with the same SEED, LIVES, YEARS and PARTs
# is the same run.
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
for part in "$@"; do
  case "$part" in
    serial-a | serial-b | eeprom-32k | parallel-32k | parallel-64k) ;;
    *) refuse_argument "$0" "$part" "a part kind: serial-a, serial-b, eeprom-32k, parallel-32k or parallel-64k" ;;
  esac
done
cd "$(dirname "$0")/.."
lives="${LIVES:-200}"
years="${YEARS:-50}"
jobs="${JOBS:-8}"
first="${SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
for number in "$lives" "$jobs" "$first"; do
  [[ $number =~ ^[0-9]+$ ]] || { echo "life.sh: LIVES, JOBS and SEED must be whole numbers, not '$number'" >&2; exit 2; }
done
[[ $years =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "life.sh: YEARS must be a number of years, not '$years'" >&2; exit 2; }
shrink_option=""
[[ ${SHRINK:-1} != 0 ]] || shrink_option=--no-shrink
cmake -S . -B build-life -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIREON_TESTS=ON >/dev/null
ninja -C build-life -j "$jobs" vireon life_tests >/dev/null
export VIREON_BINARY="$PWD/build-life/vireon"
logs=$(mktemp -d /tmp/vireon-life-run-XXXXXX)
echo "life run: $lives lives of $years years from seed $first${1:+ on $*}, $jobs at a time, logs in $logs"
parts=("$@")
started=$SECONDS
# One line a life: its seed and its part option (empty: the seed picks).
for ((n = 0; n < lives; n++)); do
  # xargs -L would join a line that ends in a blank to the next.
  if ((${#parts[@]} == 0)); then
    echo "$((first + n))"
  else
    echo "$((first + n)) --part ${parts[n % ${#parts[@]}]}"
  fi
done |
  xargs -P "$jobs" -L 1 sh -c 'runner=$0 y=$1 l=$2 s=$3 seed=$4; shift 4
      "$runner" --seed "$seed" --years "$y" --out "$l" $s "$@" >"$l/life-$seed.log" 2>&1; echo "$seed"' \
    "$PWD/build-life/tests/life/life_tests" "$years" "$logs" "$shrink_option" |
  while read -r seed; do
    # Under pipefail a grep that finds no failure must not end the loop (and
    # with it the run, by a broken pipe).
    done_count=$(grep -l '^life seed=' "$logs"/life-*.log 2>/dev/null | wc -l || true)
    failed=$(grep -l 'result=FAIL' "$logs"/life-*.log 2>/dev/null | wc -l || true)
    printf '   %d of %d lives, %d failed, %d s\n' "$done_count" "$lives" "$failed" $((SECONDS - started))
  done
cat "$logs"/life-*.log | awk -v seconds=$((SECONDS - started)) -v expected="$lives" '
  /^life seed=/ {
    lives++
    for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    years += f["years"]; checks += f["checks"]; runs += f["runs"]; events += f["events"]
    parts[f["machine"]]++; partYears[f["machine"]] += f["years"]
    if (f["result"] != "ok") { failures++; failed[f["result"]]++; failedSeeds = failedSeeds " " f["seed"] }
  }
  /^  events:/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); kinds[kv[1]] += kv[2] } }
  /^  replay:/ { replays = replays "\n   " substr($0, 11) }
  END {
    printf "\n| lives | years | events | service runs | checks | failures | wall s |\n|---|---|---|---|---|---|---|\n"
    printf "| %d | %.1f | %d | %d | %d | %d | %d |\n", lives, years, events, runs, checks, failures, seconds
    printf "\n| machine | lives | years |\n|---|---|---|\n"
    for (k in parts) printf "| %s | %d | %.1f |\n", k, parts[k], partYears[k]
    printf "\n| event | count |\n|---|---|\n"
    for (k in kinds) printf "| %s | %d |\n", k, kinds[k]
    if (failures) {
      printf "\n| failed check | lives |\n|---|---|\n"; for (k in failed) printf "| %s | %d |\n", k, failed[k]
      print "\nfailed seeds:" failedSeeds
    }
    if (replays != "") print "\nreplays:" replays
    if (lives != expected) { printf "\n%d of the %d lives gave no summary line: see their logs\n", expected - lives, expected; exit 1 }
    exit failures > 0
  }'
