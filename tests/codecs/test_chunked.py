"""CHUNKED codec of vexlora._slidepack, checked against python3-zstandard,
python3-lz4 and a small reader and writer of the header written here."""
import ctypes
import ctypes.util
import inspect
import random
import re

import lz4.block
import numpy as np
import pytest
import zstandard

from vexlora import _slidepack
from vexlora._slidepack import CHUNKED, ChunkedError, chunked_check, chunked_decode, \
    chunked_encode

ZSTD, LZ4 = CHUNKED.CODEC.ZSTD, CHUNKED.CODEC.LZ4


# ---------------------------------------------------------------------------
# An independent header reader and writer

def size_value(v):
    """Shortest size value: 7 bits a byte, a fourth byte taken whole."""
    assert 0 <= v < 1 << 29
    out = []
    while len(out) < 3 and v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    return bytes(out + [v])


def record_length(v):
    if v < 1 << 7:
        return bytes([v])
    if v < 1 << 14:
        return bytes([v & 0x7F | 0x80, v >> 7])
    return bytes([v & 0x7F | 0x80, (v >> 7) & 0x7F | 0x80, v >> 14])


def make_header(comp, listed, codec=None, hilo=None):
    sizes = b''.join(size_value(c) for c in comp)
    dec = b''.join(size_value(d) for d in listed)
    head = b'\x01' + record_length(len(sizes)) + sizes + b'\x03' + record_length(len(dec)) + dec
    if codec is not None:
        head += bytes([2, 1, codec])
    if hilo is not None:
        head += bytes([4, 1, hilo])
    return head + b'\x00'


def encoder_header(comp, n, chunksize, codec=ZSTD, hilo=False):
    """The header chunked_encode must write for these compressed sizes."""
    nchunks = len(comp)
    if nchunks == 0:
        listed = [0]
    elif nchunks == 1:
        listed = [n]
    else:
        last = n - (nchunks - 1) * chunksize
        listed = [chunksize] if last == chunksize else [chunksize, last]
    return make_header(comp, listed, 1 if codec == LZ4 else None, 1 if hilo else None)


def parse_header(data):
    """(header_size, codec, hilo, comp_sizes, decomp_sizes), or the failure
    code as an int."""
    size = len(data)
    if size == 0:
        return -1

    def size_list(payload):
        values, i = [], 0
        while i < len(payload):
            value = 0
            for width in range(4):
                if i + width >= len(payload):
                    return -1 - width
                b = payload[i + width]
                if width == 3:
                    value |= b << 21
                    break
                value |= (b & 0x7F) << 7 * width
                if not b & 0x80:
                    break
            values.append(value)
            i += width + 1
        return values

    p, codec, hilo, comp, listed = 0, 0, 0, None, None
    while True:
        tag = data[p]
        q = p + 1
        if tag & 0x80:
            if p + 1 >= size:
                return -2
            tag = tag & 0x7F | data[p + 1] << 7
            q = p + 2
        if tag == 0:
            header_size = q
            break
        if q >= size:
            return -1
        length, r = data[q], q + 1
        if length & 0x80:
            if q + 1 >= size:
                return -2
            length = length & 0x7F | (data[q + 1] & 0x7F) << 7
            r = q + 2
            if data[q + 1] & 0x80:
                if q + 2 >= size:
                    return -3
                length |= data[q + 2] << 14
                r = q + 3
        p = r + length
        if p > size:
            return -1
        payload = data[r:p]
        if tag in (1, 3):
            values = size_list(payload)
            if isinstance(values, int):
                return values
            if tag == 1:
                comp = values
            else:
                listed = values
        elif tag in (2, 4) and length == 1 and payload[0] <= 1:
            if tag == 2:
                codec = payload[0]
            else:
                hilo = payload[0]
        else:
            return -7
        if p >= size:
            return -1
    if comp is None or listed is None or not listed:
        return -7
    n, k = len(comp), len(listed)
    if n and k > n:
        return -7
    if n == 0:
        decomp = []
    elif k == 1:
        decomp = listed * n
    else:
        decomp = [listed[-2]] * (n - k) + listed
    return header_size, codec, hilo, comp, decomp


def split_chunks(stream):
    header_size, codec, hilo, comp, decomp = parse_header(stream)
    chunks, pos = [], header_size
    for c in comp:
        chunks.append(stream[pos:pos + c])
        pos += c
    return codec, hilo, chunks, decomp, pos


def hilo_pack(chunk):
    h = len(chunk) // 2
    return chunk[0:2 * h:2] + chunk[1:2 * h:2] + chunk[2 * h:]


def hilo_unpack(packed):
    h = len(packed) // 2
    out = bytearray(packed)
    out[0:2 * h:2] = packed[:h]
    out[1:2 * h:2] = packed[h:2 * h]
    return bytes(out)


def peer_compress(codec, chunk):
    if codec == LZ4:
        return lz4.block.compress(chunk, store_size=False)
    return zstandard.ZstdCompressor(level=5).compress(chunk)


def peer_decompress(codec, chunk, size):
    if codec == LZ4:
        return lz4.block.decompress(chunk, uncompressed_size=size)
    return zstandard.ZstdDecompressor().decompress(chunk)


def peer_stream(data, chunksize, codec=ZSTD, hilo=False, listed=None):
    """A CHUNKED stream made of chunks that the peers compressed."""
    pieces = [data[i:i + chunksize] for i in range(0, len(data), chunksize)]
    if hilo:
        pieces = [hilo_pack(p) for p in pieces]
    comp = [peer_compress(codec, p) for p in pieces]
    if listed is None:
        header = encoder_header([len(c) for c in comp], len(data), chunksize, codec, hilo)
    else:
        header = make_header([len(c) for c in comp], listed, int(codec), int(hilo))
    return header + b''.join(comp)


def image16(height=96, width=160, seed=1):
    """A smooth 16-bit image with noise: compressible, not trivially."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    signal = 20000 + 8000 * np.sin(x / 17.0) * np.cos(y / 23.0)
    return (signal + rng.normal(0, 40, signal.shape)).astype('<u2').tobytes()


def parse_code(excinfo):
    m = re.fullmatch(r"_chunked_header_parse returned 'invalid header \((-\d+)\)'",
                     str(excinfo.value))
    assert m, str(excinfo.value)
    return int(m.group(1))


# ---------------------------------------------------------------------------
# Module objects

def test_module_objects():
    assert CHUNKED.available is True
    assert CHUNKED.__doc__ == 'CHUNKED codec constants.'
    assert CHUNKED.__module__ == 'vexlora._slidepack'
    assert CHUNKED.CODEC.__qualname__ == 'CHUNKED.CODEC'
    assert CHUNKED.CODEC.__doc__ == 'CHUNKED per-chunk codec.'
    assert [(m.name, m.value) for m in CHUNKED.CODEC] == [('ZSTD', 0), ('LZ4', 1)]
    assert isinstance(ZSTD, int) and LZ4 == 1
    assert not hasattr(_slidepack, 'CODEC')
    assert issubclass(ChunkedError, RuntimeError)
    assert ChunkedError.__doc__ == 'CHUNKED codec exceptions.'
    assert _slidepack.chunked_version() == 'chunked 2026.11.11'
    names = [k for k in vars(_slidepack) if not k.startswith('_')]
    assert names[names.index('zstd1_decode') + 1:] == [
        'CHUNKED', 'ChunkedError', 'chunked_version', 'chunked_check', 'chunked_encode',
        'chunked_decode']
    assert chunked_decode.__doc__.splitlines()[0] == 'Return decoded CHUNKED data.'


@pytest.mark.parametrize('args, kwargs, text', [
    (('f', 'x'), {}, "f returned 'x'"),
    (('chunked_decode',), {'msg': 'output buffer too small'},
     "chunked_decode returned 'output buffer too small'"),
    (('f',), {}, 'f failed'),
    (('f', ''), {}, 'f failed'),
    ((3, 0), {}, '3 failed'),
])
def test_error_message(args, kwargs, text):
    err = ChunkedError(*args, **kwargs)
    assert str(err) == text and err.args == (text,)


def test_error_arguments():
    with pytest.raises(TypeError):
        ChunkedError()
    with pytest.raises(TypeError):
        ChunkedError('f', 'x', 1)


def test_check_none():
    with pytest.raises(TypeError, match="Argument 'data' must not be None"):
        chunked_check(None)


# ---------------------------------------------------------------------------
# Header bytes written by the encoder

def test_empty_input():
    stream = chunked_encode(b'')
    assert stream == bytes.fromhex('010003010000')
    assert chunked_check(stream) is True
    assert chunked_decode(stream) == b''


@pytest.mark.parametrize('n, chunksize, expect', [
    (100000, 65536, '03068080 04a08d02 00'),
    (131072, 65536, '03038080 04 00'),
    (65536, 65536, '03038080 04 00'),
    (3000000, 3000000, '0304c08d b701 00'),
    (2097151, 2097151, '0303ffff 7f 00'),
    (5, 2, '03020201 00'),
    (1, 65536, '030101 00'),
])
def test_decompressed_size_record(n, chunksize, expect):
    data = bytes(n)
    stream = chunked_encode(data, chunksize=chunksize)
    header_size, _, _, comp, _ = parse_header(stream)
    tail = bytes.fromhex(expect.replace(' ', ''))
    assert stream[:header_size].endswith(tail)
    assert stream[:header_size] == encoder_header(comp, n, chunksize)
    assert chunked_decode(stream) == data


# The encoded size record length crosses the one- and two-byte forms; sizes
# take one to three bytes (incompressible chunks need three).
@pytest.mark.parametrize('n, chunksize, codec, hilo, itemsize', [
    (100000, 65536, ZSTD, False, 1),
    (100000, 65536, LZ4, False, 1),
    (100001, 4096, ZSTD, True, 2),
    (100001, 4096, LZ4, True, 2),
    (30001, 7, LZ4, True, 4),
    (30000, 100, ZSTD, False, 2),
    (300000, 300000, ZSTD, True, 2),
    (4097, 4096, LZ4, True, 1),
])
def test_encoder_chunks_decode_with_peers(n, chunksize, codec, hilo, itemsize):
    rng = np.random.default_rng(n)
    data = (image16(200, 800) * 2)[:n // 2] + rng.integers(0, 256, n - n // 2, 'u1').tobytes()
    stream = chunked_encode(data, codec=codec, chunksize=chunksize, itemsize=itemsize,
                            hilo=hilo)
    packed = hilo and itemsize > 1
    got_codec, got_hilo, chunks, decomp, end = split_chunks(stream)
    assert end == len(stream)
    assert (got_codec, got_hilo) == (int(codec), int(packed))
    assert stream[:len(stream) - sum(map(len, chunks))] == encoder_header(
        [len(c) for c in chunks], n, chunksize, codec, packed)
    assert len(chunks) == -(-n // chunksize)
    pieces = []
    for chunk, size in zip(chunks, decomp):
        piece = peer_decompress(codec, chunk, size)
        assert len(piece) == size
        pieces.append(hilo_unpack(piece) if packed else piece)
    assert b''.join(pieces) == data
    assert chunked_check(stream) is True
    assert chunked_decode(stream) == data


@pytest.mark.parametrize('itemsize, hilo, record', [
    (1, True, False), (2, False, False), (2, True, True), (4, True, True), (3, True, True)])
def test_hilo_record_and_stride(itemsize, hilo, record):
    data = bytes(range(256)) * 41  # 10496 bytes, odd chunks of 1001 bytes
    stream = chunked_encode(data, chunksize=1001, itemsize=itemsize, hilo=hilo)
    _, got_hilo, chunks, decomp, _ = split_chunks(stream)
    assert got_hilo == int(record)
    for i, (chunk, size) in enumerate(zip(chunks, decomp)):
        piece = data[i * 1001:(i + 1) * 1001]
        expect = hilo_pack(piece) if record else piece
        assert peer_decompress(ZSTD, chunk, size) == expect
    assert chunked_decode(stream) == data


def test_lz4_ignores_level():
    data = image16()
    stream = chunked_encode(data, level='not a level', codec=LZ4, hilo=True, itemsize=2)
    header_size = parse_header(stream)[0]
    assert stream[header_size - 7:header_size] == bytes.fromhex('02010104010100')
    assert chunked_decode(stream) == data


@pytest.mark.parametrize('codec, value', [
    (ZSTD, 0), (0, 0), ('ZSTD', 0), (LZ4, 1), (1, 1), ('lz4', 1)])
def test_codec_values(codec, value):
    stream = chunked_encode(b'abc' * 100, codec=codec)
    assert parse_header(stream)[1] == value
    assert chunked_decode(stream) == b'abc' * 100


@pytest.mark.parametrize('level', [None, 0, 1, 19, 22, 100, -5])
def test_zstd_levels(level):
    data = image16()
    stream = chunked_encode(data, level, chunksize=10000)
    _, _, chunks, decomp, _ = split_chunks(stream)
    assert b''.join(peer_decompress(ZSTD, c, d) for c, d in zip(chunks, decomp)) == data


@pytest.mark.parametrize('chunksize, exc, text', [
    (0, ValueError, 'chunksize=0 < 1'),
    (-3, ValueError, 'chunksize=-3 < 1'),
    (536870912, ValueError, 'chunksize=536870912 > 536870911'),
    (1 << 70, OverflowError, None),
    (1.5, TypeError, None),
])
def test_chunksize_errors(chunksize, exc, text):
    with pytest.raises(exc) as excinfo:
        chunked_encode(b'x', chunksize=chunksize)
    if text is not None:
        assert str(excinfo.value) == text


def test_largest_chunksize():
    assert chunked_decode(chunked_encode(b'xyz', chunksize=536870911)) == b'xyz'


@pytest.mark.parametrize('kwargs, exc, text', [
    ({'itemsize': 0}, ValueError, 'itemsize=0 < 1'),
    ({'codec': 2}, ValueError, None),
    ({'codec': 'gzip'}, ValueError, None),
    ({'level': 'x'}, TypeError, None),
    ({'out': 10}, ChunkedError, "chunked_encode returned 'output buffer too small'"),
    ({'out': bytearray(10)}, ChunkedError, "chunked_encode returned 'output buffer too small'"),
    ({'out': bytes(1000)}, BufferError, None),
])
def test_encode_errors(kwargs, exc, text):
    with pytest.raises(exc) as excinfo:
        chunked_encode(bytes(range(256)) * 4, **kwargs)
    if text is not None:
        assert str(excinfo.value) == text


def test_encode_signature():
    with pytest.raises(TypeError):
        chunked_encode(data=b'')
    with pytest.raises(TypeError):
        chunked_encode(b'', 1, None)
    assert chunked_encode(b'', 1) == chunked_encode(b'', level=1)


def test_encode_outputs():
    data = image16()
    stream = chunked_encode(data)
    assert chunked_encode(data, out=len(stream) + 100) == stream
    assert type(chunked_encode(data, out=bytearray)) is bytearray
    buf = bytearray(len(stream) + 5)
    result = chunked_encode(data, out=buf)
    assert bytes(result) == stream and buf[:len(stream)] == stream
    buf = bytearray(len(stream))
    assert chunked_encode(data, out=buf) is buf and buf == stream
    assert chunked_encode(memoryview(data)[::1]) == stream
    assert chunked_encode(np.frombuffer(data, '<u2').reshape(96, 160)) == stream


# ---------------------------------------------------------------------------
# Streams assembled from peer-compressed chunks

@pytest.mark.parametrize('codec', [ZSTD, LZ4])
@pytest.mark.parametrize('hilo', [False, True])
@pytest.mark.parametrize('n, chunksize', [(30720, 4096), (30001, 4096), (999, 1), (10, 100)])
def test_decode_peer_streams(codec, hilo, n, chunksize):
    data = image16()[:n]
    stream = peer_stream(data, chunksize, codec, hilo)
    assert chunked_check(stream) is True
    assert chunked_decode(stream) == data


def test_decode_peer_frames_without_content_size():
    data = image16()
    chunks = [data[i:i + 5000] for i in range(0, len(data), 5000)]
    cctx = zstandard.ZstdCompressor(write_content_size=False, write_checksum=True)
    comp = [cctx.compress(c) for c in chunks]
    stream = make_header([len(c) for c in comp], [5000, len(chunks[-1])]) + b''.join(comp)
    assert chunked_decode(stream) == data


@pytest.mark.parametrize('listed, sizes', [
    ([3, 5, 7], [5, 5, 3, 5, 7]),
    ([4], [4, 4, 4, 4, 4]),
    ([4, 1], [4, 4, 4, 4, 1]),
    ([1, 2, 3, 4, 5], [1, 2, 3, 4, 5]),
])
def test_decompressed_size_expansion(listed, sizes):
    data = bytes(random.Random(1).randrange(256) for _ in range(sum(sizes)))
    pieces, pos = [], 0
    for s in sizes:
        pieces.append(data[pos:pos + s])
        pos += s
    comp = [peer_compress(ZSTD, p) for p in pieces]
    stream = make_header([len(c) for c in comp], listed) + b''.join(comp)
    assert chunked_decode(stream) == data


def test_size_value_forms():
    # 3000000 in four bytes, 2097151 in three, each as a decompressed size.
    for size, form in [(3000000, 'c08db701'), (2097151, 'ffff7f')]:
        assert size_value(size).hex() == form
        chunk = peer_compress(LZ4, bytes(size))
        stream = make_header([len(chunk)], [size], 1) + chunk
        assert bytes([3, len(form) // 2]) + bytes.fromhex(form) + b'\x02\x01\x01' in stream
        assert chunked_decode(stream) == bytes(size)


@pytest.mark.parametrize('header', [
    '81 00 00 03 01 00 00',      # tag 1 in two bytes
    '01 00 03 01 00 80 00',      # end record in two bytes
    '01 80 00 03 01 00 00',      # record length 0 in two bytes
    '01 80 80 00 03 01 00 00',   # record length 0 in three bytes
    '03 02 80 00 01 00 00',      # records in another order, size 0 in two bytes
    '03 01 07 01 00 02 01 00 04 01 00 00',   # zero codec and hi/lo records
    '01 00 01 00 03 01 05 03 01 00 00',      # repeated records
])
def test_longer_forms_accepted(header):
    stream = bytes.fromhex(header)
    assert chunked_check(stream) is True
    assert chunked_decode(stream) == b''


def test_repeated_record_replaces():
    chunk = peer_compress(ZSTD, b'abcd' * 10)
    stream = (bytes.fromhex('01 02 05 05 03 01 09') + make_header([len(chunk)], [40])[0:]
              + chunk)
    assert chunked_decode(stream) == b'abcd' * 10


def test_long_form_sizes():
    chunk = peer_compress(ZSTD, b'q' * 300)
    # compressed size as a four-byte value, decompressed size as three bytes
    c = len(chunk)
    sizes = bytes([c & 0x7F | 0x80, c >> 7 | 0x80, 0x80, 0])
    stream = b'\x01\x04' + sizes + b'\x03\x03' + bytes([300 & 0x7F | 0x80, 0x82, 0]) + b'\x00'
    assert chunked_decode(stream + chunk) == b'q' * 300


# ---------------------------------------------------------------------------
# Malformed headers

@pytest.mark.parametrize('header, code', [
    ('', -1),
    ('00', -7),
    ('01 00 03 01 00', -1),
    ('05 00 00', -7),
    ('01 00 03 01 00 02 01 02 00', -7),
    ('01 00 03 01 00 04 01 02 00', -7),
    ('01 00 03 01 00 02 02 00 00 00', -7),
    ('01 00 03 01 00 04 00 00', -7),
    ('01 01 85 03 01 00 00', -2),
    ('01 02 85 85 03 01 00 00', -3),
    ('01 03 85 85 85 03 01 00 00', -4),
    ('81', -2),
    ('01 80', -2),
    ('01 80 80', -3),
    ('01', -1),
    ('01 05 00', -1),
    ('01 00', -1),
    ('01 00 00', -7),
    ('03 01 00 00', -7),
    ('01 00 03 00 00', -7),
    ('01 01 00 03 02 00 00 00', -7),
    ('01 01 00 03 01 00', -1),
    ('01 00 03 01 80 00', -2),
    ('01 00 03 02 80 80 00', -3),
    ('82 00 00', -7),
])
def test_malformed_headers(header, code):
    stream = bytes.fromhex(header)
    assert parse_header(stream) == code
    assert chunked_check(stream) is False
    with pytest.raises(ChunkedError) as excinfo:
        chunked_decode(stream)
    assert parse_code(excinfo) == code


def test_check_extra_and_truncated():
    data = image16()
    stream = chunked_encode(data, chunksize=3000)
    assert chunked_check(stream) is True
    assert chunked_check(stream + b'\x00\x01') is None
    assert chunked_decode(stream + b'\x00\x01') == data
    assert chunked_check(stream[:-1]) is False
    with pytest.raises(ChunkedError, match="chunked_decode returned 'compressed chunks "
                                           "exceed buffer'"):
        chunked_decode(stream[:-1])
    assert chunked_check(b'') is False


# ---------------------------------------------------------------------------
# Decoding: chunks, transforms and outputs

def test_corrupt_chunks():
    data = image16()
    zs = peer_stream(data, 4096, ZSTD)
    bad = bytearray(zs)
    bad[parse_header(zs)[0] + 2] ^= 0xFF  # frame header of the first chunk
    with pytest.raises(ChunkedError, match=r"^ZSTD_decompress returned '.+'$"):
        chunked_decode(bytes(bad))
    ls = chunked_encode(b'abcd' * 1024, codec=LZ4)
    header_size = parse_header(ls)[0]
    assert ls[header_size:header_size + 7] == b'\x4fabcd\x04\x00'
    bad = bytearray(ls)
    bad[header_size + 5:header_size + 7] = b'\xff\xff'  # match before the output
    with pytest.raises(ChunkedError, match="^LZ4_decompress_safe returned 'failed'$"):
        chunked_decode(bytes(bad))


SHORT = "chunked_decode returned 'unexpected decompressed size'"


# A listed size above the chunk's content leaves the chunk short; one below
# it leaves the decompressor without room.
@pytest.mark.parametrize('codec, listed, text', [
    (ZSTD, [4097, 2000], SHORT),
    (ZSTD, [4096, 2001], SHORT),
    (ZSTD, [4095, 2000], "ZSTD_decompress returned 'Destination buffer is too small'"),
    (LZ4, [4097, 2000], SHORT),
    (LZ4, [4096, 2001], SHORT),
    (LZ4, [4095, 2000], "LZ4_decompress_safe returned 'failed'"),
    (LZ4, [4096, 1999], "LZ4_decompress_safe returned 'failed'"),
])
def test_listed_size_mismatch(codec, listed, text):
    data = image16()[:4096 * 3 + 2000]
    stream = peer_stream(data, 4096, codec, listed=listed)
    with pytest.raises(ChunkedError) as excinfo:
        chunked_decode(stream)
    assert str(excinfo.value) == text


@pytest.mark.parametrize('codec', [ZSTD, LZ4])
def test_hilo_odd_and_tiny_chunks(codec):
    data = bytes(range(256)) * 3 + b'\x07'
    for chunksize in (1, 2, 3, 255, 769):
        stream = peer_stream(data, chunksize, codec, hilo=True)
        assert chunked_decode(stream) == data
        assert chunked_decode(chunked_encode(data, codec=codec, chunksize=chunksize,
                                             itemsize=2, hilo=True)) == data


def test_bgr_swap():
    bgra = np.arange(4 * 3 * 4, dtype='u1').reshape(12, 4)
    stream = chunked_encode(bgra.tobytes(), chunksize=5)
    rgba = bgra[:, [2, 1, 0, 3]].copy()
    rgba[:, 3] = 255
    assert chunked_decode(stream, samples=4) == rgba.tobytes()
    assert chunked_decode(stream, samples=1) == bgra.tobytes()
    bgr16 = np.arange(5 * 3, dtype='<u2').reshape(5, 3)
    stream = chunked_encode(bgr16.tobytes(), codec=LZ4, hilo=True, itemsize=2, chunksize=7)
    assert chunked_decode(stream, itemsize=2, samples=3) == bgr16[:, ::-1].tobytes()
    with pytest.raises(ChunkedError, match="chunked_decode returned 'decompressed size not a "
                                           "multiple of samples\\*itemsize'"):
        chunked_decode(stream, itemsize=4, samples=3)
    with pytest.raises(ChunkedError, match='samples'):
        chunked_decode(stream, itemsize=1 << 62, samples=4)


@pytest.mark.parametrize('kwargs, exc, text', [
    ({'itemsize': 0}, ValueError, 'itemsize=0 < 1'),
    ({'samples': 2}, ValueError, 'samples=2 not in {1, 3, 4}'),
    ({'samples': 0}, ValueError, 'samples=0 not in {1, 3, 4}'),
    ({'out': bytearray(9)}, ChunkedError, "chunked_decode returned 'output buffer too small'"),
    ({'out': bytes(5000)}, BufferError, None),
    ({'out': 'x'}, TypeError, None),
])
def test_decode_errors(kwargs, exc, text):
    stream = chunked_encode(b'0123456789' * 10, chunksize=7)
    with pytest.raises(exc) as excinfo:
        chunked_decode(stream, **kwargs)
    if text is not None:
        assert str(excinfo.value) == text


def test_decode_in_place_refused():
    buf = bytearray(chunked_encode(b'abc'))
    with pytest.raises(ValueError, match='cannot transform in-place'):
        chunked_decode(buf, out=buf)


def test_decode_outputs():
    data = image16()
    stream = chunked_encode(data, codec=LZ4)
    assert type(chunked_decode(stream, out=bytearray)) is bytearray
    buf = bytearray(len(data))
    assert chunked_decode(stream, out=buf) is buf and buf == data
    buf = bytearray(len(data) + 3)
    assert bytes(chunked_decode(stream, out=buf)) == data
    arr = np.zeros((96, 160), '<u2')
    chunked_decode(stream, out=arr)
    assert arr.tobytes() == data
    assert chunked_decode(bytes.fromhex('010003010000'), out=bytearray(4)) == b''


# An integer `out` is the largest output the caller accepts, as for
# zstd1_decode: a stream that decodes to more is refused, not decoded.
@pytest.mark.parametrize('codec', [ZSTD, LZ4])
@pytest.mark.parametrize('extra', [0, 1, 1 << 20])
def test_decode_integer_out_bounds_output(codec, extra):
    data = image16()
    stream = chunked_encode(data, codec=codec, chunksize=1000, itemsize=2, hilo=True)
    result = chunked_decode(stream, out=len(data) + extra)
    assert type(result) is bytes and result == data


@pytest.mark.parametrize('size', [0, 10, 96 * 160 * 2 - 1])
def test_decode_integer_out_too_small(size):
    stream = chunked_encode(image16(), chunksize=1000)
    with pytest.raises(ChunkedError) as excinfo:
        chunked_decode(stream, out=size)
    assert str(excinfo.value) == "chunked_decode returned 'output buffer too small'"
    assert chunked_decode(bytes.fromhex('010003010000'), out=0) == b''


# ---------------------------------------------------------------------------
# Mutated streams: every result is a clean exception or a decoded buffer of
# the size the header lists, and header failures match the reference reader.

def mutate(rng, stream):
    data = bytearray(stream)
    for _ in range(rng.randint(1, 3)):
        kind = rng.random()
        # Most edits land in the header, where the parsing is.
        header_end = max(min(len(data), 24), 1)
        pos = rng.randrange(header_end if rng.random() < 0.7 else max(len(data), 1))
        if kind < 0.5 and data:
            data[min(pos, len(data) - 1)] ^= 1 << rng.randrange(8)
        elif kind < 0.7:
            del data[rng.randrange(len(data) + 1):]
        elif kind < 0.85:
            data[pos:pos] = bytes([rng.choice([0, 1, 3, 0x7F, 0x80, 0xFF, rng.randrange(256)])])
        elif data:
            del data[min(pos, len(data) - 1)]
    return bytes(data)


def fuzz_sources():
    data = image16(40, 50)
    yield data, chunked_encode(data, chunksize=700)
    yield data, chunked_encode(data, codec=LZ4, chunksize=600, itemsize=2, hilo=True)
    yield data, chunked_encode(data, chunksize=1300, itemsize=2, hilo=True)
    yield data[:101], chunked_encode(data[:101], codec=LZ4, chunksize=10)
    yield b'', chunked_encode(b'')


@pytest.mark.parametrize('index', range(5))
def test_mutated_streams(index):
    data, stream = list(fuzz_sources())[index]
    rng = random.Random(index)
    for _ in range(1000):
        bad = mutate(rng, stream)
        ref = parse_header(bad)
        check = chunked_check(bad)
        if isinstance(ref, int):
            assert check is False
            with pytest.raises(ChunkedError) as excinfo:
                chunked_decode(bad)
            assert parse_code(excinfo) == ref
            continue
        header_size, _, _, comp, decomp = ref
        end = header_size + sum(comp)
        assert check is (True if end == len(bad) else None if end < len(bad) else False)
        if sum(decomp) > 1 << 26:
            # keep the test light; such streams only fail later
            out = bytearray(len(data))
        else:
            out = rng.choice([None, bytearray(len(data)), bytearray])
        try:
            result = chunked_decode(bad, out=out)
        except ChunkedError as exc:
            assert re.match(r"(chunked_decode|ZSTD_decompress|LZ4_decompress_safe) returned ['\"]",
                            str(exc)), str(exc)
            continue
        assert end <= len(bad)
        assert len(result) == sum(decomp)
        if bad[:end] == stream:
            assert bytes(result) == data


# ---------------------------------------------------------------------------
# Threads: the same bytes as one thread, the first failing chunk's error

def many_chunks(n=200_003, seed=3):
    """Smooth 16-bit samples with noise, a tail of random bytes."""
    rng = np.random.default_rng(seed)
    data = image16(300, 320, seed)[:n - 5000]
    return data + rng.integers(0, 256, n - len(data), 'u1').tobytes()


@pytest.mark.parametrize('codec', [ZSTD, LZ4])
@pytest.mark.parametrize('hilo', [False, True])
@pytest.mark.parametrize('chunksize', [1, 997, 4096, 1 << 20])
@pytest.mark.parametrize('numthreads', [2, 3, 0])
def test_threads_same_bytes(codec, hilo, chunksize, numthreads):
    data = many_chunks(30_001 if chunksize == 1 else 200_003)
    kwargs = dict(codec=codec, chunksize=chunksize, itemsize=2, hilo=hilo)
    stream = chunked_encode(data, **kwargs)
    assert chunked_encode(data, numthreads=numthreads, **kwargs) == stream
    assert chunked_encode(data, numthreads=1, **kwargs) == stream
    assert chunked_decode(stream, numthreads=numthreads) == data
    out = bytearray(len(data))
    assert chunked_decode(stream, numthreads=numthreads, out=out) is out and out == data


def large_input(kind, mib=12):
    rng = np.random.default_rng(5)
    n = mib << 20
    if kind == 'random':  # every chunk near its bound: no room to move in parallel
        return rng.integers(0, 256, n, 'u1').tobytes()
    if kind == 'zeros then random':  # room early, none late
        return bytes(n // 2) + rng.integers(0, 256, n - n // 2, 'u1').tobytes()
    if kind == 'random then zeros':
        return rng.integers(0, 256, n // 2, 'u1').tobytes() + bytes(n - n // 2)
    # noisy 16-bit samples: a little room in every chunk
    return (np.arange(n // 2, dtype=np.uint32) % 5000 * 7
            + rng.integers(0, 512, n // 2)).astype('<u2').tobytes()


@pytest.mark.parametrize('kind', ['random', 'zeros then random', 'random then zeros', 'noisy'])
@pytest.mark.parametrize('codec', [ZSTD, LZ4])
def test_threads_same_bytes_large(kind, codec):
    """Streams of many MiB, whose compressed batches move into place on
    several threads, where the room between them allows."""
    data = large_input(kind)
    kwargs = dict(codec=codec, itemsize=2, level=1)
    stream = chunked_encode(data, **kwargs)
    assert chunked_decode(stream) == data
    for numthreads in (2, 3, 8):
        assert chunked_encode(data, numthreads=numthreads, **kwargs) == stream
    out = bytearray(len(stream) + 10)
    assert chunked_encode(data, numthreads=3, out=out, **kwargs) == stream
    assert out[len(stream):] == bytes(10)


def test_threads_empty_and_bgr():
    assert chunked_encode(b'', numthreads=2) == bytes.fromhex('010003010000')
    assert chunked_decode(bytes.fromhex('010003010000'), numthreads=2) == b''
    bgra = np.random.default_rng(5).integers(0, 256, (30000, 4), 'u1')
    stream = chunked_encode(bgra.tobytes(), chunksize=120, numthreads=2)
    rgba = bgra[:, [2, 1, 0, 3]].copy()
    rgba[:, 3] = 255
    assert chunked_decode(stream, samples=4, numthreads=2) == rgba.tobytes()


def corrupt_chunks(codec, bad):
    """A stream of 300 chunks of 100 bytes whose chunks in `bad` fail, each
    in its own way: {index: 'frame'} breaks the chunk's data, {index:
    'size'} gives it content of 99 bytes."""
    data = many_chunks(30_000)
    pieces = [data[i:i + 100] for i in range(0, len(data), 100)]
    comp = [peer_compress(codec, p) for p in pieces]
    for index, how in bad.items():
        if how == 'size':
            comp[index] = peer_compress(codec, pieces[index][:99])
        elif codec == LZ4:
            comp[index] = b'\xff' * 8  # a literal run past the end of the block
        else:
            comp[index] = b'\x00' + comp[index][1:]  # no frame magic
    return make_header([len(c) for c in comp], [100], int(codec)) + b''.join(comp)


FRAME_ERROR = {ZSTD: "ZSTD_decompress returned 'Unknown frame descriptor'",
               LZ4: "LZ4_decompress_safe returned 'failed'"}


@pytest.mark.parametrize('codec', [ZSTD, LZ4])
@pytest.mark.parametrize('bad, first', [
    ({30: 'frame', 250: 'size'}, 'frame'),
    ({30: 'size', 250: 'frame'}, 'size'),
    ({299: 'frame'}, 'frame'),
    ({0: 'size', 1: 'frame'}, 'size'),
])
def test_threads_report_first_failing_chunk(codec, bad, first):
    stream = corrupt_chunks(codec, bad)
    text = SHORT if first == 'size' else FRAME_ERROR[codec]
    for numthreads in (None, 1, 2, 4):
        with pytest.raises(ChunkedError) as excinfo:
            chunked_decode(stream, numthreads=numthreads)
        assert str(excinfo.value) == text


@pytest.mark.parametrize('func', [chunked_encode, chunked_decode])
@pytest.mark.parametrize('numthreads, exc, text', [
    (-1, ValueError, 'numthreads=-1 < 0'),
    ('2', TypeError, None),
    (1.0, TypeError, None),
])
def test_numthreads_errors(func, numthreads, exc, text):
    with pytest.raises(exc) as excinfo:
        func(chunked_encode(b'abc'), numthreads=numthreads)
    if text is not None:
        assert str(excinfo.value) == text


def test_numthreads_signature():
    assert '*, codec=None, chunksize=None, itemsize=1, hilo=False, numthreads=None, out=None' \
        in str(inspect.signature(chunked_encode))
    assert str(inspect.signature(chunked_decode)) == \
        '(data, /, *, itemsize=1, samples=1, numthreads=None, out=None)'
    with pytest.raises(TypeError):
        chunked_decode(chunked_encode(b''), 1, 2)


# ---------------------------------------------------------------------------
# Encoding straight into the output

def liblz4_blocks(data, chunksize):
    """LZ4_compress_default of liblz4 itself, chunk by chunk."""
    lib = ctypes.CDLL(ctypes.util.find_library('lz4'))
    blocks = []
    for i in range(0, len(data), chunksize):
        chunk = data[i:i + chunksize]
        block = ctypes.create_string_buffer(lib.LZ4_compressBound(len(chunk)))
        size = lib.LZ4_compress_default(chunk, block, len(chunk), len(block))
        assert size > 0
        blocks.append(block.raw[:size])
    return blocks


@pytest.mark.parametrize('numthreads', [None, 2])
@pytest.mark.parametrize('chunksize', [65536, 5000, 999])
def test_lz4_blocks_are_liblz4s(numthreads, chunksize):
    data = many_chunks()
    stream = chunked_encode(data, codec=LZ4, chunksize=chunksize, numthreads=numthreads)
    assert split_chunks(stream)[2] == liblz4_blocks(data, chunksize)


@pytest.mark.parametrize('codec', [ZSTD, LZ4])
def test_encode_outputs_in_place(codec):
    data = many_chunks()
    stream = chunked_encode(data, codec=codec, chunksize=3000)
    for out in (None, bytes, bytearray, len(stream), len(stream) + 1, 10 * len(data)):
        result = chunked_encode(data, codec=codec, chunksize=3000, out=out)
        assert result == stream
        assert type(result) is (bytearray if out is bytearray else bytes)
    # A caller's buffer is written up to the end of the stream only.
    buf = bytearray(b'\xa5' * (2 * len(data)))
    result = chunked_encode(data, codec=codec, chunksize=3000, out=buf, numthreads=2)
    assert bytes(result) == stream
    assert buf[len(stream):] == b'\xa5' * (len(buf) - len(stream))
    with pytest.raises(ChunkedError, match='output buffer too small'):
        chunked_encode(data, codec=codec, chunksize=3000, out=len(stream) - 1)


# Streams whose listed sizes claim far more than their bytes can hold: the
# output is allocated at the claimed size, and decoding fails at the first
# chunk or frame. The pages of such an output must not be mapped in ahead of
# decoding (7 MiB here, from 20 bytes); only what is written may cost memory.
CLAIMED = 7 << 20
CLAIMS = {
    'chunked': lambda: chunked_decode(make_header([4], [CLAIMED]) + b'\0\0\0\0'),
    'zstd1': lambda: _slidepack.zstd1_decode(
        b'\x01' + b'\x28\xb5\x2f\xfd\xe0' + CLAIMED.to_bytes(8, 'little') +
        b'\x21\x00\x00' + b'\0\0\0\0'),
}


@pytest.mark.parametrize('name', CLAIMS)
def test_claimed_size_maps_in_no_memory(name, peak_memory_growth):
    def decode():
        with pytest.raises((ChunkedError, _slidepack.Zstd1Error)):
            CLAIMS[name]()
    assert peak_memory_growth(decode) < CLAIMED // 2
