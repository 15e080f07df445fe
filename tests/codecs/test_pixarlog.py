"""PixarLog: the C library (tables, raw and stream codec) against libtiff's
PixarLog codec, and the vexlora._filmcurve module."""

import ctypes
import math
import os
import struct
import sys
import zlib

import numpy
import pytest

from support import pixarlog as helpers
from vexlora import _filmcurve

U8, U16, F32 = numpy.dtype(numpy.uint8), numpy.dtype(numpy.uint16), numpy.dtype(numpy.float32)
SWAPPED = sys.byteorder == 'little'  # words of a big-endian TIFF are swapped here

# C result codes
VALUE_ERROR, TOO_SMALL, ZLIB_ERROR = -3, -4, -5


@pytest.fixture(scope='session')
def tables(compile_c):
    """The library compiled on its own, so that its tables are visible."""
    return helpers.build_library(compile_c)


@pytest.fixture(scope='session')
def clib():
    """The exported C functions, called in the module's shared object."""
    return helpers.PixarlogC(ctypes.CDLL(_filmcurve.__file__))


@pytest.fixture(scope='session')
def tiff(compile_c):
    return helpers.build_tiff_helper(compile_c)


def table(lib, name, ctype, count):
    return numpy.ctypeslib.as_array((ctype * count).in_dll(lib, name)).copy()


def float_bits(value):
    return struct.unpack('<I', struct.pack('<f', value))[0]


def make_image(shape, dtype, seed=0):
    """A smooth ramp with noise, the content PixarLog is meant for; float
    images also carry out-of-range values (negative, above 24.2, infinite)."""
    rng = numpy.random.default_rng(seed)
    height, width = shape[:2]
    ramp = numpy.add.outer(numpy.linspace(0, 0.6, height), numpy.linspace(0, 0.4, width))
    if len(shape) == 3:
        ramp = ramp[..., None] * numpy.linspace(0.6, 1.0, shape[2])
    value = ramp + rng.normal(0, 0.02, shape)
    dtype = numpy.dtype(dtype)
    if dtype.kind == 'f':
        image = (value * 4).astype(dtype)
        flat = image.reshape(-1)
        specials = [-1.0, 0.0, 1.0, 1.9999999, 2.0, 24.2, 24.3, 30.0, numpy.inf, 5e-5]
        flat[rng.choice(flat.size, len(specials), replace=False)] = specials
        return image
    top = numpy.iinfo(dtype).max
    return numpy.clip(value * top, 0, top).astype(dtype)


def all_tokens_words(stride=1):
    """One row whose channels each run through tokens 0 to 2047."""
    words = numpy.ones((2048, stride), numpy.uint16)
    words[0] = 0
    return words.reshape(-1)


def tokens_of(words, width, stride):
    """Undo the differencing: the tokens of a word array, row by row."""
    w = numpy.asarray(words, numpy.int64).reshape(-1, width, stride)
    return (numpy.cumsum(w, axis=1) & 0x7FF).reshape(-1)


# ---- tables ----------------------------------------------------------------

def test_table_scalars(tables):
    gain = ctypes.c_float.in_dll(tables, 'pixarlog_log_gain').value
    scale = ctypes.c_float.in_dll(tables, 'pixarlog_log_scale').value
    fscale = ctypes.c_float.in_dll(tables, 'pixarlog_float_scale').value
    assert (gain, fscale) == (250.0, 13650.0)
    assert float_bits(scale) == 0x431469C5
    assert ctypes.c_int32.in_dll(tables, 'pixarlog_tables_ready').value == 1


@pytest.mark.parametrize('token, bits', [
    (248, 0x3C94D765), (249, 0x3C957109), (250, 0x3C960AAE), (1250, 0x3F800000),
    (2046, 0x41C12523), (2047, 0x41C1EB50), (2048, 0x41C1EB50), (0, 0)])
def test_token_float(tables, token, bits):
    values = table(tables, 'pixarlog_token_float', ctypes.c_float, 2049)
    assert float_bits(values[token]) == bits


@pytest.mark.parametrize('name, ctype, count, entries', [
    ('pixarlog_token_u16', ctypes.c_uint16, 2049,
     {0: 0, 1: 5, 2: 10, 100: 480, 250: 1200, 1000: 24109, 1249: 65273, 1250: 65535,
      2048: 65535}),
    ('pixarlog_token_u8', ctypes.c_uint8, 2049,
     {0: 0, 250: 5, 1000: 94, 1249: 254, 1250: 255, 2048: 255}),
    ('pixarlog_u8_token', ctypes.c_uint16, 256,
     {0: 0, 1: 54, 2: 107, 128: 1078, 254: 1249, 255: 1250}),
    ('pixarlog_u14_token', ctypes.c_uint16, 16384,
     {0: 0, 1: 1, 2: 2, 3: 3, 4: 3, 4096: 903, 16383: 1250}),
    ('pixarlog_float_token', ctypes.c_uint16, 27300,
     {100: 100, 260: 260, 266: 266, 300: 296, 1000: 597, 13650: 1250, 27299: 1423}),
])
def test_table_entries(tables, name, ctype, count, entries):
    values = table(tables, name, ctype, count)
    assert {i: int(values[i]) for i in entries} == entries


def test_tables_saturate_and_round_trip(tables):
    u16 = table(tables, 'pixarlog_token_u16', ctypes.c_uint16, 2049)
    u8 = table(tables, 'pixarlog_token_u8', ctypes.c_uint8, 2049)
    u8_token = table(tables, 'pixarlog_u8_token', ctypes.c_uint16, 256)
    u14_token = table(tables, 'pixarlog_u14_token', ctypes.c_uint16, 16384)
    float_token = table(tables, 'pixarlog_float_token', ctypes.c_uint16, 27300)
    assert (u16[1250:] == 65535).all() and (u8[1250:] == 255).all()
    assert (u8[u8_token] == numpy.arange(256)).all()
    samples = numpy.arange(65536)
    error = numpy.abs(u16[u14_token[samples >> 2]].astype(int) - samples)
    assert error.max() == 133
    assert (float_token[:267] == numpy.arange(267)).all()
    assert (numpy.diff(float_token) <= 1).all()


def test_init_twice_changes_nothing(tables):
    names = [('pixarlog_token_float', ctypes.c_float, 2049),
             ('pixarlog_float_token', ctypes.c_uint16, 27300),
             ('pixarlog_u14_token', ctypes.c_uint16, 16384)]
    before = [table(tables, *n) for n in names]
    tables.pixarlog_init()
    assert all((table(tables, *n) == b).all() for n, b in zip(names, before))


@pytest.mark.parametrize('datafmt, dtype, stride', [
    (0, U8, 1), (2, U16, 1), (3, numpy.int16, 1), (4, U16, 1), (5, F32, 1), (1, U8, 4)])
def test_every_token_decodes_as_libtiff(clib, tiff, tmp_path, datafmt, dtype, stride):
    """All 2048 tokens through each sample format, bit for bit as libtiff."""
    tiff.require_differencing(stride)
    words = all_tokens_words(stride)
    shape = (1, 2048, stride) if stride > 1 else (1, 2048)
    stream = zlib.compress(words.tobytes())
    # format 2 and 3 samples are 16 bits wide in the file
    filetype = {2: U16, 3: U16}.get(datafmt, dtype)
    tiff.write_raw(tmp_path / 't.tif', shape, filetype, 1, [stream])
    ref, _ = tiff.read(tmp_path / 't.tif', shape, dtype, 1, datafmt=datafmt)
    ret, ours = clib.decode(stream, shape, dtype, datafmt=datafmt)
    assert ret == ours.nbytes
    assert ours.tobytes() == ref.tobytes()


@pytest.mark.parametrize('dtype', [U8, U16, F32])
def test_every_sample_encodes_as_libtiff(clib, tiff, tmp_path, dtype):
    """Every 8-bit and 16-bit value, and a dense float grid, give libtiff's
    tokens: the "from" tables agree with libtiff's."""
    if dtype == U8:
        image = numpy.arange(256, dtype=U8).reshape(2, 128)
    elif dtype == U16:
        image = numpy.arange(65536, dtype=numpy.uint32).astype(U16).reshape(64, 1024)
    else:
        image = numpy.concatenate([
            numpy.arange(27300 * 4, dtype=numpy.float64) / (13650 * 4),
            numpy.linspace(2.0, 24.3, 6800)]).astype(F32).reshape(-1, 1000)
    tiff.write(tmp_path / 'e.tif', image, image.shape[0])
    [strip] = tiff.raw_strips(tmp_path / 'e.tif')
    ret, words = clib.encode(image, image.shape[1], 1, helpers.DTYPE_DATAFMT[dtype],
                             deflate=False)
    assert ret == image.size * 2
    assert words == zlib.decompress(strip)


# ---- against libtiff on images ----------------------------------------------

IMAGES = [(dtype, shape) for dtype in (U8, U16, F32)
          for shape in ((45, 67), (45, 67, 3), (45, 67, 4))]


@pytest.mark.parametrize('bigendian', [False, True], ids=['le', 'be'])
@pytest.mark.parametrize('dtype, shape', IMAGES)
def test_decode_libtiff_strips(clib, tiff, tmp_path, dtype, shape, bigendian):
    """libtiff encodes; each strip decodes to libtiff's values, bit for bit,
    and our words for the strip's rows equal libtiff's decompressed words.

    libtiff's encoder leaves the words in host order even in a big-endian
    file, while its decoder swaps them there: the decoded values are compared
    with the words swapped as its decoder sees them, the words themselves
    unswapped."""
    tiff.require_differencing(shape[2] if len(shape) == 3 else 1)
    image = make_image(shape, dtype)
    path = tmp_path / 'lt.tif'
    rowsperstrip = 16
    tiff.write(path, image, rowsperstrip, bigendian=bigendian)
    ref, _ = tiff.read(path, shape, dtype, rowsperstrip)
    byteswap = int(bigendian == SWAPPED)
    stride = shape[2] if len(shape) == 3 else 1
    strips = tiff.raw_strips(path)
    assert len(strips) == 3
    for i, strip in enumerate(strips):
        rows = image[i * rowsperstrip:(i + 1) * rowsperstrip]
        ret, ours = clib.decode(strip, rows.shape, dtype, byteswap=byteswap)
        assert ret == rows.nbytes
        assert ours.tobytes() == ref[i * rowsperstrip:(i + 1) * rowsperstrip].tobytes()
        ret, words = clib.encode(rows, shape[1], stride, helpers.DTYPE_DATAFMT[dtype],
                                 deflate=False)
        assert words == zlib.decompress(strip)


@pytest.mark.parametrize('bigendian', [False, True], ids=['le', 'be'])
@pytest.mark.parametrize('dtype, shape', IMAGES)
def test_encode_decodes_with_libtiff(clib, tiff, tmp_path, dtype, shape, bigendian):
    """Our strips, put into a TIFF, decode with libtiff to our own values."""
    tiff.require_differencing(shape[2] if len(shape) == 3 else 1)
    image = make_image(shape, dtype, seed=1)
    rowsperstrip = 16
    byteswap = int(bigendian == SWAPPED)
    stride = shape[2] if len(shape) == 3 else 1
    strips, ours = [], []
    for start in range(0, shape[0], rowsperstrip):
        rows = image[start:start + rowsperstrip]
        ret, strip = clib.encode(rows, shape[1], stride, helpers.DTYPE_DATAFMT[dtype],
                                 byteswap=byteswap)
        assert ret > 0
        strips.append(strip)
        ret, decoded = clib.decode(strip, rows.shape, dtype, byteswap=byteswap)
        assert ret == rows.nbytes
        ours.append(decoded)
    path = tmp_path / 'ours.tif'
    tiff.write_raw(path, shape, dtype, rowsperstrip, strips, bigendian=bigendian)
    ref, _ = tiff.read(path, shape, dtype, rowsperstrip)
    assert numpy.concatenate(ours).tobytes() == ref.tobytes()
    if dtype == U8:
        assert (ref == image).all()


@pytest.mark.parametrize('level', [-1, 0, 1, 4, 9])
@pytest.mark.parametrize('dtype', [U8, U16, F32])
def test_every_level_decodes_with_libtiff(clib, tiff, tmp_path, dtype, level):
    """libtiff inflates with zlib whatever level libdeflate compressed at."""
    shape = (40, 67, 3)
    image = make_image(shape, dtype, seed=2)
    rowsperstrip = 16
    strips = [clib.encode(image[i:i + rowsperstrip], shape[1], 3, helpers.DTYPE_DATAFMT[dtype],
                          level=level)[1] for i in range(0, shape[0], rowsperstrip)]
    path = tmp_path / 'levels.tif'
    tiff.write_raw(path, shape, dtype, rowsperstrip, strips)
    ref, _ = tiff.read(path, shape, dtype, rowsperstrip)
    ours = m.pixarlog_decode(b''.join(strips[:1]), shape=(rowsperstrip,) + shape[1:],
                             dtype=dtype)
    assert ours.tobytes() == ref[:rowsperstrip].tobytes()
    if dtype == U8:
        assert (ref == image).all()


@pytest.mark.parametrize('make_stream', [
    lambda words: zlib.compress(words, 6),
    lambda words: zlib.compress(words, 0),
    # a 512-byte window: zlib's own inflate decides these
    lambda words: (lambda c: c.compress(words) + c.flush())(
        zlib.compressobj(6, zlib.DEFLATED, 9)),
    lambda words: zlib.compress(words, 6) + b'trailing bytes',
], ids=['zlib', 'stored', 'small-window', 'trailing'])
def test_decode_any_zlib_stream(clib, make_stream):
    image = make_image((20, 30, 3), U16, seed=9)
    words = m.pixarlog_encode(image, deflate=False)
    expected = m.pixarlog_decode(words, shape=image.shape, deflate=False)
    decoded = m.pixarlog_decode(make_stream(words), shape=image.shape)
    assert decoded.tobytes() == expected.tobytes()


def test_decode_longer_damaged_stream(clib):
    """A stream longer than the output decodes the rows that fit, unless
    damage within about a row of the end shows in its Adler-32."""
    image = make_image((24, 50, 3), U8, seed=3)
    words = m.pixarlog_encode(image, deflate=False)
    data = zlib.compress(words + b'\1\0' * 150)  # one row more than the output
    assert clib.decode(data, image.shape, U8)[0] == image.nbytes
    damaged = data[:-4] + bytes(b ^ 0xFF for b in data[-4:])
    assert clib.decode(damaged, image.shape, U8)[0] == ZLIB_ERROR
    much_longer = zlib.compress(words * 3)
    ret, out = clib.decode(much_longer[:-4] + b'\0\0\0\0', image.shape, U8)
    assert ret == image.nbytes and (out == image).all()


# ---- raw codec ----------------------------------------------------------------

def decode_words(clib, words, width, stride=1, datafmt=2, byteswap=0):
    src = numpy.asarray(words, numpy.uint16)
    out = numpy.zeros(src.size, numpy.uint16)
    ret = clib.call('pixarlog_decode_raw', src, None, out, None, width, stride, datafmt,
                    byteswap)
    return ret, out


@pytest.mark.parametrize('words, tokens', [
    ([5, 1, 1], [5, 6, 7]),
    ([2047, 1], [2047, 0]),
    ([0xF805, 0xF801, 0x0801], [5, 6, 7]),  # bits 11 to 15 have no effect
])
def test_decode_accumulates_modulo_2048(clib, words, tokens):
    ret, out = decode_words(clib, words, len(words))
    assert ret == 2 * len(words)
    assert out.tolist() == tokens


def test_decode_byteswapped_words(clib):
    src = numpy.frombuffer(bytes([0x00, 0x05, 0x00, 0x01]), numpy.uint8)
    out = numpy.zeros(2, numpy.uint16)
    assert clib.call('pixarlog_decode_raw', src, None, out, None, 2, 1, 2, 1) == 4
    assert out.tolist() == [5, 6]


def test_decode_abgr_of_three_channels(clib):
    """Each RGB pixel becomes 4 bytes: a zero, then blue, green, red."""
    image = make_image((5, 7, 3), U8)
    ret, words = clib.encode(image, 7, 3, 0, deflate=False)
    src = numpy.frombuffer(words, numpy.uint8)
    out = numpy.zeros((5, 7, 4), numpy.uint8)
    assert clib.call('pixarlog_decode_raw', src, None, out, None, 7, 3, 1, 0) == out.nbytes
    assert (out[..., 0] == 0).all()
    assert (out[..., 1:] == image[..., ::-1]).all()


def test_encode_examples(clib):
    ret, words = clib.encode(numpy.array([[0, 255, 0]], numpy.uint8), 3, 1, 0, deflate=False)
    assert numpy.frombuffer(words, numpy.uint16).tolist() == [0, 1250, 798]
    values = numpy.array([[-1.0, numpy.nan, 0.0, 1.0, 30.0, numpy.inf, 2.0, 24.2]], F32)
    ret, words = clib.encode(values, 8, 1, 5, deflate=False)
    tokens = tokens_of(numpy.frombuffer(words, numpy.uint16), 8, 1)
    assert tokens.tolist() == [0, 0, 0, 1250, 2047, 2047, 1423, 2047]


@pytest.mark.parametrize('dtype, tolerance', [(U8, 0), (U16, 133), (F32, 0.005)])
@pytest.mark.parametrize('deflate', [False, True])
def test_round_trip(clib, dtype, tolerance, deflate):
    image = make_image((20, 31, 3), dtype, seed=2)
    if dtype == F32:
        image = numpy.clip(image, 0, 1)
    ret, data = clib.encode(image, 31, 3, helpers.DTYPE_DATAFMT[dtype], deflate=deflate)
    ret, out = clib.decode(data, image.shape, dtype, deflate=deflate)
    assert ret == image.nbytes
    # floats: half a token (0.2 %) plus the float table's truncation, relative
    error = numpy.abs(out.astype(float) - image.astype(float))
    if dtype == F32:
        error = error / numpy.maximum(image, 0.02)
    assert error.max() <= tolerance


def test_decode_partial_rows(clib):
    """Room for fewer rows decodes only those; a partial row of input is
    ignored."""
    image = make_image((6, 10), U16)
    ret, words = clib.encode(image, 10, 1, 4, deflate=False)
    src = numpy.frombuffer(words + b'\x01\x00' * 7, numpy.uint8)
    out = numpy.full(45, 7, numpy.uint16)  # room for 4.5 rows
    assert clib.call('pixarlog_decode_raw', src, None, out, None, 10, 1, 4, 0) == 80
    ret, full = clib.decode(words, (6, 10), U16, deflate=False)
    assert (out[:40] == full[:4].reshape(-1)).all() and (out[40:] == 7).all()
    out = numpy.zeros((7, 10), U16)
    assert clib.call('pixarlog_decode_raw', src, None, out, None, 10, 1, 4, 0) == 120


@pytest.mark.parametrize('offset', [1, 3])
@pytest.mark.parametrize('dtype', [U8, U16, F32])
def test_misaligned_buffers(clib, dtype, offset):
    """Words and samples at odd addresses code as aligned ones do."""
    image = make_image((9, 13, 3), dtype)
    datafmt = helpers.DTYPE_DATAFMT[dtype]
    ret, expected = clib.encode(image, 13, 3, datafmt, deflate=False)
    src = numpy.zeros(image.nbytes + offset, numpy.uint8)
    src[offset:] = image.reshape(-1).view(numpy.uint8)
    dst = numpy.zeros(len(expected) + offset, numpy.uint8)
    ret = clib.lib.pixarlog_encode_raw(src.ctypes.data + offset, image.nbytes,
                                       dst.ctypes.data + offset, len(expected), 13, 3,
                                       datafmt, 0)
    assert ret == len(expected) and dst[offset:].tobytes() == expected
    ret, aligned = clib.decode(expected, image.shape, dtype, deflate=False)
    out = numpy.zeros(image.nbytes + offset, numpy.uint8)
    ret = clib.lib.pixarlog_decode_raw(dst.ctypes.data + offset, len(expected),
                                       out.ctypes.data + offset, image.nbytes, 13, 3,
                                       datafmt, 0)
    assert ret == image.nbytes and out[offset:].tobytes() == aligned.tobytes()


@pytest.mark.parametrize('byteswap', [0, 1])
def test_byteswap_both_ways(clib, byteswap):
    image = make_image((8, 12, 4), U16)
    ret, native = clib.encode(image, 12, 4, 4, deflate=False)
    ret, words = clib.encode(image, 12, 4, 4, deflate=False, byteswap=byteswap)
    expected = numpy.frombuffer(native, numpy.uint16)
    if byteswap:
        expected = expected.byteswap()
    assert words == expected.tobytes()
    for deflate in (False, True):
        ret, data = clib.encode(image, 12, 4, 4, deflate=deflate, byteswap=byteswap)
        ret, out = clib.decode(data, image.shape, U16, deflate=deflate, byteswap=byteswap)
        ret2, plain = clib.decode(native, image.shape, U16, deflate=False)
        assert (out == plain).all()


# Argument errors: (function, srcsize, dstsize, width, stride, datafmt) over a
# 4 x 4 one-channel image; None keeps the buffer's own size.
RAW_ERRORS = [
    ('pixarlog_decode_raw', 0, None, 4, 1, 4, VALUE_ERROR),
    ('pixarlog_decode_raw', 31, None, 4, 1, 4, VALUE_ERROR),      # odd
    ('pixarlog_decode_raw', 6, None, 4, 1, 4, VALUE_ERROR),       # less than a row
    ('pixarlog_decode_raw', None, 0, 4, 1, 4, VALUE_ERROR),
    ('pixarlog_decode_raw', None, 7, 4, 1, 4, TOO_SMALL),
    ('pixarlog_decode_raw', None, None, 4, 1, 6, VALUE_ERROR),
    ('pixarlog_decode_raw', None, None, 4, 1, -1, VALUE_ERROR),
    ('pixarlog_decode_raw', None, None, 0, 1, 4, VALUE_ERROR),
    ('pixarlog_decode_raw', None, None, 4, 0, 4, VALUE_ERROR),
    ('pixarlog_decode_raw', None, None, 2**16, 2**15, 4, VALUE_ERROR),  # row of 2^31
    ('pixarlog_decode_raw', None, None, 2**31, 1, 4, VALUE_ERROR),
    ('pixarlog_encode_raw', 0, None, 4, 1, 4, VALUE_ERROR),
    ('pixarlog_encode_raw', 6, None, 4, 1, 4, VALUE_ERROR),
    ('pixarlog_encode_raw', None, 31, 4, 1, 4, TOO_SMALL),
    ('pixarlog_encode_raw', None, -1, 4, 1, 4, VALUE_ERROR),
    ('pixarlog_encode_raw', 2**63 - 1, None, 4, 1, 0, TOO_SMALL),  # 2 * samples wraps
    ('pixarlog_encode_raw', None, None, 4, 1, 1, VALUE_ERROR),
    ('pixarlog_encode_raw', None, None, 4, 1, 2, VALUE_ERROR),
    ('pixarlog_encode_raw', None, None, 4, 1, 3, VALUE_ERROR),
    ('pixarlog_encode_raw', None, None, 4, 1, 6, VALUE_ERROR),
    ('pixarlog_encode_raw', None, None, -4, 1, 4, VALUE_ERROR),
    ('pixarlog_encode_raw', None, None, 2**16, 2**15, 4, VALUE_ERROR),
    ('pixarlog_decode', 0, None, 4, 1, 4, VALUE_ERROR),
    ('pixarlog_decode', None, 7, 4, 1, 4, VALUE_ERROR),           # no row fits
    ('pixarlog_decode', None, None, 4, 1, 6, VALUE_ERROR),
    ('pixarlog_decode', None, None, 4, -1, 4, VALUE_ERROR),
    ('pixarlog_decode', None, None, 2**31, 1, 4, VALUE_ERROR),
    ('pixarlog_encode', 1, None, 4, 1, 4, VALUE_ERROR),
    ('pixarlog_encode', None, 0, 4, 1, 4, VALUE_ERROR),
    ('pixarlog_encode', None, None, 4, 1, 2, VALUE_ERROR),
    ('pixarlog_encode', None, None, 4, 1, 7, VALUE_ERROR),
    ('pixarlog_encode', None, None, 0, 1, 4, VALUE_ERROR),
    ('pixarlog_encode', None, 20, 4, 1, 4, TOO_SMALL),
]


@pytest.mark.parametrize('func, srcsize, dstsize, width, stride, datafmt, code', RAW_ERRORS)
def test_argument_errors(clib, func, srcsize, dstsize, width, stride, datafmt, code):
    image = make_image((4, 4), U16)
    if func.startswith('pixarlog_encode'):
        src, dst = image, numpy.zeros(64, numpy.uint8)
    else:
        ret, data = clib.encode(image, 4, 1, 4, deflate=func == 'pixarlog_decode')
        src, dst = data, numpy.zeros(32, numpy.uint8)
    extra = (-1, 0) if func == 'pixarlog_encode' else (0,)
    ret = clib.call(func, src, srcsize, dst, dstsize, width, stride, datafmt, *extra)
    assert ret == code


@pytest.mark.parametrize('func', ['pixarlog_decode_raw', 'pixarlog_encode_raw',
                                  'pixarlog_decode', 'pixarlog_encode'])
def test_null_pointers(clib, func):
    buf = numpy.zeros(64, numpy.uint8)
    extra = (-1, 0) if func == 'pixarlog_encode' else (0,)
    assert clib.call(func, None, 64, buf, 64, 4, 1, 0, *extra) == VALUE_ERROR
    assert clib.call(func, buf, 64, None, 64, 4, 1, 0, *extra) == VALUE_ERROR


# ---- stream codec -------------------------------------------------------------

@pytest.fixture(scope='module')
def stream(clib):
    image = make_image((24, 50, 3), U8, seed=3)
    ret, data = clib.encode(image, 50, 3, 0)
    assert ret > 0
    return image, data


def test_truncated_stream_keeps_whole_rows(clib, stream):
    image, data = stream
    rowwords = 50 * 3 * 2
    for cut in (len(data) // 3, len(data) - 5, len(data) - 1):
        # how much a streaming inflater recovers from the cut stream
        recovered = len(zlib.decompressobj().decompress(data[:cut]))
        ret, out = clib.decode(data[:cut], image.shape, U8)
        rows = recovered // rowwords
        assert ret == rows * 150
        assert (out[:rows] == image[:rows]).all() and not out[rows:].any()


def test_stream_of_less_than_a_row(clib, stream):
    image, data = stream
    assert clib.decode(data[:4], image.shape, U8)[0] == VALUE_ERROR
    short = zlib.compress(b'\x00' * 298)
    assert clib.decode(short, image.shape, U8)[0] == VALUE_ERROR


def test_decode_bounded_by_output(clib, stream):
    image, data = stream
    ret, out = clib.decode(data, (5, 50, 3), U8)
    assert ret == out.nbytes and (out == image[:5]).all()


@pytest.mark.parametrize('position', ['header', 'trailer', 'middle'])
def test_damaged_stream(clib, stream, position):
    image, data = stream
    damaged = bytearray(data)
    index = {'header': 0, 'trailer': len(data) - 2, 'middle': len(data) // 2}[position]
    damaged[index] ^= 0x55
    assert clib.decode(bytes(damaged), image.shape, U8)[0] == ZLIB_ERROR


def test_damaged_streams_fail_safely(clib, stream):
    """Random damage: a zlib error or whole rows, never a crash (the
    sanitizer build checks the memory accesses)."""
    image, data = stream
    rng = numpy.random.default_rng(4)
    outcomes = set()
    for _ in range(300):
        damaged = bytearray(data)
        for index in rng.integers(0, len(data), rng.integers(1, 4)):
            damaged[index] = rng.integers(0, 256)
        cut = int(rng.integers(1, len(damaged) + 1))
        for fmt, dtype, shape in ((0, U8, image.shape), (1, U8, (24, 50, 4)),
                                  (5, F32, image.shape)):
            ret, out = clib.decode(bytes(damaged[:cut]), shape, dtype, datafmt=fmt)
            rowsize = out.nbytes // 24
            assert ret in (ZLIB_ERROR, VALUE_ERROR) or (0 < ret <= out.nbytes
                                                        and ret % rowsize == 0)
            outcomes.add(ret < 0)
    assert outcomes == {True, False}


@pytest.mark.parametrize('func', ['pixarlog_decode_raw', 'pixarlog_decode'])
def test_decode_never_writes_past_dstsize(clib, func):
    """Random words, geometries, formats and output sizes: the result is whole
    rows within dstsize, and the bytes after dstsize stay untouched."""
    rng = numpy.random.default_rng(8)
    for _ in range(200):
        width, stride = int(rng.integers(1, 9)), int(rng.choice([1, 2, 3, 4, 5]))
        datafmt = int(rng.integers(0, 6))
        words = rng.integers(0, 65536, int(rng.integers(1, 300)), dtype=numpy.uint32)
        data = words.astype(numpy.uint16).tobytes()
        if func == 'pixarlog_decode':
            data = zlib.compress(data)
        src = numpy.frombuffer(data, numpy.uint8)
        dstsize = int(rng.integers(1, 700))
        dst = numpy.full(dstsize + 64, 0xA5, numpy.uint8)
        ret = clib.call(func, src, None, dst, dstsize, width, stride, datafmt,
                        int(rng.integers(0, 2)))
        assert ret in (VALUE_ERROR, TOO_SMALL) or 0 < ret <= dstsize
        assert (dst[dstsize:] == 0xA5).all()


def test_encode_output_too_small(clib, stream):
    image, data = stream
    for size in (1, len(data) // 2, len(data) - 1):
        assert clib.encode(image, 50, 3, 0, dstsize=size)[0] == TOO_SMALL
    assert clib.encode(image, 50, 3, 0, dstsize=len(data)) == (len(data), data)


@pytest.mark.parametrize('level', [-1, 0, 1, 9])
def test_encode_fits_output_of_stream_size(clib, stream, level):
    # Some libdeflate versions want room beyond the stream; the caller's output
    # must take a stream exactly its size, and a byte less must be refused.
    # Stored blocks (level 0) make the stream about as long as the bound.
    image, _ = stream
    ret, data = clib.encode(image, 50, 3, 0, level=level)
    assert ret > 0
    for extra in (0, 1, 9):
        assert clib.encode(image, 50, 3, 0, level=level, dstsize=ret + extra) == (ret, data)
    assert clib.encode(image, 50, 3, 0, level=level, dstsize=ret - 1)[0] == TOO_SMALL


@pytest.mark.parametrize('level, code', [(0, None), (1, None), (9, None), (-1, None),
                                         (10, ZLIB_ERROR), (-2, ZLIB_ERROR)])
def test_levels(clib, stream, level, code):
    image, _ = stream
    ret, data = clib.encode(image, 50, 3, 0, level=level)
    if code is not None:
        assert ret == code
        return
    assert zlib.decompress(data) == clib.encode(image, 50, 3, 0, deflate=False)[1]
    if level == 0:
        assert data[0] == 0x78 and len(data) > image.size * 2
        assert data[2] & 0x06 == 0  # BTYPE 00: a stored block


# ---- the default-level compressor ---------------------------------------------

def _words_of_smooth_strip():
    image = make_image((64, 700, 3), U8, seed=5)
    return m.pixarlog_encode(image, deflate=False)


def _repeats_with_far_copies():
    rng = numpy.random.default_rng(6)
    piece = rng.integers(0, 8, 3000, dtype=numpy.uint8).tobytes()
    return (piece + bytes(500) + piece[::-1]) * 60


@pytest.mark.parametrize('make_data', [
    lambda: b'\x05',
    lambda: bytes(range(8)),
    lambda: bytes(9),
    lambda: bytes(300000),  # long matches, cut at 258 bytes and at block ends
    lambda: numpy.random.default_rng(4).bytes(200000),  # stored blocks of 65535 bytes
    _repeats_with_far_copies,
    _words_of_smooth_strip,  # several blocks, each with its own codes
], ids=['1 byte', '8 bytes', '9 bytes', 'zeros', 'random', 'far copies', 'strip words'])
def test_default_compressor(tables, make_data):
    """The compressor of the default level writes zlib streams that zlib
    reads back, fits them into an output of exactly their size and no less,
    never writes past the output, and keeps incompressible data within the
    module's default output size (stored blocks)."""
    func = tables.pixarlog_deflate_zlib
    func.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
    func.restype = ctypes.c_size_t
    data = make_data()
    n = len(data)
    bound = n + (n >> 12) + (n >> 14) + (n >> 25) + 13
    dst = numpy.full(bound + 64, 0xA5, numpy.uint8)
    size = func(data, n, dst.ctypes.data, bound)
    assert 0 < size <= bound
    stream = dst[:size].tobytes()
    assert zlib.decompress(stream) == data
    assert (dst[bound:] == 0xA5).all()
    for avail in (1, size // 2, size - 1, size):
        dst[:] = 0xA5
        assert func(data, n, dst.ctypes.data, avail) == (size if avail == size else 0)
        assert (dst[avail:] == 0xA5).all()
    assert dst[:size].tobytes() == stream


@pytest.mark.parametrize('dtype', [U8, U16])
def test_default_level_large_strips_decode_with_libtiff(clib, tiff, tmp_path, dtype):
    """Strips of many deflate blocks, whose codes change from block to block,
    decode with libtiff to the image (8-bit) and to our own decoding; they
    are no larger than zlib's at its default level."""
    shape, rowsperstrip = (128, 1500, 3), 64
    image = make_image(shape, dtype, seed=8)
    strips = []
    for start in range(0, shape[0], rowsperstrip):
        ret, strip = clib.encode(image[start:start + rowsperstrip], shape[1], 3,
                                 helpers.DTYPE_DATAFMT[dtype])
        assert ret > 0
        words = clib.encode(image[start:start + rowsperstrip], shape[1], 3,
                            helpers.DTYPE_DATAFMT[dtype], deflate=False)[1]
        assert zlib.decompress(strip) == words
        assert len(strip) <= len(zlib.compress(words, 6))
        strips.append(strip)
    path = tmp_path / 'large.tif'
    tiff.write_raw(path, shape, dtype, rowsperstrip, strips)
    ref, _ = tiff.read(path, shape, dtype, rowsperstrip)
    ours = m.pixarlog_decode(b''.join(strips[:1]), shape=(rowsperstrip,) + shape[1:], dtype=dtype)
    assert ours.tobytes() == ref[:rowsperstrip].tobytes()
    if dtype == U8:
        assert (ref == image).all()


# ---- the module -----------------------------------------------------------------

m = _filmcurve


def test_module_names():
    assert m.__doc__ == (
        'PixarLog codec for the vexlora package.\n\n'
        'PixarLog is a lossless (for 8-bit) / slightly lossy (for 16-bit and float)\n'
        'logarithmic compression scheme developed by Pixar for TIFF images.\n\n')
    assert (m.Z_BEST_COMPRESSION, m.Z_DEFAULT_COMPRESSION) == (9, -1)
    assert m.pixarlog_version() == 'pixarlog 2026.11.11'
    assert m.PIXARLOG.available is True
    assert m.PIXARLOG.__doc__ == 'PixarLog codec constants.'
    assert m.PIXARLOG.__module__ == m.PixarlogError.__module__ == 'vexlora._filmcurve'
    assert m.PixarlogError.__bases__ == (RuntimeError,)
    assert m.PixarlogError.__doc__ == 'PixarLog codec exceptions.'
    assert not hasattr(m, '_byteswap')
    for name in ('pixarlog_version', 'pixarlog_check', 'pixarlog_encode', 'pixarlog_decode'):
        func = getattr(m, name)
        assert (func.__name__, func.__qualname__, func.__module__) == (
            name, name, 'vexlora._filmcurve')
    assert m.pixarlog_encode.__doc__.startswith(
        'Return PixarLog encoded image.\n\n'
        '    The 11-bit log codes are stored as uint16 in `byteorder`\n'
        '    (default native).\n\n')
    assert m.pixarlog_decode.__doc__.startswith(
        'Return decoded PixarLog image.\n\n'
        '    Rows missing from the encoded data are zero-filled.\n\n')
    assert m.pixarlog_check.__doc__.splitlines()[0] == (
        'Return whether data is PixarLog encoded or None if unknown.')
    assert m.pixarlog_version.__doc__.splitlines()[0] == 'Return pixarlog library version string.'
    assert m.pixarlog_encode.__text_signature__ == (
        '($module, data, /, level=None, *, deflate=True, byteorder=None, out=None)')
    assert m.pixarlog_decode.__text_signature__ == (
        '($module, data, /, *, shape=None, dtype=None, deflate=True, byteorder=None, '
        'out=None)')


@pytest.mark.parametrize('err, text', [
    (0, 'PIXARLOG_OK'), (-1, 'error'), (-2, 'insufficient memory'), (-3, 'invalid value'),
    (-4, 'output too small'), (-5, 'zlib error'), (7, 'unknown error 7'),
    ('x', "unknown error 'x'"),
    # Codes match like dict keys: equal numbers of other types find the text.
    (False, 'PIXARLOG_OK'), (-3.0, 'invalid value'), (numpy.int64(-4), 'output too small'),
    (-3.5, 'unknown error -3.5')])
def test_error_messages(err, text):
    exc = m.PixarlogError('pixarlog_decode', err)
    assert exc.args == (f'pixarlog_decode returned {text!r}',)


# A work buffer the library cannot allocate: the address space is cut
# so that the output fits and the library's buffer of 16-bit tokens (twice
# the output) does not.
OUT_OF_MEMORY = r"""
import resource, numpy
from vexlora import _filmcurve as m
data = m.pixarlog_encode(numpy.zeros((64, 64), numpy.uint8))
vm = int(open('/proc/self/statm').read().split()[0]) * 4096
resource.setrlimit(resource.RLIMIT_AS, (vm + (400 << 20), resource.RLIM_INFINITY))
try:
    m.pixarlog_decode(data, shape=(16384, 16384), dtype=numpy.uint8)
except m.PixarlogError as e:
    print(type(e).__name__, isinstance(e, MemoryError), e)
"""


@pytest.mark.skipif(bool(os.environ.get('VEXLORA_SANITIZE')),
                    reason='the sanitizers reserve address space of their own and report a '
                           'failed allocation as an error')
def test_failed_allocation_is_a_memory_error():
    import subprocess
    run = subprocess.run([sys.executable, '-c', OUT_OF_MEMORY], capture_output=True, text=True,
                         timeout=60)
    assert run.stdout.strip() == (
        "PixarlogMemoryError True pixarlog_decode returned 'insufficient memory'"), run.stderr


def test_error_names_and_kinds_come_from_the_library(clib):
    # PixarlogError shows the name the library gives each code; the codes'
    # kinds are those every vexlora library shares (VX_* of status.h:
    # memory -2, library underneath -3, value -4, output too small -6).
    lib = clib.lib
    lib.pixarlog_error_name.argtypes = [ctypes.c_int]
    lib.pixarlog_error_name.restype = ctypes.c_char_p
    lib.pixarlog_status_code.argtypes = [ctypes.c_int]
    lib.pixarlog_status_code.restype = ctypes.c_int
    for code in range(-7, 3):
        name = lib.pixarlog_error_name(code)
        detail = name.decode() if name is not None else f'unknown error {code}'
        assert str(m.PixarlogError('pixarlog_decode', code)) == (
            f'pixarlog_decode returned {detail!r}')
    kinds = {code: lib.pixarlog_status_code(code) for code in (0, -1, -2, -3, -4, -5, 9)}
    assert kinds == {0: 0, -1: -1, -2: -2, -3: -4, -4: -6, -5: -3, 9: -1}


def test_error_message_of_unhashable_code():
    with pytest.raises(TypeError, match='unhashable'):
        m.PixarlogError('pixarlog_decode', [-3])


@pytest.mark.parametrize('data, result', [
    (b'', False), (b'x', False), (b'xx', None), (bytearray(100), None),
    (memoryview(b'abc'), None), (numpy.zeros(1, numpy.uint8), False)])
def test_check(data, result):
    assert m.pixarlog_check(data) is result


@pytest.mark.parametrize('data, exc, text', [
    (None, TypeError, "Argument 'data' must not be None"),
    (numpy.zeros((2, 2), numpy.uint8), ValueError,
     'Buffer has wrong number of dimensions (expected 1, got 2)'),
    (numpy.zeros(4, numpy.int16), ValueError, 'Buffer dtype mismatch'),
    (numpy.zeros(8, numpy.uint8)[::2], ValueError, 'not C-contiguous'),
    (memoryview(b'abcd')[::2], BufferError, 'not C-contiguous'),
    (3, TypeError, None),
])
def test_check_refuses(data, exc, text):
    with pytest.raises(exc) as info:
        m.pixarlog_check(data)
    if text:
        assert text in str(info.value)


@pytest.mark.parametrize('shape', [(1, 1), (13, 17), (13, 17, 3), (5, 9, 4), (4, 6, 2)])
def test_module_round_trip_8bit(shape):
    image = make_image(shape, U8, seed=5)
    encoded = m.pixarlog_encode(image)
    assert isinstance(encoded, bytes)
    decoded = m.pixarlog_decode(encoded, shape=image.shape, dtype=image.dtype)
    assert decoded.dtype == U8 and (decoded == image).all()


@pytest.mark.parametrize('dtype', [U16, F32])
def test_module_matches_library(clib, dtype):
    image = make_image((11, 23, 3), dtype)
    datafmt = helpers.DTYPE_DATAFMT[dtype]
    assert m.pixarlog_encode(image, 5) == clib.encode(image, 23, 3, datafmt, level=5)[1]
    raw = m.pixarlog_encode(image, deflate=False)
    assert raw == clib.encode(image, 23, 3, datafmt, deflate=False)[1]
    decoded = m.pixarlog_decode(raw, shape=image.shape, dtype=dtype, deflate=False)
    assert decoded.tobytes() == clib.decode(raw, image.shape, dtype, deflate=False)[1].tobytes()


def test_encode_byteorder():
    image = make_image((6, 7, 3), U16)
    native = m.pixarlog_encode(image, deflate=False)
    assert len(native) == 6 * 7 * 3 * 2
    little = numpy.frombuffer(native, numpy.uint16).astype('<u2').tobytes()
    big = numpy.frombuffer(native, numpy.uint16).astype('>u2').tobytes()
    assert m.pixarlog_encode(image, deflate=False, byteorder='<') == little
    assert m.pixarlog_encode(image, deflate=False, byteorder='>') == big
    assert m.pixarlog_encode(image, deflate=False, byteorder='=') == native
    encoded = m.pixarlog_encode(image, byteorder='>')
    decoded = m.pixarlog_decode(encoded, shape=image.shape, byteorder='>')
    assert (decoded == m.pixarlog_decode(native, shape=image.shape, deflate=False)).all()
    assert (m.pixarlog_decode(encoded, shape=image.shape) != decoded).any()


def test_decode_big_endian_tiff(tiff, tmp_path):
    """A strip of a big-endian TIFF holds swapped words: byteorder='>'."""
    image = make_image((16, 20, 3), U16, seed=6)
    words = m.pixarlog_encode(image, byteorder='>')
    path = tmp_path / 'be.tif'
    tiff.write_raw(path, image.shape, U16, 16, [words], bigendian=True)
    ref, _ = tiff.read(path, image.shape, U16, 16)
    assert (m.pixarlog_decode(words, shape=image.shape, byteorder='>') == ref).all()


def test_encode_levels():
    image = make_image((100, 100), U8)
    stored = m.pixarlog_encode(image, 0)
    # stored blocks need more than the raw words: the default output has room
    assert len(stored) > 20000 and zlib.decompress(stored) == m.pixarlog_encode(
        image, deflate=False)
    assert m.pixarlog_encode(image, level=100) == m.pixarlog_encode(image, 9)
    assert m.pixarlog_encode(image, -7) == m.pixarlog_encode(image)
    with pytest.raises(TypeError):
        m.pixarlog_encode(image, 'high')


def test_encode_incompressible_fits_default_output():
    rng = numpy.random.default_rng(7)
    image = rng.integers(0, 65536, (100, 100, 3), dtype=numpy.uint32).astype(U16)
    encoded = m.pixarlog_encode(image, 0)
    assert zlib.decompress(encoded) == m.pixarlog_encode(image, deflate=False)


def test_encode_outputs():
    image = make_image((10, 10), U8)
    expected = m.pixarlog_encode(image)
    assert m.pixarlog_encode(image, out=bytearray) == bytearray(expected)
    assert m.pixarlog_encode(image, out=len(expected)) == expected
    out = bytearray(1000)
    result = m.pixarlog_encode(image, out=out)
    assert bytes(result) == expected and out[:len(expected)] == expected
    out = numpy.zeros(len(expected), numpy.uint8)
    assert m.pixarlog_encode(image, out=out) is out
    with pytest.raises(m.PixarlogError, match="pixarlog_encode returned 'output too small'"):
        m.pixarlog_encode(image, out=bytearray(10))
    with pytest.raises(m.PixarlogError,
                       match="pixarlog_encode_raw returned 'output too small'"):
        m.pixarlog_encode(image, deflate=False, out=10)
    # A given output is viewed as one-dimensional unsigned bytes.
    with pytest.raises(ValueError, match=r'wrong number of dimensions \(expected 1, got 2\)'):
        m.pixarlog_encode(image, out=numpy.zeros((10, 100), numpy.uint8))
    with pytest.raises(ValueError, match="dtype mismatch, expected 'unsigned char'"):
        m.pixarlog_encode(image, out=numpy.zeros(1000, numpy.uint16))


def test_encode_never_writes_read_only_output():
    image = make_image((10, 10), U8)
    out = bytes(1000)
    with pytest.raises(BufferError):
        m.pixarlog_encode(image, out=out)
    assert out == bytes(1000)
    frozen = numpy.zeros(1000, numpy.uint8)
    frozen.flags.writeable = False
    with pytest.raises((BufferError, ValueError)):
        m.pixarlog_encode(image, out=frozen)
    assert not frozen.any()


def test_encode_unusual_arrays():
    image = make_image((9, 15, 3), F32)
    expected = m.pixarlog_encode(image)
    buf = bytearray(image.nbytes + 1)
    misaligned = numpy.frombuffer(buf, numpy.uint8, image.nbytes, 1).view(F32)
    misaligned = misaligned.reshape(image.shape)
    misaligned[...] = image
    assert not misaligned.flags.aligned
    assert m.pixarlog_encode(misaligned) == expected
    wide = numpy.zeros((9, 30, 3), F32)
    wide[:, ::2] = image
    assert m.pixarlog_encode(wide[:, ::2]) == expected


@pytest.mark.parametrize('data, kwargs, exc, text', [
    (numpy.zeros(5, U8), {}, ValueError, 'data must be a 2D or 3D array'),
    (numpy.zeros((2, 2, 2, 2), U8), {}, ValueError, 'data must be a 2D or 3D array'),
    (numpy.zeros((2, 2), numpy.int32), {}, ValueError,
     "dtype dtype('int32') not in {uint8, uint16, float32}"),
    (numpy.zeros((2, 2), '>u2'), {}, ValueError, "dtype dtype('>u2') not in"),
    (numpy.zeros((2, 2), U8), {'byteorder': '|'}, ValueError, "invalid byteorder='|'"),
    (numpy.zeros((2, 2), U8), {'byteorder': b'<'}, ValueError, "invalid byteorder=b'<'"),
    (numpy.zeros((2, 2), U8), {'out': -1}, ValueError, None),
    (numpy.zeros((0, 2), U8), {}, m.PixarlogError,
     "pixarlog_encode returned 'invalid value'"),
    (numpy.zeros((2, 0), U8), {'deflate': False}, m.PixarlogError,
     "pixarlog_encode_raw returned 'invalid value'"),
    (None, {}, TypeError, "Argument 'data' must not be None"),
])
def test_encode_errors(data, kwargs, exc, text):
    with pytest.raises(exc) as info:
        m.pixarlog_encode(data, **kwargs)
    if text:
        assert text in str(info.value)


def test_argument_passing():
    image = numpy.zeros((2, 2), U8)
    with pytest.raises(TypeError):
        m.pixarlog_encode(data=image)
    with pytest.raises(TypeError):
        m.pixarlog_encode(image, 1, True)
    with pytest.raises(TypeError):
        m.pixarlog_decode(b'xx', (2, 2))
    with pytest.raises(TypeError):
        m.pixarlog_decode(b'xx', shape=(2, 2), bogus=1)
    with pytest.raises(TypeError):
        m.pixarlog_check()


def test_decode_into_out():
    image = make_image((8, 9, 3), U16)
    encoded = m.pixarlog_encode(image)
    expected = m.pixarlog_decode(encoded, shape=image.shape)
    assert expected.dtype == U16
    out = numpy.full(image.shape, 7, U16)
    result = m.pixarlog_decode(encoded, out=out)
    assert numpy.shares_memory(result, out) and (out == expected).all()
    out = numpy.zeros(image.size, U16)  # shape given, dtype from out
    result = m.pixarlog_decode(encoded, shape=image.shape, out=out)
    assert result.shape == image.shape and (out.reshape(image.shape) == expected).all()
    out = bytearray(image.nbytes)
    result = m.pixarlog_decode(encoded, shape=image.shape, out=out)
    assert bytes(out) == expected.tobytes() and result.dtype == U16


def test_decode_missing_rows_are_zero():
    image = make_image((10, 20), U8)
    raw = m.pixarlog_encode(image, deflate=False)
    out = numpy.full((10, 20), 99, U8)
    result = m.pixarlog_decode(raw[:20 * 2 * 4 + 8], deflate=False, out=out)
    assert (out[:4] == image[:4]).all() and not out[4:].any()
    encoded = m.pixarlog_encode(image)
    shorter = m.pixarlog_decode(encoded, shape=(12, 20), dtype=U8)
    assert (shorter[:10] == image).all() and not shorter[10:].any()
    assert result.shape == (10, 20)


@pytest.mark.parametrize('data, kwargs, exc, text', [
    (b'xxxx', {}, TypeError, 'shape is required'),
    (b'xxxx', {'shape': (2, 3, 4, 5)}, ValueError,
     'shape must be 2D (height, width) or 3D (height, width, channels)'),
    (b'xxxx', {'shape': (4,)}, ValueError, 'shape must be 2D'),
    (b'xxxx', {'shape': (2, 2), 'dtype': 'int16'}, ValueError,
     "dtype=dtype('int16') not in {uint8, uint16, float32}"),
    (b'xxxx', {'shape': (2, 2), 'byteorder': '|'}, ValueError, "invalid byteorder='|'"),
    (b'xxxx', {'shape': (2, 2), 'byteorder': 1}, ValueError, 'invalid byteorder=1'),
    (None, {'shape': (2, 2)}, ValueError, 'cannot transform in-place'),
    (None, {'shape': (2, 2), 'out': numpy.zeros((2, 2), U16)}, m.PixarlogError,
     "pixarlog_decode returned 'invalid value'"),
    (b'', {'shape': (2, 2)}, m.PixarlogError, "pixarlog_decode returned 'invalid value'"),
    (zlib.compress(b'\0' * 6), {'shape': (2, 4)}, m.PixarlogError,
     "pixarlog_decode returned 'invalid value'"),
    (zlib.compress(b'\0' * 16)[:-3] + b'xyz', {'shape': (2, 4)}, m.PixarlogError,
     "pixarlog_decode returned 'zlib error'"),
    (b'\0' * 6, {'shape': (2, 4), 'deflate': False}, m.PixarlogError,
     "pixarlog_decode_raw returned 'invalid value'"),
    (b'\0' * 16, {'shape': (2, 0), 'deflate': False}, m.PixarlogError,
     "pixarlog_decode_raw returned 'invalid value'"),
    (numpy.zeros((2, 8), U8), {'shape': (2, 4)}, ValueError,
     'Buffer has wrong number of dimensions'),
    (b'xxxx', {'shape': (2, 2.5)}, TypeError, None),
    (b'xxxx', {'shape': 5}, TypeError, None),
])
def test_decode_errors(data, kwargs, exc, text):
    with pytest.raises(exc) as info:
        m.pixarlog_decode(data, **kwargs)
    if text:
        assert text in str(info.value)


def test_decode_in_place_refused():
    data = bytearray(m.pixarlog_encode(numpy.zeros((2, 2), U8)))
    with pytest.raises(ValueError, match='cannot transform in-place'):
        m.pixarlog_decode(data, shape=(2, 2), dtype=U8, out=data)


def test_decode_output_checks():
    encoded = m.pixarlog_encode(numpy.zeros((2, 4), U16))
    buf = bytearray(17)
    misaligned = numpy.frombuffer(buf, numpy.uint8, 16, 1).view(U16).reshape(2, 4)
    with pytest.raises(ValueError, match='output array is not aligned'):
        m.pixarlog_decode(encoded, out=misaligned)
    with pytest.raises(ValueError):
        m.pixarlog_decode(encoded, dtype=U8, out=numpy.zeros((2, 4), U16))


@pytest.mark.parametrize('kind', [bytes, bytearray, memoryview, 'array'])
def test_decode_input_types(kind):
    image = make_image((5, 6), U8)
    encoded = m.pixarlog_encode(image)
    data = numpy.frombuffer(encoded, U8) if kind == 'array' else kind(encoded)
    assert (m.pixarlog_decode(data, shape=(5, 6), dtype='uint8') == image).all()
