#!/usr/bin/env bash
# Builds and runs every test: host tests (debug and sanitizer builds) and the
# Windows build under Wine. Installs what they lack first (scripts/setup.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo test wine || exit 1
bash scripts/build.sh --with-asan || exit 1
status=0
jobs=$(nproc)

# host_tests BUILD_DIR: ctest, then every skipped test with the reason it gives.
host_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" || status=1
  local log=$1/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  awk '/^\[ RUN      \] /{ name = $4 }
       /: Skipped$/{ getline reason; print "skipped: " name ": " reason }' "$log"
}

echo "== host tests (debug)"
host_tests build
echo "== host tests (address + undefined sanitizers)"
host_tests build-asan
if [[ -f tests/wine/run.sh ]]; then
  echo "== Windows build under Wine"
  bash tests/wine/run.sh || status=1
fi
exit $status
