"""Reading TIFF pages: vexlora's imread against libtiff and its own codecs.

(a) a sparse A4 Group 4 page (1728 x 2208, 200 dpi) in 138 strips of 16
rows: one ccittfax4_decode call on the same page coded as a single strip
against imread on one thread (what reading costs beyond decoding), and
against libtiff's TIFFReadEncodedStrip loop; (b, c) 4096 x 4096 16-bit RGB
Deflate and Zstandard TIFFs of 256 x 256 tiles with the horizontal
predictor, against libtiff's TIFFReadEncodedTile loop on one thread and
imread on two threads against one; (d, e) a PixarLog TIFF (16-bit RGB in
64-row strips) and an A4 300 dpi Group 4 text page (26-row strips) on two
threads against one; (f) a 4096 x 4096 RGB8 LZW TIFF with the horizontal
predictor in 8-row strips and (g) a scanned-page-like 8-bit A4 page at 300
dpi in PackBits (64-row strips), against libtiff's TIFFReadEncodedStrip
loop on one thread; (h) a 4096 x 4096 RGB8 JPEG TIFF (YCbCr, 256 x 256
tiles) against libtiff on one thread and imread on two threads against
one; (i) a 2048 x 2048 RGB8 LZMA TIFF (predictor 2, 64-row strips) and (j)
a 2048 x 2048 RGB8 lossy WebP TIFF (256 x 256 tiles) and (k) a 2048 x 2048
float32 lossless LERC TIFF (256 x 256 tiles) and (l) a 2048 x 2048 12-bit
RGB JPEG TIFF (256 x 256 tiles; libtiff packs the samples, imread gives
uint16) against libtiff on one thread. All files are written by libtiff and
read from a path;
libtiff's time is that of one ctypes call that opens the file, reads the
page into one buffer and closes it, and imread decodes into one array given
as `out`, as libtiff decodes into its buffer. Ratios are taken in turns
(each call once per round, best of the rounds); ratio > 1 means imread is
faster.
"""

import os
import pathlib
import sys
import tempfile

import numpy

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / 'tests'))

from support import ccitt, tiff  # noqa: E402
from benchutil import best_times_in_turns, print_table  # noqa: E402
from images import smooth_image  # noqa: E402
from vexlora import ccittfax4_decode, ccittfax4_encode, imread  # noqa: E402


def libtiff_reader(lib, path, shape, dtype, bilevel=False, pixarlogfmt=-1):
    """One call of libtiff reading the page into a buffer it keeps."""
    height, width = shape[:2]
    if bilevel:
        size = height * ((width + 7) // 8)
    else:
        size = int(numpy.prod(shape)) * numpy.dtype(dtype).itemsize
    buf = numpy.zeros(size, numpy.uint8)
    name = os.fsencode(path)

    def read():
        assert lib.lib.th_read(name, 0, pixarlogfmt, buf.ctypes.data, size, 0) >= 0
    return read


def sparse_a4_page():
    """A 200 dpi A4 fax page with a few lines of text on it."""
    page = numpy.zeros((2208, 1728), numpy.uint8)
    text = ccitt.text_page(1500, 160, seed=3)
    page[150:310, 114:1614] = text
    page[1900:1940, 114:1614] = text[:40]
    return page


def fax_row(lib, tmp, rounds):
    page = sparse_a4_page()
    path = pathlib.Path(tmp, 'sparse.tif')
    lib.write(path, page, compression=4, bilevel=True, rowsperstrip=16)
    assert numpy.array_equal(imread(path), page)
    whole = ccittfax4_encode(page)
    out = numpy.empty_like(page)
    times = best_times_in_turns([
        lambda: imread(path, numthreads=1),
        lambda: imread(path, numthreads=1, out=out),
        lambda: ccittfax4_decode(whole, width=1728),
        libtiff_reader(lib, path, page.shape, numpy.uint8, bilevel=True),
    ], rounds)
    new, into, one_call, libtiff = times
    return [
        ['(a) G4 A4 page, 138 strips: one ccittfax4_decode call / imread (new arrays)',
         f'{one_call * 1e3:.3f} ms', f'{new * 1e3:.3f} ms', f'{one_call / new:.2f}',
         '>= 0.77 (within 1.3x)'],
        ['(a) G4 A4 page, 138 strips: one call / imread into out=',
         f'{one_call * 1e3:.3f} ms', f'{into * 1e3:.3f} ms', f'{one_call / into:.2f}', '-'],
        ['(a) G4 A4 page, 138 strips: libtiff strip loop / imread',
         f'{libtiff * 1e3:.3f} ms', f'{new * 1e3:.3f} ms', f'{libtiff / new:.2f}', '>= 2.0'],
    ]


def tiles_rows(lib, tmp, rounds):
    image = smooth_image(4096, 4096, numpy.uint16, samples=3)
    rows = []
    for name, compression in (('Deflate', 8), ('Zstandard', 50000)):
        path = pathlib.Path(tmp, f'tiles{compression}.tif')
        lib.write(path, image, compression=compression, predictor=2, tile=(256, 256))
        out = numpy.zeros_like(image)
        assert numpy.array_equal(imread(path, out=out), image)
        libtiff, one, two = best_times_in_turns([
            libtiff_reader(lib, path, image.shape, image.dtype),
            lambda: imread(path, numthreads=1, out=out),
            lambda: imread(path, numthreads=2, out=out),
        ], rounds)
        label = f'({"b" if compression == 8 else "c"}) {name} tiles, RGB16, predictor 2'
        rows.append([f'{label}: libtiff / imread, 1 thread', f'{libtiff * 1e3:.1f} ms',
                     f'{one * 1e3:.1f} ms', f'{libtiff / one:.2f}', '>= 1.5'])
        rows.append([f'{label}: imread 1 thread / 2 threads', f'{one * 1e3:.1f} ms',
                     f'{two * 1e3:.1f} ms', f'{one / two:.2f}', '>= 1.8'])
    return rows


def threads_rows(lib, tmp, rounds):
    rows = []
    pixar = pathlib.Path(tmp, 'pixarlog.tif')
    image = smooth_image(2048, 2048, numpy.uint16, samples=3)
    lib.write(pixar, image, compression=32909, pixarlogfmt=4, rowsperstrip=64)
    out = numpy.zeros_like(image)
    imread(pixar, dtype='uint16', out=out)
    fax = pathlib.Path(tmp, 'text.tif')
    page = ccitt.text_page(2480, 3508, seed=1)
    lib.write(fax, page, compression=4, bilevel=True, rowsperstrip=26)
    assert numpy.array_equal(imread(fax), page)
    fax_out = numpy.empty_like(page)
    for label, read in (
            ('(d) PixarLog 2048 x 2048 RGB16, 64-row strips',
             lambda n: imread(pixar, dtype='uint16', numthreads=n, out=out)),
            ('(e) G4 A4 300 dpi text page, 26-row strips',
             lambda n: imread(fax, numthreads=n, out=fax_out))):
        one, two = best_times_in_turns([lambda: read(1), lambda: read(2)], rounds)
        rows.append([f'{label}: imread 1 thread / 2 threads', f'{one * 1e3:.2f} ms',
                     f'{two * 1e3:.2f} ms', f'{one / two:.2f}', '>= 1.8'])
    return rows


def scanned_page(height, width, seed=0):
    """An 8-bit grey scan of a printed page: white paper with a little
    noise, and dark text and ruled lines of slightly varying grey."""
    rng = numpy.random.default_rng(seed)
    page = numpy.full((height, width), 255, numpy.uint8)
    for top in range(300, height - 300, 60):
        line = rng.random(width - 600) < 0.35
        page[top:top + 28, 300:width - 300][:, line] = rng.integers(10, 60)
    page[200:204, 300:width - 300] = 0
    speckle = rng.random((height, width)) < 0.002
    page[speckle] = rng.integers(180, 255, int(speckle.sum()))
    return page


def lzw_packbits_rows(lib, tmp, rounds):
    rows = []
    for label, image, kwargs, target in (
            ('(f) LZW 4096 x 4096 RGB8, predictor 2, 8-row strips',
             smooth_image(4096, 4096, numpy.uint8, samples=3),
             dict(compression=5, predictor=2, rowsperstrip=8), '>= 1.3'),
            ('(g) PackBits A4 300 dpi 8-bit scan, 64-row strips', scanned_page(3508, 2480),
             dict(compression=32773, rowsperstrip=64), '>= 1.3')):
        path = pathlib.Path(tmp, f'{kwargs["compression"]}.tif')
        lib.write(path, image, **kwargs)
        out = numpy.zeros_like(image)
        assert numpy.array_equal(imread(path, out=out), image)
        libtiff, one = best_times_in_turns([
            libtiff_reader(lib, path, image.shape, image.dtype),
            lambda: imread(path, numthreads=1, out=out),
        ], rounds)
        rows.append([f'{label}: libtiff / imread, 1 thread', f'{libtiff * 1e3:.1f} ms',
                     f'{one * 1e3:.1f} ms', f'{libtiff / one:.2f}', target])
    return rows


def other_codec_rows(lib, tmp, rounds):
    rows = []
    for label, size, kwargs, target, threads_target in (
            ('(h) JPEG 4096 x 4096 YCbCr, 256 x 256 tiles', 4096,
             dict(compression=7, photometric=6, tile=(256, 256)), '>= 1.0', '>= 1.8'),
            ('(i) LZMA 2048 x 2048 RGB8, predictor 2, 64-row strips', 2048,
             dict(compression=34925, predictor=2, rowsperstrip=64), '>= 1.0', None),
            ('(j) WebP 2048 x 2048 RGB8, 256 x 256 tiles', 2048,
             dict(compression=50001, tile=(256, 256)), '>= 1.0', None),
            ('(k) LERC 2048 x 2048 float32, lossless, 256 x 256 tiles', 2048,
             dict(compression=34887, tile=(256, 256), image=(numpy.float32, None)), '>= 1.0',
             None)):
        dtype, samples = kwargs.pop('image', (numpy.uint8, 3))
        image = smooth_image(size, size, dtype, samples=samples)
        path = pathlib.Path(tmp, f'{kwargs["compression"]}.tif')
        lib.write(path, image, **kwargs)
        out = numpy.zeros_like(image)
        reference = lib.read(path, image.shape, image.dtype)
        assert numpy.array_equal(imread(path, out=out), reference)
        calls = [libtiff_reader(lib, path, image.shape, image.dtype),
                 lambda: imread(path, numthreads=1, out=out)]
        if threads_target:
            calls.append(lambda: imread(path, numthreads=2, out=out))
        times = best_times_in_turns(calls, rounds)
        rows.append([f'{label}: libtiff / imread, 1 thread', f'{times[0] * 1e3:.1f} ms',
                     f'{times[1] * 1e3:.1f} ms', f'{times[0] / times[1]:.2f}', target])
        if threads_target:
            rows.append([f'{label}: imread, 1 / 2 threads', f'{times[1] * 1e3:.1f} ms',
                         f'{times[2] * 1e3:.1f} ms', f'{times[1] / times[2]:.2f}',
                         threads_target])
    return rows


def jpeg12_row(lib, tmp, rounds):
    # libtiff hands the samples over packed 12 bits at a time (its buffer
    # here is the uint16 image's size, larger than it needs); imread as uint16
    image = smooth_image(2048, 2048, numpy.uint16, samples=3) >> 4
    path = pathlib.Path(tmp, 'jpeg12.tif')
    lib.write(path, image, compression=7, bits=12, tile=(256, 256))
    out = numpy.zeros_like(image)
    imread(path, out=out)
    libtiff, one = best_times_in_turns([
        libtiff_reader(lib, path, image.shape, image.dtype),
        lambda: imread(path, numthreads=1, out=out),
    ], rounds)
    return [['(l) JPEG 12-bit 2048 x 2048 RGB, 256 x 256 tiles: libtiff / imread, 1 thread',
             f'{libtiff * 1e3:.1f} ms', f'{one * 1e3:.1f} ms', f'{libtiff / one:.2f}', '>= 1.0']]


def main():
    lib = tiff.libtiff()
    with tempfile.TemporaryDirectory() as tmp:
        rows = fax_row(lib, tmp, 200)
        rows += tiles_rows(lib, tmp, 7)
        rows += threads_rows(lib, tmp, 15)
        rows += lzw_packbits_rows(lib, tmp, 9)
        rows += other_codec_rows(lib, tmp, 7)
        rows += jpeg12_row(lib, tmp, 7)
    print(__doc__.splitlines()[0])
    print_table(['what', 'first', 'second', 'ratio', 'target'], rows)


if __name__ == '__main__':
    main()
