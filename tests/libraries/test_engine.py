"""The read engine from C++ (engine_unit.cpp) and the TIFF directory
walk through vexlora._engine.tiff_directories."""

import io
import os
import struct
import subprocess
import zlib

import numpy
import pytest

import vexlora
from support import lzw
from vexlora._engine import decode_segments, tiff_directories
from vexlora.io.tiffwrite import write_tiff

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.path.join(ROOT, 'vexlora')
SANITIZE = ['-O1', '-fsanitize=address,undefined', '-fno-sanitize-recover=undefined']


def sources(folder, suffix):
    path = os.path.join(SRC, folder)
    return [os.path.join(path, f) for f in sorted(os.listdir(path)) if f.endswith(suffix)]


def test_unit_program(compile_c):
    """Every codec, transform and refusal of engine::decode, and the TIFF
    walk's errors and entries, checked from C++ under the sanitizers."""
    # the C libraries first, as C; then the engine and the checks, as C++
    clibs = compile_c.build(
        'engine_clibs',
        sources('ccitt', '.c') + sources('pixarlog', '.c') + sources('engine', '.c'),
        include=[os.path.join(SRC, 'ccitt'), os.path.join(SRC, 'pixarlog')],
        flags=SANITIZE, libs=['-lz', '-ldeflate', '-ljpeg', '-lm'])
    exe = compile_c.build(
        'engine_unit',
        [os.path.join(ROOT, 'tests', 'libraries', 'engine_unit.cpp'), *sources('engine', '.cpp'),
         *sources('czi', '.cpp')],
        shared=False, cxx=True,
        include=[SRC, *(os.path.join(SRC, d) for d in ('engine', 'ccitt', 'pixarlog', 'czi')),
                 '/usr/include/jxrlib'],
        flags=SANITIZE + ['-D__ANSI__', '-DDISABLE_PERF_MEASUREMENT'],  # (jxrlib's, as libjxr.pc)
        libs=[str(clibs), f'-Wl,-rpath,{clibs.parent}', '-lz', '-lzstd',
              '-ldeflate', '-llz4', '-llzma', '-lwebp', '-lLerc', '-ljpegxr', '-ljxrglue',
              '-lpthread'])
    env = {k: v for k, v in os.environ.items() if k != 'LD_PRELOAD'}
    result = subprocess.run([exe], capture_output=True, text=True, env=env)
    assert result.stdout == 'ok\n', result.stdout + result.stderr
    assert result.returncode == 0


# --- tiff_directories ---------------------------------------------------------


def classic(entries, *, next_offset=0, order='<', tail=b''):
    """A classic TIFF with one directory at 8 of (tag, type, count, value
    field) entries, then `tail`."""
    out = (b'II' if order == '<' else b'MM') + struct.pack(order + 'HIH', 42, 8, len(entries))
    for tag, kind, count, value in entries:
        out += struct.pack(order + 'HHI', tag, kind, count) + value.ljust(4, b'\0')
    return out + struct.pack(order + 'I', next_offset) + tail


@pytest.fixture(params=['memory', 'file'])
def source_of(request, tmp_path):
    """The argument for tiff_directories holding some bytes: the bytes, or
    the descriptor of a file holding them."""
    files = []

    def make(data):
        if request.param == 'memory':
            return data
        path = tmp_path / f'{len(files)}.tif'
        path.write_bytes(data)
        files.append(open(path, 'rb'))
        return files[-1].fileno()

    yield make
    for fh in files:
        fh.close()


def test_entries_of_written_pages(source_of):
    """The arrays tell where every tag's values are, sorted by tag: enough
    to read a page's strips without a loop over the entries."""
    pages = [numpy.arange(60, dtype=numpy.uint16).reshape(6, 10),
             numpy.zeros((3, 4, 3), numpy.uint8)]
    fh = io.BytesIO()
    write_tiff(fh, pages, compression='deflate', byteorder='>', rowsperstrip=2)
    data = fh.getvalue()
    order, bigtiff, directories = tiff_directories(source_of(data))
    assert (order, bigtiff, len(directories)) == ('>', False, 2)
    offset, entries = directories[0]
    assert offset == struct.unpack('>I', data[4:8])[0]
    assert entries.dtype.names == ('tag', 'type', 'itemsize', 'inline', 'count', 'offset',
                                   'value')
    assert (numpy.diff(entries['tag'].astype(int)) > 0).all()
    strips = entries[numpy.searchsorted(entries['tag'], [273, 279])]
    assert strips['tag'].tolist() == [273, 279]
    assert strips['count'].tolist() == [3, 3]
    assert not strips['inline'].any()
    for entry in strips:
        size = entry['itemsize'] * entry['count']
        values = numpy.frombuffer(data, '>u' + str(entry['itemsize']), entry['count'],
                                  entry['offset'])
        assert size == values.nbytes and values.all()
    width = entries[entries['tag'] == 256][0]
    assert width['inline']
    raw = width['value'].tobytes()[:width['itemsize']]
    assert int.from_bytes(raw, 'big') == 10
    assert data[width['offset']:width['offset'] + width['itemsize']] == raw
    # page=1: that page only
    assert tiff_directories(source_of(data), page=1)[2][0][0] == directories[1][0]


def test_duplicates_and_unknown_types():
    data = classic([(256, 3, 1, b'\x05\0'), (999, 15, 7, b''), (256, 4, 1, b'\x07\0\0\0'),
                    (270, 2, 0, b'')])
    ((_, entries),) = tiff_directories(data)[2]
    assert entries['tag'].tolist() == [256, 270]  # the later 256 wins; type 15 skipped
    assert entries['type'].tolist() == [4, 2]
    assert entries[0]['value'].tolist() == [7, 0, 0, 0, 0, 0, 0, 0]
    assert entries[1]['count'] == 0 and entries[1]['inline']


LOOP = classic([(256, 3, 1, b'\1')], next_offset=26, tail=struct.pack('<HI', 0, 8))

DAMAGED = [
    (b'', None, 'not a TIFF or JPEG 2000 file'),
    (b'\xff\x4f\xff\x51', None, 'not a TIFF or JPEG 2000 file'),
    (b'II*\0', None, 'TIFF header is truncated'),
    (b'MM\0\x2c\0\0\0\x08', None, r'not a TIFF file \(version 44\)'),
    (b'II+\0\x08\0\0\0', None, 'BigTIFF header is truncated'),
    (b'II+\0\x04\0\0\0\x10\0\0\0\0\0\0\0', None, 'BigTIFF header has offset size 4, not 8'),
    (b'II*\0\xff\xff\0\0', None,
     r'TIFF directory data at 65535 runs past the end of the file \(8 bytes\)'),
    (classic([(273, 4, 2, struct.pack('<I', 99))]), None,
     r'TIFF tag 273 has 2 values at 99 past the end of the file \(26 bytes\)'),
    (classic([(273, 4, 1, b'')])[:20], None,
     r'TIFF directory at 8 with 1 entries runs past the end of the file \(20 bytes\)'),
    (classic([(256, 3, 1, b'\1')], next_offset=4000), None,
     r'TIFF directory data at 4000 runs past the end of the file \(26 bytes\)'),
    (LOOP, None, r'TIFF directory at 8 is already in the chain \(a loop\)'),
    # a page before the damage reads; one after it meets it
    (LOOP, 1, None),
    (LOOP, 2, 'already in the chain'),
    (classic([(256, 3, 1, b'\1')], next_offset=4000), 0, None),
    (classic([(273, 4, 2, struct.pack('<I', 99))], next_offset=0), 1,
     r'page=1 out of range: the file has 1 page\(s\)'),
    (LOOP, -1, r'page=-1 out of range$'),
    (b'MM\0\x2c\0\0\0\x08', -1, r'not a TIFF file \(version 44\)'),  # the header first
    (classic([]), 1 << 70, r'page=1180591620717411303424 out of range: the file has 1 '),
]


@pytest.mark.parametrize('data,page,message', DAMAGED)
def test_damaged(source_of, data, page, message):
    """The words of the file layer, from memory and from a file; a page is
    found without parsing the directories before it."""
    kwargs = {} if page is None else {'page': page}
    if message is None:
        assert tiff_directories(source_of(data), **kwargs)[2]
        return
    error = IndexError if message.startswith('page=') else ValueError
    with pytest.raises(error, match=message):
        tiff_directories(source_of(data), **kwargs)


def test_source_argument():
    with pytest.raises(TypeError):
        tiff_directories('x.tif')
    with pytest.raises(TypeError):
        tiff_directories(LOOP, page='0')
    read, write = os.pipe()
    try:
        with pytest.raises(ValueError, match='is not a regular file'):
            tiff_directories(read)
    finally:
        os.close(read)
        os.close(write)


@pytest.mark.parametrize('codec,encode', [
    ('zstd1', lambda tile: vexlora.zstd1_encode(tile, 1)),
    ('zstd1', lambda tile: vexlora.zstd1_encode(tile, 1, itemsize=2, hilo=True)),
    ('chunked', lambda tile: vexlora.chunked_encode(tile, chunksize=1000)),
    ('chunked', lambda tile: vexlora.chunked_encode(
        tile, codec=vexlora.CHUNKED.CODEC.LZ4, itemsize=2, hilo=True)),
])
@pytest.mark.parametrize('numthreads', [1, 3])
def test_czi_segments_decode_as_their_codec_does(codec, encode, numthreads):
    # Subblocks of a CZI plane: tiles coded by the package's own encoders,
    # the last ones clipped at the plane's edge, decoded in one call.
    rng = numpy.random.default_rng(7)
    plane = rng.integers(0, 4096, (90, 70, 3), numpy.uint16)
    data, segments = bytearray(), []
    for row in range(0, 90, 32):
        for col in range(0, 70, 32):
            tile = numpy.zeros((32, 32, 3), numpy.uint16)
            part = plane[row:row + 32, col:col + 32]
            tile[:part.shape[0], :part.shape[1]] = part
            coded = encode(tile)
            segments.append([len(data), len(coded), 0, row, col, 32, 32])
            data += coded
    out = numpy.empty_like(plane)
    decode_segments(bytes(data), numpy.array(segments, numpy.int64), out, codec=codec,
                    bitspersample=16, numthreads=numthreads, new=True)
    numpy.testing.assert_array_equal(out, plane)


@pytest.mark.parametrize('codec,damage,error', [
    ('zstd1', lambda coded: coded[:1] + b'\xff' * 8 + coded[9:], vexlora.Zstd1Error),
    ('chunked', lambda coded: coded[:-8], vexlora.ChunkedError),
])
def test_czi_segment_failure_is_its_codecs(codec, damage, error):
    tile = numpy.arange(32 * 32, dtype=numpy.uint16).reshape(32, 32)
    coded = (vexlora.zstd1_encode if codec == 'zstd1' else vexlora.chunked_encode)(tile)
    good, bad = bytes(coded), damage(bytes(coded))
    segments = numpy.array([[0, len(good), 0, 0, 0, 32, 32],
                            [len(good), len(bad), 0, 32, 0, 32, 32]], numpy.int64)
    with pytest.raises(error) as failure:
        decode_segments(good + bad, segments, numpy.empty((64, 32), numpy.uint16),
                        codec=codec, bitspersample=16, where='in subblock {}')
    assert failure.value.__notes__ == ['in subblock 1']


@pytest.mark.parametrize('dtype, samples', [('uint8', 3), ('uint16', 3), ('uint8', 4)])
@pytest.mark.parametrize('predictor', [1, 2])
def test_bgr_samples_come_out_rgb(dtype, samples, predictor):
    # Blue-first tiles, clipped at the edge; the predictor's differences run
    # in stored order, so the swap comes after it. A fourth sample (alpha)
    # stays as stored.
    rng = numpy.random.default_rng(3)
    stored = rng.integers(0, 200, (20, 24, samples), dtype)
    coded = numpy.diff(stored, axis=1, prepend=0).astype(dtype) if predictor == 2 else stored
    segments = numpy.array([[0, coded.nbytes, 0, 0, 0, 20, 24]], numpy.int64)
    out = numpy.zeros((15, 20, samples), dtype)
    decode_segments(coded.tobytes(), segments, out, codec='none',
                    bitspersample=8 * out.itemsize, predictor=predictor, bgr=True)
    numpy.testing.assert_array_equal(out, stored[:15, :20, [2, 1, 0, 3][:samples]])


# --- short data -----------------------------------------------------------------

SHORT_IMAGE = numpy.random.default_rng(5).integers(1, 200, (32, 24), numpy.uint8)
SHORT_PAGE = (numpy.random.default_rng(6).random((32, 24)) < 0.2).astype(numpy.uint8)


def zstd_frame(image):
    """A bare Zstandard frame: vexlora's ZSTD1 without its header."""
    coded = bytes(vexlora.zstd1_encode(image))
    return coded[coded[0]:]


def packbits(data):
    """PackBits of literal runs only."""
    return b''.join(bytes([len(data[i:i + 128]) - 1]) + data[i:i + 128]
                    for i in range(0, len(data), 128))


SHORT = [
    # codec, coded whole block, how it is cut, message
    ('deflate', lambda: zlib.compress(SHORT_IMAGE.tobytes()), 'half',
     r'^deflate data ends after \d+ of 768 bytes of the block'),
    ('deflate', lambda: zlib.compress(SHORT_IMAGE[:10].tobytes()), 'whole',
     r'^deflate data ends after 240 of 768 bytes of the block'),
    ('zstd', lambda: zstd_frame(SHORT_IMAGE[:10]), 'whole',
     r'^zstd data ends after 240 of 768 bytes of the block'),
    ('zstd', lambda: zstd_frame(SHORT_IMAGE), 'half', r'^Zstandard data: Src size is incorrect'),
    ('pixarlog', lambda: vexlora.pixarlog_encode(SHORT_IMAGE[:10]), 'whole',
     r'^pixarlog data ends after 240 of 768 bytes of the block'),
    ('none', lambda: SHORT_IMAGE.tobytes(), 'half',
     r'^384 bytes of uncompressed data, 768 needed'),
    ('lzw', lambda: lzw.encode(SHORT_IMAGE[:10].tobytes()), 'whole',
     r'^lzw data ends after 240 of 768 bytes of the block'),
    ('lzw', lambda: lzw.encode(SHORT_IMAGE.tobytes()), 'half',
     r'^lzw data ends after \d+ of 768 bytes of the block'),
    ('lzw', lambda: lzw.encode(SHORT_IMAGE.tobytes(), old_style=True), 'half',
     r'^lzw data ends after \d+ of 768 bytes of the block'),
    ('packbits', lambda: packbits(SHORT_IMAGE[:10].tobytes()), 'whole',
     r'^packbits data ends after 240 of 768 bytes of the block'),
    ('packbits', lambda: packbits(SHORT_IMAGE.tobytes()), 'half',
     r'^packbits data ends after \d+ of 768 bytes of the block'),
    ('ccittrle', lambda: vexlora.ccittrle_encode(SHORT_PAGE[:10]), 'whole',
     r'^ccittrle data ends after 10 of 32 rows of the block'),
    ('ccittfax4', lambda: vexlora.ccittfax4_encode(SHORT_PAGE[:10]), 'whole',
     r'^ccittfax4 data ends after 10 of 32 rows of the block'),
]


@pytest.mark.parametrize('codec,coded,cut,message', SHORT)
@pytest.mark.parametrize('tile', [False, True])
@pytest.mark.parametrize('given', [False, True])
def test_short_data_fails_or_reads_zero(codec, coded, cut, message, tile, given):
    """Data that ends before its block fails with its segment's note, in a
    new output and in a caller's; resilient keeps what was decoded and
    zeroes the rest of the block, never leaving what `out` held."""
    fax = codec.startswith('ccitt')
    image = SHORT_PAGE if fax else SHORT_IMAGE
    data = coded()
    if cut == 'half':
        data = data[:len(data) // 2]
    # segment 0 is whole, segment 1 the short one; a tile is wider than the
    # output and goes through a buffer of its own
    width = 20 if tile else 24
    whole = {'none': image.tobytes(), 'deflate': zlib.compress(image.tobytes()),
             'zstd': zstd_frame(image) if codec == 'zstd' else None,
             'pixarlog': vexlora.pixarlog_encode(image) if codec == 'pixarlog' else None,
             'ccittrle': vexlora.ccittrle_encode(image) if codec == 'ccittrle' else None,
             'ccittfax4': vexlora.ccittfax4_encode(image) if codec == 'ccittfax4' else None,
             'lzw': lzw.encode(image.tobytes()), 'packbits': packbits(image.tobytes())}[codec]
    source = bytes(whole) + bytes(data)
    segments = numpy.array([[0, len(whole), 0, 0, 0, 32, 24],
                            [len(whole), len(data), 0, 32, 0, 32, 24]], numpy.int64)
    kwargs = dict(codec=codec, bitspersample=1 if fax else 8, where='in strip {} of page 0')

    def output():
        return numpy.full((64, width), 0xAA, numpy.uint8) if given else numpy.empty(
            (64, width), numpy.uint8)
    with pytest.raises(ValueError, match=message) as failure:
        decode_segments(source, segments, output(), new=not given, **kwargs)
    assert failure.value.__notes__ == ['in strip 1 of page 0']
    out = decode_segments(source, segments, output(), new=not given, resilient=True, **kwargs)
    numpy.testing.assert_array_equal(out[:32], image[:, :width])
    if cut == 'whole' and data:
        # a complete stream of fewer rows: those rows, then zero
        numpy.testing.assert_array_equal(out[32:42], image[:10, :width])
        assert not out[42:].any()
    elif not data:
        assert not out[32:].any()
    else:  # a cut stream: what it gave, then zero
        assert not out[-1].any()


@pytest.mark.parametrize('compression,codec', [(1, 'none'), (8, 'deflate'), (32909, 'pixarlog'),
                                               (50000, 'zstd'), (4, 'ccittfax4'),
                                               (2, 'ccittrle'), (5, 'lzw'),
                                               (32773, 'packbits')])
@pytest.mark.parametrize('count', ['zero', 'half'])
def test_truncated_strips_libtiff_refuses(tmp_path, compression, codec, count):
    """A strip whose byte count is cut to half or to 0: libtiff refuses to
    read it, and so does imread's engine (resilient, it reads), except the
    strip of byte count 0, a missing one, which reads as zero (as GDAL
    reads the empty tiles it leaves out of sparse files)."""
    from support import tiff
    lib = tiff.libtiff()
    fax = codec.startswith('ccitt')
    image = SHORT_PAGE if fax else SHORT_IMAGE
    path = tmp_path / 'x.tif'
    lib.write(path, numpy.tile(image, (2, 1)), compression=compression, rowsperstrip=32,
              bilevel=fax)
    data = bytearray(path.read_bytes())
    _, _, ((_, entries),) = tiff_directories(bytes(data))
    offsets, counts = (entries[entries['tag'] == tag][0] for tag in (273, 279))
    kind, starts_kind = ('<' + {2: 'H', 4: 'I'}[int(e['itemsize'])] * 2 for e in (counts, offsets))
    lengths = list(struct.unpack_from(kind, data, int(counts['offset'])))
    lengths[1] = 0 if count == 'zero' else lengths[1] // 2
    struct.pack_into(kind, data, int(counts['offset']), *lengths)
    path.write_bytes(data)
    starts = struct.unpack_from(starts_kind, data, int(offsets['offset']))
    segments = numpy.array([[starts[i], lengths[i], 0, 32 * i, 0, 32, 24] for i in (0, 1)],
                           numpy.int64)
    kwargs = dict(codec=codec, bitspersample=1 if fax else 8)
    if compression == 4 and count == 'half':
        # libtiff accepts a Group 4 strip that ends after its first row,
        # leaving the rows not reached as its buffer held them; the fax
        # library decodes them white
        out = decode_segments(bytes(data), segments, numpy.full((64, 24), 7, numpy.uint8),
                              **kwargs)
        assert (out <= 1).all()
        return
    with pytest.raises(AssertionError):
        lib.read(path, (64, 24), numpy.uint8, bilevel=fax)
    if count == 'zero':
        out = decode_segments(bytes(data), segments, numpy.full((64, 24), 7, numpy.uint8),
                              **kwargs)
        numpy.testing.assert_array_equal(out[:32], image)
        assert not out[32:].any()
        return
    with pytest.raises(ValueError) as failure:
        decode_segments(bytes(data), segments, numpy.empty((64, 24), numpy.uint8), **kwargs)
    assert failure.value.__notes__ == ['in segment 1']
    out = decode_segments(bytes(data), segments, numpy.empty((64, 24), numpy.uint8),
                          resilient=True, **kwargs)
    numpy.testing.assert_array_equal(out[:32], image)


# --- tiles far larger than the image ----------------------------------------------
# A block that exceeds the part of the output it fills by more than 1 MiB
# decodes through a window of rows; decoded whole into an output of the
# tile's size and cropped, the same data gives the reference.

BIG_TILES = {'rows': (40000, 20), 'cols': (20, 40000), 'both': (600, 600)}


def coded_tile(raw, predictor, samples, dtype):
    """The stored bytes of `raw` (rows x cols x samples) with `predictor`,
    big-endian."""
    if predictor == 2:
        raw = numpy.diff(raw, axis=1, prepend=numpy.zeros_like(raw[:, :1])).astype(dtype)
    if predictor != 3:
        return raw.astype(dtype.newbyteorder('>')).tobytes()
    rows, cols = raw.shape[:2]
    # byte planes, most significant first, differenced `samples` bytes apart
    planes = raw.astype(dtype.newbyteorder('>')).view(numpy.uint8).reshape(
        rows, cols * samples, dtype.itemsize).transpose(0, 2, 1).reshape(rows, -1)
    diffs = planes.copy()
    diffs[:, samples:] -= planes[:, :-samples]
    return diffs.tobytes()


def compressed(codec, raw):
    if codec == 'deflate':
        return zlib.compress(raw, 1)
    if codec == 'zstd':
        coded = bytes(vexlora.zstd1_encode(numpy.frombuffer(raw, numpy.uint8), 1))
        return coded[coded[0]:]
    return raw


def big_tile(codec, predictor, overhang, samples=2, seed=0):
    dtype = numpy.dtype(numpy.float32 if predictor == 3 else numpy.uint16)
    rows, cols = BIG_TILES[overhang]
    rng = numpy.random.default_rng(seed)
    # random at the top left, where the image is; smooth elsewhere, so that
    # the streams stay small
    tile = numpy.tile(numpy.arange(cols, dtype=dtype)[None, :, None], (rows, 1, samples))
    tile[:20, :20] = rng.integers(0, 60000, (20, 20, samples))
    return tile, dtype, coded_tile(tile, predictor, samples, dtype)


def decode_tile(data, tile_shape, out, row, col, planar=False, plane=0, **kwargs):
    segments = numpy.array([[0, len(data), plane, row, col, *tile_shape]], numpy.int64)
    return decode_segments(data, segments, out, bitspersample=8 * out.itemsize, byteorder='>',
                           planar=planar, **kwargs)


@pytest.mark.parametrize('overhang', list(BIG_TILES))
@pytest.mark.parametrize('predictor', [1, 2, 3])
@pytest.mark.parametrize('codec', ['none', 'deflate', 'zstd'])
@pytest.mark.parametrize('planar', [False, True])
def test_tile_far_larger_than_image(codec, predictor, overhang, planar):
    """Equal to decoding the whole tile and cropping; the rest of `out` is
    left as it was."""
    tile, dtype, raw = big_tile(codec, predictor, overhang, samples=1 if planar else 2)
    data = compressed(codec, raw)
    kwargs = dict(codec=codec, predictor=predictor)
    whole = decode_tile(data, tile.shape[:2], numpy.empty(tile.shape, dtype), 0, 0, **kwargs)
    numpy.testing.assert_array_equal(whole, tile)
    out = numpy.full((20, 20, 2), 5, dtype)
    decode_tile(data, tile.shape[:2], out, 4, 3, planar=planar, plane=1 if planar else 0,
                **kwargs)
    if planar:
        numpy.testing.assert_array_equal(out[4:, 3:, 1], tile[:16, :17, 0])
        assert (out[..., 0] == 5).all()
    else:
        numpy.testing.assert_array_equal(out[4:, 3:], tile[:16, :17])
    assert (out[:4] == 5).all() and (out[:, :3] == 5).all()


def short_stream(codec, raw, rowbytes, rows, kind):
    """A stream of `raw` that ends after about `rows` rows of the tile:
    complete but short, or cut."""
    if kind == 'complete' or codec == 'none':
        return compressed(codec, raw[:rows * rowbytes])
    return compressed(codec, raw)[:len(compressed(codec, raw[:rows * rowbytes])) * 2 // 3]


@pytest.mark.parametrize('overhang,rows', [('rows', 9), ('rows', 1000), ('cols', 9),
                                           ('both', 9), ('both', 300)])
@pytest.mark.parametrize('codec,kind', [('none', 'cut'), ('deflate', 'complete'),
                                        ('deflate', 'cut'), ('zstd', 'complete'),
                                        ('zstd', 'cut')])
def test_short_tile_far_larger_than_image(codec, kind, overhang, rows):
    """Data that ends inside the image or after it fails as the whole tile
    does, with the same words; resilient, the rows it reaches are those of
    the whole tile and the rest is zero."""
    tile, dtype, raw = big_tile(codec, 2, overhang)
    data = short_stream(codec, raw, len(raw) // tile.shape[0], rows, kind)
    kwargs = dict(codec=codec, predictor=2)
    with pytest.raises(ValueError) as whole_failure:
        decode_tile(data, tile.shape[:2], numpy.empty(tile.shape, dtype), 0, 0, **kwargs)
    with pytest.raises(ValueError) as failure:
        decode_tile(data, tile.shape[:2], numpy.empty((20, 20, 2), dtype), 4, 3, **kwargs)
    assert str(failure.value) == str(whole_failure.value)
    whole = decode_tile(data, tile.shape[:2], numpy.empty(tile.shape, dtype), 0, 0,
                        resilient=True, **kwargs)
    out = decode_tile(data, tile.shape[:2], numpy.full((20, 20, 2), 5, dtype), 4, 3,
                      resilient=True, **kwargs)
    numpy.testing.assert_array_equal(out[4:, 3:], whole[:16, :17])
    if rows < 16:
        assert not out[4 + rows + 1:, 3:].any()


PEAK_CHILD = r'''
import resource, sys, zlib
import numpy
from vexlora._engine import decode_segments
deflater, data = zlib.compressobj(1), []
row = numpy.arange(8192, dtype=numpy.uint8).tobytes()
for _ in range(8192):  # never the whole tile in memory at once
    data.append(deflater.compress(row))
data = b''.join(data) + deflater.flush()
segments = numpy.array([[0, len(data), 0, 0, 0, 8192, 8192]], numpy.int64)
out = numpy.empty((16, 16), numpy.uint8)
small = numpy.array([[0, 1000, 0, 0, 0, 16, 8192]], numpy.int64)
decode_segments(data[:1000], small, out, codec='deflate', bitspersample=8, resilient=True)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
decode_segments(data, segments, out, codec='deflate', bitspersample=8)
assert (out == numpy.arange(16, dtype=numpy.uint8)).all()
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) * 1024)
'''


def test_tile_far_larger_than_image_peak_memory():
    """A 16 x 16 image in one 8192 x 8192 Deflate tile (64 MiB decoded):
    the call's peak memory grows by a window, not by the tile."""
    result = subprocess.run([os.sys.executable, '-c', PEAK_CHILD], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 16 << 20


FAX_PEAK_CHILD = r'''
import resource
import numpy
import vexlora
from vexlora._engine import decode_segments
page = (numpy.random.default_rng(3).random((16, 64)) < 0.3).astype(numpy.uint8)
data = bytes(vexlora.ccittfax4_encode(page))
out = numpy.empty((16, 16), numpy.uint8)
small = numpy.array([[0, len(data), 0, 0, 0, 16, 64]], numpy.int64)
decode_segments(data, small, out, codec='ccittfax4', bitspersample=1)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
# a tile of 4,000,000 rows (256 MB decoded) over an image of 16
tile = numpy.array([[0, len(data), 0, 0, 0, 4_000_000, 64]], numpy.int64)
decode_segments(data, tile, out, codec='ccittfax4', bitspersample=1)
assert (out == page[:, :16]).all()
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) * 1024)
'''


def test_fax_tile_far_below_the_image_decodes_only_its_rows():
    """Fax rows below the output are not decoded: a tile of four million
    rows over a 16-row image costs 16 rows, and data that ends after them
    is not short."""
    result = subprocess.run([os.sys.executable, '-c', FAX_PEAK_CHILD], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 16 << 20
