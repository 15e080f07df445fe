"""vexlora as a user meets it, then round trips through every codec.

First a folder of realistic files is made with other programs (a multi-page
Group 4 fax TIFF by libtiff's tiffcp, a 16-bit RGB PixarLog TIFF by libtiff's
C API, an HTJ2K file by OpenJPH's ojph_compress), and the command line
describes and decodes them: `vexlora info` and `vexlora decode`.

Then each demo/demo_<codec>.py module's run(table) appends rows of (codec,
case, raw size, encoded size, encode MB/s, decode MB/s, note) to a table of
round trips, which is printed.
"""
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def make_files(folder):
    """Realistic input files, written by other programs than vexlora."""
    import numpy
    sys.path.insert(0, str(HERE.parent / 'tests'))
    from support import tiff
    from demo_ccitt import fax_page
    from images import smooth_image
    from vexlora.io.tiffwrite import write_tiff

    pages = [~numpy.asarray(fax_page(seed=s), bool) for s in (7, 8, 9)]  # True: black
    plain = folder / 'plain.tif'
    with open(plain, 'wb') as fh:
        write_tiff(fh, pages, resolution=200)
    subprocess.run(['tiffcp', '-c', 'g4', plain, folder / 'fax.tif'], check=True)
    plain.unlink()

    photo = smooth_image(768, 1024, numpy.uint16, samples=3)
    tiff.libtiff().write(folder / 'film.tif', photo, compression=32909,
                                 pixarlogfmt=4, rowsperstrip=64)

    rgb8 = (photo >> 8).astype(numpy.uint8)
    ppm = folder / 'photo.ppm'
    with open(ppm, 'wb') as fh:
        fh.write(b'P6\n%d %d\n255\n' % (rgb8.shape[1], rgb8.shape[0]) + rgb8.tobytes())
    subprocess.run(['ojph_compress', '-i', ppm, '-o', folder / 'photo.jph',
                    '-reversible', 'true'], check=True, capture_output=True)
    ppm.unlink()
    return {'fax.tif': pages, 'film.tif': photo, 'photo.jph': rgb8}


def command_line():
    """Make the files, then run the command line on them as a user would."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with tempfile.TemporaryDirectory(prefix='vexlora-demo-') as tmp:
        folder = pathlib.Path(tmp, 'files')
        folder.mkdir()
        originals = make_files(folder)
        names = sorted(p.name for p in folder.iterdir())
        for args in (['info', *names],
                     ['decode', *names, '-o', 'decoded'],
                     ['decode', 'film.tif', '--dtype', 'uint16', '-o', 'decoded/film16.png']):
            print('$ vexlora ' + ' '.join(args), flush=True)
            result = subprocess.run([sys.executable, '-m', 'vexlora', *args], cwd=folder,
                                    env=env)
            if result.returncode:
                return False
        print('$ ls decoded')
        for path in sorted((folder / 'decoded').iterdir()):
            print(f'  {path.name:14} {path.stat().st_size:>9,} bytes')
        print()
        check_pixels(folder, originals)
    return True


def check_pixels(folder, originals):
    """What the files hold against what was written into them."""
    import numpy
    from PIL import Image
    from vexlora import imread
    fax = originals['fax.tif']
    same = all(numpy.array_equal(imread(folder / 'fax.tif', page=i), page)
               for i, page in enumerate(fax))
    with Image.open(folder / 'decoded' / 'fax-0.png') as im:
        png_ok = numpy.array_equal(~numpy.asarray(im, bool), fax[0])
    print(f'fax.tif: {len(fax)} pages {"equal" if same else "DIFFER FROM"} the pages given '
          f'to tiffcp; fax-0.png {"shows" if png_ok else "DOES NOT SHOW"} them black on white')
    film = imread(folder / 'film.tif', dtype='uint16')
    error = numpy.abs(film.astype(int) - originals['film.tif']).max()
    print(f'film.tif: read as uint16 (the file says 8-bit, as libtiff leaves every PixarLog '
          f'file), max error {error} of 65535')
    photo = imread(folder / 'photo.jph')
    print(f'photo.jph: {"exact" if numpy.array_equal(photo, originals["photo.jph"]) else "DIFFERS"}'
          ' (lossless HTJ2K)')
    print()


def main():
    table = []
    failed = False
    if shutil.which('tiffcp') and shutil.which('ojph_compress'):
        try:
            failed = not command_line()
        except Exception:
            traceback.print_exc()
            failed = True
    else:
        print('(tiffcp or ojph_compress missing: no command line demo)')
    for path in sorted(HERE.glob('demo_*.py')):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
            module.run(table)
        except Exception:
            traceback.print_exc()
            failed = True
    header = ('codec', 'case', 'raw', 'encoded', 'ratio', 'enc MB/s', 'dec MB/s', 'check')
    rows = [header]
    for codec, case, raw, encoded, enc, dec, note in table:
        ratio = f'{raw / encoded:.2f}' if encoded else '-'
        rows.append((codec, case, f'{raw:,}', f'{encoded:,}', ratio,
                     f'{enc:.0f}' if enc else '-', f'{dec:.0f}' if dec else '-', note))
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(header))]
    for i, row in enumerate(rows):
        print('  '.join(str(c).ljust(w) for c, w in zip(row, widths)))
        if i == 0:
            print('  '.join('-' * w for w in widths))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
