#!/bin/sh
# render_man.sh PAGE — renders a man page as man shows it, 80 columns wide;
# fails when man or groff warns or the page has no NAME and SYNOPSIS.
page=$1
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l "$page" >"$out" 2>"$err"
rc=$?
if [ $rc -ne 0 ] || [ -s "$err" ]; then
  echo "man -l $page: exit $rc" >&2
  cat "$err" >&2
  exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION; do
  if ! grep -q "^$section" "$out"; then
    echo "$page: no $section section" >&2
    exit 1
  fi
done
