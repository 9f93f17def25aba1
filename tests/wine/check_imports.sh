#!/usr/bin/env bash
# The import check of the Windows programs. Reads the import table of each
# program (objdump -p of the cross binutils) and compares every imported
# function with the reviewed table tests/wine/imports.tsv. A problem, named
# with the program and the function, is any import that
#   - is not in the table,
#   - is in the table under another DLL, or
#   - first came with a Windows after NT 4.0, unless its row lets that
#     program import it (only the test tool vireon-sim.exe has such rows);
# and a subsystem version above 4.0, which NT 4.0's loader refuses.
#
#   bash tests/wine/check_imports.sh [--table FILE] PROGRAM...
#
# PROGRAM is a built program (build-win32/vireon.exe) or a saved objdump -p
# output of one, named after it: vireon.exe.objdump checks it as vireon.exe.
# OBJDUMP names another objdump. Prints the problems, then "imports: N
# programs checked, M problems"; exits 1 on a problem, 2 when the table or
# a program cannot be read.
set -uo pipefail

floor="NT 4.0"
table=$(dirname "$0")/imports.tsv
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}

if [[ ${1:-} == --table ]]; then
  table=${2:?--table needs a file}
  shift 2
fi
if (($# == 0)); then
  echo "usage: bash tests/wine/check_imports.sh [--table FILE] PROGRAM..." >&2
  exit 2
fi
[[ -r $table ]] || { echo "imports: cannot read the table $table" >&2; exit 2; }

# check_program NAME: the problems of the objdump -p output on standard input.
check_program() {
  awk -F'\t' -v program="$1" -v floor="$floor" -v table="$table" '
    BEGIN {
      split("NT 3.1|NT 3.5|NT 3.51|NT 4.0|2000|XP|2003|Vista|7|8|8.1|10", names, "|")
      for (i in names) rank[names[i]] = i + 0
      line = 0
      while ((getline row < table) > 0) {
        ++line
        if (row ~ /^#/ || row ~ /^[ \t]*$/) continue
        n = split(row, field, "\t")
        where = table ":" line ": "
        if (n < 5) { print where "a row needs function, dll, first, later_in and source"; bad = 1; continue }
        if (!(field[3] in rank)) { print where field[1] ": unknown Windows \"" field[3] "\""; bad = 1; continue }
        if (field[1] in dll) { print where field[1] " is in the table twice"; bad = 1; continue }
        dll[field[1]] = field[2]
        first[field[1]] = field[3]
        later[field[1]] = "," field[4] ","
      }
      close(table)
      if (bad) exit 2
      FS = "[ \t]+"
    }
    /^The Import Tables/ { imports = 1; seen_table = 1; next }
    /^[^ \t]/ { imports = 0 }
    /^MajorSubsystemVersion/ { major = $2 }
    /^MinorSubsystemVersion/ { minor = $2 }
    imports && /^\tDLL Name: / { current = $0; sub(/^\tDLL Name: /, "", current); next }
    imports && current != "" && /^\t[0-9a-fA-F]+\t/ {
      name = $4 != "" ? $4 : "ordinal " $3
      ++count
      if (!(name in dll)) {
        print program ": " name " (" current ") is not in the table " table
        ++problems
      } else if (tolower(dll[name]) != tolower(current)) {
        print program ": " name " is imported from " current ", but the table has it in " dll[name]
        ++problems
      } else if (rank[first[name]] > rank[floor] && index(later[name], "," program ",") == 0) {
        print program ": " name " (" current ") first came with Windows " first[name] ", after the floor, Windows " floor
        ++problems
      }
    }
    END {
      if (bad) exit 2
      if (!seen_table || count == 0) { print program ": no imports read (not a program, or objdump printed another format)"; exit 2 }
      if (major == "" || major + 0 > 4 || (major + 0 == 4 && minor + 0 > 0)) {
        print program ": subsystem version " major "." minor ", above 4.0: Windows NT 4.0 refuses to load it"
        ++problems
      }
      exit problems > 0
    }'
}

checked=0
problems=0
unreadable=0
for program in "$@"; do
  name=$(basename "$program" .objdump)
  if [[ $program == *.objdump ]]; then
    output=$(check_program "$name" <"$program")
  else
    output=$("$objdump" -p "$program" | check_program "$name")
  fi
  status=$?
  [[ -n $output ]] && echo "$output"
  checked=$((checked + 1))
  case $status in
    0) ;;
    1) problems=$((problems + $(grep -c . <<<"$output"))) ;;
    *) unreadable=1 ;;
  esac
done
echo "imports: $checked programs checked, $problems problems"
((unreadable)) && exit 2
((problems == 0))
