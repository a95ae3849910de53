# release_build.sh — sourced by the timing scripts: `root` (the source
# tree), `build` ($BUILD_DIR or build-bench), `jobs` ($JOBS or every core),
# the helpers of bench/common.sh, and releaseBuild TARGET..., which checks
# for /usr/bin/time and builds the targets in the Release build that every
# timing script shares (bench/common.sh: configure).
# shellcheck shell=bash
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"

releaseBuild() {
  if [ ! -x /usr/bin/time ]; then
    echo "/usr/bin/time is missing: apt-get install time" >&2
    exit 1
  fi
  configure "$root" "$build" "$@"
}
