"""Writes the seed corpora of the fuzz targets.

    python3 fuzz/seeds.py OUTDIR [TARGET...]

Each target's seeds go to OUTDIR/TARGET/, one file per input. The seeds come
from the package's own encoders (and libtiff, for the TIFF codecs), so they
cover what real files hold. To seed a new target, add a generator to SEEDS:
a function yielding (name, bytes).
"""

import os
import sys

import numpy


def _image(height, width, samples, dtype, seed=0):
    rng = numpy.random.default_rng(seed)
    dtype = numpy.dtype(dtype)
    y, x = numpy.mgrid[0:height, 0:width]
    top = 255 if dtype.itemsize == 1 else 4095
    v = (x * 7 + y * 3) % top + rng.integers(0, 8, (height, width))
    v = numpy.clip(v, 0, top).astype(dtype)
    return numpy.stack([v] * samples, axis=-1) if samples > 1 else v


def htj2k_codestreams():
    """Small codestreams from htj2k_encode: tiles, tile-parts, TLM, lossy and
    lossless, several depths, components and progression orders."""
    from vexlora._wavelet import htj2k_encode

    cases = [
        ('grey8', _image(16, 16, 1, 'u1'), {}),
        ('grey8_res1', _image(8, 8, 1, 'u1'), dict(resolutions=2)),
        ('rgb8', _image(24, 20, 3, 'u1'), {}),
        ('rgb8_lossy', _image(24, 20, 3, 'u1'), dict(level=60)),
        ('grey16', _image(16, 12, 1, 'u2'), {}),
        ('tiled', _image(40, 36, 1, 'u1'), dict(tile=(16, 16))),
        ('tiled_tlm', _image(40, 36, 3, 'u1'), dict(tile=(16, 16), tlm=True, tilepart=3)),
        ('blocks', _image(32, 32, 1, 'u1'), dict(block_size=(8, 16))),
        ('planar', _image(16, 16, 2, 'u1'), {}),
    ]
    for order in ('LRCP', 'RLCP', 'RPCL', 'PCRL', 'CPRL'):
        cases.append((f'order_{order}', _image(20, 24, 3, 'u1'),
                      dict(prog_order=order, tile=(16, 16))))
    for name, image, kwargs in cases:
        try:
            yield name, htj2k_encode(image, **kwargs)
        except (ValueError, RuntimeError) as exc:  # an option this build refuses
            print(f'seeds: {name}: {exc}', file=sys.stderr)


def _fax_page(height, width, seed):
    rng = numpy.random.default_rng(seed)
    page = numpy.zeros((height, width), numpy.uint8)
    for _ in range(height * 2):  # short black strokes, as text has
        y, x = rng.integers(0, height), rng.integers(0, width)
        page[y:y + rng.integers(1, 4), x:x + rng.integers(1, 12)] = 1
    return page


def ccitt_streams():
    """Pages coded by the package's encoders in every scheme, behind the
    option bytes of fuzz/ccitt_decode.c (the PDF variants as Ghostscript's
    parameters describe the same data)."""
    from vexlora import _faxbits

    for i, width in enumerate((1, 8, 33, 200)):
        page = _fax_page(12, width, i)
        head = bytes([0, width - 1, 0])
        yield f'rle_{width}', head + _faxbits.ccittrle_encode(page)
        for t4options, bitsel in ((0, 0), (1, 8), (4, 16), (5, 24)):
            data = _faxbits.ccittfax3_encode(page, t4options=t4options)
            yield f'g3_{t4options}_{width}', bytes([1 | bitsel, width - 1, 0]) + data
        g4 = _faxbits.ccittfax4_encode(page)
        yield f'g4_{width}', bytes([2, width - 1, 0]) + g4
        yield f'pdf_g4_{width}', bytes([3 | 32, width - 1, 0xff]) + g4
        g3 = _faxbits.ccittfax3_encode(page, t4options=1)
        yield f'pdf_g3_2d_{width}', bytes([3 | 8, width - 1, 4]) + g3


def ccitt_pages():
    """Pages behind the option bytes of fuzz/ccitt_encode.c."""
    for i, width in enumerate((1, 9, 64, 100)):
        page = _fax_page(6, width, i)
        for options in (0, 1, 2, 1 | 4, 1 | 4 | 8 | 16, 2 | 128):
            data = page.astype('<u2') if options & 128 else page
            yield f'page_{width}_{options}', bytes([options, width - 1]) + data.tobytes()
def _czi_samples():
    rng = numpy.random.default_rng(7)
    yield 'empty', b''
    yield 'smooth', _image(24, 40, 1, 'u2').tobytes()
    yield 'noise', rng.integers(0, 256, 777, 'u1').tobytes()
    yield 'bgra', _image(10, 5, 4, 'u1').tobytes()


def chunked_streams():
    """CHUNKED streams from chunked_encode: both codecs, with and without
    hi/lo packing, one-byte to whole-input chunks."""
    from vexlora._slidepack import CHUNKED, chunked_encode

    for name, data in _czi_samples():
        for codec in CHUNKED.CODEC:
            for chunksize, hilo in ((64, False), (100, True), (1, True), (65536, False)):
                yield (f'{name}_{codec.name}_{chunksize}_{int(hilo)}',
                       chunked_encode(data, codec=codec, chunksize=chunksize, itemsize=2,
                                      hilo=hilo))


def chunked_decode_inputs():
    """An options byte (itemsize, samples, threads; see the target), then a
    CHUNKED stream."""
    for name, stream in chunked_streams():
        for options in (0x00, 0x11, 0x08):
            yield f'{name}_{options:02x}', bytes([options]) + stream


def zstd1_decode_inputs():
    """An options byte (itemsize, samples), then a ZSTD1 stream from
    zstd1_encode or a plain Zstandard frame, with and without content size."""
    import zstandard
    from vexlora._slidepack import zstd1_encode

    for name, data in _czi_samples():
        even = data[:len(data) & ~1]
        streams = {
            'zstd1': zstd1_encode(data),
            'hilo2': zstd1_encode(even, itemsize=2, hilo=True),
            'plain': zstandard.ZstdCompressor().compress(data),
            'nosize': zstandard.ZstdCompressor(write_content_size=False).compress(data),
        }
        for kind, stream in streams.items():
            for options in (0x00, 0x01, 0x06):
                yield f'{name}_{kind}_{options:02x}', bytes([options]) + stream


def pixarlog_decode_inputs():
    """Four option bytes (datafmt, byteswap, raw; width; stride; rows; see
    the target), then strips from pixarlog_encode, raw and deflated, of
    8-bit, 16-bit and float images, read back in every format."""
    from vexlora._filmcurve import pixarlog_encode

    images = [('grey8', _image(8, 12, 1, 'u1')), ('rgb16', _image(6, 10, 3, 'u2')),
              ('rgba_float', (_image(5, 9, 4, 'u2') / 4095).astype('f4'))]
    for name, image in images:
        height, width = image.shape[:2]
        stride = image.shape[2] if image.ndim == 3 else 1
        for raw in (0, 1):
            stream = pixarlog_encode(image, deflate=not raw)
            for datafmt in range(6):
                for rows in (height, height - 2):
                    options = bytes([datafmt | raw << 4, width - 1, stride - 1, rows - 1])
                    yield f'{name}_{raw}_{datafmt}_{rows}', options + stream


def pixarlog_encode_inputs():
    """Two option bytes (16-bit, stride; width; see the target), then the
    samples of small smooth and noisy images."""
    rng = numpy.random.default_rng(1)
    for name, image in [('grey8', _image(8, 40, 1, 'u1')), ('rgb8', _image(6, 30, 3, 'u1')),
                        ('rgb16', _image(6, 30, 3, 'u2')), ('grey16', _image(12, 64, 1, 'u2')),
                        ('noise16', rng.integers(0, 65536, (4, 50), dtype='u2'))]:
        height, width = image.shape[:2]
        stride = image.shape[2] if image.ndim == 3 else 1
        options = bytes([(image.dtype.itemsize == 2) | (stride - 1) << 1, width - 1])
        yield name, options + image.astype(image.dtype.newbyteorder('=')).tobytes()


SEEDS = {
    'htj2k_check': htj2k_codestreams,
    'htj2k_decode': htj2k_codestreams,
    'ccitt_decode': ccitt_streams,
    'ccitt_encode': ccitt_pages,
    'czi_zstd1_decode': zstd1_decode_inputs,
    'czi_chunked_decode': chunked_decode_inputs,
    'czi_chunked_header': chunked_streams,
    'pixarlog_decode': pixarlog_decode_inputs,
    'pixarlog_encode': pixarlog_encode_inputs,
}


def main(argv):
    if len(argv) < 1:
        sys.exit(__doc__)
    outdir, targets = argv[0], argv[1:] or sorted(SEEDS)
    for target in targets:
        if target not in SEEDS:
            sys.exit(f'seeds: no generator for target {target!r}')
        path = os.path.join(outdir, target)
        os.makedirs(path, exist_ok=True)
        count = 0
        for name, data in SEEDS[target]():
            with open(os.path.join(path, name), 'wb') as fh:
                fh.write(data)
            count += 1
        print(f'seeds: {count} inputs in {path}')


if __name__ == '__main__':
    main(sys.argv[1:])
