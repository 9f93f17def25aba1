#!/usr/bin/env bash
# Fresh machine: install what the demo lacks (the host build only), build the
# vireon program, and run the main job on the built-in simulated board.
#   bash scripts/demo.sh [SIMULATE OPTIONS]
# Arguments go to vireon simulate (see 'build-release/vireon simulate --help'),
# which refuses what it does not know; --quiet prints its summary only.
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
mkdir -p build-release
echo "demo: building build-release/vireon (build output in build-release/demo.log)"
if ! bash scripts/build.sh --demo >build-release/demo.log 2>&1; then
  echo "demo: the build failed; the end of build-release/demo.log:" >&2
  tail -n 30 build-release/demo.log | sed 's/^/  | /' >&2
  exit 1
fi
echo "demo: running build-release/vireon simulate${*:+ $*}"
./build-release/vireon simulate "$@"
