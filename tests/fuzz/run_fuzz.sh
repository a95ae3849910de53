#!/bin/bash
# run_fuzz.sh SECONDS — configures a clang build in build-fuzz/, builds the
# fuzz targets, makes the seed corpus and runs each target for SECONDS.
#
# Exit code: 0 when no target found anything, 1 after a finding (the input
# is kept in build-fuzz/findings/, the log in build-fuzz/fuzz-TARGET.log),
# 2 when the build or the corpus could not be made. The corpus each target
# grows stays in build-fuzz/corpus/ for the next run.
set -uo pipefail

secs=${1:?usage: run_fuzz.sh SECONDS}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-fuzz
targets=(fuzz_database fuzz_dbmend fuzz_dates)

pick() {
  for c in "$@"; do
    if command -v "$c" > /dev/null; then
      echo "$c"
      return
    fi
  done
}
cxx=$(pick clang++-14 clang++)
cc=$(pick clang-14 clang)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "run_fuzz.sh: clang is not installed" >&2
  exit 2
fi

start=$(date +%s)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_COMPILER="$cc" -DCONTACTDB_FUZZ=ON -DBUILD_TESTING=OFF -DCONTACTDB_BENCH=OFF > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 2; }
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target "${targets[@]}" mkolddb mig1 mig2 > "$build/build.log" 2>&1 ||
  { tail -50 "$build/build.log" >&2; exit 2; }
rm -rf "$build/seeds"
bash "$root/tests/fuzz/make_corpus.sh" "$build" "$build/seeds" || exit 2
mkdir -p "$build/findings"

status=0
printf '%-14s %12s %10s  %s\n' target executions seconds result
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  log=$build/fuzz-$t.log
  t0=$(date +%s)
  "$build/tests/fuzz/$t" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
    "$build/corpus/$t" "$build/seeds/$t" > "$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    result=ok
  else
    result="FINDING (exit $rc), see $log"
    status=1
  fi
  printf '%-14s %12s %10s  %s\n' "$t" "${execs:-?}" "$(($(date +%s) - t0))" "$result"
done
echo "total: $(($(date +%s) - start)) s"
exit $status
