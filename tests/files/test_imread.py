"""imread and iminfo against libtiff's own decoding of the same files."""

import ctypes
import io
import os
import shutil
import struct
import subprocess
import sys
import zlib

import numpy
import pytest

from support import build as buildtools, htj2k as htj2k_tools, lzw, tiff as tiff_support
from vexlora import iminfo, imread
from vexlora.io.tiffwrite import write_tiff

lib = tiff_support.libtiff()

# The reference is libtiff 4.7.2; older libtiff (Debian 12 has 4.5.0) undoes
# PixarLog's differencing wrongly for one sample per pixel (libtiff issue 789)
# and decodes big-endian files with the floating point predictor differently.
lib.lib.TIFFGetVersion.restype = ctypes.c_char_p
LIBTIFF = lib.lib.TIFFGetVersion().decode().split('Version ')[1].split()[0]
OLD_LIBTIFF = tuple(map(int, LIBTIFF.split('.'))) < (4, 7, 2)


def skip_for_old_libtiff(what):
    if OLD_LIBTIFF:
        pytest.skip(f'libtiff {LIBTIFF} is no reference for {what} (4.7.2 is)')


def sample_image(shape, dtype, seed=0):
    """Smooth gradients with noise, so predictors and codecs have work."""
    rng = numpy.random.default_rng(seed)
    height, width = shape[:2]
    y, x = numpy.mgrid[0:height, 0:width]
    base = (numpy.sin(x / 7.0) + numpy.cos(y / 5.0) + 2) / 4
    if len(shape) == 3:
        base = base[..., None] * numpy.linspace(0.5, 1, shape[2])
    base = base + rng.random(shape) * 0.05
    dtype = numpy.dtype(dtype)
    if dtype.kind == 'f':
        return (base * 3 - 1).astype(dtype)
    return (base * 0.95 * numpy.iinfo(dtype).max).astype(dtype)


def text_page(height, width, seed=0):
    """A bilevel page of black (1) blocks and noise, like text and halftone."""
    rng = numpy.random.default_rng(seed)
    page = numpy.zeros((height, width), numpy.uint8)
    for _ in range(max(1, height * width // 400)):
        y, x = rng.integers(0, height), rng.integers(0, width)
        page[y:y + rng.integers(1, 6), x:x + rng.integers(1, 9)] = 1
    page[height // 2:, : width // 3] |= (rng.random((height - height // 2, width // 3)) < 0.3)
    return page


LAYOUTS = {
    'strips': dict(rowsperstrip=8),
    'one-strip': dict(),
    'planar-strips': dict(planar=True, rowsperstrip=7),
    'tiles': dict(tile=(16, 16)),
    'planar-tiles': dict(planar=True, tile=(32, 16)),
    'big-endian': dict(mode='wb', rowsperstrip=5),
    'bigtiff': dict(mode='w8', tile=(16, 32)),
    'bigtiff-big-endian': dict(mode='w8b', planar=True, rowsperstrip=9),
}

CASES = []
for _compression in (1, 5, 8, 32773, 32946, 50000):
    for _dtype in ('uint8', 'uint16', 'float32'):
        # libtiff has no predictor for uncompressed data and PackBits
        _predictors = ([1] if _compression in (1, 32773)
                       else [1, 3 if _dtype == 'float32' else 2])
        for _predictor in _predictors:
            CASES.append((_compression, _dtype, _predictor))


@pytest.mark.parametrize('layout', list(LAYOUTS))
@pytest.mark.parametrize('compression,dtype,predictor', CASES)
def test_samples_like_libtiff(tmp_path, layout, compression, dtype, predictor):
    if predictor == 3 and 'big-endian' in layout:
        skip_for_old_libtiff('the floating point predictor in big-endian files')
    image = sample_image((37, 45, 3), dtype)
    path = tmp_path / 'x.tif'
    kwargs = LAYOUTS[layout]
    lib.write(path, image, compression=compression, predictor=predictor, **kwargs)
    reference = lib.read(path, image.shape, image.dtype, planar=kwargs.get('planar', False))
    result = imread(path, numthreads=2)
    assert result.dtype == image.dtype and result.shape == image.shape
    numpy.testing.assert_array_equal(result, reference)
    numpy.testing.assert_array_equal(result, image)


@pytest.mark.parametrize('shape', [(1, 1), (19, 3), (5, 40, 2), (33, 17, 4)])
def test_odd_shapes(tmp_path, shape):
    image = sample_image(shape, 'uint16', seed=3)
    lib.write(tmp_path / 'x.tif', image, compression=8, predictor=2, rowsperstrip=4)
    numpy.testing.assert_array_equal(imread(tmp_path / 'x.tif'), image)


@pytest.mark.parametrize('fillorder', [1, 2])
@pytest.mark.parametrize('photometric', [0, 1])
@pytest.mark.parametrize('compression,t4options', [
    (1, 0), (2, 0), (3, 0), (3, 1), (3, 4), (3, 5), (4, 0), (5, 0), (8, 0), (32773, 0),
    (50000, 0)])
def test_bilevel_like_libtiff(tmp_path, compression, t4options, photometric, fillorder):
    page = text_page(61, 97)
    path = tmp_path / 'x.tif'
    lib.write(path, page, compression=compression, faxoptions=t4options, fillorder=fillorder,
              photometric=photometric, rowsperstrip=16, bilevel=True)
    result = imread(path)
    reference = lib.read(path, page.shape, numpy.uint8, bilevel=True)
    assert result.dtype == numpy.uint8
    numpy.testing.assert_array_equal(result, reference)
    # sample values as stored: the page's 1s are what it wrote, whatever the
    # photometric interpretation says they look like
    numpy.testing.assert_array_equal(result, page)
    info = iminfo(path)[0]
    assert info['photometric'] == ('miniswhite', 'minisblack')[photometric]
    assert info['fillorder'] == fillorder


@pytest.mark.parametrize('dtype', [None, 'uint8', 'uint16', 'float32'])
@pytest.mark.parametrize('layout', ['strips', 'planar-strips', 'big-endian'])
@pytest.mark.parametrize('written', ['uint8', 'uint16', 'float32'])
def test_pixarlog_like_libtiff(tmp_path, written, layout, dtype):
    if layout == 'planar-strips':
        skip_for_old_libtiff('PixarLog with one sample per pixel')
    image = sample_image((40, 50, 3), written)
    if written == 'float32':
        image = numpy.clip(image, 0, 1)
    path = tmp_path / 'x.tif'
    kwargs = dict(LAYOUTS[layout])
    lib.write(path, image, compression=32909,
              pixarlogfmt=tiff_support.PIXARLOG_DATAFMT[image.dtype], **kwargs)
    # libtiff rewrites BitsPerSample to 8 when it closes a PixarLog file
    assert iminfo(path)[0]['dtype'] == numpy.uint8
    result = imread(path, dtype=dtype)
    want = numpy.dtype(dtype or 'uint8')
    assert result.dtype == want
    reference = lib.read(path, image.shape, want, planar=kwargs.get('planar', False),
                         pixarlogfmt=tiff_support.PIXARLOG_DATAFMT[want])
    numpy.testing.assert_array_equal(result, reference)


def test_pixarlog_written_by_us_keeps_its_format(tmp_path):
    image = sample_image((70, 30, 3), 'uint16')
    buf = io.BytesIO()
    write_tiff(buf, [image], compression='pixarlog', rowsperstrip=16)
    path = tmp_path / 'x.tif'
    path.write_bytes(buf.getvalue())
    result = imread(path)
    assert result.dtype == numpy.uint16
    reference = lib.read(path, image.shape, numpy.uint16, pixarlogfmt=4)
    numpy.testing.assert_array_equal(result, reference)
    assert numpy.abs(result.astype(int) - image).max() <= image.max() * 0.01


def test_multipage(tmp_path):
    path = tmp_path / 'x.tif'
    pages = [text_page(30, 40, seed=1), sample_image((20, 10, 3), 'uint8'),
             sample_image((12, 14), 'float32')]
    lib.write(path, pages[0], compression=4, bilevel=True)
    lib.write(path, pages[1], mode='a', compression=8, predictor=2, rowsperstrip=3)
    lib.write(path, pages[2], mode='a', compression=50000, predictor=3, tile=(16, 16))
    info = iminfo(path)
    assert [i['compression'] for i in info] == ['ccittfax4', 'deflate', 'zstd']
    assert [i['shape'] for i in info] == [p.shape for p in pages]
    assert info[2]['tile'] == (16, 16) and info[1]['rowsperstrip'] == 3
    for i, page in enumerate(pages):
        numpy.testing.assert_array_equal(imread(path, page=i), page)
    with pytest.raises(IndexError):
        imread(path, page=3)


@pytest.mark.parametrize('kind', ['path', 'str', 'bytes', 'bytearray', 'file'])
def test_inputs(tmp_path, kind):
    image = sample_image((9, 11), 'uint16')
    path = tmp_path / 'x.tif'
    lib.write(path, image, compression=8)
    data = path.read_bytes()
    source = {'path': path, 'str': str(path), 'bytes': data, 'bytearray': bytearray(data),
              'file': io.BytesIO(data)}[kind]
    numpy.testing.assert_array_equal(imread(source), image)


def test_out_and_dtype_arguments(tmp_path):
    image = sample_image((30, 20, 3), 'uint16')
    path = tmp_path / 'x.tif'
    lib.write(path, image, compression=8, planar=True, rowsperstrip=4)
    out = numpy.zeros(image.shape, image.dtype)
    assert imread(path, out=out) is out
    numpy.testing.assert_array_equal(out, image)
    with pytest.raises(ValueError, match='out has shape'):
        imread(path, out=numpy.zeros((30, 20), numpy.uint16))
    with pytest.raises(ValueError, match='dtype=uint8'):
        imread(path, dtype='uint8')
    with pytest.raises(ValueError, match='numthreads=-1 < 0'):
        imread(path, numthreads=-1)


def test_many_strips_on_threads_match_one_thread(tmp_path):
    image = sample_image((512, 300, 3), 'uint16')
    path = tmp_path / 'x.tif'
    lib.write(path, image, compression=32909, pixarlogfmt=4, rowsperstrip=8)
    one = imread(path, dtype='uint16', numthreads=1)
    numpy.testing.assert_array_equal(imread(path, dtype='uint16', numthreads=4), one)


@pytest.mark.parametrize('numthreads,passed', [(None, 0), (0, 0), (1, 1), (3, 3)])
def test_numthreads_none_and_zero_mean_all_cores(tmp_path, monkeypatch, numthreads, passed):
    # the page's one call of the decoder gets 0 (all cores) for None, as for 0
    from vexlora.io import tiff
    image = sample_image((300, 400, 3), 'uint16')
    path = tmp_path / 'x.tif'
    lib.write(path, image, compression=8, rowsperstrip=16)
    calls = []
    decode = tiff.decode_segments

    def spy(*args, **kwargs):
        calls.append(kwargs['numthreads'])
        return decode(*args, **kwargs)

    monkeypatch.setattr(tiff, 'decode_segments', spy)
    numpy.testing.assert_array_equal(imread(path, numthreads=numthreads), image)
    assert calls == [passed]


@pytest.mark.parametrize('numthreads', [-1, -5])
def test_negative_numthreads_as_the_codecs_refuse_it(numthreads):
    # the same ValueError as every codec function, on a page too small for threads
    import vexlora
    with pytest.raises(ValueError) as codec_error:
        vexlora.zstd1_encode(b'abc', numthreads=numthreads)
    with pytest.raises(ValueError, match=f'^numthreads={numthreads} < 0$') as error:
        imread(tiff_with(), numthreads=numthreads)
    assert str(error.value) == str(codec_error.value)


# (plane, row, col, rows, cols) of each strip or tile of a 20 x 30 page of
# 2 samples: edge tiles keep their full size, the last strip holds the rows left
SEGMENTS = {
    'strips': (dict(rowsperstrip=8),
               [(0, 0, 0, 8, 30), (0, 8, 0, 8, 30), (0, 16, 0, 4, 30)]),
    'tiles': (dict(tile=(16, 16)),
              [(0, 0, 0, 16, 16), (0, 0, 16, 16, 16), (0, 16, 0, 16, 16), (0, 16, 16, 16, 16)]),
    'planar-strips': (dict(planar=True, rowsperstrip=12),
                      [(0, 0, 0, 12, 30), (0, 12, 0, 8, 30), (1, 0, 0, 12, 30),
                       (1, 12, 0, 8, 30)]),
    'planar-tiles': (dict(planar=True, tile=(32, 16)),
                     [(0, 0, 0, 16, 32), (0, 16, 0, 16, 32), (1, 0, 0, 16, 32),
                      (1, 16, 0, 16, 32)]),
}


@pytest.mark.parametrize('layout', list(SEGMENTS))
def test_segments_of_a_page(tmp_path, layout):
    from vexlora.io.sources import open_source
    from vexlora.io.tiff import Tiff
    kwargs, want = SEGMENTS[layout]
    image = sample_image((20, 30, 2), 'uint8')
    path = tmp_path / 'x.tif'
    lib.write(path, image, compression=8, **kwargs)
    with open_source(path) as source:
        segments = Tiff(source).page(0).layout().segments()
    assert segments.dtype == numpy.int64 and segments.flags.c_contiguous
    numpy.testing.assert_array_equal(segments[:, 2:], want)
    data = path.read_bytes()
    entries = array_tags(data)
    tags = (324, 325) if 'tile' in kwargs else (273, 279)
    for column, tag in enumerate(tags):
        fmt, where = entries[tag]
        numpy.testing.assert_array_equal(segments[:, column], struct.unpack(fmt, data[where]))
    numpy.testing.assert_array_equal(imread(path), image)


def test_reading_a_tiff_loads_only_its_codec(tmp_path):
    # Deflate with the horizontal predictor: no PixarLog, fax or HTJ2K module
    path = tmp_path / 'x.tif'
    lib.write(path, sample_image((20, 30, 3), 'uint16'), compression=8, predictor=2)
    code = ('import sys, vexlora; vexlora.imread(sys.argv[1]); '
            'print(" ".join(m for m in sys.modules if m.startswith("vexlora._")))')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, '-c', code, path], capture_output=True, text=True,
                         env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    loaded = set(run.stdout.split())
    assert not loaded & {'vexlora._filmcurve', 'vexlora._faxbits', 'vexlora._wavelet'}, loaded


@pytest.mark.parametrize('kwargs', [
    dict(compression=8, predictor=2, tile=(48, 64), dtype='uint16', samples=3),
    dict(compression=50000, predictor=2, tile=(32, 32), dtype='uint8', samples=4,
         mode='wb'),
    dict(compression=8, predictor=2, rowsperstrip=5, dtype='uint32', samples=1),
    dict(compression=32946, predictor=2, planar=True, tile=(64, 48), dtype='uint8',
         samples=3),
    dict(compression=4, bilevel=True, rowsperstrip=7, dtype='uint8', samples=1),
])
@pytest.mark.parametrize('numthreads', [1, 3])
def test_pages_on_threads_like_libtiff(tmp_path, kwargs, numthreads):
    # pages of over 256 KiB: the sizes at which several threads decode
    kwargs = dict(kwargs)
    dtype, samples = kwargs.pop('dtype'), kwargs.pop('samples')
    shape = (300, 1000) if samples == 1 else (300, 400, samples)
    if kwargs.get('bilevel'):
        image = text_page(1000, 2100)
    else:
        image = sample_image(shape, dtype, seed=samples)
    path = tmp_path / 'x.tif'
    lib.write(path, image, **kwargs)
    reference = lib.read(path, image.shape, image.dtype, planar=kwargs.get('planar', False),
                         bilevel=kwargs.get('bilevel', False))
    numpy.testing.assert_array_equal(reference, image)
    out = numpy.full(image.shape, 7, image.dtype)  # none of it may survive
    numpy.testing.assert_array_equal(imread(path, numthreads=numthreads, out=out), image)
    numpy.testing.assert_array_equal(imread(path.read_bytes(), numthreads=numthreads), image)


@pytest.mark.parametrize('dtype', ['uint8', 'uint16', 'uint32', 'uint64'])
@pytest.mark.parametrize('samples', [1, 2, 3, 4, 5])
@pytest.mark.parametrize('into', ['in-place', 'cropped'])
def test_horizontal_predictor_undone(dtype, samples, into):
    from vexlora._engine import decode_segments
    rng = numpy.random.default_rng(samples)
    info = numpy.iinfo(dtype)
    src = rng.integers(0, info.max, (9, 11, samples), dtype, endpoint=True)
    if into == 'in-place':  # a strip of whole rows decodes in its place
        page = numpy.zeros((9, 11, samples), dtype)
        segment = [0, src.nbytes, 0, 0, 0, 9, 11]
        want = numpy.cumsum(src, axis=1, dtype=dtype)
    else:  # a tile at the page's edge: fewer rows and columns are kept
        page = numpy.zeros((10, 13, samples), dtype)
        segment = [0, src.nbytes, 0, 3, 5, 9, 11]
        want = numpy.zeros_like(page)
        want[3:10, 5:13] = numpy.cumsum(src[:7, :8], axis=1, dtype=dtype)
    decode_segments(src.tobytes(), numpy.array([segment], numpy.int64), page, codec='none',
                    bitspersample=8 * src.itemsize, predictor=2)
    numpy.testing.assert_array_equal(page, want)


@pytest.mark.parametrize('segments,out,keywords,message', [
    ([[0, 6, 0, 0, 0, 2, 3]], numpy.zeros((2, 3), 'u1'), {'codec': 'jbig'}, 'not a segment codec'),
    ([[0, 7, 0, 0, 0, 2, 3]], numpy.zeros((2, 3), 'u1'), {}, 'outside the source'),
    ([[-1, 6, 0, 0, 0, 2, 3]], numpy.zeros((2, 3), 'u1'), {}, 'outside the source'),
    ([[0, 6, 0, 2, 0, 2, 3]], numpy.zeros((2, 3), 'u1'), {}, 'starts outside the output'),
    ([[0, 6, 0, 0, 0, 0, 3]], numpy.zeros((2, 3), 'u1'), {}, 'block is empty'),
    ([[0, 6, 1, 0, 0, 2, 3]], numpy.zeros((2, 3), 'u1'), {}, 'plane'),
    ([[0, 6, 0, 0, 0, 2, 3]], numpy.zeros((2, 3), 'u2'), {}, 'itemsize'),
    ([[0, 6, 0, 0, 0, 2, 3]], numpy.zeros((2, 3), 'u1'), {'predictor': 3}, 'floating-point'),
    ([[0, 6, 0, 0, 0, 2, 3]], numpy.zeros((2, 3), 'u1'), {'byteorder': '='}, 'byteorder'),
    ([[0, 6, 0, 0, 0, 2]], numpy.zeros((2, 3), 'u1'), {}, 'shape \\(n, 7\\)'),
    ([[0, 6, 0, 0, 0, 2, 3]], numpy.zeros((2, 6), 'u1')[:, ::2], {}, 'C-contiguous'),
])
def test_decode_segments_refuses(segments, out, keywords, message):
    from vexlora._engine import decode_segments
    keywords = {'codec': 'none', 'bitspersample': 8, **keywords}
    with pytest.raises(ValueError, match=message):
        decode_segments(bytes(6), numpy.array(segments, numpy.int64), out, **keywords)


# --- JPEG 2000 -----------------------------------------------------------------

def jp2_box(kind, payload):
    return struct.pack('>I4s', 8 + len(payload), kind) + payload


@pytest.mark.skipif(htj2k_tools.OJPH_COMPRESS is None, reason='ojph_compress missing')
@pytest.mark.parametrize('shape,dtype', [((40, 50, 3), 'uint8'), ((33, 21), 'uint16')])
def test_htj2k_from_ojph_compress(tmp_path, shape, dtype):
    buildtools.import_module('_wavelet')  # skips when the build left it out
    image = sample_image(shape, dtype)
    htj2k_tools.write_pnm(tmp_path / ('x.ppm' if len(shape) == 3 else 'x.pgm'), image)
    source = tmp_path / ('x.ppm' if len(shape) == 3 else 'x.pgm')
    for ext in ('j2c', 'jph'):
        target = tmp_path / f'x.{ext}'
        htj2k_tools.run('ojph_compress', '-i', source, '-o', target, '-reversible', 'true')
        numpy.testing.assert_array_equal(imread(target), image)
        info = iminfo(target)
        assert len(info) == 1 and info[0]['shape'] == shape
        assert info[0]['compression'] == 'htj2k' and info[0]['reversible'] is True
    # the same codestream inside JP2 boxes (signature, file type, header, jp2c)
    codestream = (tmp_path / 'x.j2c').read_bytes()
    boxed = (b'\x00\x00\x00\x0cjP  \r\n\x87\n' + jp2_box(b'ftyp', b'jph \0\0\0\0jph ')
             + jp2_box(b'jp2h', jp2_box(b'ihdr', bytes(14))) + jp2_box(b'jp2c', codestream))
    numpy.testing.assert_array_equal(imread(boxed), image)
    assert iminfo(boxed)[0]['format'] == 'jph'
    with pytest.raises(IndexError):
        imread(boxed, page=1)


def test_jpeg2000_without_codestream_box():
    buildtools.import_module('_wavelet')  # skips when the build left it out
    data = b'\x00\x00\x00\x0cjP  \r\n\x87\n' + jp2_box(b'ftyp', b'jph \0\0\0\0jph ')
    with pytest.raises(ValueError, match='no codestream box'):
        imread(data)


# --- Malformed files -------------------------------------------------------------

def tiff_with(tags=(), *, data=b'\0' * 64, width=8, height=8, bps=8, compression=1,
              order='<'):
    """A classic TIFF with one strip, and tags overriding or adding entries."""
    entries = {256: (4, [width]), 257: (4, [height]), 258: (3, [bps]),
               259: (3, [compression]), 262: (3, [1]), 273: (4, [8]),
               277: (3, [1]), 278: (4, [height]), 279: (4, [len(data)])}
    entries.update(dict(tags))
    ifd = 8 + len(data)
    out = bytearray((b'II' if order == '<' else b'MM') + struct.pack(order + 'HI', 42, ifd))
    out += data
    out += struct.pack(order + 'H', len(entries))
    extra = bytearray()
    extra_at = ifd + 2 + 12 * len(entries) + 4
    for tag in sorted(entries):
        kind, values = entries[tag]
        fmt = {3: 'H', 4: 'I', 11: 'f', 12: 'd', 16: 'Q'}[kind]
        raw = struct.pack(order + fmt * len(values), *values)
        if len(raw) <= 4:
            out += struct.pack(order + 'HHI', tag, kind, len(values)) + raw.ljust(4, b'\0')
        else:
            out += struct.pack(order + 'HHII', tag, kind, len(values), extra_at + len(extra))
            extra += raw
    out += struct.pack(order + 'I', 0) + extra
    return bytes(out)


def test_handmade_tiff_reads():
    data = bytes(range(64))
    numpy.testing.assert_array_equal(imread(tiff_with(data=data)),
                                     numpy.arange(64, dtype=numpy.uint8).reshape(8, 8))


MALFORMED = [
    (b'', 'not a TIFF'),
    (b'GIF89a', 'not a TIFF'),
    (b'II*\0', 'truncated'),
    (b'II+\0\x04\0\0\0\x10\0\0\0\0\0\0\0', 'offset size 4'),
    (b'II*\0\xff\xff\0\0', 'past the end'),
    (tiff_with({273: (4, [4000])}), r'StripOffsets\[0\]=4000'),
    (tiff_with({279: (4, [10**6])}), 'past the end'),
    # an offset whose sum with its byte count passes 2**63
    (tiff_with({273: (16, [2**63 - 8])}),
     r'StripOffsets\[0\]=9223372036854775800 with StripByteCounts\[0\]=64 runs past'),
    # integer tags stored as floats: NaN and infinity are no dimension
    (tiff_with({256: (11, [float('inf')])}), 'TIFF tag 256 has the value inf, not an integer'),
    (tiff_with({258: (12, [8.0, float('nan')]), 277: (3, [2])}),
     'TIFF tag 258 has the value nan, not an integer'),
    (tiff_with({279: (11, [float('nan')])}), 'TIFF tag 279 has the value nan, not an integer'),
    (tiff_with({273: (4, [8, 9])}, height=16), None),
    (tiff_with({278: (4, [4])}), 'StripOffsets has 1 values, 2 needed'),
    (tiff_with({256: (4, [0])}), 'ImageWidth=0'),
    (tiff_with(width=1 << 20, height=1 << 20), 'cannot come from'),
    (tiff_with({259: (3, [9])}), 'Compression=9'),
    (tiff_with({258: (3, [33])}), 'BitsPerSample=33'),
    (tiff_with({258: (3, [8, 16]), 277: (3, [2])}), r'BitsPerSample=\(8, 16\)'),
    (tiff_with({339: (3, [3])}), 'BitsPerSample=8 is not supported'),
    (tiff_with({317: (3, [3])}, compression=8, data=zlib.compress(bytes(64))), 'Predictor=3'),
    (tiff_with({317: (3, [7])}, compression=8), 'Predictor=7'),
    (tiff_with({284: (3, [3])}), 'PlanarConfiguration=3'),
    (tiff_with({266: (3, [3])}), 'FillOrder=3'),
    (tiff_with({258: (3, [16])}, compression=4), 'needs BitsPerSample=1'),
    # 16 rows of 2**27 blank pixels take 2 bytes of Group 4: refused by the
    # pixels each stored bit can give, whatever the width declared
    (tiff_with(data=b'\xff\xff', width=1 << 27, height=16, bps=1, compression=4),
     r'\(2147483648 bytes\) cannot come from 2 bytes of ccittfax4 data'),
    (tiff_with(compression=8), 'Deflate data'),
    (tiff_with({}, data=b'\0' * 10), '10 bytes of uncompressed data, 64 needed'),
]


@pytest.mark.parametrize('data,message', MALFORMED, ids=[str(m) for _, m in MALFORMED])
def test_malformed(data, message):
    if message is None:  # 2 strips needed, the second past the data: read
        with pytest.raises(ValueError):
            imread(data)
        return
    with pytest.raises(ValueError, match=message):
        imread(data)


@pytest.mark.parametrize('data,message', [m for m in MALFORMED if m[1] and len(m[0])],
                         ids=[str(m) for d, m in MALFORMED if m and len(d)])
def test_malformed_files_on_disk(tmp_path, data, message):
    # paths are read piece by piece, not whole: the same checks must hold
    path = tmp_path / 'x.tif'
    path.write_bytes(data)
    with pytest.raises(ValueError, match=message):
        imread(path)


@pytest.mark.parametrize('compression, data', [
    (1, bytes(range(64))), (32773, b'\x3f' + bytes(range(64)))])
def test_predictor_tag_ignored_without_compression_that_has_one(compression, data):
    # as libtiff reads them: uncompressed and PackBits samples as stored
    page = imread(tiff_with({317: (3, [2])}, compression=compression, data=data))
    numpy.testing.assert_array_equal(page, numpy.arange(64, dtype=numpy.uint8).reshape(8, 8))


def test_integer_tags_stored_as_floats_read():
    data = bytes(range(64))
    numpy.testing.assert_array_equal(
        imread(tiff_with({256: (11, [8.0]), 278: (12, [8.9])}, data=data)),
        numpy.arange(64, dtype=numpy.uint8).reshape(8, 8))


@pytest.mark.parametrize('data,page,error,message', [
    (tiff_with(), -1, IndexError, r'^page=-1 out of range$'),
    (tiff_with(), 1, IndexError, r'^page=1 out of range: the file has 1 page\(s\)$'),
    (tiff_with(), 2**70, IndexError, r'^page=1180591620717411303424 out of range: the file '),
    # the file's own fault first, whatever page is asked
    (b'GIF89a', -1, ValueError, 'not a TIFF or JPEG 2000 file'),
    (tiff_with(), '0', TypeError, 'cannot be interpreted as an integer'),
], ids=['negative', 'past-the-end', 'past-2**63', 'not-tiff', 'str'])
def test_page_out_of_range(tmp_path, data, page, error, message):
    path = tmp_path / 'x.tif'
    path.write_bytes(data)
    for source in (data, path):
        with pytest.raises(error, match=message):
            imread(source, page=page)


@pytest.mark.parametrize('offset,size', [(0, 12), (4090, 12), (4096, 10), (8000, 500),
                                         (100, 5000), (10000, 100), (9990, 100)])
def test_file_source_reads_as_slicing(tmp_path, offset, size):
    """Reads through the aligned blocks, across them, larger than one and
    at the end of the file give what slicing the bytes gives."""
    from vexlora.io.sources import open_source
    data = numpy.random.default_rng(0).integers(0, 256, 10050, numpy.uint8).tobytes()
    path = tmp_path / 'x.bin'
    path.write_bytes(data)
    with open_source(path) as source:
        for at in (offset, 0, offset):  # a fresh block, then one kept
            assert bytes(source.read(at, size)) == data[at:at + size]


def test_directory_loop():
    data = bytearray(tiff_with())
    ifd = struct.unpack('<I', data[4:8])[0]
    count = struct.unpack('<H', data[ifd:ifd + 2])[0]
    data[ifd + 2 + 12 * count:ifd + 6 + 12 * count] = struct.pack('<I', ifd)
    with pytest.raises(ValueError, match='loop'):
        iminfo(bytes(data))
    # the first page still reads
    assert imread(bytes(data)).shape == (8, 8)


def test_missing_strips_are_zero():
    data = tiff_with({273: (4, [8, 8]), 279: (4, [32, 0]), 278: (4, [4])}, data=b'\x07' * 32)
    result = imread(data)
    assert (result[:4] == 7).all() and (result[4:] == 0).all()


def array_tags(data):
    """{tag: (struct format, slice of data)} of the first page of a
    little-endian classic TIFF whose values are SHORT or LONG arrays."""
    ifd = struct.unpack('<I', data[4:8])[0]
    entries = {}
    for i in range(struct.unpack('<H', data[ifd:ifd + 2])[0]):
        tag, kind, n, where = struct.unpack('<HHII', data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        fmt = f'<{n}' + {3: 'H', 4: 'I'}[kind]
        if struct.calcsize(fmt) > 4:
            entries[tag] = (fmt, slice(where, where + struct.calcsize(fmt)))
    return entries


@pytest.mark.parametrize('numthreads', [1, 3])
@pytest.mark.parametrize('layout', [dict(rowsperstrip=16), dict(tile=(16, 16)),
                                    dict(planar=True, rowsperstrip=16)])
def test_missing_and_short_chunks(tmp_path, layout, numthreads):
    # a missing chunk reads as zero; a short one fails, and reads as zero
    # where its data ends when resilient: also in an `out` that held
    # another page before, and in planar pages, which decode through a
    # buffer of their own
    image = sample_image((256, 256, 3), 'uint16')
    path = tmp_path / 'x.tif'
    lib.write(path, image, compression=8, **layout)
    tiled = 'tile' in layout
    offsets_tag, counts_tag = (324, 325) if tiled else (273, 279)
    data = bytearray(path.read_bytes())
    entries = array_tags(data)
    counts_fmt, counts_at = entries[counts_tag]
    counts = list(struct.unpack(counts_fmt, data[counts_at]))
    offsets = struct.unpack(entries[offsets_tag][0], data[entries[offsets_tag][1]])
    counts[1] = 0  # missing
    # a complete Deflate stream of fewer bytes than the chunk holds
    short = zlib.compress(b'\x05' * 100)
    data[offsets[2]:offsets[2] + len(short)] = short
    counts[2] = len(short)
    data[counts_at] = struct.pack(counts_fmt, *counts)
    want = image.copy()
    for index, fill in ((1, None), (2, b'\x05' * 100)):
        region = numpy.zeros(16 * 16 * 3 if tiled else 16 * 256 * 3, image.dtype)
        if fill:
            region.view(numpy.uint8)[:100] = numpy.frombuffer(fill, numpy.uint8)
        if layout.get('planar'):
            want[16 * index:16 * index + 16, :, 0] = region[:16 * 256].reshape(16, 256)
        elif tiled:
            want[:16, 16 * index:16 * index + 16] = region.reshape(16, 16, 3)
        else:
            want[16 * index:16 * index + 16] = region.reshape(16, 256, 3)
    name = 'tile' if tiled else 'strip'
    with pytest.raises(ValueError, match='deflate data ends after 100 of') as failure:
        imread(bytes(data), numthreads=numthreads)
    assert failure.value.__notes__ == [f'in {name} 2 of page 0']
    out = numpy.full(image.shape, 0x7777, image.dtype)
    for _ in range(2):
        numpy.testing.assert_array_equal(
            imread(bytes(data), numthreads=numthreads, out=out, resilient=True), want)
        numpy.testing.assert_array_equal(
            imread(bytes(data), numthreads=numthreads, resilient=True), want)


@pytest.mark.parametrize('compression', [4, 8, 32909])
def test_corrupt_strip_raises_codec_error(tmp_path, compression):
    page = text_page(64, 200)
    path = tmp_path / 'x.tif'
    if compression == 32909:
        lib.write(path, page * 200, compression=compression)
    else:
        lib.write(path, page, compression=compression, bilevel=compression != 8)
    data = bytearray(path.read_bytes())
    data[8:40] = b'\0' * 32
    with pytest.raises((ValueError, RuntimeError)):
        imread(bytes(data))


def _zlib_decompress(strip, shape):
    return zlib.decompressobj().decompress(strip)


def _ccittfax4_decode(strip, shape):
    import vexlora
    return vexlora.ccittfax4_decode(strip, shape[0], shape[1])


def _pixarlog_decode(strip, shape):
    import vexlora
    return vexlora.pixarlog_decode(strip, shape=shape, dtype='uint8')


@pytest.mark.parametrize('compression,decode', [
    (4, _ccittfax4_decode), (8, _zlib_decompress), (32909, _pixarlog_decode)])
def test_corrupt_strip_fails_as_its_codec_does(tmp_path, compression, decode):
    # The page's failure is the codec's own, type and words, on the same bytes.
    page = text_page(64, 200)
    path = tmp_path / 'x.tif'
    lib.write(path, page * (200 if compression == 32909 else 1), compression=compression,
              bilevel=compression == 4, rowsperstrip=8)
    data = bytearray(path.read_bytes())
    fmt, where = array_tags(data)[273]
    offset = struct.unpack(fmt, data[where])[0]
    data[offset:offset + 8] = bytes(8)
    fmt, where = array_tags(data)[279]
    strip = bytes(data[offset:offset + struct.unpack(fmt, data[where])[0]])
    with pytest.raises((ValueError, RuntimeError, zlib.error)) as codec:
        decode(strip, (8, page.shape[1]))
    with pytest.raises((ValueError, RuntimeError)) as page_error:
        imread(bytes(data))
    assert page_error.value.__notes__[-1] == 'in strip 0 of page 0'
    if compression == 8:
        assert str(page_error.value) == f'Deflate data: {codec.value}'
    else:
        assert type(page_error.value) is type(codec.value)
        assert str(page_error.value) == str(codec.value)


@pytest.mark.parametrize('numthreads', [1, 2, 5])
def test_lowest_failing_strip_is_reported_on_threads(tmp_path, numthreads):
    image = sample_image((1000, 300, 3), 'uint8')
    path = tmp_path / 'x.tif'
    lib.write(path, image, compression=8, rowsperstrip=10)
    data = bytearray(path.read_bytes())
    fmt, where = array_tags(data)[273]
    offsets = struct.unpack(fmt, data[where])
    for strip in (30, 31, 90):  # spoil their zlib headers
        data[offsets[strip]:offsets[strip] + 2] = b'\xff\xff'
    with pytest.raises(ValueError) as error:
        imread(bytes(data), numthreads=numthreads)
    assert error.value.__notes__ == ['in strip 30 of page 0']


@pytest.mark.skipif(shutil.which('tiffcp') is None, reason='tiffcp missing')
@pytest.mark.parametrize('codec', ['g3', 'g3:2d:fill', 'g4', 'zip', 'zstd', 'none'])
def test_tiffcp_multipage_fax(tmp_path, codec):
    pages = [text_page(80, 300, seed=s) for s in range(3)]
    source = tmp_path / 'in.tif'
    lib.write(source, pages[0], bilevel=True, rowsperstrip=80)
    for page in pages[1:]:
        lib.write(source, page, mode='a', bilevel=True, rowsperstrip=80)
    target = tmp_path / 'out.tif'
    subprocess.run(['tiffcp', '-c', codec, source, target], check=True, capture_output=True)
    assert len(iminfo(target)) == 3
    for i, page in enumerate(pages):
        numpy.testing.assert_array_equal(imread(target, page=i), page)


@pytest.mark.parametrize('compression', ['none', 'deflate'])
def test_pillow_reads_what_write_tiff_writes(tmp_path, compression):
    from PIL import Image
    page = text_page(50, 70).astype(bool)
    buf = io.BytesIO()
    write_tiff(buf, [page, ~page], compression=compression)
    buf.seek(0)
    with Image.open(buf) as im:
        assert im.n_frames == 2
        # MinIsWhite: black pixels (True here) show as 0
        numpy.testing.assert_array_equal(numpy.asarray(im.convert('L')) == 0, page)
    numpy.testing.assert_array_equal(imread(buf.getvalue(), page=1), ~page)


def test_big_endian_bigtiff_written_by_us(tmp_path):
    image = sample_image((21, 13, 3), 'float32')
    buf = io.BytesIO()
    write_tiff(buf, [image, image[:5]], compression='deflate', byteorder='>', bigtiff=True,
               rowsperstrip=4)
    path = tmp_path / 'x.tif'
    path.write_bytes(buf.getvalue())
    info = iminfo(path)
    assert info[0]['format'] == 'bigtiff' and info[0]['byteorder'] == '>'
    for i, want in enumerate([image, image[:5]]):
        numpy.testing.assert_array_equal(imread(path, page=i), want)
        numpy.testing.assert_array_equal(lib.read(path, want.shape, want.dtype, page=i), want)


FORKED_READER = """
import os, sys, numpy
from vexlora import imread
path = sys.argv[1]
first = imread(path, numthreads=2)  # decodes on threads
pid = os.fork()
if pid == 0:
    # the child has none of the parent's threads: it must not wait for them
    same = numpy.array_equal(imread(path, numthreads=2), first)
    os._exit(0 if same else 1)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.skipif(not hasattr(os, 'fork'), reason='no fork')
def test_threads_after_fork(tmp_path):
    path = tmp_path / 'x.tif'
    lib.write(path, sample_image((512, 300, 3), 'uint8'), compression=8, rowsperstrip=8)
    run = subprocess.run([sys.executable, '-W', 'ignore', '-c', FORKED_READER, path],
                         capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr.decode()


def test_no_file_handles_leak(tmp_path):
    path = tmp_path / 'x.tif'
    lib.write(path, sample_image((8, 8), 'uint8'))
    before = len(os.listdir('/proc/self/fd'))
    for _ in range(50):
        imread(path)
        iminfo(path)
    assert len(os.listdir('/proc/self/fd')) <= before + 1


def test_undefined_t4options_bits_are_ignored(tmp_path):
    page = text_page(40, 64)
    path = tmp_path / 'x.tif'
    lib.write(path, page, compression=3, faxoptions=1, bilevel=True)
    data = bytearray(path.read_bytes())
    ifd = struct.unpack('<I', data[4:8])[0]
    count = struct.unpack('<H', data[ifd:ifd + 2])[0]
    for i in range(count):
        pos = ifd + 2 + 12 * i
        if struct.unpack('<H', data[pos:pos + 2])[0] == 292:
            data[pos + 8:pos + 12] = struct.pack('<I', 0xFFFFFFF9)  # 2-D plus junk
    numpy.testing.assert_array_equal(imread(bytes(data)), page)


# --- Pages imread cannot decode, described ------------------------------------------

def mixed_pages(path):
    """A file of three pages by libtiff: Deflate, then bilevel JBIG in tiles
    (no decoder here), then Zstandard; returns the decodable pages."""
    pages = [sample_image((20, 30), 'uint8'), sample_image((40, 50), 'uint8', seed=1) > 127,
             sample_image((12, 14, 3), 'uint16', seed=2)]
    lib.write(path, pages[0], compression=8)
    lib.write(path, pages[1], mode='a', compression=9, tile=(16, 16), bilevel=True,
              photometric=1)
    lib.write(path, pages[2], mode='a', compression=50000, predictor=2, rowsperstrip=5)
    return {0: pages[0], 2: pages[2]}


def test_every_page_described_the_others_read(tmp_path):
    path = tmp_path / 'mixed.tif'
    decodable = mixed_pages(path)
    info = iminfo(path)
    assert [i['decodable'] for i in info] == [True, False, True]
    assert 'reason' not in info[0] and 'reason' not in info[2]
    # the pages around it are described as in a file of their own
    for page, image in decodable.items():
        alone = tmp_path / f'alone-{page}.tif'
        lib.write(alone, image, **({'compression': 8} if page == 0 else
                                   {'compression': 50000, 'predictor': 2, 'rowsperstrip': 5}))
        assert info[page] == dict(iminfo(alone)[0], page=page)
        numpy.testing.assert_array_equal(imread(path, page=page), image)
    jbig = info[1]
    assert {k: jbig[k] for k in ('page', 'shape', 'dtype', 'compression', 'photometric',
                                 'bitspersample', 'tile', 'chunks', 'planar')} == {
        'page': 1, 'shape': (40, 50), 'dtype': numpy.uint8, 'compression': 'jbig',
        'photometric': 'minisblack', 'bitspersample': 1, 'tile': (16, 16), 'chunks': 12,
        'planar': False}
    with pytest.raises(ValueError) as error:
        imread(path, page=1)
    assert jbig['reason'] == str(error.value) == 'Compression=9 is not supported'


ARRAY_TILES = {322: (3, [4]), 323: (3, [4]), 324: (4, [8] * 4), 325: (4, [16] * 4)}

UNDECODABLE = [
    (tiff_with(compression=6), {'compression': 'ojpeg', 'dtype': numpy.uint8,
                                'shape': (8, 8), 'rowsperstrip': 8, 'chunks': 1}),
    (tiff_with(compression=60000), {'compression': '60000', 'dtype': numpy.uint8}),
    (tiff_with(ARRAY_TILES, compression=34712),
     {'compression': 'jpeg2000', 'tile': (4, 4), 'chunks': 4}),
    # sample formats NumPy has no type for
    (tiff_with(bps=40), {'dtype': None, 'bitspersample': 40}),
    (tiff_with({339: (3, [5])}, bps=32), {'dtype': None, 'bitspersample': 32}),
    (tiff_with({258: (3, [8, 16]), 277: (3, [2])}),
     {'dtype': None, 'bitspersample': (8, 16), 'shape': (8, 8, 2)}),
    (tiff_with({339: (3, [6])}, bps=32), {'dtype': None, 'bitspersample': 32}),
    # malformed: described as far as the tags go
    (tiff_with({273: (4, [4000])}), {'compression': 'none', 'dtype': numpy.uint8,
                                     'chunks': 1, 'shape': (8, 8)}),
    (tiff_with({256: (11, [float('inf')])}), {'shape': None, 'chunks': None}),
    (tiff_with({278: (12, [float('nan')])}), {'rowsperstrip': None, 'chunks': None}),
    (tiff_with({259: (12, [float('nan')])}), {'compression': None}),
    (tiff_with({258: (3, [8] * 3), 277: (4, [1 << 30])}),
     {'shape': (8, 8, 1 << 30), 'bitspersample': 8}),
]


@pytest.mark.parametrize('data,expected', UNDECODABLE, ids=range(len(UNDECODABLE)))
def test_undecodable_page_described(data, expected):
    (info,) = iminfo(data)
    with pytest.raises(ValueError) as error:
        imread(data)
    assert info['decodable'] is False
    assert info['reason'] == str(error.value)
    assert {k: info[k] for k in expected} == expected
    assert info['page'] == 0 and info['format'] == 'tiff'


# --- LZW and PackBits, damaged and old-style -------------------------------------

def libtiff_reads(tmp_path, data, shape):
    """libtiff's pixels of a file, or None when it refuses them."""
    path = tmp_path / 'x.tif'
    path.write_bytes(data)
    try:
        return lib.read(path, shape, numpy.uint8)
    except AssertionError:
        return None


REVERSED_BITS = bytes(int(f'{i:08b}'[::-1], 2) for i in range(256))


@pytest.mark.parametrize('old_style', [False, True])
@pytest.mark.parametrize('fillorder', [1, 2])
@pytest.mark.parametrize('values,clear_at', [(16, 4094), (256, 4094), (256, 5119)])
def test_handmade_lzw_like_libtiff(tmp_path, old_style, fillorder, values, clear_at):
    """LZW that libtiff does not write: the old LSB-first form (libtiff cannot
    write it, but reads it), and tables that fill to 5119 codes before a
    clear; codes widen to 12 bits and tables clear in the strip."""
    image = numpy.random.default_rng(values).integers(0, values, (90, 110), numpy.uint8)
    sequence = lzw.codes(image.tobytes(), clear_at=clear_at)
    if clear_at > 4096:
        # codes of 4096 and above cannot be stored: the first one ends the
        # data (a code not yet in the table) for both readers
        sequence = [code & 4095 for code in sequence]
    data = lzw.pack(sequence, old_style=old_style)
    if fillorder == 2:
        data = data.translate(REVERSED_BITS)
    assert (data[0] == 0 and data[1] & 1) == (old_style and fillorder == 1)
    f = tiff_with({266: (3, [fillorder])}, data=data, width=110, height=90, compression=5)
    reference = libtiff_reads(tmp_path, f, image.shape)
    if reference is None:
        with pytest.raises(ValueError, match=r'LZW data: code \d+ at byte \d+ is not in the '
                                             r'table\n|lzw data ends after'):
            imread(f)
        assert clear_at > 4096
        return
    numpy.testing.assert_array_equal(reference, image)
    numpy.testing.assert_array_equal(imread(f), image)


A, B = 65, 66
# codes, width, old style, imread's message (None: the pixels libtiff reads)
DAMAGED_LZW = [
    ([256, A, B, 258, 257], 4, False, None),
    ([256, A, 258, 257], 3, False, None),  # a code used as it is defined
    ([256, 256, A, B, 257], 2, False, None),  # clears in a row
    ([256, A, B, 258, 257], 3, False, None),  # a string cut at the block's end
    ([256, A, B, 258], 4, False, None),  # no end code, none needed
    ([256, A, B, 258, 300, 301, 257], 4, False, None),  # codes after the block are not read
    ([256, A, 258, 257], 3, True, None),
    ([256] + [A] * 4862 + [257], 4862, False, None),  # a table of 5119 codes
    ([256, A, 259, 257], 3, False, r'^LZW data: code 259 at byte 2 is not in the table'),
    ([A, B, 257], 2, False, r'^LZW data: code 65 at byte 0 is not in the table'),
    ([256, 258, 257], 2, False, r'^LZW data: code 258 at byte 1 is not in the table'),
    ([256, A, 259, 257], 3, True, r'^LZW data: code 259 at byte 2 is not in the table'),
    ([256, 258, 257], 2, True, r'^LZW data: code 258 at byte 1 is not in the table'),
    ([256] + [A] * 4863 + [257], 4863, False, r'^LZW data: code 65 at byte 6942 is not in the '),
    ([256] + [A] * 4863 + [257], 4863, True, r'^LZW data: code 65 at byte 6942 is not in the '),
    ([256, A, B, 257], 4, False, r'^lzw data ends after 2 of 4 bytes of the block'),
    ([256, A, B, 258], 6, False, r'^lzw data ends after 4 of 6 bytes of the block'),
    ([256, A, B, 258], 6, True, r'^lzw data ends after 4 of 6 bytes of the block'),
    ([257], 1, False, r'^lzw data ends after 0 of 1 bytes of the block'),
]


@pytest.mark.parametrize('codes,width,old_style,message', DAMAGED_LZW)
def test_damaged_lzw_like_libtiff(tmp_path, codes, width, old_style, message):
    """libtiff fails exactly where imread does; where it reads, the same."""
    f = tiff_with(data=lzw.pack(codes, old_style=old_style), width=width, height=1,
                  compression=5)
    reference = libtiff_reads(tmp_path, f, (1, width))
    if message is None:
        assert reference is not None
        numpy.testing.assert_array_equal(imread(f), reference)
        return
    assert reference is None
    with pytest.raises(ValueError, match=message) as failure:
        imread(f)
    assert failure.value.__notes__ == ['in strip 0 of page 0']


# data, width, imread's message (None: the pixels libtiff reads)
PACKBITS = [
    (b'\x02ABC\xfeD', 6, None),
    (b'\x80\x02ABC\x80', 3, None),  # -128 is a byte to skip
    (b'\xfdA', 2, None),  # a run cut at the end of the block
    (b'\x03ABCD', 2, None),  # a literal run cut there
    (b'\x01AB\xffC', 3, None),  # a run cut to one byte
    (b'\x03AB', 4, r'^packbits data ends after 0 of 4 bytes of the block'),
    (b'\x01AB\xfd', 6, r'^packbits data ends after 2 of 6 bytes of the block'),
    (b'\x01AB', 3, r'^packbits data ends after 2 of 3 bytes of the block'),
    (b'\x80\x80', 1, r'^packbits data ends after 0 of 1 bytes of the block'),
]


@pytest.mark.parametrize('data,width,message', PACKBITS)
def test_packbits_like_libtiff(tmp_path, data, width, message):
    f = tiff_with(data=data, width=width, height=1, compression=32773)
    reference = libtiff_reads(tmp_path, f, (1, width))
    if message is None:
        assert reference is not None
        numpy.testing.assert_array_equal(imread(f), reference)
        return
    assert reference is None
    with pytest.raises(ValueError, match=message):
        imread(f)


# --- samples of any size: packed depths, float16, 24-bit floats, complex ------------

# (codec, tile, planar, byte order, fill order): each depth is read in each of these
DEPTH_LAYOUTS = [
    (1, None, False, '<', 1), (8, None, True, '>', 1), (5, (16, 16), False, '>', 1),
    (32773, (16, 32), True, '<', 1), (8, (32, 16), False, '<', 2), (1, None, True, '>', 2),
]
DEPTHS = [1, 2, 3, 4, 5, 7, 9, 12, 15, 16, 17, 20, 24, 31, 32]


def libtiff_depth(tmp_path, values, bits, kind, *, compression=1, tile=None, planar=False,
                  order='<', fillorder=1, sampleformat=None):
    """A page of `values` (samples of `bits` bits) written by libtiff, and
    the samples libtiff decodes from it, unpacked."""
    lib = tiff_support.libtiff()
    path = tmp_path / 'depth.tif'
    lib.write(path, values, mode='wb' if order == '>' else 'wl', compression=compression,
              tile=tile, planar=planar, fillorder=fillorder, bits=bits,
              sampleformat=sampleformat or {'u': 1, 'i': 2}[kind], rowsperstrip=5)
    raw = lib.read(path, values.shape, numpy.uint8, planar=planar, bits=bits)
    return path, tiff_support.unpack(raw, values.shape, bits, kind, planar=planar)


@pytest.mark.parametrize('layout', DEPTH_LAYOUTS, ids=range(len(DEPTH_LAYOUTS)))
@pytest.mark.parametrize('samples', [1, 3])
@pytest.mark.parametrize('bits', DEPTHS)
@pytest.mark.parametrize('kind', 'ui')
def test_packed_depths_as_libtiff(tmp_path, kind, bits, samples, layout):
    compression, tile, planar, order, fillorder = layout
    rng = numpy.random.default_rng(bits * 10 + samples)
    shape = (19, 37) if samples == 1 else (19, 37, samples)
    lo, hi = (0, 1 << bits) if kind == 'u' else (-(1 << (bits - 1)), 1 << (bits - 1))
    values = rng.integers(lo, hi, shape, dtype=numpy.int64)
    path, expected = libtiff_depth(tmp_path, values, bits, kind, compression=compression,
                                   tile=tile, planar=planar, order=order, fillorder=fillorder)
    numpy.testing.assert_array_equal(expected, values)  # the reference itself
    got = imread(path)
    size = 1 if bits <= 8 else 2 if bits <= 16 else 4
    dtype = numpy.dtype(f'{kind}{size}') if bits > 1 or kind == 'i' else numpy.dtype('u1')
    assert got.dtype == dtype and iminfo(path)[0]['dtype'] == dtype
    numpy.testing.assert_array_equal(got, values)


@pytest.mark.parametrize('bits,predictor,message', [
    (12, 2, 'Predictor=2 is not supported with BitsPerSample=12'),
    (4, 2, 'Predictor=2 is not supported with BitsPerSample=4'),
    (24, 2, 'Predictor=2 is not supported with BitsPerSample=24'),
    (12, 3, 'Predictor=3 is not supported with SampleFormat=1'),
])
def test_predictor_refused_at_depths_libtiff_refuses(bits, predictor, message):
    data = tiff_with({317: (3, [predictor])}, bps=bits, compression=8,
                     data=zlib.compress(bytes(8 * (8 * bits + 7) // 8)))
    with pytest.raises(ValueError, match=message):
        imread(data)
    assert iminfo(data)[0]['decodable'] is False


@pytest.mark.parametrize('order', '<>')
@pytest.mark.parametrize('layout', [(1, 1, None), (8, 2, None), (8, 3, (16, 16)), (5, 3, None)])
def test_half_floats_as_libtiff(tmp_path, order, layout):
    compression, predictor, tile = layout
    if predictor == 3 and order == '>':
        skip_for_old_libtiff('big-endian files with the floating point predictor')
    lib = tiff_support.libtiff()
    values = (numpy.random.default_rng(3).standard_normal((21, 35, 2)) * 100).astype(
        numpy.float16)
    values[0, :4, 0] = [numpy.inf, -numpy.inf, 0.0, -0.0]
    path = tmp_path / 'half.tif'
    lib.write(path, values, mode='wb' if order == '>' else 'wl', compression=compression,
              predictor=predictor, tile=tile, rowsperstrip=4)
    expected = lib.read(path, values.shape, numpy.float16)
    got = imread(path)
    assert got.dtype == numpy.float16 and iminfo(path)[0]['dtype'] == numpy.float16
    numpy.testing.assert_array_equal(got.view(numpy.uint16), expected.view(numpy.uint16))
    numpy.testing.assert_array_equal(got, values)


# 24-bit floats: 1 sign bit, 7 exponent bits biased by 63, 16 fraction bits
FLOAT24 = [(0x3F0000, 1.0), (0xBF8000, -1.5), (0x400000, 2.0), (0x000000, 0.0),
           (0x800000, -0.0), (0x000001, 2.0**-78), (0x00FFFF, (1 - 2.0**-16) * 2.0**-62),
           (0x7F0000, numpy.inf), (0xFF0000, -numpy.inf), (0x7EFFFF, (2 - 2.0**-16) * 2.0**63)]


@pytest.mark.parametrize('order', '<>')
@pytest.mark.parametrize('planar', [False, True])
def test_float24_as_float32(tmp_path, order, planar):
    patterns = numpy.array([p for p, _ in FLOAT24] * 4 + [0x7F0001] * 2).reshape(7, 3, 2)
    path, expected = libtiff_depth(tmp_path, patterns, 24, 'f', compression=8, planar=planar,
                                   order=order, sampleformat=3)
    got = imread(path)
    assert got.dtype == numpy.float32 and iminfo(path)[0]['dtype'] == numpy.float32
    want = numpy.array([v for _, v in FLOAT24] * 4 + [numpy.nan] * 2).reshape(7, 3, 2)
    numpy.testing.assert_array_equal(expected, want)  # the reference itself
    numpy.testing.assert_array_equal(got, want.astype(numpy.float32))
    assert numpy.signbit(got.ravel()[4]) and numpy.isnan(got.ravel()[-1])


@pytest.mark.parametrize('dtype', [numpy.complex64, numpy.complex128])
@pytest.mark.parametrize('order', '<>')
@pytest.mark.parametrize('planar', [False, True])
def test_complex_as_libtiff(tmp_path, dtype, order, planar):
    lib = tiff_support.libtiff()
    rng = numpy.random.default_rng(5)
    values = (rng.standard_normal((13, 17, 2)) + 1j * rng.standard_normal((13, 17, 2))).astype(
        dtype)
    path = tmp_path / 'complex.tif'
    lib.write(path, values, mode='wb' if order == '>' else 'wl', compression=8,
              planar=planar, rowsperstrip=4)
    expected = lib.read(path, values.shape, dtype, planar=planar)
    numpy.testing.assert_array_equal(expected, values)
    got = imread(path)
    assert got.dtype == dtype and iminfo(path)[0]['dtype'] == dtype
    numpy.testing.assert_array_equal(got, values)


@pytest.mark.parametrize('tags,message', [
    ({339: (3, [5]), 258: (3, [32])}, 'SampleFormat=5 \\(complex integers\\) is not supported'),
    ({339: (3, [6]), 258: (3, [64]), 317: (3, [2])}, 'Predictor=2 is not supported with '
     'complex samples'),
    ({339: (3, [3]), 258: (3, [24]), 317: (3, [3])}, 'Predictor=3 is not supported with '
     'SampleFormat=3, BitsPerSample=24'),
])
def test_sample_formats_refused(tags, message):
    data = tiff_with(tags, compression=8, data=zlib.compress(bytes(8 * 8 * 8)))
    with pytest.raises(ValueError, match=message):
        imread(data)


@pytest.mark.parametrize('subsampling,compression', [
    ([1, 4], 1), ([2, 4], 8), ([3, 3], 1), ([4, 8], 5)])
def test_subsampled_ycbcr_refused(subsampling, compression):
    # (the subsamplings libtiff's TIFFReadRGBAImage does not convert)
    tags = {262: (3, [6]), 277: (3, [3]), 258: (3, [8, 8, 8])}
    if subsampling is not None:
        tags[530] = (3, subsampling)
    data = tiff_with(tags, compression=compression, data=bytes(8 * 8 * 3))
    sub = subsampling or [2, 2]
    with pytest.raises(ValueError, match=f'YCbCrSubsampling={sub[0]},{sub[1]} '):
        imread(data)
    assert 'YCbCrSubsampling' in iminfo(data)[0]['reason']


def test_ycbcr_without_subsampling_reads_as_stored_when_raw():
    data = bytes(range(192))
    tags = {262: (3, [6]), 277: (3, [3]), 258: (3, [8, 8, 8]), 530: (3, [1, 1])}
    numpy.testing.assert_array_equal(imread(tiff_with(tags, data=data), ycbcr='raw'),
                                     numpy.arange(192, dtype=numpy.uint8).reshape(8, 8, 3))
    # converted to RGB by default: Y 0 with Cb 1 and Cr 2, far from their
    # centre 128, is green
    assert imread(tiff_with(tags, data=data))[0, 0].tolist() == [0, 134, 0]
