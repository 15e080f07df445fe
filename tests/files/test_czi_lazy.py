"""CziReader.to_dask and imread(lazy=True): dask arrays over CZI files whose
tasks reopen the file, on threads and on a two-process cluster."""

import pickle
import subprocess
import sys
import textwrap

import numpy
import pytest

import vexlora
from support import czi

da = pytest.importorskip('dask.array')
import dask  # noqa: E402

TILE = (48, 64)  # rows, columns


def mosaic(rng, *, columns=4, rows=3, overlap=6, channels=2, scene=None, origin=(-30, 17)):
    """Blocks of a mosaic of random Gray16 tiles overlapping by `overlap`
    pixels, M in an order other than the file's, over `channels` C planes."""
    blocks = []
    step_y, step_x = TILE[0] - overlap, TILE[1] - overlap
    for c in range(channels):
        m = 0
        for r in range(rows):
            for k in range(columns):
                dims = {'C': c} if scene is None else {'C': c, 'S': scene}
                blocks.append({'pixels': rng.integers(1, 60000, TILE, numpy.uint16),
                               'x': origin[0] + k * step_x, 'y': origin[1] + r * step_y,
                               'dims': dims, 'm': (m * 5) % (rows * columns),
                               'compression': 5 if (r + k) % 2 else 0})
                m += 1
    return blocks


@pytest.fixture
def mosaic_path(tmp_path):
    path = tmp_path / 'mosaic.czi'
    path.write_bytes(czi.write(mosaic(numpy.random.default_rng(7))))
    return path


@pytest.mark.parametrize('chunks', [None, 40, (17, 50), 1000])
def test_to_dask_equals_imread(mosaic_path, chunks):
    expected = vexlora.imread(mosaic_path)
    with vexlora.CziReader(mosaic_path) as reader:
        array = reader.to_dask(chunks=chunks)
    # the reader is closed: the tasks open the file themselves
    assert array.shape == expected.shape and array.dtype == expected.dtype
    numpy.testing.assert_array_equal(array.compute(scheduler='threads'), expected)
    # a slice reads only its chunks, and the same pixels
    numpy.testing.assert_array_equal(array[1, 30:70, 5:101].compute(), expected[1, 30:70, 5:101])


def test_default_chunks_follow_the_subblock_grid(mosaic_path):
    with vexlora.CziReader(mosaic_path) as reader:
        array = reader.to_dask()
    # tiles start every 42 rows and 58 columns; the last run to the edge
    assert array.chunks == ((1, 1), (42, 42, 48), (58, 58, 58, 64))
    numpy.testing.assert_array_equal(vexlora.imread(mosaic_path, lazy=True).compute(),
                                     array.compute())


def _pyramid(rng):
    """A 3 x 2 mosaic (180 x 90 pixels: no multiple of 8 or 4) with a
    stored layer 1 under every tile and a layer 2 under one corner only,
    which the level-2 read draws alone where it is."""
    blocks = mosaic(rng, columns=3, rows=2, channels=1, origin=(-31, 5))
    for tile in list(blocks):
        half = rng.integers(1, 60000, (TILE[0] // 2, TILE[1] // 2), numpy.uint16)
        blocks.append(dict(tile, pixels=half, size=TILE[::-1], pyramid=1, m=None,
                           compression=0))
    quarter = rng.integers(1, 60000, (21, 29), numpy.uint16)
    blocks.insert(0, dict(pixels=quarter, x=-31, y=5, size=(116, 84), pyramid=1,
                          dims={'C': 0}))
    return blocks


@pytest.mark.parametrize('blocks, levels', [
    # no stored layer: each level resamples layer 0
    (lambda rng: mosaic(rng), (1, 2, 3)),
    # stored layers 1 and (part of) 2, and level 3 drawn from layer 2
    (_pyramid, (1, 2, 3)),
])
@pytest.mark.parametrize('chunks', [None, 7, (10, 33)])
def test_to_dask_levels_equal_the_level_read(tmp_path, blocks, levels, chunks):
    path = tmp_path / 'levels.czi'
    path.write_bytes(czi.write(blocks(numpy.random.default_rng(5))))
    with vexlora.CziReader(path) as reader:
        channels = dict(reader.planes()).get('C', (0, 1))[1]
        planes = [{'C': c} for c in range(channels)] if channels > 1 else [{}]
        for level in levels:
            array = reader.to_dask(level=level, chunks=chunks)
            expected = numpy.stack([reader.read(level=level, **p) for p in planes])
            expected = expected.reshape(array.shape)
            x, y, w, h = reader.bbox
            assert array.shape[-2:] == (h >> level, w >> level)
            assert sum(array.chunks[-1]) == w >> level
            numpy.testing.assert_array_equal(array.compute(scheduler='threads'), expected,
                                             err_msg=f'level {level}')
            numpy.testing.assert_array_equal(array[..., 3:13, 5:21].compute(),
                                             expected[..., 3:13, 5:21])


def test_level_chunks_follow_the_scaled_grid(mosaic_path):
    with vexlora.CziReader(mosaic_path) as reader:
        # tiles start every 42 rows and 58 columns of 132 x 238 pixels
        assert reader.to_dask(level=1).chunks == ((1, 1), (21, 21, 24), (29, 29, 29, 32))
        assert reader.to_dask(level=3).chunks == ((1, 1), (5, 5, 6), (7, 7, 7, 8))
        assert reader.to_dask(level=3, chunks=6).chunks == ((1, 1), (6, 6, 4), (6,) * 4 + (5,))
        # a level past the plane's size: empty
        assert reader.to_dask(level=9).shape == (2, 0, 0)


def test_indices_fix_a_plane_and_scenes_select(tmp_path):
    rng = numpy.random.default_rng(3)
    blocks = mosaic(rng, scene=0, columns=2, rows=2) + mosaic(
        rng, scene=1, columns=3, rows=1, origin=(90000, 500))
    path = tmp_path / 'scenes.czi'
    path.write_bytes(czi.write(blocks))
    with vexlora.CziReader(path) as reader:
        one = reader.to_dask(C=1)
        assert one.shape == reader.scenes[0][3:1:-1]
        numpy.testing.assert_array_equal(one.compute(), reader.read(scene=0, C=1))
        far = reader.to_dask(scene=1, chunks=30)
        x, y, w, h = reader.scenes[1]
        assert far.shape == (2, h, w)
        numpy.testing.assert_array_equal(far[0].compute(), reader.read(scene=1, C=0))
        with pytest.raises(IndexError, match='scene=5 out of range'):
            reader.to_dask(scene=5)
        with pytest.raises(IndexError, match='C=2 out of range'):
            reader.to_dask(C=2)
        with pytest.raises(ValueError, match='the file has no dimension Z'):
            reader.to_dask(Z=0)


def test_the_graph_holds_the_name_not_the_reader(mosaic_path):
    with vexlora.CziReader(mosaic_path) as reader:
        array = reader.to_dask()  # 24 chunks
    graph = pickle.dumps(dict(array.__dask_graph__()))
    assert b'CziReader' not in graph and str(mosaic_path).encode() in graph
    assert len(graph) < mosaic_path.stat().st_size // 10


@pytest.mark.parametrize('make, error, message', [
    (lambda p: vexlora.CziReader(p.read_bytes()).to_dask(), ValueError, 'opened by path or URL'),
    (lambda p: vexlora.CziReader(p).to_dask(chunks=0), ValueError, 'chunk sizes must be >= 1'),
    (lambda p: vexlora.CziReader(p).to_dask(level=-1), ValueError, 'level=-1 is not in the range'),
    (lambda p: vexlora.imread(p.read_bytes(), lazy=True), ValueError, 'path or URL of a CZI'),
    (lambda p: vexlora.imread(p, lazy=True, page=1), ValueError, 'page 0 of a CZI file'),
    (lambda p: vexlora.imread(p, lazy=1), TypeError, 'lazy must be True or False'),
])
def test_to_dask_refuses(mosaic_path, make, error, message):
    with pytest.raises(error, match=message):
        make(mosaic_path)


def test_imread_lazy_refuses_other_formats(tmp_path):
    path = tmp_path / 'x.tif'
    vexlora.imwrite(path, numpy.zeros((8, 8), numpy.uint8))
    with pytest.raises(ValueError, match='not a CZI file'):
        vexlora.imread(path, lazy=True)


def test_a_huge_mosaic_becomes_an_array_from_its_directory(tmp_path):
    """20,480 tiles of 2048 x 2048 Gray16 (160 GiB as pixels), each a tiny
    zstd0 frame of zeros but one: the array comes from the directory
    alone, and a chunk computes by reopening the file."""
    import zstandard

    zeros = zstandard.ZstdCompressor().compress(bytes(2048 * 2048 * 2))
    shape = numpy.broadcast_to(numpy.zeros((), numpy.uint16), (2048, 2048))
    blocks = [{'pixels': shape, 'data': zeros, 'x': k * 2048, 'y': r * 2048,
               'compression': 5, 'm': r * 160 + k} for r in range(128) for k in range(160)]
    marked = numpy.full((2048, 2048), 7, numpy.uint16)
    blocks[-1] = dict(blocks[-1], pixels=marked,
                      data=zstandard.ZstdCompressor().compress(marked.tobytes()))
    path = tmp_path / 'huge.czi'
    path.write_bytes(czi.write(blocks))
    assert path.stat().st_size < 20 << 20
    array = vexlora.imread(path, lazy=True)
    assert array.shape == (128 * 2048, 160 * 2048)
    assert array.nbytes == 160 << 30
    assert array.numblocks == (128, 160)
    numpy.testing.assert_array_equal(array[-2048:, -2049:].sum(axis=0).compute(),
                                     [0] + [7 * 2048] * 2048)


CLUSTER = """
import sys
import numpy
import dask
from distributed import Client, LocalCluster
import vexlora

if __name__ == '__main__':
    path = sys.argv[1]
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        array = vexlora.imread(path, lazy=True)
        expected = vexlora.imread(path)
        assert int(array.sum(dtype=numpy.int64).compute()) == int(expected.sum(dtype=numpy.int64))
        numpy.testing.assert_array_equal(array.compute(), expected)
        with vexlora.CziReader(path) as reader:
            chunked = reader.to_dask(chunks=(20, 30))
        assert int(chunked[1].sum(dtype=numpy.int64).compute()) == int(expected[1].sum(dtype=numpy.int64))
        opened = client.run(lambda: sorted(__import__('vexlora.io.czi').io.czi._READERS))
        assert len(opened) == 2 and any(path in names for names in opened.values()), opened
    print('ok')
"""


def test_a_two_process_cluster_sums_the_mosaic(tmp_path):
    pytest.importorskip('distributed')
    path = tmp_path / 'mosaic.czi'
    path.write_bytes(czi.write(mosaic(numpy.random.default_rng(11), columns=6, rows=5,
                                      channels=3)))
    script = tmp_path / 'cluster.py'
    script.write_text(textwrap.dedent(CLUSTER))
    proc = subprocess.run([sys.executable, str(script), str(path)], capture_output=True,
                          text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().endswith('ok')
