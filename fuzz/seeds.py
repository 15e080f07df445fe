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


def j2k_classic_codestreams():
    """Small classic (ISO 15444-1) codestreams from opj_compress: lossless and lossy, tiled,
    8, 12 and 16 bits, several components, progressions, SOP/EPH markers."""
    import shutil
    import subprocess
    import tempfile

    if shutil.which('opj_compress') is None:
        print('seeds: j2k_classic: opj_compress missing', file=sys.stderr)
        return
    cases = [
        ('grey8', 1, 8, ['-n', '3']),
        ('rgb8_lossy', 3, 8, ['-r', '20', '-n', '3']),
        ('rgb8_irreversible', 3, 8, ['-I', '-q', '30', '-n', '2']),
        ('grey12', 1, 12, ['-n', '2', '-b', '8,8']),
        ('grey16_tiled', 1, 16, ['-t', '16,16', '-n', '2']),
        ('rgb8_tiled_cprl', 3, 8, ['-t', '16,16', '-p', 'CPRL', '-n', '2', '-SOP', '-EPH']),
        ('grey8_precincts', 1, 8, ['-p', 'RPCL', '-c', '[16,16],[8,8]', '-n', '2']),
        ('grey8_layers', 1, 8, ['-r', '40,10,1', '-n', '2']),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        for name, samples, bits, options in cases:
            image = _image(24, 20, samples, 'u1' if bits == 8 else 'u2')
            src = os.path.join(tmp, 'x.rawl')
            planes = image if samples == 1 else numpy.moveaxis(image, -1, 0)
            planes.astype(planes.dtype.newbyteorder('<')).tofile(src)
            dst = os.path.join(tmp, 'x.j2k')
            result = subprocess.run(
                ['opj_compress', '-i', src, '-o', dst, '-F', f'20,24,{samples},{bits},u',
                 *options], capture_output=True)
            if result.returncode != 0:
                print(f'seeds: {name}: {result.stdout[-200:]!r}', file=sys.stderr)
                continue
            with open(dst, 'rb') as fh:
                yield name, fh.read()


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


def engine_segments_inputs():
    """The layout bytes of fuzz/engine_segments.cpp, segments and a source of
    strips coded by the package's encoders, zlib and zstandard: every codec,
    strips and tiles, planar, predictors, 1-bit rows, from memory and files."""
    import zlib

    import zstandard
    from vexlora import _faxbits
    from vexlora._filmcurve import pixarlog_encode
    from vexlora._slidepack import chunked_encode, zstd1_encode

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
    from support import lzw

    codecs = ['none', 'ccittrle', 'ccittfax3', 'ccittfax4', 'deflate', 'zstd', 'pixarlog',
              'zstd1', 'chunked', 'lzw', 'packbits', 'jpeg', 'lzma', 'webp']

    def encode(codec, block):
        if codec == 'none':
            return block.tobytes()
        if codec == 'ccittrle':
            return _faxbits.ccittrle_encode(block)
        if codec == 'ccittfax3':
            return _faxbits.ccittfax3_encode(block, t4options=1)
        if codec == 'ccittfax4':
            return _faxbits.ccittfax4_encode(block)
        if codec == 'deflate':
            return zlib.compress(block.tobytes())
        if codec == 'zstd':
            return zstandard.ZstdCompressor().compress(block.tobytes())
        if codec == 'pixarlog':
            return pixarlog_encode(block)
        if codec == 'zstd1':
            return zstd1_encode(block.tobytes(), itemsize=block.itemsize)
        if codec == 'lzw':
            return lzw.encode(block.tobytes(), old_style=block.sum() % 2 == 1)
        if codec in ('jpeg', 'webp'):
            import io

            from PIL import Image

            picture = Image.fromarray(block if block.ndim == 3 and block.shape[2] == 3
                                      else block.reshape(block.shape[:2]).copy()
                                      if block.ndim == 2 or block.shape[2] == 1
                                      else block[..., :3].copy())
            out = io.BytesIO()
            if codec == 'jpeg':  # complete streams, no subsampling
                picture.save(out, 'JPEG', quality=90, subsampling=0)
            else:
                picture.save(out, 'WEBP', lossless=block.sum() % 2 == 1)
            return out.getvalue()
        if codec == 'lzma':
            import lzma

            return lzma.compress(block.tobytes())
        if codec == 'packbits':
            raw = block.tobytes()  # literal runs
            return b''.join(bytes([len(raw[i:i + 128]) - 1]) + raw[i:i + 128]
                            for i in range(0, len(raw), 128))
        return chunked_encode(block.tobytes(), itemsize=block.itemsize)

    def head(codec, itemsize=1, kind=0, samples=1, height=16, width=16, predictor=0,
             flags=0, options=0, count=2):
        return bytes([codecs.index(codec), (itemsize.bit_length() - 1) | kind << 2 | flags,
                      predictor | (samples - 1) << 2 | options, height - 1, width - 1, 1,
                      count - 1, 0])

    def segment(offset, length, plane, row, col, rows, cols):
        return bytes([offset & 255, offset >> 8, length & 255, length >> 8, plane, row, col,
                      (rows - 1) << 4 | (cols - 1)])

    for codec in codecs:
        fax = codec.startswith('ccitt')
        for samples in (1,) if fax else (1, 3):
            image = _image(16, 16, samples, 'u1', codecs.index(codec))
            if fax:
                image = (image & 1).astype('u1')
            for options in (0, 0x40, 0x80):
                for tiled in (False, True):
                    rows, cols = (8, 16) if not tiled else (8, 8)
                    source, segs = b'', b''
                    for r in range(0, 16, rows):
                        for c in range(0, 16, cols):
                            coded = encode(codec, numpy.ascontiguousarray(
                                image[r:r + rows, c:c + cols]))
                            segs += segment(len(source), len(coded), 0, r, c, rows, cols)
                            source += coded
                    count = len(segs) // 8
                    yield (f'{codec}_{samples}_{options:02x}_{int(tiled)}',
                           head(codec, samples=samples, options=options, count=count)
                           + segs + source)
    # 16-bit big-endian with the horizontal predictor, planar, 1-bit rows
    image = _image(8, 8, 1, '>u2')
    diff = numpy.diff(image.astype('u2'), axis=1, prepend=0).astype('>u2').tobytes()
    yield 'u2_be_predictor2', (head('deflate', 2, flags=0x10, predictor=1, height=8, width=8,
                                    count=1) + segment(0, 0, 0, 0, 0, 8, 8)[:2]
                               + len(zlib.compress(diff)).to_bytes(2, 'little')
                               + bytes([0, 0, 0, 0x77]) + zlib.compress(diff))
    planes = _image(8, 8, 3, 'u1')
    source = b''.join(numpy.ascontiguousarray(planes[..., p]).tobytes() for p in range(3))
    yield 'planar', (head('none', samples=3, flags=0x20, height=8, width=8, count=3)
                     + b''.join(segment(64 * p, 64, p, 0, 0, 8, 8) for p in range(3)) + source)
    bits = numpy.packbits(_image(16, 16, 1, 'u1') & 1, axis=1).tobytes()
    yield 'bits', (head('none', flags=0x80, count=1) + segment(0, len(bits), 0, 0, 0, 16, 16)
                   + bits)
    # packed samples (byte 7: bits << 1), 12-bit chunky RGB and signed 4-bit
    # planar tiles; complex float32 (byte 7 bit 6)
    for name, bits, kind, samples, flags in (('packed12', 12, 0, 3, 0x10),
                                             ('packed4_signed', 4, 1, 2, 0x20)):
        packed = zlib.compress(bytes(range(256)) * 5)
        yield name, (head('deflate', kind=kind, samples=samples, flags=flags, count=1)[:7]
                     + bytes([bits << 1]) + segment(0, len(packed), 0, 0, 0, 16, 16) + packed)
    complex_block = _image(4, 4, 1, 'f4').tobytes() * 2
    yield 'complex64', (head('none', 4, kind=2, height=4, width=4, count=1)[:7] + b'\x40'
                        + segment(0, len(complex_block), 0, 0, 0, 4, 4) + complex_block)
    # tiles far larger than the output (2048 x 2048 over 16 x 16): decoded
    # through a window, not a tile-sized buffer
    for codec, predictor in (('deflate', 1), ('zstd', 0), ('none', 0)):
        tile = numpy.zeros((2048, 2048), 'u1') if codec != 'none' else numpy.zeros((16, 16), 'u1')
        coded = encode(codec, tile)[:65535]
        yield f'huge_tile_{codec}', (head(codec, predictor=predictor, count=1)
                                     + segment(0, len(coded), 0, 0, 0, 1, 1)[:4]
                                     + bytes([0xC0, 0, 0, 0x11]) + coded)


def _tiff_files():
    """TIFF files of the package's writer and of libtiff."""
    import io
    import tempfile

    from vexlora.io.tiffwrite import write_tiff

    grey, rgb = _image(12, 10, 1, 'u1'), _image(6, 5, 3, 'u2')
    fax = (_image(16, 24, 1, 'u1') & 1).astype(bool)
    for name, images, kwargs in [
            ('plain', [grey], {}), ('two_pages', [grey, rgb], dict(compression='deflate')),
            ('be', [rgb], dict(byteorder='>', rowsperstrip=2)),
            ('bigtiff', [grey, rgb], dict(bigtiff=True, compression='deflate')),
            ('bigtiff_be', [rgb], dict(bigtiff=True, byteorder='>', resolution=300)),
            ('g4', [fax], dict(compression='ccittfax4')), ('bits', [fax], {})]:
        fh = io.BytesIO()
        try:
            write_tiff(fh, images, **kwargs)
        except ValueError as exc:  # an option this build refuses
            print(f'seeds: {name}: {exc}', file=sys.stderr)
            continue
        yield name, fh.getvalue()
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
    try:
        from support import tiff
        lib = tiff.libtiff()
    except Exception as exc:  # no compiler or libtiff here: the writer's files suffice
        print(f'seeds: libtiff: {exc}', file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as tmp:
        for name, kwargs in [('tiles', dict(tile=(16, 16), compression=8)),
                             ('planar', dict(planar=True, compression=8, predictor=2)),
                             ('pixarlog', dict(compression=32909))]:
            path = os.path.join(tmp, name + '.tif')
            lib.write(path, _image(20, 24, 3, 'u1'), **kwargs)
            lib.write(path, _image(8, 8, 1, 'u2'), mode='a')
            with open(path, 'rb') as fh:
                yield f'libtiff_{name}', fh.read()


def imread_files():
    """Files of every kind imread reads: the TIFF files above, libtiff's in
    every compression and layout, and HTJ2K codestreams bare and in JPH
    boxes."""
    import tempfile

    yield from _tiff_files()
    try:
        from support import tiff  # on sys.path once _tiff_files found libtiff
        lib = tiff.libtiff()
    except Exception as exc:
        print(f'seeds: libtiff: {exc}', file=sys.stderr)
        lib = None
    rng = numpy.random.default_rng(1)
    grey = (rng.random((24, 20)) * 255).astype(numpy.uint8)
    rgb16 = (rng.random((20, 18, 3)) * 65535).astype(numpy.uint16)
    page = (rng.random((40, 64)) < 0.2).astype(numpy.uint8)
    floats = rng.random((16, 16)).astype(numpy.float32)
    with tempfile.TemporaryDirectory() as tmp:
        for name, image, kwargs in [] if lib is None else [
                ('none', grey, dict(rowsperstrip=5)),
                ('g3', page, dict(compression=3, faxoptions=1, bilevel=True, rowsperstrip=16)),
                ('g4', page, dict(compression=4, bilevel=True, fillorder=2)),
                ('mh', page, dict(compression=2, bilevel=True)),
                ('deflate_tiles', rgb16, dict(compression=8, predictor=2, tile=(16, 16))),
                ('zstd_float', floats, dict(compression=50000, predictor=3, mode='wb')),
                ('pixarlog16', rgb16, dict(compression=32909, pixarlogfmt=4, rowsperstrip=8)),
                ('planar_bigtiff', rgb16, dict(compression=8, planar=True, rowsperstrip=7,
                                               mode='w8')),
                ('lzw_tiles', rgb16, dict(compression=5, predictor=2, tile=(16, 16))),
                ('lzw_float', floats, dict(compression=5, predictor=3, rowsperstrip=4)),
                ('packbits', grey, dict(compression=32773, rowsperstrip=6)),
                ('packbits_bits', page, dict(compression=32773, bilevel=True))]:
            path = os.path.join(tmp, name + '.tif')
            lib.write(path, image, **kwargs)
            if name == 'none':  # and a second page
                lib.write(path, page, mode='a', compression=4, bilevel=True)
            with open(path, 'rb') as fh:
                yield f'imread_{name}', fh.read()
    try:
        from vexlora._wavelet import htj2k_encode
    except ImportError:  # a build without HTJ2K
        return
    codestream = htj2k_encode(rgb16 >> 8)
    yield 'imread_j2c', codestream

    def box(kind, payload):
        return (len(payload) + 8).to_bytes(4, 'big') + kind + payload
    yield 'imread_jph', (b'\x00\x00\x00\x0cjP  \r\n\x87\n' + box(b'ftyp', b'jph \0\0\0\0jph ')
                         + box(b'jp2c', codestream))


def czi_files():
    """CZI files of the tests' own writer: gray and colour subblocks, a
    mosaic with M indices, scenes, a pyramid subblock, DELETED segments."""
    import pathlib

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / 'tests'))
    from support import czi

    grey, rgb = _image(8, 6, 1, 'u2'), _image(4, 5, 3, 'u1')
    yield 'czi_one', czi.write([dict(pixels=grey, x=0, y=0)])
    yield 'czi_mosaic', czi.write([dict(pixels=grey, x=0, y=0, m=0, dims={'C': 0}),
                                   dict(pixels=grey, x=4, y=3, m=1, dims={'C': 0}),
                                   dict(pixels=grey, x=0, y=0, m=0, dims={'C': 1})])
    yield 'czi_scenes', czi.write([dict(pixels=rgb, x=-5, y=0, dims={'S': 0}),
                                   dict(pixels=rgb, x=900, y=90, dims={'S': 1, 'T': 2})],
                                  deleted=True)
    yield 'czi_pyramid', czi.write([dict(pixels=grey, x=0, y=0, m=0, compression=5),
                                    dict(pixels=grey[::2, ::2], x=0, y=0, size=(6, 8),
                                         pyramid=1)], metadata=None)


def imread_czi_files():
    """CZI files for imread and iminfo: those of czi_files, and zstd1 hi/lo,
    Bgra32 with its alpha, and metadata (pixel sizes, channel names) with
    attachments, which iminfo reads."""
    from vexlora import _slidepack

    for name, data in czi_files():
        yield f'imread_{name}', data
    from support import czi  # on sys.path once czi_files ran

    grey = _image(8, 6, 1, 'u2', seed=2)
    hilo = _slidepack.zstd1_encode(grey, 1, itemsize=2, hilo=True)
    yield 'imread_czi_zstd1', czi.write(
        [dict(pixels=grey, data=hilo, compression=6, x=0, y=0, m=0),
         dict(pixels=grey, data=_slidepack.zstd1_encode(grey, 1), compression=6, x=3, y=5,
              m=1)])
    bgra = numpy.random.default_rng(3).integers(0, 256, (4, 5, 4), numpy.uint8)
    yield 'imread_czi_bgra', czi.write([dict(pixels=bgra, x=0, y=0, m=0),
                                        dict(pixels=bgra, x=2, y=1, m=1, compression=5)])
    xml = ('<ImageDocument><Metadata><Scaling><Items><Distance Id="X"><Value>2e-7</Value>'
           '</Distance></Items></Scaling><Information><Image><Dimensions><Channels>'
           '<Channel Id="Channel:0" Name="DAPI"/></Channels></Dimensions></Image>'
           '</Information></Metadata></ImageDocument>')
    yield 'imread_czi_attached', czi.write(
        [dict(pixels=grey, x=0, y=0, dims={'C': 0})], metadata=xml,
        attachments=[('Label', 'CZI', czi.write([dict(pixels=grey[:2, :3], x=0, y=0)])),
                     ('TimeStamps', 'CZTIMS', bytes(range(16)))])


def imread_seeds():
    """The files of imread_files and imread_czi_files."""
    yield from imread_files()
    yield from imread_czi_files()


def jp2_files():
    """JPEG 2000 files: the JPH of imread's seeds, and boxes of every
    header form, superboxes and a box running to the end."""
    for name, data in imread_files():
        if name == 'imread_jph':
            yield 'jph', data

    def box(kind, payload, form=8):
        if form == 16:
            return (1).to_bytes(4, 'big') + kind + (len(payload) + 16).to_bytes(8, 'big') + payload
        return (len(payload) + 8).to_bytes(4, 'big') + kind + payload
    signature = b'\x00\x00\x00\x0cjP  \r\n\x87\n'
    header = box(b'jp2h', box(b'ihdr', bytes(14)) + box(b'colr', b'\x01\0\0\0\0\0\x10'))
    yield 'jp2', signature + box(b'ftyp', b'jp2 \0\0\0\0jp2 ') + header + box(b'jp2c', b'\xff\x4f')
    yield 'xl', signature + box(b'uuid', bytes(20), 16) + b'\0\0\0\0jp2c\xff\x4f\xff\x51'


def codec_configs():
    """Cases of fuzz/configs.py: a numcodecs configuration of each codec as
    the codecs write them, with a chunk it encoded."""
    import json

    import numcodecs
    import vexlora.numcodecs  # noqa: F401 - registers the codecs

    u2 = _image(16, 24, 1, 'u2')
    rgb = _image(12, 10, 3, 'u1')
    page = _fax_page(16, 40, 0)
    cases = [
        ('zstd1', {'id': 'vexlora_zstd1', 'itemsize': 2, 'hilo': True}, u2),
        ('zstd1_level', {'id': 'vexlora_zstd1', 'level': 5, 'numthreads': 2}, rgb),
        ('chunked', {'id': 'vexlora_chunked', 'hilo': True, 'itemsize': 2, 'chunksize': 64},
         u2),
        ('chunked_lz4', {'id': 'vexlora_chunked', 'codec': 'lz4', 'numthreads': 2}, rgb),
        ('pixarlog', {'id': 'vexlora_pixarlog', 'shape': [12, 10, 3], 'dtype': 'uint8'}, rgb),
        ('pixarlog_raw', {'id': 'vexlora_pixarlog', 'shape': [16, 24], 'dtype': 'uint16',
                          'deflate': False, 'byteorder': '>'}, u2),
        ('htj2k', {'id': 'vexlora_htj2k'}, u2),
        ('htj2k_tiled', {'id': 'vexlora_htj2k', 'level': 50, 'tile': [8, 8],
                         'block_size': [16, 16], 'prog_order': 'LRCP', 'resolutions': 3,
                         'tilepart': 3, 'tlm': True, 'numthreads': 2, 'dtype': 'uint8'}, rgb),
        ('ccitt_g4', {'id': 'vexlora_ccitt', 'shape': [16, 40]}, page),
        ('ccitt_g3', {'id': 'vexlora_ccitt', 'shape': [0, 40], 'scheme': 'ccittfax3',
                      't4options': 5}, page),
        ('ccitt_rle', {'id': 'vexlora_ccitt', 'shape': [16, 40], 'scheme': 'ccittrle'}, page),
    ]
    for name, config, image in cases:
        try:
            # (the image's own shape: a configured height of 0 is for decoding)
            coder = dict(config, shape=list(image.shape)) if 'shape' in config else config
            chunk = numcodecs.get_codec(coder).encode(image)
        except NotImplementedError:  # a build without the CCITT encoders
            continue
        config = numcodecs.get_codec(dict(config)).get_config()
        yield f'configs_{name}', json.dumps({'config': config,
                                             'chunk': bytes(chunk).hex()}).encode()


def htj2k_settings():
    """Settings heads of fuzz/htj2k_settings.cpp over smooth samples: the
    defaults, tiles and blocks, orders and profiles, lossy and float."""
    samples = _image(16, 16, 3, 'u2').tobytes()
    heads = {
        'gray8': [15, 15, 0x00, 0, 0, 0, 0, 0, 6, 3, 0, 0, 0, 0],
        'rgb16_tiles': [31, 23, 0x1A, 12, 3, 7, 7, 0x44, 2, 3, 7, 0, 0, 2],
        'planar_blocks': [9, 40, 0x15, 0, 0, 0, 0, 0x55, 4, 0, 1, 0, 0, 0],
        'signed_lossy': [20, 20, 0x50, 0, 6, 0, 0, 0, 0, 1, 0, 180, 0, 0],
        'float_step': [12, 12, 0xA0, 32, 2, 0, 0, 0, 1, 3, 0, 0, 16, 0],
        'one_resolution': [63, 1, 0x10, 16, 1, 0, 0, 0x66, 6, 3, 0, 0, 0, 1],
    }
    for name, head in heads.items():
        yield name, bytes(head + [0] * (16 - len(head))) + samples


SEEDS = {
    'htj2k_check': htj2k_codestreams,
    'htj2k_decode': htj2k_codestreams,
    'htj2k_settings': htj2k_settings,
    'ccitt_decode': ccitt_streams,
    'ccitt_encode': ccitt_pages,
    'czi_zstd1_decode': zstd1_decode_inputs,
    'czi_chunked_decode': chunked_decode_inputs,
    'czi_chunked_header': chunked_streams,
    'pixarlog_decode': pixarlog_decode_inputs,
    'pixarlog_encode': pixarlog_encode_inputs,
    'engine_segments': engine_segments_inputs,
    'tiff_directories': _tiff_files,
    'czi_directory': czi_files,
    'tiff_pages': imread_files,
    'jp2_boxes': jp2_files,
    'j2k_classic': j2k_classic_codestreams,
    'imread': imread_seeds,
    'configs': codec_configs,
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
