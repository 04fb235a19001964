#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each on a copy of its seeds.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 30; exits non-zero on any crash)
#        PELMORA_PLAN=1 scripts/fuzz.sh             (only says what it would install)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

# The build's own packages, and clang with its libFuzzer runtime.
scripts/install-deps.sh build clang libclang-rt-14-dev
[ "${PELMORA_PLAN:-}" != 1 ] || exit 0

build="build-fuzz"
targets=(decode_message_fuzzer extract_record_fields_fuzzer config_file_fuzzer plain_datagram_fuzzer
  encrypted_text_fuzzer)

# The generator is chosen once: a second configure must not ask for another one.
generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
echo "== configure and build $build"
CC=clang CXX=clang++ cmake -S . -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_FUZZ=ON -DPELMORA_TESTS=OFF -DPELMORA_WERROR=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

failed=()
for target in "${targets[@]}"; do
  # Each run starts from the seeds alone, so that runs are alike and the tree stays clean.
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  log="$build/fuzz-logs/$target.log"
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp fuzz/corpus/"$target"/* "$corpus"/

  # A config file may be longer than a datagram: its lines come in parts of 259 bytes.
  max_len=4096
  if [[ "$target" == config_file_fuzzer ]]; then max_len=8192; fi
  # An encrypted datagram carries up to 32 KiB of lines.
  if [[ "$target" == encrypted_text_fuzzer ]]; then max_len=32768; fi
  echo "== fuzz $target for $seconds s"
  if "$build/fuzz/$target" "$corpus" -max_len="$max_len" -max_total_time="$seconds" \
      -timeout=25 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1; then
    grep -E '^#[0-9]+.*DONE|^Done [0-9]+ runs' "$log" | tail -n 2 || true
  else
    failed+=("$target")
    tail -n 40 "$log"
    echo "-- $target failed; inputs kept in $artifacts, full output in $log"
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "Fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "All fuzz targets ran clean."
