"""Seed corpora for the CZI fuzz targets, from the package's own encoders.

usage: python3 fuzz/czi_seeds.py DIRECTORY
Writes DIRECTORY/<target>/<name> for czi_zstd1_decode, czi_chunked_decode
and czi_chunked_header. The decode targets take one byte of options first.
"""
import pathlib
import sys

import numpy as np
import zstandard

from vexlora._slidepack import CHUNKED, chunked_encode, zstd1_encode


def samples():
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:24, 0:40]
    smooth = (3000 + 900 * np.sin(x / 5.0) * np.cos(y / 7.0)).astype('<u2').tobytes()
    yield 'empty', b''
    yield 'smooth', smooth
    yield 'noise', rng.integers(0, 256, 777, 'u1').tobytes()
    yield 'bgra', rng.integers(0, 256, (50, 4), 'u1').tobytes()


def zstd1_seeds():
    for name, data in samples():
        even = data[:len(data) & ~1]
        yield f'{name}-plain', zstd1_encode(data)
        yield f'{name}-hilo2', zstd1_encode(even, itemsize=2, hilo=True)
        yield f'{name}-zstd', zstandard.ZstdCompressor().compress(data)
        yield f'{name}-nosize', zstandard.ZstdCompressor(write_content_size=False).compress(data)


def chunked_seeds():
    for name, data in samples():
        for codec in CHUNKED.CODEC:
            for chunksize, hilo in ((64, False), (100, True), (1, True), (65536, False)):
                yield (f'{name}-{codec.name}-{chunksize}-{int(hilo)}',
                       chunked_encode(data, codec=codec, chunksize=chunksize, itemsize=2,
                                      hilo=hilo))


def main(directory):
    root = pathlib.Path(directory)
    targets = {
        'czi_zstd1_decode': [(n, bytes([o]) + s) for n, s in zstd1_seeds() for o in (0, 1, 6)],
        'czi_chunked_decode': [(n, bytes([o]) + s) for n, s in chunked_seeds()
                               for o in (0, 0x11, 0x08)],
        'czi_chunked_header': list(chunked_seeds()),
    }
    for target, seeds in targets.items():
        folder = root / target
        folder.mkdir(parents=True, exist_ok=True)
        for i, (name, seed) in enumerate(seeds):
            (folder / f'{name}-{i}').write_bytes(seed)
        print(f'{folder}: {len(seeds)} seeds')


if __name__ == '__main__':
    main(sys.argv[1])
