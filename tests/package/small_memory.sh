#!/bin/sh
# small_memory.sh KIB PROGRAM... — under an address-space limit of KIB KiB
# (ulimit -v), every program answers --version, and a small database goes
# through mkolddb, dbcheck, mig1..mig4, dbmend, dbcheck again, migsum and
# dbexport. The programs are given by their paths; a program's name picks
# its part of the run.
set -eu
limit=$1
shift
work=$(mktemp -d /tmp/contactdb-small-memory-XXXXXX)
trap 'rm -rf "$work"' EXIT
for program in "$@"; do
  eval "bin_$(basename "$program")=\$program"
done
fail() { echo "$*"; exit 1; }

cd "$work"
ulimit -v "$limit"
for program in "$@"; do
  status=0
  "$program" --version >/dev/null || status=$?
  [ "$status" -eq 0 ] || fail "$(basename "$program") --version failed under ulimit -v $limit (status $status)"
done
run() {
  name=$1
  shift
  status=0
  "$@" >"$work/out.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$work/out.log"; fail "$name failed under ulimit -v $limit (status $status)"; }
}
run mkolddb "$bin_mkolddb" CONTACT --seed 7 --contacts 30 --notes 50 --logs 40 --free 2
run dbcheck "$bin_dbcheck" CONTACT
for stage in mig1 mig2 mig3 mig4; do
  eval "program=\$bin_$stage"
  run "$stage" "$program" CONTACT
done
run dbmend "$bin_dbmend" '{x}{x}xx'
run dbcheck "$bin_dbcheck" '{x}{x}xx'
grep -q 'no problems found' "$work/out.log" || { cat "$work/out.log"; fail "dbcheck found problems"; }
run migsum "$bin_migsum" CONTACT
if [ -n "${bin_dbexport:-}" ]; then
  mkdir export
  run dbexport "$bin_dbexport" '{x}{x}xx' --format jsonl --out export
fi
echo "every program ran under ulimit -v $limit"
