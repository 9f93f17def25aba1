#!/usr/bin/env bash
# The processor floor of the Windows programs: a Pentium Pro (i686). Reads the
# disassembly of each program's code (objdump -d -j .text) and names every
# instruction a Pentium Pro, Pentium II or a K6 lacks:
#   - any operand in an MMX, SSE or AVX register (%mm0-7, %xmm, %ymm, %zmm);
#   - the SSE and SSE2 instructions on ordinary registers and memory
#     (movnti, the fences, clflush, the prefetches), SSE3's fisttp, emms and
#     femms, and the later ones on ordinary registers (popcnt, lzcnt, movbe,
#     crc32, the BMI set, rdrand, rdseed, xgetbv).
# Not named:
#   - tzcnt: objdump's name for "rep bsf", which gcc emits for a count of
#     trailing zeros of a value that is never 0; a processor without BMI1
#     ignores the prefix and runs bsf, with the same result;
#   - rdrand and rdseed inside libstdc++'s __x86_rdrand and __x86_rdseed,
#     which std::random_device calls only after cpuid reports them;
#   - the bytes under a .gcc_except_table, __CTOR_LIST__ or __DTOR_LIST__
#     label: the exception tables and the lists of constructors and
#     destructors, which the linker puts in .text, are data, not code.
#
#   bash tests/wine/check_cpu_floor.sh PROGRAM...
#
# PROGRAM is a built program (build-win32/vireon.exe) or an object file.
# OBJDUMP names another objdump (default: the cross binutils' when installed,
# else the host's, which reads PE files too). Prints the problems, then "cpu
# floor: N programs checked, M problems"; exits 1 on a problem, 2 when a
# program cannot be disassembled.
set -uo pipefail

if [[ -z ${OBJDUMP:-} ]]; then
  OBJDUMP=objdump
  command -v i686-w64-mingw32-objdump >/dev/null && OBJDUMP=i686-w64-mingw32-objdump
fi
if (($# == 0)); then
  echo "usage: bash tests/wine/check_cpu_floor.sh PROGRAM..." >&2
  exit 2
fi

# check_program NAME: the problems in the disassembly on standard input.
check_program() {
  awk -F'\t' -v program="$1" '
    BEGIN {
      beyond = "^(movnti|sfence|lfence|mfence|clflush|clflushopt|clwb|prefetch[a-z0-9]*|fisttp[a-z]*|emms|femms" \
               "|popcnt|lzcnt|movbe|crc32[a-z]*|andn|bextr|blsi|blsmsk|blsr|bzhi|pdep|pext|sarx|shlx|shrx|rorx" \
               "|rdrand|rdseed|xgetbv|xsave[a-z0-9]*|xrstor[a-z0-9]*|monitor|mwait)$"
      vector = "%(x|y|z)?mm[0-9]"
    }
    /^[0-9a-f]+ <.*>:$/ {
      symbol = $0
      sub(/^[0-9a-f]+ </, "", symbol)
      sub(/>:$/, "", symbol)
      data = symbol ~ /^(\.gcc_except_table|_?__CTOR_LIST__|_?__DTOR_LIST__)$/
      next
    }
    data || NF < 2 || $1 !~ /^ *[0-9a-f]+:$/ { next }
    {
      ++instructions
      text = $2
      mnemonic = text
      sub(/ .*/, "", mnemonic)
      reason = ""
      if (text ~ vector) reason = "uses an MMX, SSE or AVX register"
      else if (mnemonic ~ beyond) {
        if (mnemonic ~ /^rd(rand|seed)$/ && symbol ~ /__x86_rd(rand|seed)/) next
        reason = "came after the Pentium Pro"
      }
      if (reason == "") next
      address = $1
      gsub(/[ :]/, "", address)
      gsub(/ +/, " ", text)
      print program ": " text " at " address " in " symbol ": " reason
      ++problems
    }
    END {
      if (!instructions) { print program ": no instructions read"; exit 2 }
      exit problems ? 1 : 0
    }
  '
}

programs=0
problems=0
unreadable=0
for program in "$@"; do
  programs=$((programs + 1))
  name=$(basename "$program")
  if ! disassembly=$("$OBJDUMP" -d -j .text --no-show-raw-insn "$program" 2>&1); then
    echo "$name: cannot be disassembled: $(head -n 1 <<<"$disassembly")"
    unreadable=1
    continue
  fi
  found=$(check_program "$name" <<<"$disassembly")
  status=$?
  [[ -n $found ]] && echo "$found"
  case $status in
    0) ;;
    1) problems=$((problems + $(grep -c . <<<"$found"))) ;;
    *) unreadable=1 ;;
  esac
done
echo "cpu floor: $programs programs checked, $problems problems"
((unreadable)) && exit 2
((problems == 0))
