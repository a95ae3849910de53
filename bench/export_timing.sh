#!/usr/bin/env bash
# Times dbexport on a generated database of 100,000 contacts (1825-byte
# records, six keys) and 100,000 notes, made by make_contacts and dbmend:
#   - to CSV, in records per second (target: at least 200,000);
#   - to SQLite, side by side with the sqlite3 program's own .import of the
#     same rows from the exported CSV files into the same tables, with the
#     indexes made after the rows as dbexport makes them (target: dbexport
#     within 1.5 times the import's time). The import is timed twice: with
#     sqlite3's defaults, and with the two settings dbexport uses for its
#     temporary file (journal_mode OFF, synchronous OFF).
# Each time is the best of RUNS runs (default 3), from a warm page cache.
#   bench/export_timing.sh [CONTACTS] [NOTES]   (build directory: $BUILD_DIR or build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
contacts=${1:-100000}
notes=${2:-100000}
runs=${RUNS:-3}
command -v sqlite3 >/dev/null || { echo "export_timing.sh: the sqlite3 program is needed" >&2; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCONTACTDB_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target dbexport dbmend make_contacts >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# make_contacts writes records 2 .. COUNT + 1 and frees slots 5, 15, 25, ...
# up to COUNT: ask for as many as leave CONTACTS in use.
in_use() { echo $(( $1 - ($1 >= 5 ? ($1 - 5) / 10 + 1 : 0) )); }
made=$(( contacts * 10 / 9 ))
while [ "$(in_use $made)" -lt "$contacts" ]; do made=$((made + 1)); done
while [ "$(in_use $((made - 1)))" -ge "$contacts" ]; do made=$((made - 1)); done
"$build/bench/make_contacts" CONTACT "$made" "$notes"
"$build/repair/dbmend" CONTACT >/dev/null 2>&1

now() { date +%s.%N; }
# best SECONDS of running "$@" RUNS times
best() {
  local b="" t0 t1 t
  for _ in $(seq "$runs"); do
    t0=$(now); "$@" >/dev/null; t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}

mkdir -p csv
csv_time=$(best "$build/tools/dbexport" CONTACT --format csv --out csv)
rows_contacts=$(($(wc -l <csv/CONTACT-contacts.csv) - 1))
rows_notes=$(($(wc -l <csv/CONTACT-notes.csv) - 1))
records=$((rows_contacts + rows_notes))
echo "database: $rows_contacts contacts ($(stat -c %s CONTACT.dt) bytes), $rows_notes notes ($(stat -c %s CONTACT.not) bytes)"
printf 'dbexport --format csv:     %.3f s, %.0f records/s\n' "$csv_time" "$(echo "$records / $csv_time" | bc -l)"

export_sqlite() { rm -f out.sqlite; "$build/tools/dbexport" CONTACT --format sqlite --out out.sqlite; }
sqlite_time=$(best export_sqlite)
printf 'dbexport --format sqlite:  %.3f s\n' "$sqlite_time"

# The same tables, filled by sqlite3's .import from the CSV files, indexes after.
sqlite3 out.sqlite .schema | grep '^CREATE TABLE' | sed 's/CREATE TABLE IF NOT EXISTS/CREATE TABLE/' >tables.sql
sqlite3 out.sqlite .schema | grep '^CREATE INDEX' >indexes.sql
import_sqlite() {
  rm -f import.sqlite
  { echo "$1"; cat tables.sql
    echo ".import --csv --skip 1 csv/CONTACT-contacts.csv contacts"
    echo ".import --csv --skip 1 csv/CONTACT-notes.csv notes"
    cat indexes.sql; } | sqlite3 import.sqlite
}
import_default=$(best import_sqlite "")
import_fast=$(best import_sqlite "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;")
count() { sqlite3 "$1" "SELECT (SELECT count(*) FROM contacts) || ' contacts, ' || (SELECT count(*) FROM notes) || ' notes'"; }
echo "rows: dbexport $(count out.sqlite); .import $(count import.sqlite)"
printf 'sqlite3 .import (defaults):                     %.3f s, dbexport / import = %.2f\n' "$import_default" \
  "$(echo "$sqlite_time / $import_default" | bc -l)"
printf 'sqlite3 .import (journal OFF, synchronous OFF): %.3f s, dbexport / import = %.2f\n' "$import_fast" \
  "$(echo "$sqlite_time / $import_fast" | bc -l)"
