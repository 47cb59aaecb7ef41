#!/usr/bin/env bash
# Makes the release packages in build/dist/, installing what is missing:
#   oldsweep_<version>_<arch>.deb and oldsweep-<version>-Linux-<processor>.tar.gz   from the release preset
#   oldsweep-<version>-win64.zip                                                   from the release-windows preset
#   SHA256SUMS                                                                     of the three
# Each preset is configured when it has not been yet (scripts/buildflags.sh: -O3, Debian's hardening flags,
# warnings as errors) and built whole (the packages hold the build that the tests ran on); a build that is up to
# date is reused as it stands. CPack's own output: build/logs/package-<preset>.log.
# The packages are reproducible: every time stamp in them is SOURCE_DATE_EPOCH, the time of the last commit unless
# the caller sets it, so that the same commit makes the same bytes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh --tests --windows --package
source scripts/buildflags.sh
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  # Outside a git checkout there is no last commit; then the caller must set it for reproducible packages.
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || true)
fi
if [[ -n "$SOURCE_DATE_EPOCH" ]]; then
  export SOURCE_DATE_EPOCH
else
  unset SOURCE_DATE_EPOCH
  echo "package.sh: no SOURCE_DATE_EPOCH and no git history: the packages carry today's time stamps" >&2
fi

dist=build/dist
logs=build/logs
rm -rf "$dist"
mkdir -p "$dist" "$logs"

for preset in release release-windows; do
  if [[ ! -f build/$preset/CMakeCache.txt ]]; then
    configure_preset "$preset"
  fi
  cmake --build --preset "$preset" --parallel "$(nproc)"
  # CPack works in a directory of its own below the build; only the packages go to build/dist.
  staging=$root/build/$preset/cpack
  rm -rf "$staging"
  if ! (cd "build/$preset" && cpack -B "$staging") >"$logs/package-$preset.log" 2>&1; then
    cat "$logs/package-$preset.log" >&2
    echo "package.sh: cpack failed for the $preset preset" >&2
    exit 1
  fi
  find "$staging" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.tar.gz' -o -name '*.zip' \) \
    -exec mv -t "$dist" {} +
  rm -rf "$staging"
done

(cd "$dist" && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS)
echo "package.sh: packages in $dist:"
ls -l "$dist"
