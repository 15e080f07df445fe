"""HTJ2K against OpenJPH's own tools and OpenJPEG's decoder.

Images: a 3840 x 2160 RGB 8-bit frame and a 4096 x 4096 16-bit grey image,
coded losslessly and at quality 90. ojph_compress and ojph_expand report
the processor time of their own work ("Elapsed time", from clock()), which
excludes process start-up; their files live on /dev/shm so file I/O costs
little. opj_decompress reports its decode time too. The calls of this
module are timed by processor time as well, so that other load on the
machine does not count against either side. Each figure is the best of a
few runs.

Then numthreads: the same RGB frame in 512 x 512 tiles, coded and decoded
on two threads against one. These are wall-clock times (processor time
would count both threads), the best of interleaved runs, so they need the
machine's two cores free to show the ratio.
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import numpy as np
import time

from benchutil import best_time as best_wall_time
from benchutil import print_table
from images import smooth_image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / 'tests'))
from support import htj2k as tools  # noqa: E402
from vexlora._wavelet import htj2k_decode, htj2k_encode  # noqa: E402

MB = 1 << 20
REPEAT = 5


def best_time(func, *args, repeat=REPEAT, **kwargs):
    """The least processor time of `repeat` calls, in seconds (the codec
    runs on the calling thread only)."""
    best = float('inf')
    for _ in range(repeat):
        t = time.process_time()
        func(*args, **kwargs)
        best = min(best, time.process_time() - t)
    return best


def tool_time(*args, pattern):
    """Best reported time (seconds) of a tool over REPEAT runs."""
    best = float('inf')
    for _ in range(REPEAT):
        result = subprocess.run([str(a) for a in args], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f'{args[0]} failed: {result.stderr[-300:]}')
        text = result.stdout + result.stderr
        match = re.search(pattern, text)
        if match is None:
            raise RuntimeError(f'{args[0]} reported no time: {text[-300:]}')
        best = min(best, float(match.group(1)) * (1e-3 if 'ms' in pattern else 1.0))
    return best


def ojph_seconds(*args):
    return tool_time(*args, pattern=r'Elapsed time = ([0-9.e+-]+)')


def opj_seconds(*args):
    return tool_time(*args, pattern=r'decode time: ([0-9.]+) ms')


def peers_table():
    workdir = tempfile.mkdtemp(dir='/dev/shm' if os.path.isdir('/dev/shm') else None)
    cases = [
        ('RGB 3840x2160 8-bit', smooth_image(2160, 3840, np.uint8, samples=3), 'ppm'),
        ('grey 4096x4096 16-bit', smooth_image(4096, 4096, np.uint16, bits=16), 'pgm'),
    ]
    modes = [('lossless', {}, ['-reversible', 'true']),
             ('quality 90', {'level': 90}, ['-qfactor', '90'])]
    rows = []
    sizes = []
    try:
        for name, image, ext in cases:
            src = os.path.join(workdir, 'in.' + ext)
            tools.write_pnm(src, image)
            colour = ['-colour_trans', 'true'] if image.ndim == 3 else []
            for mode, kwargs, args in modes:
                j2c = os.path.join(workdir, 'x.j2c')
                dst = os.path.join(workdir, 'out.' + ext)
                # the library's defaults, spelled out for the tool
                common = ['-num_decomps', 5, '-prog_order', 'RPCL', *colour, *args]
                t_ojph_enc = ojph_seconds(tools.OJPH_COMPRESS, '-i', src, '-o', j2c, *common)
                reference = pathlib.Path(j2c).read_bytes()
                encoded = htj2k_encode(image, **kwargs)
                t_enc = best_time(htj2k_encode, image, repeat=REPEAT, **kwargs)
                sizes.append((name, mode, len(encoded), len(reference)))

                pathlib.Path(j2c).write_bytes(encoded)
                t_ojph_dec = ojph_seconds(tools.OJPH_EXPAND, '-i', j2c, '-o', dst)
                t_opj_dec = opj_seconds(tools.OPJ_DECOMPRESS, '-i', j2c, '-o',
                                        os.path.join(workdir, 'opj.' + ext))
                t_dec = best_time(htj2k_decode, encoded, repeat=REPEAT)
                decoded = htj2k_decode(encoded)
                if mode == 'lossless':
                    assert np.array_equal(decoded, image)
                expanded = tools.read_pnm(dst)
                assert np.array_equal(decoded, expanded), 'differs from ojph_expand'

                n = image.nbytes
                speed = lambda t: f'{n / t / MB:.0f}'  # noqa: E731
                rows.append((f'{name} {mode}', 'encode', speed(t_enc), 'ojph_compress',
                             speed(t_ojph_enc), f'{t_ojph_enc / t_enc:.2f}', '>= 0.9'))
                rows.append(('', 'decode', speed(t_dec), 'ojph_expand', speed(t_ojph_dec),
                             f'{t_ojph_dec / t_dec:.2f}', '>= 0.9'))
                rows.append(('', 'decode', speed(t_dec), 'opj_decompress',
                             speed(t_opj_dec), f'{t_opj_dec / t_dec:.2f}', '>= 3'))
    finally:
        for f in os.listdir(workdir):
            os.unlink(os.path.join(workdir, f))
        os.rmdir(workdir)
    print_table(('image', 'op', 'MiB/s', 'peer', 'MiB/s', 'ratio', 'target'), rows)
    for name, mode, ours, theirs in sizes:
        print(f'{name} {mode}: codestream {ours:,} bytes, ojph_compress {theirs:,} bytes')


def threads_table():
    image = smooth_image(2160, 3840, np.uint8, samples=3)
    rows = []
    for mode, kwargs in [('lossless', {}), ('quality 90', {'level': 90})]:
        kwargs = dict(kwargs, tile=(512, 512))
        encoded = htj2k_encode(image, **kwargs)
        assert htj2k_encode(image, numthreads=2, **kwargs) == encoded
        assert np.array_equal(htj2k_decode(encoded, numthreads=2), htj2k_decode(encoded))
        for op, call in [('encode', lambda n: htj2k_encode(image, numthreads=n, **kwargs)),
                         ('decode', lambda n: htj2k_decode(encoded, numthreads=n))]:
            one = two = float('inf')
            for _ in range(REPEAT):  # interleaved, so that both see the same load
                one = min(one, best_wall_time(call, 1, repeat=1))
                two = min(two, best_wall_time(call, 2, repeat=1))
            n = image.nbytes
            rows.append((f'RGB 3840x2160 8-bit 512x512 tiles {mode}', op,
                         f'{n / one / MB:.0f}', f'{n / two / MB:.0f}', f'{one / two:.2f}',
                         '>= 1.7'))
    print()
    print_table(('image', 'op', '1 thread MiB/s', '2 threads MiB/s', 'ratio', 'target'), rows)


def main():
    peers_table()
    threads_table()


if __name__ == '__main__':
    main()
