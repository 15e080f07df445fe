"""What a TIFF file says beyond one page's pixels: the resolution levels of
a page (Tiff.pyramid), the physical size of its pixels (Page.pixel_size)
and ImageJ's description (Tiff.imagej)."""

import os
import shutil

import numpy
import pytest

from support import htj2k as j2k_tools
from support import peers
from support import tiff as tiff_support
from support.tiff import tiny_tiff
from support.corpus import MAGICK
from vexlora import iminfo
from vexlora.io.sources import open_source
from vexlora.io.tiff import Tiff

lib = tiff_support.libtiff()
GDALADDO = shutil.which('gdaladdo')


def ramp(height, width, dtype='uint8', samples=1):
    shape = (height, width) if samples == 1 else (height, width, samples)
    return (numpy.arange(numpy.prod(shape)) % 251).astype(dtype).reshape(shape)


REDUCED = {254: (4, [1])}


def levels_of(data, index=0):
    with open_source(data) as source:
        tiff = Tiff(source)
        return [(page.index, page.subifd, page.read().tolist())
                for page in tiff.pyramid(index)], len(tiff.pages())


def test_pyramid_of_following_pages_keeps_the_levels_that_fit():
    # after page 1: a mask (passed over), a level of another dtype, one of
    # the same size, one taller, a good one, one taller than that; then a
    # page of its own (the end)
    pages = [(ramp(8, 12), {}, []),
             (ramp(40, 60), {}, []),
             (ramp(20, 30), {254: (4, [5])}, []),
             (ramp(20, 30, 'uint16'), REDUCED, []),
             (ramp(40, 60), REDUCED, []),
             (ramp(50, 30), REDUCED, []),
             (ramp(20, 30), REDUCED, []),
             (ramp(25, 12), REDUCED, []),
             (ramp(10, 15), {}, []),
             (ramp(5, 7), REDUCED, [])]
    levels, count = levels_of(tiny_tiff(pages), 1)
    assert [(i, s) for i, s, _ in levels] == [(1, None), (6, None)]
    assert levels[1][2] == ramp(20, 30).tolist()
    assert count == len(pages)
    # a page followed by one of its own is its own pyramid; so is the last
    for index, want in [(0, [0]), (8, [8, 9]), (9, [9])]:
        assert [i for i, _, _ in levels_of(tiny_tiff(pages), index)[0]] == want


def test_pyramid_of_subifds():
    # SubIFDs of reduced resolution come before the pages that follow; a
    # thumbnail SubIFD (no bit 0) is not a level; SubIFDs are no pages
    subs = [(ramp(30, 40, samples=3), REDUCED), (ramp(4, 4, samples=3), {}),
            (ramp(15, 20, samples=3), REDUCED)]
    data = tiny_tiff([(ramp(60, 80, samples=3), {}, subs),
                      (ramp(30, 40, samples=3), REDUCED, [])])
    levels, count = levels_of(data)
    assert [(i, s) for i, s, _ in levels] == [(0, None), (0, 0), (0, 2)]
    assert levels[2][2] == ramp(15, 20, samples=3).tolist()
    assert count == 2 and len(iminfo(data)) == 2
    with open_source(data) as source:
        info = Tiff(source).pyramid()[1].info()
    assert info['shape'] == (30, 40, 3) and info['subifd'] == 0 and info['decodable']
    # no SubIFD of reduced resolution: the following pages are the levels
    levels, _ = levels_of(tiny_tiff([(ramp(60, 80, samples=3), {}, subs[1:2]),
                                     (ramp(30, 40, samples=3), REDUCED, [])]))
    assert [(i, s) for i, s, _ in levels] == [(0, None), (1, None)]


def test_subifds_outside_the_file_refused():
    data = tiny_tiff([(ramp(8, 8), {330: (4, [1 << 30])}, [])])
    with open_source(data) as source:
        with pytest.raises(ValueError, match=r'SubIFDs=\[1073741824\] point outside the file'):
            Tiff(source).pyramid()


def compare_levels(path, references):
    """The pyramid of page 0 against `references`, a list of arrays."""
    with open_source(path) as source:
        levels = Tiff(source).pyramid()
        got = [level.read() for level in levels]
    assert len(got) == len(references) >= 3
    for a, b in zip(got, references):
        assert a.shape == b.shape and a.dtype == b.dtype
        numpy.testing.assert_array_equal(a, b)
    sizes = [a.shape[:2] for a in got]
    assert all(h1 < h0 and w1 < w0 for (h0, w0), (h1, w1) in zip(sizes, sizes[1:]))
    return levels


@pytest.fixture(scope='module')
def source(tmp_path_factory):
    folder = tmp_path_factory.mktemp('pyramid')
    image = j2k_tools.natural_image(300, 420, 3, numpy.uint8, 8, seed=4)
    path = folder / 'source.tif'
    lib.write(path, image, rowsperstrip=32)
    return folder, path, image


@pytest.mark.skipif(peers.VIPS is None, reason='vips is not installed')
@pytest.mark.parametrize('options', [
    '--tile --pyramid --compression deflate',
    '--tile --pyramid --subifd --compression jpeg --Q 90',
])
def test_pyramid_written_by_vips(source, options):
    folder, path, image = source
    target = folder / 'vips.tif'
    j2k_tools.run(peers.VIPS, 'tiffsave', path, target, '--tile-width', '64', '--tile-height',
                  '64', *options.split())
    subifd = '--subifd' in options
    with open_source(target) as opened:
        tiff = Tiff(opened)
        levels = tiff.pyramid()
        shapes = [level.layout().shape for level in levels]
        # every level vips wrote is one
        assert len(levels) == 1 + (len(levels[0].subifds()) if subifd else
                                   len(tiff.pages()) - 1)
        assert len(tiff.pages()) == (1 if subifd else len(levels))
    assert [level.subifd for level in levels] == (
        [None] + list(range(len(levels) - 1)) if subifd else [None] * len(levels))
    references = []
    for k, shape in enumerate(shapes):
        raw = folder / f'level{k}.raw'
        which = f'subifd={k - 1}' if subifd else f'page={k}'
        j2k_tools.run(peers.VIPS, 'rawsave', f'{target}[{which}]', raw)
        references.append(numpy.fromfile(raw, numpy.uint8).reshape(shape))
    compare_levels(target, references)


@pytest.mark.skipif(peers.GDAL_TRANSLATE is None, reason='GDAL is not installed')
@pytest.mark.parametrize('writer', ['cog', 'gdaladdo'])
def test_pyramid_written_by_gdal(source, writer):
    folder, path, image = source
    target = folder / f'{writer}.tif'
    if writer == 'cog':
        j2k_tools.run(peers.GDAL_TRANSLATE, '-q', '-of', 'COG', '-co', 'BLOCKSIZE=64',
                      '-co', 'COMPRESS=ZSTD', path, target)
    else:
        if GDALADDO is None:
            pytest.skip('gdaladdo is not installed')
        j2k_tools.run(peers.GDAL_TRANSLATE, '-q', '-co', 'TILED=YES', '-co', 'BLOCKXSIZE=64',
                      '-co', 'BLOCKYSIZE=64', '-co', 'COMPRESS=DEFLATE', path, target)
        j2k_tools.run(GDALADDO, '-q', '-r', 'average', target, '2', '4', '8')
    with open_source(target) as opened:
        shapes = [level.layout().shape for level in Tiff(opened).pyramid()]
    references = [peers.read('gdal', target, k, shape, numpy.uint8, folder)
                  for k, shape in enumerate(shapes)]
    numpy.testing.assert_array_equal(references[0], image)
    compare_levels(target, references)


@pytest.mark.parametrize('tags,expected', [
    ({296: (3, [2]), 282: (5, [(300, 1)]), 283: (5, [(150, 1)])}, (25400 / 150, 25400 / 300)),
    ({296: (3, [3]), 282: (5, [(10000, 1)]), 283: (5, [(5000, 2)])}, (4.0, 1.0)),
    ({296: (3, [1]), 282: (5, [(300, 1)]), 283: (5, [(300, 1)])}, None),
    ({282: (5, [(300, 1)]), 283: (5, [(300, 1)])}, None),
    ({296: (3, [2]), 282: (5, [(300, 1)])}, None),
    ({296: (3, [2]), 282: (5, [(0, 1)]), 283: (5, [(300, 1)])}, None),
    ({296: (3, [3])}, None),
])
def test_pixel_size(tags, expected):
    with open_source(tiny_tiff([(ramp(4, 4), tags, [])])) as source:
        got = Tiff(source).page(0).pixel_size()
    assert got == (None if expected is None else pytest.approx(expected))


@pytest.mark.parametrize('writer', ['magick', 'gdal'])
def test_pixel_size_written_by_others(tmp_path, writer):
    path = tmp_path / 'source.tif'
    lib.write(path, ramp(20, 30), rowsperstrip=8)
    target = tmp_path / 'out.tif'
    if writer == 'magick':
        if MAGICK is None:
            pytest.skip('ImageMagick is not installed')
        # 400 x 250 pixels a centimetre: 25 x 40 micrometres
        j2k_tools.run(MAGICK, path, '-units', 'PixelsPerCentimeter', '-density', '400x250',
                      target)
        expected = (40.0, 25.0)
    else:
        if peers.GDAL_TRANSLATE is None:
            pytest.skip('GDAL is not installed')
        j2k_tools.run(peers.GDAL_TRANSLATE, '-q', '-mo', 'TIFFTAG_XRESOLUTION=2540',
                      '-mo', 'TIFFTAG_YRESOLUTION=1270', '-mo', 'TIFFTAG_RESOLUTIONUNIT=2',
                      path, target)
        expected = (20.0, 10.0)
    with open_source(target) as source:
        assert Tiff(source).page(0).pixel_size() == pytest.approx(expected)


def test_imagej_description():
    text = ('ImageJ=1.54f\nimages=24\nchannels=2\nslices=3\nframes=4\nhyperstack=true\n'
            'mode=composite\nunit=\\u00B5m\nspacing=0.25\nfinterval=2\nloop=false\n'
            'min=0.0\nmax=255.0\n')
    data = tiny_tiff([(ramp(4, 4), {270: (2, text)}, []), (ramp(4, 4), {}, [])])
    with open_source(data) as source:
        info = Tiff(source).imagej()
    assert info == {'ImageJ': '1.54f', 'images': 24, 'channels': 2, 'slices': 3, 'frames': 4,
                    'hyperstack': True, 'mode': 'composite', 'unit': '\u00b5m',
                    'spacing': 0.25, 'finterval': 2, 'loop': False, 'min': 0.0, 'max': 255.0}
    assert type(info['spacing']) is float and type(info['images']) is int
    for tags in ({270: (2, 'made by something else\nimages=3')}, {}):
        with open_source(tiny_tiff([(ramp(4, 4), tags, [])])) as source:
            assert Tiff(source).imagej() is None
