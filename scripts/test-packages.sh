#!/usr/bin/env bash
# The Debian package as an administrator meets it: scripts/build-packages.sh builds it (with
# warnings as errors) and lintian checks it; dpkg -i installs it on this machine; the files,
# the account, the modes and the unit are checked; the server is started by the unit's
# ExecStart line as the service's account, in a network namespace of its own, gets one
# enciphered call from the installed gatewaysim and files it under /var/lib/pelmora; then
# dpkg --purge must leave nothing of the package behind. Needs root; an earlier run's
# leftover installation is purged first, and this run's on any failure. The same command
# builds the Windows installer too, which scripts/test-msi.sh tests under Wine.
# Usage: scripts/test-packages.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || {
  echo "test-packages: needs root (it installs the package)" >&2
  exit 1
}
scripts/install-deps.sh --packages iproute2 util-linux systemd
out=build-ci-packages
work=$(mktemp -d /tmp/pelmora-packages.XXXXXX)
version=$(sed -n 's/^project(Pelmora VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)

# dpkg may be busy with another installation on this machine; wait a while for it.
dpkg_run() {
  for _ in $(seq 60); do
    if dpkg "$@" >"$work/dpkg.out" 2>&1; then return 0; fi
    grep -q "lock" "$work/dpkg.out" || break
    sleep 5
  done
  cat "$work/dpkg.out" >&2
  return 1
}
purge_package() {
  if dpkg-query -W -f='${db:Status-Status}' pelmora 2>/dev/null | grep -qv '^not-installed$'; then
    dpkg_run --purge pelmora
  fi
}
cleanup() {
  purge_package || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package: $*" >&2
  exit 1
}
# Every path of the system that names the package's programs; what purge leaves is compared
# with what was there before the installation.
package_paths() {
  find /etc /usr /var/lib \( -name '*pelmora*' -o -name '*gatewaysim*' \) 2>/dev/null | sort
}

purge_package
PELMORA_WERROR=ON scripts/build-packages.sh "$out"
deb=$(ls "$out"/pelmora_"$version"_*.deb)
package_paths >"$work/before"

echo "== package: install"
dpkg_run -i "$deb"
[ "$(dpkg-query -W -f='${Version}' pelmora)" = "$version" ] || fail "not version $version"
[ "$(/usr/sbin/pelmora --version)" = "pelmora $version" ] || fail "pelmora --version"
[ "$(/usr/bin/gatewaysim --version)" = "gatewaysim $version" ] || fail "gatewaysim --version"
zcat /usr/share/doc/pelmora/changelog.gz | grep -qx "## $version" || fail "changelog lacks $version"
# The operator's guide, when the tree has one (large files come compressed).
for guide in docs/*; do
  [ -e "$guide" ] || continue
  name=/usr/share/doc/pelmora/$(basename "$guide")
  [ -e "$name" ] || [ -e "$name.gz" ] || fail "$guide is not installed as $name"
done
for page in /usr/share/man/man8/pelmora.8.gz /usr/share/man/man1/gatewaysim.1.gz; do
  [ -e "$page" ] || fail "no manual page $page"
done

IFS=: read -r _ _ _ _ _ home shell < <(getent passwd pelmora) || fail "no account pelmora"
[ "$home" = /var/lib/pelmora ] || fail "the account's home is $home"
[ "$shell" = /usr/sbin/nologin ] || fail "the account's shell is $shell"
getent group pelmora >/dev/null || fail "no group pelmora"
expect_stat() { # PATH "MODE OWNER:GROUP"
  local got
  got=$(stat -c '%a %U:%G' "$1") || fail "$1 is missing"
  [ "$got" = "$2" ] || fail "$1 is $got, not $2"
}
expect_stat /etc/pelmora/Pelmora.ini "600 pelmora:pelmora"
expect_stat /var/lib/pelmora "750 pelmora:pelmora"
[ "$(readlink /var/lib/pelmora/Pelmora.ini)" = /etc/pelmora/Pelmora.ini ] ||
  fail "/var/lib/pelmora/Pelmora.ini does not lead to /etc/pelmora/Pelmora.ini"
dpkg-query -W -f='${Conffiles}' pelmora | grep -q ' /etc/pelmora/Pelmora.ini ' ||
  fail "Pelmora.ini is not a conffile"

unit=/lib/systemd/system/pelmora.service
said=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze: $said"
[ -z "$said" ] || fail "systemd-analyze: $said"
for setting in User=pelmora Group=pelmora UMask=0027 NoNewPrivileges=yes ProtectSystem=strict \
  ReadWritePaths=/var/lib/pelmora PrivateTmp=yes LimitCORE=0 Restart=always Type=notify \
  WatchdogSec=30s; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
# Type=notify: the server speaks to systemd through libsystemd, which the package depends on.
dpkg-query -W -f='${Depends}' pelmora | grep -q 'libsystemd0' || fail "no dependency on libsystemd0"
[ "$(readlink /etc/systemd/system/multi-user.target.wants/pelmora.service)" = "$unit" ] ||
  fail "the unit is not enabled"

# An upgrade (here the same version again) keeps the administrator's configuration.
echo "AREACODE=0371" >>/etc/pelmora/Pelmora.ini
dpkg_run -i "$deb"
grep -qx "AREACODE=0371" /etc/pelmora/Pelmora.ini || fail "reinstalling replaced Pelmora.ini"
expect_stat /etc/pelmora/Pelmora.ini "600 pelmora:pelmora"

echo "== package: the installed server files an enciphered call"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
key=$(sed -n 's/^CRYPTKEY=//p' /etc/pelmora/Pelmora.ini | tr -d '\r')
[ -n "$key" ] || fail "the installed Pelmora.ini has no passphrase"
# Inside the namespace: the server as the unit starts it, the simulator until it is
# answered (the server may still be binding), then the server is stopped.
cat >"$work/serve.sh" <<'SERVE'
set -u
ip link set lo up
umask 0027
setpriv --reuid=pelmora --regid=pelmora --init-groups --no-new-privs $1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT
for _ in $(seq 30); do
  kill -0 $server 2>/dev/null || { echo "the server ended" >&2; exit 1; }
  if /usr/bin/gatewaysim --timeout-ms 500 --retries 1 --quiet --key "$2" --generate 1 \
    --segments 2; then
    exit 0
  fi
  sleep 1
done
exit 1
SERVE
summary=$(unshare -n bash "$work/serve.sh" "$exec_start" "$key") || fail "no answer: $summary"
[[ "$summary" == *"acknowledged 1 "* ]] || fail "gatewaysim: $summary"
device=$(find /var/lib/pelmora/rec -mindepth 1 -maxdepth 1 -name '02-00-00-00-*' | head -1)
[ -n "$device" ] || fail "no device folder under /var/lib/pelmora/rec"
day_file=$(find "$device/new" -name 'CDR_*.txt' -size +0 | head -1)
[ -n "$day_file" ] || fail "no combined record in $device/new"
expect_stat "$day_file" "640 pelmora:pelmora"
grep -qs "Pelmora startup 2.0.0.10" /var/lib/pelmora/log/*.log || fail "no start line in the log"
! grep -qs "can be read by other accounts" /var/lib/pelmora/log/*.log ||
  fail "the server finds its installed Pelmora.ini readable by other accounts"

echo "== package: purge"
dpkg_run --purge pelmora
package_paths >"$work/after"
diff "$work/before" "$work/after" >&2 || fail "purge left the paths above behind"
echo "The package builds, installs, serves from /var/lib/pelmora and purges cleanly."
