#!/usr/bin/env bash
# The processor floor check itself, on small programs assembled here (the
# host's as --32): each case plants instructions after a function the
# Pentium Pro runs (cmov, fcomi, cmpxchg8b, rep bsf) and gives the exit status
# and line the check must give.
#
#   bash tests/wine/check_cpu_floor_test.sh
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vireon-cpu-floor.XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! command -v as >/dev/null; then
  echo "cpu floor check: skipped (no assembler)"
  exit 0
fi

# name | label | planted instructions (; between) | status | line expected
cases=(
  "i686-only|f||0|cpu floor: 1 programs checked, 0 problems"
  "mmx-register|f|paddb %mm1, %mm0|1|paddb %mm1,%mm0 at d in f: uses an MMX, SSE or AVX register"
  "sse-register|f|addps %xmm1, %xmm0|1|addps %xmm1,%xmm0 at d in f: uses an MMX, SSE or AVX register"
  "sse2-memory-to-register|f|movd (%eax), %xmm2|1|movd (%eax),%xmm2 at d in f: uses an MMX, SSE or AVX register"
  "sse2-on-ordinary-registers|f|movnti %eax, (%ecx)|1|movnti %eax,(%ecx) at d in f: came after the Pentium Pro"
  "sse-fence|f|sfence|1|sfence at d in f: came after the Pentium Pro"
  "sse-prefetch|f|prefetchnta (%eax)|1|prefetchnta (%eax) at d in f: came after the Pentium Pro"
  "sse3-on-the-x87|f|fisttpl (%eax)|1|fisttpl (%eax) at d in f: came after the Pentium Pro"
  "popcnt|f|popcnt %eax, %ebx|1|popcnt %eax,%ebx at d in f: came after the Pentium Pro"
  "lzcnt-is-not-bsr|f|lzcnt %eax, %ebx|1|lzcnt %eax,%ebx at d in f: came after the Pentium Pro"
  "rdrand-elsewhere|f|rdrand %eax|1|rdrand %eax at d in f: came after the Pentium Pro"
  "rdrand-behind-cpuid|_ZNSt12_GLOBAL__N_112__x86_rdrandEPv|rdrand %eax|0|cpu floor: 1 programs checked, 0 problems"
  "exception-tables-are-data|.gcc_except_table|.byte 0x0f, 0x58, 0xc1|0|cpu floor: 1 programs checked, 0 problems"
  "constructor-list-is-data|__CTOR_LIST__|.byte 0xdb, 0x4f, 0x00|0|cpu floor: 1 programs checked, 0 problems"
  "destructor-list-is-data|__DTOR_LIST__|.byte 0x0f, 0x6f, 0xc1|0|cpu floor: 1 programs checked, 0 problems"
  "code-after-a-data-label|__CTOR_LIST__|.long 0; f: ; sfence|1|sfence at 11 in f: came after the Pentium Pro"
  "each-one-named|f|emms; mfence|1|cpu floor: 1 programs checked, 2 problems"
)

passed=0
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name label planted status expected <<<"$entry"
  mkdir -p "$work/$name"
  source=$work/$name/program.s
  {
    printf '\t.text\n\t.globl start\nstart:\n'
    printf '\tcmovne %%eax, %%ebx\n\tfcomi %%st(1), %%st\n\tcmpxchg8b (%%esi)\n\trep bsf %%eax, %%ecx\n\tret\n'
    printf '%s:\n' "$label"
    [[ -n $planted ]] && tr ';' '\n' <<<"$planted" | sed 's/^ */\t/'
    printf '\tret\n'
  } >"$source"
  if ! as --32 -o "$work/$name/program.o" "$source" 2>"$work/$name/as.txt"; then
    failed=$((failed + 1))
    echo "FAIL $name: does not assemble"
    sed 's/^/  | /' "$work/$name/as.txt"
    continue
  fi
  output=$(bash "$here/check_cpu_floor.sh" "$work/$name/program.o" 2>&1)
  actual=$?
  if [[ $actual == "$status" ]] && grep -qF -- "$expected" <<<"$output"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $name: exit status $actual (expected $status), expected the line"
    echo "  $expected"
    echo "$output" | sed 's/^/  | /'
  fi
done
echo "cpu floor check: $passed passed, $failed failed"
((failed == 0))
