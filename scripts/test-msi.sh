#!/usr/bin/env bash
# The Windows installer as an operator meets it, under Wine. scripts/build-packages.sh builds
# pelmora-VERSION-x86.msi (warnings as errors) twice, two products of the same version as
# any two builds are; then:
#   - its tables: version, files, folder, Start-menu shortcut, Add/Remove Programs data,
#     Pelmora.ini, tele.ini, tariff.ini and departments.ini never overwritten nor removed, the
#     last three with the rights of the folder (readable by Users, Local Service among them),
#     the Users group's rights on rec and log,
#     Pelmora.ini's rights (Administrators, SYSTEM and the installing account only),
#     the upgrade rules;
#   - msiexec /i /qn into a fresh 64-bit Wine prefix: the files in Program Files (x86)\Pelmora
#     (a 32-bit package on 64-bit Windows), byte for byte the built ones (tele.ini, tariff.ini
#     and departments.ini those of packaging/windows, which billing_tests holds to what the
#     server writes where they are missing), the Start-menu
#     shortcut, the uninstall entry with the version;
#   - the Start-menu shortcut starts Tarvolin.exe, which starts the installed Pelmora.exe;
#     the installed gatewaysim.exe sends it an enciphered call over loopback, filed under
#     the installed folder's rec tree;
#   - the second build installed over the first (an upgrade) replaces it in Add/Remove
#     Programs and keeps the operator's edited Pelmora.ini, tele.ini, tariff.ini and
#     departments.ini;
#   - the service Pelmora: installed to start at boot as Local Service, run by the service
#     manager (the stand-in started with net start where the 32-bit one cannot run), filing
#     the installed gatewaysim's call beside the launcher, which starts no second server;
#     net stop ends it with its stop line; the upgrade keeps it; uninstalling removes it;
#   - msiexec /x /qn removes the programs, the service, the shortcut and the entry, and keeps
#     rec, log, outbox and the four files the operator edits.
# Wine's service manager neither starts services at boot of a Windows nor applies recovery
# actions after a failure: the start type is checked in its registry, the recovery (restart
# after 60 s) in the package's tables.
# A kernel that runs no 32-bit code runs no 32-bit Windows program either: there the 64-bit
# build of the same sources (BUILD_TREE, e.g. build-windows/x86_64) stands in for the
# installed programs while they run, copied over them, and the installed ones are put back
# before the upgrade. Wine's Windows Installer does not apply permissions, so the rights on
# rec and log are checked in the package only.
# Everything that runs Wine runs in a network namespace of its own, so that the server's UDP
# port 1809 never meets another server on this machine.
#
# Usage: scripts/test-msi.sh BUILD_TREE
#        PELMORA_PLAN=1 scripts/test-msi.sh BUILD_TREE   (only says what it would install:
#        the Wine of BUILD_TREE's word size among it)
#   BUILD_TREE is the Windows build that Wine runs here: build-windows/x86_64 (its programs are
#   copied over the installed ones) or build-windows (32-bit; the installed programs run).
#   The package goes to build-ci-packages/ (as with scripts/test-packages.sh), the Wine prefix
#   and the logs to build-windows/msi-test/.
# Takes about a minute when the packages' build is there (scripts/test-packages.sh makes it),
# about two and a half from a clean checkout.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_TREE   (e.g. build-windows/x86_64)" >&2
  exit 2
fi
tree=$(cd "$1" && pwd)
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$self")/.."
packages_out=build-ci-packages
work=$PWD/build-windows/msi-test
version=$(sed -n 's/^project(Pelmora VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
# What the package installs, as the installed folder holds it.
installed_files=(Pelmora.exe Tarvolin.exe gatewaysim.exe Pelmora.ini tele.ini tariff.ini
  departments.ini guide.en.md guide.zh.md store.md store.zh.md CHANGELOG.md)
# The files the operator edits: installed where missing, kept on upgrade and uninstall.
kept_files=(Pelmora.ini tele.ini tariff.ini departments.ini)
# Those of them that the server writes where missing, shipped from packaging/windows.
default_files=(tele.ini tariff.ini departments.ini)
programs=(Pelmora.exe Tarvolin.exe gatewaysim.exe)
launcher_exe=$tree/launcher/app/Tarvolin.exe
# shellcheck source=scripts/machine-kind.sh
. scripts/machine-kind.sh
machine=$(pe_machine "$launcher_exe")
if [ "$machine" = unknown ]; then
  echo "$launcher_exe: no program for 32-bit or 64-bit x86 Windows (build the tree first)" >&2
  exit 1
fi

failures=0
ok() { echo "ok    $*"; }
fail() {
  echo "FAIL  $*"
  failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...: ok when the command succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

# --- Outside the namespace: packages, the two builds, their tables ------------------------
elapsed() { echo "$(($(date +%s) - start)) s"; }
if [ -z "${PELMORA_MSI_NETNS:-}" ]; then
  start=$(date +%s)
  # 64-bit Wine for the prefix and Windows Installer; the programs that run from the
  # installed folder are those of BUILD_TREE, under the Wine of their own word size.
  read -ra wine_for <<<"$(wine_packages "$machine")"
  scripts/install-deps.sh --packages wine wine64 "${wine_for[@]}" xvfb iproute2 util-linux \
    wixl msitools
  if planning; then
    PELMORA_WERROR=ON scripts/build-packages.sh --only msi "$packages_out"
    echo "test-msi: $tree ($machine) runs from the installed folder"
    exit 0
  fi
  rm -rf "$work"
  mkdir -p "$work"
  msi=$packages_out/pelmora-$version-x86.msi
  echo "== build the package twice (scripts/build-packages.sh --only msi)"
  PELMORA_WERROR=ON scripts/build-packages.sh --only msi "$packages_out" >"$work/build.log" 2>&1 || {
    cat "$work/build.log" >&2
    exit 1
  }
  cp "$msi" "$work/first.msi"
  # The built files under their installed names, to compare with the installed ones.
  cp -a "$packages_out/windows-i686/msi" "$work/built"
  PELMORA_WERROR=ON scripts/build-packages.sh --only msi "$packages_out" >>"$work/build.log" 2>&1 || {
    cat "$work/build.log" >&2
    exit 1
  }
  cp "$msi" "$work/second.msi"

  echo "== the package's tables (msiinfo)"
  # Run in $work: a table with binary data (Icon) is exported with a folder of its own.
  table() { (cd "$work" && msiinfo export first.msi "$1") | tr -d '\r' | tail -n +4; }
  # TABLE, then a line that the table must hold (tab-separated columns, a grep pattern).
  t=$'\t'
  while IFS='|' read -r name row; do
    check "$name holds: ${row//$t/ | }" grep -qx -- "$row" <(table "$name")
  done <<ROWS
Property|ProductName${t}Pelmora
Property|ProductVersion${t}${version//./\\.}
Property|Manufacturer${t}Pelmora
Property|ALLUSERS${t}1
Property|ARPPRODUCTICON${t}Tarvolin\.exe
Icon|Tarvolin\.exe${t}.*
Directory|INSTALLFOLDER${t}ProgramFilesFolder${t}Pelmora
Directory|RECFOLDER${t}INSTALLFOLDER${t}rec
Directory|LOGFOLDER${t}INSTALLFOLDER${t}log
Directory|OUTBOXFOLDER${t}INSTALLFOLDER${t}outbox
Shortcut|StartMenuTarvolin${t}ProgramMenuFolder${t}Pelmora${t}Launcher${t}\[#TarvolinExe\]${t}.*${t}INSTALLFOLDER${t}.*
Component|Configuration${t}.*${t}INSTALLFOLDER${t}144${t}${t}PelmoraIni
Component|SpecialNumbers${t}.*${t}INSTALLFOLDER${t}144${t}${t}TeleIni
Component|Tariff${t}.*${t}INSTALLFOLDER${t}144${t}${t}TariffIni
Component|Departments${t}.*${t}INSTALLFOLDER${t}144${t}${t}DepartmentsIni
Component|RecordsFolder${t}.*${t}RECFOLDER${t}16${t}${t}
Component|LogFolder${t}.*${t}LOGFOLDER${t}16${t}${t}
Component|OutboxFolder${t}.*${t}OUTBOXFOLDER${t}16${t}${t}
CreateFolder|RECFOLDER${t}RecordsFolder
CreateFolder|LOGFOLDER${t}LogFolder
CreateFolder|OUTBOXFOLDER${t}OutboxFolder
MsiLockPermissionsEx|RecordsFolderAccess${t}RECFOLDER${t}CreateFolder${t}D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)(A;OICI;0x1301bf;;;LS)${t}
MsiLockPermissionsEx|LogFolderAccess${t}LOGFOLDER${t}CreateFolder${t}D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)(A;OICI;0x1301bf;;;LS)${t}
MsiLockPermissionsEx|OutboxFolderAccess${t}OUTBOXFOLDER${t}CreateFolder${t}D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)(A;OICI;0x1301bf;;;LS)${t}
MsiLockPermissionsEx|ConfigurationAccess${t}PelmoraIni${t}File${t}D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;\[UserSID\])(A;;FR;;;LS)${t}
ServiceInstall|PelmoraService${t}Pelmora${t}Pelmora${t}16${t}2${t}1${t}${t}${t}NT AUTHORITY\\\\LocalService${t}${t}${t}Server${t}.*
ServiceControl|PelmoraService${t}Pelmora${t}163${t}${t}1${t}Server
MsiServiceConfigFailureActions|PelmoraRestart${t}Pelmora${t}1${t}86400${t}${t}${t}1\[~\]1\[~\]1${t}60000\[~\]60000\[~\]60000${t}Server
MsiServiceConfig|PelmoraRestartOnFailure${t}Pelmora${t}1${t}4${t}1${t}Server
InstallExecuteSequence|MsiConfigureServices${t}VersionNT >= 600${t}5850
Upgrade|{4A59D02E-F751-45CA-B861-BDB788CC9196}${t}${version//./\\.}${t}${t}${t}2${t}${t}NEWERVERSIONFOUND
Upgrade|{4A59D02E-F751-45CA-B861-BDB788CC9196}${t}0\.0\.0${t}${t}${t}256${t}${t}INSTALLEDVERSIONFOUND
LaunchCondition|NOT NEWERVERSIONFOUND${t}.*
ROWS
  # Each installed file once, each in a component of its own; the programs' components are
  # plain (attributes 0), so that uninstalling removes them.
  check "File lists exactly the installed files" \
    [ "$(table File | cut -f3 | sort | tr '\n' ' ')" = "$(printf '%s\n' "${installed_files[@]}" | sort | tr '\n' ' ')" ]
  for program in "${programs[@]}"; do
    size=$(stat -c %s "$work/built/$program")
    check "$program: its built size, in a component removed on uninstall" \
      grep -qxE "[A-Za-z]+Exe${t}([A-Za-z]+)${t}${program//./\\.}${t}${size}${t}.*" <(table File)
  done
  check "no component but the edited files', rec's, log's and outbox's is kept or left alone" \
    [ "$(table Component | awk -F"$t" '$4 != 0 {print $1}' | sort | tr '\n' ' ')" = \
    "Configuration Departments LogFolder OutboxFolder RecordsFolder SpecialNumbers Tariff " ]
  # Not secret, so no lock of their own: they inherit the folder's rights from Program Files,
  # where Users may read (the tokens of Local Service hold Users).
  locked=$(table MsiLockPermissionsEx | cut -f2 | grep -xE 'TeleIni|TariffIni|DepartmentsIni' || true)
  check "tele.ini, tariff.ini and departments.ini keep the rights they inherit" [ -z "$locked" ]
  # Windows Installer 5 refuses a package with both kinds of permission table.
  check "no LockPermissions table beside MsiLockPermissionsEx" \
    bash -c "! msiinfo tables '$work/first.msi' | grep -qx LockPermissions"
  sequence() { table InstallExecuteSequence | awk -F"$t" -v a="$1" '$1 == a {print $3}'; }
  check "the service is installed, configured for recovery, then started" \
    [ "$(sequence InstallServices)" -lt "$(sequence MsiConfigureServices)" -a \
    "$(sequence MsiConfigureServices)" -lt "$(sequence StartServices)" ]
  check "it is stopped and deleted before the files go" \
    [ "$(sequence StopServices)" -lt "$(sequence DeleteServices)" -a \
    "$(sequence DeleteServices)" -lt "$(sequence RemoveFiles)" ]
  check "an older or equal version is removed after InstallValidate, before anything is installed" \
    [ "$(sequence InstallValidate)" -lt "$(sequence RemoveExistingProducts)" -a \
    "$(sequence RemoveExistingProducts)" -lt "$(sequence InstallInitialize)" ]
  check "the summary names a 32-bit package (Intel)" \
    grep -q '^Template: Intel;' <(msiinfo suminfo "$work/first.msi")
  product_code() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }
  first_code=$(product_code "$work/first.msi")
  second_code=$(product_code "$work/second.msi")
  check "each build is a product of its own" [ -n "$first_code" -a "$first_code" != "$second_code" ]
  echo "   $(elapsed)"
  [ "$failures" -eq 0 ] || {
    echo "== $failures failed" >&2
    exit 1
  }

  if [ "$machine" = x86_64 ]; then
    # This kernel runs no 32-bit program: the package's start of the 32-bit service fails,
    # and Wine's Windows Installer then undoes the whole installation. The packages that Wine
    # installs here leave that start out (it is in ServiceControl, checked above), and the
    # 64-bit stand-in is started with net start instead.
    for package in first second; do
      msibuild "$work/$package.msi" -q "DELETE FROM InstallExecuteSequence WHERE Action = 'StartServices'"
    done
  fi

  unshare_cmd=(unshare -n)
  [ "$(id -u)" -eq 0 ] || unshare_cmd=(unshare -r -n)
  exec env PELMORA_MSI_NETNS=1 PELMORA_MSI_START=$start PELMORA_MSI_FIRST="$first_code" \
    PELMORA_MSI_SECOND="$second_code" "${unshare_cmd[@]}" \
    bash -c 'ip link set lo up && exec "$0" "$@"' "$self" "$tree"
fi

# --- Inside the namespace: Wine ----------------------------------------------------------
start=$PELMORA_MSI_START
first_code=$PELMORA_MSI_FIRST
second_code=$PELMORA_MSI_SECOND
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
# The programs that stand in for the installed ones: the 64-bit build, by the machine of
# the launcher's PE header.
if [ "$machine" = x86_64 ]; then
  stand_in=yes
  wine=$wine64
else
  stand_in=no
  wine=$(command -v wine)
fi
export WINEPREFIX=$work/wine WINEARCH=win64 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset WAYLAND_DISPLAY

xvfb_pid=
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# wait_until SECONDS COMMAND...: runs the command every 0.25 s until it succeeds.
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.25
  done
}
# msiexec ARGS... LOG: Windows Installer without a user interface, its verbose log in LOG.
msiexec() {
  local log=${*: -1}
  "$wine64" msiexec "${@:1:$#-1}" /qn /l*v "$(windows_path "$log")" </dev/null >/dev/null 2>&1
}
windows_path() { "$wine64" winepath -w "$1" </dev/null 2>/dev/null | tr -d '\r'; }
unix_path() { "$wine64" winepath -u "$1" </dev/null 2>/dev/null | tr -d '\r'; }
uninstall_key() { # the Add/Remove Programs entry of a 32-bit product
  echo "HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1"
}
uninstall_value() { # uninstall_value PRODUCT_CODE NAME: its data, or nothing
  "$wine64" reg query "$(uninstall_key "$1")" /v "$2" </dev/null 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
listed() { "$wine64" reg query "$(uninstall_key "$1")" </dev/null >/dev/null 2>&1; }
not_listed() { ! listed "$1"; }
# running TEXT: a process's command line holds TEXT (ps shows a Wine program's Windows one).
running() {
  ps -eo args >"$work/ps.out"
  grep -qF -- "$1" "$work/ps.out"
}
log_has() { cat "$folder"/log/*.log 2>/dev/null | grep -qF -- "$1"; }
last_log_line() { cat "$folder"/log/*.log 2>/dev/null | tr -d '\r' | tail -n 1; }
stop_line_last() { [[ "$(last_log_line)" == *"Pelmora stop "* ]]; }
not_running() { ! running "$1"; }
# The service Pelmora as the prefix's service manager holds it.
service_key='HKLM\System\CurrentControlSet\Services\Pelmora'
service_value() { # service_value NAME: its data in the service's registry key, or nothing
  "$wine64" reg query "$service_key" /v "$1" </dev/null 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
service_state() {
  "$wine64" sc query Pelmora </dev/null 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *STATE *: *[0-9]* *//p'
}
service_is() { [ "$(service_state)" = "$1" ]; }
service_gone() { ! "$wine64" reg query "$service_key" </dev/null >/dev/null 2>&1; }

echo "== display and a fresh 64-bit Wine prefix"
rm -rf "$WINEPREFIX"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_until 10 test -s "$work/display"
DISPLAY=":$(cat "$work/display")"
export DISPLAY
"$wine64" wineboot -i </dev/null >/dev/null 2>&1
"$wineserver" -w
# Kept running, so that each program starts in a fraction of a second; the prefix's services
# start here and hold on to no test's output.
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine64" wineboot </dev/null >/dev/null 2>&1
folder=$WINEPREFIX/drive_c/Program\ Files\ \(x86\)/Pelmora
windows_folder='C:\Program Files (x86)\Pelmora'
echo "   $(elapsed)"

echo "== msiexec /i first.msi /qn"
check "msiexec installs the package" msiexec /i "$(windows_path "$work/first.msi")" "$work/install.log"
for file in "${installed_files[@]}"; do
  check "Program Files (x86)\\Pelmora\\$file is the built one" cmp -s "$work/built/$file" "$folder/$file"
done
for file in "${default_files[@]}"; do
  check "... $file is the server's own (packaging/windows/$file)" \
    cmp -s "packaging/windows/$file" "$folder/$file"
done
check "rec, log and outbox are there" test -d "$folder/rec" -a -d "$folder/log" -a -d "$folder/outbox"
check "nothing in the 64-bit Program Files" test ! -e "$WINEPREFIX/drive_c/Program Files/Pelmora"
# Wine resolves ProgramMenuFolder to the user's Start menu even for a per-machine package
# (Windows to the one of all users): the shortcut is looked for where the log says.
menu=$(sed -n 's/^Property(S): ProgramMenuFolder = //p' "$work/install.log" | tr -d '\r' | head -n 1)
shortcut=$(unix_path "${menu}Pelmora.lnk")
check "the Start-menu shortcut Pelmora.lnk is in ${menu:-(no ProgramMenuFolder in the log)}" \
  test -n "$menu" -a -f "$shortcut"
check "the shortcut leads to the installed Tarvolin.exe" \
  grep -qaF "$windows_folder\\Tarvolin.exe" "$shortcut"
check "Add/Remove Programs lists Pelmora $version" [ "$(uninstall_value "$first_code" DisplayVersion)" = "$version" ]
check "... named Pelmora, by Pelmora" \
  [ "$(uninstall_value "$first_code" DisplayName)/$(uninstall_value "$first_code" Publisher)" = Pelmora/Pelmora ]
check "... removed by msiexec /X" grep -qiF "/X$first_code" <(uninstall_value "$first_code" UninstallString)

echo "== the service Pelmora, installed by the package"
check "the service is there, to start at boot (2), as Local Service" \
  [ "$(service_value Start)/$(service_value ObjectName)" = "0x2/NT AUTHORITY\\LocalService" ]
check "... running the installed Pelmora.exe" \
  [ "$(service_value ImagePath | tr -d '"')" = "$windows_folder\\Pelmora.exe" ]
echo "== the installed launcher starts the installed server"
mkdir -p "$work/installed"
if [ "$stand_in" = yes ]; then
  echo "   this kernel runs no 32-bit code: the 64-bit build of the same programs is copied over"
  echo "   the installed ones while they run (from $tree)"
  for program in "${programs[@]}"; do cp "$folder/$program" "$work/installed/"; done
  cp "$tree/server/Pelmora.exe" "$tree/launcher/app/Tarvolin.exe" \
    "$tree/tools/gatewaysim/gatewaysim.exe" "$folder/"
fi
if [ "$stand_in" = yes ]; then
  # The package did not start the 32-bit service here; the stand-in is started instead.
  "$wine64" net start Pelmora </dev/null >"$work/net-start.out" 2>&1 || true
fi
check "the service manager runs the service" wait_until 20 service_is RUNNING
check "the service has written its start lines into the installed folder's log" \
  wait_until 20 log_has "encrypt:1 areacode:0755"
# As the operator does: the Start-menu shortcut, opened by the shell. With the service
# there, the launcher watches the service and starts no server of its own.
"$wine" start "$(windows_path "$shortcut")" </dev/null >"$work/start.out" 2>&1 || true
check "Tarvolin.exe runs from the installed folder" \
  wait_until 20 running "$windows_folder\\Tarvolin.exe"
check "it has started the installed Pelmora.exe" \
  wait_until 20 running "$windows_folder\\Pelmora.exe"
check "the server has written its start lines into the installed folder's log" \
  wait_until 20 log_has "encrypt:1 areacode:0755"
key=$(sed -n 's/^CRYPTKEY=//p' "$folder/Pelmora.ini" | tr -d '\r')
answered=no
for _ in $(seq 20); do
  if "$wine" "$folder/gatewaysim.exe" --timeout-ms 500 --retries 1 --quiet --key "$key" \
    --generate 1 --segments 2 </dev/null >"$work/gatewaysim.out" 2>&1; then
    answered=yes
    break
  fi
  sleep 1
done
check "the installed gatewaysim.exe is answered: $(tr -d '\r' <"$work/gatewaysim.out" | tail -n 1)" \
  [ "$answered" = yes ]
day_file=$(find "$folder/rec" -path '*/02-00-00-00-*/new/CDR_*.txt' -size +0 2>/dev/null | head -n 1)
check "the call is filed under the installed folder's rec tree${day_file:+: ${day_file#"$folder/"}}" \
  test -n "$day_file"
ps -eo args >"$work/ps.out"
check "one server only: the service" [ "$(grep -cF "$windows_folder\\Pelmora.exe" "$work/ps.out")" -eq 1 ]
"$wine64" net stop Pelmora </dev/null >"$work/net-stop.out" 2>&1 || true
check "net stop stops the service" wait_until 30 service_is STOPPED
check "... cleanly: the stop line is the log's last" wait_until 10 stop_line_last
echo "      $(last_log_line)"
# Ending the prefix's processes ends the launcher and the server.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
if [ "$stand_in" = yes ]; then
  for program in "${programs[@]}"; do cp "$work/installed/$program" "$folder/"; done
fi
"$wineserver" -p </dev/null >/dev/null 2>&1

echo "== msiexec /i second.msi /qn: a later build over the first, the operator's files edited"
sed -i 's/^AREACODE=0755/AREACODE=0371/' "$folder/Pelmora.ini"
mkdir -p "$work/edited"
printf '95588\r\n' >>"$folder/tele.ini"
printf '[\xb2\xc6\xce\xf1\xb2\xbf]\r\n8010-8019\r\n' >>"$folder/departments.ini" # [财务部]
sed -i 's/^version = example-1/version = 2024-07/' "$folder/tariff.ini"
for file in "${kept_files[@]}"; do
  cp "$folder/$file" "$work/edited/"
  if cmp -s "$work/built/$file" "$work/edited/$file"; then fail "$file: the edit changed nothing"; fi
done
check "msiexec installs the second build" msiexec /i "$(windows_path "$work/second.msi")" "$work/upgrade.log"
for file in "${kept_files[@]}"; do
  check "the operator's $file is kept as edited" cmp -s "$work/edited/$file" "$folder/$file"
done
check "the first build is gone from Add/Remove Programs" not_listed "$first_code"
check "the second one is listed with $version" [ "$(uninstall_value "$second_code" DisplayVersion)" = "$version" ]
for program in "${programs[@]}"; do
  check "$program is the built one" cmp -s "$work/built/$program" "$folder/$program"
done
check "the records stay" test -f "$day_file"
check "the upgrade keeps the service" \
  [ "$(service_value ImagePath | tr -d '"')" = "$windows_folder\\Pelmora.exe" ]
if [ "$stand_in" = no ]; then
  check "... and the package has started it again" wait_until 20 service_is RUNNING
fi

echo "== msiexec /x second.msi /qn"
check "msiexec uninstalls the package" msiexec /x "$(windows_path "$work/second.msi")" "$work/uninstall.log"
for file in "${installed_files[@]}"; do
  [[ " ${kept_files[*]} " == *" $file "* ]] && continue
  check "$file is removed" test ! -e "$folder/$file"
done
check "the shortcut is removed" test ! -e "$shortcut"
check "the service is removed" wait_until 10 service_gone
check "... and stopped: no Pelmora.exe runs" not_running "$windows_folder\\Pelmora.exe"
check "Add/Remove Programs no longer lists it" not_listed "$second_code"
for file in "${kept_files[@]}"; do
  check "$file stays, as edited" cmp -s "$work/edited/$file" "$folder/$file"
done
check "the filed call stays in rec" test -f "$day_file"
check "the event log stays in log" bash -c "ls '$folder'/log/*.log >/dev/null 2>&1"
check "the outbox folder stays" test -d "$folder/outbox"

echo "== $(elapsed), $failures failed"
[ "$failures" -eq 0 ]
