#!/usr/bin/env bash
# Times dbmend on a generated database: 100,000 contacts of 1825 bytes with
# the six contact keys (every tenth one free) and 10,000 notes, both files
# left with the modified mark. Prints wall time, peak memory (of the largest
# process, from /usr/bin/time, and the sum of the peaks of dbmend and every
# index worker it forks, from bench/peak_memory) and, when strace is there,
# system calls per contact record (of every process, strace -f).
#   bench/dbmend_timing.sh [COUNT]      (build directory: $BUILD_DIR or build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
count=${1:-100000}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
configure "$root" "$build" dbmend make_contacts peak_memory
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/bench/make_contacts" CONTACT "$count"
echo "contacts: $count records, $(stat -c %s CONTACT.dt) bytes; notes: $(stat -c %s CONTACT.not) bytes"

/usr/bin/time -v -o time.txt "$build/repair/dbmend" CONTACT >out.txt 2>err.txt
tail -c 200 err.txt | tr -d '\n'; echo
grep -E 'Elapsed \(wall clock\)|Maximum resident set size|User time|System time' time.txt

"$build/bench/make_contacts" CONTACT "$count" >/dev/null
"$build/bench/peak_memory" mem.txt "$build/repair/dbmend" CONTACT >/dev/null 2>&1
awk '$1 == "processes" { p = $2 } $1 == "peak_kib_sum" { s = $2 }
     END { printf "\tPeak resident memory, summed over %d processes (kbytes): %d\n", p, s }' mem.txt

if command -v strace >/dev/null; then
  "$build/bench/make_contacts" CONTACT "$count"
  strace -c -f -o strace.txt "$build/repair/dbmend" CONTACT >/dev/null 2>&1
  calls=$(awk '/ total$/ {print $4}' strace.txt)
  head -12 strace.txt
  awk -v c="$calls" -v r="$count" 'BEGIN { printf "system calls: %d in all, %.1f per contact record\n", c, c / r }'
else
  echo "strace not installed: no system call count"
fi
