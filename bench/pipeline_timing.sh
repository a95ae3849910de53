#!/usr/bin/env bash
# Times the whole conversion, stage by stage, on a generated old database:
# 8,190 contacts (the lookup table's limit), 50,000 notes and 50,000 letters &
# calls. For mig1 to mig4, and dbmend on the converted database after them,
# prints wall time, user and system time and peak memory (/usr/bin/time -v),
# then the records per table before and after (migsum).
#   bench/pipeline_timing.sh [CONTACTS [NOTES [LOGS]]]
#   (build directory: $BUILD_DIR or build-bench; Release build)
set -euo pipefail
. "$(dirname "$0")/release_build.sh"
contacts=${1:-8190}
notes=${2:-50000}
logs=${3:-50000}
releaseBuild mkolddb mig1 mig2 mig3 mig4 dbmend migsum
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/tools/mkolddb" OLD --seed 1 --contacts "$contacts" --notes "$notes" --logs "$logs"

# One line per program: name, exit code, wall, user and system seconds, peak
# resident memory.
timed() {
  local label=$1
  shift
  local code=0
  /usr/bin/time -v -o time.txt "$@" >out.txt 2>err.txt || code=$?
  awk -v label="$label" -v code="$code" '
    /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = 0
                               for (i = 1; i <= n; i++) wall = wall * 60 + t[i] }
    /User time/              { user = $NF }
    /System time/            { sys = $NF }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%-8s exit %-3d wall %7.2f s  user %7.2f s  sys %6.2f s  peak %7d KB\n",
                 label, code, wall, user, sys, rss }' time.txt
  if [ "$code" -ne 0 ]; then
    echo "$label failed:" >&2
    tr '\r' '\n' <err.txt | grep -v '^[0-9]*$' >&2 || true
    cat out.txt >&2
    exit 1
  fi
}

start=$(date +%s.%N)
timed mig1 "$build/convert/mig1" OLD
timed mig2 "$build/convert/mig2" OLD
timed mig3 "$build/convert/mig3" OLD
timed mig4 "$build/convert/mig4" OLD
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "pipeline wall %.2f s (mig1 to mig4)\n", e - s }'
timed dbmend "$build/repair/dbmend" '{x}{x}xx'
"$build/convert/migsum" OLD
