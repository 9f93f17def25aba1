#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang) and runs each on its seed
# corpus for SECONDS (default 300), all at once. New inputs go to a scratch
# folder; a crash input is kept as build-fuzz/findings/<target>/crash-*, to be
# fixed and then added to tests/fuzz/corpus/<target>/ as a regression case.
#   bash scripts/fuzz.sh [SECONDS]
# The build's output goes to build-fuzz/build.log, each target's to
# build-fuzz/fuzz-<target>.log. JOBS (default: the number of cores) is how
# many compile jobs run at a time.
set -uo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
(($# <= 1)) || refuse_argument "$0" "$2" "one number of SECONDS"
[[ ${1:-300} =~ ^[0-9]+$ ]] || refuse_argument "$0" "$1" "a number of SECONDS"
cd "$(dirname "$0")/.."
seconds=${1:-300}
targets=(registry backup image_checks board_file window_socket escape)

bash scripts/setup.sh test >/dev/null || exit 1

mkdir -p build-fuzz
echo "fuzz: building the targets (build output in build-fuzz/build.log)"
if ! { CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIREON_FUZZ=ON \
  -DVIREON_TESTS=OFF && ninja -C build-fuzz -j "${JOBS:-$(nproc)}" $(printf 'fuzz_%s ' "${targets[@]}"); } >build-fuzz/build.log 2>&1; then
  echo "fuzz: the build failed; the end of build-fuzz/build.log:" >&2
  tail -n 30 build-fuzz/build.log | sed 's/^/  | /' >&2
  exit 1
fi
echo "fuzz: running ${#targets[@]} targets for $seconds s each, all at once"

# The state folders on a memory file system: the store flushes every change.
[[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm
start=$(date +%s)
pids=()
for target in "${targets[@]}"; do
  scratch=build-fuzz/scratch/$target
  findings=build-fuzz/findings/$target
  rm -rf "$scratch"
  mkdir -p "$scratch" "$findings"
  build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$scratch" "tests/fuzz/corpus/$target" \
    >"build-fuzz/fuzz-$target.log" 2>&1 &
  pids+=($!)
done
status=0
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; failed=$((failed + 1)); fi
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "build-fuzz/fuzz-$target.log" | grep -o '[0-9]*$')
  echo "fuzz $target: $result, ${runs:-?} executions"
  if [[ $result == FAILED ]]; then
    grep -E 'ERROR|property failed|SUMMARY|Test unit written' "build-fuzz/fuzz-$target.log" | head -5
  fi
done
echo "fuzz: ${#targets[@]} targets in $(( $(date +%s) - start )) s"
echo "fuzz: $(( ${#targets[@]} - failed )) passed, $failed failed"
exit $status
