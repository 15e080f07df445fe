"""Shared pieces of the CCITT tests: libtiff's side (through a small C helper
compiled on first use), bi-level test pages, and strip extraction."""

import ctypes
import functools
import os
import subprocess
import tempfile

import numpy

from .build import c_compiler

HERE = os.path.dirname(os.path.abspath(__file__))

G3_2D = 1
G3_FILL = 4


@functools.lru_cache(maxsize=None)
def libtiff_helper():
    """ctypes handle of tests/support/ccitt.c, linked with libtiff."""
    lib = c_compiler().library('ccitt_helper', [os.path.join(HERE, 'ccitt.c')],
                               libs=['-ltiff'])
    lib.ch_write.argtypes = [
        ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
        ctypes.c_int, ctypes.c_uint32, ctypes.c_uint32,
    ]
    lib.ch_nstrips.argtypes = [ctypes.c_char_p]
    lib.ch_strip.argtypes = [
        ctypes.c_char_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_long,
        ctypes.POINTER(ctypes.c_long), ctypes.c_void_p, ctypes.c_long,
    ]
    lib.ch_strip.restype = ctypes.c_long
    lib.ch_quiet()
    return lib


def libtiff_strips(page, compression, t4options=0, rowsperstrip=None):
    """Encodes page (uint8, 1 black) with libtiff; returns a list of
    (raw strip bytes, libtiff's decoding of it as a uint8 array)."""
    lib = libtiff_helper()
    page = numpy.ascontiguousarray(page, numpy.uint8)
    height, width = page.shape
    rowsperstrip = rowsperstrip or height
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'page.tif').encode()
        assert lib.ch_write(path, page.ctypes.data, width, height, compression,
                            t4options, rowsperstrip) == 0
        strips = []
        rowbytes = (width + 7) // 8
        for i in range(lib.ch_nstrips(path)):
            rows = min(rowsperstrip, height - i * rowsperstrip)
            raw = numpy.zeros(rows * rowbytes * 4 + 4096, numpy.uint8)
            packed = numpy.zeros(rows * rowbytes, numpy.uint8)
            rawsize = ctypes.c_long()
            n = lib.ch_strip(path, i, raw.ctypes.data, raw.size,
                             ctypes.byref(rawsize), packed.ctypes.data, packed.size)
            assert n == packed.size, (n, packed.size)
            pixels = numpy.unpackbits(packed.reshape(rows, rowbytes), axis=1)
            strips.append((raw[:rawsize.value].tobytes(), pixels[:, :width]))
    return strips


def write_tiff(path, page, compression=1, t4options=0, rowsperstrip=None):
    """Writes page (uint8, 1 black) as a MinIsWhite TIFF file with libtiff."""
    page = numpy.ascontiguousarray(page, numpy.uint8)
    height, width = page.shape
    assert libtiff_helper().ch_write(
        str(path).encode(), page.ctypes.data, width, height, compression, t4options,
        rowsperstrip or height) == 0


# Test pages: uint8 arrays, 1 for black.

def text_page(width, height, seed=0):
    from PIL import Image, ImageDraw, ImageFont

    image = Image.new('1', (width, height), 1)
    draw = ImageDraw.Draw(image)
    rng = numpy.random.default_rng(seed)
    size = max(8, min(40, height // 6))
    try:
        font = ImageFont.load_default(size=size)
    except TypeError:  # Pillow before 10.1 has only its small bitmap font
        font = ImageFont.load_default()
    words = 'The quick brown fox jumps over the lazy dog 0123456789 ,.;:!?'.split()
    y = 2
    while y < height:
        line = ' '.join(rng.choice(words, 12))
        draw.text((int(rng.integers(-20, 10)), y), line, fill=0, font=font)
        y += size + 4
    return 1 - numpy.asarray(image, numpy.uint8)


def line_art(width, height, seed=1):
    from PIL import Image, ImageDraw

    image = Image.new('1', (width, height), 0)
    draw = ImageDraw.Draw(image)
    rng = numpy.random.default_rng(seed)
    for _ in range(20):
        x0, x1 = sorted(rng.integers(-width // 4, width + width // 4, 2))
        y0, y1 = sorted(rng.integers(-height // 4, height + height // 4, 2))
        kind = rng.integers(3)
        if kind == 0:
            draw.line((x0, y0, x1, y1), fill=1, width=int(rng.integers(1, 6)))
        elif kind == 1:
            draw.ellipse((x0, y0, x1, y1), outline=1, width=int(rng.integers(1, 4)))
        else:
            draw.rectangle((x0, y0, x1, y1), fill=int(rng.integers(2)))
    return numpy.asarray(image, numpy.uint8)


def noise(width, height, seed=2, density=0.5):
    rng = numpy.random.default_rng(seed)
    return (rng.random((height, width)) < density).astype(numpy.uint8)


def halftone(width, height, seed=3):
    """Ordered dither of a smooth gradient with some noise: many short runs."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width]
    level = (x / max(width, 1) + y / max(height, 1)) / 2
    level = level + rng.normal(0, 0.05, level.shape)
    bayer = numpy.array([[0, 8, 2, 10], [12, 4, 14, 6],
                         [3, 11, 1, 9], [15, 7, 13, 5]]) / 16
    return (level > bayer[y % 4, x % 4]).astype(numpy.uint8)


def edges(width, height, seed=4):
    """Single black pixels at the row ends and a few in between."""
    page = numpy.zeros((height, width), numpy.uint8)
    rng = numpy.random.default_rng(seed)
    page[::2, 0] = 1
    page[::3, -1] = 1
    page[1::4, width // 2] = 1
    for y in range(0, height, 5):
        page[y, rng.integers(width)] ^= 1
    return page


PAGES = {
    'text': text_page,
    'lineart': line_art,
    'noise': noise,
    'halftone': halftone,
    'edges': edges,
    'white': lambda w, h: numpy.zeros((h, w), numpy.uint8),
    'black': lambda w, h: numpy.ones((h, w), numpy.uint8),
}

# (scheme, TIFF compression, t4options) of every coding that libtiff writes.
CODINGS = {
    'rle': ('rle', 2, 0),
    'g3': ('fax3', 3, 0),
    'g3fill': ('fax3', 3, G3_FILL),
    'g3_2d': ('fax3', 3, G3_2D),
    'g3_2dfill': ('fax3', 3, G3_2D | G3_FILL),
    'g4': ('fax4', 4, 0),
}


# Ghostscript's /CCITTFaxEncode and /CCITTFaxDecode filters, which implement
# PDF's CCITTFax parameters independently of libtiff. One gs process runs a
# whole batch of jobs; a job that fails in gs leaves what it wrote so far.

def _ps_string(path):
    return '(' + path.replace('\\', '\\\\').replace('(', '\\(').replace(')', '\\)') + ')'


def ghostscript_filter(jobs, decode):
    """jobs: list of (input bytes, parameter dict text like '/K -1 /Columns 8').
    Returns the filter's output for each job (bytes; data packed MSB first,
    1 bits white, as BlackIs1 false has it)."""
    filt = '/CCITTFaxDecode' if decode else '/CCITTFaxEncode'
    with tempfile.TemporaryDirectory() as tmp:
        lines = ['/buf 65536 string def']
        for i, (data, params) in enumerate(jobs):
            src, dst = os.path.join(tmp, f'i{i}'), os.path.join(tmp, f'o{i}')
            with open(src, 'wb') as f:
                f.write(data)
            if decode:
                body = (f'/f inf << {params} >> {filt} filter def '
                        '{ f buf readstring exch outf exch writestring not { exit } if } loop '
                        'f closefile')
            else:
                body = (f'/f outf << {params} >> {filt} filter def '
                        '{ inf buf readstring exch f exch writestring not { exit } if } loop '
                        'f closefile')
            lines.append(f'/inf {_ps_string(src)} (r) file def '
                         f'/outf {_ps_string(dst)} (w) file def '
                         f'{{ {body} }} stopped {{ clear }} if '
                         'outf closefile inf closefile')
        program = os.path.join(tmp, 'jobs.ps')
        with open(program, 'w') as f:
            f.write('\n'.join(lines) + '\n')
        subprocess.run(['gs', '-q', '-dNOSAFER', '-dBATCH', '-dNODISPLAY', program],
                       check=True, capture_output=True)
        results = []
        for i in range(len(jobs)):
            with open(os.path.join(tmp, f'o{i}'), 'rb') as f:
                results.append(f.read())
    return results


def pdf_params(k, columns, rows, endofline, encodedbytealign, endofblock):
    def b(v):
        return 'true' if v else 'false'
    return (f'/K {k} /Columns {columns} /Rows {rows} /EndOfLine {b(endofline)} '
            f'/EncodedByteAlign {b(encodedbytealign)} /EndOfBlock {b(endofblock)}')


def pack_white_ones(page):
    """page (1 black) as gs filters take it: rows packed MSB first, 1 white."""
    return numpy.packbits(1 - numpy.asarray(page, numpy.uint8), axis=1).tobytes()


def unpack_white_ones(data, width):
    rowbytes = (width + 7) // 8
    bits = numpy.unpackbits(numpy.frombuffer(data, numpy.uint8))
    bits = bits[:len(bits) // (rowbytes * 8) * rowbytes * 8]
    return (1 - bits.reshape(-1, rowbytes * 8)[:, :width]).astype(numpy.uint8)
