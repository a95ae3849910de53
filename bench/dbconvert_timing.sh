#!/usr/bin/env bash
# Times dbconvert against the programs it replaces, run one after another
# on the same generated old database (8,190 contacts, 50,000 notes, 50,000
# letters & calls by default):
#   by hand:    dbcheck OLD; mig1..mig4 OLD; dbcheck {x}{x}xx; migsum OLD
#   dbconvert:  dbconvert OLD (the same checks, stages and counts)
# Each way runs RUNS times (default 3) from a fresh copy of the old
# database; the best wall time of each is printed with dbconvert's time as
# a share of the by-hand time, and the peak memory (/usr/bin/time -v: of the
# largest process) of the largest stage, of the largest check or count, and
# of dbconvert.
#   bench/dbconvert_timing.sh [CONTACTS [NOTES [LOGS [RUNS]]]]
#   (build directory: $BUILD_DIR or build-bench; Release build)
set -euo pipefail
. "$(dirname "$0")/release_build.sh"
contacts=${1:-8190}
notes=${2:-50000}
logs=${3:-50000}
runs=${4:-3}
releaseBuild mkolddb mig1 mig2 mig3 mig4 migsum dbcheck dbconvert
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/old"
(cd "$work/old" && "$build/tools/mkolddb" OLD --seed 1 --contacts "$contacts" --notes "$notes" --logs "$logs")

# Runs "$@" under /usr/bin/time; prints "wall peak-KB". Stops on a failure.
timed() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "failed: $*" >&2
    tr '\r' '\n' <"$work/err.txt" | grep -v '^[0-9]*$' >&2 || true
    exit 1
  }
  awk '/Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = 0
                                  for (i = 1; i <= n; i++) wall = wall * 60 + t[i] }
       /Maximum resident set size/ { rss = $NF }
       END { printf "%.3f %d\n", wall, rss }' "$work/time.txt"
}

fresh() {
  rm -rf "$work/run"
  mkdir "$work/run"
  cp "$work/old/"* "$work/run/"
  cd "$work/run"
}

byhand() {
  local total=0 stages=0 checker=0 line wall rss
  for cmd in "$build/check/dbcheck OLD" "$build/convert/mig1 OLD" "$build/convert/mig2 OLD" \
             "$build/convert/mig3 OLD" "$build/convert/mig4 OLD" "$build/check/dbcheck {x}{x}xx" \
             "$build/convert/migsum OLD"; do
    # shellcheck disable=SC2086
    line=$(timed $cmd)
    read -r wall rss <<<"$line"
    total=$(awk -v a="$total" -v b="$wall" 'BEGIN { printf "%.3f", a + b }')
    case $cmd in
      */mig[1-4]\ *) [ "$rss" -gt "$stages" ] && stages=$rss ;;
      *) [ "$rss" -gt "$checker" ] && checker=$rss ;;
    esac
  done
  echo "$total $stages $checker"
}

best() { sort -n | head -1; }

hand=()
conv=()
for ((i = 1; i <= runs; i++)); do
  fresh
  hand+=("$(byhand)")
  fresh
  conv+=("$(timed "$build/dbconvert/dbconvert" -q OLD)")
done
cd "$work"
handBest=$(printf '%s\n' "${hand[@]}" | best)
convBest=$(printf '%s\n' "${conv[@]}" | best)
read -r hw hs hc <<<"$handBest"
read -r cw cp <<<"$convBest"
echo "database: $contacts contacts, $notes notes, $logs letters & calls; best of $runs runs"
printf 'by hand    wall %7.3f s  peak %7d KB of the largest stage, %d KB of the largest check or count\n' \
  "$hw" "$hs" "$hc"
printf 'dbconvert  wall %7.3f s  peak %7d KB (limit: the two added, %d KB)\n' "$cw" "$cp" $((hs + hc))
awk -v c="$cw" -v h="$hw" 'BEGIN { printf "dbconvert / by hand: %.1f %%\n", 100 * c / h }'
printf 'all runs by hand:  %s\n' "$(printf '%s  ' "${hand[@]}")"
printf 'all runs dbconvert: %s\n' "$(printf '%s  ' "${conv[@]}")"
