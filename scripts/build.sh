#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh release   -> build/        (the service: build/veldrin)
#   scripts/build.sh asan      -> build-asan/   (tests under Address- and UndefinedBehaviorSanitizer)
#   scripts/build.sh tsan      -> build-tsan/   (under ThreadSanitizer: only the tests that run
#                                               code on several threads, target veldrin_tsan_tests)
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-release}
targets=()
case "$flavour" in
  release) dir=build; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRIN_SANITIZE=OFF -DVELDRIN_TSAN=OFF) ;;
  asan) dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DVELDRIN_SANITIZE=ON -DVELDRIN_TSAN=OFF -DVELDRIN_BENCH=OFF) ;;
  tsan)
    dir=build-tsan
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRIN_SANITIZE=OFF -DVELDRIN_TSAN=ON -DVELDRIN_BENCH=OFF)
    targets=(--target veldrin_tsan_tests)
    ;;
  *) echo "usage: $0 release|asan|tsan" >&2; exit 2 ;;
esac

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/veldrin-ccache}
# Configure every time: new folders join the build only at configure time.
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 "${args[@]}" >/dev/null
# Two cores and about 1 GB per Asio/Beast unit: two jobs at most.
cmake --build "$dir" -j "${VELDRIN_JOBS:-2}" "${targets[@]}"
