# release_build.sh — sourced by the timing scripts: `root` (the source
# tree), `build` ($BUILD_DIR or build-bench), and releaseBuild TARGET...,
# which checks for /usr/bin/time and builds the targets in a Release build
# without tests and benchmarks.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}

releaseBuild() {
  if [ ! -x /usr/bin/time ]; then
    echo "/usr/bin/time is missing: apt-get install time" >&2
    exit 1
  fi
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCONTACTDB_BENCH=OFF >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target "$@" >/dev/null
}
