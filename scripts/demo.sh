#!/usr/bin/env bash
# Fresh machine: install what is missing, build, and run the main job on the
# built-in simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --release
./build-release/vireon simulate "$@"
