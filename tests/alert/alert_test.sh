#!/usr/bin/env bash
# Alerts with real parts, in a network namespace of its own with only the loopback device:
# a test CA made with openssl, an HTTPS webhook receiver and an SMTP server with STARTTLS and
# a login (tests/alert/integration/receivers.py). The server of BUILD_DIR must raise and clear
# each condition at them; with a webhook that hangs, filing keeps its pace.
# Usage: tests/alert/alert_test.sh BUILD_DIR [CASE...]
#   CASE: silent gaps disk store hang (default: all)
# Environment: PELMORA_ALERT_SERVER (another server binary) and PELMORA_ALERT_LAUNCHER (what
# runs it, e.g. wine); gatewaysim comes from BUILD_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" != --inside ]; then
  [ $# -ge 1 ] || {
    echo "usage: $0 BUILD_DIR [CASE...]" >&2
    exit 2
  }
  # What the namespace's cases call: the test CA, the receivers, the page's status read with
  # node, the loopback device's set-up, and the strip of the program copied onto the small
  # disk (MinGW's for a Windows program: it reads both 32- and 64-bit ones).
  packages=(openssl python3 python3-aiosmtpd nodejs iproute2 util-linux binutils)
  case ${PELMORA_ALERT_SERVER:-} in *.exe) packages+=(binutils-mingw-w64-x86-64) ;; esac
  "$here/scripts/install-deps.sh" --packages "${packages[@]}"
  exec unshare -rnm "$0" --inside "$@"
fi
shift
build=$(cd "$1" && pwd)
shift
cases=("$@")
[ "${#cases[@]}" -gt 0 ] || cases=(silent gaps disk store hang)
ip link set lo up
export TZ=Asia/Shanghai

gatewaysim=$build/tools/gatewaysim/gatewaysim
server_binary=${PELMORA_ALERT_SERVER:-$build/server/pelmora}
launcher=${PELMORA_ALERT_LAUNCHER:-}
work=$(mktemp -d /tmp/pelmora-alert.XXXXXX)
server_pid="" receivers_pid=""
failures=0
ok() { echo "ok   $1"; }
fail() {
  echo "FAIL $1"
  failures=$((failures + 1))
}
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$receivers_pid" ] || kill "$receivers_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 0 ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

# The receivers answer as alerts.test, a name of this namespace's own: Windows' TLS (Schannel,
# under Wine too) matches a certificate's DNS names only, never an address.
printf '127.0.0.1 localhost alerts.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# The test CA and the receivers' certificate for alerts.test.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=pelmora-test-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=alerts.test -keyout "$work/host.key" \
  -out "$work/host.csr" 2>/dev/null
printf 'subjectAltName=DNS:alerts.test,IP:127.0.0.1\n' >"$work/san"
openssl x509 -req -in "$work/host.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/san" -out "$work/host.pem" 2>/dev/null

mkdir "$work/got"
/usr/bin/python3 "$here/tests/alert/integration/receivers.py" "$work/got" "$work/host.pem" \
  "$work/host.key" 8443 8025 8444 ops@example.com 'pa55/w?rd' >"$work/receivers.out" 2>&1 &
receivers_pid=$!
for _ in $(seq 100); do grep -q ready "$work/receivers.out" 2>/dev/null && break; sleep 0.1; done

# start_server [LINE...]: a server in a folder of its own ($next_folder when set).
next_folder=""
start_server() {
  folder=${next_folder:-$(mktemp -d "$work/server.XXXXXX")}
  next_folder=""
  [ -e "$folder/$(basename "$server_binary")" ] || cp "$server_binary" "$folder/"
  {
    printf 'AREACODE=0755\r\nENCRYPT=0\r\nSITE=test\r\n'
    for line in "$@"; do printf '%s\r\n' "$line"; done
  } >"$folder/Pelmora.ini"
  chmod 600 "$folder/Pelmora.ini"
  mkdir -p "$folder/log"
  (cd "$folder" && exec $launcher "./$(basename "$server_binary")") >"$folder/out" 2>&1 &
  server_pid=$!
  wait_listening
}
# Until a socket of this namespace holds UDP port 1809 (0711 in hex): a server under Wine
# takes a few seconds to start.
wait_listening() {
  for _ in $(seq 600); do
    awk '$2 ~ /:0711$/ { found = 1 } END { exit !found }' /proc/net/udp && return 0
    sleep 0.1
  done
  echo "the server holds no UDP port 1809 after a minute" >&2
  return 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
record() { # ID [gatewaysim options...]
  local id=$1
  shift
  "$gatewaysim" --quiet "$@" --record "RECORD:ID=$id&RID=$((9000 + id))-1&ACCOUNT=801&CALLER=801&CALLEE=13800138000&TIME-S=240501120000&TIME-E=240501120100&DURATION=60&TYPE=OU&MAC=02:00:00:0a:0b:0c" >/dev/null
}
log_text() { cat "$folder"/log/*.log | tr -d "\200-\377"; }
# wait_for FILE_GLOB TEXT SECONDS
wait_for() {
  local deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    grep -qs -- "$2" $1 && return 0
    sleep 1
  done
  return 1
}

case_silent() {
  rm -f "$work"/got/hook-* "$work"/got/mail-*
  start_server 'ALERTURL=https://alerts.test:8443/hook?key=S3CRETTOKEN' ALERTKIND=json \
    'ALERTMAIL=smtp://ops%40example.com:pa55%2Fw%3Frd@alerts.test:8025' ALERTTO=noc@example.com \
    "ALERTCA=$work/ca.pem" SILENTMINUTES=1 ALERTDISK=0
  record 1
  if wait_for "$work/got/hook-*.json" '"state":"raised"' 100; then ok "silent: raised at the webhook"; else fail "silent: raised at the webhook"; fi
  record 2
  if wait_for "$work/got/hook-*.json" '"state":"cleared"' 20; then ok "silent: cleared at the webhook"; else fail "silent: cleared at the webhook"; fi
  wait_for "$work/got/mail-*.eml" Subject 20 || true
  stop_server
  /usr/bin/python3 - "$work/got" <<'PY' && ok "silent: bodies and mails" || fail "silent: bodies and mails"
import email, email.header, glob, json, sys
hooks = [json.load(open(p)) for p in sorted(glob.glob(sys.argv[1] + "/hook-*.json"))]
silent = [(h["state"], h["device"]) for h in hooks if h["condition"] == "gateway_silent"]
assert silent == [("raised", "02:00:00:0a:0b:0c"), ("cleared", "02:00:00:0a:0b:0c")], hooks
assert all(h["site"] == "test" and h["time"].endswith("Z") for h in hooks), hooks
mails = [email.message_from_bytes(open(p, "rb").read()) for p in sorted(glob.glob(sys.argv[1] + "/mail-*.eml"))]
subjects = [str(email.header.make_header(email.header.decode_header(m["Subject"]))) for m in mails]
assert len(mails) == 2 and "silent" in subjects[0] and "again" in subjects[1], subjects
assert "02:00:00:0a:0b:0c" in mails[0].get_payload(decode=True).decode(), mails[0]
PY
  if log_text | grep -q "alert gateway_silent raised 02:00:00:0a:0b:0c sent to webhook https://alerts.test:8443/..." &&
    log_text | grep -q "alert gateway_silent cleared 02:00:00:0a:0b:0c sent to mail smtp://alerts.test:8025"; then
    ok "silent: sent lines in the event log"
  else
    fail "silent: sent lines in the event log"
  fi
  if log_text | grep -q -e S3CRETTOKEN -e pa55; then fail "silent: a secret in the event log"; else ok "silent: no secret in the event log"; fi
}

# The hooks' condition and state, one "condition state" line each, in the order they came.
hooks() { # CONDITION
  /usr/bin/python3 - "$work/got" "$1" <<'PY'
import glob, json, sys
paths = sorted(glob.glob(sys.argv[1] + "/hook-*.json"), key=lambda p: int(p.split("-")[-1][:-5]))
for p in paths:
    h = json.load(open(p))
    if h["condition"] == sys.argv[2]:
        print(h["condition"], h["state"])
PY
}
wait_hook() { # CONDITION STATE SECONDS
  local deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    hooks "$1" | grep -qx "$1 $2" && return 0
    sleep 1
  done
  return 1
}
check_hook() { # WHAT CONDITION STATE SECONDS
  if wait_hook "$2" "$3" "$4"; then ok "$1"; else fail "$1"; fi
}
hook_lines=('ALERTURL=https://alerts.test:8443/hook' "ALERTCA=$work/ca.pem")

case_gaps() {
  rm -f "$work"/got/hook-*
  start_server "${hook_lines[@]}" ALERTDISK=0 ALERTCRASH=0
  record 1
  record 3
  check_hook "gaps: a missing ID raised" missing_ids raised 20
  record 2
  check_hook "gaps: the late record cleared it" missing_ids cleared 20
  # The page lists what holds now: nothing once it cleared.
  stop_server
}

# The server's disk: a small file system of the namespace's own that holds the server's
# folder, its records and event log with it (a file system mounted over the log or records
# folder alone is one Wine's server does not write into). Filled to below the share, the
# disk alert; filled up, records can be written neither to their day files nor to the log,
# and their acknowledgements are withheld; emptied, both clear as the gateway's resends are
# filed.
case_disk() {
  rm -f "$work"/got/hook-*
  next_folder=$work/disk
  mkdir "$next_folder"
  mount -t tmpfs -o size=16m tmpfs "$next_folder"
  # The program without its debugging sections: a few megabytes of the 16.
  case $server_binary in
    *.exe) x86_64-w64-mingw32-strip -o "$next_folder/$(basename "$server_binary")" "$server_binary" ;;
    *) strip -o "$next_folder/$(basename "$server_binary")" "$server_binary" ;;
  esac
  start_server "${hook_lines[@]}" ALERTDISK=50 ALERTCRASH=0 HTTP=127.0.0.1:8180
  local disk=$folder
  record 1
  # Free space down to 30 %.
  local size avail
  size=$(df --output=size -B1 "$disk" | tail -n 1)
  avail=$(df --output=avail -B1 "$disk" | tail -n 1)
  head -c $((avail - size * 30 / 100)) /dev/zero >"$disk/fill1"
  check_hook "disk: low free space raised" disk_low raised 20
  if node -e 'fetch(process.argv[1]).then(r => r.json()).then(s => process.exit(
      s.alerts.length === 1 && s.alerts[0].condition === "disk_low" &&
      /free space/.test(s.alerts[0].text) ? 0 : 1), () => process.exit(1))' \
      http://127.0.0.1:8180/api/status; then
    ok "disk: the page's status lists the alert"
  else
    fail "disk: the page's status lists the alert"
  fi
  cat /dev/zero >"$disk/fill2" 2>/dev/null || true
  # Calls of the next day: new day files, which a full file system has no room for (appends
  # to the day's files would still fit into their last pages).
  local ids=() id
  for id in $(seq 2 25); do ids+=(--record "RECORD:ID=$id&RID=$((9000 + id))-1&ACCOUNT=801&CALLER=801&CALLEE=13800138000&TIME-S=240502120000&TIME-E=240502120100&DURATION=60&TYPE=OU&MAC=02:00:00:0a:0b:0c"); done
  "$gatewaysim" --quiet --timeout-ms 500 --retries 200 "${ids[@]}" >"$work/disk-sim" &
  local sim=$!
  check_hook "disk: withheld acknowledgements raised" acks_withheld raised 30
  rm -f "$disk/fill1" "$disk/fill2"
  check_hook "disk: free space again cleared it" disk_low cleared 20
  if wait "$sim" && grep -q " lost 0" "$work/disk-sim"; then ok "disk: no record lost"; else fail "disk: no record lost"; cat "$work/disk-sim"; fi
  # The resends may come within the moments that still saw withheld ones: the alert clears
  # with the evaluation that sees records acknowledged and none withheld, at the latest with
  # the next call.
  sleep 6
  record 26
  check_hook "disk: records filed and acknowledged again cleared it" acks_withheld cleared 30
  stop_server
  # A wineserver that still runs may hold the folder: it goes with the namespace.
  umount -l "$disk" 2>/dev/null || true
}

# The central store unreachable (nothing listens on its port) for a minute, and an outbox
# above its share meanwhile.
case_store() {
  rm -f "$work"/got/hook-*
  start_server "${hook_lines[@]}" ALERTDISK=0 ALERTCRASH=0 ALERTSTORE=1 ALERTOUTBOX=1 \
    OUTBOXMAX=1 'STORE=postgresql://cdr@127.0.0.1:1/cdr?connect_timeout=2'
  "$gatewaysim" --quiet --generate 60 --devices 1 >/dev/null
  check_hook "store: the outbox above its share raised" outbox_filling raised 20
  check_hook "store: a store away for a minute raised" store_unreachable raised 90
  stop_server
}

case_hang() {
  # The last run ended without its stop line: the notice goes to a webhook that never answers.
  start_server 'ALERTURL=https://alerts.test:8444/hook' ALERTDISK=0
  stop_server
  printf '2024-05-01   12:00:00   Pelmora startup 2.0.0.10\r\n' >>"$folder/log/20240501.log"
  rm -f "$folder"/log/2025* "$folder"/log/2026* 2>/dev/null || true
  (cd "$folder" && exec $launcher "./$(basename "$server_binary")") >"$folder/out" 2>&1 &
  server_pid=$!
  wait_listening
  sleep 5  # an evaluation has handed the notice to the hanging target
  local start=$SECONDS
  "$gatewaysim" --quiet --generate 300 --devices 3 --timeout-ms 2000 >"$folder/sim" || true
  local took=$((SECONDS - start))
  stop_server
  if grep -q "alert unclean_end notice" "$folder"/log/*.log; then ok "hang: unclean end noticed"; else fail "hang: unclean end noticed"; fi
  # Within ten seconds: on its own the run takes well under one.
  if [ "$took" -le 10 ] && grep -q " lost 0 " "$folder/sim"; then ok "hang: filing kept its pace ($took s)"; else
    fail "hang: filing kept its pace ($took s)"
    cat "$folder/sim"
  fi
}

for c in "${cases[@]}"; do "case_$c"; done
[ "$failures" -eq 0 ] || exit 1
echo "all passed"
