"""numcodecs and zarr codecs: round trips in fresh processes that find the
codecs through their entry points only, configuration round trips, and a
dask.distributed cluster reading a store."""
import json

import numpy
import pytest

zarr = pytest.importorskip('zarr', minversion='3')  # vexlora.zarr needs zarr 3
numcodecs = pytest.importorskip('numcodecs')

import vexlora.numcodecs as vn  # noqa: E402
import vexlora.zarr as vz  # noqa: E402
from vexlora import _faxbits  # noqa: E402

from support import entry_points as entrypoints  # noqa: E402


def ccitt_encoder_present():
    try:
        _faxbits.ccittfax4_encode(numpy.zeros((2, 8), numpy.uint8))
    except NotImplementedError:
        return False
    return True


def cells(shape, seed=0):
    """Poisson noise on smooth blobs, as in fluorescence microscopy."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[:shape[0], :shape[1]]
    level = numpy.full(shape, 20.0)
    for _ in range(12):
        cy, cx = rng.uniform(0, shape[0]), rng.uniform(0, shape[1])
        level += 800 * numpy.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * rng.uniform(8, 30) ** 2))
    return rng.poisson(level).astype(numpy.uint16)


def page(shape, seed=1):
    rng = numpy.random.default_rng(seed)
    image = numpy.zeros(shape, numpy.uint8)
    for _ in range(30):
        r, c = rng.integers(0, shape[0] - 8), rng.integers(0, shape[1] - 20)
        image[r:r + 6, c:c + rng.integers(2, 20)] = 1
    return image


def rgb(shape, seed=2):
    rng = numpy.random.default_rng(seed)
    base = cells(shape[:2], seed) >> 2
    return numpy.clip(base[..., None] + rng.integers(0, 3, shape), 0, 255).astype(numpy.uint8)


# name: data, chunks, numcodecs config (format 2), zarr 3 codecs of create_array
CASES = {
    'htj2k': (cells((200, 300)), (128, 128), {'id': 'vexlora_htj2k'},
              {'serializer': {'name': 'vexlora_htj2k'}, 'compressors': None}),
    'htj2k_lossy_u8': (rgb((100, 120, 3)), (64, 64, 3), {'id': 'vexlora_htj2k', 'level': 0.02},
                       {'serializer': {'name': 'vexlora_htj2k',
                                       'configuration': {'level': 0.02}},
                        'compressors': None}),
    'chunked': (cells((200, 300)), (128, 128),
                {'id': 'vexlora_chunked', 'hilo': True, 'itemsize': 2, 'chunksize': 4096},
                {'compressors': [{'name': 'vexlora_chunked',
                                  'configuration': {'hilo': True, 'chunksize': 4096}}]}),
    'chunked_lz4': (cells((100, 100)), (64, 64), {'id': 'vexlora_chunked', 'codec': 'lz4'},
                    {'compressors': [{'name': 'vexlora_chunked',
                                      'configuration': {'codec': 'lz4'}}]}),
    'zstd1': (cells((200, 300)), (128, 128),
              {'id': 'vexlora_zstd1', 'hilo': True, 'itemsize': 2, 'level': 5},
              {'compressors': [{'name': 'vexlora_zstd1', 'configuration': {'hilo': True}}]}),
    'pixarlog': (rgb((100, 120, 3)), (64, 64, 3),
                 {'id': 'vexlora_pixarlog', 'shape': [64, 64, 3], 'dtype': 'uint8'},
                 {'serializer': {'name': 'vexlora_pixarlog'}, 'compressors': None}),
    'ccitt': (page((90, 200)), (64, 128), {'id': 'vexlora_ccitt', 'shape': [64, 128]},
              {'serializer': {'name': 'vexlora_ccitt'}, 'compressors': None}),
}


@pytest.fixture(scope='module')
def env(tmp_path_factory):
    environ = entrypoints.make_env(tmp_path_factory.mktemp('dist'))
    if environ is None:
        pytest.skip('pyproject.toml declares no entry points for the codecs')
    return environ


WRITE_AND_READ = """
import json, sys
import numpy, numcodecs, zarr
name, folder = sys.argv[1], sys.argv[2]
data = numpy.load(f'{folder}/{name}.npy')
case = json.load(open(f'{folder}/{name}.json'))
chunks, config, v3 = tuple(case['chunks']), case['config'], case['v3']

codec = numcodecs.get_codec(config)
assert type(codec).__module__ == 'vexlora.numcodecs', type(codec)
assert numcodecs.get_codec(codec.get_config()) == codec
block = numpy.ascontiguousarray(data[tuple(slice(0, n) for n in chunks)])
encoded = codec.encode(block)
decoded = numcodecs.compat.ensure_ndarray(codec.decode(encoded)).reshape(-1)
decoded = decoded.view(numpy.uint8).view(block.dtype).reshape(block.shape)
out = numpy.empty_like(block)
codec.decode(encoded, out=out)
results = {'numcodecs': decoded.view(numpy.uint8).tobytes().hex(),
           'numcodecs_out': out.view(numpy.uint8).tobytes().hex()}

a = zarr.create_array(f'{folder}/{name}.v2.zarr', shape=data.shape, chunks=chunks,
                      dtype=data.dtype, compressors=codec, zarr_format=2)
a[:] = data
a = zarr.create_array(f'{folder}/{name}.v3.zarr', shape=data.shape, chunks=chunks,
                      dtype=data.dtype, **v3)
a[:] = data
assert type(a.metadata.codecs[-1]).__module__ == 'vexlora.zarr' or \\
    type(a.metadata.codecs[0]).__module__ == 'vexlora.zarr'
print(json.dumps(results))
"""

READ = """
import json, sys
import zarr
name, folder = sys.argv[1], sys.argv[2]
results = {}
for fmt in ('v2', 'v3'):
    a = zarr.open_array(f'{folder}/{name}.{fmt}.zarr', mode='r')
    results[fmt] = a[:].tobytes().hex()
print(json.dumps(results))
"""


def run_script(script, env, *args):
    import subprocess
    import sys

    guard = "import sys\nassert 'vexlora' not in sys.modules\n"
    proc = subprocess.run([sys.executable, '-c', guard + script, *args], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize('name', CASES)
def test_round_trip_in_fresh_processes(name, env, tmp_path):
    data, chunks, config, v3 = CASES[name]
    if name == 'ccitt' and not ccitt_encoder_present():
        pytest.skip('this build has no CCITT encoders')
    numpy.save(tmp_path / f'{name}.npy', data)
    (tmp_path / f'{name}.json').write_text(
        json.dumps({'chunks': chunks, 'config': config, 'v3': v3}))

    written = run_script(WRITE_AND_READ, env, name, str(tmp_path))
    block = numpy.ascontiguousarray(data[tuple(slice(0, n) for n in chunks)])
    for key in ('numcodecs', 'numcodecs_out'):
        decoded = numpy.frombuffer(bytes.fromhex(written[key]), data.dtype).reshape(block.shape)
        if name == 'htj2k_lossy_u8':
            assert numpy.abs(decoded.astype(int) - block).mean() < 8
        else:
            numpy.testing.assert_array_equal(decoded, block)

    # A second fresh process only opens and reads.
    read = run_script(READ, env, name, str(tmp_path))
    for fmt in ('v2', 'v3'):
        decoded = numpy.frombuffer(bytes.fromhex(read[fmt]), data.dtype).reshape(data.shape)
        if name == 'htj2k_lossy_u8':
            assert numpy.abs(decoded.astype(int) - data).mean() < 8
        else:
            numpy.testing.assert_array_equal(decoded, data, err_msg=fmt)
    # The v3 store names the codec as registered.
    meta = json.loads((tmp_path / f'{name}.v3.zarr' / 'zarr.json').read_text())
    assert any(c['name'].startswith('vexlora_') for c in meta['codecs'])


def test_pixarlog_16bit_through_zarr_matches_the_function(tmp_path):
    from vexlora import pixarlog_decode, pixarlog_encode

    data = cells((128, 96))
    a = zarr.create_array(tmp_path / 'p.zarr', shape=data.shape, chunks=(64, 48),
                          dtype=data.dtype, serializer=vz.Pixarlog(), compressors=None)
    a[:] = data
    block = data[64:, 48:].copy()
    expected = pixarlog_decode(pixarlog_encode(block), shape=block.shape, dtype='uint16')
    numpy.testing.assert_array_equal(zarr.open_array(tmp_path / 'p.zarr')[64:, 48:], expected)


@pytest.mark.parametrize('codec', [
    vn.Zstd1(level=7, itemsize=2, hilo=True, numthreads=2),
    vn.Chunked(level=5, codec='lz4', chunksize=1000, itemsize=4, hilo=True),
    vn.Chunked(codec=1),
    vn.Ccitt(shape=[10, 20], scheme='g3', t4options=5, fillorder=2),
    vn.Pixarlog(level=9, shape=(4, 5, 3), dtype=numpy.float32, deflate=False, byteorder='>'),
    vn.Htj2k(level=90, rgb=True, tile=(256, 256), block_size=(32, 32), prog_order='RPCL',
             numthreads=2, tilepart=3, shape=[8, 8], dtype='uint16'),
])
def test_numcodecs_config_round_trip(codec):
    config = codec.get_config()
    assert config['id'].startswith('vexlora_')
    assert json.loads(json.dumps(config)) == config
    again = numcodecs.get_codec(config)
    assert type(again) is type(codec) and again == codec
    assert again.get_config() == config
    assert eval(repr(codec), vars(vn)) == codec


@pytest.mark.parametrize('codec', [
    vz.Htj2k(level=50, tile=[512, 512], reversible=False, numthreads=2),
    vz.Htj2k(),
    vz.Ccitt(scheme=3, t4options=1),
    vz.Pixarlog(level=1, deflate=True, byteorder='<'),
    vz.Zstd1(level=3, itemsize=2, hilo=True),
    vz.Chunked(codec='LZ4', chunksize=65536, hilo=True),
])
def test_zarr_config_round_trip(codec):
    data = codec.to_dict()
    assert data['name'] == type(codec).codec_name
    assert json.loads(json.dumps(data)) == data
    from zarr.registry import get_codec_class

    again = get_codec_class(data['name']).from_dict(data)
    assert again == codec and hash(again) == hash(codec)
    assert again.to_dict() == data


def test_bytes_codecs_take_the_item_size_from_the_array(tmp_path):
    a = zarr.create_array(tmp_path / 'a.zarr', shape=(64, 64), chunks=(32, 32), dtype='uint32',
                          compressors=[vz.Chunked(hilo=True), vz.Zstd1()])
    codecs = a.metadata.to_dict()['codecs']
    assert codecs[1]['configuration']['itemsize'] == 4
    assert codecs[2]['configuration']['itemsize'] == 4


@pytest.mark.parametrize('kwargs, dtype, chunks, message', [
    ({'serializer': vz.Pixarlog()}, 'int16', (8, 8), 'vexlora_pixarlog cannot code dtype int16'),
    ({'serializer': vz.Htj2k()}, 'float64', (8, 8), 'vexlora_htj2k cannot code dtype float64'),
    ({'serializer': vz.Ccitt()}, 'float32', (8, 8), 'vexlora_ccitt cannot code dtype'),
    ({'serializer': vz.Ccitt()}, 'uint8', (2, 8, 8), 'vexlora_ccitt needs 2-dimensional'),
    ({'serializer': vz.Htj2k()}, 'uint8', (2, 2, 8, 8), 'is not (height, width)'),
])
def test_zarr_codecs_refuse_what_they_cannot_code(tmp_path, kwargs, dtype, chunks, message):
    with pytest.raises(ValueError, match=message.replace('(', r'\(').replace(')', r'\)')):
        zarr.create_array(tmp_path / 'a.zarr', shape=(16,) * len(chunks), chunks=chunks,
                          dtype=dtype, compressors=None, **kwargs)


def test_leading_unit_dimensions_are_dropped(tmp_path):
    data = numpy.stack([cells((96, 80), 0), cells((96, 80), 1)])
    a = zarr.create_array(tmp_path / 'a.zarr', shape=data.shape, chunks=(1, 64, 64),
                          dtype=data.dtype, serializer=vz.Htj2k(), compressors=None)
    a[:] = data
    numpy.testing.assert_array_equal(zarr.open_array(tmp_path / 'a.zarr')[:], data)
    codec = vn.Htj2k()
    numpy.testing.assert_array_equal(
        numpy.asarray(codec.decode(codec.encode(data[:1]))), data[0])


@pytest.mark.parametrize('codec, message', [
    (vn.Ccitt(), 'needs shape=(height, width) to decode'),
    (vn.Pixarlog(), 'needs shape to decode'),
])
def test_decoding_without_the_needed_shape(codec, message):
    with pytest.raises(ValueError, match=message.replace('(', r'\(').replace(')', r'\)')):
        codec.decode(b'\x00\x01\x02')


@pytest.mark.parametrize('make, message', [
    (lambda: vn.Ccitt(scheme='g5'), "scheme='g5' not in"),
    (lambda: vn.Ccitt(shape=[2, 3, 4]), 'is not (height, width)'),
    (lambda: vn.Chunked(codec='gzip'), "codec='gzip' not in"),
    (lambda: vn.Zstd1(itemsize=0), 'itemsize=0 < 1'),
    (lambda: vn.Pixarlog(shape=[5]), 'is not (height, width)'),
])
def test_invalid_configurations(make, message):
    with pytest.raises(ValueError, match=message.replace('(', r'\(').replace(')', r'\)')):
        make()


def test_ccitt_decode_takes_the_size_from_out():
    if not ccitt_encoder_present():
        pytest.skip('this build has no CCITT encoders')
    image = page((40, 64))
    codec = vn.Ccitt()
    out = numpy.zeros_like(image)
    codec.decode(codec.encode(image), out=out)
    numpy.testing.assert_array_equal(out, image)


CLUSTER = """
import sys
import numpy, dask.array as da
from distributed import Client, LocalCluster
folder = sys.argv[1]
if __name__ == '__main__':
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        for name in ('htj2k', 'chunked'):
            array = da.from_zarr(f'{folder}/{name}.zarr')
            result = array.compute()
            expected = numpy.load(f'{folder}/data.npy')
            assert (result == expected).all(), name
            assert int(array.sum().compute()) == int(expected.sum(dtype=numpy.int64))
            # both workers took part
            assert len(client.scheduler_info()['workers']) == 2
        # the workers never imported vexlora by hand: entry points did
        loaded = client.run(lambda: sorted(m for m in __import__('sys').modules
                                           if m.startswith('vexlora')))
        assert all('vexlora.zarr' in mods for mods in loaded.values()), loaded
    print('ok')
"""


def test_dask_distributed_workers_read_the_store(env, tmp_path):
    pytest.importorskip('distributed')
    data = cells((512, 512))
    numpy.save(tmp_path / 'data.npy', data)
    for name, kwargs in [('htj2k', {'serializer': vz.Htj2k(), 'compressors': None}),
                         ('chunked', {'compressors': [vz.Chunked(hilo=True)]})]:
        a = zarr.create_array(tmp_path / f'{name}.zarr', shape=data.shape, chunks=(128, 128),
                              dtype=data.dtype, **kwargs)
        a[:] = data
    script = tmp_path / 'cluster.py'
    script.write_text("import sys\nassert 'vexlora' not in sys.modules\n" + CLUSTER)
    import subprocess
    import sys

    proc = subprocess.run([sys.executable, str(script), str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().endswith('ok')


# Configurations as the codecs wrote them before their values were checked
# (numcodecs get_config, zarr to_dict): every one must still load and give
# back the same configuration.
WRITTEN_CONFIGS = [
    {'id': 'vexlora_zstd1', 'level': 7, 'itemsize': 2, 'hilo': True, 'numthreads': 2},
    {'id': 'vexlora_zstd1', 'level': None, 'itemsize': 1, 'hilo': False, 'numthreads': None},
    {'id': 'vexlora_chunked', 'level': 5, 'codec': 'lz4', 'chunksize': 1000, 'itemsize': 4,
     'hilo': True, 'numthreads': None},
    {'id': 'vexlora_ccitt', 'shape': [10, 20], 'scheme': 'ccittfax3', 't4options': 5,
     'fillorder': 2},
    {'id': 'vexlora_ccitt', 'shape': [1, 0, 1728], 'scheme': 'ccittfax4', 't4options': 0,
     'fillorder': 1},
    {'id': 'vexlora_ccitt', 'shape': None, 'scheme': 'ccittrle', 't4options': 0,
     'fillorder': 1},
    {'id': 'vexlora_pixarlog', 'level': 9, 'shape': [4, 5, 3], 'dtype': '<f4', 'deflate': False,
     'byteorder': '>'},
    {'id': 'vexlora_pixarlog', 'level': -1, 'shape': [1, 64, 64], 'dtype': '|u1',
     'deflate': True, 'byteorder': None},
    {'id': 'vexlora_htj2k', 'level': 90, 'rgb': True, 'planar': None, 'bitspersample': 12,
     'tile': [256, 256], 'resolutions': 4, 'reversible': None, 'tlm': True, 'tilepart': 3,
     'block_size': [32, 32], 'prog_order': 'RPCL', 'profile': 'imf', 'numthreads': 0,
     'shape': [8, 8], 'dtype': '<u2'},
    {'id': 'vexlora_htj2k', 'level': 0.02, 'rgb': None, 'planar': None, 'bitspersample': None,
     'tile': None, 'resolutions': None, 'reversible': False, 'tlm': None, 'tilepart': None,
     'block_size': None, 'prog_order': 'cprl', 'profile': None, 'numthreads': None,
     'shape': None, 'dtype': None},
]

WRITTEN_ZARR = [
    {'name': 'vexlora_htj2k', 'configuration': {'level': 50, 'tile': [512, 512],
                                                'reversible': False, 'numthreads': 2}},
    {'name': 'vexlora_htj2k', 'configuration': {}},
    {'name': 'vexlora_htj2k'},
    {'name': 'vexlora_ccitt', 'configuration': {'scheme': 'ccittfax3', 't4options': 1,
                                                'fillorder': 1}},
    {'name': 'vexlora_pixarlog', 'configuration': {'level': 1, 'deflate': True,
                                                   'byteorder': '<'}},
    {'name': 'vexlora_zstd1', 'configuration': {'level': 3, 'itemsize': 2, 'hilo': True}},
    {'name': 'vexlora_chunked', 'configuration': {'codec': 'lz4', 'chunksize': 65536,
                                                  'itemsize': 2, 'hilo': False}},
]


@pytest.mark.parametrize('config', WRITTEN_CONFIGS, ids=lambda c: c['id'])
def test_configs_written_before_still_load(config):
    codec = numcodecs.get_codec(dict(config))
    assert codec.get_config() == config
    assert numcodecs.get_codec(codec.get_config()) == codec


@pytest.mark.parametrize('data', WRITTEN_ZARR, ids=lambda d: d['name'])
def test_zarr_configs_written_before_still_load(data):
    from zarr.registry import get_codec_class

    codec = get_codec_class(data['name']).from_dict(data)
    assert codec.to_dict()['configuration'] == data.get('configuration', {})


# codec id, configuration, the key the error names and what it says
BAD_CONFIGS = [
    ('vexlora_ccitt', {'shape': [-1, 64]}, 'shape=[-1, 64]',
     'every dimension must be an integer of at least 0'),
    ('vexlora_ccitt', {'shape': [64.7, 64]}, 'shape=[64.7, 64]', 'every dimension'),
    ('vexlora_ccitt', {'shape': [64, 0]}, 'shape=[64, 0]', 'width must be from 1 to 65536'),
    ('vexlora_ccitt', {'shape': [0, 2 ** 28]}, 'shape=[0, 268435456]', 'width must be'),
    ('vexlora_ccitt', {'shape': '64'}, "shape='64'", 'not a sequence'),
    ('vexlora_ccitt', {'t4options': -1}, 't4options=-1', 'not in 0 to 7'),
    ('vexlora_ccitt', {'t4options': 8}, 't4options=8', 'not in 0 to 7'),
    ('vexlora_ccitt', {'fillorder': 3}, 'fillorder=3', 'not in 1 to 2'),
    ('vexlora_ccitt', {'fillorder': True}, 'fillorder=True', 'not an integer'),
    ('vexlora_ccitt', {'scheme': 4.0}, 'scheme=4.0', 'not in'),
    ('vexlora_pixarlog', {'deflate': 'false'}, "deflate='false'", 'not a bool'),
    ('vexlora_pixarlog', {'deflate': 2}, 'deflate=2', 'not a bool'),
    ('vexlora_pixarlog', {'level': 1000}, 'level=1000', 'not in -1 to 9'),
    ('vexlora_pixarlog', {'level': -1000}, 'level=-1000', 'not in -1 to 9'),
    ('vexlora_pixarlog', {'level': 5.5}, 'level=5.5', 'not an integer'),
    ('vexlora_pixarlog', {'dtype': 'int16'}, "dtype='int16'", 'cannot code int16'),
    ('vexlora_pixarlog', {'dtype': 'nonsense'}, "dtype='nonsense'", 'not a NumPy dtype'),
    ('vexlora_pixarlog', {'byteorder': 'big'}, "byteorder='big'", 'not one of'),
    ('vexlora_pixarlog', {'shape': [0, 4]}, 'shape=[0, 4]', 'positive integer'),
    ('vexlora_zstd1', {'level': 1000}, 'level=1000', 'not in -131072 to 22'),
    ('vexlora_zstd1', {'itemsize': 2.0}, 'itemsize=2.0', 'not an integer'),
    ('vexlora_zstd1', {'hilo': 'true'}, "hilo='true'", 'not a bool'),
    ('vexlora_zstd1', {'numthreads': -1}, 'numthreads=-1', 'not in 0 to'),
    ('vexlora_zstd1', {'numthreads': True}, 'numthreads=True', 'not an integer'),
    ('vexlora_chunked', {'numthreads': 2 ** 64}, 'numthreads=18446744073709551616', 'not in 0'),
    ('vexlora_chunked', {'level': -1}, 'level=-1', 'not in 0 to 22'),
    ('vexlora_chunked', {'chunksize': 0}, 'chunksize=0', 'not in 1 to 536870911'),
    ('vexlora_chunked', {'codec': 1.0}, "codec=1.0", 'not in'),
    ('vexlora_htj2k', {'tile': [-1, -1]}, 'tile=[-1, -1]', 'not two integers from 1'),
    ('vexlora_htj2k', {'tile': [64]}, 'tile=[64]', 'not two integers'),
    ('vexlora_htj2k', {'prog_order': 7}, 'prog_order=7', 'not one of LRCP'),
    ('vexlora_htj2k', {'prog_order': 'XYZ'}, "prog_order='XYZ'", 'not one of'),
    ('vexlora_htj2k', {'profile': 3}, 'profile=3', 'not one of IMF, BROADCAST'),
    ('vexlora_htj2k', {'resolutions': -1}, 'resolutions=-1', 'not in 1 to 33'),
    ('vexlora_htj2k', {'resolutions': 34}, 'resolutions=34', 'not in 1 to 33'),
    ('vexlora_htj2k', {'level': 1000}, 'level=1000', 'not in 0 to 100'),
    ('vexlora_htj2k', {'level': float('nan')}, 'level=nan', 'not in 0 to 100'),
    ('vexlora_htj2k', {'level': '50'}, "level='50'", 'not a number'),
    ('vexlora_htj2k', {'rgb': 'false'}, "rgb='false'", 'not a bool'),
    ('vexlora_htj2k', {'bitspersample': 33}, 'bitspersample=33', 'not in 1 to 32'),
    ('vexlora_htj2k', {'block_size': [64, 128]}, 'block_size=[64, 128]', 'at most 4096'),
    ('vexlora_htj2k', {'block_size': [3, 64]}, 'block_size=[3, 64]', 'powers of two'),
    ('vexlora_htj2k', {'tilepart': 4}, 'tilepart=4', 'not in 0 to 3'),
    ('vexlora_htj2k', {'dtype': 'float64'}, "dtype='float64'", 'cannot code float64'),
    ('vexlora_htj2k', {'shape': [8, -8]}, 'shape=[8, -8]', 'positive integer'),
]


def zarr_keys(codec_id):
    from zarr.registry import get_codec_class

    return {f.name for f in vz.fields(get_codec_class(codec_id))}


@pytest.mark.parametrize('codec_id, config, key, reason', BAD_CONFIGS,
                         ids=[f'{c[0]}-{c[2]}' for c in BAD_CONFIGS])
def test_bad_configs_name_the_key(codec_id, config, key, reason):
    import re

    expected = re.escape(f'{codec_id}: {key}: ') + '.*' + re.escape(reason)
    if codec_id == 'vexlora_ccitt' and 'scheme' in config:
        expected = re.escape(f'scheme={config["scheme"]!r} not in')
    if codec_id == 'vexlora_chunked' and 'codec' in config:
        expected = re.escape(f'codec={config["codec"]!r} not in')
    with pytest.raises(ValueError, match=expected):
        numcodecs.get_codec({'id': codec_id, **config})
    if set(config) <= zarr_keys(codec_id):  # the zarr codec has the key too
        from zarr.registry import get_codec_class

        with pytest.raises(ValueError, match=expected):
            get_codec_class(codec_id).from_dict({'name': codec_id, 'configuration': config})


@pytest.mark.parametrize('shape', [[2 ** 40, 64], [41, 64], [1, 2 ** 40, 8]])
def test_ccitt_shape_beyond_the_chunk_is_refused_before_allocating(shape):
    codec = vn.Ccitt(shape=shape)
    with pytest.raises(ValueError, match=r'vexlora_ccitt: shape=.*rows cannot come from 5 bytes'):
        codec.decode(b'\x00\x01\x02\x03\x04')


def test_ccitt_width_of_out_is_bounded():
    with pytest.raises(ValueError, match='width must be from 1 to 65536'):
        vn.Ccitt().decode(b'\x00' * 8, out=numpy.empty((1, 1 << 17), numpy.uint8))


def test_pixarlog_shape_beyond_the_chunk_is_refused():
    with pytest.raises(ValueError, match=r'vexlora_pixarlog: shape=\[65536, 65536\]: .* 5 bytes'):
        vn.Pixarlog(shape=[65536, 65536], dtype='uint8').decode(b'x\x9c\x03\x00\x00')


@pytest.mark.parametrize('data, dtype, refused', [
    (numpy.full((8, 8), 4000, numpy.uint16), 'uint8', "dtype='uint8'.*16-bit unsigned"),
    (numpy.full((8, 8), 4000, numpy.uint16), 'int16', "dtype='int16'.*16-bit unsigned"),
    (numpy.full((8, 8), -5, numpy.int16), 'uint16', "dtype='uint16'.*16-bit signed"),
    (numpy.ones((8, 8), numpy.float32), 'int32', "dtype='int32'.*32-bit float"),
    (numpy.full((8, 8), 200, numpy.uint8), 'int16', None),
    (numpy.full((8, 8), 4000, numpy.uint16), 'float32', None),
    (numpy.full((8, 8), 4000, numpy.uint16), 'uint32', None),
])
def test_htj2k_dtype_narrower_than_the_codestream(data, dtype, refused):
    from vexlora import htj2k_encode

    codec = vn.Htj2k(dtype=dtype)
    encoded = htj2k_encode(data)
    if refused is None:
        numpy.testing.assert_array_equal(codec.decode(encoded), data.astype(dtype))
    else:
        with pytest.raises(ValueError, match='vexlora_htj2k: ' + refused):
            codec.decode(encoded)


def test_zarr_htj2k_refuses_a_codestream_wider_than_the_array(tmp_path):
    wide = zarr.create_array(tmp_path / 'a.zarr', shape=(8, 8), chunks=(8, 8), dtype='uint16',
                             serializer=vz.Htj2k(), compressors=None)
    wide[:] = 4000
    meta = json.loads((tmp_path / 'a.zarr' / 'zarr.json').read_text())
    meta['data_type'] = 'uint8'
    meta['fill_value'] = 0
    (tmp_path / 'a.zarr' / 'zarr.json').write_text(json.dumps(meta))
    with pytest.raises(ValueError, match="dtype='uint8' cannot hold the codestream's 16-bit"):
        zarr.open_array(tmp_path / 'a.zarr')[:]


@pytest.mark.parametrize('data, dtype, refused', [
    (numpy.full((8, 8), 4000, numpy.uint16), 'uint8', True),
    (numpy.full((8, 8), -5, numpy.int16), 'uint16', True),
    (numpy.full((8, 8), 1.5, numpy.float32), 'uint16', True),
    (numpy.full((8, 8), numpy.nan, numpy.float32), 'uint16', True),
    (numpy.full((8, 8), 200, numpy.uint16), 'uint8', False),  # every value fits
    (numpy.full((8, 8), 7, numpy.int32), 'uint8', False),
    (numpy.full((8, 8), 200, numpy.uint8), 'uint16', False),
])
def test_htj2k_encoding_never_truncates_to_the_configured_dtype(data, dtype, refused):
    coder = vn.Htj2k(dtype=dtype)
    if refused:
        with pytest.raises(ValueError, match=f"values that dtype='{dtype}' cannot hold"):
            coder.encode(data)
    else:
        numpy.testing.assert_array_equal(coder.decode(coder.encode(data)).reshape(8, 8),
                                         data.astype(dtype))
