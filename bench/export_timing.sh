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
#   - to CSV once more with every text field full and every tickler slot used.
# Each time is the best of RUNS runs (default 3), from a warm page cache.
#   bench/export_timing.sh [CONTACTS] [NOTES]   (build directory: $BUILD_DIR or build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
contacts=${1:-100000}
notes=${2:-100000}
runs=${RUNS:-3}
command -v sqlite3 >/dev/null || { echo "export_timing.sh: the sqlite3 program is needed" >&2; exit 1; }
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
configure "$root" "$build" dbexport dbmend make_contacts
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


mkdir -p csv
csv_time=$(best "$build/export/dbexport" CONTACT --format csv --out csv)
rows_contacts=$(($(wc -l <csv/CONTACT-contacts.csv) - 1))
rows_notes=$(($(wc -l <csv/CONTACT-notes.csv) - 1))
records=$((rows_contacts + rows_notes))
echo "database: $rows_contacts contacts ($(stat -c %s CONTACT.dt) bytes), $rows_notes notes ($(stat -c %s CONTACT.not) bytes)"
printf 'dbexport --format csv:     %.3f s, %.0f records/s\n' "$csv_time" "$(echo "$records / $csv_time" | bc -l)"

export_sqlite() { rm -f out.sqlite; "$build/export/dbexport" CONTACT --format sqlite --out out.sqlite; }
sqlite_time=$(best export_sqlite)
printf 'dbexport --format sqlite:  %.3f s\n' "$sqlite_time"

# The same tables, filled by sqlite3's .import from the CSV files, indexes after.
sqlite3 out.sqlite .schema | grep '^CREATE TABLE' | sed 's/CREATE TABLE IF NOT EXISTS/CREATE TABLE/' >tables.sql
sqlite3 out.sqlite .schema | grep '^CREATE INDEX' >indexes.sql
import_default=$(best import_sqlite "")
import_fast=$(best import_sqlite "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;")
count() { sqlite3 "$1" "SELECT (SELECT count(*) FROM contacts) || ' contacts, ' || (SELECT count(*) FROM notes) || ' notes'"; }
echo "rows: dbexport $(count out.sqlite); .import $(count import.sqlite)"
printf 'sqlite3 .import (defaults):                     %.3f s, dbexport / import = %.2f\n' "$import_default" \
  "$(echo "$sqlite_time / $import_default" | bc -l)"
printf 'sqlite3 .import (journal OFF, synchronous OFF): %.3f s, dbexport / import = %.2f\n' "$import_fast" \
  "$(echo "$sqlite_time / $import_fast" | bc -l)"

# The worst case for CSV: every text field of every contact filled to its
# room with text that needs quoting (a comma, quotes, CR LF, a code-page
# letter) and all 15 tickler slots used, written into the data file in
# place (the keys in the indexes no longer match the records, which the
# export does not read). Records per second counts contacts and notes.
command -v python3 >/dev/null || { echo "python3 not installed: no dense CSV timing"; exit 0; }
python3 - <<'PY'
import struct
size = 1825
texts = [(0, 16), (16, 21), (37, 18), (55, 13), (68, 46), (114, 46), (160, 31), (191, 31), (222, 26),
         (248, 4), (252, 11), (263, 16), (279, 21), (300, 42), (342, 25), (367, 41), (408, 16), (424, 16)]
texts += [(444 + 25 * i, 25) for i in range(6)]
fill = b'Hans M\x81ller, "Co" Ltd.\r\n ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz'
with open('CONTACT.dt', 'r+b') as f:
    data = bytearray(f.read())
    for r in range(2, (len(data) - 198) // size + 1):
        o = 198 + (r - 1) * size
        if data[o:o + 5] == b'\x1bdel\x1b':
            continue
        for off, room in texts:
            data[o + off:o + off + room - 1] = fill[:room - 1]
            data[o + off + room - 1] = 0
        for i in range(15):
            s = o + 1112 + 47 * i
            data[s:s + 4] = struct.pack('<I', (30000 + i) << 16 | 1234)
            data[s + 4:s + 14] = fill[:10]
            data[s + 15:s + 45] = fill[:30]
            data[s + 46] = 65
    f.seek(0)
    f.write(data)
PY
dense_time=$(best "$build/export/dbexport" CONTACT --format csv --out csv)
tickler_rows=$("$build/export/dbexport" CONTACT --format csv --out csv | awk '/^tickler:/ {print $2}')
printf 'dbexport --format csv, every field full, 15 tickler slots each: %.3f s, %.0f records/s (%d tickler rows besides)\n' \
  "$dense_time" "$(echo "$records / $dense_time" | bc -l)" "$tickler_rows"
