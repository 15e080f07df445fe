"""Hostile files: a declared image that the data cannot fill is refused
before anything is allocated, quickly and in little memory; inputs that
never end are not read; bad arguments are clear TypeErrors or ValueErrors."""

import math
import os
import pathlib
import struct
import subprocess
import sys
import threading
import zlib

import numpy
import pytest

from support import bombs, build
from vexlora import imread, iminfo
from vexlora.io import sources

REGRESSIONS = pathlib.Path(__file__).resolve().parent.parent / 'regressions' / 'imread'

# In a child, so that the peak memory is the call's own: imread of the
# bytes, then of the path, after a warm-up that loads every module.
CHILD = r'''
import resource, sys, time
sys.path.insert(0, sys.argv[1])
from bombs import page
from vexlora import imread
try:
    import vexlora._wavelet
except ImportError:  # a build without HTJ2K
    pass
imread(page(8, 8, bytes(64), 1))
path = sys.argv[2]
data = open(path, 'rb').read()
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for source in (data, path):
    start = time.perf_counter()
    try:
        imread(source)
        outcome = 'read'
    except Exception as exc:
        outcome = f'{type(exc).__name__}: {exc}'
    seconds = time.perf_counter() - start
    extra = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    print(f'{seconds:.6f} {extra * 1024} {outcome}')
'''


@pytest.mark.parametrize('name', list(bombs.BOMBS))
def test_bombs_refused_quickly_in_little_memory(name):
    if name.endswith('.j2c'):
        build.import_module('_wavelet')  # skips a build without HTJ2K
    _, error, message = bombs.BOMBS[name]
    path = REGRESSIONS / name
    assert path.read_bytes() == bombs.BOMBS[name][0](), 'rebuild with tests/support/bombs.py'
    support = pathlib.Path(bombs.__file__).parent
    result = subprocess.run([sys.executable, '-c', CHILD, str(support), str(path)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    for line in result.stdout.splitlines():
        seconds, extra, outcome = line.split(' ', 2)
        assert outcome.startswith(f'{error.__name__}: ') and message in outcome, outcome
        assert float(seconds) < 1 and int(extra) < 64 << 20, line


def shared_deflate(n, rows=64, width=16384):
    """n Deflate strips of zeros, all the same bytes."""
    stream = zlib.compress(bytes(rows * width), 9)
    return bombs.page(width, rows * n, stream, 8,
                      tags={278: (4, [rows]), 273: (4, [8] * n), 279: (4, [len(stream)] * n)})


def test_trusted_lifts_the_bound():
    data = shared_deflate(8)  # 8 MiB from 1 KiB
    with pytest.raises(ValueError, match='cannot come from'):
        imread(data)
    assert not imread(data, trusted=True).any()


@pytest.mark.parametrize('spans,covered', [
    ([], 0),
    ([(8, 10)], 10),
    ([(8, 10), (8, 10), (8, 10)], 10),          # the same bytes
    ([(8, 10), (12, 10)], 14),                  # overlapping
    ([(8, 20), (10, 2), (30, 0)], 20),          # nested, empty
    ([(40, 4), (8, 4), (20, 4)], 12),           # disjoint, out of order
])
def test_shared_bytes_count_once(spans, covered):
    from vexlora.io.tiff import Layout
    lay = Layout.__new__(Layout)
    lay.nchunks = len(spans)
    lay.offsets = numpy.array([s[0] for s in spans], numpy.int64)
    lay.counts = numpy.array([s[1] for s in spans], numpy.int64)
    assert lay.stored_bytes() == covered


def test_fax_bound_follows_stored_bits_not_width():
    # 2**20 pixels per row are allowed when the bits can give them: a page
    # of 16 rows 2**20 wide needs 16 * 2**20 / 65536 = 256 bits
    width = 1 << 20
    for stored, refused in ((b'\0' * 2, True), (b'\0' * 40, False)):
        data = bombs.page(width, 16, stored, 4, bps=1)
        if refused:
            with pytest.raises(ValueError, match='cannot come from'):
                imread(data)
        else:  # past the bound: the decoder's turn (zeros are no Group 4)
            with pytest.raises(RuntimeError):
                imread(data)


@pytest.mark.skipif(not os.path.exists('/dev/zero'), reason='no /dev/zero')
def test_paths_that_are_not_regular_files(tmp_path):
    fifo = tmp_path / 'fifo'
    os.mkfifo(fifo)
    for path in ('/dev/zero', fifo, tmp_path):
        for call in (imread, iminfo):
            with pytest.raises(ValueError, match='is not a regular file'):
                call(path)


def pipe_of(data):
    """A file object reading a pipe that a thread fills with `data`."""
    read, write = os.pipe()

    def fill():
        with os.fdopen(write, 'wb') as fh:
            try:
                fh.write(data)
            except BrokenPipeError:
                pass
    thread = threading.Thread(target=fill, daemon=True)
    thread.start()
    return os.fdopen(read, 'rb')


def test_streams_read_up_to_the_limit(monkeypatch):
    data = bombs.page(8, 8, bytes(range(64)), 1)
    with pipe_of(data) as fh:
        assert imread(fh).sum() == sum(range(64))
    monkeypatch.setattr(sources, 'STREAM_LIMIT', len(data) - 1)
    with pipe_of(data) as fh, pytest.raises(ValueError, match='gives more than'):
        imread(fh)
    with pipe_of(data) as fh:
        assert imread(fh, trusted=True).sum() == sum(range(64))
    with open('/dev/zero', 'rb') as fh, pytest.raises(ValueError, match='not a regular file'):
        imread(fh)


@pytest.mark.parametrize('kwargs,error,message', [
    (dict(page='0'), TypeError, 'cannot be interpreted as an integer'),
    (dict(page=1.0), TypeError, 'cannot be interpreted as an integer'),
    (dict(page=None), TypeError, 'cannot be interpreted as an integer'),
    (dict(numthreads=math.inf), TypeError, ''),
    (dict(numthreads=-1), ValueError, 'numthreads'),
    (dict(trusted='yes'), TypeError, 'trusted must be True or False, not str'),
    (dict(resilient=1), TypeError, 'resilient must be True or False, not int'),
    (dict(dtype='no such type'), TypeError, ''),
    (dict(out=[0] * 64), TypeError, 'out must be a numpy.ndarray'),
])
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        imread(bombs.page(8, 8, bytes(64), 1), **kwargs)


SIGNATURE = b'\x00\x00\x00\x0cjP  \r\n\x87\n'
FTYP = struct.pack('>I4s', 20, b'ftyp') + b'jph \0\0\0\0jph '


@pytest.mark.parametrize('tail,message', [
    (b'\0\0\0', 'box header at 32 is cut off by the end of the file'),
    (struct.pack('>I4s', 1, b'jp2c') + b'\0\0', "box 'jp2c' at 32: its extended length is cut"),
    (struct.pack('>I4s', 4, b'jp2h'), "box 'jp2h' at 32 has the length 4"),
    (struct.pack('>I4sQ', 1, b'jp2c', 12), "box 'jp2c' at 32 has the length 12"),
    (struct.pack('>I4s', 100, b'jp2h'), "box 'jp2h' at 32 of length 100 runs past the end"),
    # what follows the codestream box is not read
    (struct.pack('>I4s', 9, b'jp2c') + b'\xff' + struct.pack('>I4s', 100, b'junk'),
     'does not begin with SOC and SIZ'),
    (struct.pack('>I4sQ', 1, b'jp2c', 2**64 - 1), 'runs past the end'),
    (struct.pack('>I4s', 8, b'free'), r'no codestream box \(jp2c\)'),
])
def test_jp2_boxes_checked(tail, message):
    pytest.importorskip('vexlora._wavelet')
    data = SIGNATURE + FTYP + tail
    for call in (imread, iminfo):
        with pytest.raises(ValueError, match=message):
            call(data)


@pytest.mark.parametrize('compression, width', [(0, 200_000), (5, 1 << 28)])
def test_a_czi_scene_its_subblocks_cannot_account_for(tmp_path, compression, width):
    # two 8 x 8 tiles at the ends of a long scene: the rest would be
    # background made up by the file, refused unless trusted
    from support import czi

    tile = numpy.full((8, 8), 7, 'u1')
    path = tmp_path / 'far.czi'
    path.write_bytes(czi.write([dict(pixels=tile, x=0, y=0, compression=compression),
                                dict(pixels=tile, x=width - 8, y=0, compression=compression)]))
    with pytest.raises(ValueError, match=r'the file claims \d+ bytes of pixels, more than its '
                                         r'2 subblocks can account for'):
        imread(path)
    if width < 1 << 20:
        got = imread(path, trusted=True)
        assert got.shape == (8, width) and got[:, :8].all() and not got[:, 8:-8].any()
    # a sparse mosaic within the allowance reads as ever
    path.write_bytes(czi.write([dict(pixels=tile, x=0, y=0), dict(pixels=tile, x=24, y=0)]))
    assert imread(path).shape == (8, 32)
