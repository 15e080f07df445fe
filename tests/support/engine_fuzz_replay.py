"""The inputs of the engine's fuzz targets (fuzz/engine_segments.cpp,
fuzz/tiff_directories.cpp) as calls of vexlora._engine, for
test_fuzz_regressions.py: the same bytes reach the same library code
through the binding."""

import tempfile

import numpy

from vexlora import _engine

CODECS = ('none', 'ccittrle', 'ccittfax3', 'ccittfax4', 'deflate', 'zstd', 'pixarlog',
          'zstd1', 'chunked', 'lzw', 'packbits')


def segments(data):
    """decode_segments with the layout and segments the input's first bytes
    choose (see fuzz/engine_segments.cpp)."""
    if len(data) < 8:
        return
    h = data[:8]
    count = 1 + h[6] % 8
    if len(data) < 8 + 8 * count:
        return
    source = data[8 + 8 * count:]
    codec = CODECS[h[0] % len(CODECS)]
    itemsize = (1, 2, 4, 8)[h[1] & 3]
    kind = 'uifu'[h[1] >> 2 & 3]
    bitspersample = 1 if h[1] & 0x80 else 8 * itemsize
    packed_bits = h[7] >> 1 & 31
    if packed_bits and not h[1] & 0x80:
        bitspersample = packed_bits
        itemsize = 1 if packed_bits <= 8 else 2 if packed_bits <= 16 else 4
    if h[7] & 0x40:
        kind, itemsize = 'c', 16 if itemsize == 8 else 8
        bitspersample = 8 * itemsize
    samples = 1 + (h[2] >> 2 & 3)
    predictor = (1, 2, 3, 1)[h[2] & 3]
    if codec.startswith('ccitt'):
        itemsize, kind, samples, bitspersample, predictor = 1, 'u', 1, 1, 1
    if kind == 'f' and itemsize == 1:
        return  # no such NumPy type
    rows = []
    for i in range(count):
        s = data[8 + 8 * i:16 + 8 * i]
        offset = (s[0] | s[1] << 8) % (len(source) + 1)
        length = (s[2] | s[3] << 8) % (len(source) - offset + 1)
        scale = (8 if s[4] & 0x80 else 1) * (128 if s[4] & 0x40 else 1)
        rows.append((offset, length, s[4] & 0x3f, s[5], s[6], (1 + (s[7] >> 4)) * scale,
                     (1 + (s[7] & 15)) * scale))
    # as fuzz/engine_segments.cpp: blocks that the file layer would refuse
    # (larger than their bytes can fill) are left out, but for the codecs
    # that stream through a bounded window
    if codec not in ('none', 'deflate', 'zstd'):
        per_pixel = (1 if h[1] & 0x20 else samples) * itemsize
        if any(r[5] * r[6] * per_pixel > 32768 * r[1] + (1 << 20) for r in rows):
            return
    out = numpy.empty((1 + h[3], 1 + h[4], samples), f'{kind}{itemsize}')
    out.view(numpy.uint8)[...] = 0xa5
    kwargs = dict(codec=codec, bitspersample=bitspersample, byteorder='>' if h[1] & 0x10 else '<',
                  predictor=predictor, fillorder=2 if h[1] & 0x40 else 1, t4options=h[5],
                  planar=bool(h[1] & 0x20), numthreads=2 if h[2] & 0x40 else 1,
                  resilient=bool(h[7] & 1), ycbcr=bool(h[7] & 0x80))
    if not h[2] & 0x80:
        _engine.decode_segments(source, numpy.array(rows, numpy.int64), out, **kwargs)
        return
    with tempfile.TemporaryFile() as fh:
        fh.write(source)
        fh.flush()
        _engine.decode_segments(fh.fileno(), numpy.array(rows, numpy.int64), out, **kwargs)


def directories(data):
    """tiff_directories over every directory, from memory and from a file,
    which must agree."""
    results = []
    for on_disk in (False, True):
        try:
            if on_disk:
                with tempfile.TemporaryFile() as fh:
                    fh.write(data)
                    fh.flush()
                    found = _engine.tiff_directories(fh.fileno())
            else:
                found = _engine.tiff_directories(data)
            results.append(('ok', found[:2], [(o, e.tobytes()) for o, e in found[2]]))
        except ValueError as exc:
            results.append(('error', str(exc)))
    assert results[0] == results[1], results
    if results[0][0] == 'error':
        raise ValueError(results[0][1])

