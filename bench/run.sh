#!/usr/bin/env bash
# Times oldsweep against GNU find on the same work: a synthetic tree of files
# whose last-write times are spread over 90 days, swept for "*.log" files 30
# or more local calendar days old. See bench/README.md.
#
# Environment (all optional):
#   BENCH_SIZES  tree sizes in files, blank-separated   (default "20000 100000")
#   BENCH_PER_DIR files per leaf directory              (default 100: 100,000 files in 1,000 directories)
#   BENCH_REPS   timed repetitions of each command      (default 5; the median counts)
#   BENCH_WORK   scratch directory, removed at the end  (default /tmp/oldsweep-bench)
#   BENCH_KEEP   1 keeps the scratch directory
#   OLDSWEEP     the binary to time                     (default build/linux/oldsweep, built when missing)
#   TZ           time zone of both tools                (default UTC)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
export TZ=${TZ:-UTC}
export LC_ALL=C
sizes=${BENCH_SIZES:-"20000 100000"}
per_dir=${BENCH_PER_DIR:-100}
reps=${BENCH_REPS:-5}
work=${BENCH_WORK:-/tmp/oldsweep-bench}
oldsweep=${OLDSWEEP:-$repo/build/linux/oldsweep}

if [[ ! -x $oldsweep ]]; then
  echo "building the linux preset..." >&2
  (cd "$repo" && cmake --preset linux >/dev/null && cmake --build --preset linux >/dev/null)
fi
[[ -x $oldsweep ]] || { echo "no oldsweep binary at $oldsweep" >&2; exit 1; }

# The measuring tools, installed when missing.
missing=()
command -v strace >/dev/null || missing+=(strace)
[[ -x /usr/bin/time ]] || missing+=(time)
command -v python3 >/dev/null || missing+=(python3)
if ((${#missing[@]})); then
  echo "installing ${missing[*]}..." >&2
  apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get install -y -qq "${missing[@]}" >/dev/null; }
fi

rm -rf "$work"
mkdir -p "$work"
if [[ ${BENCH_KEEP:-0} != 1 ]]; then trap 'rm -rf "$work"' EXIT; fi

python3 - "$oldsweep" "$work" "$reps" "$per_dir" $sizes <<'PY'
import os, random, re, shutil, statistics, subprocess, sys, time

oldsweep, work, reps, per_dir = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sizes = [int(s) for s in sys.argv[5:]]
MIN_AGE = 30
DAY = 86400


def make_tree(root, files):
    """files spread evenly over files/per_dir leaf directories, two levels deep
    (d00/s00 ...); names alternate between .log and .txt; last-write times
    uniform over the 90 days before now."""
    dirs = max(1, files // per_dir)
    tops = max(1, round(dirs ** 0.5))
    rng = random.Random(files)
    now = time.time()
    leaves = []
    for i in range(dirs):
        leaf = os.path.join(root, "d%03d" % (i % tops), "s%04d" % i)
        os.makedirs(leaf)
        leaves.append(leaf)
    for n in range(files):
        path = os.path.join(leaves[n % dirs], "f%07d.%s" % (n, "log" if n % 2 == 0 else "txt"))
        with open(path, "wb"):
            pass
        stamp = now - rng.uniform(0, 90 * DAY)
        os.utime(path, ns=(int(stamp * 1e9), int(stamp * 1e9)))
    return dirs + tops  # directories in the tree, below the root


def oldsweep_cmd(tree, delete, quiet=True):
    cmd = [oldsweep, tree + "/*.log", str(MIN_AGE), "/recurse"]
    if not delete:
        cmd.append("/preview")
    if quiet:
        cmd.append("/quiet")
    return cmd


def find_cmd(tree, delete):
    cmd = ["find", tree, "-name", "*.log", "-daystart", "-mtime", "+%d" % (MIN_AGE - 1)]
    return cmd + (["-delete"] if delete else ["-print"])


def run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), p.stderr.decode(errors="replace")))


def timed(cmd):
    start = time.perf_counter()
    run(cmd)
    return time.perf_counter() - start


def fresh_copy(tree, name):
    copy = os.path.join(work, name)
    shutil.rmtree(copy, ignore_errors=True)
    subprocess.run(["cp", "-a", tree, copy], check=True)
    return copy


def syscalls(cmd):
    """Total system calls of one run, and the busiest calls."""
    log = os.path.join(work, "strace.txt")
    run(["strace", "-c", "-f", "-o", log] + cmd)
    top = []
    for line in open(log):
        f = line.split()
        # "% time, seconds, usecs/call, calls, [errors,] syscall"; the total line is left out
        if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
            top.append((int(f[3]), f[-1]))
    top.sort(reverse=True)
    return sum(c for c, _ in top), top[:4]


def max_rss_kb(cmd):
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    return int(m.group(1)) if m else -1


def selected_sets(tree):
    out = subprocess.run(oldsweep_cmd(tree, False, quiet=False), stdout=subprocess.PIPE, check=True).stdout
    ours = set()
    for line in out.decode("utf-16-le").split("\r\n"):
        if line:
            ours.add(line.lstrip(" ").split(" ", 1)[1])
    listing = subprocess.run(find_cmd(tree, False), stdout=subprocess.PIPE, check=True).stdout.decode()
    theirs = {p[len(tree) + 1:] for p in listing.splitlines() if p}
    return ours, theirs


def remaining(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


results = []
for files in sizes:
    tree = os.path.join(work, "tree-%d" % files)
    t0 = time.perf_counter()
    dirs = make_tree(tree, files)
    entries = files + dirs
    print("tree of %d files in %d directories made in %.1f s" % (files, dirs, time.perf_counter() - t0), flush=True)

    ours, theirs = selected_sets(tree)
    same = ours == theirs
    print("selection: oldsweep %d, find %d: %s" % (len(ours), len(theirs), "same" if same else "DIFFERENT"), flush=True)
    if not same:
        for p in sorted(ours - theirs)[:5]:
            print("  only oldsweep:", p)
        for p in sorted(theirs - ours)[:5]:
            print("  only find:", p)

    # Listing only, page cache warm: one untimed run of each first, then
    # alternating timed runs.
    run(oldsweep_cmd(tree, False))
    run(find_cmd(tree, False))
    pre_o, pre_f = [], []
    for rep in range(reps):
        # Which tool goes first alternates, so that neither always runs second.
        for tool in ((0, 1) if rep % 2 == 0 else (1, 0)):
            if tool == 0:
                pre_o.append(timed(oldsweep_cmd(tree, False)))
            else:
                pre_f.append(timed(find_cmd(tree, False)))

    # Deleting: each run on a fresh copy, made (and so cached) before the clock starts.
    del_o, del_f, deleted_same = [], [], True
    for rep in range(reps):
        a = fresh_copy(tree, "copy-oldsweep")
        b = fresh_copy(tree, "copy-find")
        os.sync()  # the copies' writeback does not land in either timing
        for tool in ((0, 1) if rep % 2 == 0 else (1, 0)):
            if tool == 0:
                del_o.append(timed(oldsweep_cmd(a, True)))
            else:
                del_f.append(timed(find_cmd(b, True)))
        deleted_same = deleted_same and remaining(a) == remaining(b)
        shutil.rmtree(a)
        shutil.rmtree(b)

    sys_pre_o = syscalls(oldsweep_cmd(tree, False))
    sys_pre_f = syscalls(find_cmd(tree, False))
    a = fresh_copy(tree, "copy-oldsweep")
    b = fresh_copy(tree, "copy-find")
    sys_del_o = syscalls(oldsweep_cmd(a, True))
    sys_del_f = syscalls(find_cmd(b, True))
    a = fresh_copy(tree, "copy-oldsweep")
    b = fresh_copy(tree, "copy-find")
    rss_del_o = max_rss_kb(oldsweep_cmd(a, True))
    rss_del_f = max_rss_kb(find_cmd(b, True))
    shutil.rmtree(a)
    shutil.rmtree(b)
    rss_pre_o = max_rss_kb(oldsweep_cmd(tree, False))
    rss_pre_f = max_rss_kb(find_cmd(tree, False))
    shutil.rmtree(tree)

    for label, to, tf, so, sf, ro, rf in (
        ("preview", pre_o, pre_f, sys_pre_o, sys_pre_f, rss_pre_o, rss_pre_f),
        ("delete", del_o, del_f, sys_del_o, sys_del_f, rss_del_o, rss_del_f),
    ):
        results.append(dict(files=files, dirs=dirs, entries=entries, run=label,
                            t_o=statistics.median(to), t_f=statistics.median(tf),
                            s_o=so, s_f=sf, r_o=ro, r_f=rf,
                            same=same and (deleted_same if label == "delete" else True),
                            selected=len(theirs)))

print()
print("TZ=%s, %d repetitions each, median wall time; system calls from strace -c -f; peak RSS from /usr/bin/time -v"
      % (os.environ.get("TZ"), reps))
print()
print("| files | dirs | run | oldsweep s | find s | ratio | syscalls oldsweep (per entry) | syscalls find (per entry) | max RSS oldsweep KB | max RSS find KB | same set |")
print("|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---|")
for r in results:
    print("| %d | %d | %s | %.3f | %.3f | %.2f | %d (%.2f) | %d (%.2f) | %d | %d | %s |" % (
        r["files"], r["dirs"], r["run"], r["t_o"], r["t_f"], r["t_o"] / r["t_f"],
        r["s_o"][0], r["s_o"][0] / r["entries"], r["s_f"][0], r["s_f"][0] / r["entries"],
        r["r_o"], r["r_f"], "yes (%d files)" % r["selected"] if r["same"] else "NO"))
print()
print("busiest system calls (calls, name):")
for r in results:
    print("  %6d files %-7s oldsweep: %s" % (r["files"], r["run"], ", ".join("%d %s" % c for c in r["s_o"][1])))
    print("  %6d files %-7s find:     %s" % (r["files"], r["run"], ", ".join("%d %s" % c for c in r["s_f"][1])))
PY
