#!/usr/bin/env bash
# Installs the Debian packages that the build needs, once: nothing happens when they are there.
# Usage: scripts/install-deps.sh build|test
set -euo pipefail

packages=(g++ cmake ninja-build)
if [ "${1:-build}" = test ]; then
  packages+=(googletest libgtest-dev libgmock-dev clang libclang-rt-14-dev clang-format git libssl-dev
    python3-xlrd gnumeric libgsf-bin)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
