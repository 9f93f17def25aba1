#!/usr/bin/env bash
# Installs what the Windows build and its tests need and is missing: the
# 32-bit mingw-w64 cross compiler, Wine with its 32-bit half, which needs
# i386 as a foreign architecture, and wixl and msitools for the installer
# package. Exits non-zero when they cannot be had.
set -uo pipefail

packages=(g++-mingw-w64-i686 wine wine32:i386 file wixl msitools)

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
((${#missing[@]})) || exit 0

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup-wine: adding i386 as a foreign architecture"
  "${sudo_cmd[@]}" dpkg --add-architecture i386 || exit 1
fi
echo "setup-wine: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -q || exit 1
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
