"""Hostile HTJ2K codestreams: htj2k_info and htj2k_decode must answer in
time and memory in proportion to the image, whatever a small file claims.
Targets: htj2k_info under 50 ms on a few hundred bytes claiming a 9 x 262153
image in 9 x 9 tiles; no file under 2 KB takes a decode over 1 s or over
256 MiB beyond the image it decodes to. Hostile files through imread
(tests/regressions/imread/bomb-*, from bytes and from a path): refused in
under 10 ms and under 16 MiB of extra peak memory; so are codec
configurations that claim more than their chunk holds. Each call runs in a
child process, so that its peak memory is its own. And what the checks
cost valid files: imread against imread(trusted=True), which skips the
size bounds, in turns on the pages of bench_files (target: within 3 %).
The engine's own checks (short data) run in both."""
import os
import pathlib
import subprocess
import sys

from benchutil import print_table

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / 'tests'

CHILD = r'''
import sys, time, resource
sys.path[:0] = [sys.argv[1], sys.argv[1] + '/codecs']
import numpy
import test_htj2k_hostile as hostile
from vexlora._wavelet import htj2k_decode, htj2k_info, Htj2kError
name, call = sys.argv[2], sys.argv[3]
make, kwargs = hostile.CASES[name][:2]
data = make()
func = htj2k_info if call == 'info' else htj2k_decode
if call == 'resilient':
    kwargs = dict(kwargs, resilient=True)
func(hostile.with_packet_header(b'\x00'))  # load everything once
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
best, outcome, image = float('inf'), '', 0
for _ in range(5):
    start = time.perf_counter()
    try:
        result = func(data, **kwargs)
        outcome = 'ok'
        image = result.nbytes if call != 'info' else 0
    except Htj2kError:
        outcome = 'Htj2kError'
    best = min(best, time.perf_counter() - start)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
print(len(data), best, max(0, peak * 1024 - image), outcome)
'''


def measure(name, call):
    result = subprocess.run(
        [sys.executable, '-c', CHILD, str(TESTS), name, call],
        capture_output=True, text=True, timeout=600,
    )
    if result.returncode != 0:
        return None, None, None, f'died ({result.returncode})'
    size, seconds, extra, outcome = result.stdout.split()
    return int(size), float(seconds), int(extra), outcome


# The end of each refusal child: the best of five calls of attempt(), the
# peak memory they added, and how the last one ended.
TIMED = r'''
import resource, time
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
best, outcome = float('inf'), ''
for _ in range(5):
    start = time.perf_counter()
    try:
        attempt()
        outcome = 'read'
    except Exception as exc:
        outcome = type(exc).__name__
    best = min(best, time.perf_counter() - start)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
print(best, peak * 1024, outcome)
'''

FILE_CHILD = r'''
import sys
sys.path.insert(0, sys.argv[1])
from bombs import page
from vexlora import imread
import vexlora._wavelet
imread(page(8, 8, bytes(64), 1))  # load everything once
path, kind = sys.argv[2], sys.argv[3]
source = open(path, 'rb').read() if kind == 'bytes' else path
def attempt():
    imread(source)
''' + TIMED

CONFIG_CHILD = r'''
import sys
import numcodecs, vexlora.numcodecs
config, chunk = eval(sys.argv[1]), eval(sys.argv[2])
def attempt():
    numcodecs.get_codec(dict(config)).decode(chunk)
try:  # load everything once
    attempt()
except Exception:
    pass
''' + TIMED


def refusal(child, *args):
    """The cells of a refusal run in a child process: milliseconds, extra
    MiB and outcome (marked OVER past 10 ms or 16 MiB)."""
    result = subprocess.run([sys.executable, '-c', child, *args], capture_output=True,
                            text=True, timeout=600)
    if result.returncode != 0:
        return ['', '', f'died ({result.returncode})']
    seconds, extra, outcome = result.stdout.split()
    seconds, extra = float(seconds), int(extra)
    over = seconds >= 0.010 or extra >= 16 << 20
    return [f'{seconds * 1000:.2f}', f'{extra / 2**20:.1f}', outcome + (' OVER' if over else '')]


def file_bombs():
    rows = []
    for path in sorted((TESTS / 'regressions' / 'imread').glob('bomb-*')):
        for kind in ('bytes', 'path'):
            rows.append([path.name, kind, path.stat().st_size]
                        + refusal(FILE_CHILD, str(TESTS / 'support'), str(path), kind))
    print_table(['file', 'from', 'bytes', 'ms to refusal (best of 5)', 'extra MiB', 'outcome'],
                rows)


CONFIG_BOMBS = [
    ({'id': 'vexlora_ccitt', 'shape': [0, 2 ** 28]}, b'\x00\x01\x02\x03\x04'),
    ({'id': 'vexlora_ccitt', 'shape': [2 ** 20, 65536]}, b'\x00\x01\x02\x03\x04'),
    ({'id': 'vexlora_pixarlog', 'shape': [65536, 65536], 'dtype': 'uint8'},
     b'x\x9c\x03\x00\x00'),
]


def config_bombs():
    rows = [[repr(config), len(chunk)] + refusal(CONFIG_CHILD, repr(config), repr(chunk))
            for config, chunk in CONFIG_BOMBS]
    print_table(['configuration', 'chunk bytes', 'ms to refusal (best of 5)', 'extra MiB',
                 'outcome'], rows)


def check_cost():
    import tempfile

    import numpy

    sys.path.insert(0, str(TESTS))
    from bench_files import sparse_a4_page
    from benchutil import best_times_in_turns
    from images import smooth_image
    from support import ccitt, tiff
    from vexlora import imread

    lib = tiff.libtiff()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        pages = [
            ('G4 A4 page, 138 strips', sparse_a4_page(),
             dict(compression=4, bilevel=True, rowsperstrip=16), 200),
            ('G4 A4 300 dpi text, 26-row strips', ccitt.text_page(2480, 3508, seed=1),
             dict(compression=4, bilevel=True, rowsperstrip=26), 15),
            ('Deflate tiles 4096 x 4096 RGB16', smooth_image(4096, 4096, numpy.uint16, samples=3),
             dict(compression=8, predictor=2, tile=(256, 256)), 7),
            ('Zstandard tiles 4096 x 4096 RGB16',
             smooth_image(4096, 4096, numpy.uint16, samples=3),
             dict(compression=50000, predictor=2, tile=(256, 256)), 7),
        ]
        for name, image, kwargs, rounds in pages:
            path = pathlib.Path(tmp, 'x.tif')
            lib.write(path, image, **kwargs)
            out = numpy.empty_like(image)
            for numthreads in (1, 2):
                checked, trusted = best_times_in_turns([
                    lambda: imread(path, numthreads=numthreads, out=out),
                    lambda: imread(path, numthreads=numthreads, out=out, trusted=True),
                ], rounds)
                rows.append([f'{name}, {numthreads} thread(s)', f'{checked * 1e3:.2f} ms',
                             f'{trusted * 1e3:.2f} ms', f'{trusted / checked:.3f}', '>= 0.97'])
    print_table(['valid page', 'imread', 'trusted=True', 'ratio', 'target'], rows)


def main():
    check_cost()
    file_bombs()
    config_bombs()
    sys.path[:0] = [str(TESTS), str(TESTS / 'codecs')]
    import test_htj2k_hostile as hostile

    rows = []
    for name in hostile.CASES:
        for call in ('info', 'decode', 'resilient'):
            size, seconds, extra, outcome = measure(name, call)
            if size is None:
                rows.append([name, call, '', '', '', outcome])
                continue
            limit = 0.05 if call == 'info' else 1.0
            rows.append([name, call, size, f'{seconds * 1000:.2f}', f'{extra / 2**20:.1f}',
                         outcome + ('' if seconds < limit and extra < 256 << 20 else ' OVER')])
    print_table(['codestream', 'call', 'bytes', 'ms (best of 5)', 'MiB beyond image',
                 'outcome'], rows)


if __name__ == '__main__':
    main()
