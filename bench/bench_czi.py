"""CziReader against libCZI, built as the tests build it (tests/support/
czi.py: libCZI, CZIcmd and czi_oracle in the build folder).

An 8 x 8 mosaic of 1024 x 1024 Gray16 tiles with 5 % overlap (128 MiB
decoded), composed whole: ours (CziReader.read) against libCZI's
single-channel tile accessor (czi_oracle's timing mode, one thread; it
reports its own time, so the process start is not counted), for each
compression; on two threads against our own one-thread time. Opening a
file of 100,000 subblocks and listing its dimensions against libCZI's open
plus GetStatistics. Each measure is the best of rounds that run ours and
libCZI's in turns. Ratios are the other time over ours (above 1: we are
faster).
"""
import os
import pathlib
import subprocess
import sys
import time

import numpy

import vexlora
from benchutil import print_table

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / 'tests'))

from support import czi  # noqa: E402

ROUNDS = 5
HILO = 'PreProcess=HiLoByteUnpack'

# (name, CZIcmd compression options or 'jpgxr', target on one thread)
CASES = [
    ('zstd1 hi/lo', f'zstd1:ExplicitLevel=1;{HILO}', 2.5),
    ('zstd1', 'zstd1:ExplicitLevel=1', 1.3),
    ('zstd0', 'zstd0:ExplicitLevel=1', 1.3),
    ('uncompressed', None, 1.5),
    ('jpgxr', 'jpgxr', 1.0),
]


def jxr_mosaic():
    """The 8 x 8 mosaic of JPEG XR tiles (libCZI's encoder, quality 800),
    written once into the tests' fixture folder."""
    path = czi.BUILD / 'fixtures' / 'bench-jxr-8x8.czi'
    if path.is_file():
        return path
    rng = numpy.random.default_rng(1)
    y, x = numpy.mgrid[:1024, :1024]
    blocks = []
    for r in range(8):
        for c in range(8):
            pixels = (20000 + 15000 * numpy.sin((x + c * 973) / 37) * numpy.cos((y + r * 973) / 53)
                      + rng.integers(0, 500, (1024, 1024))).astype('u2')
            blocks.append(dict(pixels=pixels, x=c * 973, y=r * 973, m=r * 8 + c,
                               compression=4, data=czi.jxr(pixels, 800)))
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix('.tmp')
    tmp.write_bytes(czi.write(blocks))
    tmp.rename(path)
    return path


def many_subblocks():
    """A file of 100,000 subblocks of 8 x 8 pixels (1,000 T of 10 x 10 tiles)."""
    path = czi.BUILD / 'fixtures' / 'bench-100k.czi'
    if path.is_file():
        return path
    pixels = numpy.arange(64, dtype='u2').reshape(8, 8)
    blocks = [dict(pixels=pixels, x=(i % 10) * 8, y=(i // 10 % 10) * 8, m=i % 100,
                   dims={'T': i // 100, 'C': 0}) for i in range(100_000)]
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix('.tmp')
    tmp.write_bytes(czi.write(blocks))
    tmp.rename(path)
    return path


def libczi_time(path, *args):
    _, oracle = czi.tools()
    out = subprocess.run([str(oracle), 'time', str(path), '1', *map(str, args)],
                         capture_output=True, text=True, check=True)
    return float(out.stdout.split()[0])


def timed(func):
    start = time.perf_counter()
    func()
    return time.perf_counter() - start


def main():
    load = os.getloadavg()[0]
    print(f'load average {load:.1f} on {os.cpu_count()} CPUs')
    rows = []
    for name, compression, target in CASES:
        if compression == 'jpgxr':
            path = jxr_mosaic()
        else:
            path = czi.create(bounds='C0:1', subblocksize='1024x1024', tileinfo='8x8;5%',
                              pixeltype='Gray16', compression=compression)
        with vexlora.CziReader(path) as reader:
            bbox = reader.bbox
            out = numpy.empty((bbox[3], bbox[2]), numpy.uint16)
            best = [float('inf')] * 3
            for _ in range(ROUNDS):
                best[0] = min(best[0], timed(lambda: reader.read(out=out, numthreads=1)))
                best[1] = min(best[1], timed(lambda: reader.read(out=out, numthreads=2)))
                best[2] = min(best[2], libczi_time(path, 'plane', *bbox))
        one, two, ref = best
        rows.append((name, '1 thread vs libCZI', f'{one * 1e3:.1f}', f'{ref * 1e3:.1f}',
                     f'{ref / one:.2f}', f'>= {target}'))
        rows.append((name, '2 threads vs ours on 1', f'{two * 1e3:.1f}', f'{one * 1e3:.1f}',
                     f'{one / two:.2f}', '>= 1.8 (2 CPUs)'))
    path = many_subblocks()

    def open_and_list():
        with vexlora.CziReader(path) as reader:
            return reader.dims, reader.sizes

    best = [float('inf')] * 2
    for _ in range(ROUNDS):
        best[0] = min(best[0], timed(open_and_list))
        best[1] = min(best[1], libczi_time(path, 'open'))
    rows.append(('100,000 subblocks', 'open + dims vs open + GetStatistics',
                 f'{best[0] * 1e3:.1f}', f'{best[1] * 1e3:.1f}', f'{best[1] / best[0]:.2f}',
                 '>= 2'))
    print_table(('case', 'measure', 'ours ms', 'other ms', 'ratio', 'target'), rows)


if __name__ == '__main__':
    main()
