"""Writing TIFF pages: vexlora's imwrite against libtiff's writer.

A 4096 x 4096 16-bit RGB page, Deflate at zlib level 6 with the horizontal
predictor, in 64-row strips: imwrite into an in-memory file (one thread, and
all the process may use) against one ctypes call of libtiff that opens a
file, writes the page with a TIFFWriteEncodedStrip loop and closes it (a
file on the temporary folder: what libtiff's writer does). Ratios are taken
in turns (each call once per round, best of the rounds); ratio > 1 means
imwrite is faster.
"""

import io
import os
import pathlib
import sys
import tempfile

import numpy

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / 'tests'))
sys.path.insert(0, str(HERE.parent / 'demo'))

from support import tiff  # noqa: E402
from benchutil import best_times_in_turns, print_table  # noqa: E402
from images import smooth_image  # noqa: E402
from vexlora import imwrite  # noqa: E402


def deflate_rows(lib, tmp, rounds):
    image = smooth_image(4096, 4096, numpy.uint16, samples=3)
    path = os.path.join(tmp, 'libtiff.tif')

    def libtiff_write():
        lib.write(path, image, compression=8, predictor=2, rowsperstrip=64)

    def imwrite_with(numthreads):
        return lambda: imwrite(io.BytesIO(), image, codec='deflate', predictor=2,
                               rowsperstrip=64, numthreads=numthreads)

    threads = len(os.sched_getaffinity(0))
    libtiff, one, every = best_times_in_turns(
        [libtiff_write, imwrite_with(1), imwrite_with(0)], rounds)
    return [
        ['Deflate RGB16: libtiff / imwrite, 1 thread', f'{libtiff * 1e3:.0f} ms',
         f'{one * 1e3:.0f} ms', f'{libtiff / one:.2f}', '>= 0.9'],
        [f'Deflate RGB16: libtiff / imwrite, {threads} threads', f'{libtiff * 1e3:.0f} ms',
         f'{every * 1e3:.0f} ms', f'{libtiff / every:.2f}', '>= 1.5 (2 CPUs)'],
    ]


def main():
    lib = tiff.libtiff()
    with tempfile.TemporaryDirectory() as tmp:
        rows = deflate_rows(lib, tmp, 3)
    print(__doc__.splitlines()[0])
    print_table(['what', 'first', 'second', 'ratio', 'target'], rows)


if __name__ == '__main__':
    main()
