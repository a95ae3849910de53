#!/usr/bin/env bash
# Builds everything and runs every test. Exits nonzero on any failure.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   JOBS=N scripts/test.sh       at most N compiler and test processes (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DCONTACTDB_SANITIZE=ON -DCONTACTDB_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
