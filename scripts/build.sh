#!/usr/bin/env bash
# Builds the host programs and tests: build/ (debug) and build-asan/ (address
# and undefined-behaviour sanitizers).
#
#   bash scripts/build.sh [--with-asan | --demo]
#
# --demo builds only the vireon program, for release with link-time
# optimisation, in build-release/. JOBS (default: the number of cores) is
# how many compile jobs run at a time.
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
(($# <= 1)) || refuse_argument "$0" "$2" "at most one of --with-asan or --demo"
[[ $# == 0 || $1 == --with-asan || $1 == --demo ]] || refuse_argument "$0" "$1" "--with-asan or --demo"
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
if [[ "${1:-}" == "--demo" ]]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIREON_TESTS=OFF >/dev/null
  ninja -C build-release -j "$jobs" vireon
  exit 0
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIREON_TESTS=ON >/dev/null
ninja -C build -j "$jobs"
if [[ "${1:-}" == "--with-asan" ]]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIREON_SANITIZE=ON -DVIREON_TESTS=ON >/dev/null
  ninja -C build-asan -j "$jobs"
fi
