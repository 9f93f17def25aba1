#!/usr/bin/env bash
# The full power-cut sweep: every flash-changing operation of every part kind
# and phase is cut, whole and torn, and the board's recovery checked (CI takes
# an even stride of them). Cases run in parallel in a release build; each
# prints its figures. Runs for hours: the rewrite cases repeat a failing unit's
# 48 passes before every cut.
#   scripts/powercut-sweep.sh [GTEST_FILTER]   e.g. '*parallel_32k_A0*'
# JOBS (default 8) cases at a time; VIREON_POWERCUT_SEED repeats the tears.
set -euo pipefail
cd "$(dirname "$0")/.."
filter="${1:-*}"
jobs="${JOBS:-8}"
cmake -S . -B build-sweep -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-sweep -j "$jobs" vireon powercut_tests >/dev/null
program=build-sweep/tests/powercut/powercut_tests
logs=$(mktemp -d /tmp/vireon-powercut-XXXXXX)
export VIREON_BINARY="$PWD/build-sweep/vireon" VIREON_POWERCUT_SWEEP=all
"$program" --gtest_list_tests --gtest_filter="$filter" | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}' >"$logs/cases"
echo "powercut sweep: $(wc -l <"$logs/cases") cases, $jobs at a time, logs in $logs"
started=$(date +%s)
status=0
xargs -P "$jobs" -I{} sh -c '"$1" --gtest_filter="$2" >"$3/$(echo "$2" | tr "/" "_").log" 2>&1' _ "$program" {} "$logs" \
  <"$logs/cases" || status=$?
grep -h '^powercut:' "$logs"/*.log | sort || true
grep -l '^\[  FAILED  \]' "$logs"/*.log | sed 's/^/failed: /' || true
echo "powercut sweep: $(( $(date +%s) - started )) s"
exit "$status"
