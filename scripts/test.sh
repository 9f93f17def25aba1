#!/usr/bin/env bash
# Builds and runs every test: host tests (debug and sanitizer builds) and the
# Windows build under Wine. Installs what they lack first (scripts/setup.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo test wine || exit 1
echo "== building build/ and build-asan/ (build output in build/build.log)"
if ! bash scripts/build.sh --with-asan >build/build.log 2>&1; then
  echo "the build failed; the end of build/build.log:" >&2
  tail -n 40 build/build.log | sed 's/^/  | /' >&2
  exit 1
fi
status=0
jobs=$(nproc)

# host_tests BUILD_DIR: ctest, showing the failures with their output and the
# summary (every test's output stays in BUILD_DIR/Testing/Temporary/LastTest.log),
# then every skipped test with the reason it gives.
host_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" 2>&1 |
    grep -v -E '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^Internal ctest changing into directory|^Test project ' ||
    status=1
  local log=$1/Testing/Temporary/LastTest.log
  echo "(every test's output: $log)"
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
