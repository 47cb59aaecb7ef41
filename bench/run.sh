#!/usr/bin/env bash
# Times oldsweep against GNU find and against a minimal walker (bench/floor.c,
# the least work any tool must do) on synthetic trees of files whose
# last-write times are spread over 90 days, swept for "*.log" files 30 or more
# local calendar days old. See bench/README.md.
#
# Environment (all optional):
#   BENCH_SHAPES  trees to run, blank-separated: tree flat deep huge chain1k chain10k chain30k
#                 (default "tree flat deep")
#   BENCH_HUGE    1 adds the huge shape (1,000,000 files; about 20 more minutes)
#   BENCH_CHAINS  1 adds the chains chain1k chain10k chain30k (1,000, 10,000 and
#                 30,000 nested directories; quiet listing and delete only)
#   BENCH_COLD    0 leaves out the cold-cache listings (default 1)
#   BENCH_DELETE  0 leaves out the deleting runs (default 1)
#   BENCH_CPUS    CPUs the timed runs are pinned to, as taskset -c takes them
#                 (default: the last three, where there are more than four)
#   BENCH_PERF    1 prints a perf profile of each tool on the tree shape
#   BENCH_REPS    timed repetitions of each command      (default 5; the median counts)
#   BENCH_SCALE   factor on every tree's file count      (default 1; 0.1 for a quick check)
#   BENCH_WORK    scratch directory, removed at the end  (default /tmp/oldsweep-bench)
#   BENCH_KEEP    1 keeps the scratch directory
#   OLDSWEEP      the binary to time                     (default build/linux/oldsweep, built when missing)
#   TZ            time zone of all three tools           (default UTC)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
export TZ=${TZ:-UTC}
export LC_ALL=C
work=${BENCH_WORK:-/tmp/oldsweep-bench}
oldsweep=${OLDSWEEP:-$repo/build/linux/oldsweep}

if [[ ! -x $oldsweep ]]; then
  echo "building the linux preset..." >&2
  (cd "$repo" && cmake --preset linux >/dev/null && cmake --build --preset linux >/dev/null)
fi
[[ -x $oldsweep ]] || { echo "no oldsweep binary at $oldsweep" >&2; exit 1; }
oldsweep=$(cd "$(dirname "$oldsweep")" && pwd)/$(basename "$oldsweep")

# The measuring tools, installed when missing.
missing=()
command -v strace >/dev/null || missing+=(strace)
[[ -x /usr/bin/time ]] || missing+=(time)
command -v python3 >/dev/null || missing+=(python3)
command -v cc >/dev/null || missing+=(gcc)
[[ ${BENCH_PERF:-0} != 1 ]] || command -v perf >/dev/null || missing+=(linux-perf)
[[ -e /usr/include/liburing.h ]] || missing+=(liburing-dev)  # the floor's read-ahead only
if ((${#missing[@]})); then
  echo "installing ${missing[*]}..." >&2
  apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get install -y -qq "${missing[@]}" >/dev/null; } ||
    echo "could not install ${missing[*]}" >&2
fi

floor=$repo/build/bench/floor
mkdir -p "$(dirname "$floor")"
# With liburing the floor has its read-ahead (-r); without it, the benchmark
# leaves that column out and says why.
if [[ -e /usr/include/liburing.h ]]; then
  cc -O2 -Wall -Wextra -Werror -DHAVE_LIBURING -o "$floor" "$repo/bench/floor.c" -luring
else
  cc -O2 -Wall -Wextra -Werror -o "$floor" "$repo/bench/floor.c"
fi

rm -rf "$work"
mkdir -p "$work"
if [[ ${BENCH_KEEP:-0} != 1 ]]; then trap 'rm -rf "$work"' EXIT; fi

python3 "$repo/bench/bench.py" "$oldsweep" "$floor" "$work"
