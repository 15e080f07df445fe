"""ZSTD1 against python3-zstandard on a 32 MiB 16-bit image."""
import os

import zstandard
from benchutil import best_time, best_times_in_turns, peak_memory_of, print_table
from images import smooth_image
from vexlora._slidepack import zstd1_decode, zstd1_encode

MB = 1 << 20


def main():
    raw = smooth_image(4096, 4096, 'uint16').tobytes()  # 32 MiB
    n = len(raw)
    frame = zstandard.ZstdCompressor(level=3).compress(raw)
    ours = b'\x01' + frame
    packed = zstd1_encode(raw, 3, itemsize=2, hilo=True)
    dctx = zstandard.ZstdDecompressor()
    cctx = zstandard.ZstdCompressor(level=3)

    t_peer_dec = best_time(dctx.decompress, frame)
    t_dec = best_time(zstd1_decode, ours)
    t_hilo_dec = best_time(zstd1_decode, packed, itemsize=2)
    t_peer_enc = best_time(cctx.compress, raw, repeat=3)
    # One thread against two in turns, so that both see the same load.
    t_enc, t_enc2 = best_times_in_turns(
        [lambda: zstd1_encode(raw, 3), lambda: zstd1_encode(raw, 3, numthreads=2)], 5)
    assert zstd1_decode(ours) == raw and zstd1_decode(packed, itemsize=2) == raw

    def speed(t):
        return f'{n / t / MB:.0f}'

    rows = [
        ('decode', speed(t_dec), 'ZstdDecompressor.decompress', speed(t_peer_dec),
         f'{t_peer_dec / t_dec:.2f}', '>= 0.95'),
        ('encode level 3', speed(t_enc), 'ZstdCompressor(level=3)', speed(t_peer_enc),
         f'{t_peer_enc / t_enc:.2f}', '>= 0.95'),
        ('decode hi/lo', speed(t_hilo_dec), 'zstd1_decode plain', speed(t_dec),
         f'{t_dec / t_hilo_dec:.2f}', '>= 0.8'),
        ('encode numthreads=2', speed(t_enc2), 'zstd1_encode 1 thread', speed(t_enc),
         f'{t_enc / t_enc2:.2f}', f'>= 1.6 ({os.cpu_count()} CPUs)'),
    ]
    print(f'32 MiB 16-bit image, ratio {n / len(frame):.2f} at level 3')
    print_table(('vexlora', 'MiB/s', 'peer', 'MiB/s', 'ratio', 'target'), rows)

    plain_peak = peak_memory_of(zstd1_decode, ours)
    hilo_peak = peak_memory_of(zstd1_decode, packed, itemsize=2)
    print(f'peak memory of decoding: plain {plain_peak / MB:.1f} MiB, '
          f'hi/lo {hilo_peak / MB:.1f} MiB (output {n / MB:.0f} MiB)')


if __name__ == '__main__':
    main()
