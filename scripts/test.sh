#!/usr/bin/env bash
# Builds both targets and runs every test: natively (linux), under AddressSanitizer and
# UndefinedBehaviorSanitizer (sanitize), and the Windows build under Wine (windows); the same again from the
# Release builds (-O3) that the packages are made of, with GCC and Debian's hardening flags (release), with Clang
# (release-clang) and with MinGW-w64 (release-windows), all with warnings as errors; then checks the manual page
# (man-page) and makes and checks the packages from the release builds (package, scripts/test-package.sh).
# Installs what is missing.
# Every suite runs even when another fails; the exit code is non-zero when any failed.
# Build logs: build/logs/<preset>.log. Wine uses WINEPREFIX (default ~/.wine), created on the first run.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh --tests --windows --package --clang || exit 1
source scripts/buildflags.sh

presets=(linux sanitize windows release release-clang release-windows)
native=(linux sanitize release release-clang)
wine=(windows release-windows)
jobs=$(nproc)
logs=build/logs
mkdir -p "$logs"
declare -A result built

wineserver=/usr/lib/wine/wineserver
wine_started=
stop_wine() { [[ -z "$wine_started" ]] || "$wineserver" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
trap 'exit 130' INT TERM

# Configure them all at once: each is mostly serial compiler checks.
declare -A configure_pid
for preset in "${presets[@]}"; do
  configure_preset "$preset" >"$logs/$preset.log" 2>&1 &
  configure_pid[$preset]=$!
done
for preset in "${presets[@]}"; do
  if ! wait "${configure_pid[$preset]}"; then
    result[$preset]="FAILED (configure, see $logs/$preset.log)"
    cat "$logs/$preset.log"
  fi
done

for preset in "${presets[@]}"; do
  [[ -z "${result[$preset]:-}" ]] || continue
  echo "== building $preset"
  if ! cmake --build --preset "$preset" --parallel "$jobs" >>"$logs/$preset.log" 2>&1; then
    result[$preset]="FAILED (build, see $logs/$preset.log)"
    cat "$logs/$preset.log"
  else
    built[$preset]=1
  fi
done

run_tests() {
  local preset=$1
  shift
  [[ -z "${result[$preset]:-}" ]] || return 0
  echo "== testing $preset"
  if ctest --preset "$preset" --output-on-failure -j "$jobs" "$@"; then
    result[$preset]=passed
  else
    result[$preset]="FAILED (tests)"
  fi
}

for preset in "${native[@]}"; do run_tests "$preset"; done

# Wine's background services inherit the standard streams of the process that starts them, and ctest would
# wait on each test's pipe until they end. A persistent server started here, detached from every stream, and
# one warm-up process (which also creates the Wine prefix on a new machine) keep them away from the tests.
if [[ -z "${result[windows]:-}" || -z "${result[release-windows]:-}" ]]; then
  export WINEDEBUG=-all
  # The server forks into the background once it is ready. It fails when one already runs for this prefix
  # (WINEPREFIX, default ~/.wine); that one is someone else's and stays.
  mkdir -p "${WINEPREFIX:-$HOME/.wine}"  # the server needs the directory; the warm-up fills it
  if setsid "$wineserver" -p </dev/null >/dev/null 2>&1; then
    wine_started=1
  fi
  if ! /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1; then
    for preset in "${wine[@]}"; do result[$preset]=${result[$preset]:-"FAILED (Wine does not start)"}; done
  fi
fi
# Now and then a test process under Wine ends at once, with nothing written and before its test began (seen
# about once in a thousand starts on a loaded machine). Such a test runs once more; one that fails twice fails.
for preset in "${wine[@]}"; do run_tests "$preset" --repeat until-pass:2; done

# Every C and C++ source of the repository is as clang-format (.clang-format) writes it; only those files.
echo "== checking the format"
if bash scripts/format.sh --check; then
  result[format]=passed
else
  result[format]="FAILED (clang-format --dry-run --Werror; scripts/format.sh fixes it)"
fi

# groff and mandoc name every problem they find in the page's source (mandoc down to matters of style), so
# silence is the pass. The page is the one that the linux preset made from doc/oldsweep.1.in when it was
# configured.
echo "== checking the manual page"
page=build/linux/generated/oldsweep.1
if [[ ! -f "$page" ]]; then
  result[man-page]="FAILED (no $page: the linux preset was not configured)"
elif ! groff_out=$(groff -man -ww -z "$page" 2>&1) || [[ -n "$groff_out" ]]; then
  echo "$groff_out"
  result[man-page]="FAILED (groff -man -ww -z $page)"
elif ! mandoc_out=$(mandoc -Tlint -W style "$page" 2>&1) || [[ -n "$mandoc_out" ]]; then
  echo "$mandoc_out"
  result[man-page]="FAILED (mandoc -Tlint -W style $page)"
else
  result[man-page]=passed
fi

# The packages are made from the release builds above, so they hold what was tested; the Wine server is still up.
echo "== checking the packages"
if [[ -z "${built[release]:-}" || -z "${built[release-windows]:-}" ]]; then
  result[package]="FAILED (not run: a build failed)"
elif bash scripts/test-package.sh >"$logs/package.log" 2>&1; then
  result[package]=passed
else
  cat "$logs/package.log"
  result[package]="FAILED (see $logs/package.log)"
fi

echo "== summary"
status=0
for check in "${presets[@]}" format man-page package; do
  printf '%-16s %s\n' "$check:" "${result[$check]}"
  [[ "${result[$check]}" == passed ]] || status=1
done
exit "$status"
