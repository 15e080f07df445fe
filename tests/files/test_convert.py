"""to_ome_zarr and `vexlora convert`: stores that validate against the NGFF
0.5 schemas, open with zarr and dask, and hold the source's pixels."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import warnings

import numpy
import pytest

import vexlora
from support import czi

zarr = pytest.importorskip('zarr', minversion='3')
from vexlora.io.convert import downscale_mean, to_ome_zarr  # noqa: E402
from support import ngff  # noqa: E402

HILO = 'PreProcess=HiLoByteUnpack'


def _gray(seed, h, w, dtype='u2', top=4000):
    return numpy.random.default_rng(seed).integers(0, top, (h, w)).astype(dtype)


def _scenes_file(tmp_path):
    """Two scenes far apart, each a 2 x 2 mosaic over C and Z."""
    blocks = []
    for s, (ox, oy) in enumerate([(-40, 10), (90000, 50)]):
        for c in range(2):
            for z in range(2):
                for i in range(2):
                    for j in range(2):
                        blocks.append(dict(pixels=_gray(s * 100 + c * 10 + z * 4 + i * 2 + j,
                                                        50, 70) + 1,
                                           x=ox + 60 * j, y=oy + 45 * i, m=i * 2 + j,
                                           dims={'S': s, 'C': c, 'Z': z}))
    path = tmp_path / 'scenes.czi'
    path.write_bytes(czi.write(blocks, metadata=_METADATA))
    return path


_METADATA = """<ImageDocument><Metadata>
<Scaling><Items><Distance Id="X"><Value>2.5e-07</Value></Distance>
<Distance Id="Y"><Value>2.5e-07</Value></Distance>
<Distance Id="Z"><Value>1e-06</Value></Distance></Items></Scaling>
<Information><Image><Dimensions><Channels>
<Channel Id="Channel:0" Name="DAPI"/><Channel Id="Channel:1" Name="GFP"/>
</Channels></Dimensions></Image></Information></Metadata></ImageDocument>"""


def _levels(store, image=''):
    group = zarr.open_group(os.path.join(store, image), mode='r')
    datasets = group.attrs['ome']['multiscales'][0]['datasets']
    return group, [group[d['path']] for d in datasets]


def _check_pyramid(arrays):
    """Each computed level is the 2 x 2 mean of the level before."""
    for finer, coarser in zip(arrays, arrays[1:]):
        a, b = finer[:], coarser[:]
        lead = a.shape[:-2]
        for index in numpy.ndindex(*lead):
            numpy.testing.assert_array_equal(b[index], downscale_mean(a[index]))


# CZIcmd's files: planes over C, Z and T, mosaics with overlap, pixel types
# and compressions; each level 0 equals imread of the file.
CZI_CASES = [
    ('C0:2Z0:3', '70x50', None, 'Gray16', None, 'htj2k'),
    ('C0:2', '64x48', '3x2;10%', 'Gray16', f'zstd1:ExplicitLevel=1;{HILO}', 'zstd1'),
    ('Z0:3', '50x40', '3x2;25%', 'Gray8', 'zstd1:ExplicitLevel=1', 'chunked'),
    ('C0:1', '40x30', '3x3;30%', 'Bgr24', 'zstd0:ExplicitLevel=1', 'htj2k'),
    ('C0:2T0:2', '33x21', '2x3;5%', 'Bgr48', f'zstd1:ExplicitLevel=1;{HILO}', 'zstd'),
    ('C0:1', '60x45', None, 'Gray16', 'zstd1:ExplicitLevel=1', 'none'),
]


@pytest.mark.parametrize('bounds, size, tiles, pixeltype, compression, codec', CZI_CASES)
def test_czi_files_convert_exactly(tmp_path, bounds, size, tiles, pixeltype, compression,
                                   codec):
    path = czi.create(bounds=bounds, subblocksize=size, tileinfo=tiles, pixeltype=pixeltype,
                      compression=compression)
    store = to_ome_zarr(path, tmp_path / 'out.ome.zarr', codec=codec, chunks=32)
    ngff.validate(store)
    group, arrays = _levels(store)
    expected = vexlora.imread(path)
    axes = [a['name'] for a in group.attrs['ome']['multiscales'][0]['axes']]
    got = arrays[0][:]
    if pixeltype.startswith('Bgr'):  # C x 3 channels: each C's samples in RGB order
        k = axes.index('c')
        got = numpy.moveaxis(got.reshape(got.shape[:k] + (-1, 3) + got.shape[k + 1:]), k + 1, -1)
    numpy.testing.assert_array_equal(got.squeeze(), expected.squeeze())
    assert arrays[-1].shape[-2] <= 32 and arrays[-1].shape[-1] <= 32
    _check_pyramid(arrays)


def _jpg(pixels):
    import io

    from PIL import Image
    buffer = io.BytesIO()
    Image.fromarray(pixels[..., ::-1] if pixels.ndim == 3 else pixels).save(
        buffer, format='JPEG', quality=90)
    return buffer.getvalue()


# The writer's pixel types, and JPEG XR and JPG subblocks: converted on the
# command line, each equal to imread of its file (colour as C x 3 or 4
# channels in RGB(A) order)
PIXEL_CASES = [(name, None) for name in czi.PIXEL_TYPES] + [('Gray16', 'jpgxr'),
                                                            ('Bgr24', 'jpg')]


@pytest.mark.parametrize('pixeltype, kind', PIXEL_CASES)
def test_every_pixel_type_converts_exactly(tmp_path, pixeltype, kind):
    _, dtype, samples = czi.PIXEL_TYPES[pixeltype]
    rng = numpy.random.default_rng(7)
    blocks = []
    for k, (x, y) in enumerate([(0, 0), (40, 10), (-20, 45)]):
        shape = (48, 56) + ((samples,) if samples > 1 else ())
        pixels = (rng.random(shape) * 200).astype(dtype)
        block = dict(pixels=pixels, x=x, y=y, m=k, dims={'C': k % 2})
        if kind == 'jpgxr':
            block.update(compression=4, data=czi.jxr(pixels))
        elif kind == 'jpg':
            block.update(compression=1, data=_jpg(pixels))
        blocks.append(block)
    path = tmp_path / 'types.czi'
    path.write_bytes(czi.write(blocks))
    store = tmp_path / 'types.ome.zarr'
    proc = subprocess.run([sys.executable, '-m', 'vexlora', 'convert', str(path), str(store),
                           '--codec', 'zstd1', '--chunks', '32', '--quiet'],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    ngff.validate(store)
    _, arrays = _levels(store)
    got = arrays[0][:]
    if samples > 1:
        got = numpy.moveaxis(got.reshape((-1, samples) + got.shape[1:]), 1, -1)
    numpy.testing.assert_array_equal(got, vexlora.imread(path))
    _check_pyramid(arrays)


def test_scenes_become_images_in_the_bioformats2raw_layout(tmp_path):
    path = _scenes_file(tmp_path)
    store = to_ome_zarr(path, tmp_path / 'scenes.ome.zarr', chunks=64, shards=128)
    ngff.validate(store)
    root = zarr.open_group(store, mode='r')
    assert root.attrs['ome'] == {'version': '0.5', 'bioformats2raw.layout': 3}
    assert zarr.open_group(os.path.join(store, 'OME'), mode='r').attrs['ome']['series'] \
        == ['0', '1']
    xml = open(os.path.join(store, 'OME', 'METADATA.ome.xml'), encoding='utf-8').read()
    import xml.etree.ElementTree as ET
    tree = ET.fromstring(xml)
    ns = {'o': 'http://www.openmicroscopy.org/Schemas/OME/2016-06'}
    pixels = tree.findall('o:Image/o:Pixels', ns)
    assert [(p.get('SizeX'), p.get('SizeY'), p.get('SizeC'), p.get('SizeZ')) for p in pixels] \
        == [('130', '95', '2', '2')] * 2
    assert pixels[0].find('o:MetadataOnly', ns) is not None
    assert 'Scaling' in tree.find('.//o:XMLAnnotation/o:Value', ns)[0].text  # the original
    with vexlora.CziReader(path) as reader:
        for s in (0, 1):
            group, arrays = _levels(store, str(s))
            ms = group.attrs['ome']['multiscales'][0]
            assert [a['name'] for a in ms['axes']] == ['c', 'z', 'y', 'x']
            assert ms['axes'][2] == {'name': 'y', 'type': 'space', 'unit': 'micrometer'}
            assert ms['datasets'][0]['coordinateTransformations'][0]['scale'] \
                == pytest.approx([1, 1, 0.25, 0.25])
            assert ms['datasets'][1]['coordinateTransformations'][0]['scale'] \
                == pytest.approx([1, 1, 0.5, 0.5])
            assert [c['label'] for c in group.attrs['ome']['omero']['channels']] \
                == ['DAPI', 'GFP']
            for c in range(2):
                for z in range(2):
                    numpy.testing.assert_array_equal(
                        arrays[0][c, z], reader.read(scene=s, C=c, Z=z))
            _check_pyramid(arrays)
    # one scene alone is an image at the root
    one = to_ome_zarr(path, tmp_path / 'one.ome.zarr', scene=1)
    ngff.validate(one)
    _, arrays = _levels(one)
    with vexlora.CziReader(path) as reader:
        numpy.testing.assert_array_equal(arrays[0][1, 0], reader.read(scene=1, C=1, Z=0))


def test_stored_pyramid_layers_are_the_levels(tmp_path):
    a = _gray(1, 64, 96)
    blocks = [dict(pixels=a, x=0, y=0, m=0),
              dict(pixels=_gray(2, 32, 48), x=0, y=0, size=(96, 64), pyramid=1)]
    path = tmp_path / 'layers.czi'
    path.write_bytes(czi.write(blocks))
    store = to_ome_zarr(path, tmp_path / 'layers.ome.zarr', chunks=16, scales=4)
    ngff.validate(store)
    _, arrays = _levels(store)
    assert [x.shape for x in arrays] == [(64, 96), (32, 48), (16, 24), (8, 12)]
    with vexlora.CziReader(path) as reader:
        numpy.testing.assert_array_equal(arrays[1][:], reader.read(level=1))
    _check_pyramid(arrays[1:])


def test_blank_chunks_are_not_stored(tmp_path):
    # two tiles with a gap between them; the tile on the right holds a -0.0
    # float chunk and a NaN one, which are not blank
    a = _gray(1, 32, 32).astype('f4')
    b = numpy.zeros((32, 64), 'f4')
    b[0, 0], b[0, 32] = -0.0, numpy.nan
    path = tmp_path / 'gap.czi'
    path.write_bytes(czi.write([dict(pixels=a, x=0, y=0, m=0), dict(pixels=b, x=96, y=0, m=1)]))
    store = to_ome_zarr(path, tmp_path / 'gap.ome.zarr', chunks=32, shards=0, scales=1,
                        codec='zstd')
    assert sorted(os.listdir(os.path.join(store, '0', 'c', '0'))) == ['0', '3', '4']
    got = zarr.open_array(os.path.join(store, '0'))[:]
    numpy.testing.assert_array_equal(got[:, :32], a)
    assert not got[:, 32:96].any()
    assert numpy.signbit(got[0, 96]) and numpy.isnan(got[0, 128])


def _write_tiff(path, pages, **kw):
    vexlora.imwrite(path, pages, pages=True, **kw)


def test_tiff_pages_and_jpeg2000_convert_exactly(tmp_path):
    stack = numpy.stack([_gray(k, 70, 90) for k in range(3)])
    tif = tmp_path / 'stack.tif'
    vexlora.imwrite(tif, stack, pages=True, codec='deflate', tile=(16, 16))
    store = to_ome_zarr(tif, tmp_path / 'stack.ome.zarr', chunks=32, codec='zstd1')
    ngff.validate(store)
    group, arrays = _levels(store)
    assert [a['name'] for a in group.attrs['ome']['multiscales'][0]['axes']] == ['z', 'y', 'x']
    numpy.testing.assert_array_equal(arrays[0][:], stack)
    _check_pyramid(arrays)

    rgb = numpy.random.default_rng(5).integers(0, 256, (40, 50, 3), dtype='u1')
    jph = tmp_path / 'rgb.jph'
    vexlora.imwrite(jph, rgb)
    store = to_ome_zarr(jph, tmp_path / 'rgb.ome.zarr')
    ngff.validate(store)
    group, arrays = _levels(store)
    assert [a['name'] for a in group.attrs['ome']['multiscales'][0]['axes']] == ['c', 'y', 'x']
    numpy.testing.assert_array_equal(numpy.moveaxis(arrays[0][:], 0, -1), rgb)
    assert len(arrays) == 1


def test_tiff_pyramids_and_imagej_hyperstacks(tmp_path):
    from support.tiff import tiny_tiff

    base = _gray(1, 90, 120, 'u1', 250)
    reduced = {254: (4, [1])}
    # a page with its reduced levels as SubIFDs, and resolution in cm
    levels = [_gray(2, 45, 60, 'u1', 250), _gray(3, 23, 30, 'u1', 250)]
    tags = {282: (5, [(40000, 1)]), 283: (5, [(20000, 1)]), 296: (3, [3])}
    tif = tmp_path / 'pyramid.tif'
    tif.write_bytes(tiny_tiff([(base, tags, [(a, reduced) for a in levels])]))
    store = to_ome_zarr(tif, tmp_path / 'pyramid.ome.zarr', chunks=16)
    ngff.validate(store)
    group, arrays = _levels(store)
    for got, want in zip(arrays, [base] + levels):
        numpy.testing.assert_array_equal(got[:], want)
    _check_pyramid(arrays[2:])
    ms = group.attrs['ome']['multiscales'][0]
    assert ms['datasets'][0]['coordinateTransformations'][0]['scale'] == pytest.approx(
        [0.5, 0.25])
    assert ms['datasets'][1]['coordinateTransformations'][0]['scale'] == pytest.approx(
        [1.0, 0.5])
    assert ms['datasets'][2]['coordinateTransformations'][0]['scale'] == pytest.approx(
        [0.5 * 90 / 23, 0.25 * 4])
    # an ImageJ hyperstack: 2 channels x 3 slices, channel fastest; ImageJ's
    # unit in the description, the resolution in pixels per unit
    planes = [_gray(10 + k, 20, 24, 'u2') for k in range(6)]
    description = ('ImageJ=1.54f\nimages=6\nchannels=2\nslices=3\nhyperstack=true\n'
                   'unit=micron\nspacing=0.75\n')
    stack = tmp_path / 'imagej.tif'
    stack.write_bytes(tiny_tiff(
        [(p, {270: (2, description), 282: (5, [(4, 1)]), 283: (5, [(4, 1)])} if k == 0
          else {}, []) for k, p in enumerate(planes)]))
    store = to_ome_zarr(stack, tmp_path / 'imagej.ome.zarr')
    ngff.validate(store)
    group, arrays = _levels(store)
    ms = group.attrs['ome']['multiscales'][0]
    assert [a['name'] for a in ms['axes']] == ['c', 'z', 'y', 'x']
    assert ms['datasets'][0]['coordinateTransformations'][0]['scale'] == pytest.approx(
        [1, 0.75, 0.25, 0.25])
    numpy.testing.assert_array_equal(arrays[0][:],
                                     numpy.array(planes).reshape(3, 2, 20, 24).swapaxes(0, 1))


@pytest.mark.skipif(shutil.which('vips') is None, reason='vips is not installed')
def test_a_pyramid_written_by_vips(tmp_path):
    base = _gray(4, 300, 500, 'u1', 250)
    vexlora.imwrite(tmp_path / 'base.tif', base)
    tif = tmp_path / 'vips.tif'
    subprocess.run(['vips', 'tiffsave', str(tmp_path / 'base.tif'), str(tif), '--pyramid',
                    '--tile', '--tile-width', '64', '--tile-height', '64'], check=True)
    store = to_ome_zarr(tif, tmp_path / 'vips.ome.zarr', chunks=64, codec='chunked')
    ngff.validate(store)
    _, arrays = _levels(store)
    with vexlora.io.open_source(str(tif)) as source:
        stored = len(vexlora.io.Tiff(source).pyramid(0))
    assert stored > 2
    for k, array in enumerate(arrays[:stored]):
        numpy.testing.assert_array_equal(array[:], vexlora.imread(tif, level=k))
    _check_pyramid(arrays[stored - 1:])


def test_a_source_at_a_url(tmp_path):
    from support.http_range import serving

    path = _scenes_file(tmp_path)
    with serving(tmp_path) as server:
        store = to_ome_zarr(server.url('scenes.czi'), tmp_path / 'url.ome.zarr', scene=1)
    ngff.validate(store)
    with vexlora.CziReader(path) as reader:
        # imread of the store reads what imread of the scene's planes reads
        numpy.testing.assert_array_equal(vexlora.imread(store),
                                         numpy.stack([numpy.stack([reader.read(scene=1, C=c, Z=z)
                                                                   for z in range(2)])
                                                      for c in range(2)]))


def test_stores_open_with_dask_and_a_fresh_process(tmp_path):
    path = _scenes_file(tmp_path)
    store = to_ome_zarr(path, tmp_path / 's.ome.zarr', scene=0, chunks=32, codec='htj2k')
    import dask.array
    lazy = dask.array.from_zarr(os.path.join(store, '0'))
    with vexlora.CziReader(path) as reader:
        assert int(lazy.sum().compute()) == int(reader.imread().sum(dtype=numpy.int64))
    # the codecs are found through their entry points, vexlora never imported
    script = f'import zarr; print(int(zarr.open_array({os.path.join(store, "0")!r})[:].sum()))'
    out = subprocess.run([sys.executable, '-c', script], capture_output=True, text=True,
                         check=True)
    assert int(out.stdout) == int(lazy.sum().compute())


@pytest.mark.parametrize('values, expected', [
    ([[1, 2], [3, 5]], [[3]]),                      # 11 / 4 = 2.75 -> 3
    ([[1, 2], [2, 1]], [[2]]),                      # 1.5 rounds half up
    ([[1, 2, 9], [3, 4, 8]], [[3, 9]]),             # the odd column alone: (9 + 8) / 2
    ([[7]], [[7]]),
])
def test_downscale_mean(values, expected):
    for dtype in ('u1', 'i2', 'u2'):
        got = downscale_mean(numpy.array(values, dtype))
        assert got.dtype == dtype
        numpy.testing.assert_array_equal(got, expected)
    assert downscale_mean(numpy.array([[-1, -2], [-1, -1]], 'i2'))[0, 0] == -1  # -1.25
    # the extremes of a type: sums that would overflow it
    for dtype in ('u1', 'i1', 'u4', 'i8', 'u8'):
        info = numpy.iinfo(dtype)
        for values, mean in (([[info.max] * 2] * 2, info.max), ([[info.min] * 2] * 2, info.min),
                             ([[info.max, info.max], [info.max, info.max - 1]], info.max)):
            assert int(downscale_mean(numpy.array(values, dtype))[0, 0]) == mean, dtype
    assert downscale_mean(numpy.array([[-128, 127], [127, -128]], 'i1'))[0, 0] == 0  # -0.5
    numpy.testing.assert_allclose(downscale_mean(numpy.array([[1, 2], [3, 5]], 'f4')), [[2.75]])


@pytest.mark.parametrize('call, error, message', [
    (dict(codec='jpeg'), ValueError, "codec='jpeg'"),
    (dict(codec='htj2k', level=3), ValueError, 'lossless'),
    (dict(chunks=100, shards=150), ValueError, 'multiple of the chunks'),
    (dict(scales=0), ValueError, 'at least one level'),
    (dict(scene=5), IndexError, 'scene=5 out of range'),
    (dict(numthreads=-1), ValueError, 'numthreads'),
])
def test_bad_arguments_are_refused_before_anything_is_written(tmp_path, call, error, message):
    path = _scenes_file(tmp_path)
    with pytest.raises(error, match=message):
        to_ome_zarr(path, tmp_path / 'out.ome.zarr', **call)
    assert sorted(os.listdir(tmp_path)) == ['scenes.czi']


def test_what_stores_cannot_hold_is_refused(tmp_path):
    floats = tmp_path / 'f.tif'
    vexlora.imwrite(floats, numpy.zeros((8, 8), 'f8'))
    with pytest.raises(ValueError, match="use codec='zstd1'"):
        to_ome_zarr(floats, tmp_path / 'f.ome.zarr')
    to_ome_zarr(floats, tmp_path / 'f.ome.zarr', codec='zstd1')
    phases = tmp_path / 'h.czi'
    phases.write_bytes(czi.write([dict(pixels=_gray(h, 8, 8), x=0, y=0, dims={'H': h})
                                  for h in range(3)]))
    with pytest.raises(ValueError, match=r"H of size 3.*indices=\{'H': 0\}"):
        to_ome_zarr(phases, tmp_path / 'h.ome.zarr')
    store = to_ome_zarr(phases, tmp_path / 'h.ome.zarr', indices={'H': 2})
    numpy.testing.assert_array_equal(zarr.open_array(os.path.join(store, '0'))[:],
                                     _gray(2, 8, 8))


def test_existing_stores_and_failures(tmp_path):
    path = _scenes_file(tmp_path)
    target = tmp_path / 'out.ome.zarr'
    target.mkdir()
    (target / 'keep').write_text('x')
    with pytest.raises(FileExistsError):
        to_ome_zarr(path, target)
    assert (target / 'keep').exists()
    to_ome_zarr(path, target, overwrite=True, scene=0)
    assert not (target / 'keep').exists()
    # a subblock cut short fails the conversion and leaves nothing behind
    data = bytearray(path.read_bytes())
    broken = tmp_path / 'broken.czi'
    with vexlora.CziReader(path) as reader:
        at = int(reader.subblocks['position'][3])
    data[at + 600:at + 700] = b'\xff' * 100
    broken.write_bytes(bytes(data[:at + 650]))
    with pytest.raises(ValueError):
        to_ome_zarr(broken, tmp_path / 'broken.ome.zarr', numthreads=2)
    assert sorted(os.listdir(tmp_path)) == ['broken.czi', 'out.ome.zarr', 'scenes.czi']


def test_a_lossless_store_of_a_lossy_source_warns(tmp_path):
    rgb = (numpy.random.default_rng(3).integers(0, 256, (64, 64, 3))).astype('u1')
    jph = tmp_path / 'lossy.jph'
    vexlora.imwrite(jph, rgb, level=30)
    with pytest.warns(UserWarning, match='times the size of'):
        to_ome_zarr(jph, tmp_path / 'a.ome.zarr', codec='none')
    with warnings.catch_warnings():
        warnings.simplefilter('error')
        to_ome_zarr(jph, tmp_path / 'b.ome.zarr', codec='htj2k-lossy', level=30)


CLUSTER = """
import sys
import numpy, zarr
from distributed import Client, LocalCluster
import vexlora

if __name__ == '__main__':
    source, store = sys.argv[1:]
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        vexlora.to_ome_zarr(source, store, chunks=32, shards=64, client=client)
    with vexlora.CziReader(source) as reader:
        for s in (0, 1):
            a = zarr.open_array(store + f'/{s}/0')
            for c in range(2):
                numpy.testing.assert_array_equal(a[c, 1], reader.read(scene=s, C=c, Z=1))
    print('ok')
"""


def test_a_two_worker_cluster_converts(tmp_path):
    pytest.importorskip('distributed')
    path = _scenes_file(tmp_path)
    script = tmp_path / 'cluster.py'
    script.write_text(textwrap.dedent(CLUSTER))
    proc = subprocess.run([sys.executable, str(script), str(path), str(tmp_path / 'c.zarr')],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().endswith('ok')
    ngff.validate(tmp_path / 'c.zarr')


@pytest.mark.parametrize('extra, status, check', [
    ([], 0, None),
    (['--codec', 'zstd1', '--level', '3', '--chunks', '32', '--shards', '64x128',
      '--scene', '1', '--quiet'], 0, 'one'),
    (['--scene', 'x'], 2, '--scene'),
    (['--codec', 'zstd1', '--level', '2.5'], 2, 'whole number'),
])
def test_command_line(tmp_path, extra, status, check):
    path = _scenes_file(tmp_path)
    store = tmp_path / 'cli.ome.zarr'
    proc = subprocess.run([sys.executable, '-m', 'vexlora', 'convert', str(path), str(store),
                           *extra], capture_output=True, text=True)
    assert proc.returncode == status, proc.stderr
    if status:
        assert check in proc.stderr
        assert not store.exists()
        return
    ngff.validate(store)
    if check == 'one':
        meta = json.loads((store / '0' / 'zarr.json').read_text())
        sharding = meta['codecs'][0]
        assert sharding['name'] == 'sharding_indexed'
        assert meta['chunk_grid']['configuration']['chunk_shape'][-2:] == [64, 128]
        assert sharding['configuration']['chunk_shape'][-2:] == [32, 32]
        assert sharding['configuration']['codecs'][1]['name'] == 'vexlora_zstd1'
