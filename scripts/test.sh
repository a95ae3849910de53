#!/usr/bin/env bash
# Builds everything and runs every test. Exits nonzero on any failure.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --release    optimised build (Release) in build-release/
#   scripts/test.sh --hardened   the flags distributions build with (-O2,
#                                _FORTIFY_SOURCE=3, _GLIBCXX_ASSERTIONS, stack
#                                protector) in build-hardened/
#   JOBS=N scripts/test.sh       at most N compiler and test processes (default: every core)
# Warnings are errors here, and missing test libraries fail the configure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
flags=(-DCONTACTDB_WERROR=ON -DCONTACTDB_REQUIRE_TESTS=ON)
case "${1:-}" in
  --sanitize)
    build=build-asan
    flags+=(-DCONTACTDB_SANITIZE=ON -DCONTACTDB_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
    ;;
  --release)
    build=build-release
    flags+=(-DCMAKE_BUILD_TYPE=Release)
    ;;
  --hardened)
    build=build-hardened
    flags+=(-DCMAKE_BUILD_TYPE=None
            "-DCMAKE_CXX_FLAGS=-O2 -g -D_FORTIFY_SOURCE=3 -D_GLIBCXX_ASSERTIONS -fstack-protector-strong"
            "-DCMAKE_C_FLAGS=-O2 -g -D_FORTIFY_SOURCE=3 -fstack-protector-strong")
    ;;
  "") ;;
  *)
    echo "usage: scripts/test.sh [--sanitize | --release | --hardened]" >&2
    exit 2
    ;;
esac
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
