"""Round trips of realistic images through every vexlora codec.

Each demo/demo_<codec>.py module has a run(table) function that appends
rows of (codec, case, raw size, encoded size, encode MB/s, decode MB/s, note)
to the table; this script runs them all and prints the table.
"""
import importlib.util
import pathlib
import sys
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main():
    table = []
    failed = False
    for path in sorted(HERE.glob('demo_*.py')):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
            module.run(table)
        except Exception:
            traceback.print_exc()
            failed = True
    header = ('codec', 'case', 'raw', 'encoded', 'ratio', 'enc MB/s', 'dec MB/s', 'check')
    rows = [header]
    for codec, case, raw, encoded, enc, dec, note in table:
        ratio = f'{raw / encoded:.2f}' if encoded else '-'
        rows.append((codec, case, f'{raw:,}', f'{encoded:,}', ratio,
                     f'{enc:.0f}' if enc else '-', f'{dec:.0f}' if dec else '-', note))
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(header))]
    for i, row in enumerate(rows):
        print('  '.join(str(c).ljust(w) for c, w in zip(row, widths)))
        if i == 0:
            print('  '.join('-' * w for w in widths))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
