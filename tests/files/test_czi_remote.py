"""CZI (and TIFF) files read through fsspec URLs: over HTTP from a server
that honours Range requests and counts what it serves, and from fsspec's
memory filesystem. A CZI file opens by its header and directories only,
and a region fetches only the subblocks it needs."""

import numpy
import pytest

import vexlora
from support import czi
from support.http_range import serving

fsspec = pytest.importorskip('fsspec')

TILE = (64, 80)


def tiles(rng, columns=5, rows=4, channels=2):
    """Uncompressed Gray16 tiles side by side (no overlap), C planes."""
    return [{'pixels': rng.integers(0, 65535, TILE, numpy.uint16), 'x': k * TILE[1],
             'y': r * TILE[0], 'dims': {'C': c}, 'm': r * columns + k}
            for c in range(channels) for r in range(rows) for k in range(columns)]


@pytest.fixture
def served(tmp_path):
    pytest.importorskip('aiohttp')  # fsspec's HTTP filesystem
    path = tmp_path / 'tiles.czi'
    path.write_bytes(czi.write(tiles(numpy.random.default_rng(5)),
                               metadata='<ImageDocument>' + 'x' * 20000 + '</ImageDocument>'))
    with serving(tmp_path) as server:
        yield server, path


TILE_BYTES = TILE[0] * TILE[1] * 2


def test_opening_reads_the_header_and_directories_only(served):
    server, path = served
    with vexlora.CziReader(path) as local:
        expected = (local.dims, local.shape, len(local.subblocks), local.header['directory'])
    with vexlora.CziReader(server.url('tiles.czi')) as reader:
        assert (reader.dims, reader.shape, len(reader.subblocks),
                reader.header['directory']) == expected
        opened = server.reset()
        # the file header (in the first KiB), the directory segment (160
        # bytes of fixed part, 40 entries of 32 + 4 x 20 bytes: X, Y, C, M):
        # no tile
        assert opened <= 1024 + 160 + 40 * 112 + 32, server.requests
        # the metadata when asked: its XML and at most a block of reading ahead
        assert len(reader.metadata) == 20000 + 31
        assert 20000 < server.reset() < 20000 + 2048


@pytest.mark.parametrize('region, count', [
    ((90, 70, 60, 50), 1),     # inside the tile at column 1, row 1
    ((70, 60, 20, 10), 4),     # across a corner of four tiles
    ((-50, -50, 40, 40), 0),   # outside every tile
])
def test_a_region_fetches_only_its_subblocks(served, region, count):
    server, path = served
    with vexlora.CziReader(path) as local:
        expected = local.read(region=region, C=1)
    with vexlora.CziReader(server.url('tiles.czi')) as reader:
        server.reset()
        numpy.testing.assert_array_equal(reader.read(region=region, C=1), expected)
        fetched = server.reset()
        # each subblock: its segment header (at most 32 + 256 bytes here) and its data
        assert count * TILE_BYTES <= fetched <= count * (TILE_BYTES + 288), server.requests
        # the data locations are kept: a second read fetches the data only
        reader.read(region=region, C=1)
        assert server.reset() == count * TILE_BYTES


def test_imread_and_to_dask_of_a_url(served):
    server, path = served
    url = server.url('tiles.czi')
    expected = vexlora.imread(path)
    numpy.testing.assert_array_equal(vexlora.imread(url), expected)
    assert vexlora.iminfo(url) == vexlora.iminfo(path)
    server.reset()
    array = vexlora.imread(url, lazy=True)
    assert server.reset() < 8000  # the header and directory, not the tiles
    numpy.testing.assert_array_equal(array.compute(scheduler='threads'), expected)
    with vexlora.CziReader(url) as reader:
        numpy.testing.assert_array_equal(reader.read_subblock(7), czi_tile(path, 7))


def czi_tile(path, i):
    with vexlora.CziReader(path) as reader:
        return reader.read_subblock(i)


def test_tiff_of_a_url_is_fetched_whole(served, tmp_path):
    server, _ = served
    image = numpy.random.default_rng(1).integers(0, 255, (50, 70, 3), numpy.uint8)
    vexlora.imwrite(tmp_path / 'x.tif', image)
    numpy.testing.assert_array_equal(vexlora.imread(server.url('x.tif')), image)


def test_a_memory_url_and_a_damaged_remote_file(tmp_path):
    data = czi.write(tiles(numpy.random.default_rng(2), columns=2, rows=2, channels=1))
    memory = fsspec.filesystem('memory')
    memory.pipe('/vexlora-test/tiles.czi', data)
    memory.pipe('/vexlora-test/cut.czi', data[:-420])
    try:
        numpy.testing.assert_array_equal(vexlora.imread('memory://vexlora-test/tiles.czi'),
                                         vexlora.imread(data))
        # the metadata segment (320 bytes) and the end of the directory cut off
        with pytest.raises(ValueError) as remote:
            vexlora.CziReader('memory://vexlora-test/cut.czi')
        with pytest.raises(ValueError) as local:
            vexlora.CziReader(data[:-420])
        assert str(remote.value) == str(local.value)
    finally:
        memory.rm('/vexlora-test', recursive=True)


def test_a_missing_url_raises(served):
    server, _ = served
    with pytest.raises(FileNotFoundError):
        vexlora.CziReader(server.url('absent.czi'))


@pytest.mark.parametrize('source, error, message', [
    ((1000, ()), ValueError, 'bytes 0 to 144 of the file were not fetched'),
    ((1000, ((0, b'ZISRAWFILE'),)), ValueError, 'bytes 0 to 144 of the file were not fetched'),
    ((-1, ()), ValueError, 'source size -1 < 0'),
    ((1000, ((-5, b'x'),)), ValueError, 'piece offset -5 < 0'),
    ((1000, ((0, bytearray(200)),)), TypeError, 'bytes'),
    ((1000, ([0, b'x'],)), TypeError, r'a piece must be \(offset, bytes\)'),
])
def test_the_engine_reads_only_the_pieces_given(source, error, message):
    from vexlora import _engine

    with pytest.raises(error, match=message):
        _engine.czi_directory(source)
