#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end tests, the README's run command and
# the benchmarks in the Release build they use, the packages (the Debian one installed on
# this machine and purged again), the same tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows build under Wine with the launcher and the Windows
# installer (scripts/test-windows.sh), libpq and libcurl for MinGW linked and run under Wine
# (scripts/build-libpq-mingw.sh and build-libcurl-mingw.sh --check), alerts at local HTTPS and SMTP servers
# (tests/alert/alert_test.sh), then each fuzz target for a short while and, beside
# them, the 32-bit Windows programs under emulation (scripts/test-i686.sh) where the kernel
# runs no 32-bit code; where it does, the Windows build's tests ran them natively already.
# Every build here treats warnings as errors. Each script installs what it uses itself.
# Usage: scripts/test.sh   (FUZZ_SECONDS=n to fuzz each target longer or shorter)
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

scripts/install-deps.sh test
# Every build here goes through the compiler cache: a run over sources this machine has
# compiled before (the same commit in another clone included) compiles almost nothing. Paths
# are taken relative to the clone, so where it lies does not matter.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache} CCACHE_BASEDIR=$PWD
export CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
# Each step says how long the command had run when it began.
step() { echo "== $* ($((SECONDS - start)) s)"; }
# Where the kernel runs no 32-bit code, the 32-bit Windows programs run under emulation
# (scripts/test-i686.sh). Their packages come first, since installing wine32:i386 may upgrade
# libraries that a running build uses; the Wine prefix they need is made once per machine,
# under emulation (about 17 minutes), in the background while the builds and the other suites
# run. Where the kernel runs 32-bit code, scripts/test-windows.sh runs them natively (it
# installs wine32:i386 itself, when nothing runs beside it) and these three calls of
# scripts/test-i686.sh say so and do nothing.
scripts/test-i686.sh --install
mkdir -p build-windows
setsid scripts/test-i686.sh --prefix >build-windows/test-i686-prefix.log 2>&1 &
prefix_pid=$!
# A step that fails ends the test command, and with it the prefix being made (a prefix made
# only in part is never taken for one).
trap 'kill -- "-$prefix_pid" 2>/dev/null || true' EXIT

step "formatting"
# Our own code only: the pinned third-party header stays as it came.
git ls-files '*.cc' '*.h' ':!:third_party/*' | xargs clang-format --dry-run --Werror

step "build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_WERROR=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j2

step "the operator's page in Chromium, and its metrics checked by promtool"
scripts/test-page.sh build build/page-test

step "the central store's schema on a PostgreSQL 15 cluster of its own"
tests/store/check_schema.sh

step "forwarding to the central store: a PostgreSQL 15 of its own, stopped, killed, full"
tests/store/forward_test.sh build

step "the operator's guide shows what the server writes"
scripts/guide-examples.py

step "the README's run command (Release), one record on each channel, and the systemd unit"
scripts/test-run-command.sh

step "the packages built; the Debian package checked by lintian, installed, serving, purged"
scripts/test-packages.sh

step "the benchmarks' build (Release), and a short throughput and forwarding run"
cmake -S . -B build-ci-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=-g -DPELMORA_WERROR=ON >/dev/null
BENCH_BUILD=build-ci-bench BENCH_QUIET_WAIT=0 bench/run.sh --quick throughput store >/dev/null

step "alerts at a local HTTPS receiver and SMTP server (in the background, beside the next step)"
# In a network namespace of its own: no port of the other steps' is shared. Mostly waits
# for conditions to last; its output comes after the sanitizer step.
tests/alert/alert_test.sh build >build/alert-test.log 2>&1 &
alert_pid=$!

step "build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_SANITIZE=ON \
  -DPELMORA_WERROR=ON >/dev/null
cmake --build build-sanitize
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j2

step "alerts: tests/alert/alert_test.sh said"
alert_status=0
wait "$alert_pid" || alert_status=$?
cat build/alert-test.log
[ "$alert_status" = 0 ]

step "Windows build (MinGW-w64), tested under Wine"
# The Linux side of its end-to-end tests is the build above.
PELMORA_HOST_BUILD=build scripts/test-windows.sh

step "libpq and libcurl cross-built for MinGW (once per machine, then reused), linked and run under Wine"
scripts/build-libpq-mingw.sh --check
scripts/build-libcurl-mingw.sh --check

step "the 32-bit Windows programs under emulation (scripts/test-i686.sh), beside the fuzz targets"
prefix_status=0
wait "$prefix_pid" || prefix_status=$?
trap - EXIT
cat build-windows/test-i686-prefix.log
[ "$prefix_status" -eq 0 ] || { echo "the 32-bit Wine prefix was not made" >&2; exit 1; }
# Under emulation the programs take one processor for minutes, and wait for Wine's start-up
# most of the rest: the fuzz targets run beside them.
PELMORA_HOST_BUILD=build scripts/test-i686.sh >build-windows/test-i686.log 2>&1 &
i686_pid=$!
fuzz_status=0
scripts/fuzz.sh "${FUZZ_SECONDS:-30}" || fuzz_status=$?
i686_status=0
wait "$i686_pid" || i686_status=$?
step "the 32-bit Windows programs: scripts/test-i686.sh said"
cat build-windows/test-i686.log
[ "$fuzz_status" -eq 0 ] || { echo "fuzz failed (status $fuzz_status)" >&2; exit 1; }
[ "$i686_status" -eq 0 ] || { echo "test-i686.sh failed (status $i686_status)" >&2; exit 1; }

echo "All tests passed in $((SECONDS - start)) s."
