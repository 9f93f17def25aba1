#!/usr/bin/env bash
# The built manual renders with man, without warnings, and names every
# command of the program and the exit statuses the issue tracker asked for.
#   bash tests/tools/manual_test.sh VIREON MANUAL
set -uo pipefail
vireon=$1
manual=$2
failures=0
warnings=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null)
[[ -z $warnings ]] || { echo "FAILED: man warns: $warnings"; failures=$((failures + 1)); }
text=$(MANWIDTH=200 man -l "$manual" 2>/dev/null | col -b)
[[ -n $text ]] || { echo "FAILED: the manual renders empty"; exit 1; }
for command in $("$vireon" --help | awk '/^commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }'); do
  grep -qE "^ +$command( |$)" <<<"$text" || { echo "FAILED: the manual has no entry for $command"; failures=$((failures + 1)); }
done
for section in NAME SYNOPSIS COMMANDS "EXIT STATUS" OUTCOMES SETTINGS "BOARD FILE" JSON FILES; do
  grep -qx "$section" <<<"$text" || { echo "FAILED: no section $section"; failures=$((failures + 1)); }
done
for status in 130 137 3; do
  grep -qE "│ $status +│" <<<"$text" || { echo "FAILED: exit status $status is not in the table"; failures=$((failures + 1)); }
done
((failures == 0)) && echo "manual: every check passed"
exit $((failures != 0))
