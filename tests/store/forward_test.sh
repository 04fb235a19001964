#!/usr/bin/env bash
# Forwarding to a real PostgreSQL 15 of its own (tests/store/cluster.sh): the server of
# BUILD_DIR with STORE=, records from gatewaysim on both channels, and the store checked
# row by row: the columns of known records, the store away for a while, the server killed
# (SIGKILL) while it sends, a torn outbox entry, and a full outbox. Nothing may be lost and
# nothing doubled. Runs in a network namespace of its own with only the loopback device.
# Usage: tests/store/forward_test.sh BUILD_DIR [CASE...]
#   CASE: plain encrypted away kill torn full tls v1 (default: all)
# Environment: PELMORA_FORWARD_SERVER (another server binary, e.g. Pelmora.exe) and
# PELMORA_FORWARD_LAUNCHER (what runs it, e.g. wine); gatewaysim comes from BUILD_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1:-}" != --inside ]; then
  [ $# -ge 1 ] || {
    echo "usage: $0 BUILD_DIR [CASE...]" >&2
    exit 2
  }
  exec unshare -n "$0" --inside "$@"
fi
shift
build=$(cd "$1" && pwd)
shift
cases=("$@")
[ "${#cases[@]}" -gt 0 ] || cases=(plain encrypted away kill torn full tls v1)
ip link set lo up

# shellcheck source=tests/store/cluster.sh
. "$here/tests/store/cluster.sh"

gatewaysim=$build/tools/gatewaysim/gatewaysim
server_binary=${PELMORA_FORWARD_SERVER:-$build/server/pelmora}
launcher=${PELMORA_FORWARD_LAUNCHER:-}
# The site's clock: eight hours ahead of UTC, all year.
export TZ=Asia/Shanghai

folder=""
server_pid=""
failures=0
ok() { echo "ok   $1"; }
fail() {
  echo "FAIL $1"
  failures=$((failures + 1))
}
expect_same() { # name, expected, actual
  if [ "$2" = "$3" ]; then ok "$1"; else
    fail "$1"
    diff <(echo "$2") <(echo "$3") || true
  fi
}

stop_server() { # [signal]
  if [ -n "$server_pid" ]; then
    kill "-${1:-TERM}" "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server KILL
  cluster_remove
  if [ -n "$folder" ] && [ "${KEEP:-0}" = 0 ]; then rm -rf "$folder"; fi
}
trap cleanup EXIT

# new_folder SITE STORE_USER [more Pelmora.ini lines]: a server folder of its own.
new_folder() {
  local site=$1 user=$2
  shift 2
  if [ -n "$folder" ]; then rm -rf "$folder"; fi
  folder=$(mktemp -d /tmp/pelmora-forward.XXXXXX)
  cp "$server_binary" "$folder/"
  {
    printf 'AREACODE=0755\r\nENCRYPT=0\r\n'
    printf 'STORE=postgresql://%s@127.0.0.1:%s/cdr\r\nSITE=%s\r\n' "$user" "$pg_port" "$site"
    for line in "$@"; do printf '%s\r\n' "$line"; done
  } >"$folder/Pelmora.ini"
  chmod 600 "$folder/Pelmora.ini"
}

start_server() { # [the line to wait for]
  local line=${1:-forwarding every filed record}
  # The server keeps its files beside its binary.
  $launcher "$folder/$(basename "$server_binary")" >>"$folder/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 300); do
    grep -qsF "$line" "$folder"/log/*.log && return 0
    sleep 0.1
  done
  fail "the server did not write: $line"
  cat "$folder"/log/*.log "$folder/server.out" 2>/dev/null | tail -20
  return 1
}

send() { "$gatewaysim" --quiet --port 1809 "$@"; }

log_has() { grep -qsF "$1" "$folder"/log/*.log; }

# wait_for SQL EXPECTED: until the store answers EXPECTED (60 s at most).
wait_for() {
  local answer=""
  for _ in $(seq 600); do
    answer=$(sql admin -c "$1" 2>/dev/null || true)
    [ "$answer" = "$2" ] && return 0
    sleep 0.1
  done
  echo "  the store answered '$answer' to: $1" >&2
  return 1
}

# site_counts SITE: rows of each table, then the rows whose key came twice (none).
site_counts() {
  sql admin -c "SELECT (SELECT count(*) FROM pelmora.segments WHERE site = '$1') || ' ' ||
    (SELECT count(*) FROM pelmora.combined_calls WHERE site = '$1') || ' ' ||
    (SELECT count(*) FROM pelmora.workbook_records WHERE site = '$1')"
}

# Records filed in the day files of the folder (old/ has a line per record line).
filed_lines() {
  cat "$folder"/rec/*/old/CDR_*.txt 2>/dev/null | grep -c '^[0-9]' || true
}

sent_mark() { tr -d '\r\n' <"$folder/outbox/sent" 2>/dev/null || echo 0; }

# --- the cases

# A tariff of the site: local calls 0.11 a minute, international 0.08 every 6 s.
write_tariff() {
  printf 'version = f1\r\n[local]\r\nmatch = local-word\r\nunit = 60 11\r\n[intl]\r\nmatch = intl-word\r\nunit = 6 8\r\n' |
    sed "s/local-word/$(printf '市话' | iconv -f UTF-8 -t GBK)/; s/intl-word/$(printf '国际长途' | iconv -f UTF-8 -t GBK)/" \
      >"$folder/tariff.ini"
}

# Plain channel: the forwarder makes the tables (as the store's owner), two known records
# arrive with their columns and costs, generated ones all arrive.
case_plain() {
  new_folder plain admin
  write_tariff
  start_server || return 0
  send --record 'RECORD:ID=0012&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03' \
    --record 'RECORD:ID=0013&RID=8813-2&CALL=1&ACCOUNT=8002&TYPE=OU&CPN=8002&CDPN=0085212345678&TIME-S=171101235959&DURATION=3601&ROUTE=IP&Reserve=0&TRUNKN=2&MAC=02:00:00:01:02:03' \
    >/dev/null
  send --generate 150 --devices 4 >/dev/null
  if wait_for "SELECT count(*) FROM pelmora.combined_calls WHERE site = 'plain'" 602; then
    ok "plain: 602 records arrive"
  else
    fail "plain: 602 records arrive"
  fi
  expect_same "plain: one line and one call per record, no workbook row" "602 602 0" \
    "$(site_counts plain)"
  expect_same "plain: the columns of two known records" \
    "02-00-00-01-02-03|00000000000008812-1|1|2017-11-01 00:05:09|2017-11-01 00:06:14|65|8001|075512345678|1|OU|IP|市话|local|0012|1|65
02-00-00-01-02-03|00000000000008813-2|2|2017-11-01 15:59:59|2017-11-01 17:00:00|3601|8002|0085212345678|2|OU|IP|国际长途|international|0013|1|3601" \
    "$(sql admin -c "SELECT s.device, s.rid, s.segment,
        to_char(s.started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'),
        to_char(s.ended_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), s.duration, s.account,
        s.cdpn, s.trunk, s.type_code, s.route_code, s.call_type, s.call_type_key, s.gateway_id,
        c.segment_count, c.call_duration
      FROM pelmora.segments s JOIN pelmora.combined_calls c USING (site, device, rid, started_at)
      WHERE s.site = 'plain' AND s.rid IN ('00000000000008812-1', '00000000000008813-2')
      ORDER BY s.rid")"
  expect_same "plain: the record's text and when it was received (+08:00, today)" \
    "RECORD:ID=0012&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03|t" \
    "$(sql admin -c "SELECT record, received_at > now() - interval '10 minutes'
      FROM pelmora.segments WHERE site = 'plain' AND rid = '00000000000008812-1'")"
  expect_same "plain: the schema's version" "2" \
    "$(sql admin -c 'SELECT max(version) FROM pelmora.pelmora_schema_version')"
  # 65 s local: 2 units of 11; 3601 s international: 601 units of 8.
  expect_same "plain: each line and call carries its cost and the tariff's version" \
    "00000000000008812-1|22|f1|22|f1
00000000000008813-2|4808|f1|4808|f1" \
    "$(sql admin -c "SELECT s.rid, s.cost_fen, s.tariff_version, c.cost_fen, c.tariff_version
      FROM pelmora.segments s JOIN pelmora.combined_calls c USING (site, device, rid, started_at)
      WHERE s.site = 'plain' AND s.rid IN ('00000000000008812-1', '00000000000008813-2')
      ORDER BY s.rid")"
  expect_same "plain: every row rated by the tariff" "0" \
    "$(sql admin -c "SELECT count(*) FROM pelmora.combined_calls
      WHERE site = 'plain' AND tariff_version IS DISTINCT FROM 'f1'")"
  if log_has "forwarding every filed record to the store user=admin dbname=cdr host=127.0.0.1 port=$pg_port as site plain (outbox limit 1024 MB)"; then
    ok "plain: the forwarding line"
  else
    fail "plain: the forwarding line"
  fi
  stop_server
}


# Encrypted channel, as the least-privileged account: calls of three lines, and a record
# without MAC for the workbook.
case_encrypted() {
  new_folder encrypted cdr 'ENCRYPT=1' 'CRYPTKEY=MoxLanTevri'
  sed -i '/^ENCRYPT=0/d' "$folder/Pelmora.ini"
  start_server || return 0
  send --key 'MoxLanTevri' --generate 40 --devices 2 --segments 3 >/dev/null
  # A record without MAC gets no acknowledgement: its copies go into the same row.
  send --key 'MoxLanTevri' --timeout-ms 200 --retries 1 \
    --record 'RECORD:ID=5&TIME=11-01 08:05:09&DURATION=3725&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&ROUTE=IP' \
    >/dev/null || true
  if wait_for "SELECT count(*) FROM pelmora.workbook_records WHERE site = 'encrypted'" 1 &&
    wait_for "SELECT count(*) FROM pelmora.segments WHERE site = 'encrypted'" 240; then
    ok "encrypted: the records arrive"
  else
    fail "encrypted: the records arrive"
  fi
  expect_same "encrypted: 240 lines, 80 calls of three segments, one workbook row" \
    "240 80 1" "$(site_counts encrypted)"
  expect_same "encrypted: every call has three segments and their whole duration" "80|80" \
    "$(sql admin -c "SELECT count(*) FILTER (WHERE c.segment_count = 3),
        count(*) FILTER (WHERE c.call_duration = (SELECT sum(s.duration) FROM pelmora.segments s
          WHERE s.site = c.site AND s.device = c.device
            AND split_part(s.rid, '-', 1) = split_part(c.rid, '-', 1)))
      FROM pelmora.combined_calls c WHERE c.site = 'encrypted'")"
  expect_same "encrypted: the workbook row, in this year" \
    "|11-01 00:05:09|3725|8001|5|t" \
    "$(sql admin -c "SELECT device, to_char(started_at AT TIME ZONE 'UTC', 'MM-DD HH24:MI:SS'),
        duration, account, gateway_id,
        extract(year FROM started_at AT TIME ZONE 'Asia/Shanghai') = extract(year FROM now())
      FROM pelmora.workbook_records WHERE site = 'encrypted'")"
  stop_server
}

# The store stopped for a while: the server goes on filing and acknowledging, says so once,
# and sends everything when the store is back.
case_away() {
  # A password in the URI (the cluster trusts loopback, so any will do): never written out.
  new_folder away cdr:Pw-Never-Shown
  start_server || return 0
  send --generate 20 --devices 2 >/dev/null
  wait_for "SELECT count(*) FROM pelmora.segments WHERE site = 'away'" 40 || true
  cluster_stop
  local summary
  summary=$(send --generate 150 --devices 2)
  expect_same "away: every record acknowledged while the store is away" "0" \
    "$(sed -n 's/.* lost \([0-9]*\) .*/\1/p' <<<"$summary")"
  for _ in $(seq 100); do
    log_has "store not reached" && break
    sleep 0.1
  done
  if log_has "store not reached"; then ok "away: the event log says so"; else fail "away: the event log says so"; fi
  sleep 2
  cluster_start "$pg_port"
  if wait_for "SELECT count(*) FROM pelmora.segments WHERE site = 'away'" 340; then
    ok "away: all 340 arrive once the store is back"
  else
    fail "away: all 340 arrive once the store is back"
  fi
  expect_same "away: nothing doubled" "340 340 0" "$(site_counts away)"
  expect_same "away: one line for the outage, one for the return" "1 1" \
    "$(grep -hc 'store not reached' "$folder"/log/*.log) $(grep -hc 'store reached:' "$folder"/log/*.log)"
  stop_server
  if grep -rqaF "Pw-Never-Shown" "$folder/log" "$folder/outbox" "$folder/rec" "$folder/server.out"; then
    fail "away: the password is written somewhere"
  else
    ok "away: the password is nowhere in the log, outbox or records"
  fi
}

# Killed while it sends: the restarted server goes on from its mark; the gateways' copies
# of what was not acknowledged are filed again, and the store keeps one row per record.
case_kill() {
  new_folder kill cdr
  start_server || return 0
  send --generate 2000 --devices 4 --window 16 --retries 20 >"$folder/sim.out" &
  local sim=$!
  wait_for "SELECT count(*) > 0 FROM pelmora.segments WHERE site = 'kill'" t || true
  stop_server KILL
  local sent_at_kill
  sent_at_kill=$(sent_mark)
  start_server || return 0
  wait "$sim" || true
  expect_same "kill: every record acknowledged across the restart" "0" \
    "$(sed -n 's/.* lost \([0-9]*\) .*/\1/p' "$folder/sim.out")"
  if wait_for "SELECT count(*) FROM pelmora.combined_calls WHERE site = 'kill'" 8000 &&
    wait_for "SELECT count(*) FROM pelmora.segments WHERE site = 'kill'" 8000; then
    ok "kill: all 8000 records arrive (killed with $sent_at_kill of $(filed_lines) entries sent)"
  else
    fail "kill: all 8000 records arrive"
  fi
  expect_same "kill: nothing doubled" "8000 8000 0" "$(site_counts kill)"
  stop_server
}

# A torn last entry (a power cut while appending): left unsent; the entries before it and
# the records after the restart all arrive.
case_torn() {
  new_folder torn cdr
  start_server || return 0
  send --generate 10 >/dev/null
  wait_for "SELECT count(*) FROM pelmora.segments WHERE site = 'torn'" 10 || true
  stop_server KILL
  # Half an entry: a length of 200 bytes, a sequence number and a kind, then 20 bytes.
  local segment
  segment=$(find "$folder/outbox" -name '[0-9]*' | sort | tail -n 1)
  printf '\310\000\000\000\025\000\000\000\000\000\000\000\001RECORD:ID=99&RID=9' >>"$segment"
  start_server || return 0
  send --generate 10 >/dev/null
  if wait_for "SELECT count(*) FROM pelmora.segments WHERE site = 'torn'" 20; then
    ok "torn: the records before and after the torn entry arrive"
  else
    fail "torn: the records before and after the torn entry arrive"
  fi
  expect_same "torn: nothing of the torn entry, nothing doubled" "20 20 0 0" \
    "$(site_counts torn) $(sql admin -c "SELECT count(*) FROM pelmora.segments WHERE site = 'torn' AND record LIKE '%ID=99&%'")"
  stop_server
}

# The outbox full while the store is away: the day files get every record, the event log
# says from where the store misses them, and forwarding goes on once there is room.
case_full() {
  new_folder full cdr 'OUTBOXMAX=1'
  start_server || return 0
  cluster_stop
  local summary
  summary=$(send --generate 1200 --devices 2 --window 16)
  expect_same "full: every record acknowledged" "0" \
    "$(sed -n 's/.* lost \([0-9]*\) .*/\1/p' <<<"$summary")"
  expect_same "full: the day files have all 2400" "2400" "$(filed_lines)"
  local line next
  line=$(grep -ha "outbox full (1 MB): forwarding stopped at outbox sequence" "$folder"/log/*.log || true)
  next=$(sed -n 's/.*outbox sequence \([0-9]*\);.*/\1/p' <<<"$line")
  if [ -n "$next" ] && grep -q "filed from $(date +%F) on .* --resend-from-day-files $(date -d yesterday +%F)" <<<"$line"; then
    ok "full: the event log says forwarding stopped at sequence $next"
  else
    fail "full: the event log says where forwarding stopped"
  fi
  cluster_start "$pg_port"
  # Every entry the outbox took arrives; then it takes records again.
  wait_for "SELECT coalesce(max(outbox_seq), 0) FROM pelmora.combined_calls WHERE site = 'full'" \
    $((next - 1)) || fail "full: the outbox's entries arrive"
  send --generate 1 --devices 1 >/dev/null
  if wait_for "SELECT max(outbox_seq) FROM pelmora.combined_calls WHERE site = 'full'" $((next + 1)) &&
    log_has "outbox takes records again: forwarding resumed at outbox sequence $next"; then
    ok "full: forwarding resumes at sequence $next"
  else
    fail "full: forwarding resumes at sequence $next"
  fi
  stop_server
  # The records the outbox had no room for, resent from the day files as its line says: a
  # line of old/ and one of new/ for each record; the store had the outbox's entries (up to
  # the stop) and the two rows of the record after it.
  local resent
  resent=$($launcher "$folder/$(basename "$server_binary")" --resend-from-day-files \
    "$(date -d yesterday +%F)" 2>&1 | tr -d '\r' | grep '^resent' || true)
  expect_same "full: the resend fills the gap" \
    "resent 4802 lines from 1 days of 2 devices: the store had $((next + 1)) of them already" \
    "$resent"
  expect_same "full: now the store has every record once" "2401 2401 0" "$(site_counts full)"
  expect_same "full: the resent rows are rated too" "0" \
    "$(sql admin -c "SELECT count(*) FROM pelmora.combined_calls
      WHERE site = 'full' AND tariff_version IS NULL")"
}

# A store of version 1 (its administrator has not run store_schema.sql of this version yet):
# the records arrive without their cost and the event log says so once; once the
# administrator has run the file again, the rows of a restarted server carry their cost.
case_v1() {
  pg_run "$pgbin/createdb" -h "$pg_work" -p "$pg_port" -U admin cdr_v1
  cp "$here/tests/store/store_schema_v1.sql" "$pg_work/store_schema_v1.sql"
  chmod 644 "$pg_work/store_schema_v1.sql"
  pg_db=cdr_v1
  sql admin -f "$pg_work/store_schema_v1.sql" >/dev/null
  sql admin -c "GRANT CONNECT ON DATABASE cdr_v1 TO cdr; GRANT USAGE ON SCHEMA pelmora TO cdr;
    GRANT SELECT, INSERT ON pelmora.segments, pelmora.combined_calls, pelmora.workbook_records TO cdr;
    GRANT SELECT ON pelmora.pelmora_schema_version TO cdr;"
  new_folder v1 cdr
  sed -i 's|/cdr\r$|/cdr_v1\r|' "$folder/Pelmora.ini"
  write_tariff
  start_server || { pg_db=cdr; return 0; }
  send --generate 10 --devices 1 >/dev/null
  if wait_for "SELECT count(*) FROM pelmora.combined_calls WHERE site = 'v1'" 10; then
    ok "v1: the records arrive in a store of version 1"
  else
    fail "v1: the records arrive in a store of version 1"
  fi
  send --generate 5 --devices 1 >/dev/null
  wait_for "SELECT count(*) FROM pelmora.combined_calls WHERE site = 'v1'" 15 || true
  expect_same "v1: the event log says once that costs wait for the administrator" "1" \
    "$(grep -hc "the store's tables are of version 1: records are forwarded without their cost until the store's administrator runs store_schema.sql again" "$folder"/log/*.log)"
  stop_server
  # The administrator migrates; the server, restarted, sends the costs.
  sql admin -f "$pg_work/store_schema.sql" >/dev/null
  start_server || { pg_db=cdr; return 0; }
  send --record 'RECORD:ID=0012&RID=7812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03' >/dev/null
  if wait_for "SELECT count(*) FROM pelmora.combined_calls WHERE site = 'v1'" 16; then
    ok "v1: records arrive after the migration"
  else
    fail "v1: records arrive after the migration"
  fi
  expect_same "v1: the old rows kept without a cost, the new one with it" "15|0|22|f1" \
    "$(sql admin -c "SELECT count(*) FILTER (WHERE cost_fen IS NULL AND tariff_version IS NULL),
        count(*) FILTER (WHERE rid <> '00000000000007812-1' AND cost_fen IS NOT NULL),
        max(cost_fen) FILTER (WHERE rid = '00000000000007812-1'),
        max(tariff_version) FILTER (WHERE rid = '00000000000007812-1')
      FROM pelmora.combined_calls WHERE site = 'v1'")"
  stop_server
  pg_db=cdr
}

# STORE asks for TLS: the Windows build (its libpq has none) refuses at start; on Linux libpq
# asks the store, which has no TLS here, and nothing is sent in the clear.
case_tls() {
  new_folder tls cdr
  sed -i 's|/cdr\r$|/cdr?sslmode=require\r|' "$folder/Pelmora.ini"
  if [[ $server_binary == *.exe ]]; then
    start_server "STORE asks for TLS (sslmode), which this build of the server has not" || return 0
    ok "tls: refused at start"
  else
    start_server || return 0
    send --generate 5 >/dev/null
    for _ in $(seq 100); do
      log_has "store not reached" && break
      sleep 0.1
    done
    if grep -qsa "store not reached: .*SSL" "$folder"/log/*.log; then
      ok "tls: the store without TLS is not used"
    else
      fail "tls: the store without TLS is not used"
    fi
  fi
  expect_same "tls: nothing sent" "0 0 0" "$(site_counts tls)"
  stop_server
}

cluster_start 55450
cluster_database
for c in "${cases[@]}"; do
  echo "== forwarding: $c"
  # The forwarders' least-privileged account (docs/store.md), once the tables are there: the
  # plain case lets the forwarder make them as the store's owner.
  if [ "$c" != plain ] && [ -z "$(sql admin -c "SELECT 1 FROM pg_roles WHERE rolname = 'cdr'")" ]; then
    cluster_schema
    cluster_account
  fi
  "case_$c"
done
if [ "$failures" = 0 ]; then echo "PASS forwarding (${cases[*]})"; else
  echo "FAIL forwarding: $failures"
  exit 1
fi
