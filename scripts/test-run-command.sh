#!/usr/bin/env bash
# Smoke test of the README's run command as a newcomer meets it: scripts/run-server.sh
# builds the Release configuration (here with warnings as errors, in a build folder of its
# own) and runs the server in a fresh folder; one record goes in on each channel, the files
# are checked, and the server is stopped. Then the systemd unit is checked. A run command
# that cannot build or start turns this red.
# Usage: scripts/test-run-command.sh   (UDP port 1809 must be free)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-ci-release
folder=$(mktemp -d /tmp/pelmora-run-command.XXXXXX)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$folder" "$folder.out"
}
trap cleanup EXIT
fail() {
  echo "run command: $*" >&2
  echo "--- run-server.sh said:" >&2
  cat "$folder.out" >&2 || true
  exit 1
}

# The configuration run-server.sh uses, with warnings as errors; its own configure step
# keeps the option.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF \
  -DPELMORA_WERROR=ON >/dev/null
# Built here first, so that the wait for the server's answer below is a wait for its start
# and not for a build on a busy machine; run-server.sh then finds the build up to date.
cmake --build "$build"
gatewaysim="$build/tools/gatewaysim/gatewaysim"

start_server() {
  PELMORA_BUILD="$build" scripts/run-server.sh "$folder" >"$folder.out" 2>&1 &
  server_pid=$!
}

# Sends with gatewaysim until the server answers (it may still be building or binding).
send() {
  for _ in $(seq 120); do
    kill -0 "$server_pid" 2>/dev/null || fail "the server is not running"
    if summary=$("$gatewaysim" --timeout-ms 500 --retries 1 --quiet "$@" 2>/dev/null); then
      echo "$summary"
      return 0
    fi
    sleep 1
  done
  fail "no acknowledgement from the server: $summary"
}

echo "== run command: encrypted channel (the distribution's Pelmora.ini)"
start_server
summary=$(send --key MoxLanTevri --generate 1 --segments 3)
[[ "$summary" == *"acknowledged 1 "* ]] || fail "encrypted: $summary"
[ "$(stat -c %a "$folder/Pelmora.ini")" = 600 ] || fail "Pelmora.ini is not mode 600"
device=$(find "$folder/rec" -mindepth 1 -maxdepth 1 -name '02-00-00-00-*' | head -1)
[ -n "$device" ] || fail "no device folder under rec"
[ -n "$(find "$device/new" -name 'CDR_*.txt' -size +0)" ] || fail "no combined record in new/"
[ -n "$(find "$device/old" -name 'CDR_*.txt' -size +0)" ] || fail "no lines in old/"
stop_server

echo "== run command: plain channel"
sed -i 's/^ENCRYPT=.*/ENCRYPT=0/' "$folder/Pelmora.ini"
grep -q '^ENCRYPT=0' "$folder/Pelmora.ini" || echo "ENCRYPT=0" >>"$folder/Pelmora.ini"
start_server
record='RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03'
summary=$(send --record "$record")
[[ "$summary" == *"acknowledged 1 "* ]] || fail "plain: $summary"
for file in new/CDR_2017_11_01.txt new/CDR_2017_11_01.csv old/CDR_2017_11_01.txt; do
  grep -q "8812-1" "$folder/rec/02-00-00-01-02-03/$file" || fail "plain: nothing in $file"
done
[ "$(stat -c %a "$folder/rec/02-00-00-01-02-03/old/CDR_2017_11_01.txt")" = 640 ] ||
  fail "a day file is readable by others"
ls "$folder"/log/*.log >/dev/null || fail "no event log"
stop_server
echo "The run command builds, serves both channels and files their records."

echo "== the systemd unit"
if command -v systemd-analyze >/dev/null; then
  unit="$folder/pelmora.service"
  # Verified against the binary just built, which stands where the unit expects its own.
  sed "s#/opt/pelmora/pelmora#$folder/pelmora#" packaging/linux/pelmora.service >"$unit"
  said=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze: $said"
  [ -z "$said" ] || fail "systemd-analyze: $said"
  for setting in User=pelmora NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
    LimitCORE=0 UMask=0027 Type=notify WatchdogSec=30s Restart=always; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
  done
  echo "The unit passes systemd-analyze verify."
else
  fail "systemd-analyze is missing (package systemd)"
fi
