#!/usr/bin/env bash
# The full stop sweep: SIGTERM at 1,000 random moments of the service's first
# 10 ms on the real clock (CI takes 160 of them), in eight shards that run in
# parallel. A stop must end the process with exit 0, a start-up that began
# must log its closing line (unless the stop found it asleep in the first-run
# wait), and no temporary file may be left.
#   scripts/stop-sweep.sh [--with-asan]
# STOPS (default 1000) sets the number of stops, VIREON_STOP_SWEEP_SEED
# (default 20030310) the first shard's seed; the same seed gives the same moments.
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
(($# <= 1)) || refuse_argument "$0" "$2" "at most --with-asan"
[[ $# == 0 || $1 == --with-asan ]] || refuse_argument "$0" "$1" "--with-asan"
cd "$(dirname "$0")/.."
build=build
sanitize=OFF
if [[ ${1:-} == --with-asan ]]; then
  build=build-asan
  sanitize=ON
fi
shards=8
stops="${STOPS:-1000}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIREON_SANITIZE="$sanitize" -DVIREON_TESTS=ON >/dev/null
ninja -C "$build" -j 8 vireon e2e_tests >/dev/null
echo "stop sweep: $stops stops in $shards shards, seed ${VIREON_STOP_SWEEP_SEED:-20030310}"
started=$(date +%s)
status=0
VIREON_STOP_SWEEP_STOPS=$(( (stops + shards - 1) / shards )) \
  ctest --test-dir "$build" -R '^Shards/StopSweep\.' -j "$shards" --output-on-failure || status=$?
echo "stop sweep: $(( $(date +%s) - started )) s"
exit "$status"
