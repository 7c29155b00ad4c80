#!/usr/bin/env bash
# Sign-in behind the scale-out kit's nginx: nginx as scripts/cluster_lib.sh
# writes it, in front of two instances started with the kit's settings for
# instances behind it, on a database of this test's own on the server of
# scripts/test_pg.sh (an account closes the pages of every user of its
# database). Through nginx, from two client addresses on loopback (127.0.0.2
# and 127.0.0.3, neither of them nginx's 127.0.0.1):
#   - a session made by signing in works on both instances;
#   - a post with the origin browsers see (the kit's URL) is taken, one with
#     another site's origin is refused;
#   - five failed sign-ins from one client block that client, whatever it
#     writes into X-Forwarded-For itself, and not the other client.
# Exits 77 (counted as skipped) when it cannot run: no test database, no
# nginx or no curl.
#   tests/integration/proxy_signin_test.sh VELDRIN_BINARY ADMIN_BINARY
set -euo pipefail
cd "$(dirname "$0")/../.."
veldrin=$1 admin=$2

skip() { echo "skipped: $*"; exit 77; }
[ -n "${VELDRIN_TEST_DSN:-}" ] || skip "VELDRIN_TEST_DSN is not set (scripts/test_pg.sh sets it)"
command -v nginx >/dev/null || skip "nginx is not installed (scripts/install.sh installs it)"
command -v curl >/dev/null || skip "curl is not installed (scripts/install.sh installs it)"

export PGBIN=${VELDRIN_TEST_PGBIN:-/usr/lib/postgresql/15/bin}
source scripts/cluster_lib.sh
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/veldrin-proxy-signin.XXXXXX)
chmod 755 "$work"
db=proxy_signin_$$_$RANDOM
pgport=$VELDRIN_TEST_PGPORT
cleanup() {
  cl_stop_all "$work"
  cl_psql "$pgport" postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cl_psql "$pgport" postgres -c "CREATE DATABASE $db" >/dev/null
dsn="postgres://postgres@127.0.0.1:$pgport/$db?sslmode=disable"

nport=$(free_port)
ports=("$(free_port)" "$(free_port)")
if [ "${ports[0]}" = "${ports[1]}" ] || [ "$nport" = "${ports[0]}" ] || [ "$nport" = "${ports[1]}" ]; then
  fail "free_port gave one port twice"
fi
site="http://127.0.0.1:$nport"
mapfile -t behind_nginx < <(cl_instance_env "$nport")
for i in 1 2; do
  # The answer service's address is a port nobody listens on: nothing here asks.
  cl_start_process "$work/veldrin-$i" "$veldrin" "${ports[$((i - 1))]}" / DATABASE_URL="$dsn" \
    FLASK_URL="http://127.0.0.1:$(free_port)" "${behind_nginx[@]}"
done
cl_start_nginx "$work/nginx" "$nport" "${ports[@]}"

password=proxy-signin-pass-1
printf '%s\n' "$password" | DATABASE_URL="$dsn" "$admin" user add alice >/dev/null ||
  fail "veldrin-admin user add"

# One request through nginx from CLIENT (a loopback address): prints the
# status; the reply's head and body are left in $work/head and $work/body.
#   req CLIENT PATH [curl arguments...]
req() {
  local client=$1 path=$2
  shift 2
  curl -s --max-time 30 --interface "$client" -o "$work/body" -D "$work/head" -w '%{http_code}' \
    "$@" "$site$path"
}
# Fails unless the last reply's status is WANT: expect WANT STATUS WHAT
expect() {
  [ "$2" = "$1" ] || fail "$3: status $2, want $1; head and body:
$(cat "$work/head" "$work/body")"
}
signin() {  # CLIENT NAME PASSWORD [curl arguments...]
  local client=$1 name=$2 pw=$3
  shift 3
  req "$client" /signin -H "Origin: $site" --data-urlencode "username=$name" \
    --data-urlencode "password=$pw" --data-urlencode "next=/qa" "$@"
}

# Signed out, the management pages send the client to sign in: the 200s
# below come from the session and nothing else.
expect 303 "$(req 127.0.0.2 /qa/create)" "the create form signed out"
grep -qi '^location: /signin?next=' "$work/head" || fail "signed out: no redirect to /signin"

expect 303 "$(signin 127.0.0.2 alice "$password")" "signing in through nginx"
token=$(sed -n 's/^[Ss]et-[Cc]ookie: veldrin_session=\([0-9a-f]\{64\}\);.*/\1/p' "$work/head")
[ -n "$token" ] || fail "no session cookie: $(cat "$work/head")"
cookie="veldrin_session=$token"

# Several requests with the session; nginx takes turns over the instances.
# Each is marked in its target so that its request-log line names it.
for n in 1 2 3 4; do
  expect 200 "$(req 127.0.0.2 "/qa/create?via=nginx-$n" -H "Cookie: $cookie")" "create form $n, signed in"
  grep -q 'Signed in as <strong>alice</strong>' "$work/body" || fail "create form $n: not signed in"
done
form_token=$(sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' "$work/body" | head -1)
[ -n "$form_token" ] || fail "no form token in the create form"

# Waits until each marked request's log line is written, then names the
# instance that served it: both must have served some.
served=(0 0)
for n in 1 2 3 4; do
  found=""
  for _ in $(seq 1 200); do
    for i in 1 2; do
      if grep -q "GET /qa/create?via=nginx-$n " "$work/veldrin-$i.log"; then found=$i; fi
    done
    [ -n "$found" ] && break
    sleep 0.05
  done
  [ -n "$found" ] || fail "request $n is in neither instance's log"
  served[found - 1]=$((served[found - 1] + 1))
done
echo "signed-in requests served: instance 1 ${served[0]}, instance 2 ${served[1]}"
if [ "${served[0]}" = 0 ] || [ "${served[1]}" = 0 ]; then fail "nginx sent the session to one instance only"; fi

save() {  # ORIGIN
  req 127.0.0.2 /qa/create -H "Cookie: $cookie" -H "Origin: $1" --data-urlencode "csrf_token=$form_token" \
    --data-urlencode "question=saved through nginx" --data-urlencode "answer=a"
}
expect 403 "$(save http://other.example)" "a post from another site"
[ "$(cat "$work/body")" = "403 forbidden: cross-site request" ] || fail "refusal: $(cat "$work/body")"
expect 303 "$(save "$site")" "a post from the kit's URL"
saved=$(cl_psql "$pgport" "$db" -tA -c "SELECT count(*) FROM qa_pairs WHERE question = 'saved through nginx'")
[ "$saved" = 1 ] || fail "pairs saved: $saved, want 1"

# Five failures from 127.0.0.3, each claiming another address of its own in
# X-Forwarded-For (nginx appends 127.0.0.3 after it), spread over both
# instances. Then 127.0.0.3 is refused even with the right password under a
# name of no failure, while 127.0.0.2 signs in.
for n in 1 2 3 4 5; do
  expect 401 "$(signin 127.0.0.3 mallory wrong-password-1 -H "X-Forwarded-For: 203.0.113.$n")" "failure $n"
done
expect 429 "$(signin 127.0.0.3 alice "$password" -H "X-Forwarded-For: 203.0.113.9")" \
  "the blocked client with a new forwarded address"
grep -qi '^retry-after: [1-9]' "$work/head" || fail "429 without Retry-After"
expect 303 "$(signin 127.0.0.2 alice "$password")" "another client after the block"

for i in 1 2; do
  kill -0 "$(cat "$work/veldrin-$i.pid")" || fail "instance $i ended: $(cat "$work/veldrin-$i.log")"
done
echo "ok"
