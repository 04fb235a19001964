#!/usr/bin/env bash
# Browser test of the operator's page: starts the server of BUILD_DIR in a folder of its own
# with the plain channel and HTTP=127.0.0.1:8180, sends records with gatewaysim, and drives
# Debian's chromium through tests/page/page_test.mjs; then again with HTTPTOKEN set, for the
# sign-in. All of it runs in a network namespace of its own with only the loopback device.
# Screenshots (1366x768) go to SHOTS_DIR (default BUILD_DIR/page-test). The metrics of the
# first round are checked with promtool.
# Usage: scripts/test-page.sh [--mock] BUILD_DIR [SHOTS_DIR]
#   --mock  serves the page from tests/page/mock_server.mjs instead of the server
# Environment: PELMORA_PAGE_SERVER (another server binary, e.g. Pelmora.exe) and
# PELMORA_PAGE_LAUNCHER (what runs it, e.g. wine); gatewaysim still comes from BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly PORT=8180

fail() {
  echo "test-page: $*" >&2
  exit 1
}

find_program() {
  local build=$1 name
  shift
  for name in "$@"; do
    if [ -x "$build/$name" ]; then
      realpath "$build/$name"
      return 0
    fi
  done
  fail "no $1 under $build (build the targets pelmora and gatewaysim first)"
}

# --- inside the namespace

server_pid=""
folder=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  if [ -n "$folder" ]; then rm -rf "$folder"; fi
}

# Until the page answers, the server ends, or 20 seconds pass.
wait_for_http() {
  node -e '
    const [url, pid] = process.argv.slice(1);
    const deadline = Date.now() + 20000;
    const alive = () => { try { process.kill(Number(pid), 0); return true; } catch { return false; } };
    (async () => {
      while (Date.now() < deadline && alive()) {
        try {
          if ((await fetch(url)).ok) process.exit(0);
        } catch {}
        await new Promise(resolve => setTimeout(resolve, 100));
      }
      process.exit(1);
    })();' "http://127.0.0.1:$PORT/login" "$server_pid"
}

# start_server MODE BUILD_DIR [TOKEN]
start_server() {
  local mode=$1 build=$2 token=${3:-}
  folder=$(mktemp -d /tmp/pelmora-page-test.XXXXXX)
  if [ "$mode" = mock ]; then
    HTTPTOKEN=$token node tests/page/mock_server.mjs --http-port "$PORT" \
      >"$folder/server.out" 2>&1 &
  else
    local binary=$folder/pelmora
    if [ -n "${PELMORA_PAGE_SERVER:-}" ]; then
      binary=$folder/$(basename "$PELMORA_PAGE_SERVER")
      cp "$PELMORA_PAGE_SERVER" "$binary"
    else
      cp "$(find_program "$build" pelmora server/pelmora)" "$binary"
    fi
    {
      printf 'ENCRYPT=0\nAREACODE=0755\nHTTP=127.0.0.1:%s\n' "$PORT"
      if [ -n "$token" ]; then printf 'HTTPTOKEN=%s\n' "$token"; fi
    } >"$folder/Pelmora.ini"
    chmod 600 "$folder/Pelmora.ini"
    # The server keeps its files beside its binary.
    ${PELMORA_PAGE_LAUNCHER:-} "$binary" >"$folder/server.out" 2>&1 &
  fi
  server_pid=$!
  if ! wait_for_http; then
    cat "$folder/server.out" >&2 || true
    fail "the server does not answer on http://127.0.0.1:$PORT/"
  fi
}

# run_case MODE BUILD_DIR SHOTS_DIR [TOKEN] [page_test options...]
run_case() {
  local mode=$1 build=$2 shots=$3 token=$4
  shift 4
  start_server "$mode" "$build" "$token"
  local status=0
  HTTPTOKEN=$token node tests/page/page_test.mjs --url "http://127.0.0.1:$PORT/" \
    --gatewaysim "$(find_program "$build" gatewaysim tools/gatewaysim/gatewaysim)" \
    --shots "$shots" "$@" || status=$?
  # The metrics of what the page test sent, checked by Prometheus's own tool.
  if [ "$status" = 0 ] && [ "$mode" = server ] && [ -z "$token" ]; then
    node -e 'fetch(process.argv[1]).then(r => r.text()).then(t => process.stdout.write(t))' \
      "http://127.0.0.1:$PORT/metrics" >"$folder/metrics.txt" || status=$?
    grep -q '^pelmora_records_today{channel="plain"} [1-9]' "$folder/metrics.txt" || status=1
    if promtool check metrics <"$folder/metrics.txt"; then
      echo "ok: /metrics passes promtool check metrics"
    else
      status=1
    fi
  fi
  if [ "$status" != 0 ]; then
    echo "--- the server said:" >&2
    cat "$folder/server.out" >&2 || true
  fi
  stop_server
  rm -rf "$folder"
  folder=""
  return "$status"
}

in_namespace() {
  local mode=$1 build=$2 shots=$3
  trap cleanup EXIT
  echo "== page test: no token ($mode)"
  run_case "$mode" "$build" "$shots" ""
  echo "== page test: sign-in with HTTPTOKEN ($mode)"
  # A fresh token each run; it is never printed.
  local token
  token=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  run_case "$mode" "$build" "$shots" "$token" --login-only
}

# --- outside: what the test needs, then the namespace

prepare() {
  local missing=()
  command -v chromium >/dev/null || missing+=(chromium)
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  command -v unshare >/dev/null || missing+=(util-linux)
  command -v ip >/dev/null || missing+=(iproute2)
  command -v promtool >/dev/null || missing+=(prometheus)
  # Chinese glyphs for the screenshots; the PCs have fonts of their own.
  fc-list :lang=zh 2>/dev/null | grep -q . || missing+=(fonts-wqy-microhei)
  if [ "${#missing[@]}" -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  # playwright-core only, from the lock file; its own browser download is not used.
  if ! cmp -s tests/page/package-lock.json tests/page/node_modules/.pelmora-lock 2>/dev/null; then
    (cd tests/page && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
    cp tests/page/package-lock.json tests/page/node_modules/.pelmora-lock
  fi
}

main() {
  if [ "${1:-}" = --in-namespace ]; then
    shift
    in_namespace "$@"
    return
  fi
  local mode=server
  if [ "${1:-}" = --mock ]; then
    mode=mock
    shift
  fi
  [ $# -ge 1 ] || fail "usage: scripts/test-page.sh [--mock] BUILD_DIR [SHOTS_DIR]"
  local build shots
  build=$(realpath "$1")
  shots=$(realpath -m "${2:-$build/page-test}")
  find_program "$build" gatewaysim tools/gatewaysim/gatewaysim >/dev/null
  [ "$mode" = mock ] || [ -n "${PELMORA_PAGE_SERVER:-}" ] ||
    find_program "$build" pelmora server/pelmora >/dev/null
  prepare
  mkdir -p "$shots"
  # shellcheck disable=SC2016
  unshare -rn sh -c 'ip link set lo up && exec "$0" --in-namespace "$@"' \
    "$(realpath "$0")" "$mode" "$build" "$shots"
  echo "page test passed; screenshots in $shots"
}

main "$@"
