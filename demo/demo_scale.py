"""Scale-out: a zarr 3 store of 16-bit microscopy-like planes, written with
the vexlora codecs and numcodecs' own peers, then reduced with dask on one
thread, on threads, and on a distributed.LocalCluster of 2 worker processes.

The same reduction runs on a real cluster with one change, the address given
to Client(). VEXLORA_SCALE_MB (default 1024) sets the size of the array.
"""
import os
import shutil
import tempfile
import time

import numpy

PLANE = 1024  # chunks and planes of PLANE x PLANE samples


def scale_mb():
    return max(2, int(os.environ.get('VEXLORA_SCALE_MB', '1024')))


def cell_planes(count, seed=0):
    """Yield `count` uint16 planes: Poisson noise on smooth blobs (cells),
    a background of about 100 counts and cells up to about 1500."""
    rng = numpy.random.default_rng(seed)
    # A few blob templates, placed at random offsets: much cheaper than
    # drawing every blob anew, and still different on every plane.
    y, x = numpy.mgrid[-48:48, -48:48]
    templates = [numpy.exp(-(y ** 2 + x ** 2) / (2 * s ** 2)) for s in (10, 14, 18, 24)]
    for _ in range(count):
        level = numpy.full((PLANE + 96, PLANE + 96), 100.0)
        for _ in range(60):
            t = templates[rng.integers(len(templates))]
            r, c = rng.integers(0, PLANE, 2)
            level[r:r + 96, c:c + 96] += rng.uniform(300, 1400) * t
        yield rng.poisson(level[48:48 + PLANE, 48:48 + PLANE]).astype(numpy.uint16)


def stores():
    """(name, keyword arguments of zarr.create_array) for each store."""
    import zarr.codecs

    import vexlora.zarr

    return [
        ('vexlora HTJ2K lossless', {'serializer': vexlora.zarr.Htj2k(), 'compressors': None}),
        ('vexlora CHUNKED zstd hi/lo', {'compressors': [vexlora.zarr.Chunked(hilo=True)]}),
        ('Blosc+zstd bitshuffle', {'compressors': [zarr.codecs.BloscCodec(
            cname='zstd', clevel=5, shuffle='bitshuffle', typesize=2)]}),
        ('Zstd', {'compressors': [zarr.codecs.ZstdCodec(level=3)]}),
    ]


def store_size(path):
    return sum(os.path.getsize(os.path.join(d, f))
               for d, _, files in os.walk(path) for f in files)


def write_stores(folder, planes):
    import zarr

    arrays = {}
    for name, kwargs in stores():
        path = os.path.join(folder, ''.join(c if c.isalnum() else '_' for c in name))
        arrays[name] = (path, zarr.create_array(
            path, shape=(planes, PLANE, PLANE), chunks=(1, PLANE, PLANE), dtype='uint16',
            **kwargs))
    batch = 8
    buffer = numpy.empty((batch, PLANE, PLANE), numpy.uint16)
    done = 0
    for i, plane in enumerate(cell_planes(planes)):
        buffer[i % batch] = plane
        if i % batch == batch - 1 or i == planes - 1:
            n = i % batch + 1
            for _, array in arrays.values():
                array[done:done + n] = buffer[:n]
            done += n
    return {name: path for name, (path, _) in arrays.items()}


def reduce_timed(path, **compute):
    import dask.array as da

    array = da.from_zarr(path)
    t = time.perf_counter()
    total = int(array.sum(dtype='uint64').compute(**compute))
    return total, time.perf_counter() - t


def worker_environ():
    """dask's environment for new workers, with glibc's heap left to keep
    freed memory. dask starts workers with MALLOC_TRIM_THRESHOLD_=65536, which
    also pins glibc's mmap threshold at 128 KiB: every array of a chunk is
    then new memory, faulted in page by page and given back when freed, and on
    a virtual machine that makes a 1024 x 1024 chunk take 25 ms instead of 5."""
    import dask

    environ = dict(dask.config.get('distributed.nanny.pre-spawn-environ', {}))
    environ.update(MALLOC_TRIM_THRESHOLD_=str(64 << 20), MALLOC_MMAP_THRESHOLD_=str(32 << 20))
    return environ


def measure(planes, repeat=1, log=print):
    """Write the stores and reduce each; return rows of (name, stored bytes,
    raw bytes, seconds synchronous, seconds threads, seconds distributed)."""
    import dask
    from distributed import Client, LocalCluster

    raw = planes * PLANE * PLANE * 2
    folder = tempfile.mkdtemp(prefix='vexlora-scale-')
    try:
        log(f'writing {len(stores())} zarr stores of {raw / 2**20:.0f} MiB '
            f'({planes} planes of {PLANE} x {PLANE} uint16) under {folder}')
        paths = write_stores(folder, planes)
        results = {name: {'stored': store_size(path)} for name, path in paths.items()}
        expected = None
        modes = [('sync', {'scheduler': 'synchronous'}),
                 ('threads', {'scheduler': 'threads', 'num_workers': 2})]
        for name, path in paths.items():
            # The two modes take turns, so that both see the same machine.
            best = dict.fromkeys(dict(modes), float('inf'))
            for _ in range(repeat):
                for mode, compute in modes:
                    total, seconds = reduce_timed(path, **compute)
                    best[mode] = min(best[mode], seconds)
                    expected = total if expected is None else expected
                    assert total == expected, (name, mode, total, expected)
            results[name].update(best)
        with dask.config.set({'distributed.nanny.pre-spawn-environ': worker_environ()}), \
                LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                             dashboard_address=None) as cluster, Client(cluster) as client:
            # Same code as above; on a real cluster: Client('tcp://host:8786').
            client.run(lambda: __import__('vexlora.zarr'))  # warm the workers' imports
            for name, path in paths.items():
                best = float('inf')
                for _ in range(repeat):
                    total, seconds = reduce_timed(path)
                    best = min(best, seconds)
                    assert total == expected, (name, 'distributed', total, expected)
                results[name]['distributed'] = best
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return raw, results


def print_results(raw, results):
    header = ('store', 'stored MiB', 'ratio', 'sync MB/s', 'threads MB/s', 'threads/sync',
              'distributed MB/s')
    rows = [header]
    for name, r in results.items():
        rows.append((name, f"{r['stored'] / 2**20:.1f}", f"{raw / r['stored']:.3f}",
                     f"{raw / r['sync'] / 1e6:.0f}", f"{raw / r['threads'] / 1e6:.0f}",
                     f"{r['sync'] / r['threads']:.2f}x",
                     f"{raw / r['distributed'] / 1e6:.0f}"))
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    for i, row in enumerate(rows):
        print('  '.join(c.ljust(w) for c, w in zip(row, widths)))
        if i == 0:
            print('  '.join('-' * w for w in widths))


def run(table=None):
    planes = max(1, scale_mb() * 2**20 // (PLANE * PLANE * 2))
    print('== scale-out: zarr 3 + dask (sum of the whole array) ==')
    raw, results = measure(planes)
    print_results(raw, results)
    print('MB/s: uncompressed bytes reduced per second. On a real cluster the same '
          'code runs with Client("tcp://scheduler:8786").')
    if table is not None:
        for name, r in results.items():
            if name.startswith('vexlora'):
                table.append(('zarr+dask', name[8:], raw, r['stored'], 0,
                              raw / r['threads'] / 1e6, 'sum equal'))


if __name__ == '__main__':
    run()
