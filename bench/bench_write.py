"""Writing TIFF pages: vexlora's imwrite against libtiff's writer.

A 4096 x 4096 16-bit RGB page (a smooth image with sensor noise) with the
horizontal predictor in 64-row strips, Deflate at libtiff's default level
(6) and LZW: imwrite (one thread, and all the process may use) against a
TIFFWriteEncodedStrip loop of libtiff (bench/tiff_write.c), both writing a
file in /dev/shm where there is one. Times are taken in turns (each call once per
round, best of the rounds); ratio > 1 means imwrite is faster, or, for
size, that its file is no larger than libtiff's.
"""

import ctypes
import os
import pathlib
import sys
import tempfile

import numpy

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / 'tests'))
sys.path.insert(0, str(HERE.parent / 'demo'))

from support.build import c_compiler  # noqa: E402
from benchutil import best_times_in_turns, print_table  # noqa: E402
from images import smooth_image  # noqa: E402
from vexlora import imwrite  # noqa: E402

# codec name, TIFF compression
CODECS = (('deflate', 8), ('lzw', 5))
ROWSPERSTRIP = 64


def libtiff_writer():
    lib = c_compiler().library('tiff_write', [HERE / 'tiff_write.c'], libs=('-ltiff',))
    lib.tiff_write_strips.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint32,
                                      ctypes.c_uint32] + [ctypes.c_int] * 5 + [ctypes.c_uint32]
    lib.tiff_write_strips.restype = ctypes.c_int
    lib.tiff_write_quiet()
    return lib


def codec_rows(lib, tmp, image, codec, compression, rounds):
    path = os.path.join(tmp, f'libtiff-{codec}.tif')
    height, width, samples = image.shape

    def libtiff_write():
        ret = lib.tiff_write_strips(os.fsencode(path), image.ctypes.data, width, height, samples,
                                    image.itemsize * 8, 1, compression, 2, ROWSPERSTRIP)
        assert ret == 0, 'libtiff failed to write'

    outputs = {}

    def imwrite_with(numthreads):
        ours = os.path.join(tmp, f'imwrite-{codec}-{numthreads}.tif')

        def write():
            imwrite(ours, image, codec=codec, predictor=2, rowsperstrip=ROWSPERSTRIP,
                    numthreads=numthreads, overwrite=True)
            outputs[numthreads] = os.path.getsize(ours)
        return write

    threads = len(os.sched_getaffinity(0))
    libtiff, one, every = best_times_in_turns(
        [libtiff_write, imwrite_with(1), imwrite_with(0)], rounds)
    theirs, ours = os.path.getsize(path), outputs[0]
    assert outputs[1] == ours
    name = codec.capitalize() if codec == 'deflate' else codec.upper()
    return [
        [f'{name} RGB16: libtiff / imwrite, 1 thread', f'{libtiff * 1e3:.0f} ms',
         f'{one * 1e3:.0f} ms', f'{libtiff / one:.2f}', '>= 0.9'],
        [f'{name} RGB16: libtiff / imwrite, {threads} threads', f'{libtiff * 1e3:.0f} ms',
         f'{every * 1e3:.0f} ms', f'{libtiff / every:.2f}', '>= 1.5 (2 CPUs)'],
        [f'{name} RGB16: file size, libtiff / imwrite', f'{theirs / 1e6:.2f} MB',
         f'{ours / 1e6:.2f} MB', f'{theirs / ours:.3f}', '>= 0.98'],
    ]


def main():
    lib = libtiff_writer()
    image = smooth_image(4096, 4096, numpy.uint16, samples=3)
    where = '/dev/shm' if os.path.isdir('/dev/shm') else None
    rows = []
    with tempfile.TemporaryDirectory(dir=where) as tmp:
        for codec, compression in CODECS:
            rows += codec_rows(lib, tmp, image, codec, compression, 3)
    print(__doc__.splitlines()[0])
    print_table(['what', 'libtiff', 'imwrite', 'ratio', 'target'], rows)


if __name__ == '__main__':
    main()
