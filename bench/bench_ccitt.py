"""CCITT fax decoding speed: vexlora's ccitt library against libtiff.

Decodes a 300 dpi A4 text page (2480 x 3508) and a 1728-wide fax page, coded
by tiffcp as Group 4 and Group 3 (one- and two-dimensional), with libtiff's
TIFFReadEncodedStrip and with the ccitt library, in one C program built here
against both. libtiff writes packed bits, ccitt a byte per pixel, so speeds
are in megapixels per second; ratio > 1 means ccitt is faster.
"""

import os
import subprocess
import sys
import tempfile


HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'tests'))

import ccitt_support  # noqa: E402

CODINGS = [
    ('Group 4', ['-c', 'g4']),
    ('Group 3 2D', ['-c', 'g3:2d']),
    ('Group 3 1D', ['-c', 'g3:1d']),
    ('MH RLE', None),
]


def build(tmp):
    exe = os.path.join(tmp, 'ccitt_bench')
    src = os.path.join(ROOT, 'vexlora', 'ccitt')
    sources = [os.path.join(src, name) for name in sorted(os.listdir(src))
               if name.endswith('.c')]
    subprocess.run(
        ['gcc', '-std=gnu11', '-O3', '-DNDEBUG', '-I', src, '-o', exe,
         os.path.join(HERE, 'ccitt_bench.c'), *sources, '-ltiff'],
        check=True,
    )
    return exe


def write_page(tmp, name, page, options):
    plain = os.path.join(tmp, name + '.plain.tif')
    path = os.path.join(tmp, name + '.tif')
    if options is None:
        # tiffcp cannot write Modified Huffman: use the library directly.
        ccitt_support.write_tiff(path, page, compression=2)
        return path
    ccitt_support.write_tiff(plain, page)
    subprocess.run(['tiffcp', *options, '-r', str(page.shape[0]), plain, path],
                   check=True)
    return path


def main():
    pages = [
        ('A4 300 dpi text', ccitt_support.text_page(2480, 3508)),
        ('fax 1728 text', ccitt_support.text_page(1728, 2200, seed=5)),
    ]
    reps = int(os.environ.get('CCITT_BENCH_REPS', '30'))
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        exe = build(tmp)
        for pname, page in pages:
            for cname, options in CODINGS:
                path = write_page(tmp, f'{pname}-{cname}'.replace(' ', '_'), page, options)
                out = subprocess.run([exe, path, str(reps)], check=True,
                                     capture_output=True, text=True).stdout.split()
                pixels = int(out[0])
                t_tiff, t_ours, t_size = map(float, out[1:])
                rows.append((pname, cname, os.path.getsize(path), pixels / t_tiff / 1e6,
                             pixels / t_ours / 1e6, pixels / t_size / 1e6, t_tiff / t_ours))
    print('CCITT decoding, Mpixel/s (best of %d; ratio = libtiff time / ccitt time)' % reps)
    print(f"{'page':<16} {'coding':<11} {'bytes':>8} {'libtiff':>9} {'ccitt':>9} "
          f"{'size pass':>9} {'ratio':>6}")
    for pname, cname, size, mt, mo, ms, ratio in rows:
        print(f'{pname:<16} {cname:<11} {size:>8} {mt:>9.0f} {mo:>9.0f} {ms:>9.0f} '
              f'{ratio:>6.2f}')


if __name__ == '__main__':
    main()
