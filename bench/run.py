"""Runs every bench/bench_*.py (each has a main() that prints its table),
or those whose names contain one of the arguments, then draws one chart of
every ratio against its target under build/."""
import importlib.util
import pathlib
import sys
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / 'demo')]

import benchutil  # noqa: E402


def main(names):
    failed = False
    for path in sorted(HERE.glob('bench_*.py')):
        if names and not any(n in path.stem for n in names):
            continue
        print(f'== {path.stem} ==', flush=True)
        benchutil.current_group = path.stem.removeprefix('bench_')
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
            module.main()
        except Exception:
            traceback.print_exc()
            failed = True
        print(flush=True)
    out = HERE.parent / 'build'
    out.mkdir(exist_ok=True)
    chart = benchutil.draw_chart(out / 'bench.png')
    if chart:
        print(f'chart: {chart}')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
