# A PostgreSQL 15 cluster of a test's own, sourced by the store's test scripts: a temporary
# folder, a socket in it and a port on 127.0.0.1, removed again by cluster_remove.
#   cluster_start FIRST_PORT   makes the cluster (first call) and starts it on the first free
#                              port of FIRST_PORT..FIRST_PORT+4 (the same port again later);
#                              sets $pg_work and $pg_port
#   cluster_stop               stops it (fast), keeping its files
#   cluster_remove             stops it and removes its folder
#   sql USER [psql options]    psql as USER on the database cdr (or $pg_db), statements on
#                              stdin or -c
#   cluster_database           makes the database cdr and puts store_schema.sql beside the
#                              cluster, where its user can read it: $pg_work/store_schema.sql
#   cluster_schema             runs that schema as the store's owner (admin)
#   cluster_account            the forwarders' account cdr, with what docs/store.md grants it
# initdb refuses root: as root, the cluster runs as nobody.

pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}
pg_schema=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/server/forward/store_schema.sql
pg_work=""
pg_port=""
pg_running=0
pg_db=cdr

pg_run() {
  if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

cluster_start() {
  local first=$1 p
  if [ -z "$pg_work" ]; then
    pg_work=$(mktemp -d /tmp/pelmora-store.XXXXXX)
    chmod 755 "$pg_work"
    [ "$(id -u)" = 0 ] && chown nobody "$pg_work"
    pg_run "$pgbin/initdb" -D "$pg_work/data" -U admin --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
  local ports
  if [ -n "$pg_port" ]; then ports=$pg_port; else ports=$(seq "$first" $((first + 4))); fi
  for p in $ports; do
    if pg_run "$pgbin/pg_ctl" -D "$pg_work/data" -w -l "$pg_work/server.log" \
        -o "-c listen_addresses=127.0.0.1 -p $p -k $pg_work -c fsync=off" start >/dev/null; then
      pg_port=$p
      pg_running=1
      return 0
    fi
  done
  echo "FAIL no free port from $first"
  cat "$pg_work/server.log"
  return 1
}

cluster_stop() {
  if [ "$pg_running" = 1 ]; then
    pg_run "$pgbin/pg_ctl" -D "$pg_work/data" -m fast -w stop >/dev/null || true
    pg_running=0
  fi
}

cluster_remove() {
  cluster_stop
  if [ -n "$pg_work" ]; then rm -rf "$pg_work"; fi
  pg_work=""
}

sql() {
  local user=$1
  shift
  PGOPTIONS="-c client_min_messages=warning" pg_run "$pgbin/psql" -X -q -At -h "$pg_work" \
    -p "$pg_port" -U "$user" -d "$pg_db" -v ON_ERROR_STOP=1 "$@"
}

cluster_database() {
  pg_run "$pgbin/createdb" -h "$pg_work" -p "$pg_port" -U admin cdr
  cp "$pg_schema" "$pg_work/store_schema.sql"
  chmod 644 "$pg_work/store_schema.sql"
}

cluster_schema() { sql admin -f "$pg_work/store_schema.sql" >/dev/null; }

cluster_account() {
  sql admin <<'SQL'
CREATE ROLE cdr LOGIN;
GRANT CONNECT ON DATABASE cdr TO cdr;
GRANT USAGE ON SCHEMA pelmora TO cdr;
GRANT SELECT, INSERT ON pelmora.segments, pelmora.combined_calls, pelmora.workbook_records TO cdr;
GRANT SELECT ON pelmora.pelmora_schema_version TO cdr;
SQL
}
