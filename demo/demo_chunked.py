"""CHUNKED round trips of a 16-bit microscopy-like image, Zstandard and LZ4
chunks, with and without hi/lo byte packing."""

from images import smooth_image, timed
from vexlora import _slidepack


def run(table):
    image = smooth_image(2048, 2048, 'uint16')
    raw = image.tobytes()
    codec = _slidepack.CHUNKED.CODEC
    for case, kwargs in [
        ('16-bit zstd', {'codec': codec.ZSTD}),
        ('16-bit zstd hi/lo', {'codec': codec.ZSTD, 'hilo': True}),
        ('16-bit lz4', {'codec': codec.LZ4}),
        ('16-bit lz4 hi/lo', {'codec': codec.LZ4, 'hilo': True}),
    ]:
        encoded, tenc = timed(_slidepack.chunked_encode, raw, itemsize=2, **kwargs)
        decoded, tdec = timed(_slidepack.chunked_decode, encoded, itemsize=2)
        ok = 'exact' if decoded == raw and _slidepack.chunked_check(encoded) else 'MISMATCH'
        table.append(('CHUNKED', case, len(raw), len(encoded), len(raw) / tenc / 1e6,
                      len(raw) / tdec / 1e6, ok))
