#!/bin/bash
# Checks the central store's schema (server/forward/store_schema.sql) on a PostgreSQL 15
# cluster of its own: loopback and a socket in a temporary folder, removed at the end.
# Runs the schema twice, files sample records as the forwarder will, checks that a record
# sent again stays one row, that the forwarders' account may insert and read but not change
# or drop anything, and that the month's bill counts each call once.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/store/cluster.sh
. "$here/tests/store/cluster.sh"
trap cluster_remove EXIT
cluster_start "${STORE_CHECK_PORT:-55432}"
work=$pg_work

failures=0
ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

expect_same() {  # name, expected, actual
  if [ "$2" = "$3" ]; then ok "$1"; else fail "$1"; diff <(echo "$2") <(echo "$3") || true; fi
}

cluster_database

# The schema twice: the second run changes nothing and fails on nothing.
if sql admin -f "$work/store_schema.sql" && sql admin -f "$work/store_schema.sql"; then
  ok "schema runs twice"
else
  fail "schema runs twice"
fi
expect_same "one version row: 2" "2" \
  "$(sql admin -c 'SELECT string_agg(version::text, $$,$$) FROM pelmora.pelmora_schema_version')"
expect_same "every table has the cost columns" \
  "$(printf 'combined_calls|cost_fen|bigint\ncombined_calls|tariff_version|text\nsegments|cost_fen|bigint\nsegments|tariff_version|text\nworkbook_records|cost_fen|bigint\nworkbook_records|tariff_version|text')" \
  "$(sql admin -c "SELECT table_name, column_name, data_type FROM information_schema.columns
      WHERE table_schema = 'pelmora' AND column_name IN ('cost_fen', 'tariff_version')
      ORDER BY 1, 2")"

# The forwarders' account, as docs/store.md sets it up.
cluster_account

# Sample records of the site shenzhen (UTC+08:00), inserted by cdr as the forwarder does.
sql cdr <<'SQL'
-- A plain record: a line of old/ and a call of one segment in new/.
INSERT INTO pelmora.segments (site, device, rid, segment, started_at, ended_at, duration,
  account, cpn, cdpn, trunk, type_code, route_code, call_type, gateway_id, received_at,
  outbox_seq, record)
VALUES ('shenzhen', '02-00-00-01-02-03', '00000000000008812-1', '1',
  '2017-11-01 08:05:09+08', '2017-11-01 08:06:14+08', 65, '8001', '8001', '075512345678',
  '1', 'OU', 'IP', '市话', '12', '2017-11-01 08:06:15+08', 1,
  'RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03')
ON CONFLICT ON CONSTRAINT segments_record_key DO NOTHING;
INSERT INTO pelmora.combined_calls (site, device, rid, segment, started_at, ended_at, duration,
  segment_count, call_duration, account, cpn, cdpn, trunk, type_code, route_code, call_type,
  gateway_id, received_at, outbox_seq, record)
VALUES ('shenzhen', '02-00-00-01-02-03', '00000000000008812-1', '1',
  '2017-11-01 08:05:09+08', '2017-11-01 08:06:14+08', 65, 1, 65, '8001', '8001',
  '075512345678', '1', 'OU', 'IP', '市话', '12', '2017-11-01 08:06:15+08', 2,
  'RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03')
ON CONFLICT ON CONSTRAINT combined_calls_record_key DO NOTHING;

-- An encrypted call of three segments (120 + 45 + 600 seconds) and its combined record.
INSERT INTO pelmora.segments (site, device, rid, segment, started_at, ended_at, duration,
  account, cpn, cdpn, trunk, type_code, route_code, call_type, gateway_id, received_at,
  outbox_seq, record)
VALUES
 ('shenzhen', '02-00-00-0a-0b-0c', '00000000000009001-1', '1', '2017-11-01 14:00:00+08',
  '2017-11-01 14:02:00+08', 120, '8006', '8006', '02087654321', '1', 'OU', 'IP', '国内长途',
  '7', '2017-11-01 14:12:46+08', 3,
  'RECORD:ID=7&RID=9001-1&ACCOUNT=8006&TYPE=OU&CPN=8006&CDPN=02087654321&TIME-S=171101140000&DURATION=120&ROUTE=IP&TRUNKN=1&MAC=02:00:00:0a:0b:0c'),
 ('shenzhen', '02-00-00-0a-0b-0c', '00000000000009001-2', '2', '2017-11-01 14:02:00+08',
  '2017-11-01 14:02:45+08', 45, '8006', '8006', '02087654321', '2', 'OU', 'IP', '国内长途',
  '8', '2017-11-01 14:12:46+08', 4,
  'RECORD:ID=8&RID=9001-2&ACCOUNT=8006&TYPE=OU&CPN=8006&CDPN=02087654321&TIME-S=171101140200&DURATION=45&ROUTE=IP&TRUNKN=2&MAC=02:00:00:0a:0b:0c'),
 ('shenzhen', '02-00-00-0a-0b-0c', '00000000000009001-3', '3', '2017-11-01 14:02:45+08',
  '2017-11-01 14:12:45+08', 600, '8006', '8006', '02087654321', '1', 'OU', 'IP', '国内长途',
  '9', '2017-11-01 14:12:46+08', 5,
  'RECORD:ID=9&RID=9001-3&ACCOUNT=8006&TYPE=OU&CPN=8006&CDPN=02087654321&TIME-S=171101140245&DURATION=600&ROUTE=IP&TRUNKN=1&MAC=02:00:00:0a:0b:0c')
ON CONFLICT ON CONSTRAINT segments_record_key DO NOTHING;
INSERT INTO pelmora.combined_calls (site, device, rid, segment, started_at, ended_at, duration,
  segment_count, call_duration, account, cpn, cdpn, trunk, type_code, route_code, call_type,
  received_at, outbox_seq, record)
VALUES ('shenzhen', '02-00-00-0a-0b-0c', '00000000000009001-1', '1', '2017-11-01 14:00:00+08',
  '2017-11-01 14:02:00+08', 120, 3, 765, '8006', '8006', '02087654321', '1', 'OU', 'IP',
  '国内长途', '2017-11-01 14:12:46+08', 6,
  'RECORD:RID=9001-1&ACCOUNT=8006&CPN=8006&COUNT=3&CDPN=02087654321&TYPE=OU&ROUTE=IP&MAC=02:00:00:0a:0b:0c&TIME-S=171101140000&TIME-E=171101140200&DURATION=120&TRUNKN=1&TIME-S1=171101140200&TIME-E1=171101140245&DURATION1=45&TRUNKN1=2&TIME-S2=171101140245&TIME-E2=171101141245&DURATION2=600&TRUNKN2=1&TIME-S3=&TIME-E3=&DURATION3=&TRUNKN3=&TIME-S4=&TIME-E4=&DURATION4=&TRUNKN4=&')
ON CONFLICT ON CONSTRAINT combined_calls_record_key DO NOTHING;

-- Two calls of account 8002 at the end of November by the site's clock: 23:59:59 on 30
-- November (in the bill) and 00:00:30 on 1 December (not), both on 30 November in UTC.
INSERT INTO pelmora.combined_calls (site, device, rid, segment, started_at, ended_at, duration,
  segment_count, call_duration, account, cpn, cdpn, trunk, type_code, route_code, call_type,
  received_at, outbox_seq, record)
VALUES
 ('shenzhen', '02-00-00-01-02-03', '00000000000008900-1', '1', '2017-11-30 23:59:59+08',
  '2017-12-01 00:00:29+08', 30, 1, 30, '8002', '8002', '10086', '1', 'OU', 'IP', '特服电话',
  '2017-12-01 00:00:30+08', 7, 'RECORD:ID=30&RID=8900-1&...'),
 ('shenzhen', '02-00-00-01-02-03', '00000000000008901-1', '1', '2017-12-01 00:00:30+08',
  '2017-12-01 00:01:30+08', 60, 1, 60, '8002', '8002', '10086', '1', 'OU', 'IP', '特服电话',
  '2017-12-01 00:01:31+08', 8, 'RECORD:ID=31&RID=8901-1&...')
ON CONFLICT ON CONSTRAINT combined_calls_record_key DO NOTHING;

-- A record without a MAC value, filed in 2017's workbook.
INSERT INTO pelmora.workbook_records (site, started_at, ended_at, duration, account, cpn,
  cdpn, type_code, route_code, gateway_id, received_at, outbox_seq, record)
VALUES ('shenzhen', '2017-11-01 08:05:09+08', '2017-11-01 09:07:14+08', 3725, '8001', '8001',
  '075512345678', 'OU', 'IP', '5', '2017-11-01 09:07:15+08', 9,
  'RECORD:ID=5&TIME=11-01 08:05:09&DURATION=3725&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&ROUTE=IP')
ON CONFLICT ON CONSTRAINT workbook_records_record_key DO NOTHING;
SQL
ok "cdr inserts the samples"

# Sent again (after a lost connection, or from the day files): nothing is added. A record
# without a start time is one row too.
again=$(sql cdr <<'SQL'
WITH a AS (
  INSERT INTO pelmora.segments (site, device, rid, segment, started_at, duration, account,
    received_at, outbox_seq, record)
  VALUES ('shenzhen', '02-00-00-01-02-03', '00000000000008812-1', '1', '2017-11-01 00:05:09Z',
    65, '8001', now(), 101, 'again, with another outbox number and a UTC time')
  ON CONFLICT ON CONSTRAINT segments_record_key DO NOTHING RETURNING 1)
SELECT count(*) FROM a;
WITH a AS (
  INSERT INTO pelmora.workbook_records (site, started_at, duration, account, cpn, cdpn,
    received_at, outbox_seq, record)
  VALUES ('shenzhen', '2017-11-01 08:05:09+08', 3725, '8001', '8001', '075512345678', now(),
    102, 'resent by its gateway')
  ON CONFLICT ON CONSTRAINT workbook_records_record_key DO NOTHING RETURNING 1)
SELECT count(*) FROM a;
INSERT INTO pelmora.segments (site, device, rid, segment, received_at, outbox_seq, record)
VALUES ('shenzhen', '02-00-00-01-02-03', '00000000000000077-1', '1', now(), 103, 'no TIME-S'),
       ('shenzhen', '02-00-00-01-02-03', '00000000000000077-1', '1', now(), 104, 'no TIME-S')
ON CONFLICT ON CONSTRAINT segments_record_key DO NOTHING;
SELECT count(*) FROM pelmora.segments WHERE started_at IS NULL;
WITH a AS (
  INSERT INTO pelmora.workbook_records (site, started_at, duration, account, cpn, cdpn,
    received_at, outbox_seq, record)
  VALUES ('shenzhen', '2017-11-01 08:05:09+08', 3725, '8009', '8009', '075512345678', now(),
    105, 'another call in the same second')
  ON CONFLICT ON CONSTRAINT workbook_records_record_key DO NOTHING RETURNING 1)
SELECT count(*) FROM a;
SQL
)
expect_same "a record sent again stays one row; another call in the same second is kept" \
  "$(printf '0\n0\n1\n1')" "$again"

expect_same "call type keys" \
  "$(printf 'domestic|3\nlocal|1')" \
  "$(sql cdr -c 'SELECT call_type_key, count(*) FROM pelmora.segments WHERE call_type <> $$$$ GROUP BY 1 ORDER BY 1')"

# What the forwarders' account may not do: each statement on its own must fail.
for statement in \
    'DELETE FROM pelmora.segments' \
    'UPDATE pelmora.combined_calls SET duration = 0' \
    'TRUNCATE pelmora.workbook_records' \
    'DROP TABLE pelmora.segments' \
    'ALTER TABLE pelmora.segments ADD COLUMN x integer' \
    'CREATE TABLE pelmora.x (i integer)' \
    'INSERT INTO pelmora.pelmora_schema_version (version) VALUES (2)' \
    'DROP SCHEMA pelmora CASCADE'; do
  if refusal=$(sql cdr -c "$statement" 2>&1); then
    fail "cdr may not: $statement"
  elif grep -Eq 'permission denied|must be owner' <<<"$refusal"; then
    ok "cdr may not: $statement"
  else
    fail "cdr may not: $statement ($refusal)"
  fi
done
expect_same "cdr owns nothing" "0" "$(sql admin -c "
  SELECT count(*) FROM pg_class c JOIN pg_roles r ON r.oid = c.relowner WHERE r.rolname = 'cdr'")"

# The bill of November 2017 by the site's calendar (UTC+08:00), as docs/store.md gives it:
# 8001 one local call of 65 s, 8006 one domestic call of 120 + 45 + 600 s, 8002 one special
# call of 30 s (its call of 1 December is not in it).
bill=$(sql cdr -F ' ' <<'SQL'
SELECT account, call_type_key, count(*) AS calls, sum(call_duration) AS seconds
FROM pelmora.combined_calls
WHERE started_at >= timestamptz '2017-11-01 00:00:00+08'
  AND started_at <  timestamptz '2017-12-01 00:00:00+08'
GROUP BY account, call_type_key
ORDER BY account, call_type_key;
SQL
)
expect_same "the month's bill counts each call once" \
  "$(printf '8001 local 1 65\n8002 special 1 30\n8006 domestic 1 765')" "$bill"

# A store of version 1 (made by servers before costs), with a row in it and the forwarders'
# account: running store_schema.sql again migrates it to version 2, keeps its rows (their
# cost NULL) and the account's rights, and a third run changes nothing.
pg_db=cdr_v1
pg_run "$pgbin/createdb" -h "$pg_work" -p "$pg_port" -U admin cdr_v1
cp "$here/tests/store/store_schema_v1.sql" "$work/store_schema_v1.sql"
chmod 644 "$work/store_schema_v1.sql"
sql admin -f "$work/store_schema_v1.sql"
sql admin <<'SQL'
GRANT CONNECT ON DATABASE cdr_v1 TO cdr;
GRANT USAGE ON SCHEMA pelmora TO cdr;
GRANT SELECT, INSERT ON pelmora.segments, pelmora.combined_calls, pelmora.workbook_records TO cdr;
GRANT SELECT ON pelmora.pelmora_schema_version TO cdr;
SQL
sql cdr -c "INSERT INTO pelmora.combined_calls (site, device, rid, started_at, duration,
  call_duration, account, cdpn, type_code, call_type, received_at, outbox_seq, record)
  VALUES ('shenzhen', '02-00-00-01-02-03', '00000000000008812-1', '2017-11-01 08:05:09+08', 65,
  65, '8001', '075512345678', 'OU', '市话', now(), 1, 'a row of version 1')"
expect_same "version 1 before the migration" "1|0" \
  "$(sql admin -c "SELECT max(version), (SELECT count(*) FROM information_schema.columns
      WHERE table_schema = 'pelmora' AND column_name = 'cost_fen')
    FROM pelmora.pelmora_schema_version")"
if sql admin -f "$work/store_schema.sql" && sql admin -f "$work/store_schema.sql"; then
  ok "the migration runs, and again"
else
  fail "the migration runs, and again"
fi
expect_same "migrated: versions 1 and 2, the cost columns in all three tables" "1,2|3|3" \
  "$(sql admin -c "SELECT string_agg(version::text, ',' ORDER BY version),
      (SELECT count(*) FROM information_schema.columns
        WHERE table_schema = 'pelmora' AND column_name = 'cost_fen'),
      (SELECT count(*) FROM information_schema.columns
        WHERE table_schema = 'pelmora' AND column_name = 'tariff_version')
    FROM pelmora.pelmora_schema_version")"
expect_same "migrated: the old row is kept, without a cost" "a row of version 1|t|t" \
  "$(sql cdr -c "SELECT record, cost_fen IS NULL, tariff_version IS NULL FROM pelmora.combined_calls")"
if sql cdr -c "INSERT INTO pelmora.combined_calls (site, device, rid, started_at, duration,
    account, cdpn, type_code, received_at, outbox_seq, record, cost_fen, tariff_version)
    VALUES ('shenzhen', '02-00-00-01-02-03', '00000000000008813-1', '2017-11-01 09:00:00+08',
    30, '8001', '10086', 'OU', now(), 2, 'a row of version 2', 10, 'h0123456789abcdef')" &&
  [ "$(sql cdr -c 'SELECT sum(cost_fen) FROM pelmora.combined_calls')" = 10 ]; then
  ok "migrated: the forwarders' account inserts rows with their cost"
else
  fail "migrated: the forwarders' account inserts rows with their cost"
fi
pg_db=cdr

if [ "$failures" = 0 ]; then echo "PASS store schema"; else echo "FAIL store schema: $failures"; exit 1; fi
