#!/usr/bin/env bash
# Formats the C and C++ sources of the repository with clang-format (.clang-format), and nothing else: clang-format
# takes a file of any other kind (Markdown, a script) for C++ and mangles it. scripts/test.sh checks the same files.
#   scripts/format.sh           formats them in place
#   scripts/format.sh --check   changes nothing; exit code 1 when any of them is not as clang-format writes it
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

case "${1:-}" in
  "") git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format -i ;;
  --check) git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
