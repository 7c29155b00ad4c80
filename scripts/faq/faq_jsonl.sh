#!/usr/bin/env bash
# Writes a real FAQ, shipped as HTML by a Debian package, as question-and-
# answer pairs in JSON Lines (what `veldrin-admin import --format jsonl`
# reads). The FAQ is read from the installed package at run time; its text
# is never kept in this repository.
#
#   scripts/faq/faq_jsonl.sh debian|python|sqlite OUT.jsonl
#
#   debian: the Debian FAQ (package debian-faq, /usr/share/doc/debian/FAQ/)
#   python: the Python FAQ (package python3-doc, /usr/share/doc/python3.*/html/faq/)
#   sqlite: the SQLite FAQ (package sqlite3-doc, /usr/share/doc/sqlite3/faq.html)
#
# Installs the package, and python3, when missing. Prints how many pairs
# came out (scripts/faq/faq_pairs.py says how they are cut).
set -euo pipefail
here=$(dirname "$0")
[ $# -eq 2 ] || { echo "usage: $0 debian|python|sqlite OUT.jsonl" >&2; exit 2; }

apt_install() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: $*" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

python_faq_dir() { ls -d /usr/share/doc/python3.*/html/faq 2>/dev/null | sort -V | tail -1; }

case $1 in
  debian)
    dir=/usr/share/doc/debian/FAQ
    [ -f "$dir/index.en.html" ] || apt_install debian-faq
    ;;
  python)
    dir=$(python_faq_dir)
    [ -n "$dir" ] || { apt_install python3-doc; dir=$(python_faq_dir); }
    ;;
  sqlite)
    dir=/usr/share/doc/sqlite3/faq.html
    [ -f "$dir" ] || apt_install sqlite3-doc
    ;;
  *) echo "unknown FAQ: $1 (debian, python or sqlite)" >&2; exit 2 ;;
esac
if [ -z "$dir" ] || [ ! -e "$dir" ]; then
  echo "the $1 FAQ is not installed" >&2
  exit 1
fi
command -v python3 >/dev/null || apt_install python3
python3 "$here/faq_pairs.py" "$dir" "$2"
