#!/usr/bin/env bash
# Builds the host programs and tests: build/ (debug) and build-asan/ (address
# and undefined-behaviour sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C build -j "$jobs"
if [[ "${1:-}" == "--with-asan" ]]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIREON_SANITIZE=ON >/dev/null
  ninja -C build-asan -j "$jobs"
fi
