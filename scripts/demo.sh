#!/usr/bin/env bash
# Builds the tools, makes a sample database of the previous generation in
# demo/, checks it, converts it with mig1..mig4, repairs the converted
# database with dbmend, checks it again and prints a summary.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cmake -S . -B build -DCONTACTDB_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
bin() { echo "$root/build/$1"; }

rm -rf demo
mkdir demo
cd demo
step() { printf '\n== %s\n' "$*"; }

step "mkolddb CONTACT: a sample database of the previous generation"
"$(bin tools/mkolddb)" CONTACT --seed 7 --contacts 300 --notes 900 --logs 700 --free 12
ls

step "dbcheck CONTACT (read-only)"
"$(bin repair/dbcheck)" CONTACT || true

for stage in mig1 mig2 mig3 mig4; do
  step "$stage CONTACT"
  "$(bin convert/$stage)" CONTACT
done

step "dbmend {x}{x}xx"
# The bar's shades are code page 437 bytes when the output is not a terminal;
# shown here in UTF-8, with the overwritten progress lines left out.
"$(bin repair/dbmend)" '{x}{x}xx' 2>&1 | tr '\r' '\n' | grep -a -v '^Building' | iconv -f CP437 -t UTF-8

step "dbcheck {x}{x}xx (read-only)"
"$(bin repair/dbcheck)" '{x}{x}xx'

step "summary: records per table"
"$(bin tools/dbstat)" CONTACT > before.txt
"$(bin tools/dbstat)" '{x}{x}xx' > after.txt
printf '%-16s %8s %8s\n' table before after
join -t '|' -a 2 -e '-' -o 0,1.2,2.2 \
  <(sed -E 's/^(.{16}) +/\1|/' before.txt | sort) \
  <(sed -E 's/^(.{16}) +/\1|/' after.txt | sort) |
  awk -F'|' '{ printf "%-16s %8s %8s\n", $1, $2, $3 }'
old_notes=$(awk '/^notes/ { print $2 }' before.txt)
new_notes=$(awk '/^notes/ { print $2 }' after.txt)
old_logs=$(awk '/^letters/ { print $4 }' before.txt)
new_logs=$(awk '/^letters/ { print $4 }' after.txt)
echo "notes dropped for lack of a contact:           $((old_notes - new_notes))"
echo "letters & calls dropped for lack of a contact: $((old_logs - new_logs))"
echo
echo "The converted database is demo/{x}{x}xx.*"
