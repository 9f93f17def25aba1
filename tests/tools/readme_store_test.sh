#!/usr/bin/env bash
# The sample store in the README is the one vireon simulate leaves: run it
# as the README says and compare the file, as text, with the README's block.
#   bash tests/tools/readme_store_test.sh VIREON README
set -uo pipefail
vireon=$1
readme=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$vireon" simulate --state-dir "$scratch/state" --quiet >"$scratch/out" 2>&1 ||
  { echo "FAILED: simulate: $(tail -3 "$scratch/out")"; exit 1; }
made=$(iconv -f UTF-16LE -t UTF-8 "$scratch/state/registry.reg" | sed $'1s/^\xEF\xBB\xBF//' | tr -d '\r' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
shown=$(awk '/^The store `vireon simulate --state-dir \/tmp\/vireon-demo` leaves/ { found = 1 }
             found && /^```$/ { if (inside) exit; inside = 1; next }
             inside { print }' "$readme")
[[ -n $shown ]] || { echo "FAILED: the README has no sample store after 'The store \`vireon simulate ...\` leaves'"; exit 1; }
if [[ $made != "$shown" ]]; then
  echo "FAILED: the README's sample store differs from what simulate writes:"
  diff <(echo "$shown") <(echo "$made") | sed 's/^/  /'
  exit 1
fi
echo "readme-store: the sample is what simulate writes"
