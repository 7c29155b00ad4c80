#!/usr/bin/env bash
# Installs what is missing, builds the service in release mode, makes sure
# there is a database, and serves on :8080 (or $PORT) until Ctrl-C.
#   DATABASE_URL   use this database instead of the private one in .pgdata/
#   PORT, FLASK_URL  see the README
set -euo pipefail
cd "$(dirname "$0")"

scripts/install.sh
scripts/build.sh release

# With no DATABASE_URL and nothing on 127.0.0.1:5432: a private cluster in
# .pgdata/, kept across runs and stopped when this script ends.
source scripts/run_pg.sh

build/veldrin
