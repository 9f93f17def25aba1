#!/usr/bin/env bash
# Builds and runs every test: host tests (debug and sanitizer builds), the
# systemd unit's checks, the Windows build under Wine, then a short run of
# every fuzz target. Installs what they lack first (scripts/setup.sh).
#   bash scripts/test.sh                    every phase, as CI runs it
#   bash scripts/test.sh --only PHASE...    the phases named, in their order
# Phases:
#   setup   install what the tests need (scripts/setup.sh demo test wine)
#   build   build build/ (debug) and build-asan/ (sanitizers)
#   debug   the host tests of build/
#   asan    the host tests of build-asan/ (address + undefined sanitizers)
#   life    100 simulated machine-years on a release build, 20 lives of 5
#           years from fixed seeds, the part kinds in turn (scripts/life.sh)
#   unit    the systemd unit: verify, exposure, a pass under its fences
#           (scripts/check-unit.sh)
#   wine    the Windows build under Wine (tests/wine/run.sh)
#   fuzz    every fuzz target for 20 s on its seed corpus (scripts/fuzz.sh)
# debug and asan build their tree first when build is not among the phases.
# JOBS (default: the number of cores) is how many tests, and compile jobs of
# scripts/build.sh and scripts/fuzz.sh, run at a time (the Wine run's build
# takes ninja's own default).
# Prints one line per phase with its time, and the tests' progress; the
# builds' output goes to build/build.log and build-fuzz/build.log, every
# test's output to <build>/Testing/Temporary/LastTest.log. Exits non-zero when
# anything failed, after showing the failures.
set -uo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
cd "$(dirname "$0")/.."

# The phases in the order they run; each is the function phase_<name> below.
all_phases=(setup build debug asan life unit wine fuzz)

selected=()
if (($# > 0)); then
  [[ $1 == --only ]] || refuse_argument "$0" "$1" "--only PHASE... or no arguments"
  shift
  (($# > 0)) || refuse_argument "$0" "--only" "--only followed by phases: ${all_phases[*]}"
  for name in "$@"; do
    [[ " ${all_phases[*]} " == *" $name "* ]] || refuse_argument "$0" "$name" "a phase: ${all_phases[*]}"
  done
  for name in "${all_phases[@]}"; do
    [[ " $* " == *" $name "* ]] && selected+=("$name")
  done
else
  selected=("${all_phases[@]}")
fi
selected_phase() { [[ " ${selected[*]} " == *" $1 "* ]]; }

export JOBS=${JOBS:-$(nproc)}
[[ $JOBS =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: JOBS must be a positive number, not '$JOBS'" >&2; exit 2; }
status=0
started=$SECONDS
phase_started=$SECONDS

# phase NAME: announces a phase and starts its clock; phase_done NAME ends it with its time.
phase() {
  echo "== $1"
  phase_started=$SECONDS
}
phase_done() { echo "   ($1 in $((SECONDS - phase_started)) s)"; }

# build_trees [--with-asan]: scripts/build.sh into build/build.log; ends the
# run with the log's end when the build fails.
build_trees() {
  mkdir -p build
  if ! bash scripts/build.sh "$@" >build/build.log 2>&1; then
    echo "the build failed; the end of build/build.log:" >&2
    tail -n 40 build/build.log | sed 's/^/  | /' >&2
    exit 1
  fi
}

# host_tests BUILD_DIR: ctest, with a progress line every tenth of the tests,
# the failures with their output and the summary (every test's output stays
# in BUILD_DIR/Testing/Temporary/LastTest.log), then every skipped test with
# the reason it gives.
host_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$JOBS" 2>&1 |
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

phase_setup() {
  phase "installing what the tests need (scripts/setup.sh)"
  bash scripts/setup.sh demo test wine || exit 1
  phase_done setup
}

phase_build() {
  phase "building build/ and build-asan/ (build output in build/build.log)"
  build_trees --with-asan
  phase_done build
}

phase_debug() {
  phase "host tests (debug)"
  selected_phase build || build_trees
  host_tests build
  phase_done "host tests (debug)"
}

phase_asan() {
  phase "host tests (address + undefined sanitizers)"
  selected_phase build || build_trees --with-asan
  host_tests build-asan
  phase_done "host tests (sanitizers)"
}

# The seeds of CI's lives: fixed, so that a failure replays; the long run
# (scripts/life.sh alone) takes fresh ones.
ci_life_seed=20270101

phase_life() {
  phase "simulated lives: 100 machine-years on a release build (build-life/)"
  SEED=$ci_life_seed LIVES=20 YEARS=5 bash scripts/life.sh serial-a serial-b eeprom-32k parallel-32k parallel-64k |
    grep -v '^   [0-9]* of [0-9]* lives' || status=1
  phase_done "simulated lives"
}

phase_unit() {
  phase "the systemd unit: verify, exposure, a pass under its fences"
  selected_phase build || build_trees
  bash scripts/check-unit.sh build/vireon || status=1
  phase_done "systemd unit"
}

phase_wine() {
  [[ -f tests/wine/run.sh ]] || return 0
  phase "Windows build under Wine"
  bash tests/wine/run.sh || status=1
  phase_done "Windows build under Wine"
}

phase_fuzz() {
  phase "fuzz targets (each for 20 s on its seed corpus, all at once)"
  bash scripts/fuzz.sh 20 || status=1
  phase_done "fuzz targets"
}

for name in "${selected[@]}"; do
  "phase_$name"
done

ran="all phases"
((${#selected[@]} == ${#all_phases[@]})) || ran="${selected[*]}"
echo "== $ran in $((SECONDS - started)) s: $([[ $status == 0 ]] && echo passed || echo FAILED)"
exit $status
