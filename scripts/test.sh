#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end tests, the README's run command and
# the benchmarks in the Release build they use, the Debian package (installed on this
# machine and purged again), the same tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows build under Wine (scripts/test-windows.sh), then
# each fuzz target for a short while. Every build here treats warnings as errors.
# Usage: scripts/test.sh   (FUZZ_SECONDS=n to fuzz each target longer or shorter)
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

scripts/install-deps.sh test

echo "== formatting"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_WERROR=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j2

echo "== the operator's guide shows what the server writes"
scripts/guide-examples.py

echo "== the README's run command (Release), one record on each channel, and the systemd unit"
scripts/test-run-command.sh

echo "== the Debian package: built, checked by lintian, installed, serving, purged"
scripts/test-packages.sh

echo "== the benchmarks' build (Release), and a short throughput run"
cmake -S . -B build-ci-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=-g -DPELMORA_WERROR=ON >/dev/null
BENCH_BUILD=build-ci-bench BENCH_QUIET_WAIT=0 bench/run.sh --quick throughput >/dev/null

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_SANITIZE=ON \
  -DPELMORA_WERROR=ON >/dev/null
cmake --build build-sanitize
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j2

echo "== Windows build (MinGW-w64), tested under Wine"
scripts/test-windows.sh

echo "== fuzz"
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

echo "All tests passed in $((SECONDS - start)) s."
