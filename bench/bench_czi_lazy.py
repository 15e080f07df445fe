"""A CZI mosaic of 100 GiB as pixels (51,200 tiles of 1024 x 1024 Gray16,
each stored as a tiny zstd0 frame of zeros) as a dask array: opening the
file and building the array read its directory only, and must take well
under a second; the time of reopening the file and computing one chunk, as
each task does, is shown beside it.

Then a mosaic of real data, 2.6 GiB as pixels (40 x 36 tiles of 1024 x 1024
Gray16, 32 pixels of overlap, zstd1 hi/lo), summed through
`vexlora.imread(path, lazy=True)` on a LocalCluster of two worker processes
of one thread each and in memory: the sums must be equal, and the workers'
peak memory stays a small part of the mosaic's size.
VEXLORA_CZI_CLUSTER_GRID ('rows,columns') sets the number of tiles."""
import os
import pathlib
import sys
import tempfile
import time

import numpy

from benchutil import best_time, print_table

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / 'tests'))

import vexlora  # noqa: E402
from vexlora.io import czi as czi_layer  # noqa: E402
from support import czi  # noqa: E402

ROWS, COLUMNS, TILE = 200, 256, 1024


def make(path):
    import zstandard

    zeros = zstandard.ZstdCompressor().compress(bytes(TILE * TILE * 2))
    shape = numpy.broadcast_to(numpy.zeros((), numpy.uint16), (TILE, TILE))
    blocks = [{'pixels': shape, 'data': zeros, 'x': k * TILE, 'y': r * TILE, 'compression': 5,
               'm': r * COLUMNS + k} for r in range(ROWS) for k in range(COLUMNS)]
    path.write_bytes(czi.write(blocks))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / 'mosaic.czi'
        make(path)
        array = vexlora.imread(path, lazy=True)
        print(f'{array.nbytes / 2**30:.0f} GiB as {array.numblocks} chunks in a file of '
              f'{path.stat().st_size / 2**20:.1f} MiB')
        build = best_time(lambda: vexlora.imread(path, lazy=True), repeat=3)
        czi_layer._READERS.clear()
        chunk = best_time(lambda: (czi_layer._READERS.clear(),
                                   array.blocks[7, 9].compute(scheduler='sync')), repeat=3)
        rows = [('100 GiB mosaic, 51,200 subblocks', 'open + dask array (s)', f'{build:.3f}',
                 '1.0', f'{1.0 / build:.2f}', '>= 1.0 (under a second)'),
                ('100 GiB mosaic, 51,200 subblocks', 'task: reopen + one chunk (s)',
                 f'{chunk:.3f}', '-', '-', '-')]
        print_table(('file', 'measure', 'ours', 'peer', 'ratio', 'target'), rows)
    print()
    cluster_sum()


OVERLAP = 32


def make_real(path, rows, columns):
    """A mosaic of tiles of 11-bit noise over a ramp, each its own content
    (the tile's number added), stored zstd1 hi/lo; written as it is made."""
    from vexlora import _slidepack

    rng = numpy.random.default_rng(23)
    base = (rng.integers(0, 2048, (TILE, TILE), numpy.uint16)
            + numpy.arange(TILE, dtype=numpy.uint16)[None, :] * 16)
    shape = numpy.broadcast_to(numpy.zeros((), numpy.uint16), (TILE, TILE))
    step = TILE - OVERLAP

    def blocks():
        for r in range(rows):
            for k in range(columns):
                n = r * columns + k
                tile = base + numpy.uint16(n % 4096)
                yield {'pixels': shape, 'x': k * step, 'y': r * step, 'compression': 6,
                       'm': n, 'data': _slidepack.zstd1_encode(tile, 1, itemsize=2, hilo=True)}

    with open(path, 'wb') as fh:
        czi.write(blocks(), out=fh)


def _peak_rss():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def cluster_sum():
    import dask
    from distributed import Client, LocalCluster

    rows, columns = (int(v) for v in os.environ.get('VEXLORA_CZI_CLUSTER_GRID',
                                                    '40,36').split(','))
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / 'real.czi'
        t = time.perf_counter()
        make_real(path, rows, columns)
        made = time.perf_counter() - t
        with vexlora.CziReader(path) as reader:
            pixels = reader.shape[0] * reader.shape[1] * 2
        print(f'{rows} x {columns} tiles: {pixels / 2**30:.2f} GiB as pixels, a file of '
              f'{path.stat().st_size / 2**30:.2f} GiB, written in {made:.1f} s')
        environ = dict(dask.config.get('distributed.nanny.pre-spawn-environ', {}))
        environ.update(MALLOC_TRIM_THRESHOLD_=str(64 << 20))
        with dask.config.set({'distributed.nanny.pre-spawn-environ': environ}), \
                LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                             dashboard_address=None) as cluster, Client(cluster) as client:
            client.run(lambda: __import__('vexlora.io.czi'))
            before = client.run(_peak_rss)
            t = time.perf_counter()
            array = vexlora.imread(path, lazy=True)
            lazy = int(array.sum(dtype=numpy.int64).compute())
            distributed = time.perf_counter() - t
            peaks = client.run(_peak_rss)
        t = time.perf_counter()
        whole = vexlora.imread(path)
        memory = int(whole.sum(dtype=numpy.int64))
        in_memory = time.perf_counter() - t
        del whole
    if lazy != memory:
        raise AssertionError(f'the dask sum {lazy} differs from the in-memory sum {memory}')
    worst = max(peaks.values())
    name = f'{pixels / 2**30:.1f} GiB zstd1 hi/lo mosaic'
    rows = [(name, 'LocalCluster 2 x 1 thread: sum (s)', f'{distributed:.2f}', '-', '-', '-'),
            (name, 'in memory: imread + sum (s)', f'{in_memory:.2f}', '-', '-', '-'),
            (name, 'sums equal', str(lazy == memory), '-', '-', '-'),
            (name, 'worker peak RSS (MiB)',
             ' / '.join(f'{v / 2**20:.0f}' for v in peaks.values()),
             f'{pixels / 2**20:.0f}', f'{pixels / worst:.1f}',
             '-' if pixels < 2 * 2**30 else '>= 4.0 (mosaic / worker peak)'),
            (name, 'worker RSS before (MiB)',
             ' / '.join(f'{v / 2**20:.0f}' for v in before.values()), '-', '-', '-')]
    print_table(('file', 'measure', 'ours', 'peer', 'ratio', 'target'), rows)


if __name__ == '__main__':
    main()
