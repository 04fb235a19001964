-- The central store's tables, schema version 2: one row per record a site filed, one table
-- per kind of record in the outbox, with what each record cost by the site's tariff. Safe to
-- run again: it creates only what is missing, and run on a store of version 1 it adds the
-- columns of version 2 to the tables and keeps every row (the migration).
--
-- Run it once as the database's administrator (psql -v ON_ERROR_STOP=1 -f store_schema.sql);
-- the forwarders' account then needs only what docs/store.md grants. Needs PostgreSQL 15 or
-- later (the keys treat a missing start time as one value: UNIQUE NULLS NOT DISTINCT).
--
-- Key of every record: (site, device, rid, started_at, segment). The forwarder inserts with
-- ON CONFLICT ON CONSTRAINT <table>_record_key DO NOTHING, so a record sent twice (again
-- after a lost connection, or resent from the day files) stays one row. The key is made of
-- values as the day files show them (the device folder's name, the zero-padded RID), so a
-- record read back from a day file gets the key it got from the outbox.

BEGIN;

CREATE SCHEMA IF NOT EXISTS pelmora;

CREATE TABLE IF NOT EXISTS pelmora.pelmora_schema_version (
  version    integer     PRIMARY KEY,
  applied_at timestamptz NOT NULL DEFAULT now()
);

-- Every record line a gateway sent, as filed in the device's old/ day file: on the plain
-- channel each record, on the encrypted channel each line (segment) of a datagram.
CREATE TABLE IF NOT EXISTS pelmora.segments (
  site          text        NOT NULL,            -- SITE= of the collector
  device        text        NOT NULL,            -- the device folder's name: MAC with '-' for ':'
  rid           text        NOT NULL,            -- RID as filed: '0'-padded on the left to 19
  segment       text        NOT NULL DEFAULT '', -- RID after its first '-'; '' without one
  started_at    timestamptz,                     -- TIME-S at the site's UTC offset; NULL: none or invalid
  ended_at      timestamptz,                     -- start plus duration, as the day file's end time
  duration      integer,                         -- DURATION in seconds
  account       text        NOT NULL DEFAULT '',
  cpn           text        NOT NULL DEFAULT '',
  cdpn          text        NOT NULL DEFAULT '',
  trunk         text        NOT NULL DEFAULT '', -- TRUNKN
  type_code     text        NOT NULL DEFAULT '', -- TYPE: IN OU FI FW LO CB
  route_code    text        NOT NULL DEFAULT '', -- ROUTE: IP XO IC ...
  call_type     text        NOT NULL DEFAULT '', -- the call-type word as filed, '' when none
  call_type_key text        GENERATED ALWAYS AS (
                  CASE call_type
                    WHEN '内线' THEN 'internal'
                    WHEN '市话' THEN 'local'
                    WHEN '国内长途' THEN 'domestic'
                    WHEN '国际长途' THEN 'international'
                    WHEN '特服电话' THEN 'special'
                  END) STORED,
  gateway_id    text,                            -- ID as the gateway wrote it (leading zeros kept)
  received_at   timestamptz NOT NULL,            -- when the collector filed it
  outbox_seq    bigint      NOT NULL,            -- the entry's sequence number in the site's outbox
  record        text        NOT NULL,            -- the record text as received
  CONSTRAINT segments_record_key
    UNIQUE NULLS NOT DISTINCT (site, device, rid, started_at, segment)
);

-- One row per call, as filed in the device's new/ day files: on the encrypted channel the
-- combined record of a datagram (COUNT segments, the first five carried), on the plain
-- channel each record, a call of one segment. Bills count calls here.
CREATE TABLE IF NOT EXISTS pelmora.combined_calls (
  site          text        NOT NULL,
  device        text        NOT NULL,
  rid           text        NOT NULL,            -- the call's RID (CBID for TYPE CB), as filed
  segment       text        NOT NULL DEFAULT '',
  started_at    timestamptz,                     -- the first segment's start
  ended_at      timestamptz,                     -- TIME-E: the first segment's end
  duration      integer,                         -- DURATION: the first segment's, as filed
  segment_count integer,                         -- COUNT (1 on the plain channel)
  call_duration integer,                         -- DURATION + DURATION1..DURATION4: the whole call
  account       text        NOT NULL DEFAULT '',
  cpn           text        NOT NULL DEFAULT '',
  cdpn          text        NOT NULL DEFAULT '',
  trunk         text        NOT NULL DEFAULT '',
  type_code     text        NOT NULL DEFAULT '',
  route_code    text        NOT NULL DEFAULT '',
  call_type     text        NOT NULL DEFAULT '',
  call_type_key text        GENERATED ALWAYS AS (
                  CASE call_type
                    WHEN '内线' THEN 'internal'
                    WHEN '市话' THEN 'local'
                    WHEN '国内长途' THEN 'domestic'
                    WHEN '国际长途' THEN 'international'
                    WHEN '特服电话' THEN 'special'
                  END) STORED,
  gateway_id    text,                            -- NULL: a combined record carries no ID
  received_at   timestamptz NOT NULL,
  outbox_seq    bigint      NOT NULL,
  record        text        NOT NULL,
  CONSTRAINT combined_calls_record_key
    UNIQUE NULLS NOT DISTINCT (site, device, rid, started_at, segment)
);

-- Records without a MAC value, as filed in the monthly workbooks. Their start is TIME
-- (month, day and time) with the year in which the site filed them; they have no device
-- ('') and often no RID, and a gateway resends them (they get no acknowledgement), so the
-- numbers and the duration are part of their key too. The server gives them no call type.
CREATE TABLE IF NOT EXISTS pelmora.workbook_records (
  site          text        NOT NULL,
  device        text        NOT NULL DEFAULT '',
  rid           text        NOT NULL DEFAULT '', -- RID as sent ('' when none)
  segment       text        NOT NULL DEFAULT '',
  started_at    timestamptz,
  ended_at      timestamptz,
  duration      integer,
  account       text        NOT NULL DEFAULT '',
  cpn           text        NOT NULL DEFAULT '',
  cdpn          text        NOT NULL DEFAULT '',
  trunk         text        NOT NULL DEFAULT '',
  type_code     text        NOT NULL DEFAULT '',
  route_code    text        NOT NULL DEFAULT '',
  gateway_id    text,
  received_at   timestamptz NOT NULL,
  outbox_seq    bigint      NOT NULL,
  record        text        NOT NULL,
  CONSTRAINT workbook_records_record_key
    UNIQUE NULLS NOT DISTINCT (site, device, rid, started_at, segment, account, cpn, cdpn, duration)
);

-- The monthly bill reads a range of start times; a site's rows by outbox number show what
-- arrived from it.
CREATE INDEX IF NOT EXISTS segments_started_at ON pelmora.segments (started_at, account);
CREATE INDEX IF NOT EXISTS combined_calls_started_at
  ON pelmora.combined_calls (started_at, account) INCLUDE (call_type_key, call_duration);
CREATE INDEX IF NOT EXISTS workbook_records_started_at
  ON pelmora.workbook_records (started_at, account);
CREATE INDEX IF NOT EXISTS segments_site_seq ON pelmora.segments (site, outbox_seq);
CREATE INDEX IF NOT EXISTS combined_calls_site_seq ON pelmora.combined_calls (site, outbox_seq);
CREATE INDEX IF NOT EXISTS workbook_records_site_seq
  ON pelmora.workbook_records (site, outbox_seq);

-- Version 2: what a record cost by the site's tariff.ini, and which tariff rated it. NULL in
-- the rows of version 1, and where the tariff has no rule for a charged call (or the record
-- has no valid start or duration); 0 for a call the tariff does not charge. A combined call
-- is rated by its whole duration, a segment and a workbook record by their own.
ALTER TABLE pelmora.segments
  ADD COLUMN IF NOT EXISTS cost_fen bigint,
  ADD COLUMN IF NOT EXISTS tariff_version text;
ALTER TABLE pelmora.combined_calls
  ADD COLUMN IF NOT EXISTS cost_fen bigint,
  ADD COLUMN IF NOT EXISTS tariff_version text;
ALTER TABLE pelmora.workbook_records
  ADD COLUMN IF NOT EXISTS cost_fen bigint,
  ADD COLUMN IF NOT EXISTS tariff_version text;

INSERT INTO pelmora.pelmora_schema_version (version) VALUES (2) ON CONFLICT DO NOTHING;

COMMIT;
