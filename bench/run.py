"""Runs every bench/bench_*.py (each has a main() that prints its table),
or those whose names contain one of the arguments, then draws one chart of
every ratio against its target under build/.

Each benchmark runs in a process of its own: one that leaves a large heap or
lingering threads behind (the scale-out benchmark's dask cluster, say) must
not weigh on the timings of the next."""
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / 'demo')]

import benchutil  # noqa: E402


def run_one(path, rows_file):
    """Runs one benchmark in this process and writes its chart rows as JSON
    to `rows_file`; returns 1 if it raised."""
    benchutil.current_group = path.stem.removeprefix('bench_')
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    failed = 0
    try:
        spec.loader.exec_module(module)
        module.main()
    except Exception:
        traceback.print_exc()
        failed = 1
    with open(rows_file, 'w') as f:
        json.dump(benchutil.RECORDED, f)
    return failed


def main(names):
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        for path in sorted(HERE.glob('bench_*.py')):
            if names and not any(n in path.stem for n in names):
                continue
            print(f'== {path.stem} ==', flush=True)
            rows_file = os.path.join(tmp, path.stem + '.json')
            code = subprocess.call([sys.executable, __file__, '--one', str(path), rows_file])
            failed |= code != 0
            try:
                with open(rows_file) as f:
                    benchutil.RECORDED.extend(tuple(r) for r in json.load(f))
            except (OSError, ValueError):
                failed = True
            print(flush=True)
    out = HERE.parent / 'build'
    out.mkdir(exist_ok=True)
    chart = benchutil.draw_chart(out / 'bench.png')
    if chart:
        print(f'chart: {chart}')
    return 1 if failed else 0


if __name__ == '__main__':
    if sys.argv[1:2] == ['--one']:
        sys.exit(run_one(pathlib.Path(sys.argv[2]), sys.argv[3]))
    sys.exit(main(sys.argv[1:]))
