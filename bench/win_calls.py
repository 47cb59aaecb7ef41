#!/usr/bin/env python3
"""The Windows layer's system calls, counted per listed entry, per delete and per move.

Runs oldsweep_faults.exe (the build for tests, with the call counter) under Wine over flat directories of
1 and 1 + N old files, and gives the difference divided by N: what one more entry costs. Wine's times are no
measure of Windows; the number of calls is the program's own.

    python3 bench/win_calls.py [build/windows/oldsweep_faults.exe] [N]

A persistent Wine server makes the runs fast (see scripts/test.sh); WINEPREFIX is honoured.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

WINE = '/usr/lib/wine/wine64'
OTHER_PARENT = '/dev/shm'  # another file system, for the move across volumes


def win(path):
    return 'Z:' + path.replace('/', '\\')


def make_files(directory, count, old):
    os.makedirs(directory, exist_ok=True)
    stamp = time.time() - (40 if old else 1) * 86400
    for i in range(count):
        path = os.path.join(directory, 'f%05d.log' % i)
        with open(path, 'wb') as f:
            f.write(b'x' * 100)
        os.utime(path, (stamp, stamp))


def counts(exe, args, work):
    count_file = os.path.join(work, 'counts.txt')
    env = dict(os.environ, WINEDEBUG='-all', OLDSWEEP_FAULT_COUNT=win(count_file))
    env.pop('OLDSWEEP_FAULT', None)
    done = subprocess.run([WINE, exe] + args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit('oldsweep_faults.exe %s: exit code %d' % (' '.join(args), done.returncode))
    result = {}
    with open(count_file) as f:
        for line in f:
            name, value = line.split()
            result[name] = int(value)
    return result


def measure(exe, n, what):
    """Calls of a run over 1 + n files less those of a run over 1 file, per file."""
    runs = []
    for files in (1, 1 + n):
        work = tempfile.mkdtemp(prefix='oldsweep-calls-')
        other = tempfile.mkdtemp(prefix='oldsweep-calls-', dir=OTHER_PARENT) if what == 'move across' else None
        try:
            src = os.path.join(work, 'src')
            if what.startswith('subdirectory'):
                for i in range(files):
                    make_files(os.path.join(src, 'd%05d' % i), 1, old=False)
            else:
                make_files(src, files, old=what != 'listed, not selected')
            args = [win(src) + '\\*.log', '30']
            if what.startswith('subdirectory'):
                args.append('/recurse')
            elif what.startswith('listed'):
                args.append('/preview')
            elif what == 'move, same volume':
                os.makedirs(os.path.join(work, 'target'))
                args += ['/move', win(os.path.join(work, 'target'))]
            elif what == 'move across':
                args += ['/move', win(other)]
            runs.append(counts(exe, args, work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
            if other:
                shutil.rmtree(other, ignore_errors=True)
    names = [k for k in runs[1] if k != 'failed']
    return {k: (runs[1].get(k, 0) - runs[0].get(k, 0)) / n for k in names}


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else 'build/windows/oldsweep_faults.exe'
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rows = ['listed, not selected', 'listed, selected (/preview)', 'delete', 'move, same volume', 'move across',
            'subdirectory walked (/recurse)']
    table = {}
    for what in rows:
        table[what] = measure(exe, n, what)
    names = sorted({k for r in table.values() for k, v in r.items() if k != 'total' and v})
    print('| per entry | total | ' + ' | '.join(names) + ' |')
    print('|---|---:|' + '---:|' * len(names))
    for what in rows:
        r = table[what]
        cells = ['%g' % r.get(k, 0) if r.get(k, 0) else '' for k in names]
        print('| %s | %g | %s |' % (what, r.get('total', 0), ' | '.join(cells)))


if __name__ == '__main__':
    main()
