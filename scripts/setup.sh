#!/usr/bin/env bash
# Installs the Debian packages a job needs and the machine lacks.
#
#   bash scripts/setup.sh [demo|manual|test|wine|bench]...   (default: demo test wine)
#
# demo: the host build of the vireon program; manual: its manual page; test:
# the host tests (debug and sanitizer builds) and the manual; wine: the
# 32-bit cross compiler, Wine with its 32-bit half, and wixl and msitools for
# the installer package; bench: what scripts/bench.sh needs besides the test
# build (GNU time for the processor time of each run, strace for the store's
# renames and syncs). Prints one line per
# step; apt's own output goes to build/setup.log.
# When another apt or dpkg process holds the lock, waits for it up to
# VIREON_APT_LOCK_WAIT seconds (default 600). Exits non-zero when a package
# cannot be had.
set -uo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
cd "$(dirname "$0")/.."

demo_packages=(cmake ninja-build g++)
# sigrok-cli decodes the simulated board's serial link in the trace tests;
# clang-14 and its runtime libraries build the fuzz targets (libFuzzer, sanitizers);
# xmllint and rsvg-convert read the flash-health picture; systemd gives
# systemd-analyze, which checks the twin's unit.
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev python3 sigrok-cli clang-14 libclang-rt-14-dev
  libxml2-utils librsvg2-bin systemd)
# scdoc builds the manual (installed by scripts/install.sh), man-db renders it.
manual_packages=(scdoc man-db)
wine_packages=(g++-mingw-w64-i686-win32 wine wine32:i386 file wixl msitools)
bench_packages=(time strace)

lock_wait=${VIREON_APT_LOCK_WAIT:-600}
mkdir -p build
log=$PWD/build/setup.log

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# apt_step DESCRIPTION APT-GET-ARGUMENTS...: one line, apt's output to the log.
# dpkg's lock is waited for by apt itself; the lock of the package lists
# (apt-get update) by retrying here, for the same bounded time.
apt_step() {
  local description=$1
  shift
  echo "setup: $description"
  local deadline=$((SECONDS + lock_wait)) said_waiting=0
  while true; do
    echo "\$ apt-get $*" >>"$log"
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -q -o DPkg::Lock::Timeout="$lock_wait" "$@" \
      >>"$log" 2>&1 </dev/null && return 0
    if tail -n 5 "$log" | grep -q -E 'Could not get lock|Unable to acquire|Unable to lock'; then
      if ((SECONDS < deadline)); then
        ((said_waiting)) || echo "setup: another apt or dpkg process holds the lock; waiting for it (at most ${lock_wait} s)"
        said_waiting=1
        sleep 5
        continue
      fi
      echo "setup: the apt/dpkg lock was still held after ${lock_wait} s; try again when the other process has ended" >&2
    fi
    echo "setup: $description failed; the end of $log:" >&2
    tail -n 15 "$log" | sed 's/^/  | /' >&2
    return 1
  done
}

profiles=("$@")
((${#profiles[@]})) || profiles=(demo test wine)
wanted=()
for profile in "${profiles[@]}"; do
  case $profile in
    demo) wanted+=("${demo_packages[@]}") ;;
    test) wanted+=("${demo_packages[@]}" "${test_packages[@]}" "${manual_packages[@]}") ;;
    manual) wanted+=("${manual_packages[@]}") ;;
    wine) wanted+=("${wine_packages[@]}") ;;
    bench) wanted+=("${demo_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
    *) echo "setup: unknown profile '$profile' (demo, manual, test, wine or bench)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${wanted[@]}"; do
  installed "$package" || [[ " ${missing[*]} " == *" $package "* ]] || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  echo "setup: every package for ${profiles[*]} is installed"
  exit 0
fi

if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding i386 as a foreign architecture (for Wine's 32-bit half)"
  "${sudo_cmd[@]}" dpkg --add-architecture i386 >>"$log" 2>&1 || exit 1
fi
echo "setup: apt's output goes to $log"
: >"$log"
apt_step "updating the package lists" update || exit 1
apt_step "installing ${missing[*]}" install -y --no-install-recommends "${missing[@]}" || exit 1
echo "setup: done"
