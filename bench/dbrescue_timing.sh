#!/usr/bin/env bash
# Times dbrescue against dbmend on the same generated database: 100,000
# contacts of 1825 bytes with the six contact keys (every tenth one free) and
# 10,000 notes, both files left with the modified mark (bench/make_contacts).
# dbmend rebuilds both tables in place, dbrescue saves both into a new
# database; each run works on its own copy of the same files, after one
# warm-up run each, so that all read from the page cache alike. The programs
# take turns, RUNS times (default 5); prints wall time, CPU time and peak
# memory of every run, the medians, and the ratio of the median wall times.
# With OTHER_DBRESCUE set to another dbrescue program (an older build, say),
# that one takes its turn as well, for figures side by side.
#   bench/dbrescue_timing.sh [COUNT]   (build directory: $BUILD_DIR or build-bench;
#                                       JOBS compiler processes, default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
count=${1:-100000}
runs=${RUNS:-5}
jobs=${JOBS:-3}
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
configure "$root" "$build" dbmend dbrescue make_contacts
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

programs=(dbmend dbrescue)
declare -A command=([dbmend]="$build/repair/dbmend CONTACT" [dbrescue]="$build/rescue/dbrescue -q CONTACT")
if [ -n "${OTHER_DBRESCUE:-}" ]; then
  programs+=(other)
  command[other]="$OTHER_DBRESCUE -q CONTACT"
fi

for p in "${programs[@]}"; do run "$p" "dir-$p" ${command[$p]} >/dev/null; done
printf '%-9s %8s %8s %8s %11s\n' program wall_s user_s sys_s max_rss_kb
: >times.txt
for ((i = 0; i < runs; i++)); do
  for p in "${programs[@]}"; do
    line=$(run "$p" "dir-$p" ${command[$p]})
    echo "$line" >>times.txt
    printf '%-9s %8s %8s %8s %11s\n' $line
  done
done

# median PROGRAM COLUMN: the median of a column of times.txt (2 = wall).
median() {
  awk -v p="$1" -v c="$2" '$1 == p { print $c }' times.txt | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
echo "medians of $runs runs:"
for p in "${programs[@]}"; do
  printf '%-9s %8s %8s %8s %11s\n' "$p" "$(median "$p" 2)" "$(median "$p" 3)" "$(median "$p" 4)" "$(median "$p" 5)"
done
for p in "${programs[@]:1}"; do
  awk -v m="$(median dbmend 2)" -v r="$(median "$p" 2)" -v p="$p" \
    'BEGIN { if (m > 0) printf "%s / dbmend median wall time: %.2f\n", p, r / m }'
done
