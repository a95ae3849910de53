#!/bin/sh
# consumer_test.sh BUILD CONSUMER CXX FLAGS PKG_CONFIG PROGRAM... — installs
# the build tree into a fresh prefix, checks that the programs, their man
# pages and the docs are there, compiles each installed header on its own,
# builds the consumer project against the
# prefix with find_package(contactdb) and with pkg-config (unless PKG_CONFIG
# is empty), and runs each build. $CMAKE names the cmake to use.
set -eu
cmake=${CMAKE:-cmake}
build=$1 consumer=$2 cxx=$3 flags=$4 pkgconfig=$5
shift 5
work=$(mktemp -d /tmp/contactdb-consumer-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for prog in "$@"; do
  [ -x "$prefix/bin/$prog" ] || { echo "not installed: bin/$prog"; exit 1; }
  [ -f "$prefix/share/man/man1/$prog.1" ] || { echo "not installed: share/man/man1/$prog.1"; exit 1; }
done
for f in include/contactdb/isam/bt.h include/contactdb/dates/dates.h share/doc/contactdb/README.md; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

# Each installed header compiles on its own: it needs no header that is not
# installed.
(cd "$prefix/include/contactdb" && find . -name '*.h' | sort) | while read -r header; do
  printf '#include "%s"\n' "${header#./}" |
    "$cxx" -std=c++20 -fsyntax-only -I"$prefix/include/contactdb" -x c++ - ||
    { echo "installed header ${header#./} does not compile on its own"; exit 1; }
done

expected='ADAMS 3
BAKER 1
CLARK 2
30.09.1989'

"$cmake" -S "$consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

programs=$work/cmake/consumer
if [ -n "$pkgconfig" ]; then
  pcdir=$(ls -d "$prefix"/lib*/pkgconfig | head -1)
  cflags=$(PKG_CONFIG_PATH=$pcdir "$pkgconfig" --cflags contactdb)
  libs=$(PKG_CONFIG_PATH=$pcdir "$pkgconfig" --libs contactdb)
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 $cflags $flags -o "$work/consumer-pc" "$consumer/consumer.cpp" $libs
  programs="$programs $work/consumer-pc"
fi

for program in $programs; do
  mkdir -p "$work/run" && rm -f "$work"/run/*
  got=$(cd "$work/run" && "$program")
  if [ "$got" != "$expected" ]; then
    printf '%s printed:\n%s\nexpected:\n%s\n' "$program" "$got" "$expected"
    exit 1
  fi
done
echo "consumer built and run: $programs"
