#!/usr/bin/env bash
# Installs the Debian packages that building Oldsweep needs, and only those that are missing.
#   scripts/install-deps.sh             building and running the program: cmake, ninja, g++
#   scripts/install-deps.sh --tests     also what the tests and their checks need: GoogleTest, btrfs-progs
#                                       (a btrfs image for the tests of subvolumes), clang-format (the format
#                                       check) and systemd (systemd-analyze verify of the example units)
#   scripts/install-deps.sh --windows   also the MinGW-w64 cross compiler and Wine, for the Windows build
#   scripts/install-deps.sh --clang     also Clang, for the release-clang preset
#   scripts/install-deps.sh --package   also what making and checking the packages needs: dpkg-shlibdeps and
#                                       file (CPack's Debian dependencies), lintian, man, groff and mandoc
# The options may be combined.
set -euo pipefail

packages=(cmake ninja-build g++)
for option in "$@"; do
  case "$option" in
    --tests) packages+=(libgtest-dev googletest btrfs-progs clang-format systemd) ;;
    --windows) packages+=(g++-mingw-w64-x86-64-posix wine64) ;;
    --clang) packages+=(clang) ;;
    --package) packages+=(dpkg-dev file lintian man-db groff-base mandoc) ;;
    *) echo "usage: $0 [--tests] [--windows] [--clang] [--package]" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $EUID -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
