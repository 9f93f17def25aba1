#!/usr/bin/env bash
# The full power-cut sweep: every flash-changing operation of every part kind
# and phase is cut, whole and torn, and the board's recovery checked (CI takes
# an even stride of them). Cases run in parallel in a release build; each
# prints its figures. Runs for hours: the rewrite cases repeat a failing unit's
# 48 passes before every cut.
#   scripts/powercut-sweep.sh [GTEST_FILTER]   e.g. '*parallel_32k_A0*'
# JOBS (default 8) runs at a time; SHARDS (default 1) splits each case's cuts
# into that many runs; VIREON_POWERCUT_SEED repeats the tears.
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
(($# <= 1)) || refuse_argument "$0" "$2" "one GTEST_FILTER"
[[ ${1:-*} != -* ]] || refuse_argument "$0" "$1" "a GTEST_FILTER such as '*parallel_32k_A0*', not an option"
cd "$(dirname "$0")/.."
filter="${1:-*}"
jobs="${JOBS:-8}"
shards="${SHARDS:-1}"
cmake -S . -B build-sweep -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-sweep -j "$jobs" vireon powercut_tests >/dev/null
program=build-sweep/tests/powercut/powercut_tests
logs=$(mktemp -d /tmp/vireon-powercut-XXXXXX)
export VIREON_BINARY="$PWD/build-sweep/vireon" VIREON_POWERCUT_SWEEP=all
"$program" --gtest_list_tests --gtest_filter="$filter" |
  awk -v shards="$shards" '/^[^ ]/ {suite=$1} /^  / {for (i = 0; i < shards; i++) print suite $1, i "/" shards}' >"$logs/runs"
if [[ ! -s $logs/runs ]]; then
  echo "powercut-sweep.sh: no case matches the filter '$filter' (the cases: $program --gtest_list_tests)" >&2
  exit 2
fi
echo "powercut sweep: $(cut -d' ' -f1 "$logs/runs" | sort -u | wc -l) cases in $(wc -l <"$logs/runs") runs, $jobs at a time, logs in $logs"
started=$(date +%s)
status=0
xargs -P "$jobs" -L 1 sh -c 'VIREON_POWERCUT_SHARD="$4" "$1" --gtest_filter="$3" >"$2/$(echo "$3-$4" | tr "/" "_").log" 2>&1' _ \
  "$program" "$logs" <"$logs/runs" || status=$?
grep -h '^powercut:' "$logs"/*.log | sort || true
grep -l '^\[  FAILED  \]' "$logs"/*.log | sed 's/^/failed: /' || true
echo "powercut sweep: $(( $(date +%s) - started )) s"
exit "$status"
