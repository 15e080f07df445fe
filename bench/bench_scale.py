"""zarr 3 + dask at scale: reading (summing) stores of 16-bit microscopy-like
planes written with the vexlora codecs and with numcodecs' Blosc+zstd and
Zstd, synchronously, on 2 threads and on a LocalCluster of 2 processes.

VEXLORA_SCALE_MB sets the array size (default 1024 MiB)."""
import os

from benchutil import print_table

import demo_scale


def main():
    planes = max(1, demo_scale.scale_mb() * 2**20 // (demo_scale.PLANE ** 2 * 2))
    cpus = len(os.sched_getaffinity(0))
    raw, results = demo_scale.measure(planes, repeat=3)
    print(f'{raw / 2**20:.0f} MiB of uint16 in {planes} chunks of '
          f'{demo_scale.PLANE} x {demo_scale.PLANE}; {cpus} CPUs; best of 3 reads')
    demo_scale.print_results(raw, results)
    print()

    rows = []
    for name in ('vexlora HTJ2K lossless', 'vexlora CHUNKED zstd hi/lo'):
        r = results[name]
        rows.append((name, 'dask threads vs synchronous', f"{raw / r['threads'] / 1e6:.0f}",
                     f"{raw / r['sync'] / 1e6:.0f}", f"{r['sync'] / r['threads']:.2f}",
                     '>= 1.6 (2 CPUs)'))
    htj2k, chunked = results['vexlora HTJ2K lossless'], results['vexlora CHUNKED zstd hi/lo']
    blosc = results['Blosc+zstd bitshuffle']
    rows.append(('vexlora HTJ2K lossless', 'store size vs Blosc+zstd (MiB)',
                 f"{htj2k['stored'] / 2**20:.1f}", f"{blosc['stored'] / 2**20:.1f}",
                 f"{blosc['stored'] / htj2k['stored']:.3f}", '> 1.0'))
    rows.append(('vexlora CHUNKED zstd hi/lo', 'threads read vs Blosc+zstd (MB/s)',
                 f"{raw / chunked['threads'] / 1e6:.0f}", f"{raw / blosc['threads'] / 1e6:.0f}",
                 f"{blosc['threads'] / chunked['threads']:.2f}", '>= 1.0'))
    rows.append(('vexlora CHUNKED zstd hi/lo', 'compression ratio vs Blosc+zstd',
                 f"{raw / chunked['stored']:.3f}", f"{raw / blosc['stored']:.3f}",
                 f"{blosc['stored'] / chunked['stored']:.3f}", '>= 0.97'))
    print_table(('store', 'measure', 'ours', 'peer', 'ratio', 'target'), rows)


if __name__ == '__main__':
    main()
