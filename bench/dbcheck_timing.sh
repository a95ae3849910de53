#!/usr/bin/env bash
# Times dbcheck on contact tables of the current generation (1825-byte
# records, six indexes) of growing size and prints wall time, CPU time and
# peak memory per run. Usage: bench/dbcheck_timing.sh [BUILD_DIR] [COUNTS...]
# (default build-dbcheck, counts 10000 50000 100000). Needs /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-$root/build-dbcheck}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 50000 100000)

cmake -S "$root" -B "$build" -DCONTACTDB_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target dbcheck dbcheck_bigdb >/dev/null
check=$build/check/dbcheck
make=$build/tests/check/dbcheck_bigdb

work=$(mktemp -d /tmp/dbcheck-timing-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

printf '%9s %12s %12s %9s %9s %9s %11s\n' contacts data_bytes index_bytes wall_s user_s sys_s max_rss_kb
for n in "${counts[@]}"; do
  rm -f BIG.*
  "$make" BIG "$n"
  data=$(stat -c %s BIG.dt)
  index=$(cat BIG.nx* | wc -c)
  # One warm-up run so that every run reads from the page cache alike.
  "$check" -q BIG
  /usr/bin/time -v "$check" BIG >out.txt 2>time.txt
  tail -1 out.txt | grep -q 'no problems found' || { echo "dbcheck found problems:"; cat out.txt; exit 1; }
  wall=$(awk -F': ' '/Elapsed/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' time.txt)
  user=$(awk -F': ' '/User time/ { print $2 }' time.txt)
  sys=$(awk -F': ' '/System time/ { print $2 }' time.txt)
  rss=$(awk -F': ' '/Maximum resident/ { print $2 }' time.txt)
  printf '%9d %12d %12d %9s %9s %9s %11s\n' "$n" "$data" "$index" "$wall" "$user" "$sys" "$rss"
done
