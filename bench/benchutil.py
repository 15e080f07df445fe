"""Timing, peak-memory, table and chart helpers for the benchmarks."""
import re
import time

# Rows of every table printed with a 'ratio' column during this run, for the
# chart that bench/run.py draws at the end: (group, label, ratio, target).
RECORDED = []
# The benchmark whose tables are being printed (set by bench/run.py).
current_group = ''


def best_time(func, *args, repeat=5, **kwargs):
    """The fastest of `repeat` calls, in seconds."""
    best = float('inf')
    for _ in range(repeat):
        t = time.perf_counter()
        func(*args, **kwargs)
        best = min(best, time.perf_counter() - t)
    return best


def best_times_in_turns(funcs, rounds):
    """The fastest call of each of `funcs` (no arguments), in seconds, over
    `rounds` rounds that call each once in turn, so that all see the same
    load of the machine."""
    best = [float('inf')] * len(funcs)
    for _ in range(rounds):
        for i, func in enumerate(funcs):
            best[i] = min(best[i], best_time(func, repeat=1))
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


def print_table(header, rows, target=None):
    """Prints an aligned table. When it has a 'ratio' column, its rows are
    also recorded for the chart, with the target from a 'target' column
    (text such as '>= 1.6 (2 CPUs)') or else from `target`."""
    rows = [[str(c) for c in r] for r in rows]
    _record(header, rows, target)
    table = [list(header)] + rows
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for i, row in enumerate(table):
        print('  '.join(c.ljust(w) for c, w in zip(row, widths)))
        if i == 0:
            print('  '.join('-' * w for w in widths))


def _number(text):
    match = re.search(r'[-+]?\d+(\.\d+)?', text or '')
    return float(match.group()) if match else None


def _is_number(text):
    try:
        float(text.rstrip('x%'))
        return True
    except ValueError:
        return False


def _record(header, rows, target):
    header = [h.lower() for h in header]
    if 'ratio' not in header:
        return
    at = header.index('ratio')
    target_at = header.index('target') if 'target' in header else None
    for row in rows:
        ratio = _number(row[at])
        if ratio is None:
            continue
        words = [c for i, c in enumerate(row)
                 if i != at and i != target_at and c and not _is_number(c)]
        goal = _number(row[target_at]) if target_at is not None else target
        RECORDED.append((current_group, ' / '.join(words[:3]), ratio, goal))


def draw_chart(path):
    """Draws every recorded ratio as a bar, grouped by benchmark, with its
    target as a line across the bar; returns the path, or None if nothing
    was recorded."""
    if not RECORDED:
        return None
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt

    rows = list(RECORDED)
    groups = list(dict.fromkeys(r[0] for r in rows))
    colours = plt.get_cmap('tab10')
    fig, ax = plt.subplots(figsize=(10, 0.28 * len(rows) + 1.5))
    y = 0
    ticks, labels = [], []
    for gi, group in enumerate(groups):
        for _, label, ratio, goal in (r for r in rows if r[0] == group):
            met = goal is None or ratio >= goal
            ax.barh(y, ratio, color=colours(gi % 10), alpha=1.0 if met else 0.45,
                    edgecolor='black' if met else 'red')
            if goal is not None:
                ax.plot([goal, goal], [y - 0.4, y + 0.4], color='black', linewidth=2)
            ax.text(ratio, y, f' {ratio:.2f}', va='center', fontsize=7)
            ticks.append(y)
            labels.append(f'{group}: {label}'[:70])
            y += 1
        y += 0.6
    ax.set_yticks(ticks, labels, fontsize=7)
    ax.invert_yaxis()
    ax.axvline(1.0, color='grey', linestyle=':', linewidth=1)
    ax.set_xlabel('ratio against the peer (above 1: vexlora faster or better); '
                  'black line: target; pale red-edged bar: target missed')
    ax.set_title('vexlora benchmarks')
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
