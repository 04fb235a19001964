#!/usr/bin/env bash
# Builds the packages into OUTDIR (default build-packages/), both unless told otherwise:
#   - pelmora_VERSION_ARCH.deb, the Linux server as a service, checked with lintian. It is
#     built with debhelper from packaging/debian on a copy of the tree (kept in OUTDIR/src,
#     so that a second run rebuilds only what changed);
#   - pelmora-VERSION-x86.msi, the Windows installer of the 32-bit programs: they are built
#     with MinGW-w64 (i686, Release) in OUTDIR/windows-i686 and packed by wixl (msitools)
#     from packaging/windows/pelmora.wxs.
# Both carry the project's version, from CMakeLists.txt, and CHANGELOG.md.
# Usage: scripts/build-packages.sh [--only deb|msi] [OUTDIR]
#        PELMORA_WERROR=ON scripts/build-packages.sh   (warnings as errors, as the test command)
#        PELMORA_PLAN=1 scripts/build-packages.sh      (only says what it would install)
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=(deb msi)
if [ "${1:-}" = --only ]; then
  case "${2:-}" in
    deb | msi) kinds=("$2") ;;
    *)
      echo "usage: $0 [--only deb|msi] [OUTDIR]" >&2
      exit 2
      ;;
  esac
  shift 2
fi
out="${1:-build-packages}"
building() { [[ " ${kinds[*]} " == *" $1 "* ]]; }

# One call, so that the package lists are fetched at most once. The Debian package's are
# its Build-Depends (packaging/debian/control; debhelper provides debhelper-compat and
# dh-sequence-installsysusers) and build-essential, which dpkg-buildpackage asks for too.
packages=(g++ cmake ninja-build)
building deb &&
  packages+=(build-essential dpkg-dev debhelper pkgconf libcpp-httplib-dev libpq-dev libsystemd-dev
    lintian)
building msi && packages+=(g++-mingw-w64-i686-posix wixl msitools)
scripts/install-deps.sh --packages "${packages[@]}"
if [ "${PELMORA_PLAN:-}" = 1 ]; then
  ! building msi || scripts/build-libpq-mingw.sh i686-w64-mingw32
  ! building msi || scripts/build-libcurl-mingw.sh i686-w64-mingw32
  echo "build-packages: ${kinds[*]}"
  exit 0
fi

version=$(sed -n 's/^project(Pelmora VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || {
  echo "build-packages: no version in CMakeLists.txt's project()" >&2
  exit 1
}
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# --- The Debian package -----------------------------------------------------------------
build_deb() {
  src="$out/src"

  # The copy: the tracked and new files of a git checkout (not those of OUTDIR), or the whole
  # tree otherwise. Files keep their times, so the build folder inside the copy, kept from the
  # last run, rebuilds only what changed; files gone from the tree are gone from the copy.
  mkdir -p "$src"
  find "$src" -mindepth 1 -maxdepth 1 ! -name build-deb -exec rm -rf {} +
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    inside=$(realpath --relative-to=. "$out")
    git ls-files -z --cached --others --exclude-standard |
      xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
      { grep -zv -- "^$inside/" || true; } |
      tar --null -T - -cf - | tar -xf - -C "$src"
  else
    tar --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C "$src"
  fi
  rm -rf "$src/debian"
  cp -a packaging/debian "$src/debian"

  # The Debian changelog is made from the project's version; the project's own changelog
  # (CHANGELOG.md) is what the package carries for its readers.
  date=$(git log -1 --format=%aD 2>/dev/null || date -R)
  cat >"$src/debian/changelog" <<CHANGES
pelmora ($version) unstable; urgency=medium

  * Release $version; the changes are in /usr/share/doc/pelmora/changelog.gz.

 -- Pelmora maintainers <maintainers@pelmora.example.org>  $date
CHANGES

  rm -f "$out"/pelmora_*.deb "$out"/pelmora_*.changes "$out"/pelmora_*.buildinfo
  (cd "$src" && PELMORA_WERROR="${PELMORA_WERROR:-OFF}" \
    dpkg-buildpackage --build=binary --no-sign --no-pre-clean -j"$(nproc)")
  deb=$(ls "$out"/pelmora_"$version"_*.deb)
  lintian --fail-on error "$deb"
  echo "Built $deb"
}

# --- The Windows installer ---------------------------------------------------------------
build_msi() {
  local build="$out/windows-i686" stage="$out/windows-i686/msi"
  local msi="$out/pelmora-$version-x86.msi" wxs="$PWD/packaging/windows/pelmora.wxs"
  scripts/build-libpq-mingw.sh i686-w64-mingw32
  scripts/build-libcurl-mingw.sh i686-w64-mingw32
  # Linked without symbols (-s); a strip afterwards would stamp the files with its own time.
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s -DPELMORA_TESTS=OFF \
    -DPELMORA_WERROR="${PELMORA_WERROR:-OFF}" >/dev/null
  cmake --build "$build" --target pelmora tarvolin gatewaysim

  # The files under the names they get in the installation folder, where wixl finds them.
  rm -rf "$stage"
  mkdir -p "$stage"
  cp "$build/server/Pelmora.exe" "$build/launcher/app/Tarvolin.exe" \
    "$build/tools/gatewaysim/gatewaysim.exe" "$stage/"
  # tele.ini, tariff.ini and departments.ini as the server writes them (a unit test compares).
  cp packaging/Pelmora.ini packaging/windows/tele.ini packaging/windows/tariff.ini \
    packaging/windows/departments.ini docs/guide.en.md docs/guide.zh.md docs/store.md \
    docs/store.zh.md CHANGELOG.md "$stage/"

  rm -f "$out"/pelmora-*-x86.msi
  (cd "$stage" && wixl --arch x86 -D Version="$version" -o "$msi" "$wxs")
  # What wixl 0.101 cannot say, set in its tables: Pelmora.ini, tele.ini, tariff.ini and
  # departments.ini are never overwritten nor removed (component attributes NeverOverwrite
  # 128 and Permanent 16); the folders rec and
  # log (and the outbox) stay on uninstall (Permanent) and the Users group may write in them,
  # so that the server writes its records, log and outbox there also when started without
  # administrator rights (MsiLockPermissionsEx); the service is started again 60 s after a
  # failure, a crash or an exit with an error alike (MsiServiceConfigFailureActions and
  # MsiServiceConfig, applied by the action MsiConfigureServices between the service's
  # install and its start; Windows Installer 5).
  msibuild "$msi" \
    -q "UPDATE Component SET Attributes = 144 WHERE Component = 'Configuration' OR Component = 'SpecialNumbers' OR Component = 'Tariff' OR Component = 'Departments'" \
    -q "UPDATE Component SET Attributes = 16 WHERE Component = 'RecordsFolder' OR Component = 'LogFolder' OR Component = 'OutboxFolder'" \
    -i packaging/windows/MsiLockPermissionsEx.idt \
    -i packaging/windows/MsiServiceConfig.idt \
    -i packaging/windows/MsiServiceConfigFailureActions.idt \
    -q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)"
  echo "Built $msi"
}

if building deb; then build_deb; fi
if building msi; then build_msi; fi
