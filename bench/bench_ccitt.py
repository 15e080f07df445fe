"""CCITT fax decoding and encoding speed: vexlora's ccitt library against
libtiff.

Decodes a 300 dpi A4 text page (2480 x 3508) and a 1728-wide fax page, coded
by tiffcp as Group 4 and Group 3 (one- and two-dimensional), with libtiff's
TIFFReadEncodedStrip and with the ccitt library, in one C program built here
against both. libtiff writes packed bits, ccitt a byte per pixel, so speeds
are in megapixels per second; ratio > 1 means ccitt is faster. The module
column is the same decoding through vexlora._faxbits from Python, output
array included; the pdf column is ccitt_fax_decode (PDF's CCITTFaxDecode)
with the parameters that describe the strip.

The encoding table times libtiff's TIFFWriteEncodedStrip of the packed page
as one strip against the ccitt encoders on the byte-per-pixel page, and
checks that both write the same bytes (time per page, ms).
"""

import os
import subprocess
import sys
import tempfile


HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'tests'))

from support import ccitt as ccitt_support  # noqa: E402
from benchutil import best_time, print_table  # noqa: E402
from vexlora import _faxbits  # noqa: E402

CODINGS = [
    ('Group 4', ['-c', 'g4'], _faxbits.ccittfax4_decode),
    ('Group 3 2D', ['-c', 'g3:2d'], _faxbits.ccittfax3_decode),
    ('Group 3 1D', ['-c', 'g3:1d'], _faxbits.ccittfax3_decode),
    ('MH RLE', None, _faxbits.ccittrle_decode),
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


def module_speed(path, decode, page):
    """Mpixel/s of decoding the file's single strip through the module."""
    from PIL import Image

    with Image.open(path) as im:
        offset, count = im.tag_v2[273][0], im.tag_v2[279][0]
        fax3 = decode is _faxbits.ccittfax3_decode
        kwargs = {'t4options': im.tag_v2.get(292, 0)} if fax3 else {}
    with open(path, 'rb') as f:
        f.seek(offset)
        raw = f.read(count)
    height, width = page.shape
    assert (decode(raw, height, width, **kwargs) == page).all()
    return page.size / best_time(decode, raw, height, width, repeat=10, **kwargs) / 1e6


def main():
    pages = [
        ('A4 300 dpi text', ccitt_support.text_page(2480, 3508)),
        ('fax 1728 text', ccitt_support.text_page(1728, 2200, seed=5)),
    ]
    reps = int(os.environ.get('CCITT_BENCH_REPS', '30'))
    rows, erows = [], []
    with tempfile.TemporaryDirectory() as tmp:
        exe = build(tmp)
        for pname, page in pages:
            for cname, options, decode in CODINGS:
                path = write_page(tmp, f'{pname}-{cname}'.replace(' ', '_'), page, options)
                out = subprocess.run([exe, path, str(reps)], check=True,
                                     capture_output=True, text=True).stdout.split()
                pixels = int(out[0])
                t_tiff, t_ours, t_size, t_pdf = map(float, out[1:])
                rows.append((pname, cname, os.path.getsize(path),
                             f'{pixels / t_tiff / 1e6:.0f}', f'{pixels / t_ours / 1e6:.0f}',
                             f'{t_tiff / t_ours:.2f}', f'{pixels / t_size / 1e6:.0f}',
                             f'{pixels / t_pdf / 1e6:.0f}',
                             f'{module_speed(path, decode, page):.0f}'))
                out = subprocess.run([exe, '--encode', path, os.path.join(tmp, 'enc.tif'),
                                      str(reps)], check=True, capture_output=True,
                                     text=True).stdout.split()
                t_tiff, t_ours = map(float, out[1:])
                erows.append((pname, cname, f'{t_tiff * 1e3:.2f}', f'{t_ours * 1e3:.2f}',
                              f'{t_tiff / t_ours:.2f}'))
    print(f'CCITT decoding, Mpixel/s, best of {reps}; ratio = libtiff time / ccitt time')
    print_table(('page', 'coding', 'file bytes', 'libtiff', 'ccitt', 'ratio', 'size pass',
                 'pdf', 'module'), rows)
    print()
    print(f'CCITT encoding, ms per page, best of {reps}; ratio = libtiff time / ccitt time')
    print_table(('page', 'coding', 'libtiff', 'ccitt', 'ratio'), erows)


if __name__ == '__main__':
    main()
