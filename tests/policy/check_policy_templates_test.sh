#!/usr/bin/env bash
# The policy templates' check itself: the shipped templates pass, and each
# case plants one fault in a copy of them (a sed on one file) and gives the
# exit status and line the check must give.
#
#   bash tests/policy/check_policy_templates_test.sh VIREON
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
templates=$here/../../packaging/policy
vireon=${1:?usage: check_policy_templates_test.sh VIREON}
work=$(mktemp -d /tmp/vireon-policy.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The agent's settings and their defaults: status on an empty store.
mkdir -p "$work/state"
printf 'Windows Registry Editor Version 5.00\r\n\r\n' >"$work/state/registry.reg"
"$vireon" status --state-dir "$work/state" --json >"$work/status.json"

# name | file | sed program | status | line expected
cases=(
  "shipped|||0|policy templates: 0 problems"
  "admx-policy-missing|vireon.admx|/<policy name=\"VireonLog\"/,/<\/policy>/d|1|vireon.admx: no policy for the setting VireonLog"
  "admx-unknown-setting|vireon.admx|s/valueName=\"VireonPageTimer\"/valueName=\"VireonPageTime\"/|1|vireon.admx: a policy for VireonPageTime, which the agent does not read"
  "admx-outside-the-policy-key|vireon.admx|0,/key=\"Software\\\\Policies\\\\Vireon\"/s//key=\"Software\\\\Vireon\"/|1|vireon.admx: HVEnable is under Software\\Vireon, not Software\\Policies\\Vireon"
  "admx-does-not-parse|vireon.admx|s/<\/policies>//|1|a template does not parse"
  "adml-string-missing|en-US/vireon.adml|/<string id=\"VireonInterval_Help\">/d|1|vireon.admx: \$(string.VireonInterval_Help) is not in vireon.adml"
  "adml-wrong-default|en-US/vireon.adml|s/defaultValue=\"60000\"/defaultValue=\"6000\"/|1|vireon.admx: VireonSectorTimer defaults to 6000, the agent to 60000"
  "adml-wrong-text-default|en-US/vireon.adml|s/<defaultValue>03:00:00</<defaultValue>04:00:00</|1|vireon.admx: VireonStartTime defaults to 04:00:00, the agent to 03:00:00"
  "adm-policy-missing|vireon.adm|/VALUENAME \"VireonLostBitsAlarm\"/d|1|vireon.adm: no policy for the setting VireonLostBitsAlarm"
  "adm-wrong-default|vireon.adm|s/DEFAULT 1000\r/DEFAULT 100\r/|1|vireon.adm: VireonPageTimer defaults to 100, the agent to 1000"
  "adm-string-missing|vireon.adm|/^HVSettings_Help=/d|1|vireon.adm: !!HVSettings_Help is not in its [strings]"
  "adm-outside-the-policy-key|vireon.adm|s/KEYNAME \"Software\\\\Policies\\\\Vireon\"/KEYNAME \"Software\\\\Vireon\"/|1|vireon.adm: a KEYNAME is Software\\Vireon, not Software\\Policies\\Vireon"
)

passed=0
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name file program status expected <<<"$entry"
  copy=$work/templates/$name
  mkdir -p "$copy"
  cp -r "$templates"/. "$copy"
  if [[ -n $file ]]; then
    before=$(cat "$copy/$file")
    sed -i -e "$program" "$copy/$file"
    if [[ $before == "$(cat "$copy/$file")" ]]; then
      failed=$((failed + 1))
      echo "FAIL $name: the sed program changed nothing in $file"
      continue
    fi
  fi
  output=$(python3 "$here/check_policy_templates.py" "$copy" "$work/status.json" 2>&1)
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
echo "policy template check: $passed passed, $failed failed"
((failed == 0))
