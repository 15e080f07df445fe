"""vexlora.to_ome_zarr: throughput, store sizes and peak memory.

The source is a CZI mosaic of 8 x 8 Gray16 tiles of 2048 x 2048 (zstd1
hi/lo, 512 MiB decoded) of cell-like content: a dim background, bright
blobs and shot noise.

- Throughput: converting it to HTJ2K lossless OME-Zarr (level 0 only) on
  two threads against one, and against the codec work alone (each tile
  decoded with zstd1_decode and its 1024 x 1024 chunks coded with
  htj2k_encode, on as many threads): the converter's overhead.
- Store size: the HTJ2K store and the CHUNKED (zstd, hi/lo) store against
  the Blosc zstd bit-shuffle store zarr writes through numcodecs for the
  same chunks and shards, and reading CHUNKED against Blosc.
- Peak memory: the converting process's peak resident set above its level
  before, against `memory_bound`, for this source and for a 10 GiB mosaic,
  on this machine's threads and on a two-worker LocalCluster.

Sources and stores live in build/bench-convert (made once, removed stores).
"""
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import numpy

import vexlora
from benchutil import best_times_in_turns, print_table

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / 'tests'))

from support import czi  # noqa: E402

WORK = HERE.parent / 'build' / 'bench-convert'
TILE = 2048
ROUNDS = 3


def cells(seed, size=TILE):
    """A tile of cell-like 16-bit content."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[:size, :size].astype(numpy.float32)
    image = numpy.full((size, size), 300, numpy.float32)
    for _ in range(60):
        cy, cx = rng.uniform(0, size, 2)
        r = rng.uniform(15, 60)
        image += rng.uniform(500, 4000) * numpy.exp(-((y - cy) ** 2 + (x - cx) ** 2)
                                                    / (2 * r * r))
    return rng.poisson(image).astype('u2')


def mosaic(path, columns, rows, distinct=None):
    """A zstd1 hi/lo Gray16 mosaic CZI of `columns` x `rows` tiles; with
    `distinct`, only that many tiles are made and repeated."""
    if path.is_file():
        return path
    tiles = {}
    blocks = []
    for r in range(rows):
        for c in range(columns):
            k = (r * columns + c) % distinct if distinct else r * columns + c
            if k not in tiles:
                pixels = cells(k)
                tiles[k] = (pixels, vexlora.zstd1_encode(pixels, itemsize=2, hilo=True))
            pixels, data = tiles[k]
            blocks.append(dict(pixels=pixels, x=c * TILE, y=r * TILE, m=r * columns + c,
                               compression=6, data=data))
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix('.tmp')
    with open(tmp, 'wb') as fh:
        czi.write(blocks, out=fh)
    tmp.rename(path)
    return path


def size_of(store):
    return sum(f.stat().st_size for f in pathlib.Path(store).rglob('*') if f.is_file())


def convert(source, store, **kw):
    shutil.rmtree(store, ignore_errors=True)
    vexlora.to_ome_zarr(source, store, overwrite=True, **kw)


def codec_work(source, numthreads):
    """Each tile decoded and its chunks coded, with the codec functions alone."""
    with vexlora.CziReader(source) as reader:
        where = reader._locate(numpy.arange(len(reader.subblocks)))
        datas = [bytes(reader._source.read(int(at), int(n))) for at, n in where[:, :2]]

    def one(data):
        tile = numpy.frombuffer(vexlora.zstd1_decode(data, itemsize=2),
                                'u2').reshape(TILE, TILE)
        for r in range(0, TILE, 1024):
            for c in range(0, TILE, 1024):
                vexlora.htj2k_encode(tile[r:r + 1024, c:c + 1024], numthreads=1)

    def run():  # on pool threads, as the converter's tasks run
        with ThreadPoolExecutor(numthreads) as pool:
            list(pool.map(one, datas))
    return run


def throughput(source):
    s1, s2 = WORK / 't1.ome.zarr', WORK / 't2.ome.zarr'
    funcs = [lambda: convert(source, s1, scales=1, numthreads=1),
             lambda: convert(source, s2, scales=1, numthreads=2),
             codec_work(source, 1), codec_work(source, 2)]
    c1, c2, w1, w2 = best_times_in_turns(funcs, ROUNDS)
    mib = TILE * TILE * 64 * 2 / 2 ** 20
    print_table(['measure', 'time s', 'MiB/s', 'ratio', 'target'], [
        ['1 thread', f'{c1:.2f}', f'{mib / c1:.0f}', '', ''],
        ['2 threads', f'{c2:.2f}', f'{mib / c2:.0f}', f'{c1 / c2:.2f}', '>= 1.7'],
        ['codec work / converter, 1 thread', f'{w1:.2f}', f'{mib / w1:.0f}',
         f'{w1 / c1:.2f}', '>= 0.87 (< 15 % overhead)'],
        ['codec work / converter, 2 threads', f'{w2:.2f}', f'{mib / w2:.0f}',
         f'{w2 / c2:.2f}', '>= 0.87 (< 15 % overhead)'],
    ])
    t = time.perf_counter()
    convert(source, WORK / 'p.ome.zarr', numthreads=2)
    print(f'with its pyramid (levels to one chunk), 2 threads: {time.perf_counter() - t:.2f} s')


def store_sizes(source):
    import zarr
    import zarr.codecs

    plane = vexlora.imread(source)
    blosc = WORK / 'blosc.zarr'
    shutil.rmtree(blosc, ignore_errors=True)
    array = zarr.create_array(blosc, shape=plane.shape, dtype=plane.dtype, chunks=(1024, 1024),
                              shards=(4096, 4096), fill_value=0, compressors=[
                                  zarr.codecs.BloscCodec(cname='zstd', clevel=5,
                                                         shuffle='bitshuffle')])
    array[:] = plane
    sizes = {'blosc': size_of(blosc)}
    for codec in ('htj2k', 'chunked'):
        store = WORK / f'{codec}.ome.zarr'
        convert(source, store, codec=codec, scales=1, numthreads=2)
        sizes[codec] = size_of(store / '0')
    chunked = zarr.open_array(WORK / 'chunked.ome.zarr' / '0', mode='r')
    again = zarr.open_array(blosc, mode='r')
    assert (chunked[:] == plane).all()
    t_chunked, t_blosc = best_times_in_turns([lambda: chunked[:], lambda: again[:]], ROUNDS)
    mib = plane.nbytes / 2 ** 20
    print_table(['store', 'MiB', 'size / blosc', 'read MiB/s', 'ratio', 'target'], [
        ['blosc zstd bitshuffle', f'{sizes["blosc"] / 2**20:.1f}', '1.00',
         f'{mib / t_blosc:.0f}', '', ''],
        ['htj2k lossless', f'{sizes["htj2k"] / 2**20:.1f}',
         f'{sizes["htj2k"] / sizes["blosc"]:.3f}', '', '', 'size <= 0.85'],
        ['chunked zstd hi/lo', f'{sizes["chunked"] / 2**20:.1f}',
         f'{sizes["chunked"] / sizes["blosc"]:.3f}', f'{mib / t_chunked:.0f}',
         f'{t_blosc / t_chunked:.2f}', 'size <= 1.03, read >= 1.3'],
    ])


MEASURE = """
import json, resource, sys, time
import vexlora
from vexlora.io.convert import memory_bound


def rss():
    with open('/proc/self/status') as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith('VmRSS:'))


def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


if __name__ == '__main__':  # the cluster's worker processes import this file
    source, store, mode = sys.argv[1:]
    import zarr, numpy, dask  # loaded before the baseline is taken
    with vexlora.CziReader(source) as r:
        decoded = r.dtype.itemsize * r.shape[-1] * r.shape[-2]
    if mode == 'cluster':
        from distributed import Client, LocalCluster
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            client.run(lambda: __import__('vexlora.io.convert'))
            base = client.run(rss)
            t = time.perf_counter()
            vexlora.to_ome_zarr(source, store, client=client, overwrite=True)
            took = time.perf_counter() - t
            peaks = client.run(peak)
        above = max(peaks[w] - base[w] for w in peaks)
        bound = memory_bound('u2', numthreads=1)
    else:
        base = rss()
        t = time.perf_counter()
        vexlora.to_ome_zarr(source, store, numthreads=2, overwrite=True)
        took = time.perf_counter() - t
        above = peak() - base
        bound = memory_bound('u2', numthreads=2)
    print(json.dumps(dict(decoded=decoded, above=above, bound=bound, took=took)))
"""


def peak_memory(source, label):
    import json
    script = WORK / 'measure.py'
    script.write_text(textwrap.dedent(MEASURE))
    rows = []
    for mode in ('threads', 'cluster'):
        store = WORK / f'mem-{mode}.ome.zarr'
        out = subprocess.run([sys.executable, str(script), str(source), str(store), mode],
                             capture_output=True, text=True, check=True, cwd=WORK)
        m = json.loads(out.stdout.strip().splitlines()[-1])
        shutil.rmtree(store, ignore_errors=True)
        mib = 2 ** 20
        rows.append([label, mode + (' (per worker)' if mode == 'cluster' else ' (2)'),
                     f'{m["decoded"] / mib:.0f}', f'{m["took"]:.1f}',
                     f'{m["above"] / mib:.0f}', f'{m["bound"] / mib:.0f}',
                     f'{m["above"] / m["decoded"]:.3f}',
                     'peak <= bound' + (', <= 0.1 of source' if m['decoded'] > 5 << 30 else '')])
    return rows


def main():
    WORK.mkdir(parents=True, exist_ok=True)
    source = mosaic(WORK / 'mosaic-8x8.czi', 8, 8)
    throughput(source)
    print()
    store_sizes(source)
    print()
    rows = peak_memory(source, '512 MiB mosaic')
    big = mosaic(WORK / 'mosaic-10g.czi', 36, 36, distinct=16)  # 36 x 36 x 8 MiB: 10.1 GiB
    rows += peak_memory(big, f'{big.stat().st_size / 2**30:.1f} GiB file')
    print_table(['source', 'run', 'decoded MiB', 'time s', 'peak above MiB', 'bound MiB',
                 'peak / decoded', 'target'], rows)
    for store in WORK.glob('*.zarr'):
        shutil.rmtree(store, ignore_errors=True)
