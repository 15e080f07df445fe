"""imread from many Python threads at once: every call waits for all the
work it started, so no result is wrong and none changes after it returns."""

import os
import subprocess
import sys

import numpy
import pytest

from support import tiff as tiff_support

# Eight threads read pages over and over, each call with its own numthreads
# (rising from call to call, so that a thread pool sized by the largest
# request would be replaced under calls still using it), into new arrays and
# into the caller's `out`, from a path and from bytes. Every result is kept
# and compared again once all threads are done: a task still running after
# its call returned would show up as a changed array.
READERS = r'''
import sys, threading, numpy
from vexlora import imread
paths = sys.argv[1:]
expected = [numpy.load(p + '.npy') for p in paths]
datas = [open(p, 'rb').read() for p in paths]
results, errors = [], []
def reader(t):
    try:
        for i in range(12):
            k = (t + i) % len(paths)
            numthreads = 1 + (t + i) % 8
            source = paths[k] if i % 2 else datas[k]
            if i % 3 == 0:
                out = numpy.full(expected[k].shape, 0x5A, expected[k].dtype)
                got = imread(source, numthreads=numthreads, out=out)
            else:
                got = imread(source, numthreads=numthreads)
            if not numpy.array_equal(got, expected[k]):
                errors.append(f'thread {t} call {i}: wrong pixels in {paths[k]}')
            results.append((k, got))
    except Exception as e:
        errors.append(f'thread {t}: {type(e).__name__}: {e}')
threads = [threading.Thread(target=reader, args=(t,)) for t in range(8)]
for t in threads: t.start()
for t in threads: t.join()
for k, got in results:
    if not numpy.array_equal(got, expected[k]):
        errors.append(f'{paths[k]}: an array changed after imread returned')
print('\n'.join(errors))
sys.exit(1 if errors else 0)
'''


@pytest.fixture(scope='module')
def pages(tmp_path_factory):
    """Pages of over 256 KiB (the size at which imread uses threads), in
    tiles and strips, compressed and not."""
    lib = tiff_support.libtiff()
    folder = tmp_path_factory.mktemp('threads')
    rng = numpy.random.default_rng(5)
    y, x = numpy.mgrid[0:600, 0:700]
    smooth = ((numpy.sin(x / 9) + numpy.cos(y / 7) + 2) * 60).astype(numpy.uint8)
    layouts = [
        (smooth, dict(compression=8, tile=(64, 64))),
        (numpy.dstack([smooth, smooth.T[:600, :600].repeat(2, 1)[:, :700], smooth // 2]),
         dict(compression=50000, predictor=2, rowsperstrip=16)),
        (rng.integers(0, 65535, (520, 530), numpy.uint16), dict(tile=(32, 48))),
    ]
    paths = []
    for i, (image, kwargs) in enumerate(layouts):
        path = folder / f'page{i}.tif'
        lib.write(path, image, **kwargs)
        numpy.save(f'{path}.npy', image)
        paths.append(str(path))
    return paths


def test_eight_threads_with_rising_numthreads_in_fresh_processes(pages):
    # Fifty fresh processes: a pool built by the first call of a process is
    # where such faults lived.
    env = dict(os.environ, PYTHONWARNINGS='ignore')
    running = []
    failures = []
    for _ in range(50):
        running.append(subprocess.Popen([sys.executable, '-c', READERS, *pages], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
        if len(running) == 2:
            failures += _finish(running.pop(0))
    for process in running:
        failures += _finish(process)
    assert not failures, failures[:5]


def _finish(process):
    out, _ = process.communicate(timeout=300)
    return [] if process.returncode == 0 else [out.decode()]


def test_no_thread_outlives_its_call(pages):
    # numthreads far above the processors: capped, and every thread the
    # call starts has ended when it returns
    import vexlora

    before = len(os.listdir('/proc/self/task'))
    image = imread_all(pages, numthreads=100000)
    data = vexlora.chunked_encode(image[0].tobytes(), numthreads=100000)
    vexlora.chunked_decode(data, numthreads=100000)
    assert len(os.listdir('/proc/self/task')) == before
    assert vexlora._shared._default_threads(100000) == len(os.sched_getaffinity(0))


def imread_all(paths, **kwargs):
    from vexlora import imread
    return [imread(path, **kwargs) for path in paths]
