#!/usr/bin/env bash
# Installs what is missing, builds the service in release mode, makes sure
# there is a database, starts the bundled answer service and serves on :8080
# (or $PORT) until Ctrl-C, which stops them both.
#   DATABASE_URL   use this database instead of the private one in .pgdata/
#   PORT, FLASK_URL  see the README; with FLASK_URL naming another service,
#                    the bundled one is not started
set -euo pipefail
cd "$(dirname "$0")"

scripts/install.sh
scripts/build.sh release

# With no DATABASE_URL and nothing on 127.0.0.1:5432: a private cluster in
# .pgdata/, kept across runs and stopped when this script ends.
source scripts/run_pg.sh

# The bundled answer service, on the port of the default FLASK_URL (5000),
# whatever port the service itself is given. Started in the background, it
# ignores Ctrl-C (so does every background job of a script): it is stopped
# when this script ends, before the database.
default_flask_url=http://localhost:5000
if [ -z "${FLASK_URL:-}" ] || [ "$FLASK_URL" = "$default_flask_url" ]; then
  PORT=5000 build/veldrin-answer &
  answer_pid=$!
  _run_prev_exit_trap=$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT$//")
  # shellcheck disable=SC2064
  trap "kill $answer_pid 2>/dev/null && wait $answer_pid 2>/dev/null; ${_run_prev_exit_trap:-:}" EXIT
else
  echo "FLASK_URL=$FLASK_URL: the bundled answer service is not started"
fi

build/veldrin
