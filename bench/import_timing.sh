#!/usr/bin/env bash
# Times dbimport from CSV against the sqlite3 program importing the same CSV
# rows into tables with the same indexes (.import, then CREATE INDEX of
# every key of the ISAM tables, as dbexport declares them in its SQLite
# output). Target: dbimport at most 1.0 times sqlite3's time.
#
# The rows: a database of CONTACTS contact slots (every tenth freed) (1825-byte records, six keys)
# and NOTES notes made by make_contacts and dbmend, exported by dbexport to
# CSV; the notes that name a freed contact are given a contact in use (an
# import refuses a link to a contact it does not have). Both sides start from
# the same files in a warm page cache; each time is the best of RUNS runs
# (default 3). sqlite3 runs with its defaults (a journal, synchronous FULL,
# which syncs the file at the commit) and again with journal_mode OFF and
# synchronous OFF; dbimport syncs every file and its folder.
#   bench/import_timing.sh [CONTACTS] [NOTES]   (build directory: $BUILD_DIR or build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
contacts=${1:-100000}
notes=${2:-100000}
runs=${RUNS:-3}
command -v sqlite3 >/dev/null || { echo "import_timing.sh: the sqlite3 program is needed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "import_timing.sh: python3 is needed" >&2; exit 1; }
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
configure "$root" "$build" dbexport dbimport dbmend dbcheck make_contacts
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/bench/make_contacts" CONTACT "$contacts" "$notes"
"$build/repair/dbmend" CONTACT >/dev/null 2>&1
mkdir -p csv
"$build/export/dbexport" CONTACT --format csv --out csv >/dev/null
"$build/export/dbexport" CONTACT --format sqlite --out schema.sqlite >/dev/null
python3 - <<'PY'
import csv
with open('csv/CONTACT-contacts.csv', newline='') as f:
    live = [r[0] for r in list(csv.reader(f))[1:]]
with open('csv/CONTACT-notes.csv', newline='') as f:
    rows = list(csv.reader(f))
alive = set(live)
for k, r in enumerate(rows[1:]):
    if r[1] not in alive:
        r[1] = live[k % len(live)]
with open('csv/CONTACT-notes.csv', 'w', newline='') as f:
    csv.writer(f).writerows(rows)
PY
rows_contacts=$(($(wc -l <csv/CONTACT-contacts.csv) - 1))
rows_notes=$(python3 -c "import csv; print(sum(1 for _ in csv.reader(open('csv/CONTACT-notes.csv', newline=''))) - 1)")
echo "rows: $rows_contacts contacts, $rows_notes notes ($(du -b csv/CONTACT-contacts.csv csv/CONTACT-notes.csv | awk '{s += $1} END {print s}') bytes of CSV)"


import_isam() { rm -rf NEW.* && "$build/import/dbimport" NEW --from csv csv/CONTACT; }
ours=$(best import_isam)
"$build/check/dbcheck" NEW | tail -1

sqlite3 schema.sqlite .schema | grep '^CREATE TABLE' | grep -E '"(contacts|notes)"' >tables.sql
sqlite3 schema.sqlite .schema | grep '^CREATE INDEX' | grep -E 'ON "(contacts|notes)"' >indexes.sql
theirs=$(best import_sqlite "")
theirs_fast=$(best import_sqlite "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;")
echo "indexes: $(wc -l <indexes.sql) in sqlite3, 7 in the ISAM tables"
printf 'dbimport --from csv:                            %.3f s\n' "$ours"
printf 'sqlite3 .import + CREATE INDEX (defaults):      %.3f s, dbimport / sqlite3 = %.2f\n' "$theirs" \
  "$(echo "$ours / $theirs" | bc -l)"
printf 'sqlite3 (journal OFF, synchronous OFF):         %.3f s, dbimport / sqlite3 = %.2f\n' "$theirs_fast" \
  "$(echo "$ours / $theirs_fast" | bc -l)"
