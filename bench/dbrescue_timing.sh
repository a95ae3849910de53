#!/usr/bin/env bash
# Times dbrescue against dbmend on the same generated database: 100,000
# contacts of 1825 bytes with the six contact keys (every tenth one free) and
# 10,000 notes, both files left with the modified mark (bench/make_contacts).
# dbmend rebuilds both tables in place, dbrescue saves both into a new
# database; each runs on its own copy of the same files, after one warm-up
# run each, so that both read from the page cache alike. Prints wall time,
# CPU time and peak memory of both, and the ratio of the wall times.
#   bench/dbrescue_timing.sh [COUNT]   (build directory: $BUILD_DIR or build-bench;
#                                       JOBS compiler processes, default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
count=${1:-100000}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DCONTACTDB_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target dbmend dbrescue make_contacts >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/bench/make_contacts" CONTACT "$count"
echo "contacts: $count records, $(stat -c %s CONTACT.dt) bytes; notes: $(stat -c %s CONTACT.not) bytes"
mkdir orig
mv CONTACT.* orig/

# run NAME DIR COMMAND...: a fresh copy of the database in DIR, the command
# timed there; prints "NAME wall user sys max_rss_kb".
run() {
  local name=$1 dir=$2
  shift 2
  rm -rf "$dir" && cp -r orig "$dir"
  (cd "$dir" && /usr/bin/time -f '%e %U %S %M' -o ../time.txt "$@" >/dev/null 2>../err.txt) || {
    echo "$name failed:"; cat err.txt; exit 1; }
  echo "$name $(cat time.txt)"
}

run dbmend mend "$build/repair/dbmend" CONTACT >/dev/null
run dbrescue rescue "$build/tools/dbrescue" -q CONTACT >/dev/null
printf '%-9s %8s %8s %8s %11s\n' program wall_s user_s sys_s max_rss_kb
mend=$(run dbmend mend "$build/repair/dbmend" CONTACT)
rescue=$(run dbrescue rescue "$build/tools/dbrescue" -q CONTACT)
printf '%-9s %8s %8s %8s %11s\n' $mend
printf '%-9s %8s %8s %8s %11s\n' $rescue
awk -v m="$(echo "$mend" | cut -d' ' -f2)" -v r="$(echo "$rescue" | cut -d' ' -f2)" \
  'BEGIN { if (m > 0) printf "dbrescue / dbmend wall time: %.2f\n", r / m }'
