"""Timing, peak-memory and table helpers for the benchmarks."""
import time


def best_time(func, *args, repeat=5, **kwargs):
    """The fastest of `repeat` calls, in seconds."""
    best = float('inf')
    for _ in range(repeat):
        t = time.perf_counter()
        func(*args, **kwargs)
        best = min(best, time.perf_counter() - t)
    return best


def peak_memory_of(func, *args, **kwargs):
    """Bytes by which the resident set peaked above its level before the call."""
    with open('/proc/self/clear_refs', 'w') as f:  # resets VmHWM to VmRSS
        f.write('5')
    before = _status('VmRSS')
    func(*args, **kwargs)
    return _status('VmHWM') - before


def _status(key):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def print_table(header, rows):
    rows = [header] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for i, row in enumerate(rows):
        print('  '.join(c.ljust(w) for c, w in zip(row, widths)))
        if i == 0:
            print('  '.join('-' * w for w in widths))
