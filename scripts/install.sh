#!/usr/bin/env bash
# Installs the Linux twin: builds build-release/vireon (scripts/build.sh
# --demo) and puts the program in /usr/local/bin/vireon and the systemd unit
# in /usr/local/lib/systemd/system/vireon.service, which runs that program
# as the system user vireon (made here from
# /usr/local/lib/sysusers.d/vireon.conf) with the state folder /var/lib/vireon,
# the manual as /usr/local/share/man/man1/vireon.1 and the bash completion in
# /usr/local/share/bash-completion/completions/vireon.
#   bash scripts/install.sh
# As root (or with sudo). With DESTDIR set, the files go below that folder
# instead (for packaging) and systemd is left alone.
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$0" "$@"
(($# == 0)) || refuse_argument "$0" "$1" "no arguments"
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo manual
echo "install: building build-release/vireon (build output in build-release/install.log)"
mkdir -p build-release
if ! bash scripts/build.sh --demo >build-release/install.log 2>&1; then
  echo "install: the build failed; the end of build-release/install.log:" >&2
  tail -n 30 build-release/install.log | sed 's/^/  | /' >&2
  exit 1
fi
sudo_cmd=()
[[ $(id -u) -ne 0 && -z ${DESTDIR:-} ]] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" cmake --install build-release --prefix /usr/local | sed 's/^-- /install: /'
if [[ -z ${DESTDIR:-} ]] && ! id vireon >/dev/null 2>&1; then
  if command -v systemd-sysusers >/dev/null; then
    "${sudo_cmd[@]}" systemd-sysusers /usr/local/lib/sysusers.d/vireon.conf
  else
    "${sudo_cmd[@]}" useradd --system --home-dir /var/lib/vireon --no-create-home --shell /usr/sbin/nologin vireon
  fi
  echo "install: the service's user vireon is made"
fi
if [[ -z ${DESTDIR:-} && -d /run/systemd/system ]]; then
  "${sudo_cmd[@]}" systemctl daemon-reload
  echo "install: systemd knows vireon.service; 'systemctl enable --now vireon' starts it (man vireon)"
fi
