#!/usr/bin/env bash
# dbmend's cost per contact record as the database grows: for each count n,
# a database of n contacts (1825 bytes, six indexes) and n notes from
# bench/make_contacts, mended under /usr/bin/time -v (wall time, the median
# of three runs up to 100,000 contacts; peak resident memory of the largest
# process, and in one more run the sum of the peaks of dbmend and every
# worker it forks, measured by bench/peak_memory, beside the size of the
# index files written and 1.25 times that plus 32 MiB, the most that sum
# may reach). Read and write system calls of every kind (read, pread64,
# readv, write, pwrite64, writev, ...) are counted by the kernel's per-process counters (syscr +
# syscw of /proc/PID/io, which take in the reaped children), and for the
# smaller counts also by strace -c -f, which costs about 0.1 ms per call.
# A pass is one walk over a data file: dbmend makes 1 + 6 over the contacts
# (deletion chain, then one per index) and 1 + 1 over the notes, so the
# record passes are 7 n + 2 n. The table shows time per contact and that
# time divided by log2 n: when the cost grows no faster than log n, that
# column does not grow.
#
#   bench/dbmend_scaling.sh [--source DIR] [--build DIR] [--strace-max N] [COUNT...]
#   (default counts 1000 10000 100000 1000000)
#   --source DIR    source tree whose dbmend is measured (default: this one)
#   --build DIR     its Release build directory (default DIR/build-bench)
#   --strace-max N  strace only the counts up to N (default 10000; 0: none)
# make_contacts comes from this tree, built in $BUILD_DIR (default
# build-bench); JOBS compiler processes (default 3). Needs /usr/bin/time,
# and strace unless --strace-max 0.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
jobs=${JOBS:-3}
source_dir=$root
prog_build=
strace_max=10000
counts=()
usage() { sed -n '/^#   bench\/dbmend_scaling.sh/,/^# and strace unless/p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --source) source_dir=$(cd "$2" && pwd); shift 2 ;;
    --build) prog_build=$2; shift 2 ;;
    --strace-max) strace_max=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "dbmend_scaling.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    *) counts+=("$1"); shift ;;
  esac
done
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000 100000 1000000)
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
prog_build=$(measured_build "$source_dir" "$prog_build")
[ -x /usr/bin/time ] || { echo "dbmend_scaling.sh: /usr/bin/time is missing" >&2; exit 1; }
if [ "$strace_max" -gt 0 ] && ! command -v strace >/dev/null; then
  echo "dbmend_scaling.sh: strace is missing (or use --strace-max 0)" >&2
  exit 1
fi

configure "$root" "$build" make_contacts peak_memory
configure "$source_dir" "$prog_build" dbmend
make=$build/bench/make_contacts
meter=$build/bench/peak_memory
mend=$prog_build/repair/dbmend

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "dbmend:   $(git -C "$source_dir" log -1 --format='%h %s' 2>/dev/null || echo "$source_dir")"
echo "build:    $prog_build (Release)"
echo

# Runs dbmend in run/; a failure shows its output and ends the script.
mend_in_run() {  # command prefix...
  local code=0
  (cd run && "$@" "$mend" CONTACT >../out.txt 2>&1) || code=$?
  if [ "$code" -ne 0 ]; then
    echo "dbmend failed (exit $code):" >&2
    tr '\r' '\n' <out.txt | tail -5 >&2
    exit 1
  fi
}

# Read and write system calls so far of this shell and its reaped children.
io_calls=0
read_io_calls() {
  local key v r=0 w=0
  while read -r key v; do
    case $key in syscr:) r=$v ;; syscw:) w=$v ;; esac
  done </proc/$$/io
  io_calls=$((r + w))
}

printf '%9s %9s %9s %11s %13s %11s %11s %11s %9s %9s %9s %9s\n' contacts notes wall_s us/contact \
  us/contact/lg rw_calls strace_rw rw/rec/pass peak_MiB sum_MiB index_MiB limit_MiB
for n in "${counts[@]}"; do
  rm -rf pristine && mkdir pristine
  (cd pristine && "$make" CONTACT "$n" "$n")

  # Three runs up to 100,000 contacts, one above: the median wall time,
  # the largest peak memory, the system calls of the last run.
  runs=3
  [ "$n" -le 100000 ] || runs=1
  walls=()
  rss=0
  for ((r = 0; r < runs; r++)); do
    fresh_copy pristine run
    read_io_calls
    before=$io_calls
    t0=$EPOCHREALTIME
    mend_in_run /usr/bin/time -v -o ../time.txt
    t1=$EPOCHREALTIME
    read_io_calls
    calls=$((io_calls - before))
    walls+=("$(awk -v a="${t0/,/.}" -v b="${t1/,/.}" 'BEGIN { printf "%.4f", b - a }')")
    rss=$(awk -v m="$rss" '/Maximum resident set size/ { print ($NF > m) ? $NF : m }' time.txt)
  done
  wall=$(printf '%s\n' "${walls[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

  # The peaks of all processes, summed (dbmend and its index workers).
  fresh_copy pristine run
  mend_in_run "$meter" ../mem.txt
  sum=$(awk '$1 == "peak_kib_sum" { print $2 }' mem.txt)
  # The index files dbmend wrote, and the memory the sum may reach: 1.25
  # times their size plus 32 MiB.
  index_bytes=$(cat run/CONTACT.nx* run/CONTACT.nt* | wc -c)

  traced=-
  if [ "$n" -le "$strace_max" ]; then
    fresh_copy pristine run
    mend_in_run strace -c -f -o ../strace.txt
    traced=$(awk '$NF ~ /^(read|pread64|readv|preadv|preadv2|write|pwrite64|writev|pwritev|pwritev2)$/ {
                    c += $4 }
                  END { print c + 0 }' strace.txt)
  fi
  awk -v n="$n" -v wall="$wall" -v calls="$calls" -v traced="$traced" -v rss="$rss" -v sum="$sum" \
      -v index_bytes="$index_bytes" 'BEGIN {
    us = wall * 1e6 / n; passes = 7 * n + 2 * n
    index_mib = index_bytes / 1048576
    printf "%9d %9d %9.3f %11.2f %13.3f %11d %11s %11.2f %9.1f %9.1f %9.1f %9.1f\n",
           n, n, wall, us, us / (log(n) / log(2)), calls, traced, calls / passes, rss / 1024,
           sum / 1024, index_mib, 1.25 * index_mib + 32 }'
done
rm -rf pristine run
