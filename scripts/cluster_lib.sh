# shellcheck shell=bash
# Sourced: the pieces of a replicated setup on loopback, shared by
# scripts/cluster.sh, tests/stress/failover.sh and bench/scale_bench.sh.
# Every piece keeps its files (data, configuration, log, pid file) under the
# folder it is given and is stopped by cl_stop_all on that folder's parent.
# Run as root, PostgreSQL and PgBouncer run as the OS user "postgres".
# Expects the working directory to be the repository root.

CL_PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

source scripts/ports.sh  # port_busy, wait_port

cl_fail() { echo "FAIL: $*" >&2; exit 1; }

cl_as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# psql as postgres on 127.0.0.1:PORT, database DB: cl_psql PORT DB [psql args...]
cl_psql() {
  local port=$1 db=$2
  shift 2
  "$CL_PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres -d "$db" "$@"
}

# The primary: a durable cluster in DIR on PORT (created when DIR is new)
# that takes replication connections from loopback. Commits wait for the
# synchronous standby once cl_sync_standby has named one (so, on a later
# start, write only once the standby runs again).
cl_start_primary() {  # DIR PORT
  local dir=$1 port=$2 fresh=0
  [ -f "$dir/PG_VERSION" ] || fresh=1
  scripts/pg_cluster.sh start "$dir" "$port" >/dev/null
  if [ $fresh = 1 ]; then
    echo "host replication all 127.0.0.1/32 trust" >>"$dir/pg_hba.conf"
    cl_psql "$port" postgres -c "ALTER SYSTEM SET synchronous_commit = on" \
      -c "ALTER SYSTEM SET wal_keep_size = '256MB'" -c "SELECT pg_reload_conf()" >/dev/null
  fi
}

# The database veldrin on the primary on PORT, with its schema.
cl_create_db() {  # PORT
  if [ -z "$(cl_psql "$1" postgres -tA -c "SELECT 1 FROM pg_database WHERE datname = 'veldrin'")" ]; then
    cl_psql "$1" postgres -c "CREATE DATABASE veldrin" >/dev/null
  fi
  cl_psql "$1" veldrin -f migrations/001_init.sql >/dev/null 2>&1 || true
}

# A streaming standby of the primary on PRIMARY_PORT: a base backup into DIR
# (when DIR is new) with a replication slot and the application_name NAME,
# started on PORT. It names no synchronous standby of its own, so that once
# promoted its commits do not wait for one.
cl_start_standby() {  # DIR PORT PRIMARY_PORT NAME
  local dir=$1 port=$2 primary=$3 name=$4
  if [ ! -f "$dir/PG_VERSION" ]; then
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
    chmod 700 "$dir"
    cl_psql "$primary" postgres -c \
      "SELECT pg_drop_replication_slot('$name') FROM pg_replication_slots WHERE slot_name = '$name'" >/dev/null
    cl_as_pg "$CL_PGBIN/pg_basebackup" -D "$dir" -R -C -S "$name" -X stream -c fast \
      -d "host=127.0.0.1 port=$primary user=postgres application_name=$name" >/dev/null 2>&1
    cat >>"$dir/postgresql.auto.conf" <<CONF
primary_conninfo = 'host=127.0.0.1 port=$primary user=postgres application_name=$name'
synchronous_standby_names = ''
CONF
    # The primary's server log and pid file are not the standby's.
    rm -f "$dir/server.log" "$dir/postmaster.pid"
  fi
  scripts/pg_cluster.sh start "$dir" "$port" >/dev/null
}

# Makes the standby NAME synchronous: a commit on the primary is acknowledged
# only once NAME has it on disk. Waits until the primary reports it so.
cl_sync_standby() {  # PRIMARY_PORT NAME
  cl_psql "$1" postgres -c "ALTER SYSTEM SET synchronous_standby_names = '$2'" \
    -c "SELECT pg_reload_conf()" >/dev/null
  for _ in $(seq 1 100); do
    [ "$(cl_psql "$1" postgres -tA -c "SELECT sync_state FROM pg_stat_replication WHERE application_name = '$2'")" = sync ] &&
      return 0
    sleep 0.1
  done
  cl_fail "standby $2 did not become synchronous"
}

# PgBouncer in transaction pooling mode on PORT in front of PG_PORT's
# database veldrin, with SIZE server connections; files in DIR.
cl_start_pgbouncer() {  # DIR PORT PG_PORT SIZE
  local dir=$1 port=$2 pg=$3 size=$4
  mkdir -p "$dir"
  cat >"$dir/pgbouncer.ini" <<INI
[databases]
veldrin = host=127.0.0.1 port=$pg dbname=veldrin
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = trust
auth_file = $dir/users.txt
pool_mode = transaction
default_pool_size = $size
max_client_conn = 1000
server_login_retry = 1
ignore_startup_parameters = extra_float_digits,options
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
INI
  echo '"postgres" ""' >"$dir/users.txt"
  [ "$(id -u)" -eq 0 ] && chown -R postgres "$dir"
  cl_as_pg pgbouncer -d "$dir/pgbouncer.ini" >/dev/null 2>&1
  wait_port "$port" || cl_fail "pgbouncer did not start (see $dir/pgbouncer.log)"
}

# One executable (BIN) in the background, detached from the terminal, on
# PORT with the variables given as NAME=VALUE; its log and pid file are
# FILE.log and FILE.pid. Waits until it answers URL_PATH.
cl_start_process() {  # FILE BIN PORT URL_PATH [NAME=VALUE...]
  local file=$1 bin=$2 port=$3 path=$4 pid
  shift 4
  env PORT="$port" "$@" setsid "$bin" >/dev/null 2>>"$file.log" </dev/null &
  pid=$!
  echo "$pid" >"$file.pid"
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$port$path" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$file.log" >&2
  cl_fail "$bin on :$port did not start"
}

# The settings, one NAME=VALUE a line, of an instance behind cl_start_nginx
# on PORT. nginx reaches the instances from 127.0.0.1 and appends the address
# its client connected from to X-Forwarded-For, so trusting 127.0.0.1 counts
# failed sign-ins per client rather than per nginx. It passes Host without
# the port, so posts are checked against the origin browsers see instead.
cl_instance_env() {  # NGINX_PORT
  echo "TRUSTED_PROXIES=127.0.0.1"
  echo "PUBLIC_URL=http://127.0.0.1:$1"
}

# nginx on PORT balancing over the instances on the ports given; files in DIR.
# A connection refused or reset before a reply is retried on the next one.
# Each request reaches the instance with Host set to the host name the client
# asked for (its port dropped) and the client's address appended to
# X-Forwarded-For; cl_instance_env gives the instances the settings to match.
cl_start_nginx() {  # DIR PORT INSTANCE_PORT...
  local dir=$1 port=$2 p upstream=""
  shift 2
  for p in "$@"; do upstream+="    server 127.0.0.1:$p max_fails=0;"$'\n'; done
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<NGX
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  upstream veldrin {
$upstream    keepalive 64;
  }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://veldrin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_next_upstream error timeout;
    }
  }
}
NGX
  nginx -c "$dir/nginx.conf" -e "$dir/error.log" </dev/null >/dev/null 2>&1
  wait_port "$port" || cl_fail "nginx did not start (see $dir/error.log)"
}

# The first of 13 free loopback ports in a row (a scripts/cluster.sh layout),
# below the ephemeral range so that no client's port takes one meanwhile.
cl_free_block() {
  local base p ok
  for _ in $(seq 1 20); do
    base=$((20000 + RANDOM % 12000))
    ok=1
    for p in $(seq "$base" $((base + 12))); do
      if port_busy "$p"; then ok=0; break; fi
    done
    if [ "$ok" = 1 ]; then echo "$base"; return 0; fi
  done
  return 1
}

# Stops everything started under ROOT: processes by their pid files, then
# the PostgreSQL clusters (immediate: nothing of a throwaway setup needs a
# checkpoint), leaving the files.
cl_stop_all() {  # ROOT [pg stop mode]
  local root=$1 mode=${2:-immediate} f d
  for f in "$root"/*.pid "$root"/*/nginx.pid "$root"/*/pgbouncer.pid; do
    [ -f "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
  for d in "$root"/*/; do
    if [ -f "$d/postmaster.pid" ]; then
      cl_as_pg "$CL_PGBIN/pg_ctl" -D "$d" -m "$mode" -w stop >/dev/null 2>&1 || true
    fi
  done
}
