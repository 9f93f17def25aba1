#!/usr/bin/env bash
# cmake --install puts the program, the systemd unit, the manual and the bash
# completion where their users look for them, below DESTDIR.
#   bash tests/tools/install_test.sh BUILD_DIR
set -uo pipefail
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$1" --prefix /usr/local >/dev/null || { echo "FAILED: cmake --install"; exit 1; }
failures=0
for file in bin/vireon lib/systemd/system/vireon.service share/man/man1/vireon.1 share/bash-completion/completions/vireon; do
  [[ -s $stage/usr/local/$file ]] || { echo "FAILED: $file is not installed"; failures=$((failures + 1)); }
done
MANWIDTH=80 man -l "$stage/usr/local/share/man/man1/vireon.1" 2>/dev/null | grep -q 'vireon service' ||
  { echo "FAILED: the installed manual does not render"; failures=$((failures + 1)); }
bash -c "source '$stage/usr/local/share/bash-completion/completions/vireon' && complete -p vireon" >/dev/null ||
  { echo "FAILED: the installed completion does not register for vireon"; failures=$((failures + 1)); }
((failures == 0)) && echo "install: every file in place"
exit $((failures != 0))
