#!/usr/bin/env bash
# Times our programs against SQLite doing the same work on the same rows,
# side by side in one run, with every file in the page cache:
#   (a) dbmend on 100,000 contacts (1825 bytes, six indexes) and 100,000
#       notes (bench/make_contacts), against the seven CREATE INDEX of the
#       same keys over the same rows (COLLATE NOCASE where the key ignores
#       letter case);
#   (b) mig1 to mig4 on an old database of 8,190 contacts, 50,000 notes and
#       50,000 letters & calls (tools/mkolddb), against the same conversion
#       in SQL, in two formulations: bench/isam2sql convert (the renumbering
#       by row_number, the reminders as a union over the used tickler
#       slots, the counting passes as one grouping each) and
#       bench/isam2sql convert2 (the renumbering as an ordered table joined
#       through an index, the reminders as a join with the slot numbers, the
#       counting passes as subqueries per contact);
#   (c) dbcheck on the mended database of (a), against PRAGMA
#       integrity_check on the SQLite file of the same rows with the seven
#       indexes, and the read calls per record in use of each;
#   (d) dbexport of that database to CSV, against sqlite3 writing the same
#       rows to CSV (.mode csv), and to SQLite, against sqlite3 .dump piped
#       into sqlite3 making a new file.
# Each run times both sides twice: pinned to one processor (taskset -c, the
# last processor this script may use: "1 cpu") and with every processor
# ("all"); ratios are ours/SQLite. After the runs one more, untimed run of
# each side under strace counts its sync calls (fsync, fdatasync,
# sync_file_range, syncfs), child processes included.
# The rows for SQLite are our records, read back through the database API
# (bench/isam2sql) and loaded untimed; only our programs and the sqlite3
# work they are set against are timed (wall clock).
# Each side runs on a fresh copy of the files it writes, written to disk
# beforehand, so that fsync in a run flushes only what the run wrote. SQLite
# runs with its defaults (rollback journal, synchronous=FULL), one
# transaction per statement for the indexes and one sqlite3 process and
# transaction per stage for the conversion, as our programs close their
# files at the end of each index and stage. The conversion also gets
# medians per stage (pinned).
#
#   bench/vs_sqlite.sh [--runs N] [--source DIR] [--build DIR]
#                      [--contacts N] [--notes N]
#                      [--only dbmend|convert|check|export] [--with-record]
#   --source DIR  source tree whose programs are timed (default: this one)
#   --build DIR   its Release build directory (default DIR/build-bench)
#   --only WHAT   one part: dbmend (a), convert (b), check (c), export (d)
#   --with-record the rows of (a) also carry each whole record as a blob,
#                 so that SQLite's table holds as many bytes as our files
# The generators (make_contacts, mkolddb, isam2sql) come from this tree,
# built in $BUILD_DIR (default build-bench); JOBS compiler processes
# (default 3). Needs sqlite3, taskset and strace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
jobs=${JOBS:-3}
runs=5
source_dir=$root
prog_build=
contacts=100000
notes=100000
only=
record=()
usage() { sed -n '/^#   bench\/vs_sqlite.sh/,/^# (default 3)/p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --source) source_dir=$(cd "$2" && pwd); shift 2 ;;
    --build) prog_build=$2; shift 2 ;;
    --contacts) contacts=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --with-record) record=(--record); shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "vs_sqlite.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
case $only in
  ""|dbmend|convert|check|export) ;;
  *) echo "vs_sqlite.sh: --only takes dbmend, convert, check or export" >&2; exit 2 ;;
esac
part() { [ -z "$only" ] || [ "$only" = "$1" ]; }
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
prog_build=$(measured_build "$source_dir" "$prog_build")
for tool in sqlite3 taskset strace; do
  command -v "$tool" >/dev/null || { echo "vs_sqlite.sh: $tool is missing" >&2; exit 1; }
done

configure "$root" "$build" make_contacts isam2sql mkolddb
configure "$source_dir" "$prog_build" dbmend mig1 mig2 mig3 mig4 dbcheck dbexport
gen=$build
prog=$prog_build

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The processor of the pinned runs: the last one this script may run on.
cpu=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | tail -1 | sed 's/.*-//')
echo "programs: $(git -C "$source_dir" log -1 --format='%h %s' 2>/dev/null || echo "$source_dir")"
echo "build:    $prog (Release)"
echo "SQLite:   sqlite3 $(sqlite3 --version | cut -d' ' -f1), default settings"
echo "1 cpu:    taskset -c $cpu; all: $(nproc) processors"
echo

# Runs a command in a directory, its output in out.txt and err.txt there,
# behind the prefix $wrap (the pinning or strace); sets $secs to its wall
# time. An exit code not among $allowed shows the output and ends the
# script.
secs=0
wrap=()
allowed=0
timed() {  # directory, command...
  local dir=$1 t0 t1 code=0
  shift
  cd "$dir"
  t0=$EPOCHREALTIME
  "${wrap[@]}" "$@" >out.txt 2>err.txt || code=$?
  t1=$EPOCHREALTIME
  cd "$work"
  if [[ " $allowed " != *" $code "* ]]; then
    echo "failed (exit $code): $*" >&2
    tr '\r' '\n' <"$dir/err.txt" | tail -5 >&2
    tail -5 "$dir/out.txt" >&2
    exit 1
  fi
  secs=$(awk -v a="${t0/,/.}" -v b="${t1/,/.}" 'BEGIN { printf "%.3f", b - a }')
}

# Median of numbers, with the given printf format.
median() {
  local format=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v f="$format" '{ v[NR] = $1 }
    END { printf f, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The calls of the given system calls (a list with commas) in one untimed
# run of a function, the processes it starts included.
sync_calls=fsync,fdatasync,sync_file_range,syncfs
read_calls=read,pread64,readv,preadv,preadv2
traced_calls() {  # function, system calls
  local trace=$work/trace.txt
  rm -f "$trace"
  wrap=(strace -f -qq -A -o "$trace" -e trace="$2")
  "$1"
  wrap=()
  grep -cE "(^|[ ])(${2//,/|})\(" "$trace" || true
}

# Per run: ours, then SQLite, pinned to one processor and then with every
# processor; a line per run, then the medians, then the sync calls of one
# more run of each side. $pinned is set during the pinned runs.
pinned=
compare() {  # label, our function, SQLite function
  local label=$1 ours=$2 theirs=$3 a b c d
  local -a as=() bs=() rs=() cs=() ds=() qs=()
  printf '%-6s %10s %10s %7s | %10s %10s %7s\n' run "$label" sqlite ratio "$label" sqlite ratio
  printf '%-6s %29s | %29s\n' "" "(1 cpu)" "(all)"
  for ((i = 1; i <= runs; i++)); do
    wrap=(taskset -c "$cpu"); pinned=yes
    "$ours"; a=$secs
    "$theirs"; b=$secs
    wrap=(); pinned=
    "$ours"; c=$secs
    "$theirs"; d=$secs
    as+=("$a"); bs+=("$b"); rs+=("$(ratio "$a" "$b")")
    cs+=("$c"); ds+=("$d"); qs+=("$(ratio "$c" "$d")")
    printf '%-6s %10s %10s %7s | %10s %10s %7s\n' "$i" "$a" "$b" "${rs[-1]}" "$c" "$d" "${qs[-1]}"
  done
  printf '%-6s %10s %10s %7s | %10s %10s %7s   (median of the runs)\n' median \
    "$(median %.3f "${as[@]}")" "$(median %.3f "${bs[@]}")" "$(median %.2f "${rs[@]}")" \
    "$(median %.3f "${cs[@]}")" "$(median %.3f "${ds[@]}")" "$(median %.2f "${qs[@]}")"
  printf 'sync calls per run: %s %s, sqlite %s\n' "$label" "$(traced_calls "$ours" "$sync_calls")" \
    "$(traced_calls "$theirs" "$sync_calls")"
}

# ---- the database of (a), (c) and (d) ----
if part dbmend || part check || part export; then
  mkdir pristine
  (cd pristine && "$gen/bench/make_contacts" CONTACT "$contacts" "$notes")
  # One untimed dbmend makes clean files that the database API reads.
  cp -r pristine mended
  (cd mended && "$prog/repair/dbmend" CONTACT >/dev/null 2>&1)
  { "$gen/bench/isam2sql" "${record[@]}" contact mended/CONTACT contact
    "$gen/bench/isam2sql" "${record[@]}" note mended/CONTACT note; } | sqlite3 rows.db
  sqlite3 rows.db VACUUM
  "$gen/bench/isam2sql" indexes >indexes.sql
  # The same rows with the seven indexes, for (c) and (d).
  cp rows.db indexed.db
  sqlite3 indexed.db ".read indexes.sql"
  sync indexed.db mended/*
fi

# ---- (a) dbmend against CREATE INDEX ----
mend_ours() {
  fresh_copy pristine run
  timed run "$prog/repair/dbmend" CONTACT
}
mend_sqlite() {
  fresh_copy rows.db run.db
  timed . sqlite3 run.db ".read indexes.sql"
}

if part dbmend; then
  echo "(a) dbmend: $contacts contacts of 1825 bytes ($(stat -c %s pristine/CONTACT.dt) bytes)," \
       "$notes notes ($(stat -c %s pristine/CONTACT.not) bytes)"
  echo "    SQLite: CREATE INDEX x7 on the same rows${record:+ (with the whole records)}, $(sqlite3 rows.db 'SELECT count(*) FROM contact') +" \
       "$(sqlite3 rows.db 'SELECT count(*) FROM note') rows ($(stat -c %s rows.db) bytes)"
  compare dbmend mend_ours mend_sqlite
  rm -rf run run.db
  echo
fi

# ---- (c) dbcheck against PRAGMA integrity_check ----
# Both only read. dbcheck ends with 1 when it finds problems, as here: some
# notes of make_contacts name a contact slot that is free.
check_ours() { allowed="0 1"; timed mended "$prog/check/dbcheck" CONTACT; allowed=0; }
check_sqlite() { timed . sqlite3 indexed.db "PRAGMA integrity_check"; }
per_record() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.3f", a / n }'; }

if part check; then
  in_use=$(( $(sqlite3 rows.db 'SELECT count(*) FROM contact') + $(sqlite3 rows.db 'SELECT count(*) FROM note') ))
  echo "(c) dbcheck on the mended database of (a): $in_use records in use, seven indexes"
  echo "    SQLite: PRAGMA integrity_check on the same rows with the seven indexes ($(stat -c %s indexed.db) bytes)"
  compare dbcheck check_ours check_sqlite
  a=$(traced_calls check_ours "$read_calls")
  b=$(traced_calls check_sqlite "$read_calls")
  echo "read calls per run: dbcheck $a ($(per_record "$a" "$in_use") per record)," \
       "sqlite $b ($(per_record "$b" "$in_use") per record)"
  echo "    SQLite's verdict: $(sqlite3 indexed.db 'PRAGMA integrity_check')"
  echo
fi

# ---- (d) dbexport against sqlite3's own export ----
# To CSV: every row of both tables with a header line, one file per table.
# To SQLite: a new database file with the tables and their indexes.
csv_ours() { rm -rf mended/out; mkdir mended/out; timed mended "$prog/export/dbexport" CONTACT --format csv --out out; }
csv_sqlite() { rm -rf out; mkdir out; timed . sqlite3 indexed.db ".read export.sql"; }
db_ours() { rm -f mended/out.sqlite; timed mended "$prog/export/dbexport" CONTACT --format sqlite --out out.sqlite; }
db_sqlite() { rm -f dump.db; timed . sh -c 'sqlite3 indexed.db .dump | sqlite3 dump.db'; }
rows_of() {  # file, contact table, note table
  sqlite3 "$1" "SELECT (SELECT count(*) FROM \"$2\") || ' contacts, ' || (SELECT count(*) FROM \"$3\") || ' notes'"
}

if part export; then
  printf '%s\n' .headers\ on '.mode csv' '.once out/contact.csv' 'SELECT * FROM "contact";' \
    '.once out/note.csv' 'SELECT * FROM "note";' >export.sql
  echo "(d) dbexport of the mended database of (a): contacts, tickler slots, notes"
  echo "    SQLite: sqlite3 on the same rows with the seven indexes"
  echo "to CSV (sqlite3: .mode csv, a file per table):"
  compare dbexport csv_ours csv_sqlite
  echo "to SQLite (sqlite3: .dump | sqlite3 into a new file):"
  compare dbexport db_ours db_sqlite
  echo "    rows: dbexport $(rows_of mended/out.sqlite contacts notes); sqlite3 $(rows_of dump.db contact note)"
  echo
fi
rm -rf pristine mended out rows.db indexed.db dump.db

# ---- (b) mig1..mig4 against the conversion in SQL ----
old_contacts=8190
old_notes=50000
old_logs=50000
# Each side runs its four stages one by one (our four programs, SQLite's
# four parts of the conversion SQL, one sqlite3 each); the times of each
# stage in the pinned runs are kept for the medians per stage.
ours_stage=()
sqlite_stage=()
add_secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }
convert_ours() {
  local k total=0
  fresh_copy old conv
  for k in 1 2 3 4; do
    timed conv "$prog/convert/mig$k" OLD
    [ -z "$pinned" ] || ours_stage[k]+=" $secs"
    total=$(add_secs "$total" "$secs")
  done
  secs=$total
}
# The conversion SQL of formulation $formulation: sql<formulation>/stage<k>.sql.
formulation=1
convert_sqlite() {
  local k total=0
  fresh_copy oldrows.db conv.db
  for k in 1 2 3 4; do
    timed . sqlite3 conv.db ".read sql$formulation/stage$k.sql"
    [ -z "$pinned" ] || sqlite_stage[k]+=" $secs"
    total=$(add_secs "$total" "$secs")
  done
  secs=$total
}

# Both sides must have made the same rows: our converted tables, read back,
# against SQLite's, record numbers included. Clears $same when they differ.
same=yes
check_rows() {
  for t in contact note log reminder; do
    "$gen/bench/isam2sql" "$t" 'conv/{x}{x}xx' "ours_$t"
  done | sqlite3 conv.db
  for t in contact note log reminder; do
    read -r n m d <<<"$(sqlite3 -separator ' ' conv.db "SELECT (SELECT count(*) FROM \"$t\"),
      (SELECT count(*) FROM \"ours_$t\"),
      (SELECT count(*) FROM (SELECT * FROM \"$t\" EXCEPT SELECT * FROM \"ours_$t\"))
      + (SELECT count(*) FROM (SELECT * FROM \"ours_$t\" EXCEPT SELECT * FROM \"$t\"))")"
    echo "    $t: ours $m rows, SQLite $n rows, $d differ"
    [ "$n" = "$m" ] && [ "$d" = 0 ] || same=no
  done
}

if part convert; then
  mkdir old sql1 sql2
  (cd old && "$gen/tools/mkolddb" OLD --seed 1 --contacts "$old_contacts" --notes "$old_notes" \
                                      --logs "$old_logs" >/dev/null)
  { "$gen/bench/isam2sql" oldcontact old/OLD old_contact
    "$gen/bench/isam2sql" note old/OLD old_note
    "$gen/bench/isam2sql" log old/OLD old_log
    # The old tables' indexes, as the old database has them.
    echo 'CREATE INDEX "old_contact_0" ON "old_contact"("key0" COLLATE NOCASE);'
    echo 'CREATE INDEX "old_contact_1" ON "old_contact"("altName" COLLATE NOCASE);'
    echo 'CREATE INDEX "old_contact_2" ON "old_contact"("key206" COLLATE NOCASE);'
    echo 'CREATE INDEX "old_contact_3" ON "old_contact"("key337" COLLATE NOCASE);'
    echo 'CREATE INDEX "old_contact_4" ON "old_contact"("key353" COLLATE NOCASE);'
    echo 'CREATE INDEX "old_note_0" ON "old_note"("contactRec");'
    echo 'CREATE INDEX "old_log_0" ON "old_log"("contactRec");'; } | sqlite3 oldrows.db
  sqlite3 oldrows.db VACUUM
  "$gen/bench/isam2sql" convert | awk '/^-- stage / { n = $3 } { print > ("sql1/stage" n ".sql") }'
  "$gen/bench/isam2sql" convert2 | awk '/^-- stage / { n = $3 } { print > ("sql2/stage" n ".sql") }'
  echo "(b) mig1..mig4: $old_contacts contacts, $old_notes notes, $old_logs letters & calls (mkolddb --seed 1)"
  for formulation in 1 2; do
    ours_stage=()
    sqlite_stage=()
    if [ "$formulation" = 1 ]; then sql=convert; else sql=convert2; fi
    echo "    SQLite: the same conversion in SQL (isam2sql $sql), one sqlite3 and transaction per stage"
    compare convert convert_ours convert_sqlite
    for k in 1 2 3 4; do
      # shellcheck disable=SC2086  # the lists split into their numbers
      a=$(median %.3f ${ours_stage[k]})
      # shellcheck disable=SC2086
      b=$(median %.3f ${sqlite_stage[k]})
      printf '%-6s %10s %10s %7s   (1 cpu, median of the runs)\n' "mig$k" "$a" "$b" "$(ratio "$a" "$b")"
    done
    check_rows
  done
  echo "    same rows on both sides: $same"
  [ "$same" = yes ]
fi
