"""Prints what imread makes of the corpus of files from other writers
(tests/support/corpus.py) as a markdown table: writer, options, source
image and outcome (exact, refused: message, mismatch: what differs, or
writer failed). Run inside the build root: ./run python3 tools/coverage.py"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))

from support import corpus  # noqa: E402


def main():
    counts = {}
    with tempfile.TemporaryDirectory() as folder:
        sources = corpus.Sources(folder)
        print('| writer | options | source | outcome |')
        print('| --- | --- | --- | --- |')
        for number, case in enumerate(corpus.CASES):
            if case.executable is None:
                result = f'writer failed: {case.writer} is not installed'
            else:
                work = os.path.join(folder, str(number))
                os.mkdir(work)
                result = corpus.run_case(case, sources, work)
            kind = result.split(':')[0]
            counts[kind] = counts.get(kind, 0) + 1
            unexpected = '' if corpus.matches(result, case.expect) else ' (expected ' \
                f'{case.expect})'
            options = ' '.join(case.options) or 'default'
            cell = (result + unexpected).replace('|', '\\|').replace('\n', ' ')
            print(f'| {case.writer} | `{options}` | {case.source}{case.suffix} | {cell} |')
    print()
    print(', '.join(f'{n} {kind}' for kind, n in sorted(counts.items())))
    return 0 if 'mismatch' not in counts else 1


if __name__ == '__main__':
    sys.exit(main())
