#!/usr/bin/env bash
# Checks the twin's systemd unit, platform/posix/vireon.service: that
# systemd-analyze verifies it, that its exposure is 2.0 or less
# (systemd-analyze security --offline), and that the service completes a
# pass under the unit's fences.
#
#   bash scripts/check-unit.sh [VIREON]
#
# VIREON: the program to run (default build/vireon). Where systemd runs the
# machine, the pass runs as a transient unit with the unit's settings
# (systemd-run); elsewhere (a container) the same fences are set by hand, as
# root: a mount namespace in which every file system is read-only but the
# scenario's folder (made in /var/lib, removed at the end), private /tmp,
# /var/tmp and /dev, no home folders, no network, another user (nobody)
# without any capability and with no new privileges.
# The system-call filter and the address families are left to systemd: by
# hand they are not set, and the script says so.
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
(($# <= 1)) || refuse_argument "$0" "$2" "at most the program to run"
cd "$(dirname "$0")/.."
root=$PWD
vireon=$(realpath "${1:-build/vireon}")
unit=platform/posix/vireon.service
[[ -x $vireon ]] || { echo "check-unit: no program at $vireon (bash scripts/build.sh)" >&2; exit 1; }
command -v systemd-analyze >/dev/null || { echo "check-unit: systemd-analyze is missing (bash scripts/setup.sh test)" >&2; exit 1; }

work=$(mktemp -d)
scenario=
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
trap 'rm -rf "$work"; [[ -z $scenario ]] || "${sudo_cmd[@]}" rm -rf "$scenario"' EXIT

# verify looks for the program the unit starts: this build's stands in for
# the installed one.
sed "s|^ExecStart=/usr/local/bin/vireon|ExecStart=$vireon|" "$unit" >"$work/vireon.service"
systemd-analyze verify "$work/vireon.service"
echo "check-unit: systemd-analyze verify: no complaint"
if ! security=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1); then
  echo "check-unit: the unit's exposure is above 2.0; what it leaves open:" >&2
  grep -F '✗' <<<"$security" | sed 's/^/  | /' >&2
  grep -F 'Overall exposure' <<<"$security" | sed 's/^/  | /' >&2
  exit 1
fi
exposure=$(sed -n 's/.*Overall exposure level for vireon.service: \([0-9.]*\).*/\1/p' <<<"$security")
echo "check-unit: exposure $exposure (at most 2.0)"

# The unit's [Service] settings, the lines that fence it.
fences=()
while IFS= read -r line; do fences+=("--property=$line"); done < <(
  sed -n '/^\[Service\]/,/^\[/p' "$unit" | grep -E '^[A-Za-z]+=' |
    grep -vE '^(Type|ExecStart|User|Group|StateDirectory|StateDirectoryMode|Restart|RestartSec|TimeoutStopSec|KillSignal)=')

with_systemd=0
[[ -d /run/systemd/system ]] && command -v systemd-run >/dev/null && with_systemd=1
if [[ $with_systemd == 0 && $(id -u) != 0 ]]; then
  echo "check-unit: skipped the pass: fencing it by hand needs root, and systemd does not run this machine"
  exit 0
fi
# Outside /tmp, /var/tmp and the home folders, which the fences hide; the
# program is copied in, so that the service's user can reach it wherever the
# build lies.
scenario=$("${sudo_cmd[@]}" mktemp -d /var/lib/vireon-unit-check.XXXXXX)
"${sudo_cmd[@]}" mkdir -m 0700 "$scenario/state"
"${sudo_cmd[@]}" cp "$vireon" "$scenario/vireon"
"${sudo_cmd[@]}" "$vireon" board create "$scenario/board.txt" --chip D --part serial-a >/dev/null
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pellin\\Device0]\r\n"HVEnable"=dword:00000001\r\n"HVIndex"=dword:00000000\r\n' |
  "${sudo_cmd[@]}" tee "$scenario/state/registry.reg" >/dev/null
"${sudo_cmd[@]}" chmod 0755 "$scenario"
"${sudo_cmd[@]}" chown -R nobody:nogroup "$scenario/state" "$scenario/board.txt" "$scenario/board.bin"
service=("$scenario/vireon" service --state-dir "$scenario/state" --board "$scenario/board.txt" --log-to-stderr
  --virtual-time "2003-03-10 14:22:05.300" --until "2003-03-10 15:00:00.000")
log=$work/pass.log

if [[ $with_systemd == 1 ]]; then
  "${sudo_cmd[@]}" systemd-run --quiet --wait --pipe --collect --uid=nobody --gid=nogroup \
    --property=ReadWritePaths="$scenario" "${fences[@]}" "${service[@]}" >"$log" 2>&1 || true
  how="systemd-run with the unit's settings"
else
  # In the namespace: the scenario's folder a mount of its own, every other
  # one read-only, the private folders empty, /dev only its plain devices.
  fence='set -eu
    mount --make-rprivate /
    mount --bind "$1" "$1"
    for point in $(awk '\''{ print $5 }'\'' /proc/self/mountinfo | sort -u); do
      case $point in "$1"|"$1"/*) continue ;; esac
      mount -o remount,bind,ro "$point" 2>/dev/null || true
    done
    for private in /tmp /var/tmp; do mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$private"; done
    mount -t tmpfs -o mode=0755,nosuid tmpfs /dev
    mknod -m 0666 /dev/null c 1 3; mknod -m 0666 /dev/zero c 1 5; mknod -m 0666 /dev/full c 1 7
    mknod -m 0666 /dev/random c 1 8; mknod -m 0666 /dev/urandom c 1 9
    mount -o remount,ro /dev
    for home in /home /root /run/user; do if [ -d "$home" ]; then mount -t tmpfs -o ro,mode=0755 tmpfs "$home"; fi; done
    if touch /etc/.vireon-fence 2>/dev/null; then echo "check-unit: the system stayed writable" >&2; exit 1; fi
    shift
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs --bounding-set=-all \
      --inh-caps=-all --ambient-caps=-all "$@"'
  unshare --mount --net --ipc --uts --propagation private -- sh -c "$fence" fence "$scenario" "${service[@]}" \
    >"$log" 2>&1 || true
  how="fences set by hand (unshare, setpriv); the system-call filter and address families are not set"
fi
if ! grep -q "KTXVR: All sectors have been written" "$log"; then
  echo "check-unit: the pass did not complete under the unit's fences ($how):" >&2
  sed 's/^/  | /' "$log" >&2
  exit 1
fi
echo "check-unit: a pass of $(grep -c 'KTXVR: Refresh sector #' "$log") sectors completed under $how"
