#!/usr/bin/env bash
# Alerts with real parts, in a network namespace of its own with only the loopback device:
# a test CA made with openssl, an HTTPS webhook receiver and an SMTP server with STARTTLS and
# a login (tests/alert/integration/receivers.py). The server of BUILD_DIR must send a silent
# gateway's alert and its clearing to both; with a webhook that hangs, filing keeps its pace.
# Usage: tests/alert/alert_test.sh BUILD_DIR [CASE...]   CASE: silent hang (default: both)
# Environment: PELMORA_ALERT_SERVER (another server binary) and PELMORA_ALERT_LAUNCHER (what
# runs it, e.g. wine); gatewaysim comes from BUILD_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" != --inside ]; then
  [ $# -ge 1 ] || {
    echo "usage: $0 BUILD_DIR [CASE...]" >&2
    exit 2
  }
  exec unshare -rn "$0" --inside "$@"
fi
shift
build=$(cd "$1" && pwd)
shift
cases=("$@")
[ "${#cases[@]}" -gt 0 ] || cases=(silent hang)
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

# The test CA and the receivers' certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=pelmora-test-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$work/host.key" \
  -out "$work/host.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san"
openssl x509 -req -in "$work/host.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/san" -out "$work/host.pem" 2>/dev/null

mkdir "$work/got"
/usr/bin/python3 "$here/tests/alert/integration/receivers.py" "$work/got" "$work/host.pem" \
  "$work/host.key" 8443 8025 8444 ops@example.com 'pa55/w?rd' >"$work/receivers.out" 2>&1 &
receivers_pid=$!
for _ in $(seq 100); do grep -q ready "$work/receivers.out" 2>/dev/null && break; sleep 0.1; done

# start_server [Pelmora.ini lines...]: a fresh server folder with these lines.
start_server() {
  folder=$(mktemp -d "$work/server.XXXXXX")
  cp "$server_binary" "$folder/"
  {
    printf 'AREACODE=0755\r\nENCRYPT=0\r\nSITE=test\r\n'
    for line in "$@"; do printf '%s\r\n' "$line"; done
  } >"$folder/Pelmora.ini"
  chmod 600 "$folder/Pelmora.ini"
  mkdir -p "$folder/log"
  (cd "$folder" && exec $launcher "./$(basename "$server_binary")") >"$folder/out" 2>&1 &
  server_pid=$!
  sleep 2
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
record() { # ID
  "$gatewaysim" --quiet --record "RECORD:ID=$1&RID=$((9000 + $1))-1&ACCOUNT=801&CALLER=801&CALLEE=13800138000&TIME-S=240501120000&TIME-E=240501120100&DURATION=60&TYPE=OU&MAC=02:00:00:0a:0b:0c" >/dev/null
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
  start_server 'ALERTURL=https://127.0.0.1:8443/hook?key=S3CRETTOKEN' ALERTKIND=json \
    'ALERTMAIL=smtp://ops%40example.com:pa55%2Fw%3Frd@127.0.0.1:8025' ALERTTO=noc@example.com \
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
  if log_text | grep -q "alert gateway_silent raised 02:00:00:0a:0b:0c sent to webhook https://127.0.0.1:8443/..." &&
    log_text | grep -q "alert gateway_silent cleared 02:00:00:0a:0b:0c sent to mail smtp://127.0.0.1:8025"; then
    ok "silent: sent lines in the event log"
  else
    fail "silent: sent lines in the event log"
  fi
  if log_text | grep -q -e S3CRETTOKEN -e pa55; then fail "silent: a secret in the event log"; else ok "silent: no secret in the event log"; fi
}

case_hang() {
  # The last run ended without its stop line: the notice goes to a webhook that never answers.
  start_server 'ALERTURL=https://127.0.0.1:8444/hook' ALERTDISK=0
  stop_server
  printf '2024-05-01   12:00:00   Pelmora startup 2.0.0.10\r\n' >>"$folder/log/20240501.log"
  rm -f "$folder"/log/2025* "$folder"/log/2026* 2>/dev/null || true
  (cd "$folder" && exec $launcher "./$(basename "$server_binary")") >"$folder/out" 2>&1 &
  server_pid=$!
  sleep 7  # an evaluation has handed the notice to the hanging target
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
