#!/usr/bin/env bash
# Builds and runs every test: host tests (debug and sanitizer builds), the
# systemd unit's checks, the Windows build under Wine, then a short run of
# every fuzz target. Installs what they lack first (scripts/setup.sh).
#   bash scripts/test.sh
# Prints one line per phase with its time, and the tests' progress; the
# builds' output goes to build/build.log and build-fuzz/build.log, every
# test's output to <build>/Testing/Temporary/LastTest.log. Exits non-zero when
# anything failed, after showing the failures.
set -uo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
(($# == 0)) || refuse_argument "$0" "$1" "no arguments"
cd "$(dirname "$0")/.."
status=0
jobs=$(nproc)
started=$SECONDS
phase_started=$SECONDS

# phase NAME: announces a phase and starts its clock; phase_done NAME ends it with its time.
phase() {
  echo "== $1"
  phase_started=$SECONDS
}
phase_done() { echo "   ($1 in $((SECONDS - phase_started)) s)"; }

# host_tests BUILD_DIR: ctest, with a progress line every tenth of the tests,
# the failures with their output and the summary (every test's output stays
# in BUILD_DIR/Testing/Temporary/LastTest.log), then every skipped test with
# the reason it gives.
host_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" 2>&1 |
    awk '
      /^ +Start +[0-9]+: / || /^Internal ctest changing into directory/ || /^Test project / { next }
      match($0, /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /) {
        split(substr($0, RSTART, RLENGTH), count, "/")
        done = count[1] + 0; total = count[2] + 0
        step = int(total / 10); if (step < 1) step = 1
        if ($0 ~ / Passed +[0-9.]+ sec$/) {
          if (done % step == 0 || done == total) printf "   %d of %d tests done\n", done, total
          fflush()
          next
        }
      }
      { print; fflush() }' ||
    status=1
  local log=$1/Testing/Temporary/LastTest.log
  echo "   (every test's output: $log)"
  [[ -f $log ]] || return 0
  awk '/^\[ RUN      \] /{ name = $4 }
       /: Skipped$/{ getline reason; print "   skipped: " name ": " reason }' "$log"
}

phase "installing what the tests need (scripts/setup.sh)"
bash scripts/setup.sh demo test wine || exit 1
phase_done setup

phase "building build/ and build-asan/ (build output in build/build.log)"
mkdir -p build
if ! bash scripts/build.sh --with-asan >build/build.log 2>&1; then
  echo "the build failed; the end of build/build.log:" >&2
  tail -n 40 build/build.log | sed 's/^/  | /' >&2
  exit 1
fi
phase_done build

phase "host tests (debug)"
host_tests build
phase_done "host tests (debug)"

phase "host tests (address + undefined sanitizers)"
host_tests build-asan
phase_done "host tests (sanitizers)"

phase "the systemd unit: verify, exposure, a pass under its fences"
bash scripts/check-unit.sh build/vireon || status=1
phase_done "systemd unit"

if [[ -f tests/wine/run.sh ]]; then
  phase "Windows build under Wine"
  bash tests/wine/run.sh || status=1
  phase_done "Windows build under Wine"
fi

phase "fuzz targets (each for 20 s on its seed corpus, all at once)"
bash scripts/fuzz.sh 20 || status=1
phase_done "fuzz targets"

echo "== all phases in $((SECONDS - started)) s: $([[ $status == 0 ]] && echo passed || echo FAILED)"
exit $status
