"""CCITT fax decoding of a fax page, checked against libtiff (through Pillow).

The page is written by libtiff as Group 4 (Pillow) and Group 3 2D with fill
bits (tiffcp); the strips are decoded by vexlora._faxbits and compared with
libtiff's decoding. The page is saved as build/demo_ccitt_fax.png.
"""
import pathlib
import shutil
import subprocess
import tempfile
import time

import numpy
from PIL import Image, ImageDraw, ImageFont

from vexlora import _faxbits

BUILD = pathlib.Path(__file__).resolve().parent.parent / 'build'


def fax_page(width=1728, height=2200, seed=7):
    """A fax cover page: heading, paragraphs of text, a table and a scribble."""
    rng = numpy.random.default_rng(seed)
    image = Image.new('1', (width, height), 1)
    draw = ImageDraw.Draw(image)
    draw.text((120, 90), 'FAX TRANSMISSION', fill=0, font=ImageFont.load_default(size=72))
    draw.line((120, 190, width - 120, 190), fill=0, width=6)
    font = ImageFont.load_default(size=30)
    words = ('invoice order shipment please confirm receipt of the attached documents '
             'regards total amount due by end of month reference number').split()
    y = 240
    for block in range(6):
        for _ in range(8):
            draw.text((120, y), ' '.join(rng.choice(words, 11)), fill=0, font=font)
            y += 40
        y += 60
        if block == 2:
            for i in range(6):
                draw.rectangle((120, y + i * 50, width - 120, y + i * 50 + 50), outline=0, width=2)
                draw.text((140, y + i * 50 + 8), f'item {i + 1}   qty {rng.integers(1, 99)}',
                          fill=0, font=font)
            y += 340
    t = numpy.linspace(0, 1, 400)
    xs = 900 + 500 * t + 40 * numpy.sin(40 * t)
    ys = height - 200 + 60 * numpy.sin(17 * t) * numpy.cos(5 * t)
    draw.line(list(zip(xs.tolist(), ys.tolist())), fill=0, width=4)
    return image


def strips_of(path):
    """Raw strips, rows per strip and photometric of a TIFF file."""
    with Image.open(path) as im:
        tags = im.tag_v2
        offsets, counts = tags[273], tags[279]
        rowsperstrip = tags.get(278, im.height)
        t4options = tags.get(292, 0)
        photometric = tags[262]
        reference = numpy.asarray(im.convert('1'), bool)  # libtiff's decoding, True white
    data = pathlib.Path(path).read_bytes()
    strips = [data[o:o + c] for o, c in zip(offsets, counts)]
    return strips, rowsperstrip, t4options, photometric, reference


def decode_page(decode, strips, rowsperstrip, height, width, **kwargs):
    out = numpy.empty((height, width), numpy.uint8)
    for i, strip in enumerate(strips):
        rows = out[i * rowsperstrip:(i + 1) * rowsperstrip]
        decode(strip, rows.shape[0], width, out=rows, **kwargs)
    return out


def run(table):
    page = fax_page()
    width, height = page.size
    with tempfile.TemporaryDirectory() as tmp:
        g4 = pathlib.Path(tmp, 'fax_g4.tif')
        g3 = pathlib.Path(tmp, 'fax_g3.tif')
        page.save(g4, compression='group4')
        cases = [('Group 4', g4, _faxbits.ccittfax4_decode)]
        if shutil.which('tiffcp'):
            subprocess.run(['tiffcp', '-c', 'g3:2d:fill', str(g4), str(g3)], check=True)
            cases.append(('Group 3 2D', g3, _faxbits.ccittfax3_decode))
        for case, path, decode in cases:
            strips, rowsperstrip, t4options, photometric, reference = strips_of(path)
            kwargs = {'t4options': t4options} if decode is _faxbits.ccittfax3_decode else {}
            best = None
            for _ in range(5):
                t = time.perf_counter()
                ours = decode_page(decode, strips, rowsperstrip, height, width, **kwargs)
                t = time.perf_counter() - t
                best = t if best is None else min(best, t)
            # Fax codes mark "black" runs; MinIsBlack files store white there.
            white = ours == 1 if photometric == 1 else ours == 0
            ok = 'same as libtiff' if (white == reference).all() else 'MISMATCH'
            table.append(('CCITT', f'fax page {width}x{height} {case}', width * height,
                          sum(map(len, strips)), 0, width * height / best / 1e6, ok))
    BUILD.mkdir(exist_ok=True)
    Image.fromarray(white).save(BUILD / 'demo_ccitt_fax.png')
