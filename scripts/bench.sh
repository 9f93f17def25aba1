#!/usr/bin/env bash
# Compares this tree with an older commit, side by side: the same simulate
# runs of both builds in turn (old, new, old, new ...), so that the ratio of
# each pair holds when the machine's speed drifts. Then a decaying run
# against the same run without decay, the store's renames and syncs in a chip
# A0 run and `vireon status` among 10^5 values, old and new, and the benchmark
# program's register access against a bare loop.
#
#   bash scripts/bench.sh [OLD_COMMIT [RUNS]]   (default f9f68ec, 7 pairs)
#
# Builds both in release form: this tree in build-bench/, the old commit's
# vireon program in build-bench-old/ (from `git archive`, no checkout). Each
# run's processor time (user + system) is GNU time's; each line gives the
# medians of old and new and the median of the pairs' ratios, new/old. Say the
# machine's load with the figures: the last line prints it. Needs
# `scripts/setup.sh bench`.
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
(($# <= 2)) || refuse_argument "$0" "$3" "at most OLD_COMMIT and RUNS"
cd "$(dirname "$0")/.."
old=${1:-f9f68ec}
runs=${2:-7}
[[ $runs =~ ^[1-9][0-9]*$ ]] || refuse_argument "$0" "$runs" "RUNS, a whole number of pairs from 1"
git rev-parse --verify --quiet "$old^{commit}" >/dev/null || refuse_argument "$0" "$old" "a commit of this repository"
for tool in /usr/bin/time strace; do
  command -v "$tool" >/dev/null || { echo "bench.sh: $tool is missing: run 'bash scripts/setup.sh bench'" >&2; exit 1; }
done
jobs=${JOBS:-4}

echo "bench: building this tree in build-bench/ and $old in build-bench-old/"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIREON_TESTS=ON >/dev/null
ninja -C build-bench -j "$jobs" vireon vireon_benchmarks >/dev/null
rm -rf build-bench-old
mkdir -p build-bench-old/source
git archive "$old" | tar -x -C build-bench-old/source
cmake -S build-bench-old/source -B build-bench-old/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIREON_TESTS=OFF >/dev/null
ninja -C build-bench-old/build -j "$jobs" vireon >/dev/null
new_program=$PWD/build-bench/vireon
old_program=$PWD/build-bench-old/build/vireon
work=$(mktemp -d /tmp/vireon-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# cpu_seconds PROGRAM ARGUMENTS...: one run's user + system seconds; its
# output is thrown away, and a run that fails ends the script.
cpu_seconds() {
  if ! /usr/bin/time -f '%U %S' -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
    echo "bench: '$*' failed:" >&2
    tail -n 5 "$work/err" | sed 's/^/  | /' >&2
    exit 1
  fi
  awk '{ printf "%.3f\n", $1 + $2 }' "$work/time"
}

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# pairs LABEL 'COMMAND A' 'COMMAND B': RUNS pairs, B then A, after one
# warm-up of each; prints the medians and the median ratio A/B.
pairs() {
  local label=$1 i ta tb a b
  read -r -a a <<<"$2"
  read -r -a b <<<"$3"
  : >"$work/a"; : >"$work/b"; : >"$work/ratio"
  cpu_seconds "${b[@]}" >/dev/null; cpu_seconds "${a[@]}" >/dev/null
  for ((i = 0; i < runs; i++)); do
    tb=$(cpu_seconds "${b[@]}"); ta=$(cpu_seconds "${a[@]}")
    echo "$tb" >>"$work/b"; echo "$ta" >>"$work/a"
    awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f\n", (b > 0 ? a / b : 0) }' >>"$work/ratio"
  done
  printf '%-50s %8s s %8s s   %s\n' "$label" "$(median <"$work/b")" "$(median <"$work/a")" "$(median <"$work/ratio")"
}

printf '%-50s %10s %10s   %s\n' "processor time, median of $runs pairs" "old/base" "new" "new/old"
pairs "simulate (default board, 2 passes)" "$new_program simulate" "$old_program simulate"
pairs "simulate --chip A0 (2 passes)" "$new_program simulate --chip A0" "$old_program simulate --chip A0"
pairs "simulate --decay 16 --passes 10, base: no decay" "$new_program simulate --quiet --decay 16 --passes 10" \
  "$new_program simulate --quiet --passes 10"

# store_calls PROGRAM: renames and syncs of one chip A0 run.
store_calls() {
  strace -f -qq -c -o "$work/strace" -e trace=rename,renameat,renameat2,fsync,fdatasync "$1" simulate --chip A0 \
    >/dev/null 2>&1 || { echo "bench: strace of '$1 simulate --chip A0' failed" >&2; exit 1; }
  awk '$NF ~ /^(rename|renameat|renameat2)$/ { r += $4 } $NF ~ /^(fsync|fdatasync)$/ { s += $4 }
       END { printf "%d renames, %d syncs", r, s }' "$work/strace"
}
old_calls=$(store_calls "$old_program")
new_calls=$(store_calls "$new_program")
echo "store calls of one simulate --chip A0: old $old_calls; new $new_calls"

# status_seconds PROGRAM: one `status` of a folder that PROGRAM's simulate
# left, with 10^5 other values under the agent's key before its own.
status_seconds() {
  local folder=$work/status-$RANDOM
  mkdir -p "$folder"
  "$1" simulate --passes 1 --state-dir "$folder/state" >/dev/null 2>&1 ||
    { echo "bench: '$1 simulate --state-dir' failed" >&2; exit 1; }
  python3 - "$folder/state/registry.reg" <<'PYTHON'
import sys
path = sys.argv[1]
text = open(path, encoding="utf-16").read()
newline = "\r\n" if "\r\n" in text else "\n"
key = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0]" + newline
at = text.index(key) + len(key)
extra = "".join('"Extra%06d"=dword:00000001%s' % (i, newline) for i in range(100000))
open(path, "w", encoding="utf-16").write(text[:at] + extra + text[at:])
PYTHON
  # Its exit status tells the folder's health (a simulated agent has stopped):
  # GNU time then puts a line of its own before the times.
  /usr/bin/time -f '%U %S' -o "$work/time" "$1" status --state-dir "$folder/state" >/dev/null 2>&1 || true
  tail -n 1 "$work/time" | awk '{ printf "%.2f s", $1 + $2 }'
}
old_status=$(status_seconds "$old_program")
new_status=$(status_seconds "$new_program")
echo "status among 10^5 values, one run each: old $old_status; new $new_status"

echo "register access, this tree (ns_per_access against bare_ns_per_access, medians of 5):"
build-bench/tests/bench/vireon_benchmarks --benchmark_filter=RegisterAccessAgainstBareLoop 2>/dev/null |
  awk '/_median/ { print "  " $1 "  " $(NF - 2) "  " $(NF - 1) "  " $NF }'
echo "bench: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
