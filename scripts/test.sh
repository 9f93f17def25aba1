#!/usr/bin/env bash
# Builds and runs every test: host tests (debug and sanitizer builds) and the
# Windows build under Wine, then a short run of every fuzz target.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
bash scripts/build.sh --with-asan || exit 1
status=0
jobs=$(nproc)
echo "== host tests (debug)"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
echo "== host tests (address + undefined sanitizers)"
ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
if [[ -f tests/wine/run.sh ]]; then
  echo "== Windows build under Wine"
  bash tests/wine/run.sh || status=1
fi
echo "== fuzz targets (each for 20 s on its seed corpus, all at once)"
bash scripts/fuzz.sh 20 || status=1
exit $status
