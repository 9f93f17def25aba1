#!/usr/bin/env bash
# Installs what the project needs and is missing (Debian packages).
set -euo pipefail
cd "$(dirname "$0")/.."

host_packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev python3 file)
# The trace tests decode the simulated board's serial link with it.
host_packages+=(sigrok-cli)

missing=()
for package in "${host_packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi

if [[ -f scripts/setup-wine.sh ]]; then
  bash scripts/setup-wine.sh
fi
