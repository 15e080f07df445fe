"""Reading whole files: vexlora's imread against libtiff (and Pillow).

(a) a 20-page A4 300 dpi Group 4 TIFF (2480 x 3508 pages in libtiff's
default strips), (b) a 4096 x 4096 16-bit RGB PixarLog TIFF in 64-row
strips, (c) a 4096 x 4096 RGB Deflate TIFF of 256 x 256 tiles with the
horizontal predictor. All files are written by libtiff. libtiff reads each
page through its C API (TIFFReadEncodedStrip/Tile into one buffer, opening
the file and its directories included: the ctypes call is timed from
Python); Pillow reads (a) frame by frame. imread's time includes its
directory walk. Ratio > 1 means imread is faster.

libtiff decodes every page into one buffer it keeps, so imread is timed the
same way, decoding into one array given as `out`; the "new arrays" column is
imread allocating a fresh array per page and keeping them all (as a list of
pages would). The difference is page faults: on this sandboxed machine the
first write to fresh memory costs 4-20 ms per MiB, often more than the
decoding itself.
"""

import os
import pathlib
import sys
import tempfile
import time

import numpy

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / 'tests'))

from support import ccitt, tiff  # noqa: E402
from benchutil import print_table  # noqa: E402
from images import smooth_image  # noqa: E402
from vexlora import imread  # noqa: E402

REPEAT = 5


def best(func):
    result = float('inf')
    for _ in range(REPEAT):
        t = time.perf_counter()
        func()
        result = min(result, time.perf_counter() - t)
    return result


def libtiff_reader(lib, path, pages, shape, dtype, bilevel=False, pixarlogfmt=-1):
    height, width = shape[:2]
    if bilevel:
        size = height * ((width + 7) // 8)
    else:
        size = int(numpy.prod(shape)) * numpy.dtype(dtype).itemsize
    buf = numpy.zeros(size, numpy.uint8)
    name = os.fsencode(path)

    def read():
        for page in range(pages):
            assert lib.lib.th_read(name, page, pixarlogfmt, buf.ctypes.data, size) >= 0
    return read


def main():
    lib = tiff.libtiff()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        # (a) 20 pages of A4 text at 300 dpi, Group 4.
        fax = pathlib.Path(tmp, 'fax.tif')
        pages = 20
        for i in range(pages):
            page = ccitt.text_page(2480, 3508, seed=i)
            lib.write(fax, page, mode='w' if i == 0 else 'a', compression=4, bilevel=True,
                      rowsperstrip=26)  # libtiff's default 8 KiB strips
        check = imread(fax, page=pages - 1)
        reference = lib.read(fax, check.shape, numpy.uint8, page=pages - 1, bilevel=True)
        assert numpy.array_equal(check, reference)
        pixels = pages * 2480 * 3508
        tiff_time = best(libtiff_reader(lib, fax, pages, (3508, 2480), numpy.uint8,
                                        bilevel=True))

        def pillow():
            from PIL import Image
            with Image.open(fax) as im:
                for i in range(pages):
                    im.seek(i)
                    im.load()
        pil_time = best(pillow)
        out = numpy.zeros((3508, 2480), numpy.uint8)
        row_times = {n: best(lambda n=n: [imread(fax, page=i, numthreads=n, out=out)
                                          for i in range(pages)]) for n in (1, 2)}
        row_times['new'] = best(lambda: [imread(fax, page=i, numthreads=1)
                                         for i in range(pages)])
        rows.append(_row('(a) G4 20 x A4 300 dpi', os.path.getsize(fax), pixels / 1e6, 'Mpx',
                         tiff_time, row_times, pil_time))

        # (b) 16-bit RGB PixarLog in 64-row strips.
        pixar = pathlib.Path(tmp, 'pixarlog.tif')
        image = smooth_image(4096, 4096, numpy.uint16, samples=3)
        lib.write(pixar, image, compression=32909, pixarlogfmt=4, rowsperstrip=64)
        del image
        reference = lib.read(pixar, (4096, 4096, 3), numpy.uint16, pixarlogfmt=4)
        assert numpy.array_equal(imread(pixar, dtype='uint16'), reference)
        tiff_time = best(libtiff_reader(lib, pixar, 1, (4096, 4096, 3), numpy.uint16,
                                        pixarlogfmt=4))
        out = numpy.zeros_like(reference)
        row_times = {n: best(lambda n=n: imread(pixar, dtype='uint16', numthreads=n, out=out))
                     for n in (1, 2)}
        del out
        row_times['new'] = best(lambda: imread(pixar, dtype='uint16', numthreads=1))
        rows.append(_row('(b) PixarLog 4096^2 RGB16', os.path.getsize(pixar),
                         reference.nbytes / 2**20, 'MiB', tiff_time, row_times))
        del reference

        # (c) RGB Deflate in 256 x 256 tiles with the horizontal predictor.
        tiled = pathlib.Path(tmp, 'deflate.tif')
        image = smooth_image(4096, 4096, numpy.uint8, samples=3)
        lib.write(tiled, image, compression=8, predictor=2, tile=(256, 256))
        assert numpy.array_equal(imread(tiled), image)
        tiff_time = best(libtiff_reader(lib, tiled, 1, image.shape, numpy.uint8))
        out = numpy.zeros_like(image)
        row_times = {n: best(lambda n=n: imread(tiled, numthreads=n, out=out)) for n in (1, 2)}
        row_times['new'] = best(lambda: imread(tiled, numthreads=1))
        rows.append(_row('(c) Deflate tiles 4096^2 RGB8', os.path.getsize(tiled),
                         image.nbytes / 2**20, 'MiB', tiff_time, row_times))

    print(__doc__.splitlines()[0])
    print_table(['file', 'size', 'libtiff', 'Pillow', 'imread 1 thr', 'imread 2 thr',
                 'x libtiff 1 thr', 'x libtiff 2 thr', 'x Pillow', 'new arrays 1 thr'], rows)
    print('targets: >= 1.0x libtiff on one thread, >= 1.7x on two')


def _row(name, size, amount, unit, tiff_time, times, pil_time=None):
    def speed(t):
        return f'{amount / t:.0f} {unit}/s'
    return [name, f'{size / 2**20:.1f} MiB', speed(tiff_time),
            speed(pil_time) if pil_time else '-', speed(times[1]), speed(times[2]),
            f'{tiff_time / times[1]:.2f}', f'{tiff_time / times[2]:.2f}',
            f'{pil_time / times[2]:.2f}' if pil_time else '-', speed(times['new'])]


if __name__ == '__main__':
    main()
