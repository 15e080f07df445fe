"""ZSTD1 round trips of a 16-bit microscopy-like image."""

from images import smooth_image, timed
from vexlora import _slidepack


def run(table):
    image = smooth_image(2048, 2048, 'uint16')
    raw = image.tobytes()
    for case, kwargs in [('16-bit', {}), ('16-bit hi/lo', {'hilo': True})]:
        encoded, tenc = timed(_slidepack.zstd1_encode, raw, itemsize=2, **kwargs)
        decoded, tdec = timed(_slidepack.zstd1_decode, encoded, itemsize=2)
        ok = 'exact' if decoded == raw else 'MISMATCH'
        table.append(('ZSTD1', case, len(raw), len(encoded), len(raw) / tenc / 1e6,
                      len(raw) / tdec / 1e6, ok))
