"""Times oldsweep against GNU find and against the floor walker (floor.c) on
synthetic trees; started by bench/run.sh, which says what the environment
variables mean. See bench/README.md."""
import multiprocessing
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

oldsweep, floor, work = sys.argv[1], sys.argv[2], sys.argv[3]
reps = int(os.environ.get("BENCH_REPS", "5"))
scale = float(os.environ.get("BENCH_SCALE", "1"))
shapes_wanted = os.environ.get("BENCH_SHAPES", "tree flat deep").split()
if os.environ.get("BENCH_HUGE") == "1" and "huge" not in shapes_wanted:
    shapes_wanted.append("huge")
CHAINS = ["chain1k", "chain10k", "chain30k"]
if os.environ.get("BENCH_CHAINS") == "1":
    shapes_wanted += [c for c in CHAINS if c not in shapes_wanted]
cold_wanted = os.environ.get("BENCH_COLD", "1") == "1"
delete_wanted = os.environ.get("BENCH_DELETE", "1") == "1"
perf_wanted = os.environ.get("BENCH_PERF") == "1"
find = shutil.which("find")
MIN_AGE = 30
DAY = 86400
# The tools of the listing runs and of the deleting runs: "ahead" is the floor
# with its io_uring read-ahead (floor -r), "exact" the floor deleting the way
# oldsweep's Linux build does (floor -x).
LISTERS = ["oldsweep", "find", "floor", "ahead"]
# The cold listings also time oldsweep with its read-ahead turned off, and fd
# where it is installed (timed only: it selects by a moment, not by local
# calendar days, so its selection is not compared).
NO_AHEAD = "oldsweep, no read-ahead"
fd = shutil.which("fdfind") or shutil.which("fd")
COLD_EXTRA = [NO_AHEAD] + (["fd"] if fd else [])
DELETERS = ["oldsweep", "find", "floor", "exact"]


def pinned_cpus():
    """The CPUs every timed run is pinned to: BENCH_CPUS (a list such as
    "12-14" or "3,5"), or the last three of this process's CPUs where there
    are more than four (other work on the machine tends to start at the
    first), or none."""
    listed = os.environ.get("BENCH_CPUS", "")
    if listed:
        cpus = set()
        for part in listed.split(","):
            lo, _, hi = part.partition("-")
            cpus.update(range(int(lo), int(hi or lo) + 1))
        return cpus
    mine = sorted(os.sched_getaffinity(0))
    return set(mine[-3:]) if len(mine) > 4 else None


PIN = pinned_cpus()
ALL_CPUS = os.sched_getaffinity(0)
LOADS = []  # (when, the three load averages)


def note_load(when):
    LOADS.append((when, os.getloadavg()))

PHASES = {}


def phase(fn):
    """Adds the time spent in fn to PHASES (printed at the end)."""
    def wrapper(*args, **kw):
        start = time.perf_counter()
        try:
            return fn(*args, **kw)
        finally:
            PHASES[fn.__name__] = PHASES.get(fn.__name__, 0) + time.perf_counter() - start
    return wrapper


# shape -> (what it is, [(directory below the root, files in it)])
def tree_dirs(files, per_dir):
    leaves = max(1, files // per_dir)
    tops = max(1, round(leaves ** 0.5))
    width = len(str(leaves))
    return [("d%03d/s%0*d" % (i % tops, width, i), per_dir) for i in range(leaves)]


def chain_dirs(files, depth):
    return [("/".join("l%03d" % j for j in range(i + 1)), files // depth) for i in range(depth)]


def shapes():
    n = lambda files: max(1, int(files * scale))
    return {
        "tree": ("%d files in %d directories of %d, two levels deep" % (n(100000), n(100000) // 100, 100),
                 tree_dirs(n(100000), 100)),
        "flat": ("%d files in one directory" % n(200000), [("", n(200000))]),
        "deep": ("%d files over a chain of %d directories, %d in each" % (n(100000) // 200 * 200, 200, n(100000) // 200),
                 chain_dirs(n(100000) // 200 * 200, 200)),
        "huge": ("%d files in %d directories of %d, two levels deep" % (n(1000000), n(1000000) // 100, 100),
                 tree_dirs(n(1000000), 100)),
        # The chains: DEPTH directories each named "d", one in the other,
        # deeper than PATH_MAX from about 2,040 levels on; in every level one
        # *.log file 60 days old (selected) and one 5 days old (not).
        "chain1k": ("a chain of %d nested directories, an old and a young *.log in each" % n(1000), ("chain", n(1000))),
        "chain10k": ("a chain of %d nested directories, an old and a young *.log in each" % n(10000),
                     ("chain", n(10000))),
        "chain30k": ("a chain of %d nested directories, an old and a young *.log in each" % n(30000),
                     ("chain", n(30000))),
    }


def is_chain(dirs):
    return dirs[0] == "chain"


# --- Building the trees ------------------------------------------------------

def fill(job):
    """Creates count empty files in dir, names f<n>.log and f<n>.txt by turns,
    last-write times uniform over the 90 days before now_ns."""
    path, first, count, seed, now_ns = job
    rng = random.Random(seed)
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for n in range(first, first + count):
            name = "f%07d.%s" % (n, "log" if n % 2 == 0 else "txt")
            f = os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644, dir_fd=fd)
            stamp = now_ns - int(rng.random() * 90 * DAY * 1e9)
            os.utime(f, ns=(stamp, stamp))
            os.close(f)
    finally:
        os.close(fd)


@phase
def make_tree(root, name, dirs):
    """The directories, then the files by a pool of processes; the random
    numbers are seeded by the shape and the directory, so every run builds
    the same tree relative to its start."""
    os.makedirs(root)
    jobs, first, now_ns = [], 0, time.time_ns()
    for i, (rel, count) in enumerate(dirs):
        path = os.path.join(root, rel) if rel else root
        os.makedirs(path, exist_ok=True)
        for part in range(0, count, 2000):  # big directories in pieces
            c = min(2000, count - part)
            jobs.append((path, first + part, c, "%s/%d/%d" % (name, i, part), now_ns))
        first += count
    with multiprocessing.get_context("fork").Pool(min(16, os.cpu_count() or 1)) as pool:
        pool.map(fill, jobs, chunksize=max(1, len(jobs) // 64))
    return first, len({rel for rel, _ in dirs if rel} | {p for rel, _ in dirs for p in parents(rel)})


# The chains are deeper than PATH_MAX: they are built, scanned and copied
# relative to open directory descriptors, never by a full path (cp -a fails
# on them with "File name too long"; rm -rf copes), and a directory's
# descriptor is closed once its last subdirectory is open, so that a chain
# holds two at a time whatever the limit of open files.

CHAIN_OLD_DAYS, CHAIN_YOUNG_DAYS = 60, 5


@phase
def make_chain(root, depth):
    """The chain of depth levels below root (root the first): in level i the
    files f<2i>.log (CHAIN_OLD_DAYS old) and f<2i+1>.log (CHAIN_YOUNG_DAYS),
    then the directory d of the next level. Returns (files, directories
    below root)."""
    now_ns = time.time_ns()
    os.mkdir(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for i in range(depth):
        for n, days in ((2 * i, CHAIN_OLD_DAYS), (2 * i + 1, CHAIN_YOUNG_DAYS)):
            f = os.open("f%07d.log" % n, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644, dir_fd=fd)
            stamp = now_ns - days * DAY * 10**9
            os.utime(f, ns=(stamp, stamp))
            os.close(f)
        if i + 1 < depth:
            os.mkdir("d", dir_fd=fd)
            sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = sub
    os.close(fd)
    return 2 * depth, depth - 1


def walk_at(root, visit):
    """Walks root relative to open descriptors, depth first: visit(fd, depth,
    entries) for every directory (entries from os.scandir(fd)) returns the
    names of the subdirectories to walk and may act in fd meanwhile."""
    todo = [(os.open(root, os.O_RDONLY | os.O_DIRECTORY), 0, None)]  # (fd, depth, subdirectories left)
    while todo:
        fd, depth, subs = todo[-1]
        if subs is None:
            with os.scandir(fd) as it:
                subs = list(visit(fd, depth, list(it)))
            todo[-1] = (fd, depth, subs)
        if not subs:
            os.close(fd)
            todo.pop()
            continue
        sub = os.open(subs.pop(), os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        if not subs:  # its last subdirectory: fd is needed no more
            os.close(fd)
            todo.pop()
        todo.append((sub, depth + 1, None))


def chain_files(root):
    """The files below the chain root, as (depth, name): names are unique in
    the chain, and a level holds one directory."""
    out = []

    def visit(fd, depth, entries):
        for e in entries:
            if e.is_dir(follow_symlinks=False):
                yield e.name
            else:
                out.append((depth, e.name))
    walk_at(root, visit)
    return out


def copy_chain(job):
    """Copies the chain src to dst (its directories, and its regular files
    with their mode, contents and access and last-write times) relative to
    open descriptors: what cp -a does for the benchmark's trees, on a tree
    with one subdirectory a level."""
    src, dst = job
    os.mkdir(dst)
    to = [os.open(dst, os.O_RDONLY | os.O_DIRECTORY)]  # the copy's side of the level walked

    def visit(fd, depth, entries):
        subs = []
        for e in entries:
            st = e.stat(follow_symlinks=False)
            if e.is_dir(follow_symlinks=False):
                os.mkdir(e.name, st.st_mode & 0o7777, dir_fd=to[0])
                subs.append(e.name)
                continue
            i = os.open(e.name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd)
            o = os.open(e.name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, st.st_mode & 0o7777, dir_fd=to[0])
            while True:
                data = os.read(i, 1 << 20)
                if not data:
                    break
                os.write(o, data)
            os.utime(o, ns=(st.st_atime_ns, st.st_mtime_ns))
            os.close(o)
            os.close(i)
        if len(subs) > 1:
            raise RuntimeError("copy_chain: %d subdirectories in one level of %s" % (len(subs), src))
        below = os.open(subs[0], os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=to[0]) if subs else None
        os.close(to[0])
        to[0] = below
        return subs
    walk_at(src, visit)
    if to[0] is not None:
        os.close(to[0])


def parents(rel):
    parts = rel.split("/") if rel else []
    return ["/".join(parts[:i]) for i in range(1, len(parts))]


def scan(root):
    """[(directory relative to root with a trailing slash, "" for root
    itself, [its other entries])]."""
    out, todo = [], [""]
    while todo:
        rel = todo.pop()
        others = []
        with os.scandir(os.path.join(root, rel) if rel else root) as it:
            for e in it:
                if e.is_dir(follow_symlinks=False):
                    todo.append(rel + e.name + "/")
                else:
                    others.append(e.name)
        out.append((rel, others))
    return out


def copy_sets_at_once(entries, wanted):
    """How many sets of copies (one for each deleting tool) to make at once: cp -a runs
    about as fast beside other cp -a on other trees as alone, so making them
    together saves most of the waiting; bounded by the free inodes and by
    half the available memory (every copy stays in the page cache, about
    1.5 KB an entry, for the runs to find it warm)."""
    st = os.statvfs(work)
    by_inodes = int(st.f_favail / (entries * len(DELETERS) * 1.1)) if st.f_files else wanted
    available = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                available = int(line.split()[1]) * 1024
    by_memory = int(available / 2 / (entries * len(DELETERS) * 1536)) if available else 1
    return max(1, min(wanted, by_inodes, by_memory))


@phase
def copies(tree, sets, chain=False):
    """Fresh cp -a copies of the tree (copy_chain for a chain), one for each
    tool in each of sets sets (all made at once), synced before any clock
    starts."""
    out = [{t: os.path.join(work, "copy%d-%s" % (i, t)) for t in DELETERS} for i in range(sets)]
    if chain:
        jobs = [(tree, c) for copy_set in out for c in copy_set.values()]
        with multiprocessing.get_context("fork").Pool(min(len(jobs), 8)) as pool:
            pool.map(copy_chain, jobs, chunksize=1)
    else:
        procs = [subprocess.Popen(["cp", "-a", tree, c]) for copy_set in out for c in copy_set.values()]
        if any(p.wait() for p in procs):
            sys.exit("cp -a failed")
    sync()
    return out


@phase
def remove(paths):
    procs = [subprocess.Popen(["rm", "-rf", "--", p]) for p in paths]
    for p in procs:
        p.wait()


@phase
def remaining(root, chain=False):
    """The relative paths of the files below root, sorted; of a chain, their
    (depth, name)."""
    if chain:
        return sorted(chain_files(root))
    return sorted(rel + name for rel, names in scan(root) for name in names)


# --- The commands --------------------------------------------------------------

def command(tool, tree, delete, quiet=True):
    if tool in ("ahead", "exact"):
        flag = "-r" if tool == "ahead" else "-x"
        return [floor, flag] + (["-q"] if quiet else []) + [tree, ".log", str(MIN_AGE)]
    if tool == "fd":
        cutoff = time.strftime("%Y-%m-%d", time.localtime(time.time() - (MIN_AGE - 1) * DAY))
        return [fd, "-u", "-g", "*.log", "--changed-before", cutoff, ".", tree]
    if tool == NO_AHEAD:
        return ["/usr/bin/env", "OLDSWEEP_READAHEAD=0"] + command("oldsweep", tree, delete, quiet)
    if tool == "oldsweep":
        return [oldsweep, tree + "/*.log", str(MIN_AGE), "/recurse"] + ([] if delete else ["/preview"]) + \
            (["/quiet"] if quiet else [])
    if tool == "find":
        cmd = [find, tree, "-name", "*.log", "-daystart", "-mtime", "+%d" % (MIN_AGE - 1)]
        return cmd + (["-delete"] + ([] if quiet else ["-print"]) if delete else ["-print"])
    return [floor] + (["-d"] if delete else []) + (["-q"] if quiet else []) + [tree, ".log", str(MIN_AGE)]


def parse_listing(tool, tree, data):
    """The relative paths that a tool printed."""
    lines = data.decode("utf-8", "surrogateescape").split("\n")
    if tool == "oldsweep":  # lines "  AGE PATH"
        return {line.lstrip(" ").split(" ", 1)[1] for line in lines if line}
    if tool == "find":
        return {p[len(tree) + 1:] for p in lines if p}
    return {p for p in lines if p}


def check(cmd, p):
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), p.stderr.decode(errors="replace")))


@phase
def listing(tool, tree, delete, chain=False):
    """The relative paths that one run prints; of a chain, their (depth,
    name), read line by line (a listing of the 30,000-level chain is about
    0.9 GB, its paths 30,000 levels long)."""
    cmd = command(tool, tree, delete, quiet=False)
    if not chain:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(cmd, p)
        return parse_listing(tool, tree, p.stdout)
    out = set()
    with open(ERR, "wb") as err:
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)
        for line in p.stdout:
            line = line.rstrip(b"\n")
            if not line:
                continue
            if tool == "oldsweep":  # "  AGE PATH"
                line = line.lstrip(b" ").split(b" ", 1)[1]
            elif tool == "find":
                line = line[len(tree) + 1:]
            out.add((line.count(b"/"), line.rsplit(b"/", 1)[-1].decode("utf-8", "surrogateescape")))
    if p.wait() != 0:
        sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), open(ERR).read()))
    return out


ERR = os.path.join(work, "stderr.txt")
RSS = os.path.join(work, "rss.txt")
REPORT = os.path.join(work, "report.txt")


def spawn(argv, actions):
    """Starts argv on the pinned CPUs (its children inherit them)."""
    if PIN:
        os.sched_setaffinity(0, PIN)
    try:
        return os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    finally:
        if PIN:
            os.sched_setaffinity(0, ALL_CPUS)


@phase
def timed(cmd, to_file=False):
    """Wall, user and system seconds and the peak resident set (KB) of one
    run, output to /dev/null (or to a new file, REPORT). It is started by
    /usr/bin/time, which reports the peak: a process started straight from
    this one would be charged with this one's memory. The wall time so
    includes starting /usr/bin/time (well under a millisecond), the same for
    every tool."""
    if to_file and os.path.exists(REPORT):
        os.unlink(REPORT)  # the last run's blocks freed outside the clock
    out = (REPORT, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644) if to_file else ("/dev/null", os.O_WRONLY, 0)
    actions = [(os.POSIX_SPAWN_OPEN, 1) + out,
               (os.POSIX_SPAWN_OPEN, 2, ERR, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    argv = ["/usr/bin/time", "-o", RSS, "-f", "%M"] + cmd
    start = time.perf_counter()
    pid = spawn(argv, actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("failed (%#x): %s\n%s" % (status, " ".join(cmd), open(ERR).read()))
    return wall, usage.ru_utime, usage.ru_stime, int(open(RSS).read().split()[-1])


# The system calls counted one by one when perf can count them (the rest
# summed as "other"); strace -c, much slower, otherwise.
COUNTED = ("statx", "newfstatat", "newfstat", "getdents64", "openat", "close", "unlinkat", "renameat", "renameat2",
           "io_uring_enter", "fcntl", "lseek",
           "read", "write", "brk", "mmap", "munmap", "mprotect")
PERF_EVENTS = ",".join(["raw_syscalls:sys_enter"] + ["syscalls:sys_enter_" + c for c in COUNTED])


def perf_counts_syscalls():
    try:
        return subprocess.run(["perf", "stat", "-x,", "-e", PERF_EVENTS, "true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


SYSCALLS_BY = "perf stat (system-call tracepoints)" if perf_counts_syscalls() else "strace -c -f"


@phase
def syscalls(cmd):
    """Total system calls of one run, and the busiest calls."""
    log = os.path.join(work, "syscalls.txt")
    top = []
    if SYSCALLS_BY.startswith("perf"):
        p = subprocess.run(["perf", "stat", "-x,", "-o", log, "-e", PERF_EVENTS, "--"] + cmd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        check(cmd, p)
        counts = {}
        for line in open(log):
            f = line.strip().split(",")
            if len(f) >= 3 and f[0].isdigit():
                counts[f[2].split(":")[-1].replace("sys_enter_", "")] = int(f[0])
        total = counts.pop("sys_enter")
        top = [(c, name) for name, c in counts.items() if c]
        top.append((total - sum(counts.values()), "other"))
    else:
        p = subprocess.run(["strace", "-c", "-f", "-o", log] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        check(cmd, p)
        for line in open(log):
            f = line.split()
            # "% time, seconds, usecs/call, calls, [errors,] syscall"; the total line is left out
            if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
                top.append((int(f[3]), f[-1]))
        total = sum(c for c, _ in top)
    top.sort(reverse=True)
    return total, top[:5]


@phase
def sync():
    os.sync()


def turns(tools, rep):
    """The order of the tools in repetition rep: each goes first in turn."""
    k = rep % len(tools)
    return tools[k:] + tools[:k]


@phase
def drop_caches():
    sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def cold_cache_reason():
    """Why the cache cannot be dropped, or None: the write must be allowed
    and must work (a directory listed just before is read from the disk
    again: the block device's read count grows)."""
    try:
        drop_caches()
    except OSError as e:
        return "cannot drop the page cache (%s)" % e.strerror
    probe = os.path.join(work, "probe")
    os.makedirs(probe)
    for i in range(64):
        open(os.path.join(probe, "p%d" % i), "w").close()
    sync()

    def reads():
        dev = os.stat(work).st_dev
        try:
            return int(open("/sys/dev/block/%d:%d/stat" % (os.major(dev), os.minor(dev))).read().split()[0])
        except (OSError, ValueError, IndexError):
            return None
    os.listdir(probe)
    before = reads()
    drop_caches()
    for name in os.listdir(probe):
        os.stat(os.path.join(probe, name))
    after = reads()
    shutil.rmtree(probe)
    if before is not None and after is not None and after == before:
        return "dropping the page cache reads nothing from the disk again (%s)" % work
    return None


def ahead_reason():
    """Why the floor cannot read ahead (built without liburing, io_uring
    refused), or None."""
    p = subprocess.run([floor, "-r", "-q", work, ".log", str(MIN_AGE)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    if p.returncode == 0:
        return None
    return p.stderr.decode(errors="replace").strip() or "floor -r failed (%d)" % p.returncode


def room_reason(entries):
    """Why a tree of entries (and its three copies) does not fit, or None."""
    st = os.statvfs(work)
    need_inodes = int(entries * (len(DELETERS) + 1) * 1.1) + 1000
    need_bytes = entries * (len(DELETERS) + 1) * 1024  # directory blocks, generously
    if st.f_files and st.f_favail < need_inodes:
        return "needs %d free inodes, %d free" % (need_inodes, st.f_favail)
    if st.f_bavail * st.f_frsize < need_bytes:
        return "needs %.1f GB free, %.1f GB free" % (need_bytes / 1e9, st.f_bavail * st.f_frsize / 1e9)
    return None


def perf_report(cmd, label):
    """Where one run spends its time: the share of each object (kernel,
    program, libraries), then the busiest symbols outside the kernel."""
    data = os.path.join(work, "perf.data")
    p = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "20000", "-o", data, "--"] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if p.returncode != 0:
        print("  perf record failed: %s" % p.stderr.decode(errors="replace").strip())
        return

    def report(*args):
        r = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children"] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        lines = [l.strip() for l in r.stdout.decode(errors="replace").splitlines() if l.strip() and l[0] != "#"]
        return lines or ["(perf report: %s)" % r.stderr.decode(errors="replace").strip()]

    objects = report("--sort", "dso", "--percent-limit", "0.5")
    print("  perf, %s: %s" % (label, "; ".join(" ".join(l.split()) for l in objects)))
    dsos = [l.split()[1] for l in objects if len(l.split()) == 2 and not l.split()[1].startswith("[")]
    if dsos:
        for line in report("--sort", "dso,sym", "--dsos", ",".join(dsos), "--percent-limit", "0.4")[:14]:
            print("    " + line)


# --- The runs ----------------------------------------------------------------------

results = []  # dict(shape, mode, files, dirs, entries, selected, same, t={tool: [(wall, user, sys, rss)]}, sc)
cold_reason = cold_cache_reason() if cold_wanted else "not asked for (BENCH_COLD=0)"
no_ahead = ahead_reason()
if no_ahead:
    LISTERS.remove("ahead")
skipped = []
all_shapes = shapes()
note_load("start")


def summary(label, t):
    return "  %s: " % label + ", ".join("%s %.3f s" % (k, statistics.median(x[0] for x in v)) for k, v in t.items())


def interleaved(tools, run):
    """BENCH_REPS rounds of run(tool) for every tool, each going first in
    turn: {tool: [timed result]}."""
    out = {t: [] for t in tools}
    for rep in range(reps):
        for tool in turns(tools, rep):
            out[tool].append(run(tool))
    return out


for shape in shapes_wanted:
    if shape not in all_shapes:
        sys.exit("unknown shape %s (%s)" % (shape, ", ".join(all_shapes)))
    what, dirs = all_shapes[shape]
    chain = is_chain(dirs)
    # The read-ahead keeps a descriptor for every level it has read and not
    # left, more than the limit of open files on the deep chains: the chains
    # run without it.
    listers = [t for t in LISTERS if not (chain and t == "ahead")]
    tree = os.path.join(work, shape)
    reason = room_reason(3 * dirs[1] if chain else sum(c for _, c in dirs) + len(dirs))
    if reason:
        print("%s: skipped, %s" % (shape, reason), flush=True)
        skipped.append((shape, reason))
        continue
    t0 = time.perf_counter()
    files, ndirs = make_chain(tree, dirs[1]) if chain else make_tree(tree, shape, dirs)
    entries = files + ndirs
    print("%s: %s, made in %.1f s" % (shape, what, time.perf_counter() - t0), flush=True)
    row = dict(shape=shape, files=files, dirs=ndirs, entries=entries, chain=chain, depth=ndirs + 1)

    note_load(shape)

    # The same selection: the paths each tool lists.
    sets = {t: listing(t, tree, False, chain) for t in listers}
    same = all(sets[t] == sets["find"] for t in listers)
    if chain:  # the old file of every level, and nothing else
        same = same and sets["find"] == {(i, "f%07d.log" % (2 * i)) for i in range(row["depth"])}
    selected = len(sets["find"])
    row.update(selected=selected)
    print("  selection: %s: %s" % (", ".join("%s %d" % (t, len(sets[t])) for t in listers),
                                   "same" if same else "DIFFERENT"), flush=True)
    if not same:
        for t in listers:
            for u in listers:
                for p in sorted(sets[t] - sets[u])[:3]:
                    print("    %s, not %s: %s" % (t, u, str(p)[:200]))
    expected_left = sorted(set(remaining(tree, chain)) - sets["find"])

    # Listing, page cache warm: one untimed run of each first; then quiet
    # (oldsweep /quiet, the floor -q; find prints in every listing run), the
    # report to /dev/null and the report to a file; then the system calls of
    # one quiet run, on the tree as the timed runs found it (a directory
    # changed in the last seconds can cost oldsweep a second read).
    # A chain's report is a path of up to 30,000 levels a line: the chains
    # time the quiet listing and the delete only.
    for tool in listers:
        timed(command(tool, tree, False))
    for mode, quiet, to_file in (("preview", True, False), ("preview, report to /dev/null", False, False),
                                 ("preview, report to a file", False, True))[:1 if chain else 3]:
        t = interleaved(listers, lambda tool: timed(command(tool, tree, False, quiet), to_file))
        sc = {u: syscalls(command(u, tree, False)) for u in listers} if quiet else None
        results.append(dict(row, mode=mode, same=same, t=t, sc=sc))
        print(summary(mode, t), flush=True)

    # Listing, page cache cold: dropped before each run.
    if cold_reason is None and shape != "huge" and not chain:
        def cold_run(tool):
            drop_caches()
            return timed(command(tool, tree, False))
        cold = interleaved(listers + COLD_EXTRA, cold_run)
        results.append(dict(row, mode="preview, cold", same=same, t=cold, sc=None))
        print(summary("preview, cold cache", cold), flush=True)

    if perf_wanted and shape == "tree":
        for tool in LISTERS:
            perf_report(command(tool, tree, False), "%s preview" % tool)
        c = copies(tree, 1)[0]
        for tool in DELETERS:
            perf_report(command(tool, c[tool], True), "%s delete" % tool)
        remove(c.values())

    # Deleting, each tool on its own fresh copy: the system calls of one run,
    # then the timed runs. Every run leaves exactly the files not selected.
    if not delete_wanted:
        remove([tree])
        continue
    dele = {t: [] for t in DELETERS}
    sc, left_same, todo = None, True, list(range(-1, reps))  # -1: the run counted
    while todo:
        n = copy_sets_at_once(entries, len(todo))
        group, todo = todo[:n], todo[n:]
        made = copies(tree, len(group), chain)
        for rep, c in zip(group, made):
            if rep < 0:
                sc = {t: syscalls(command(t, c[t], True)) for t in DELETERS}
            else:
                for tool in turns(DELETERS, rep):
                    dele[tool].append(timed(command(tool, c[tool], True)))
                    sync()  # its writeback lands in no other tool's run
            left_same = left_same and all(remaining(c[t], chain) == expected_left for t in DELETERS)
        remove([path for c in made for path in c.values()])
    results.append(dict(row, mode="delete", same=same and left_same, t=dele, sc=sc))
    print(summary("delete", dele) +
          (", every run left the files not selected" if left_same else ", a run left OTHER files"), flush=True)
    remove([tree])

# --- The tables ------------------------------------------------------------------------


def med(r, tool, i=0):
    return statistics.median(x[i] for x in r["t"][tool])


note_load("end")


def ratio(r, a, b):
    return "%.2f" % (med(r, a) / med(r, b)) if a in r["t"] and b in r["t"] else "-"


print()
print("TZ=%s, %d repetitions, interleaved, wall-clock medians; ratios of the medians; system calls by %s;"
      " peak RSS (the highest of the timed runs) by /usr/bin/time" % (os.environ.get("TZ"), reps, SYSCALLS_BY))
print("timed runs pinned to CPUs %s of %d" % (",".join(map(str, sorted(PIN))) if PIN else "(none)", len(ALL_CPUS)))
print("load average (1, 5, 15 min): " + "; ".join("%s %.2f %.2f %.2f" % ((w,) + l) for w, l in LOADS))
ahead_settings = ", ".join("%s=%s" % kv for kv in sorted(os.environ.items()) if kv[0].startswith("FLOOR_AHEAD_"))
print("the floor's read-ahead (ahead): " + (no_ahead or "floor -r, " + (ahead_settings or "its defaults")))
print()
print("| shape | files | run | selected | oldsweep s | find s | floor s | oldsweep / find | oldsweep / floor"
      " | find / floor | ahead / find | ahead / floor | exact / floor | oldsweep / exact | same files |")
print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
for r in results:
    print("| %s | %d | %s | %d | %.3f | %.3f | %.3f | %s | %s | %s | %s | %s | %s | %s | %s |" % (
        r["shape"], r["files"], r["mode"], r["selected"], med(r, "oldsweep"), med(r, "find"), med(r, "floor"),
        ratio(r, "oldsweep", "find"), ratio(r, "oldsweep", "floor"), ratio(r, "find", "floor"),
        ratio(r, "ahead", "find"), ratio(r, "ahead", "floor"), ratio(r, "exact", "floor"),
        ratio(r, "oldsweep", "exact"), "yes" if r["same"] else "NO"))
print()
print("| shape | run | tool | wall s | / find | / floor | user s | sys s | syscalls | per entry | max RSS KB |")
print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for r in results:
    for tool in r["t"]:
        w = med(r, tool)
        sc = "%d | %.2f" % (r["sc"][tool][0], r["sc"][tool][0] / r["entries"]) if r["sc"] else "- | -"
        print("| %s | %s | %s | %.3f | %.2f | %.2f | %.3f | %.3f | %s | %d |" % (
            r["shape"], r["mode"], tool, w, w / med(r, "find"), w / med(r, "floor"), med(r, tool, 1),
            med(r, tool, 2), sc, max(x[3] for x in r["t"][tool])))
print()
print("busiest system calls (calls, name):")
for r in results:
    if r["sc"]:
        for tool in r["t"]:
            print("  %-5s %-7s %-8s %s" % (r["shape"], r["mode"], tool,
                                           ", ".join("%d %s" % c for c in r["sc"][tool][1])))
print()
chains = sorted((r for r in results if r["chain"]), key=lambda r: r["depth"])
if chains:
    # The growth with the depth: time per file at each depth, and the ratio
    # of the time per file from one depth to the next (1.00: time linear in
    # the depth; the time itself grows by that times the ratio of the
    # depths).
    depths = sorted({r["depth"] for r in chains})
    label = lambda d: "%dk" % (d // 1000) if d % 1000 == 0 else str(d)
    print("growth on the chains: wall time per file (us, %d files a level), the ratio of the time per file from"
          " one depth to the next (1.00: linear in the depth), and the peak RSS (KB)" % 2)
    print()
    print("| run | tool | " + " | ".join("us per file, %s" % label(d) for d in depths) + " | " +
          " | ".join("%s / %s" % (label(b), label(a)) for a, b in zip(depths, depths[1:])) + " | " +
          " | ".join("RSS KB, %s" % label(d) for d in depths) + " |")
    print("|---|---|" + "---:|" * (3 * len(depths) - 1))
    for mode in ("preview", "delete"):
        rows = {r["depth"]: r for r in chains if r["mode"] == mode}
        for tool in (DELETERS if mode == "delete" else LISTERS):
            if not all(d in rows and tool in rows[d]["t"] for d in depths):
                continue
            per = [med(rows[d], tool) / rows[d]["files"] * 1e6 for d in depths]
            rss = [max(x[3] for x in rows[d]["t"][tool]) for d in depths]
            print("| %s | %s | " % (mode, tool) + " | ".join("%.2f" % x for x in per) + " | " +
                  " | ".join("%.2f" % (b / a) for a, b in zip(per, per[1:])) + " | " +
                  " | ".join("%d" % x for x in rss) + " |")
    print()
if cold_reason:
    print("cold-cache runs skipped: %s" % cold_reason)
if no_ahead:
    print("read-ahead column left out: %s" % no_ahead)
for shape, reason in skipped:
    print("%s skipped: %s" % (shape, reason))
if "huge" not in shapes_wanted:
    print("huge (1,000,000 files) not run: opt in with BENCH_HUGE=1")
if not any(c in shapes_wanted for c in CHAINS):
    print("chains (1,000, 10,000 and 30,000 levels) not run: opt in with BENCH_CHAINS=1")
print("time spent: " + ", ".join("%s %.0f s" % kv for kv in sorted(PHASES.items(), key=lambda kv: -kv[1])))
if not all(r["same"] for r in results):
    sys.exit("the tools did not select, or did not leave, the same files")
