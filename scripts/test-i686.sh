#!/usr/bin/env bash
# Runs the 32-bit Windows programs that operators install (build-windows/, MinGW-w64 i686)
# under 32-bit Wine on a kernel that runs no 32-bit code, through user-mode emulation:
# qemu-i386-static, registered with binfmt_misc for this step alone. Where the kernel runs
# 32-bit code (scripts/machine-kind.sh), scripts/test-windows.sh already runs these programs
# natively under 32-bit Wine, every check below and more, so this step installs and runs
# nothing there, and says so. Checks:
#   - Pelmora.exe on the plain and the encrypted channel, records without a MAC value
#     included: replies, event log, day files and workbook byte for byte those of the Linux
#     build for the same datagrams (the end-to-end SameFilesTest);
#   - gatewaysim's time stamps, past 2038 included (its RecordsTest under Wine);
#   - the outbox, the store's rows (times with their UTC offsets) and the forwarder with a
#     store of its own (forward_tests, all but the test of the forwarder's thread);
#   - the day's counters and their texts (monitor_tests). The HTTP endpoint's tests are left
#     out: under this emulation Wine's socket calls from the endpoint's threads crash the
#     program ("wine client error ... stack smashing detected"), which the 64-bit build under
#     Wine and the Linux build do not show; to be looked into on a 32-bit Windows.
# Everything runs in a network namespace of its own, so that the server's UDP port 1809
# never meets another server on this machine, and the wineserver starts inside it.
#
# The 32-bit Wine prefix is made once per machine in a cache folder outside the clone
# ($XDG_CACHE_HOME or ~/.cache, then pelmora-test/wine32-prefix): under emulation that takes
# about 17 minutes. It is made in a folder of its own and renamed when complete, so a run that
# was stopped half way leaves nothing that a later run would take for a prefix; each run
# works on a copy of it (build-windows/i686-wine), so the cache never changes after it is made.
# The checks themselves take 9 to 12 minutes, most of it Wine starting under emulation: the
# end-to-end tests get PELMORA_TEST_TIME_SCALE=30 for their waits, and end the servers with
# tests/wine's end_process.exe, since Wine's taskkill finds no program run under an emulator.
#
# Usage: scripts/test-i686.sh            builds what is missing, then runs the checks
#        scripts/test-i686.sh --install  only installs the packages it needs
#        scripts/test-i686.sh --prefix   only makes the cached prefix when there is none
#        PELMORA_PLAN=1 and PELMORA_FORCE_32BIT=yes|no as scripts/machine-kind.sh says
# The test command installs first, makes the prefix in the background while its other steps
# run, and runs the checks beside the fuzz targets.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$self")/.."

out=build-windows
host=${PELMORA_HOST_BUILD:-$out/host}  # the test command hands over its own build
wine=/usr/lib/wine/wine
wineserver=/usr/lib/wine/wineserver64
cache=${XDG_CACHE_HOME:-$HOME/.cache}/pelmora-test
binfmt=/proc/sys/fs/binfmt_misc
# An i386 ELF program (executable or shared object), for the emulator.
i386_magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
i386_mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# F: the kernel opens the emulator now, so that it runs in any namespace and without its
# libraries (it is static anyway).
register_emulator() {  # register_emulator NAME: in the binfmt_misc mounted at $binfmt
  printf '%s' ":$1:M::$i386_magic:$i386_mask:/usr/bin/qemu-i386-static:F" >"$binfmt/register"
}

# The part inside the namespaces (see the end of the file for how it gets there).
if [ "${PELMORA_I686_INSIDE:-}" = 1 ]; then
  start=$SECONDS
  ip link set lo up
  if [ "$PELMORA_I686_EMULATION" = private ]; then
    # This user namespace's own binfmt_misc (Linux 6.7 and later): the entry goes with it.
    mount -t binfmt_misc binfmt_misc "$binfmt"
    register_emulator pelmora-i386
  fi

  export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # The emulator reserves the whole 32-bit address space for the program: without it, some
  # kernels leave Wine no room for its shared user data at 0x7ffe0000 ("failed to map the
  # shared user data: c0000018") and wineboot ends at once.
  export QEMU_RESERVED_VA=0xffff0000
  unset DISPLAY WAYLAND_DISPLAY
  stop_wine() { WINEPREFIX=$1 "$wineserver" -k 2>/dev/null || true; }

  # A made prefix holds the mark of the Wine that made it; anything else is made again.
  prefix=$cache/wine32-prefix
  made_by=$("$wine" --version)
  prefix_ready() {
    [ "$(cat "$1/pelmora-made-by" 2>/dev/null)" = "$made_by" ] && [ -f "$1/system.reg" ] &&
      [ -f "$1/drive_c/windows/system32/kernel32.dll" ]
  }
  mkdir -p "$cache"
  # One run at a time makes the prefix; none copies it meanwhile.
  exec 9>"$cache/wine32-prefix.lock"
  flock 9
  # make_prefix FOLDER: a new prefix there; false when wineboot did not finish it.
  make_prefix() {
    # Never under `timeout`: it would end the wineserver with wineboot and leave a prefix
    # that looks made and is not. The first program gives up waiting for wineboot after five
    # minutes under emulation and fails (its status means nothing here; winedbg is kept from
    # starting for it); wineboot goes on, says when the prefix is made, and the wineserver
    # ends once it has saved the registry.
    WINEPREFIX=$1 WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d" \
      "$wine" wineboot -i </dev/null >"$cache/wineboot.log" 2>&1 || true
    WINEPREFIX=$1 "$wineserver" -w
    grep -q "^wine: configuration in .* has been updated" "$cache/wineboot.log" &&
      [ -f "$1/system.reg" ] && [ -f "$1/drive_c/windows/system32/kernel32.dll" ]
  }
  if ! prefix_ready "$prefix"; then
    echo "== making the 32-bit Wine prefix $prefix (once per machine; about 17 minutes under emulation)"
    rm -rf "$prefix" "$cache"/wine32-prefix.new.*
    made=no
    # A wineserver has been seen to end in the middle of this under emulation: a second try.
    for attempt in 1 2; do
      fresh=$(mktemp -d "$cache/wine32-prefix.new.XXXXXX")
      if make_prefix "$fresh"; then
        made=yes
        break
      fi
      echo "wineboot made no complete prefix (try $attempt); its output:" >&2
      cat "$cache/wineboot.log" >&2
      WINEPREFIX=$fresh "$wineserver" -k 2>/dev/null || true
      rm -rf "$fresh"
    done
    [ "$made" = yes ] || exit 1
    # Debian's Wine names the folder of the prefix's wineserver socket in this file; each
    # copy gets a folder of its own.
    rm -f "$fresh/wineserver"
    echo "$made_by" >"$fresh/pelmora-made-by"
    mv -T "$fresh" "$prefix"
    echo "   made in $((SECONDS - start)) s"
  fi
  flock -u 9
  if [ "$PELMORA_I686_ONLY_PREFIX" = 1 ]; then
    echo "32-bit Wine prefix ready in $((SECONDS - start)) s."
    exit 0
  fi

  export WINEPREFIX=$PWD/$out/i686-wine
  stop_wine "$WINEPREFIX"
  rm -rf "$WINEPREFIX"
  flock -s 9
  cp -a "$prefix" "$WINEPREFIX"
  flock -u 9
  rm -f "$WINEPREFIX/wineserver"
  # Each program that starts under emulation costs about a minute of processor time, and the
  # first one of a session waits (five minutes at most) for wineboot, which waits for the
  # services to start the ones that start on their own, one after another. Those (event log,
  # mount manager, network drivers, plug and play) are left to start on demand, since
  # nothing here needs them, and Wine's menu builder, which the overrides above keep from
  # doing anything, is not started at all.
  sed -i -e '/^"winemenubuilder"="C:\\\\windows\\\\system32\\\\winemenubuilder.exe -a -r"$/d' \
    -e '/^\[System\\\\CurrentControlSet\\\\Services\\\\[^]\\]*\]/,/^$/s/^"Start"=dword:0000000[012]$/"Start"=dword:00000003/' \
    "$WINEPREFIX/system.reg"
  trap 'stop_wine "$WINEPREFIX"' EXIT
  # Kept running for all the programs below.
  "$wineserver" -p

  echo "== gatewaysim's records and time stamps (gatewaysim_test.exe), beside the servers below"
  TZ=Europe/Berlin "$wine" "$out/tests/gatewaysim_test.exe" --gtest_filter='RecordsTest.*' \
    </dev/null >"$out/i686-gatewaysim_test.out" 2>&1 &
  gatewaysim_test=$!

  echo "== the day's counters and their texts (monitor_tests.exe), beside them"
  PELMORA_TEST_TIME_SCALE=30 TZ=Europe/Berlin LC_ALL=zh_CN.UTF-8 \
    "$wine" "$out/tests/monitor_tests.exe" \
    --gtest_filter='IdRuns*:Counters*:Counting*:StatusText*:Token*:HttpAddress*' \
    </dev/null >"$out/i686-monitor_tests.out" 2>&1 &
  monitor_test=$!

  echo "== the outbox and the store's rows (forward_tests.exe), beside them"
  TZ=Europe/Berlin LC_ALL=zh_CN.UTF-8 "$wine" "$out/tests/forward_tests.exe" \
    --gtest_filter='-ForwarderTest.TheThreadSendsWhatTheLoopAppends' \
    </dev/null >"$out/i686-forward_tests.out" 2>&1 &
  forward_test=$!

  echo "== Pelmora.exe (i686) against the Linux build, on both channels"
  # The first program of the session waits for Wine's start-up under emulation, minutes
  # rather than seconds: the tests' waits are stretched to match.
  same_files() {
    PELMORA_TEST_TIME_SCALE=30 PELMORA_BINARY="$PWD/$out/server/Pelmora.exe" \
      PELMORA_LAUNCHER="$wine" PELMORA_REFERENCE_BINARY="$PWD/$host/server/pelmora" \
      PELMORA_WINE_TOOLS="$PWD/$out/tests/wine" "$host/tests/e2e_tests" \
      --gtest_filter="$1" </dev/null >"$out/i686-e2e.out" 2>&1 || true
    cat "$out/i686-e2e.out"
  }
  same_files '*/SameFilesTest.*'
  status=0
  # Both channels ran and passed: a filter that matched nothing would pass as well.
  if ! grep -q '^\[  PASSED  \] 2 tests\.' "$out/i686-e2e.out"; then
    # Wine's threads now and then crash under this emulation ("qemu: uncaught target signal
    # 11"), which no native or 64-bit run shows: a channel that failed runs once more, and
    # fails in earnest when it fails again.
    failed=$(sed -n 's/^\[  FAILED  \] \(Channels\/SameFilesTest\.[^,]*\).*/\1/p' "$out/i686-e2e.out" |
      sort -u | paste -sd: -)
    echo "== once more: $failed"
    if [ -n "$failed" ]; then
      same_files "$failed"
      grep -q '^\[  PASSED  \] ' "$out/i686-e2e.out" &&
        ! grep -q '^\[  FAILED  \] ' "$out/i686-e2e.out" || status=1
    else
      status=1
    fi
  fi
  echo "   $((SECONDS - start)) s"

  wait "$gatewaysim_test" || status=1
  cat "$out/i686-gatewaysim_test.out"
  wait "$monitor_test" || status=1
  cat "$out/i686-monitor_tests.out"
  wait "$forward_test" || status=1
  cat "$out/i686-forward_tests.out"
  [ "$status" -eq 0 ] || exit 1
  echo "32-bit programs passed in $((SECONDS - start)) s."
  exit 0
fi

case "${1:-}" in
  --install) only_prefix=install ;;
  --prefix) only_prefix=1 ;;
  "") only_prefix=0 ;;
  *)
    echo "usage: $0 [--install | --prefix]" >&2
    exit 2
    ;;
esac
# shellcheck source=scripts/machine-kind.sh
. scripts/machine-kind.sh
if runs_32bit_code; then
  echo "test-i686.sh: this kernel runs 32-bit code, so scripts/test-windows.sh runs the 32-bit"
  echo "programs natively under 32-bit Wine: all their unit tests and the end-to-end tests, the"
  echo "byte-for-byte comparison with the Linux build included. Nothing is left for emulation."
  exit 0
fi

# 32-bit Wine's loader, the 64-bit wineserver (named above), the emulator, the compilers for
# a build of our own, and ip for the namespace.
read -ra packages <<<"$(wine_packages i386) wine64"
packages+=(qemu-user-static g++-mingw-w64-i686-posix locales iproute2)
# Installing wine32:i386 brings the shared libraries of both architectures to the same Debian
# point release, so it may upgrade libraries that running programs use: the test command
# asks for it alone, before it starts other steps beside this one.
if [ "$only_prefix" = install ]; then
  scripts/install-deps.sh --packages "${packages[@]}"
  exit 0
fi
start=$SECONDS
if [ "$only_prefix" = 0 ]; then
  scripts/install-deps.sh test "${packages[@]}"
else
  scripts/install-deps.sh --packages "${packages[@]}"
fi
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
mkdir -p "$out"

# How 32-bit code runs here: through an emulator registered in a binfmt_misc of our own
# namespace, or (older kernels, whose binfmt_misc is one for the machine) through one
# registered for the machine while this step runs.
unshare_cmd=(unshare --user --map-root-user --mount --net)
if "${unshare_cmd[@]}" sh -c "mount -t binfmt_misc binfmt_misc $binfmt" 2>/dev/null; then
  emulation=private
else
  emulation=machine
fi
if planning; then
  [ "$only_prefix" = 1 ] || [ -f "$out/CMakeCache.txt" ] || scripts/build-libpq-mingw.sh i686-w64-mingw32
  [ "$only_prefix" = 1 ] || [ -f "$out/CMakeCache.txt" ] || scripts/build-libcurl-mingw.sh i686-w64-mingw32
  echo "test-i686: emulation $emulation; the prefix in $cache/wine32-prefix$([ "$only_prefix" = 1 ] ||
    echo "; then the checks on $out (i686) and $host")"
  exit 0
fi

if [ "$only_prefix" = 0 ]; then
  # Wine takes a Chinese Windows' code pages from LC_ALL=zh_CN.UTF-8, but reads Linux file
  # names with the C library's locale.
  if ! locale -a | grep -ix "zh_CN.utf8" >/dev/null; then
    echo "Making the zh_CN.UTF-8 locale"
    "${sudo_cmd[@]}" localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
  fi

  echo "== build (what scripts/test-windows.sh has not built already)"
  if [ ! -f "$out/CMakeCache.txt" ]; then
    scripts/build-libpq-mingw.sh i686-w64-mingw32
    scripts/build-libcurl-mingw.sh i686-w64-mingw32
    cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_WINE="$wine" >/dev/null
  fi
  cmake --build "$out" --target pelmora gatewaysim_test monitor_tests forward_tests end_process
  [ -f "$host/CMakeCache.txt" ] ||
    cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$host" --target e2e_tests pelmora
fi

if [ "$emulation" = machine ]; then
  mounted_here=no
  if [ ! -e "$binfmt/register" ]; then
    "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
    mounted_here=yes
  fi
  entry=pelmora-i386-$$
  # Gone again however this script ends: while it is there, every 32-bit program on the
  # machine runs through the emulator (scripts/machine-kind.sh looks for such an entry).
  remove_emulator() {
    [ ! -e "$binfmt/$entry" ] || echo -1 | "${sudo_cmd[@]}" tee "$binfmt/$entry" >/dev/null
    [ "$mounted_here" = no ] || "${sudo_cmd[@]}" umount "$binfmt"
  }
  trap remove_emulator EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  printf '%s' ":$entry:M::$i386_magic:$i386_mask:/usr/bin/qemu-i386-static:F" |
    "${sudo_cmd[@]}" tee "$binfmt/register" >/dev/null
fi
echo "== 32-bit programs: emulation $emulation"
status=0
PELMORA_I686_INSIDE=1 PELMORA_I686_EMULATION=$emulation PELMORA_I686_ONLY_PREFIX=$only_prefix \
  "${unshare_cmd[@]}" "$self" || status=$?
echo "test-i686.sh: $((SECONDS - start)) s"
exit "$status"
