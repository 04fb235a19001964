#!/usr/bin/env bash
# Installs the Debian packages that the build needs, once: nothing happens when they are there.
# Usage: scripts/install-deps.sh build|test [PACKAGE...]   (the set, and these besides)
#        scripts/install-deps.sh --packages PACKAGE...       (what another script needs)
# A package of another architecture (wine32:i386) gets that architecture added first.
# With PELMORA_PLAN=1 it only says which packages it was asked for and which are missing.
set -euo pipefail

case "${1:-build}" in
  build) packages=(g++ cmake ninja-build pkgconf libcpp-httplib-dev libpq-dev libsystemd-dev libcurl4-openssl-dev) ;;
  test)
    packages=(g++ cmake ninja-build pkgconf libcpp-httplib-dev libpq-dev libsystemd-dev libcurl4-openssl-dev googletest libgtest-dev libgmock-dev
      clang libclang-rt-14-dev clang-format git libssl-dev python3-xlrd gnumeric libgsf-bin systemd
      prometheus postgresql-15 iproute2 libreoffice-calc-nogui ccache python3-aiosmtpd openssl nodejs)
    ;;
  --packages) packages=() ;;
  *)
    echo "usage: $0 build|test [PACKAGE...] | --packages PACKAGE..." >&2
    exit 2
    ;;
esac
[ $# -eq 0 ] || shift
# Each once, in the order asked.
declare -A seen=()
unique=()
for package in "${packages[@]}" "$@"; do
  [ -n "${seen[$package]:-}" ] || unique+=("$package")
  seen[$package]=1
done
packages=("${unique[@]}")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ "${PELMORA_PLAN:-}" = 1 ]; then
  echo "install-deps: ${packages[*]} (missing here: ${missing[*]:-none})"
elif [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  for package in "${missing[@]}"; do
    architecture=${package#*:}
    if [ "$architecture" != "$package" ] &&
      ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
      "${sudo_cmd[@]}" dpkg --add-architecture "$architecture"
    fi
  done
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
