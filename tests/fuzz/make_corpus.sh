#!/bin/bash
# make_corpus.sh BUILD_DIR OUT_DIR — seed inputs for the fuzz targets, made
# from generated databases.
#
# BUILD_DIR holds the built mkolddb, mig1 and mig2. OUT_DIR gets one folder
# per target (fuzz_database, fuzz_dbmend, fuzz_dates). A database seed packs
# a data file and its index files as tests/fuzz/container.h describes, then
# an operation script; each table of an old sample database and of the
# temporary database that mig1 and mig2 make from it becomes one seed, and
# one more with the modified mark set in the data file's header.
set -euo pipefail

build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
mkdir -p "$out/fuzz_database" "$out/fuzz_dbmend" "$out/fuzz_dates"

work=$(mktemp -d /tmp/contactdb-corpus-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/tools/mkolddb" SMALL --seed 3 --contacts 3 --notes 4 --logs 40 --free 1 > /dev/null
"$build/tools/mkolddb" CONTACT --seed 5 --contacts 16 --notes 20 --logs 20 --free 2 > /dev/null
"$build/convert/mig1" CONTACT > /dev/null 2>&1
"$build/convert/mig2" CONTACT > /dev/null 2>&1

# 32-bit little-endian length, as bytes.
le32() {
  local n=$1
  printf "\\$(printf %03o $((n & 255)))\\$(printf %03o $(((n >> 8) & 255)))"
  printf "\\$(printf %03o $(((n >> 16) & 255)))\\$(printf %03o $(((n >> 24) & 255)))"
}

# pack DATAFILE INDEXFILE... : count byte, then each file with its length.
pack() {
  local count=$(($# - 1))
  printf "\\$(printf %03o "$count")"
  for f in "$@"; do
    le32 "$(stat -c %s "$f")"
    cat "$f"
  done
}

# Operations of fuzz_database: start, next x3, prev, end, size, find and
# read with a 32-byte key pattern, select 1, add, delete, write.
pattern='Smith Anne      0123456789abcdef'
script() {
  printf '\000\001\001\001\002\003\012'
  printf '\004%s\005%s' "$pattern" "$pattern"
  printf '\010\001\000\001\006%s\007\011%s' "$pattern" "$pattern"
}

seed=0
table() {  # base data-extension index-prefix
  local base=$1 ext=$2 prefix=$3
  local files=("$base$ext")
  local k=0
  while [ -e "$base$prefix$k" ]; do
    files+=("$base$prefix$k")
    k=$((k + 1))
  done
  seed=$((seed + 1))
  { pack "${files[@]}"; script; } > "$out/fuzz_database/seed$seed"
  pack "${files[@]}" > "$out/fuzz_dbmend/seed$seed"
  pack "${files[0]}" > "$out/fuzz_dbmend/seed$seed-alone"
  # The same data file left by an interrupted program: modified mark 1.
  cp "${files[0]}" marked
  printf '\001' | dd of=marked bs=1 seek=10 conv=notrunc status=none
  { pack marked "${files[@]:1}"; script; } > "$out/fuzz_database/seed$seed-marked"
  pack marked "${files[@]:1}" > "$out/fuzz_dbmend/seed$seed-marked"
}

table SMALL .dt .nx
table SMALL .not .nt
table SMALL .log .lo
table CONTACT .dt .nx
table '{x}{x}xx' .dt .nx
table '{x}{x}xx' .rem .re

# fuzz_dates: selector byte, texts separated by zero bytes, numbers last.
d="$out/fuzz_dates"
printf '\000890616\00015\000' > "$d/date-day"
printf '\000890616\0001sep89+1m\000' > "$d/date-step"
printf '\000.\00029feb88+1y-fri\000' > "$d/date-leap"
printf '\000\000t+2w\000' > "$d/date-today"
printf '\00113:45:10\000' > "$d/time-sec"
printf '\0011:05pm\000' > "$d/time-pm"
printf '\002$,9.2\000-1,234.56\000' > "$d/number-money"
printf '\002v2+\00012345\000' > "$d/number-implied"
printf '\003%%A %%d %%B %%Y %%H:%%M:%%S\000Friday\000June\000\000\131\000\006\000\020\000\015\000\055\000\012' > "$d/fields"
printf '\004$,(9.2)\000\377\377\000\001' > "$d/picture"
printf '\005%%a %%e %%b %%y %%I%%p\000\177\241\177\241\000\001' > "$d/stamp"
echo "seeds: $(ls "$out/fuzz_database" | wc -l) database, $(ls "$out/fuzz_dbmend" | wc -l) dbmend, $(ls "$d" | wc -l) dates"
