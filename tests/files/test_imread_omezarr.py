"""imread and iminfo of OME-Zarr stores (hand-made with zarr, checked by
the NGFF validator of the tests), and imread's level and region for CZI
files, TIFF and JPEG 2000."""

import json
import shutil

import numpy
import pytest

zarr = pytest.importorskip('zarr', minversion='3')
pytest.importorskip('jsonschema')

import vexlora  # noqa: E402
import vexlora.zarr as vz  # noqa: E402
from support import czi, ngff  # noqa: E402

AXES = {'t': 'time', 'c': 'channel', 'z': 'space', 'y': 'space', 'x': 'space'}


def image(group, data, axes, *, levels=2, chunks=None, shards=None, codecs=None, name='image',
          channels=None, pixel=0.5):
    """An image group at `group` (a directory) of `data` and its levels
    (every other pixel of y and x), with NGFF metadata: micrometre units
    and a scale of `pixel` on y and x, doubling per level."""
    codecs = codecs or {}
    ome = {'version': '0.5', 'multiscales': [{
        'name': name,
        'axes': [dict(name=a, type=AXES[a], **({'unit': 'micrometer'} if a in 'zyx' else {}))
                 for a in axes],
        'datasets': [{'path': str(k), 'coordinateTransformations': [
            {'type': 'scale', 'scale': [pixel * 2 ** k if a in 'yx' else 1.0 for a in axes]}]}
            for k in range(levels)],
    }]}
    if channels:
        ome['omero'] = {'channels': [{'label': label} for label in channels]}
    zarr.create_group(store=group, zarr_format=3, overwrite=True, attributes={'ome': ome})
    for k in range(levels):
        level = data[..., ::2 ** k, ::2 ** k]
        array = zarr.create_array(
            store=group, name=str(k), shape=level.shape, dtype=level.dtype,
            chunks=chunks or level.shape, shards=shards, dimension_names=list(axes), **codecs)
        array[...] = level
    return group


def pixels(shape, dtype='uint16', seed=0):
    return numpy.random.default_rng(seed).integers(0, 4000, shape).astype(dtype)


# codec: arguments of zarr.create_array, with chunks and shards
CODECS = {
    'htj2k in shards': dict(codecs=dict(serializer=vz.Htj2k(), compressors=None),
                            chunks=(1, 1, 1, 16, 16), shards=(1, 1, 1, 32, 32)),
    'zstd1 hi/lo': dict(codecs=dict(compressors=vz.Zstd1(hilo=True)), chunks=(1, 1, 2, 24, 24)),
    'blosc': dict(codecs=dict(compressors=zarr.codecs.BloscCodec(cname='zstd')),
                  chunks=(1, 1, 3, 20, 20)),
    'gzip in shards': dict(codecs=dict(compressors=zarr.codecs.GzipCodec()),
                           chunks=(1, 1, 1, 10, 20), shards=(1, 1, 3, 20, 40)),
}

DATA5 = pixels((2, 1, 3, 40, 50))  # t, c of one channel, z, y, x


@pytest.fixture(params=list(CODECS))
def five(request, tmp_path):
    return image(tmp_path / 'cells.ome.zarr', DATA5, 'tczyx', **CODECS[request.param])


def test_five_dimensions_levels_and_regions(five):
    assert ngff.validate(five) == 1
    squeezed = DATA5[:, 0]  # c of size 1 goes, as imread reads a one-channel source
    numpy.testing.assert_array_equal(vexlora.imread(five), squeezed)
    level1 = squeezed[..., ::2, ::2]
    numpy.testing.assert_array_equal(vexlora.imread(five, level=1), level1)
    for region in [(0, 0, 25, 20), (3, 4, 10, 5), (24, 19, 1, 1), (7, 2, 0, 3)]:
        x, y, w, h = region
        numpy.testing.assert_array_equal(vexlora.imread(five, level=1, region=region),
                                         level1[..., y:y + h, x:x + w])
    lazy = vexlora.imread(five, lazy=True, region=(5, 6, 31, 17))
    assert lazy.shape == (2, 3, 17, 31) and lazy.dtype == numpy.uint16
    numpy.testing.assert_array_equal(lazy.compute(), squeezed[..., 6:23, 5:36])
    out = numpy.zeros((2, 3, 20, 25), numpy.uint16)
    assert vexlora.imread(five, level=1, out=out) is out
    numpy.testing.assert_array_equal(out, level1)


def test_two_dimensions(tmp_path):
    data = pixels((37, 29), 'uint8')
    store = image(tmp_path / 'plain', data, 'yx', levels=3, chunks=(16, 16),
                  codecs=dict(serializer=vz.Htj2k(), compressors=None))
    ngff.validate(store)
    for level in range(3):
        numpy.testing.assert_array_equal(vexlora.imread(store, level=level),
                                         data[::2 ** level, ::2 ** level])
    # y and x stay, whatever their size
    one = image(tmp_path / 'row', data[:1, :], 'yx', levels=1)
    assert vexlora.imread(one).shape == (1, 29)


def bf2raw(path, images, series=None):
    """A bioformats2raw layout of `images` ((data, axes) pairs) in groups
    0, 1, ..., with OME's 'series' if given."""
    zarr.create_group(store=path, zarr_format=3, overwrite=True,
                      attributes={'ome': {'version': '0.5', 'bioformats2raw.layout': 3}})
    for k, (data, axes) in enumerate(images):
        image(path / str(k), data, axes, name=f'scene {k}', levels=1,
              codecs=dict(compressors=vz.Chunked(hilo=True)))
    if series is not None:
        zarr.create_group(store=path / 'OME', zarr_format=3,
                          attributes={'ome': {'version': '0.5', 'series': series}})
        (path / 'OME' / 'METADATA.ome.xml').write_text('<OME/>')
    return path


def test_bioformats2raw_layout(tmp_path):
    first, second = pixels((2, 30, 40), seed=1), pixels((20, 10), 'int32', seed=2)
    store = bf2raw(tmp_path / 'scenes.zarr', [(first, 'cyx'), (second, 'yx')])
    assert ngff.validate(store) == 3
    numpy.testing.assert_array_equal(vexlora.imread(store), first)
    numpy.testing.assert_array_equal(vexlora.imread(store, page=1), second)
    with pytest.raises(IndexError, match='page=2 out of range: the store has 2 image'):
        vexlora.imread(store, page=2)
    infos = vexlora.iminfo(store)
    assert [(i['name'], i['shape'], i['dtype'], i['axes']) for i in infos] == [
        ('scene 0', (2, 30, 40), 'uint16', 'cyx'), ('scene 1', (20, 10), 'int32', 'yx')]
    # OME's series, where given, are the images in their order
    bf2raw(store, [(first, 'cyx'), (second, 'yx')], series=['1', '0'])
    ngff.validate(store)
    numpy.testing.assert_array_equal(vexlora.imread(store), second)


def test_iminfo(tmp_path):
    store = image(tmp_path / 'x.ome.zarr', pixels((3, 2, 40, 60)), 'czyx', levels=3,
                  chunks=(1, 1, 8, 16), shards=(1, 2, 16, 32), channels=['DAPI', 'GFP', 'Cy5'],
                  codecs=dict(serializer=vz.Htj2k(), compressors=None), pixel=0.25)
    info, = vexlora.iminfo(store)
    assert info == {
        'format': 'ome-zarr', 'shape': (3, 2, 40, 60), 'dtype': 'uint16', 'axes': 'czyx',
        'name': 'image', 'path': '',
        'levels': [(3, 2, 40, 60), (3, 2, 20, 30), (3, 2, 10, 15)],
        'scale': [(1.0, 1.0, 0.25, 0.25), (1.0, 1.0, 0.5, 0.5), (1.0, 1.0, 1.0, 1.0)],
        'units': {'z': 'micrometer', 'y': 'micrometer', 'x': 'micrometer'},
        'channels': ['DAPI', 'GFP', 'Cy5'], 'chunks': (1, 1, 8, 16), 'shards': (1, 2, 16, 32),
        'codecs': ['vexlora_htj2k']}
    # a scale of the whole multiscales multiplies each level's
    meta = json.loads((store / 'zarr.json').read_text())
    meta['attributes']['ome']['multiscales'][0]['coordinateTransformations'] = [
        {'type': 'scale', 'scale': [1, 3, 1, 1]}]
    (store / 'zarr.json').write_text(json.dumps(meta))
    ngff.validate(store)
    assert vexlora.iminfo(store)[0]['scale'][1] == (1.0, 3.0, 0.5, 0.5)


def test_command_line_info(tmp_path):
    from test_cli import vexlora as command
    store = image(tmp_path / 'x.ome.zarr', pixels((2, 40, 60)), 'cyx', chunks=(1, 16, 16),
                  shards=(1, 32, 32), codecs=dict(compressors=vz.Zstd1()))
    mosaic = tmp_path / 'mosaic.czi'  # no photometric in a CZI file's row either
    mosaic.write_bytes(czi.write(CZI_BLOCKS))
    result = command('info', store, mosaic)
    assert result.returncode == 0, result.stderr
    line, czi_line = result.stdout.splitlines()[1:]
    assert line.split()[1:5] == ['0', '2x40x60', 'uint16', 'bytes+vexlora_zstd1']
    assert 'chunks 1x16x16 in shards 1x32x32' in line
    assert czi_line.split()[1:5] == ['0', '2x32x64', 'uint16', 'none']
    data = json.loads(command('info', '--json', store).stdout)
    assert data[0]['format'] == 'ome-zarr' and data[0]['levels'] == [[2, 40, 60], [2, 20, 30]]


def test_errors(tmp_path):
    store = image(tmp_path / 'x.ome.zarr', pixels((30, 40)), 'yx')
    cases = [
        (dict(level=2), IndexError, 'level=2 out of range: image 0 has 2 level'),
        (dict(level=-1), IndexError, 'level=-1 out of range'),
        (dict(region=(0, 0, 41, 30)), ValueError, r'not inside the 40 x 30 pixels of level 0'),
        (dict(level=1, region=(15, 0, 6, 1)), ValueError, 'inside the 20 x 15 pixels of level 1'),
        (dict(region=(-1, 0, 2, 2)), ValueError, 'not inside'),
        (dict(region=(0, 0, 2)), ValueError, r'is not \(x, y, width, height\)'),
        (dict(dtype='uint8'), ValueError, 'read as their own dtype'),
        (dict(out=numpy.empty((30, 40), 'uint8')), ValueError, 'out has shape'),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error, match=message):
            vexlora.imread(store, **kwargs)
    plain = tmp_path / 'plain'
    plain.mkdir()
    zarr.create_group(store=tmp_path / 'group', zarr_format=3, attributes={'other': 1})
    (tmp_path / 'v2').mkdir()
    (tmp_path / 'v2' / 'zarr.json').write_text('{"zarr_format": 2}')
    for path, message in [(plain, 'is not a regular file, nor an OME-Zarr store'),
                          (tmp_path / 'group', "no zarr format 3 group with 'ome'"),
                          (tmp_path / 'v2', 'is not an OME-Zarr store')]:
        for call in (vexlora.imread, vexlora.iminfo):
            with pytest.raises(ValueError, match=message) as error:
                call(path)
            assert str(path) in str(error.value)
    # a level whose array is gone
    shutil.rmtree(store / '1')
    with pytest.raises(FileNotFoundError):
        vexlora.imread(store, level=1)


# --- level and region of other files ---------------------------------------------------


CZI_BLOCKS = [  # two channels of a mosaic at odd coordinates, a stored layer 1
    dict(pixels=pixels((32, 32), seed=1), x=-31, y=5, m=0, dims={'C': 0}),
    dict(pixels=pixels((32, 32), seed=2), x=1, y=5, m=1, dims={'C': 0}),
    dict(pixels=pixels((32, 32), seed=3), x=-31, y=5, m=0, dims={'C': 1}),
    dict(pixels=pixels((32, 32), seed=4), x=1, y=5, m=1, dims={'C': 1}),
    dict(pixels=pixels((16, 32), seed=5), x=-31, y=5, size=(64, 32), pyramid=1,
         dims={'C': 0}),
]


@pytest.mark.parametrize('level', [0, 1, 2])
def test_czi_level_and_region(tmp_path, level):
    path = tmp_path / 'mosaic.czi'
    path.write_bytes(czi.write(CZI_BLOCKS))
    whole = vexlora.imread(path, level=level)
    with vexlora.CziReader(path) as reader:
        expected = numpy.stack([reader.read(level=level, C=c) for c in range(2)])
    numpy.testing.assert_array_equal(whole, expected)
    assert whole.shape == (2, 32 >> level, 64 >> level)
    height, width = whole.shape[1:]
    for x, y, w, h in [(0, 0, width, height), (1, 2, width // 2, height // 3),
                       (width - 1, height - 1, 1, 1)]:
        numpy.testing.assert_array_equal(
            vexlora.imread(path, level=level, region=(x, y, w, h)),
            whole[:, y:y + h, x:x + w])
    with pytest.raises(ValueError, match='not inside'):
        vexlora.imread(path, level=level, region=(1, 0, width, height))
    if level == 0:
        lazy = vexlora.imread(path, lazy=True, region=(3, 4, 40, 20))
        numpy.testing.assert_array_equal(lazy.compute(), whole[:, 4:24, 3:43])
    else:
        with pytest.raises(ValueError, match='lazy=True reads level 0'):
            vexlora.imread(path, lazy=True, level=level)


def test_tiff_levels_and_regions_and_whole_jpeg2000(tmp_path):
    from support.tiff import tiny_tiff

    base = pixels((40, 60), 'uint8')
    half = pixels((20, 30), 'uint8')
    (tmp_path / 'p.tif').write_bytes(tiny_tiff([(base, {}, [(half, {254: (4, [1])})])]))
    read = lambda **kw: vexlora.imread(tmp_path / 'p.tif', **kw)  # noqa: E731
    numpy.testing.assert_array_equal(read(level=1), half)
    numpy.testing.assert_array_equal(read(region=(3, 5, 20, 10)), base[5:15, 3:23])
    numpy.testing.assert_array_equal(read(level=1, region=(1, 2, 7, 4)), half[2:6, 1:8])
    with pytest.raises(IndexError, match='level=2 out of range: page 0 has 2 levels'):
        read(level=2)
    data = pixels((16, 16), 'uint8')
    vexlora.imwrite(tmp_path / 'a.jph', data)
    numpy.testing.assert_array_equal(vexlora.imread(tmp_path / 'a.jph', level=0), data)
    with pytest.raises(ValueError, match='level=1: JPEG 2000 files are read at level 0 only'):
        vexlora.imread(tmp_path / 'a.jph', level=1)
    with pytest.raises(ValueError, match='files are read whole'):
        vexlora.imread(tmp_path / 'a.jph', region=(0, 0, 4, 4))
