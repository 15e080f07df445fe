"""imwrite's files read by other programs: every page of each TIFF file
decoded by libtiff (tiffcp), GDAL, ImageMagick, vips and Pillow, and each
HTJ2K file by ojph_expand, opj_decompress and GDAL, must equal the array
written. A program that is not installed skips its cases; one that has no
decoder or sample type for a kind of page has no case for it
(support/peers.py says which and why)."""

import numpy
import pytest

from support import peers, tiff as tiff_support

from test_imread import sample_image, text_page
from vexlora import imwrite

LAYOUTS = {
    'strips': dict(rowsperstrip=8),
    'one-strip': dict(),
    'tiles': dict(tile=(16, 32)),
    'planar-strips': dict(planar=True, rowsperstrip=7),
    'planar-tiles': dict(planar=True, tile=(32, 16)),
    'bigtiff-tiles': dict(bigtiff=True, tile=(16, 16)),
}


def source(name):
    """The images of the table: sizes no multiple of 8 or 16, signed
    samples on both sides of 0, bilevel pages of text and halftone."""
    if name == 'bilevel':
        return text_page(57, 75)
    if name == 'bool':
        return text_page(41, 53, seed=2).astype(bool)
    if name == 'int16':
        return (sample_image((33, 41), 'uint16').astype(numpy.int32) - 30000).astype(numpy.int16)
    shape, dtype = {
        'gray8': ((37, 45), 'uint8'), 'rgb8': ((35, 51, 3), 'uint8'),
        'rgba8': ((23, 35, 4), 'uint8'), 'gray16': ((37, 45), 'uint16'),
        'rgb16': ((33, 47, 3), 'uint16'), 'float32': ((31, 43), 'float32'),
    }.get(name, ((29, 39), name))
    if name in ('int8', 'int32', 'int64'):
        image = sample_image(shape, 'u' + dtype)
        return (image - (image.max() // 2)).view(dtype)

    return sample_image(shape, dtype)


# codec, predictor, layout, sources (one file each)
TIFF_ROWS = [
    ('none', None, 'strips', 'gray8 rgb8 rgba8 gray16 rgb16 int16 float32 bool'),
    ('none', None, 'tiles', 'rgb8 gray16 bool'),
    ('deflate', None, 'strips', 'gray8 rgba8 float32 bool'),
    ('deflate', 2, 'strips', 'rgb8 gray16 int16'),
    ('deflate', 2, 'tiles', 'gray8 rgb16'),
    ('deflate', 3, 'tiles', 'float32'),
    ('zstd', None, 'strips', 'gray8 rgb8 bool'),
    ('zstd', 2, 'tiles', 'rgb8 int16'),
    ('zstd', 3, 'strips', 'float32'),
    ('lzw', None, 'strips', 'gray8 rgb16 bool'),
    ('lzw', 2, 'strips', 'rgb8 rgba8 gray16 int16'),
    ('lzw', 2, 'tiles', 'gray8 rgb8'),
    ('lzw', 3, 'strips', 'float32'),
    ('packbits', None, 'strips', 'gray8 rgb8 gray16 bool'),
    ('packbits', None, 'tiles', 'rgb8 bool'),
    ('pixarlog', None, 'strips', 'gray8 rgb8 gray16 float32'),
    ('ccittrle', None, 'one-strip', 'bilevel'),
    ('ccittrle', None, 'strips', 'bilevel'),
    ('ccittfax3', None, 'one-strip', 'bilevel'),
    ('ccittfax3', None, 'strips', 'bilevel'),
    ('ccittfax4', None, 'one-strip', 'bilevel'),
    ('ccittfax4', None, 'strips', 'bilevel'),
    ('deflate', 2, 'planar-strips', 'rgb8 rgb16'),
    ('lzw', None, 'planar-tiles', 'rgba8'),
    ('packbits', None, 'planar-strips', 'rgb8'),
    ('zstd', 2, 'bigtiff-tiles', 'gray16 rgb8'),
    ('none', None, 'bigtiff-tiles', 'bool'),
    ('deflate', 2, 'strips', 'int8 uint32 int32 uint64 int64'),
    ('lzw', 3, 'tiles', 'float16 float64'),
]

# name, codec, predictor, pages: files of several pages
PAGES_ROWS = [
    ('mixed', 'deflate', None, ['gray16', 'rgb8', 'bool', 'int16']),
    ('stack', 'zstd', 3, ['float32'] * 3),
    ('fax', 'ccittfax4', None, ['bilevel'] * 3),
]


def page_kind(image, codec):
    """(dtype, samples, bilevel) of a page as imread returns it."""
    bilevel = image.dtype == bool or codec.startswith('ccitt')
    samples = image.shape[2] if image.ndim == 3 else 1
    return ('uint8' if bilevel else image.dtype.name), samples, bilevel


def expected_page(path, number, image, codec):
    if codec == 'pixarlog' and image.dtype != numpy.uint8:
        # lossy: as libtiff decodes it
        fmt = tiff_support.PIXARLOG_DATAFMT[image.dtype]
        return tiff_support.libtiff().read(path, image.shape, image.dtype, page=number,
                                           pixarlogfmt=fmt)
    return image.astype(numpy.uint8) if image.dtype == bool else image


def tiff_cases():
    files = [(f'{codec}-p{predictor or 1}-{layout}-{name}', codec, predictor, layout, [name])
             for codec, predictor, layout, names in TIFF_ROWS for name in names.split()]
    files += [(f'{codec}-p{predictor or 1}-pages-{name}', codec, predictor, 'strips', names)
              for name, codec, predictor, names in PAGES_ROWS]
    for ident, codec, predictor, layout, names in files:
        for peer in peers.TIFF_PEERS:
            planar_tiles = layout == 'planar-tiles'
            kinds = [page_kind(source(name), codec) for name in names]
            if all(peers.support(peer, codec, *kind, planar_tiles=planar_tiles) is None
                   for kind in kinds):
                yield pytest.param(peer, codec, predictor, layout, names, id=f'{peer}-{ident}')


@pytest.mark.parametrize('peer, codec, predictor, layout, names', tiff_cases())
def test_tiff_read_by_peer(tmp_path, peer, codec, predictor, layout, names):
    if peers.TIFF_PEERS[peer] is None:
        pytest.skip(f'{peer} is not installed')
    images = [source(name) for name in names]
    path = tmp_path / 'x.tif'
    imwrite(path, images if len(images) > 1 else images[0], codec=codec, predictor=predictor,
            **LAYOUTS[layout])
    for number, image in enumerate(images):
        expected = expected_page(path, number, image, codec)
        got = peers.read(peer, path, number, expected.shape, expected.dtype, tmp_path,
                         bilevel=page_kind(image, codec)[2],
                         planar=LAYOUTS[layout].get('planar', False) and image.ndim == 3)
        numpy.testing.assert_array_equal(got, expected, err_msg=f'page {number}')


HTJ2K_SOURCES = ['gray8', 'rgb8', 'rgba8', 'gray16', 'rgb16', 'int16', 'int8', 'uint32',
                 'int32', 'float32']


def htj2k_cases():
    for suffix in ('.jph', '.j2c'):
        for name in HTJ2K_SOURCES:
            image = source(name)
            samples = image.shape[2] if image.ndim == 3 else 1
            for peer in peers.HTJ2K_PEERS:
                if peers.support(peer, 'htj2k', image.dtype, samples) is None:
                    yield pytest.param(peer, suffix, name, id=f'{peer}-{name}{suffix}')


@pytest.mark.parametrize('peer, suffix, name', htj2k_cases())
def test_htj2k_read_by_peer(tmp_path, peer, suffix, name):
    pytest.importorskip('vexlora._wavelet')
    if peers.HTJ2K_PEERS[peer] is None:
        pytest.skip(f'{peer} is not installed')
    image = source(name)
    path = tmp_path / f'x{suffix}'
    # tiles on the bare codestreams, one tile in the JPH files
    imwrite(path, image, tile=(32, 32) if suffix == '.j2c' else None)
    numpy.testing.assert_array_equal(
        peers.read(peer, path, 0, image.shape, image.dtype, tmp_path), image)
