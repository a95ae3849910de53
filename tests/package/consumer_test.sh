#!/bin/sh
# consumer_test.sh BUILD CONSUMER CXX FLAGS PKG_CONFIG PROGRAM... — installs
# the build tree into a fresh prefix, checks that the programs (which must
# run there), their man pages, the licence and the docs are there and that
# the README's links reach the installed pages, compiles each installed
# header on its own, builds the consumer project against the prefix with
# find_package(contactdb) and with pkg-config (unless PKG_CONFIG is empty),
# links it into a shared object too (the static libraries must be
# position-independent), and runs each build.
#
# The environment names the tools and the install folders: CMAKE (the cmake
# to use), BINDIR, LIBDIR, INCLUDEDIR, MANDIR, DOCDIR (GNUInstallDirs'
# folders, relative to the prefix), SHARED (ON for shared libraries) and
# VERSION. With REBUILD=SOURCE, the tree at SOURCE is configured and built
# first with the given SHARED into a build of its own, which is the one
# installed: so one build checks the other kind of library too.
set -eu
cmake=${CMAKE:-cmake}
build=$1 consumer=$2 cxx=$3 flags=$4 pkgconfig=$5
shift 5
work=$(mktemp -d /tmp/contactdb-consumer-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "$*"; exit 1; }

if [ -n "${REBUILD:-}" ]; then
  build=$work/build
  "$cmake" -S "$REBUILD" -B "$build" -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS="$SHARED" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_INSTALL_LIBDIR="$LIBDIR" \
    >"$work/rebuild.log" 2>&1 || { cat "$work/rebuild.log"; exit 1; }
  "$cmake" --build "$build" -j 4 >"$work/rebuild.log" 2>&1 || { cat "$work/rebuild.log"; exit 1; }
fi

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
# Each installed program runs where it was installed (with shared libraries
# it finds them by its run path).
for prog in "$@"; do
  [ -x "$prefix/$BINDIR/$prog" ] || fail "not installed: $BINDIR/$prog"
  [ -f "$prefix/$MANDIR/man1/$prog.1" ] || fail "not installed: $MANDIR/man1/$prog.1"
  "$prefix/$BINDIR/$prog" --version >"$work/version.log" 2>&1 || { cat "$work/version.log"; fail "installed $prog does not run"; }
done
for f in "$INCLUDEDIR/contactdb/isam/bt.h" "$INCLUDEDIR/contactdb/dates/dates.h" "$DOCDIR/README.md" \
         "$DOCDIR/LICENSE" "$LIBDIR/pkgconfig/contactdb.pc" "$LIBDIR/cmake/contactdb/contactdbConfig.cmake"; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
grep -q '^License: MIT$' "$prefix/$LIBDIR/pkgconfig/contactdb.pc" || fail "contactdb.pc names no licence"
grep -q 'contactdb_LICENSE "MIT"' "$prefix/$LIBDIR/cmake/contactdb/contactdbConfig.cmake" ||
  fail "contactdbConfig.cmake names no licence"

# Every relative link of the installed README reaches an installed file.
grep -o '](docs/[^)]*)' "$prefix/$DOCDIR/README.md" | sed 's/^](//; s/)$//' | sort -u >"$work/links"
[ -s "$work/links" ] || fail "the installed README links to no page"
while read -r link; do
  [ -f "$prefix/$DOCDIR/$link" ] || fail "the installed README links to $link, which is not installed"
done <"$work/links"

# The libraries are of the kind the build asked for; shared ones carry the
# soname of the major version.
major=${VERSION%%.*}
for lib in contactdb_isam contactdb_dates; do
  if [ "$SHARED" = ON ]; then
    [ -f "$prefix/$LIBDIR/lib$lib.so.$VERSION" ] || fail "not installed: $LIBDIR/lib$lib.so.$VERSION"
    [ -L "$prefix/$LIBDIR/lib$lib.so.$major" ] || fail "not installed: the link $LIBDIR/lib$lib.so.$major"
    [ -L "$prefix/$LIBDIR/lib$lib.so" ] || fail "not installed: the link $LIBDIR/lib$lib.so"
    if command -v objdump >/dev/null; then
      objdump -p "$prefix/$LIBDIR/lib$lib.so.$VERSION" | grep -q "SONAME  *lib$lib.so.$major\$" ||
        fail "lib$lib.so.$VERSION has not the soname lib$lib.so.$major"
    fi
  else
    [ -f "$prefix/$LIBDIR/lib$lib.a" ] || fail "not installed: $LIBDIR/lib$lib.a"
  fi
done

# Each installed header compiles on its own: it needs no header that is not
# installed.
(cd "$prefix/$INCLUDEDIR/contactdb" && find . -name '*.h' | sort) | while read -r header; do
  printf '#include "%s"\n' "${header#./}" |
    "$cxx" -std=c++20 -fsyntax-only -I"$prefix/$INCLUDEDIR/contactdb" -x c++ - ||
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
  pcdir=$prefix/$LIBDIR/pkgconfig
  cflags=$(PKG_CONFIG_PATH=$pcdir "$pkgconfig" --cflags contactdb)
  libs=$(PKG_CONFIG_PATH=$pcdir "$pkgconfig" --libs contactdb)
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 $cflags $flags -o "$work/consumer-pc" "$consumer/consumer.cpp" $libs
  programs="$programs $work/consumer-pc"
  # A plugin or an extension module: the libraries linked into a shared
  # object.
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 -shared -fPIC $cflags $flags -o "$work/consumer.so" "$consumer/consumer.cpp" $libs ||
    fail "the installed libraries do not link into a shared object"
fi

for program in $programs; do
  mkdir -p "$work/run" && rm -f "$work"/run/*
  got=$(cd "$work/run" && LD_LIBRARY_PATH=$prefix/$LIBDIR "$program")
  if [ "$got" != "$expected" ]; then
    printf '%s printed:\n%s\nexpected:\n%s\n' "$program" "$got" "$expected"
    exit 1
  fi
done
echo "consumer built and run: $programs"
