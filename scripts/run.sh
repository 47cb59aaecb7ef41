#!/usr/bin/env bash
# Builds the program (installing what is missing: scripts/install-deps.sh with no option, the compiler and the
# build tools alone) and runs it with the given parameters:
#   scripts/run.sh ARGS...
# The build is a Release build of the program and its compressed manual page, without the tests (BUILD_TESTING=OFF,
# so GoogleTest is not needed), in a build directory of its own, build/run, apart from the presets' that the tests
# use; cmake --install build/run then installs what the tarball holds.
# Relative paths in ARGS are taken from the caller's directory. The build says nothing unless it fails, so
# standard output, standard error and the exit code are the program's own (2 when installing or building fails).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/install-deps.sh" >&2 || exit 2

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (
  cd "$root"
  if [[ ! -f build/run/CMakeCache.txt ]]; then
    cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  fi
  cmake --build build/run
) >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed" >&2
  exit 2
fi
rm -f "$log"
trap - EXIT

exec "$root/build/run/oldsweep" "$@"
