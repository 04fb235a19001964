#!/usr/bin/env bash
# Builds the Windows programs (32-bit Pelmora.exe and gatewaysim.exe, MinGW-w64) and tests
# them under Wine in a private prefix with the code pages of a Chinese Windows (ANSI and
# OEM 936): the unit tests through CTest, then the end-to-end tests driven from Linux,
# including a byte-for-byte comparison with the Linux server's files, the launcher on a
# display of its own (scripts/test-launcher.sh) and the Windows installer
# (scripts/test-msi.sh).
#
# A kernel without 32-bit support (booted with ia32_emulation=off) runs no 32-bit program,
# Wine's included. There the same sources are also built for 64-bit Windows and that build
# is what runs under Wine; the 32-bit programs are still built and checked, and run under
# emulation by scripts/test-i686.sh. Where the kernel runs 32-bit code, 32-bit Wine runs the
# 32-bit programs themselves (scripts/machine-kind.sh asks the kernel).
#
# Usage: scripts/test-windows.sh   (everything goes to build-windows/)
#        PELMORA_PLAN=1 scripts/test-windows.sh   only says what it would install and run;
#        PELMORA_FORCE_32BIT=yes|no takes that answer for the kernel (scripts/machine-kind.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
out=build-windows
mkdir -p "$out"
out_abs=$(cd "$out" && pwd)
# shellcheck source=scripts/machine-kind.sh
. scripts/machine-kind.sh
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# The host build and GoogleTest's sources (installed with the test set), the i686 compilers
# always, and the Wine and the compilers of the build that Wine runs here.
packages=(g++-mingw-w64-i686-posix locales xvfb)
if runs_32bit_code; then
  native32=yes
  read -ra wine_for <<<"$(wine_packages i386)"
else
  native32=no
  read -ra wine_for <<<"$(wine_packages x86_64)"
  packages+=(g++-mingw-w64-x86-64-posix)
fi
scripts/install-deps.sh test "${packages[@]}" "${wine_for[@]}"

# Debian's "wine" picks the 32-bit loader whenever it is installed, so name the loader.
if [ "$native32" = yes ]; then
  wine_loader=$(command -v wine || echo /usr/bin/wine)
  wine_arch=win32
  tested="$out"
else
  wine_loader=/usr/lib/wine/wine64
  wine_arch=win64
  tested="$out/x86_64"
fi
wine_server=/usr/lib/wine/wineserver64
[ -x "$wine_server" ] || wine_server=/usr/lib/wine/wineserver32

libpq_triplets=(i686-w64-mingw32)
[ "$native32" = yes ] || libpq_triplets+=(x86_64-w64-mingw32)
if planning; then
  scripts/build-libpq-mingw.sh "${libpq_triplets[@]}"
  scripts/build-libcurl-mingw.sh "${libpq_triplets[@]}"
  echo "test-windows: this kernel runs 32-bit code: $native32"
  echo "test-windows: build build-windows (i686)$([ "$native32" = yes ] || echo ", $tested (x86_64)")"
  echo "test-windows: unit and end-to-end tests, page, forwarding, desktop: $tested under $wine_loader ($wine_arch)"
  echo "test-windows: then scripts/test-launcher.sh $tested and scripts/test-msi.sh $tested"
  exit 0
fi

# Wine takes a Chinese Windows' code pages from LC_ALL=zh_CN.UTF-8 by its name alone, but it
# reads Linux file names with the C library's locale: without that one, a folder name in
# Chinese cannot be opened.
if ! locale -a | grep -ix "zh_CN.utf8" >/dev/null; then
  echo "Making the zh_CN.UTF-8 locale"
  "${sudo_cmd[@]}" localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
fi

echo "== libpq and libcurl for MinGW (built once per machine, then reused) ($((SECONDS - start)) s)"
scripts/build-libpq-mingw.sh "${libpq_triplets[@]}"
scripts/build-libcurl-mingw.sh "${libpq_triplets[@]}"

echo "== build for Windows (i686) ($((SECONDS - start)) s)"
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_WINE="$wine_loader" -DPELMORA_WERROR=ON >/dev/null
cmake --build "$out"
objdump=i686-w64-mingw32-objdump
"$objdump" -f "$out/server/Pelmora.exe" | grep "file format pei-i386" >/dev/null
"$objdump" -p "$out/server/Pelmora.exe" | grep "Subsystem.*(Windows GUI)" >/dev/null
"$objdump" -p "$out/tools/gatewaysim/gatewaysim.exe" | grep "Subsystem.*(Windows CUI)" >/dev/null
echo "Pelmora.exe: 32-bit, no console; gatewaysim.exe: 32-bit console program"
# Every program's file properties carry the project's version.
version=$(sed -n 's/^project(Pelmora VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
for program in server/Pelmora.exe tools/gatewaysim/gatewaysim.exe launcher/app/Tarvolin.exe; do
  i686-w64-mingw32-windres -i "$out/$program" -O rc |
    grep "\"ProductVersion\", \"$version\"" >/dev/null || {
    echo "$program: its file properties lack version $version" >&2
    exit 1
  }
done
# Each program names Vista (6.0) as the oldest Windows it runs on and may use 4 GiB of
# address space on a 64-bit Windows.
for program in server/Pelmora.exe tools/gatewaysim/gatewaysim.exe launcher/app/Tarvolin.exe; do
  headers=$("$objdump" -p "$out/$program")
  for field in 'MajorSubsystemVersion\s+6$' 'MinorSubsystemVersion\s+0$' 'large address aware$'; do
    if ! grep -Eq "$field" <<<"$headers"; then
      echo "$program: no \"$field\" in its headers" >&2
      exit 1
    fi
  done
done
# Pelmora.exe's manifest: the rights of whoever starts it (no VirtualStore), Windows 10 and
# 11 among the versions it was made for.
manifest=$(i686-w64-mingw32-windres --input-format=coff -i "$out/server/Pelmora.exe" -O rc)
for text in 'level=""asInvoker""' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
  if ! grep -qF "$text" <<<"$manifest"; then
    echo "Pelmora.exe: its manifest lacks $text" >&2
    exit 1
  fi
done
echo "all three: subsystem version 6.0, large address aware; Pelmora.exe: manifest asInvoker"
if [ "$native32" = no ]; then
  echo "== build for Windows (x86_64): this kernel runs no 32-bit code, so Wine runs this one"
  cmake -S . -B "$tested" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_WINE="$wine_loader" -DPELMORA_WERROR=ON >/dev/null
  cmake --build "$tested"
fi

echo "== build the Linux side of the end-to-end tests ($((SECONDS - start)) s)"
# The test command hands over its own build of this configuration (PELMORA_HOST_BUILD=build),
# so that it is not built twice.
host=${PELMORA_HOST_BUILD:-$out/host}
[ -f "$host/CMakeCache.txt" ] ||
  cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_WERROR=ON >/dev/null
cmake --build "$host" --target e2e_tests pelmora gatewaysim
host_abs=$(cd "$host" && pwd)

echo "== Wine prefix ($wine_arch) ($((SECONDS - start)) s)"
export WINEPREFIX="$out_abs/wine" WINEARCH=$wine_arch WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
stop_wine() { "$wine_server" -k 2>/dev/null || true; }
trap stop_wine EXIT
stop_wine
rm -rf "$WINEPREFIX"
"$wine_loader" wineboot -i >/dev/null 2>&1
"$wine_server" -w
# Kept running for the tests: each program then starts in a fraction of a second. The
# prefix's services start with the first program and stay: they must not hold on to the
# output of a test, so they start here.
"$wine_server" -p
"$wine_loader" wineboot </dev/null >/dev/null 2>&1

echo "== unit tests under Wine ($((SECONDS - start)) s)"
# A test program under Wine now and then ends at once without a word of output (Wine failed
# to start it); such a test runs once more. A test that fails in earnest fails twice.
ctest --test-dir "$tested" --output-on-failure -j2 --repeat until-pass:2

echo "== pelmora --report: the Windows build's report is the Linux build's ($((SECONDS - start)) s)"
# The guides' worked month, reported by the Linux build and by Pelmora.exe run from its own
# folder as an operator runs it: the same summary, and the same files byte for byte.
cmake --build "$host" --target billing_worked_month
report_test="$out_abs/report-test"
rm -rf "$report_test"
"$host/tests/billing_worked_month" "$report_test/linux"
cp -R "$report_test/linux" "$report_test/windows"
cp "$tested/server/Pelmora.exe" "$report_test/windows/"
"$host/server/pelmora" --report 2024-07 --folder "$report_test/linux" >"$report_test/linux.out"
(cd "$report_test/windows" &&
  LC_ALL=zh_CN.UTF-8 "$wine_loader" Pelmora.exe --report 2024-07 >"$report_test/windows.out")
# The summary names the report's path, which differs; the figures after it may not.
linux_summary=$(sed 's/.*\.xls: //' "$report_test/linux.out")
windows_summary=$(tr -d '\r' <"$report_test/windows.out" | sed 's/.*\.xls: //')
if [ -z "$linux_summary" ] || [ "$linux_summary" != "$windows_summary" ]; then
  echo "pelmora --report: Linux says '$linux_summary', Windows '$windows_summary'" >&2
  exit 1
fi
for file in .xls -departments.csv -extensions.csv -call-types.csv -top-calls.csv -calls.csv; do
  cmp "$report_test/linux/reports/2024-07$file" "$report_test/windows/reports/2024-07$file"
done
echo "the month's report: $(cat "$report_test/linux.out")"

echo "== end-to-end tests of the Windows build under Wine ($((SECONDS - start)) s)"
# Left out: three fault tests that expect Linux's error texts and paths in the log, and
# mount a file system over a folder the running server uses, which Wine does not notice.
# Their cases ran above all the same, in the unit tests, over a file system that fails
# where each test says (tests/support/fault_file_system.h).
linux_only="ReliabilityTest.DayFileReplacedByAFolder*:ReliabilityTest.ReadOnlyRecordsTree*"
linux_only+=":ReliabilityTest.FullDisk*"
windows_e2e() { # GTEST_FILTER
  PELMORA_BINARY="$PWD/$tested/server/Pelmora.exe" PELMORA_LAUNCHER="$wine_loader" \
    PELMORA_GATEWAYSIM_BINARY="$PWD/$tested/tools/gatewaysim/gatewaysim.exe" \
    PELMORA_REFERENCE_BINARY="$host_abs/server/pelmora" \
    "$host/tests/e2e_tests" --gtest_filter="$1"
}
# Now and then the wineserver keeps the socket of a server that a test ended in the middle
# of a receive, for good: port 1809 stays taken and every later test fails. The failed tests
# then run once more with a new wineserver; a test that fails in earnest fails twice.
if ! windows_e2e "-$linux_only" | tee "$out/e2e-wine.log"; then
  failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z][^ ,]*\).*/\1/p' "$out/e2e-wine.log" | sort -u | paste -sd:)
  [ -n "$failed" ] || exit 1
  echo "== end-to-end tests that failed under Wine, once more with a new wineserver: $failed"
  stop_wine
  "$wine_server" -p
  "$wine_loader" wineboot </dev/null >/dev/null 2>&1
  windows_e2e "$failed"
fi

echo "== the operator's page served by the Windows build under Wine, in Chromium ($((SECONDS - start)) s)"
# The page test runs the server in a network namespace of its own, where it needs a
# wineserver of its own too: one started out here would take its sockets' requests.
stop_wine
PELMORA_PAGE_LAUNCHER="$wine_loader" PELMORA_PAGE_SERVER="$PWD/$tested/server/Pelmora.exe" \
  scripts/test-page.sh "$host" "$out/page-test"

echo "== forwarding to the central store from the Windows build under Wine ($((SECONDS - start)) s)"
# In a network namespace of its own as well, with a wineserver of its own.
stop_wine
PELMORA_FORWARD_LAUNCHER="$wine_loader" PELMORA_FORWARD_SERVER="$PWD/$tested/server/Pelmora.exe" \
  tests/store/forward_test.sh "$host"

echo "== alerts from the Windows build under Wine, through its own TLS ($((SECONDS - start)) s)"
# In a network namespace of its own as well, with a wineserver of its own.
stop_wine
PELMORA_ALERT_LAUNCHER="$wine_loader" PELMORA_ALERT_SERVER="$PWD/$tested/server/Pelmora.exe" \
  tests/alert/alert_test.sh "$host"

echo "== what only a Windows desktop shows, under Wine on a virtual display (Xvfb) ($((SECONDS - start)) s)"
# Message boxes now wait for someone to close them, so the prefix starts again with a
# display and only the tests that close their boxes themselves run here.
stop_wine
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$out/xvfb-display" 2>/dev/null &
xvfb_pid=$!
stop_display() { stop_wine; kill "$xvfb_pid" 2>/dev/null || true; }
trap stop_display EXIT
for _ in $(seq 100); do [ -s "$out/xvfb-display" ] && break; sleep 0.1; done
DISPLAY=":$(cat "$out/xvfb-display")"
export DISPLAY
"$wine_server" -p
"$wine_loader" wineboot </dev/null >/dev/null 2>&1
PELMORA_BINARY="$PWD/$tested/server/Pelmora.exe" PELMORA_LAUNCHER="$wine_loader" \
  PELMORA_WINE_TOOLS="$PWD/$tested/tests/wine" \
  "$host/tests/e2e_tests" --gtest_filter="WindowsDesktop*"

echo "== the launcher, Tarvolin.exe, driven under Wine on a display of its own ($((SECONDS - start)) s)"
scripts/test-launcher.sh "$tested"

echo "== the Windows installer: installed, run, upgraded and removed under Wine (scripts/test-msi.sh) ($((SECONDS - start)) s)"
scripts/test-msi.sh "$tested"

echo "Windows build and tests passed in $((SECONDS - start)) s."
