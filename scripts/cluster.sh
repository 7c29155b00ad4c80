#!/usr/bin/env bash
# The service past one machine, on loopback:
#
#   nginx :B ──> veldrin :B+1 .. :B+N ──writes──> PgBouncer :B+12 ──> primary :B+10
#                     │    (and the answer          (transaction pooling)    │ synchronous
#                     │     service :B+9)                                    │ streaming
#                     └──────────reads──────────────> standby :B+11 <────────┘
#
#   scripts/cluster.sh start    installs what is missing, builds, starts it all, prints the URL
#   scripts/cluster.sh stop     stops it all (the data stays for the next start)
#
# B is VELDRIN_CLUSTER_PORT (default 8090, clear of run.sh's 8080 and 5000),
# N is VELDRIN_CLUSTER_INSTANCES (default 2); everything lives in
# VELDRIN_CLUSTER_DIR (default /tmp/veldrin-cluster; remove it to start
# afresh). Started as root, PostgreSQL and PgBouncer run as "postgres".
#
# The instances and the answer service write through PgBouncer with
# default_query_exec_mode=exec, and list the standby as the second host with
# target_session_attrs=read-write: should the primary fail, the failover is
# to stop its PgBouncer (a pooler whose server is gone still accepts logins)
# and promote the standby (pg_ctl promote); the instances then reach the
# new primary by themselves, with no restart. They read from the
# standby (DATABASE_READ_URL, the primary as the fallback). Commits wait for
# the standby (synchronous_standby_names), so none acknowledged is lost in a
# failover; docs/scaling.md says why and what it costs. The instances trust
# nginx's X-Forwarded-For (TRUSTED_PROXIES) and check posts against the URL
# printed at the end (PUBLIC_URL), since nginx drops the port from Host.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

cmd=${1:-}
dir=${VELDRIN_CLUSTER_DIR:-/tmp/veldrin-cluster}
base=${VELDRIN_CLUSTER_PORT:-8090}
count=${VELDRIN_CLUSTER_INSTANCES:-2}
source scripts/cluster_lib.sh

nginx_port=$base answer_port=$((base + 9))
primary_port=$((base + 10)) standby_port=$((base + 11)) bouncer_port=$((base + 12))
instance_ports=()
for i in $(seq 1 "$count"); do instance_ports+=($((base + i))); done

case "$cmd" in
  start)
    if [ "$count" -lt 1 ] || [ "$count" -gt 8 ]; then cl_fail "VELDRIN_CLUSTER_INSTANCES must be 1 to 8"; fi
    if compgen -G "$dir/*.pid" >/dev/null; then
      cl_fail "a cluster already runs from $dir (scripts/cluster.sh stop first)"
    fi
    for p in "$nginx_port" "${instance_ports[@]}" "$answer_port" "$primary_port" "$standby_port" "$bouncer_port"; do
      port_busy "$p" && cl_fail "port $p is in use (choose another VELDRIN_CLUSTER_PORT)"
    done
    scripts/install.sh pgbouncer nginx-light curl
    scripts/build.sh release
    mkdir -p "$dir"
    chmod 755 "$dir"
    trap 'echo "start failed: stopping what was started" >&2; cl_stop_all "$dir" fast' ERR

    cl_start_primary "$dir/primary" "$primary_port"
    cl_start_standby "$dir/standby" "$standby_port" "$primary_port" standby1
    cl_sync_standby "$primary_port" standby1
    cl_create_db "$primary_port"
    cl_start_pgbouncer "$dir/pgbouncer" "$bouncer_port" "$primary_port" 8

    write_url="postgres://postgres@127.0.0.1:$bouncer_port,127.0.0.1:$standby_port/veldrin?sslmode=disable&target_session_attrs=read-write&connect_timeout=2&default_query_exec_mode=exec"
    read_url="postgres://postgres@127.0.0.1:$standby_port,127.0.0.1:$primary_port/veldrin?sslmode=disable&target_session_attrs=prefer-standby&connect_timeout=2"
    cl_start_process "$dir/answer" build/veldrin-answer "$answer_port" /healthz \
      DATABASE_URL="$write_url" DATABASE_READ_URL="$read_url"
    mapfile -t behind_nginx < <(cl_instance_env "$nginx_port")
    for i in $(seq 1 "$count"); do
      cl_start_process "$dir/veldrin-$i" build/veldrin "${instance_ports[$((i - 1))]}" / \
        DATABASE_URL="$write_url" DATABASE_READ_URL="$read_url" FLASK_URL="http://127.0.0.1:$answer_port" \
        "${behind_nginx[@]}"
    done
    cl_start_nginx "$dir/nginx" "$nginx_port" "${instance_ports[@]}"
    trap - ERR
    cat <<EOF
primary   127.0.0.1:$primary_port   ($dir/primary, log server.log)
standby   127.0.0.1:$standby_port   synchronous, streaming ($dir/standby)
pgbouncer 127.0.0.1:$bouncer_port   transaction pooling, 8 server connections
answer    127.0.0.1:$answer_port   build/veldrin-answer ($dir/answer.log)
veldrin   ${instance_ports[*]/#/127.0.0.1:}   build/veldrin ($dir/veldrin-N.log)
nginx     127.0.0.1:$nginx_port   in front of the instances

Open http://127.0.0.1:$nginx_port/
EOF
    ;;
  stop)
    [ -d "$dir" ] || { echo "nothing runs from $dir"; exit 0; }
    cl_stop_all "$dir" fast
    echo "stopped (data kept in $dir)"
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
