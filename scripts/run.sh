#!/usr/bin/env bash
# Builds the Linux target (installing what is missing) and runs it with the given parameters:
#   scripts/run.sh ARGS...
# Relative paths in ARGS are taken from the caller's directory. The build says nothing unless it fails, so
# standard output, standard error and the exit code are the program's own (2 when installing or building fails).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/install-deps.sh" >&2 || exit 2

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (
  cd "$root"
  if [[ ! -f build/linux/CMakeCache.txt ]]; then
    cmake --preset linux
  fi
  cmake --build --preset linux --target oldsweep
) >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed" >&2
  exit 2
fi
rm -f "$log"
trap - EXIT

exec "$root/build/linux/oldsweep" "$@"
