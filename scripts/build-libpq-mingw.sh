#!/usr/bin/env bash
# Cross-builds libpq, PostgreSQL's C client library, for Windows with MinGW-w64 from Debian's
# postgresql-15 source package: static libraries and headers in a prefix per triplet that
# later runs reuse. A prefix whose stamp names a source version is left alone.
#
# Usage: scripts/build-libpq-mingw.sh [--check] [TRIPLET...]
#   TRIPLET   i686-w64-mingw32 and/or x86_64-w64-mingw32 (default: those that this machine's
#             Windows builds use: i686 for the programs that operators install, and x86_64
#             besides where the kernel runs no 32-bit code, since that build is what Wine
#             runs there; scripts/machine-kind.sh)
#   --check   afterwards, link tests/forward/libpq_link_check.cc statically for each triplet
#             and run each program that Wine runs here: the x86_64 one under 64-bit Wine, the
#             i686 one under 32-bit Wine where the kernel runs 32-bit code
# Environment: PELMORA_FORCE_32BIT and PELMORA_PLAN as scripts/machine-kind.sh says;
#             PELMORA_LIBPQ_ROOT (default ~/.cache/pelmora-libpq) holds src/, build/ and one
#             prefix per triplet: <root>/<triplet>/{include,lib,libpq-version};
#             PELMORA_LIBPQ_VERSION picks the source version (default: the installed one's,
#             else the newest the mirror has)
#
# The prefix's lib/ holds libpq.a (a static library, not libpq.dll's import library),
# libpgcommon.a and libpgport.a (the variants built for libpq). A Windows program links
# them with:
#   -I<prefix>/include ... -L<prefix>/lib -lpq -lpgcommon -lpgport -lsecur32 -lws2_32 -lshell32
# No TLS (built without OpenSSL), no zlib, no readline, no ICU, no LDAP, no GSSAPI.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
root=${PELMORA_LIBPQ_ROOT:-$HOME/.cache/pelmora-libpq}
# shellcheck source=scripts/mingw-library.sh
. scripts/mingw-library.sh

built() { [ -s "$root/$1/libpq-version" ] && [ -f "$root/$1/lib/libpq.a" ]; }

# libpq for Windows brings its own small pthread functions (pthread-win32.o, over critical
# sections), which clash with MinGW's winpthreads that std::thread needs in the same program.
# They are renamed inside libpq.a (definitions and libpq's own calls alike) to pq_pthread_*,
# so that each half keeps its own. A prefix made before this step gets it on the next run.
rename_pthreads() {
  local triplet=$1 lib="$root/$1/lib/libpq.a" renames
  [ -f "$root/$triplet/pthread-renamed" ] && return 0
  renames=$("$triplet-nm" "$lib" 2>/dev/null | awk '$2 == "T" && $3 ~ /^_?pthread_/ {
      new = $3; sub(/pthread_/, "pq_pthread_", new); print $3 " " new }' | sort -u)
  if [ -n "$renames" ]; then
    "$triplet-objcopy" --redefine-syms=<(echo "$renames") "$lib"
  fi
  touch "$root/$triplet/pthread-renamed"
  echo "libpq for $triplet: its own pthread functions renamed to pq_pthread_*"
}

needed=()
for triplet in "${triplets[@]}"; do
  if built "$triplet"; then
    echo "libpq $(cat "$root/$triplet/libpq-version") for $triplet: already in $root/$triplet"
  else
    needed+=("$triplet")
  fi
done

# What this run uses, in one call: each triplet's binutils (the pthread renaming below); to
# build, a C compiler, make and perl besides the cross compiler (the release tarball ships
# the files that bison and flex would make, and libpq needs neither) and dpkg-dev for the
# source; to check, each triplet's C++ compiler and the Wine of each program run.
packages=()
[ "${#needed[@]}" -eq 0 ] || packages+=(dpkg-dev make perl gcc)
for triplet in "${triplets[@]}"; do
  packages+=("binutils-mingw-w64-$(arch_of "$triplet")")
done
for triplet in "${needed[@]}"; do
  packages+=("gcc-mingw-w64-$(arch_of "$triplet")-posix")
done
if [ "$check" = yes ]; then
  for triplet in "${triplets[@]}"; do
    packages+=("g++-mingw-w64-$(arch_of "$triplet")-posix")
  done
  for triplet in "${run_here[@]}"; do
    case $triplet in
      i686-*) read -ra wine_for <<<"$(wine_packages i386)" ;;
      x86_64-*) read -ra wine_for <<<"$(wine_packages x86_64)" ;;
    esac
    packages+=("${wine_for[@]}")
  done
fi
scripts/install-deps.sh --packages "${packages[@]}"
if planning; then
  [ "$native32" = unknown ] || echo "build-libpq-mingw: this kernel runs 32-bit code: $native32"
  echo "build-libpq-mingw: triplets ${triplets[*]}; to build: ${needed[*]:-none}"
  [ "$check" = no ] ||
    echo "build-libpq-mingw: check: link ${triplets[*]}; run under Wine: ${run_here[*]}"
  exit 0
fi

if [ "${#needed[@]}" -gt 0 ]; then
  # The source, fetched once with a deb-src entry made for this one call: the system's apt
  # configuration and lists stay as they are.
  mkdir -p "$root/src"
  source_dir=$(find "$root/src" -mindepth 1 -maxdepth 1 -type d -name 'postgresql-15-*' | head -n 1)
  if [ -z "$source_dir" ]; then
    apt_dir="$root/src/apt"
    mkdir -p "$apt_dir/etc" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >"$apt_dir/etc/deb-src.sources"
    apt_options=(-o "Dir::Etc::SourceParts=$apt_dir/etc" -o Dir::Etc::SourceList=/dev/null
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
    apt-get "${apt_options[@]}" update -q
    # The version of the installed server or client library first (the test cluster's), then
    # the newest: a mirror that keeps one suite only may lack some of those its lists name.
    versions=$(
      dpkg-query -W -f='${Version}\n' postgresql-15 libpq5 2>/dev/null | grep '^15\.' || true
      apt-cache "${apt_options[@]}" showsrc postgresql-15 | sed -n 's/^Version: //p' | sort -rV
    )
    for candidate in ${PELMORA_LIBPQ_VERSION:-$versions}; do
      (cd "$root/src" && apt-get "${apt_options[@]}" source -q "postgresql-15=$candidate") && break
      echo "postgresql-15 $candidate: not at hand, trying the next version"
    done
    source_dir=$(find "$root/src" -mindepth 1 -maxdepth 1 -type d -name 'postgresql-15-*' | head -n 1)
    [ -n "$source_dir" ] || {
      echo "no source of postgresql-15 could be fetched" >&2
      exit 1
    }
  fi
  version=$(cd "$source_dir" && dpkg-parsechangelog -S Version)
  echo "Source: postgresql-15 $version in $source_dir"

  for triplet in "${needed[@]}"; do
    start=$SECONDS
    build="$root/build/$triplet"
    prefix="$root/$triplet"
    rm -rf "$build" "$prefix"
    mkdir -p "$build"
    echo "== libpq for $triplet (build log: $build/build.log)"
    # An out-of-tree build: one unpacked source serves both triplets.
    (
      cd "$build"
      nice -n 10 "$source_dir/configure" --host="$triplet" --prefix="$prefix" \
        CC="$triplet-gcc-posix" AR="$triplet-ar" RANLIB="$triplet-ranlib" \
        WINDRES="$triplet-windres" DLLTOOL="$triplet-dlltool" DLLWRAP="$triplet-dllwrap" \
        --without-readline --without-zlib --without-icu --without-openssl \
        --without-ldap --without-gssapi --without-lz4 --without-zstd
      # libpq and what it is built from: the generated headers, src/port, src/common.
      nice -n 10 make -j2 -C src/backend generated-headers
      nice -n 10 make -j2 -C src/port
      nice -n 10 make -j2 -C src/common
      nice -n 10 make -j2 -C src/interfaces/libpq all-static-lib
    ) >"$build/build.log" 2>&1 || {
      tail -n 40 "$build/build.log" >&2
      echo "libpq for $triplet: build failed, see $build/build.log" >&2
      exit 1
    }
    mkdir -p "$prefix/lib" "$prefix/include"
    # On Windows libpq's own libpq.a is the import library of libpq.dll: the static library
    # is made here from the same objects, less the DLL's version resource (win32ver.o).
    objects=()
    for object in "$build"/src/interfaces/libpq/*.o; do
      [ "${object##*/}" = win32ver.o ] || objects+=("$object")
    done
    "$triplet-ar" crs "$prefix/lib/libpq.a" "${objects[@]}"
    # libpq was compiled against the "_shlib" variants of these two.
    cp "$build/src/common/libpgcommon_shlib.a" "$prefix/lib/libpgcommon.a"
    cp "$build/src/port/libpgport_shlib.a" "$prefix/lib/libpgport.a"
    # The headers a client includes, as libpq's own install puts them.
    cp "$source_dir/src/interfaces/libpq/libpq-fe.h" \
      "$source_dir/src/interfaces/libpq/libpq-events.h" \
      "$source_dir/src/include/postgres_ext.h" \
      "$build/src/include/pg_config_ext.h" "$prefix/include/"
    echo "$version" >"$prefix/libpq-version"
    echo "libpq $version for $triplet: $prefix (built in $((SECONDS - start)) s)"
  done
fi
for triplet in "${triplets[@]}"; do rename_pthreads "$triplet"; done

if [ "$check" = yes ]; then
  # Linked for each triplet; run under the Wine of its own word size where this machine runs
  # it, each in a prefix of its own.
  out="$root/check"
  mkdir -p "$out"
  for triplet in "${triplets[@]}"; do
    prefix="$root/$triplet"
    "$triplet-g++-posix" -std=c++20 -Wall -Wextra -Werror -static -I"$prefix/include" \
      "$repo/tests/forward/libpq_link_check.cc" -o "$out/libpq_link_check-$triplet.exe" \
      -L"$prefix/lib" -lpq -lpgcommon -lpgport -lsecur32 -lws2_32 -lshell32
    echo "linked statically for $triplet: $out/libpq_link_check-$triplet.exe"
  done
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset DISPLAY WAYLAND_DISPLAY
  wine_server=/usr/lib/wine/wineserver64
  [ -x "$wine_server" ] || wine_server=/usr/lib/wine/wineserver32
  trap '"$wine_server" -k 2>/dev/null || true' EXIT
  for triplet in "${run_here[@]}"; do
    case $triplet in
      x86_64-*) wine_loader=/usr/lib/wine/wine64 WINEARCH=win64 WINEPREFIX="$root/wine" ;;
      i686-*) wine_loader=/usr/lib/wine/wine WINEARCH=win32 WINEPREFIX="$root/wine32" ;;
    esac
    export WINEARCH WINEPREFIX
    echo "== run under Wine ($WINEARCH): libpq_link_check-$triplet.exe"
    [ -d "$WINEPREFIX" ] || { "$wine_loader" wineboot -i >/dev/null 2>&1 && "$wine_server" -w; }
    "$wine_loader" "$out/libpq_link_check-$triplet.exe"
    "$wine_server" -k 2>/dev/null || true
  done
fi
