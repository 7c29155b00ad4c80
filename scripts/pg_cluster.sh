#!/usr/bin/env bash
# A private PostgreSQL 15 cluster in a directory of its own.
#   scripts/pg_cluster.sh start DIR PORT   initdb DIR when it is empty, then start the
#                                          server on 127.0.0.1:PORT (socket in DIR)
#   scripts/pg_cluster.sh stop DIR         stop it (fast shutdown); no-op if not running
# Run as root, the server runs as the OS user "postgres" (initdb refuses root) and
# DIR is given to that user. Local and loopback connections are trusted, except
# for the role veldrin_pw (password "veldrin-pw-secret"), which must give its
# password (scram-sha-256), so that password handling can be tested.
# PG_CLUSTER_FAST=1 turns durability off (fsync etc.): for throwaway clusters only.
set -euo pipefail

PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR PORT | stop DIR" >&2; exit 2; }

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
  start)
    port=${3:?usage: $0 start DIR PORT}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir" && chmod 700 "$dir"
    if [ ! -f "$dir/PG_VERSION" ]; then
      as_pg "$PGBIN/initdb" -D "$dir" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir.initdb.log" 2>&1 ||
        { cat "$dir.initdb.log" >&2; exit 1; }
      rm -f "$dir.initdb.log"
      cat >"$dir/pg_hba.conf" <<HBA
local all all trust
host all veldrin_pw 127.0.0.1/32 scram-sha-256
host all all 127.0.0.1/32 trust
HBA
      {
        echo "listen_addresses = '127.0.0.1'"
        echo "max_connections = 200"
        echo "password_encryption = 'scram-sha-256'"
        if [ "${PG_CLUSTER_FAST:-0}" = 1 ]; then
          echo "fsync = off"
          echo "synchronous_commit = off"
          echo "full_page_writes = off"
        fi
      } >>"$dir/postgresql.conf"
      [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir/pg_hba.conf" "$dir/postgresql.conf"
    fi
    as_pg "$PGBIN/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1" start >/dev/null
    # The password role exists in every cluster started here.
    "$PGBIN/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
DO $$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'veldrin_pw') THEN
    CREATE ROLE veldrin_pw LOGIN PASSWORD 'veldrin-pw-secret';
  END IF;
END $$;
SQL
    ;;
  stop)
    [ -f "$dir/postmaster.pid" ] || exit 0
    as_pg "$PGBIN/pg_ctl" -D "$dir" -m fast -w -t 60 stop >/dev/null
    ;;
  *)
    echo "usage: $0 start DIR PORT | stop DIR" >&2
    exit 2
    ;;
esac
