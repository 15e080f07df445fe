"""Regions of TIFF pages: Page.read(region=...) of every layout against the
whole page read and sliced (itself checked against libtiff elsewhere), and
only the strips or tiles that meet the region decoded."""

import numpy
import pytest

from support import tiff as tiff_support
from test_imread import sample_image
from test_tiff_ycbcr import data_units, segments_of
from vexlora.io.sources import open_source
from vexlora.io.tiff import Tiff

lib = tiff_support.libtiff()

NONE, FAX4, LZW, JPEG, DEFLATE, PACKBITS, PIXARLOG, ZSTD, WEBP = (
    1, 4, 5, 7, 8, 32773, 32909, 50000, 50001)
HEIGHT, WIDTH = 45, 61


def ycbcr_units(path, h, v, *, tile=None, rowsperstrip=None, compression=NONE):
    """A subsampled YCbCr page of random data units, strips or tiles."""
    units = data_units(HEIGHT, WIDTH, h, v, seed=5)
    segments = segments_of(units, h, v, rowsperstrip=rowsperstrip, tile=tile)
    lib.write_segments(path, segments, WIDTH, HEIGHT, subsampling=(h, v),
                       rowsperstrip=rowsperstrip, tile=None if tile is None else tile[::-1],
                       compression=compression)


def write(path, shape, dtype, **kwargs):
    lib.write(path, sample_image(shape, dtype), **kwargs)


# name: (writer of the file, what Page.read is given)
LAYOUTS = {
    'strips deflate predictor rgb16': (
        lambda p: write(p, (HEIGHT, WIDTH, 3), 'uint16', compression=DEFLATE, predictor=2,
                        rowsperstrip=8), {}),
    'one strip lzw gray8': (
        lambda p: write(p, (HEIGHT, WIDTH), 'uint8', compression=LZW), {}),
    'planar strips zstd float predictor': (
        lambda p: write(p, (HEIGHT, WIDTH, 2), 'float32', compression=ZSTD, predictor=3,
                        planar=True, rowsperstrip=7), {}),
    'tiles packbits rgb8': (
        lambda p: write(p, (HEIGHT, WIDTH, 3), 'uint8', compression=PACKBITS,
                        tile=(16, 16)), {}),
    'planar tiles deflate big-endian bigtiff': (
        lambda p: write(p, (HEIGHT, WIDTH, 3), 'uint16', compression=DEFLATE, predictor=2,
                        planar=True, tile=(32, 16), mode='w8b'), {}),
    'tiles uncompressed int32': (
        lambda p: write(p, (HEIGHT, WIDTH), 'int32', tile=(16, 48)), {}),
    'strips 12-bit packed': (
        lambda p: lib.write(p, sample_image((HEIGHT, WIDTH), 'uint16') >> 4, bits=12,
                            rowsperstrip=6), {}),
    'bilevel group 4 strips': (
        lambda p: lib.write(p, sample_image((HEIGHT, WIDTH), 'uint8') > 128, bilevel=True,
                            compression=FAX4, rowsperstrip=10), {}),
    'bilevel tiles': (
        lambda p: lib.write(p, sample_image((HEIGHT, WIDTH), 'uint8') > 128, bilevel=True,
                            tile=(16, 16)), {}),
    'pixarlog strips to float32': (
        lambda p: write(p, (HEIGHT, WIDTH, 3), 'uint16', compression=PIXARLOG,
                        rowsperstrip=8, pixarlogfmt=4), {'dtype': 'float32'}),
    'jpeg ycbcr tiles': (
        lambda p: write(p, (HEIGHT, WIDTH, 3), 'uint8', compression=JPEG, photometric=6,
                        tile=(16, 32)), {}),
    'jpeg gray strips': (
        lambda p: write(p, (HEIGHT, WIDTH), 'uint8', compression=JPEG, rowsperstrip=16), {}),
    'webp tiles': (
        lambda p: write(p, (HEIGHT, WIDTH, 4), 'uint8', compression=WEBP, tile=(16, 16)), {}),
    'ycbcr 2x2 strips to rgb': (
        lambda p: ycbcr_units(p, 2, 2, rowsperstrip=8, compression=DEFLATE), {}),
    'ycbcr 4x2 tiles to rgb': (
        lambda p: ycbcr_units(p, 4, 2, tile=(16, 32)), {}),
}

# (x, y, width, height) on the 61 x 45 page of every layout
REGIONS = [
    (0, 0, WIDTH, HEIGHT),
    (16, 16, 20, 10),  # on tile corners
    (5, 3, 30, 25),  # off them
    (0, 9, WIDTH, 3),  # a band inside one strip
    (0, 9, WIDTH, 30),  # the rest of a strip, then whole ones
    (32, 10, 29, 30),
    (17, 30, WIDTH - 17, HEIGHT - 30),  # to the right and bottom edges
    (WIDTH - 1, HEIGHT - 1, 1, 1),
    (33, 0, 1, HEIGHT),
    (3, 4, 0, 5),
    (3, 4, 5, 0),
]


@pytest.fixture(scope='module', params=list(LAYOUTS))
def layout_file(request, tmp_path_factory):
    writer, options = LAYOUTS[request.param]
    path = tmp_path_factory.mktemp('regions') / 'x.tif'
    writer(path)
    return path, options


@pytest.mark.parametrize('region', REGIONS, ids=str)
def test_region_is_the_page_sliced(layout_file, region):
    path, options = layout_file
    x, y, w, h = region
    with open_source(path) as source:
        page = Tiff(source).page(0)
        whole = page.read(**options)
        want = whole[y:y + h, x:x + w]
        for numthreads in (1, 3):
            got = page.read(region=region, numthreads=numthreads, **options)
            assert got.shape == want.shape and got.dtype == want.dtype
            numpy.testing.assert_array_equal(got, want)
        out = numpy.full(want.shape, 7, want.dtype)
        assert page.read(region=region, out=out, **options) is out
        numpy.testing.assert_array_equal(out, want)


@pytest.mark.parametrize('tile', [None, (16, 32)])
@pytest.mark.parametrize('h,v', [(2, 2), (4, 2), (1, 2)])
def test_raw_ycbcr_regions_in_data_units(tmp_path, h, v, tile):
    path = tmp_path / 'x.tif'
    ycbcr_units(path, h, v, tile=tile, rowsperstrip=None if tile else 4 * v)
    with open_source(path) as source:
        page = Tiff(source).page(0)
        units = page.read(ycbcr='raw')
        for x, y, w, hh in [(0, 0, WIDTH, HEIGHT), (4, 2, 8 * h, 6 * v),
                            (8, 4, WIDTH - 8, HEIGHT - 4)]:
            got = page.read(region=(x, y, w, hh), ycbcr='raw')
            numpy.testing.assert_array_equal(
                got, units[y // v:-(-(y + hh) // v), x // h:-(-(x + w) // h)])
        with pytest.raises(ValueError, match=r'does not fall on the data units of '
                                             rf'YCbCrSubsampling={h},{v}'):
            page.read(region=(1, 0, 8, 8) if h > 1 else (0, 1, 8, 8), ycbcr='raw')


@pytest.mark.parametrize('region,message', [
    ((-1, 0, 4, 4), 'lies outside the page of 61 x 45 pixels'),
    ((0, 0, WIDTH + 1, 4), 'lies outside the page'),
    ((60, 44, 2, 1), 'lies outside the page'),
    ((0, 0, -1, 4), r'is not \(x, y, width, height\) of sizes >= 0'),
    ((0, 0, 4), r'is not \(x, y, width, height\) of sizes >= 0'),
])
def test_regions_refused(tmp_path, region, message):
    path = tmp_path / 'x.tif'
    write(path, (HEIGHT, WIDTH), 'uint8', tile=(16, 16))
    with open_source(path) as source:
        page = Tiff(source).page(0)
        with pytest.raises(ValueError, match=message):
            page.read(region=region)
        with pytest.raises(ValueError, match=r'out has shape \(4, 4\) and dtype uint8, '
                                             r'\(3, 4\) and uint8 needed'):
            page.read(region=(0, 0, 4, 3), out=numpy.zeros((4, 4), numpy.uint8))


def corrupt_except(path, keep):
    """The tiled page at `path` with the data of every tile but those of
    indices `keep` overwritten with garbage."""
    data = bytearray(path.read_bytes())
    with open_source(path) as source:
        lay = Tiff(source).page(0).layout()
        offsets, counts = lay.offsets.tolist(), lay.counts.tolist()
    for i, (offset, count) in enumerate(zip(offsets, counts)):
        if i not in keep:
            data[offset:offset + count] = b'\xff' * count
    path.write_bytes(bytes(data))


@pytest.mark.parametrize('region,tiles', [
    # 64 x 64 tiles of a 320 x 256 page: 5 across
    ((64, 64, 64, 64), {6}),
    ((70, 100, 100, 30), {6, 7, 11, 12}),
    ((0, 200, 320, 56), {15, 16, 17, 18, 19}),
])
def test_region_decodes_only_its_tiles(tmp_path, region, tiles):
    # every other tile is garbage: a region read that touched one would fail
    path = tmp_path / 'x.tif'
    image = sample_image((256, 320, 3), 'uint8', seed=2)
    lib.write(path, image, compression=DEFLATE, tile=(64, 64))
    corrupt_except(path, tiles)
    x, y, w, h = region
    with open_source(path) as source:
        page = Tiff(source).page(0)
        numpy.testing.assert_array_equal(page.read(region=region, numthreads=2),
                                         image[y:y + h, x:x + w])
        # a damaged tile the region meets is named by its index on the page
        damaged = sorted({6, 7} - tiles)
        if damaged:
            with pytest.raises(Exception) as failure:
                page.read(region=(64, 64, 70, 10))
            assert failure.value.__notes__ == [f'in tile {damaged[0]} of page 0']


def test_region_size_bound_is_that_of_its_tiles(tmp_path):
    # every tile of a 4096 x 4096 uint16 page claims its 2 MiB from 2 bytes:
    # a region is refused, before anything is allocated, for the tiles it
    # covers, not for the page
    path = tmp_path / 'x.tif'
    lib.write(path, numpy.zeros((4096, 4096), numpy.uint16), tile=(1024, 1024))
    data = bytearray(path.read_bytes())
    with open_source(path) as source:
        counts = Tiff(source).page(0).layout().counts
    table = data.index(counts.astype('<u4').tobytes())
    data[table:table + 4 * len(counts)] = numpy.full(len(counts), 2, '<u4').tobytes()
    with open_source(bytes(data)) as source:
        page = Tiff(source).page(0)
        with pytest.raises(ValueError, match=r'image of \(4096, 4096\) uint16'):
            page.read()
        with pytest.raises(ValueError, match=r'^image of \(1024, 2048\) uint16 \(4194304 '
                                             r'bytes\) cannot come from 4 bytes of none data'):
            page.read(region=(1024, 1024, 2000, 10))
