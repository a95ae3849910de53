#!/usr/bin/env bash
# Builds the programs it runs, makes a sample database of the previous
# generation in demo/, checks it, converts it with mig1..mig4, repairs the
# converted database with dbmend, checks it again and prints a summary; then
# does the same conversion in one command with dbconvert --install in
# demo/onestep/.
#   JOBS=N scripts/demo.sh   at most N compiler processes (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build -DCONTACTDB_BENCH=OFF >/dev/null
cmake --build build -j "$jobs" --target mkolddb dbcheck mig1 mig2 mig3 mig4 dbmend migsum dbconvert >/dev/null
bin() { echo "$root/build/$1"; }

rm -rf demo
mkdir demo
cd demo
step() { printf '\n== %s\n' "$*"; }

step "mkolddb CONTACT: a sample database of the previous generation"
"$(bin tools/mkolddb)" CONTACT --seed 7 --contacts 300 --notes 900 --logs 700 --free 12
ls

step "dbcheck CONTACT (read-only)"
"$(bin check/dbcheck)" CONTACT || true

for stage in mig1 mig2 mig3 mig4; do
  step "$stage CONTACT"
  "$(bin convert/$stage)" CONTACT
done

step "dbmend {x}{x}xx"
# The bar's shades are code page 437 bytes when the output is not a terminal;
# shown here in UTF-8, with the overwritten progress lines left out.
"$(bin repair/dbmend)" '{x}{x}xx' 2>&1 | tr '\r' '\n' | grep -a -v '^Building' | iconv -f CP437 -t UTF-8

step "dbcheck {x}{x}xx (read-only)"
"$(bin check/dbcheck)" '{x}{x}xx'

step "summary: records per table"
"$(bin convert/migsum)" CONTACT
echo
echo "The converted database is demo/{x}{x}xx.*"

step "dbconvert --install CONTACT: the same in one command (in demo/onestep)"
mkdir onestep
cd onestep
"$(bin tools/mkolddb)" CONTACT --seed 7 --contacts 300 --notes 900 --logs 700 --free 12 >/dev/null
"$(bin dbconvert/dbconvert)" --install CONTACT
ls
echo "CONTACT.before-conversion/:"
ls CONTACT.before-conversion
