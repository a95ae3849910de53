# common.sh — what the timing scripts share; sourced, not run.
#   configure SOURCE BUILD TARGET...  Release build of the targets
#   measured_build SOURCE [BUILD]      the build directory for the programs
#                                      timed from SOURCE (absolute path)
#   fresh_copy FROM TO                 a copy of a directory or file, on
#                                      disk before a run starts
#   best COMMAND...                    the best time in seconds of $runs runs
#   import_sqlite PRAGMAS              sqlite3 makes import.sqlite: PRAGMAS,
#                                      tables.sql, .import of
#                                      csv/CONTACT-contacts.csv and
#                                      csv/CONTACT-notes.csv, indexes.sql
# Expects $root (this source tree), $build (its build directory) and $jobs.
# shellcheck shell=bash disable=SC2154

configure() {
  local src=$1 dir=$2
  shift 2
  # The generators are benchmarks, which the build makes with the tests.
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DCONTACTDB_BENCH=ON \
    >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$@" >/dev/null
}

measured_build() {
  local dir=${2:-}
  if [ -z "$dir" ]; then
    if [ "$1" = "$root" ]; then dir=$build; else dir=$1/build-bench; fi
  fi
  mkdir -p "$dir" && cd "$dir" && pwd
}

fresh_copy() {
  rm -rf "$2" && cp -r "$1" "$2"
  if [ -d "$2" ]; then sync "$2"/*; else sync "$2"; fi
}

now() { date +%s.%N; }
best() {
  local b="" t0 t1 t
  for _ in $(seq "$runs"); do
    t0=$(now); "$@" >/dev/null; t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}

import_sqlite() {
  rm -f import.sqlite
  { echo "$1"; cat tables.sql
    echo ".import --csv --skip 1 csv/CONTACT-contacts.csv contacts"
    echo ".import --csv --skip 1 csv/CONTACT-notes.csv notes"
    cat indexes.sql; } | sqlite3 import.sqlite
}
