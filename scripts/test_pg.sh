# Sourced by test.sh: starts a throwaway PostgreSQL for the integration tests
# and removes it when the sourcing shell exits.
#
# Two clusters on free loopback ports under one temporary directory: the main
# one, shared by all tests (database veldrin_test, pg_trgm installed), and a
# second one that the restart test may stop and start under a running pool
# without disturbing tests that run in parallel.
# Exports:
#   VELDRIN_TEST_DSN              URL of veldrin_test on the main cluster (user postgres, trusted)
#   VELDRIN_TEST_SERVICE_DSN      URL of veldrin_service there, for the tests of the executable
#   VELDRIN_TEST_PGHOST/PGPORT    its address
#   VELDRIN_TEST_PGBIN            the PostgreSQL programs
#   VELDRIN_TEST_CLUSTER_SCRIPT   scripts/pg_cluster.sh (absolute)
#   VELDRIN_TEST_RESTART_PGDATA   data directory of the second cluster
#   VELDRIN_TEST_RESTART_PORT     its port
# The role veldrin_pw (password "veldrin-pw-secret") must log in with its password.

_veldrin_pg_root=$(mktemp -d /tmp/veldrin-pg.XXXXXX)
chmod 755 "$_veldrin_pg_root"
_veldrin_pg_script=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/pg_cluster.sh

# free_port: a free loopback port below the ephemeral range.
source "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

_veldrin_pg_cleanup() {
  "$_veldrin_pg_script" stop "$_veldrin_pg_root/main" >/dev/null 2>&1 || true
  "$_veldrin_pg_script" stop "$_veldrin_pg_root/restart" >/dev/null 2>&1 || true
  rm -rf "$_veldrin_pg_root"
}
_veldrin_prev_exit_trap=$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT$//")
# shellcheck disable=SC2064
trap "_veldrin_pg_cleanup; ${_veldrin_prev_exit_trap:-:}" EXIT

export VELDRIN_TEST_PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
export VELDRIN_TEST_CLUSTER_SCRIPT=$_veldrin_pg_script
export VELDRIN_TEST_PGHOST=127.0.0.1
export VELDRIN_TEST_PGPORT=$(free_port)
PG_CLUSTER_FAST=1 "$_veldrin_pg_script" start "$_veldrin_pg_root/main" "$VELDRIN_TEST_PGPORT"
"$VELDRIN_TEST_PGBIN/psql" -X -q -h 127.0.0.1 -p "$VELDRIN_TEST_PGPORT" -U postgres -d postgres \
  -v ON_ERROR_STOP=1 -c 'CREATE DATABASE veldrin_test' >/dev/null
"$VELDRIN_TEST_PGBIN/psql" -X -q -h 127.0.0.1 -p "$VELDRIN_TEST_PGPORT" -U postgres -d veldrin_test \
  -v ON_ERROR_STOP=1 -c 'CREATE EXTENSION IF NOT EXISTS pg_trgm' >/dev/null
export VELDRIN_TEST_DSN="postgres://postgres@127.0.0.1:$VELDRIN_TEST_PGPORT/veldrin_test?sslmode=disable"
# The tests of the executable get a database of their own: the service applies
# its schema script at every start, which must not race the store's tests.
"$VELDRIN_TEST_PGBIN/psql" -X -q -h 127.0.0.1 -p "$VELDRIN_TEST_PGPORT" -U postgres -d postgres \
  -v ON_ERROR_STOP=1 -c 'CREATE DATABASE veldrin_service' >/dev/null
export VELDRIN_TEST_SERVICE_DSN="postgres://postgres@127.0.0.1:$VELDRIN_TEST_PGPORT/veldrin_service?sslmode=disable"

export VELDRIN_TEST_RESTART_PGDATA=$_veldrin_pg_root/restart
export VELDRIN_TEST_RESTART_PORT=$(free_port)
PG_CLUSTER_FAST=1 "$_veldrin_pg_script" start "$VELDRIN_TEST_RESTART_PGDATA" "$VELDRIN_TEST_RESTART_PORT"
echo "== PostgreSQL for tests: 127.0.0.1:$VELDRIN_TEST_PGPORT (restart cluster :$VELDRIN_TEST_RESTART_PORT) under $_veldrin_pg_root"
