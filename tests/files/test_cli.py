"""The command line, run as a user runs it: a subprocess per command."""

import json
import os
import shutil
import subprocess
import sys

import numpy
import pytest

from support import build as buildtools, tiff as tiff_support

from test_imread import sample_image, text_page
from vexlora import iminfo, imread

lib = tiff_support.libtiff()


def vexlora(*args, cwd=None):
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, '-m', 'vexlora', *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, env=env, timeout=300)


@pytest.fixture
def files(tmp_path):
    """A fax TIFF of two pages, a 16-bit RGB PixarLog TIFF, a float TIFF."""
    fax = tmp_path / 'fax.tif'
    pages = [text_page(120, 200, seed=1), text_page(120, 200, seed=2)]
    lib.write(fax, pages[0], compression=4, bilevel=True, rowsperstrip=50)
    lib.write(fax, pages[1], mode='a', compression=4, bilevel=True, rowsperstrip=50)
    rgb = tmp_path / 'rgb.tif'
    lib.write(rgb, sample_image((40, 30, 3), 'uint16'), compression=8, predictor=2,
              tile=(16, 16))
    floats = tmp_path / 'float.tif'
    lib.write(floats, sample_image((20, 25), 'float32'), compression=50000, predictor=3)
    return {'fax': fax, 'pages': pages, 'rgb': rgb, 'float': floats}


def test_help_everywhere():
    for args in [('--help',), ('info', '--help'), ('decode', '--help'),
                 ('encode', '--help'), ('versions', '--help')]:
        result = vexlora(*args)
        assert result.returncode == 0 and 'usage: vexlora' in result.stdout


@pytest.mark.parametrize('args', [(), ('frobnicate',), ('decode', 'x.tif'),
                                  ('encode', 'x.tif', '-o', 'out'), ('info',),
                                  ('encode', 'x.tif', '-o', 'out', '--codec', 'jpeg')])
def test_usage_errors_exit_2(tmp_path, args):
    result = vexlora(*args, cwd=tmp_path)
    assert result.returncode == 2 and 'usage' in result.stderr


def test_info_table_and_json(files):
    result = vexlora('info', files['fax'], files['rgb'], files['float'])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].split()[:4] == ['file', 'page', 'shape', 'dtype']
    assert len(lines) == 5  # header and four pages
    # aligned: every column starts at the same place in every line
    start = lines[0].index('compression')
    assert {line[start:].split()[0] for line in lines[1:]} == {'ccittfax4', 'deflate', 'zstd'}
    result = vexlora('info', '--json', files['fax'], files['float'])
    data = json.loads(result.stdout)
    assert [(d['page'], d['shape'], d['compression']) for d in data] == [
        (0, [120, 200], 'ccittfax4'), (1, [120, 200], 'ccittfax4'), (0, [20, 25], 'zstd')]


def test_failures_reported_rest_processed(files, tmp_path):
    bad = tmp_path / 'bad.tif'
    bad.write_bytes(b'II*\0\xff\xff\xff\x00')
    result = vexlora('info', bad, files['rgb'], tmp_path / 'missing.tif')
    assert result.returncode == 1
    assert 'rgb.tif' in result.stdout
    errors = result.stderr.strip().splitlines()
    assert len(errors) == 2
    assert 'bad.tif' in errors[0] and 'past the end' in errors[0]
    assert 'missing.tif' in errors[1] and 'no such file' in errors[1]


def test_decode_to_folder(files, tmp_path):
    from PIL import Image
    out = tmp_path / 'out'
    result = vexlora('decode', files['fax'], files['rgb'], files['float'], '-o', out)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(out)) == ['fax-0.png', 'fax-1.png', 'float.tif', 'rgb.png']
    for i in range(2):
        with Image.open(out / f'fax-{i}.png') as im:
            # 1-bit PNG, black text (the page's 1s on a MinIsWhite page) on white
            assert im.mode == '1'
            numpy.testing.assert_array_equal(numpy.asarray(im), files['pages'][i] == 0)
    png = (out / 'rgb.png').read_bytes()
    assert png[24] == 16 and png[25] == 2  # 16-bit RGB
    rgb = imread(files['rgb'])
    with Image.open(out / 'rgb.png') as im:  # Pillow reads 16-bit colour as 8-bit
        numpy.testing.assert_array_equal(numpy.asarray(im), (rgb >> 8).astype(numpy.uint8))
    numpy.testing.assert_array_equal(imread(out / 'float.tif'), imread(files['float']))
    numpy.testing.assert_array_equal(
        lib.read(out / 'float.tif', (20, 25), numpy.float32), imread(files['float']))


def test_decode_minisblack_bilevel_looks_right(tmp_path):
    from PIL import Image
    page = text_page(30, 40)
    lib.write(tmp_path / 'x.tif', page, compression=4, photometric=1, bilevel=True)
    result = vexlora('decode', tmp_path / 'x.tif', '-o', tmp_path / 'x.png')
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / 'x.png') as im:
        numpy.testing.assert_array_equal(numpy.asarray(im), page == 1)  # 1 = white


@pytest.mark.parametrize('fmt', ['npy', 'tiff', 'png'])
def test_decode_one_page_to_file(files, tmp_path, fmt):
    name = {'npy': 'page.npy', 'tiff': 'page.tif', 'png': 'page.png'}[fmt]
    result = vexlora('decode', files['fax'], '--page', '1', '-o', tmp_path / name)
    assert result.returncode == 0, result.stderr
    if fmt == 'npy':
        numpy.testing.assert_array_equal(numpy.load(tmp_path / name), files['pages'][1])
    elif fmt == 'tiff':
        numpy.testing.assert_array_equal(imread(tmp_path / name), files['pages'][1])


def test_decode_float_to_png_fails(files, tmp_path):
    result = vexlora('decode', files['float'], '--format', 'png', '-o', tmp_path)
    assert result.returncode == 1 and 'float32' in result.stderr


def test_encode_htj2k_and_pixarlog(files, tmp_path):
    buildtools.import_module('_wavelet')  # skips when the build left it out
    out = tmp_path / 'enc'
    result = vexlora('encode', files['rgb'], files['float'], '-o', out, '--codec', 'pixarlog')
    assert result.returncode == 0, result.stderr
    info = iminfo(out / 'rgb.tif')[0]
    assert info['compression'] == 'pixarlog' and info['dtype'] == numpy.uint16
    rgb = imread(files['rgb'])
    numpy.testing.assert_array_equal(
        lib.read(out / 'rgb.tif', rgb.shape, numpy.uint16, pixarlogfmt=4), imread(out / 'rgb.tif'))
    assert numpy.abs(imread(out / 'rgb.tif').astype(int) - rgb).max() < 65535 * 0.01
    if shutil.which('tiffinfo'):
        check = subprocess.run(['tiffinfo', '-D', out / 'float.tif'], capture_output=True,
                               text=True)
        assert check.returncode == 0 and 'PixarLog' in check.stdout, check.stderr
    result = vexlora('encode', files['rgb'], '-o', out, '--codec', 'htj2k')
    assert result.returncode == 0, result.stderr
    numpy.testing.assert_array_equal(imread(out / 'rgb.j2c'), rgb)  # lossless by default


@pytest.mark.parametrize('codec,compression', [('g4', 'ccittfax4'), ('g3', 'ccittfax3')])
def test_encode_fax(files, tmp_path, codec, compression):
    from PIL import Image
    out = tmp_path / 'enc'
    vexlora('decode', files['fax'], '--page', '0', '-o', tmp_path / 'page.png')
    result = vexlora('encode', tmp_path / 'page.png', '-o', out, '--codec', codec)
    assert result.returncode == 0, result.stderr
    assert iminfo(out / 'page.tif')[0]['compression'] == compression
    numpy.testing.assert_array_equal(imread(out / 'page.tif'), files['pages'][0])
    numpy.testing.assert_array_equal(lib.read(out / 'page.tif', (120, 200), numpy.uint8,
                                              bilevel=True), files['pages'][0])
    with Image.open(out / 'page.tif') as im:
        numpy.testing.assert_array_equal(numpy.asarray(im.convert('L')) == 0,
                                         files['pages'][0] == 1)
    if shutil.which('tiffcp'):
        subprocess.run(['tiffcp', '-c', 'none', out / 'page.tif', tmp_path / 'plain.tif'],
                       check=True, capture_output=True)
        numpy.testing.assert_array_equal(imread(tmp_path / 'plain.tif'), files['pages'][0])


def test_versions():
    result = vexlora('versions')
    assert result.returncode == 0
    text = result.stdout
    assert 'vexlora' in text and 'openjph' in text.lower() and 'zstd' in text.lower()
