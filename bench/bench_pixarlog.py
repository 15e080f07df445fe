"""PixarLog against libtiff's PixarLog codec on 4096 x 4096 RGB images.

Both sides code the same strips of 64 rows: libtiff through
TIFFWriteEncodedStrip and TIFFReadEncodedStrip (timed inside C, file I/O
aside from the strips being written and mapped), vexlora through
pixarlog_encode and pixarlog_decode of each strip, at the default level
(vexlora's own compressor for 8-bit and 16-bit words and libdeflate's level 1
for float words; zlib's level 6 for libtiff). libtiff must decode our
strips to our values, and our strips may be no larger than libtiff's
('size' is ours over theirs). The raw rows time the per-sample work alone
(deflate=False), as a share of the whole.
"""
import pathlib
import sys
import tempfile
import time

import numpy
from benchutil import print_table
from images import smooth_image
from vexlora._filmcurve import pixarlog_decode, pixarlog_encode

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / 'tests'))
from support import pixarlog as pixarlog_helpers  # noqa: E402
from support.build import c_compiler  # noqa: E402

MB = 1 << 20
SIZE = 4096
ROWS = 64
REPEAT = 3


def strips_of(image):
    return [image[i:i + ROWS] for i in range(0, image.shape[0], ROWS)]


def timed(func):
    best = float('inf')
    for _ in range(REPEAT):
        t = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - t)
    return best


def encode_all(strips, deflate=True):
    return [pixarlog_encode(s, deflate=deflate) for s in strips]


def decode_all(encoded, out, deflate=True):
    for i, data in enumerate(encoded):
        pixarlog_decode(data, out=out[i * ROWS:(i + 1) * ROWS], deflate=deflate)


def bench(tiff, workdir, name, image):
    """Times both codecs in alternation, so that load from other processes
    falls on both alike; the best of REPEAT runs counts."""
    path = workdir / f'{name}.tif'
    strips = strips_of(image)
    out = numpy.empty_like(image)
    t_enc = t_peer_enc = t_dec = t_peer_dec = float('inf')
    for _ in range(REPEAT):
        t_peer_enc = min(t_peer_enc, tiff.write(path, image, ROWS))
        t = time.perf_counter()
        encoded = encode_all(strips)
        t_enc = min(t_enc, time.perf_counter() - t)
    for _ in range(REPEAT):
        t_peer_dec = min(t_peer_dec, tiff.read(path, image.shape, image.dtype, ROWS)[1])
        t = time.perf_counter()
        decode_all(encoded, out)
        t_dec = min(t_dec, time.perf_counter() - t)
    reference = tiff.read(path, image.shape, image.dtype, ROWS)[0]
    assert out.tobytes() == reference.tobytes(), 'decoded values differ from libtiff'
    peer_size = sum(map(len, tiff.raw_strips(path)))
    ours_path = workdir / f'{name}-ours.tif'
    tiff.write_raw(ours_path, image.shape, image.dtype, ROWS, encoded)
    theirs = tiff.read(ours_path, image.shape, image.dtype, ROWS)[0]
    assert out.tobytes() == theirs.tobytes(), 'libtiff decodes our strips differently'
    del theirs
    raw = encode_all(strips, deflate=False)
    t_raw_enc = timed(lambda: encode_all(strips, deflate=False))
    t_raw_dec = timed(lambda: decode_all(raw, out, deflate=False))

    n = image.nbytes
    size = sum(map(len, encoded))

    def speed(t):
        return f'{n / t / MB:.0f}'

    return [
        (name, 'decode', speed(t_dec), speed(t_peer_dec), f'{t_peer_dec / t_dec:.2f}',
         '>= 1.5', speed(t_raw_dec), f'{t_raw_dec / t_dec:.2f}', f'{n / size:.2f}', ''),
        (name, 'encode', speed(t_enc), speed(t_peer_enc), f'{t_peer_enc / t_enc:.2f}',
         '>= 3.0', speed(t_raw_enc), f'{t_raw_enc / t_enc:.2f}', '',
         f'{size / peer_size:.4f}'),
    ]


def main():
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        tiff = pixarlog_helpers.build_tiff_helper(c_compiler())
        for name, dtype, bits in (('uint8', numpy.uint8, None),
                                  ('uint16', numpy.uint16, 16),
                                  ('float32', numpy.float32, None)):
            image = smooth_image(SIZE, SIZE, dtype, samples=3, bits=bits)
            rows += bench(tiff, workdir, name, image)
            del image
    print(f'{SIZE} x {SIZE} RGB, strips of {ROWS} rows, default levels; '
          'MiB/s of image data; size: ours / libtiff\'s, target <= 1')
    print_table(('image', 'op', 'vexlora', 'libtiff', 'ratio', 'target', 'raw MiB/s',
                 'raw share', 'compression', 'size'), rows)


if __name__ == '__main__':
    main()
