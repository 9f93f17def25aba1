#!/usr/bin/env bash
# The import check itself, on a saved objdump -p output of vireon-status.exe
# (fixtures/vireon-status.exe.objdump) with imports planted in it: each case
# gives the program's name, the import planted (DLL and function), rows added
# to the reviewed table, and the exit status and line the check must give.
#
#   bash tests/wine/check_imports_test.sh
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vireon-imports.XXXXXX)
trap 'rm -rf "$work"' EXIT

fixture=$here/fixtures/vireon-status.exe.objdump
later_rows=$'GetTickCount64\tKERNEL32.dll\tVista\t-\tfixture\nAddVectoredExceptionHandler\tKERNEL32.dll\tXP\t-\tfixture'

# name | program | planted DLL:function | table rows added | status | line expected
cases=(
  "clean|vireon-status.exe|||0|imports: 1 programs checked, 0 problems"
  "vista-import|vireon-status.exe|KERNEL32.dll:GetTickCount64|later|1|vireon-status.exe: GetTickCount64 (KERNEL32.dll) first came with Windows Vista, after the floor, Windows NT 4.0"
  "xp-import|vireon.exe|KERNEL32.dll:AddVectoredExceptionHandler|later|1|vireon.exe: AddVectoredExceptionHandler (KERNEL32.dll) first came with Windows XP, after the floor"
  "missing-row|vireon.exe|KERNEL32.dll:FlsAlloc|later|1|vireon.exe: FlsAlloc (KERNEL32.dll) is not in the table"
  "dll-mismatch|vireon.exe|ADVAPI32.dll:CloseHandle||1|vireon.exe: CloseHandle is imported from ADVAPI32.dll, but the table has it in KERNEL32.dll"
  "crt-lock-import|vireon-status.exe|msvcrt.dll:_lock||1|vireon-status.exe: _lock (msvcrt.dll) is not in the table"
  "dll-not-in-table|vireon-status.exe|VERSION.dll:GetFileVersionInfoA||1|vireon-status.exe: GetFileVersionInfoA (VERSION.dll) is not in the table"
  "test-tool-beyond-floor|vireon-sim.exe|KERNEL32.dll:CreateHardLinkW||0|imports: 1 programs checked, 0 problems"
  "shipped-program-beyond-floor|vireon.exe|KERNEL32.dll:CreateHardLinkW||1|vireon.exe: CreateHardLinkW (KERNEL32.dll) first came with Windows 2000, after the floor"
  "subsystem-5.1|vireon.exe|subsystem:5.1||1|vireon.exe: subsystem version 5.1, above 4.0: Windows NT 4.0 refuses to load it"
  "unknown-windows-in-table|vireon.exe||unknown|2|GetTickCount64: unknown Windows \"Longhorn\""
  "row-twice-in-table|vireon.exe||twice|2|CloseHandle is in the table twice"
  "no-import-table|vireon.exe|empty||2|vireon.exe: no imports read"
)

# plant DLL FUNCTION: the fixture with FUNCTION imported from DLL (a new DLL
# block at the end when the fixture has none of that name).
plant() {
  awk -v dll="$1" -v function_name="$2" '
    { print }
    $0 == "\tDLL Name: " dll { inside = 1; found = 1; next }
    inside && /Hint\/Ord/ { print "\t4fc00\t  999  " function_name; inside = 0 }
    END { if (!found) printf "\n\tDLL Name: %s\n\tvma:  Hint/Ord Member-Name Bound-To\n\t4fc00\t    1  %s\n", dll, function_name }
  ' "$fixture"
}

passed=0
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name program planted rows status expected <<<"$entry"
  mkdir -p "$work/$name"
  dump=$work/$name/$program.objdump
  table=$work/$name/imports.tsv
  cp "$here/imports.tsv" "$table"
  case $rows in
    later) echo "$later_rows" >>"$table" ;;
    unknown) printf 'GetTickCount64\tKERNEL32.dll\tLonghorn\t-\tfixture\n' >>"$table" ;;
    twice) printf 'CloseHandle\tKERNEL32.dll\tNT 3.1\t-\tfixture\n' >>"$table" ;;
  esac
  case $planted in
    "") cp "$fixture" "$dump" ;;
    empty) : >"$dump" ;;
    subsystem:*)
      IFS=. read -r major minor <<<"${planted#subsystem:}"
      sed -e "s/^MajorSubsystemVersion\t.*/MajorSubsystemVersion\t$major/" \
        -e "s/^MinorSubsystemVersion\t.*/MinorSubsystemVersion\t$minor/" "$fixture" >"$dump"
      ;;
    *) plant "${planted%%:*}" "${planted#*:}" >"$dump" ;;
  esac
  output=$(bash "$here/check_imports.sh" --table "$table" "$dump" 2>&1)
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
echo "import check: $passed passed, $failed failed"
((failed == 0))
