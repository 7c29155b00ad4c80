#!/usr/bin/env bash
# Installs, from Debian's registry, whatever the build, the tests and the
# service need and this machine lacks. A no-op when everything is there.
# Usage: scripts/install.sh [extra package ...]
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  clang-16 clang-format-16 libclang-rt-16-dev
  libboost1.81-dev libboost-json1.81-dev
  libpq-dev libssl-dev libcurl4-openssl-dev zlib1g-dev libmimalloc-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 postgresql-contrib
  chromium python3 wordnet-base
  nginx-light curl
  "$@"
)
# Node.js runs the browser tests; the machine's own is used when present.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
