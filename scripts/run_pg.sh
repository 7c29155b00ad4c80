# Sourced by run.sh: makes sure there is a database to serve against.
#
# With DATABASE_URL set, or a server answering at 127.0.0.1:5432, nothing is
# done. Otherwise a private cluster kept in .pgdata/ of the repository (created
# on first use, its data kept across runs) is started on 127.0.0.1:5432, the
# database veldrin is created in it if missing, DATABASE_URL is exported to
# point at it, and the cluster is stopped when the sourcing shell exits.

_veldrin_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${DATABASE_URL:-}" ] && ! (exec 3<>/dev/tcp/127.0.0.1/5432) 2>/dev/null; then
  _veldrin_pgdata=$_veldrin_repo/.pgdata
  "$_veldrin_repo/scripts/pg_cluster.sh" start "$_veldrin_pgdata" 5432
  _veldrin_prev_exit_trap=$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT$//")
  # shellcheck disable=SC2064
  trap "\"$_veldrin_repo/scripts/pg_cluster.sh\" stop \"$_veldrin_pgdata\" || true; ${_veldrin_prev_exit_trap:-:}" EXIT
  _veldrin_psql=(/usr/lib/postgresql/15/bin/psql -X -q -h 127.0.0.1 -p 5432 -U postgres)
  if [ -z "$("${_veldrin_psql[@]}" -d postgres -tA -c "SELECT 1 FROM pg_database WHERE datname = 'veldrin'")" ]; then
    "${_veldrin_psql[@]}" -d postgres -c 'CREATE DATABASE veldrin' >/dev/null
  fi
  export DATABASE_URL="postgres://postgres@127.0.0.1:5432/veldrin?sslmode=disable"
  echo "PostgreSQL: private cluster in $_veldrin_pgdata on 127.0.0.1:5432"
fi
