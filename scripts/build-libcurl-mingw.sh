#!/usr/bin/env bash
# Cross-builds libcurl for Windows with MinGW-w64 from Debian's curl source package, with
# Windows' own TLS (Schannel): a static library and headers in a prefix per triplet that
# later runs reuse. A prefix whose stamp names a source version is left alone.
#
# Usage: scripts/build-libcurl-mingw.sh [--check] [TRIPLET...]
#   TRIPLET   i686-w64-mingw32 and/or x86_64-w64-mingw32 (default: those that this machine's
#             Windows builds use: i686 for the programs that operators install, and x86_64
#             besides where the kernel runs no 32-bit code, since that build is what Wine
#             runs there; scripts/machine-kind.sh)
#   --check   afterwards, link tests/alert/libcurl_link_check.cc statically for each triplet
#             and run each program that Wine runs here (the x86_64 one under 64-bit Wine, the
#             i686 one under 32-bit Wine where the kernel runs 32-bit code) against HTTPS
#             servers of its own on 127.0.0.1, with a test CA's file as CURLOPT_CAINFO: a
#             POST to the server whose certificate that CA signed must succeed; one to a
#             server whose certificate another CA signed, and one that names the first
#             server by another name, must be refused
# Environment: PELMORA_FORCE_32BIT and PELMORA_PLAN as scripts/machine-kind.sh says;
#             PELMORA_LIBCURL_ROOT (default ~/.cache/pelmora-libcurl) holds src/, build/ and
#             one prefix per triplet: <root>/<triplet>/{include,lib,libcurl-version};
#             PELMORA_LIBCURL_VERSION picks the source version (default: the installed
#             libcurl's, else the newest the mirror has)
#
# The prefix's lib/ holds libcurl.a, a static library (no DLL is built). A Windows program
# links it with:
#   -DCURL_STATICLIB -I<prefix>/include ... -L<prefix>/lib -lcurl -lbcrypt -ladvapi32 -lcrypt32 -lws2_32
# CURL_STATICLIB must be defined wherever curl/curl.h is included, or the calls are compiled
# as calls into a DLL (secur32.dll, for Schannel, is loaded at run time; advapi32 is among
# MinGW's default libraries but named all the same). Protocols: HTTP, HTTPS, SMTP and SMTPS
# only; no zlib, brotli, zstd, libpsl, IDN, HTTP/2, LDAP, SSH, RTMP or GSASL. Names are
# resolved on Windows' threads (no winpthreads).
#
# TLS is Schannel's, and who checks the server's certificate depends on CURLOPT_CAINFO:
# - without it, Schannel itself checks the chain against Windows' certificate store and the
#   name. Wine's Schannel does not: under Wine (8.0) any certificate passes, self-signed or
#   of another name, so no test under Wine can rest on Windows' store;
# - with it (or CURLOPT_CAINFO_BLOB), libcurl checks the chain itself through crypt32 with
#   the file's CAs as the only roots, and then the name; this works under Wine as on Windows
#   and is what --check runs. It matches the certificate's DNS names only, never an IP
#   address: name the server by a host name. Windows (not Wine) also reports a chain whose
#   CA names no revocation list as of unknown revocation status, which fails unless
#   CURLSSLOPT_REVOKE_BEST_EFFORT is set.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
root=${PELMORA_LIBCURL_ROOT:-$HOME/.cache/pelmora-libcurl}
# shellcheck source=scripts/mingw-library.sh
. scripts/mingw-library.sh

built() { [ -s "$root/$1/libcurl-version" ] && [ -f "$root/$1/lib/libcurl.a" ]; }

needed=()
for triplet in "${triplets[@]}"; do
  if built "$triplet"; then
    echo "libcurl $(cat "$root/$triplet/libcurl-version") for $triplet: already in $root/$triplet"
  else
    needed+=("$triplet")
  fi
done

# What this run uses, in one call: to build, a C compiler, make, perl and patch besides the cross
# compiler and its binutils (the release tarball ships configure and the generated files,
# so no autotools) and dpkg-dev for the source; to check, each triplet's C++ compiler, the
# Wine of each program run, and openssl and python3 for the test CA and the HTTPS servers.
packages=()
[ "${#needed[@]}" -eq 0 ] || packages+=(dpkg-dev patch make perl gcc)
for triplet in "${needed[@]}"; do
  packages+=("binutils-mingw-w64-$(arch_of "$triplet")" "gcc-mingw-w64-$(arch_of "$triplet")-posix")
done
if [ "$check" = yes ]; then
  packages+=(openssl python3)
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
[ "${#packages[@]}" -eq 0 ] || scripts/install-deps.sh --packages "${packages[@]}"
if planning; then
  [ "$native32" = unknown ] || echo "build-libcurl-mingw: this kernel runs 32-bit code: $native32"
  echo "build-libcurl-mingw: triplets ${triplets[*]}; to build: ${needed[*]:-none}"
  [ "$check" = no ] ||
    echo "build-libcurl-mingw: check: link ${triplets[*]}; run under Wine: ${run_here[*]}"
  exit 0
fi

if [ "${#needed[@]}" -gt 0 ]; then
  # The source, fetched once with a deb-src entry made for this one call: the system's apt
  # configuration and lists stay as they are.
  mkdir -p "$root/src"
  source_dir=$(find "$root/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
  if [ -z "$source_dir" ]; then
    apt_dir="$root/src/apt"
    mkdir -p "$apt_dir/etc" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >"$apt_dir/etc/deb-src.sources"
    apt_options=(-o "Dir::Etc::SourceParts=$apt_dir/etc" -o Dir::Etc::SourceList=/dev/null
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
    apt-get "${apt_options[@]}" update -q
    # The version of the installed library first (the one the Linux build links), then the
    # newest: a mirror that keeps one suite only may lack some of those its lists name.
    versions=$(
      dpkg-query -W -f='${Version}\n' libcurl4-openssl-dev libcurl4 curl 2>/dev/null |
        grep -v '^$' | sort -ruV || true
      apt-cache "${apt_options[@]}" showsrc curl | sed -n 's/^Version: //p' | sort -rV
    )
    for candidate in ${PELMORA_LIBCURL_VERSION:-$versions}; do
      (cd "$root/src" && apt-get "${apt_options[@]}" source -q "curl=$candidate") && break
      echo "curl $candidate: not at hand, trying the next version"
    done
    source_dir=$(find "$root/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
    [ -n "$source_dir" ] || {
      echo "no source of curl could be fetched" >&2
      exit 1
    }
  fi
  # The source comes unpacked for the last of Debian's three flavours: its last two patches
  # rename the library for GnuTLS and NSS. Debian builds the OpenSSL flavour (the library
  # that the Linux build links) with both taken off again, and so does this script.
  if [ ! -f "$source_dir/.pelmora-flavour-patches-reverted" ]; then
    for flavour_patch in 99_nss.patch 90_gnutls.patch; do
      if [ -f "$source_dir/debian/patches/$flavour_patch" ] &&
        grep -qx "$flavour_patch" "$source_dir/debian/patches/series"; then
        patch -d "$source_dir" -R -p1 -s <"$source_dir/debian/patches/$flavour_patch"
      fi
    done
    touch "$source_dir/.pelmora-flavour-patches-reverted"
  fi
  version=$(cd "$source_dir" && dpkg-parsechangelog -S Version)
  echo "Source: curl $version in $source_dir"

  for triplet in "${needed[@]}"; do
    start=$SECONDS
    build="$root/build/$triplet"
    prefix="$root/$triplet"
    rm -rf "$build" "$prefix"
    mkdir -p "$build"
    echo "== libcurl for $triplet (build log: $build/build.log)"
    # An out-of-tree build: one unpacked source serves both triplets. Everything that would
    # need a library besides Windows' own is off, named one by one so that nothing found on
    # this machine (MinGW's zlib, say) slips in; so are the protocols alerts do not use.
    # Names are resolved on Windows' own threads, not on winpthreads.
    (
      cd "$build"
      nice -n 10 "$source_dir/configure" --host="$triplet" --prefix="$prefix" \
        CC="$triplet-gcc-posix" AR="$triplet-ar" RANLIB="$triplet-ranlib" \
        WINDRES="$triplet-windres" \
        --disable-shared --enable-static --with-schannel --disable-pthreads \
        --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2 \
        --without-winidn --without-nghttp2 --without-nghttp3 --without-ngtcp2 \
        --without-quiche --without-msh3 --without-hyper --without-libssh2 --without-libssh \
        --without-wolfssh --without-librtmp --without-libgsasl --without-gssapi \
        --without-ca-bundle --without-ca-path --without-ca-fallback \
        --disable-ldap --disable-ldaps --disable-ftp --disable-file --disable-dict \
        --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-rtsp \
        --disable-gopher --disable-mqtt --disable-smb \
        --enable-http --enable-smtp --disable-manual --disable-dependency-tracking
      nice -n 10 make -j2 -C lib libcurl.la
      make -C include install
    ) >"$build/build.log" 2>&1 || {
      tail -n 40 "$build/build.log" >&2
      echo "libcurl for $triplet: build failed, see $build/build.log" >&2
      exit 1
    }
    # The protocols and TLS that this libcurl was configured with, as curl-config says them.
    features=$(sh "$build/curl-config" --features | tr '\n' ' ')
    protocols=$(sh "$build/curl-config" --protocols | tr '\n' ' ')
    case " $features " in *" SSL "*) ;; *)
      echo "libcurl for $triplet: built without TLS ($features)" >&2
      exit 1
      ;;
    esac
    mkdir -p "$prefix/lib"
    cp "$build/lib/.libs/libcurl.a" "$prefix/lib/"
    echo "$version" >"$prefix/libcurl-version"
    echo "libcurl $version for $triplet: $prefix (built in $((SECONDS - start)) s)"
    echo "  protocols: $protocols"
    echo "  features: $features"
    echo "  libraries: $(sh "$build/curl-config" --static-libs)"
  done
fi

if [ "$check" = yes ]; then
  out="$root/check"
  mkdir -p "$out"
  for triplet in "${triplets[@]}"; do
    prefix="$root/$triplet"
    "$triplet-g++-posix" -std=c++20 -Wall -Wextra -Werror -static -DCURL_STATICLIB \
      -I"$prefix/include" "$repo/tests/alert/libcurl_link_check.cc" \
      -o "$out/libcurl_link_check-$triplet.exe" \
      -L"$prefix/lib" -lcurl -lbcrypt -ladvapi32 -lcrypt32 -lws2_32
    echo "linked statically for $triplet: $out/libcurl_link_check-$triplet.exe"
  done

  # A test CA and a server certificate it signed for localhost, and a second CA that nobody
  # trusts with a certificate of the same name: each served over HTTPS on 127.0.0.1 by
  # python3's http.server, which answers a POST with its body.
  tls=$(mktemp -d "$out/tls.XXXXXX")
  servers=()
  wine_server=/usr/lib/wine/wineserver64
  [ -x "$wine_server" ] || wine_server=/usr/lib/wine/wineserver32
  cleanup() {
    "$wine_server" -k 2>/dev/null || true
    local server
    for server in "${servers[@]}"; do kill "$server" 2>/dev/null || true; done
    rm -rf "$tls"
  }
  trap cleanup EXIT
  make_ca() {  # make_ca NAME
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -keyout "$tls/$1.key" \
      -out "$tls/$1.pem" -subj "/CN=Pelmora $1" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  }
  make_server_certificate() {  # make_server_certificate NAME CA
    openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$tls/$1.key" -out "$tls/$1.csr" \
      -subj /CN=localhost 2>/dev/null
    printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" \
      >"$tls/$1.ext"
    openssl x509 -req -sha256 -days 2 -in "$tls/$1.csr" -CA "$tls/$2.pem" -CAkey "$tls/$2.key" \
      -set_serial "0x$(openssl rand -hex 8)" -extfile "$tls/$1.ext" -out "$tls/$1.pem" 2>/dev/null
  }
  make_ca test-ca
  make_ca untrusted-ca
  make_server_certificate trusted-server test-ca
  make_server_certificate untrusted-server untrusted-ca
  cat >"$tls/serve.py" <<'PYTHON'
import http.server, ssl, sys

certificate, key, port_file = sys.argv[1:4]

class Echo(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(min(int(self.headers.get("Content-Length", "0")), 65536))
        answer = b"received: " + body
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *arguments):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Echo)
server.timeout = 10
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".part", port_file)
server.serve_forever()
PYTHON
  serve() {  # serve NAME: starts the server of that certificate, sets $port
    python3 "$tls/serve.py" "$tls/$1.pem" "$tls/$1.key" "$tls/$1.port" 2>"$tls/$1.log" &
    servers+=("$!")
    local tries=0
    while [ ! -s "$tls/$1.port" ]; do
      tries=$((tries + 1))
      if [ "$tries" -gt 100 ] || ! kill -0 "${servers[-1]}" 2>/dev/null; then
        cat "$tls/$1.log" >&2
        echo "the HTTPS server for $1 did not start" >&2
        exit 1
      fi
      sleep 0.1
    done
    port=$(cat "$tls/$1.port")
  }
  serve trusted-server
  trusted_port=$port
  serve untrusted-server
  untrusted_port=$port
  # The CA file as the Windows program names it: Wine's drive Z: is the root of the file system.
  ca_file="Z:${tls//\//\\}\\test-ca.pem"

  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset DISPLAY WAYLAND_DISPLAY
  for triplet in "${run_here[@]}"; do
    case $triplet in
      x86_64-*) wine_loader=/usr/lib/wine/wine64 WINEARCH=win64 WINEPREFIX="$root/wine" ;;
      i686-*) wine_loader=/usr/lib/wine/wine WINEARCH=win32 WINEPREFIX="$root/wine32" ;;
    esac
    export WINEARCH WINEPREFIX
    program="$out/libcurl_link_check-$triplet.exe"
    [ -d "$WINEPREFIX" ] || { "$wine_loader" wineboot -i >/dev/null 2>&1 && "$wine_server" -w; }
    echo "== run under Wine ($WINEARCH): libcurl_link_check-$triplet.exe, trusted server"
    "$wine_loader" "$program" localhost "$trusted_port" "$ca_file" accepted
    echo "== run under Wine ($WINEARCH): libcurl_link_check-$triplet.exe, untrusted server"
    "$wine_loader" "$program" localhost "$untrusted_port" "$ca_file" refused
    echo "== run under Wine ($WINEARCH): libcurl_link_check-$triplet.exe, another name"
    "$wine_loader" "$program" pelmora.invalid "$trusted_port" "$ca_file" refused
    "$wine_server" -k 2>/dev/null || true
  done
fi
