#!/usr/bin/env bash
# Times our programs against SQLite doing the same work on the same rows,
# side by side in one run, with every file in the page cache:
#   (a) dbmend on 100,000 contacts (1825 bytes, six indexes) and 100,000
#       notes (bench/make_contacts), against the seven CREATE INDEX of the
#       same keys over the same rows (COLLATE NOCASE where the key ignores
#       letter case);
#   (b) mig1 to mig4 on an old database of 8,190 contacts, 50,000 notes and
#       50,000 letters & calls (tools/mkolddb), against the same conversion
#       in SQL (bench/isam2sql convert): the renumbering join, the contacts,
#       the reminders from the used tickler slots, the notes and the letters
#       & calls through the renumbering, and the two counting passes.
# The rows for SQLite are our records, read back through the database API
# (bench/isam2sql) and loaded untimed; only dbmend, the four stages, the
# CREATE INDEX statements and the conversion SQL are timed (wall clock).
# Each side runs on a fresh copy of its files, written to disk beforehand,
# so that fsync in a run flushes only what the run wrote. SQLite runs with
# its defaults (rollback journal, synchronous=FULL), one transaction per
# statement for the indexes and one sqlite3 process and transaction per
# stage for the conversion, as our programs close their files at the end
# of each index and stage. The conversion also gets medians per stage.
#
#   bench/vs_sqlite.sh [--runs N] [--source DIR] [--build DIR]
#                      [--contacts N] [--notes N] [--only dbmend|convert]
#                      [--with-record]
#   --source DIR  source tree whose dbmend and mig1..mig4 are timed
#                 (default: this one)
#   --build DIR   its Release build directory (default DIR/build-bench)
#   --with-record the rows of (a) also carry each whole record as a blob,
#                 so that SQLite's table holds as many bytes as our files
# The generators (make_contacts, mkolddb, isam2sql) come from this tree,
# built in $BUILD_DIR (default build-bench); JOBS compiler processes
# (default 3). Needs sqlite3.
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
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
prog_build=$(measured_build "$source_dir" "$prog_build")
command -v sqlite3 >/dev/null || { echo "vs_sqlite.sh: sqlite3 is missing" >&2; exit 1; }

configure "$root" "$build" make_contacts isam2sql mkolddb
configure "$source_dir" "$prog_build" dbmend mig1 mig2 mig3 mig4
gen=$build
prog=$prog_build

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "programs: $(git -C "$source_dir" log -1 --format='%h %s' 2>/dev/null || echo "$source_dir")"
echo "build:    $prog (Release)"
echo "SQLite:   sqlite3 $(sqlite3 --version | cut -d' ' -f1), default settings"
echo

# Runs a command in a directory, its output in out.txt and err.txt there;
# sets $secs to its wall time. A failure shows the output and ends the
# script.
secs=0
timed() {  # directory, command...
  local dir=$1 t0 t1 code=0
  shift
  cd "$dir"
  t0=$EPOCHREALTIME
  "$@" >out.txt 2>err.txt || code=$?
  t1=$EPOCHREALTIME
  cd "$work"
  if [ "$code" -ne 0 ]; then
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

# Per run: ours, then SQLite; a line per run, then the medians.
compare() {  # label, our function, SQLite function
  local label=$1 ours=$2 theirs=$3 a b r
  local -a as=() bs=() rs=()
  printf '%-4s %10s %10s %8s\n' run "$label" sqlite ratio
  for ((i = 1; i <= runs; i++)); do
    "$ours"; a=$secs
    "$theirs"; b=$secs
    r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
    as+=("$a"); bs+=("$b"); rs+=("$r")
    printf '%-4s %10s %10s %8s\n' "$i" "$a" "$b" "$r"
  done
  printf '%-4s %10s %10s %8s   (ours/SQLite, median of the runs)\n' median \
    "$(median %.3f "${as[@]}")" "$(median %.3f "${bs[@]}")" "$(median %.2f "${rs[@]}")"
}

# ---- (a) dbmend against CREATE INDEX ----
mend_ours() {
  fresh_copy pristine run
  timed run "$prog/repair/dbmend" CONTACT
}
mend_sqlite() {
  fresh_copy rows.db run.db
  timed . sqlite3 run.db ".read indexes.sql"
}

if [ "$only" != convert ]; then
  mkdir pristine
  (cd pristine && "$gen/bench/make_contacts" CONTACT "$contacts" "$notes")
  # One untimed dbmend makes clean files that the database API reads.
  cp -r pristine mended
  (cd mended && "$prog/repair/dbmend" CONTACT >/dev/null 2>&1)
  { "$gen/bench/isam2sql" "${record[@]}" contact mended/CONTACT contact
    "$gen/bench/isam2sql" "${record[@]}" note mended/CONTACT note; } | sqlite3 rows.db
  sqlite3 rows.db VACUUM
  rm -rf mended
  "$gen/bench/isam2sql" indexes >indexes.sql
  echo "(a) dbmend: $contacts contacts of 1825 bytes ($(stat -c %s pristine/CONTACT.dt) bytes)," \
       "$notes notes ($(stat -c %s pristine/CONTACT.not) bytes)"
  echo "    SQLite: CREATE INDEX x7 on the same rows${record:+ (with the whole records)}, $(sqlite3 rows.db 'SELECT count(*) FROM contact') +" \
       "$(sqlite3 rows.db 'SELECT count(*) FROM note') rows ($(stat -c %s rows.db) bytes)"
  compare dbmend mend_ours mend_sqlite
  rm -rf pristine run rows.db run.db
  echo
fi

# ---- (b) mig1..mig4 against the conversion in SQL ----
old_contacts=8190
old_notes=50000
old_logs=50000
# Each side runs its four stages one by one (our four programs, SQLite's
# four parts of the conversion SQL, one sqlite3 each); the times of each
# stage are kept for the medians per stage.
ours_stage=()
sqlite_stage=()
add_secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }
convert_ours() {
  local k total=0
  fresh_copy old conv
  for k in 1 2 3 4; do
    timed conv "$prog/convert/mig$k" OLD
    ours_stage[k]+=" $secs"
    total=$(add_secs "$total" "$secs")
  done
  secs=$total
}
convert_sqlite() {
  local k total=0
  fresh_copy oldrows.db conv.db
  for k in 1 2 3 4; do
    timed . sqlite3 conv.db ".read stage$k.sql"
    sqlite_stage[k]+=" $secs"
    total=$(add_secs "$total" "$secs")
  done
  secs=$total
}

if [ "$only" != dbmend ]; then
  mkdir old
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
  "$gen/bench/isam2sql" convert | awk '/^-- stage / { n = $3 } { print > ("stage" n ".sql") }'
  echo "(b) mig1..mig4: $old_contacts contacts, $old_notes notes, $old_logs letters & calls (mkolddb --seed 1)"
  echo "    SQLite: the same conversion in SQL (isam2sql convert), one sqlite3 and transaction per stage"
  compare convert convert_ours convert_sqlite
  for k in 1 2 3 4; do
    # shellcheck disable=SC2086  # the lists split into their numbers
    a=$(median %.3f ${ours_stage[k]})
    # shellcheck disable=SC2086
    b=$(median %.3f ${sqlite_stage[k]})
    printf '%-4s %10s %10s %8s   (median of the runs)\n' "mig$k" "$a" "$b" \
      "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
  done

  # Both sides must have made the same rows: our converted tables, read
  # back, against SQLite's, record numbers included.
  for t in contact note log reminder; do
    "$gen/bench/isam2sql" "$t" 'conv/{x}{x}xx' "ours_$t"
  done | sqlite3 conv.db
  same=yes
  for t in contact note log reminder; do
    read -r n m d <<<"$(sqlite3 -separator ' ' conv.db "SELECT (SELECT count(*) FROM \"$t\"),
      (SELECT count(*) FROM \"ours_$t\"),
      (SELECT count(*) FROM (SELECT * FROM \"$t\" EXCEPT SELECT * FROM \"ours_$t\"))
      + (SELECT count(*) FROM (SELECT * FROM \"ours_$t\" EXCEPT SELECT * FROM \"$t\"))")"
    echo "    $t: ours $m rows, SQLite $n rows, $d differ"
    [ "$n" = "$m" ] && [ "$d" = 0 ] || same=no
  done
  echo "    same rows on both sides: $same"
  [ "$same" = yes ]
fi
