"""The command line, run as a user runs it: a subprocess per command."""

import json
import os
import shutil
import subprocess
import sys

import numpy
import pytest

from support import build as buildtools, tiff as tiff_support

from test_imread import mixed_pages, sample_image, text_page
from vexlora import iminfo, imread, imwrite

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


def test_undecodable_pages_shown_and_skipped(tmp_path):
    path = tmp_path / 'mixed.tif'
    decodable = mixed_pages(path)
    result = vexlora('info', path)
    assert result.returncode == 0, result.stderr
    rows = result.stdout.splitlines()[1:]
    assert len(rows) == 3 and 'not decodable' not in rows[0] + rows[2]
    assert rows[1].split()[1:5] == ['1', '40x50', 'uint8', 'jbig']
    assert rows[1].endswith('not decodable: Compression=9 is not supported; '
                            'bitspersample=1 byteorder=< chunks=12 predictor=1 fillorder=1')
    data = json.loads(vexlora('info', '--json', path).stdout)
    assert [(d['decodable'], d.get('reason')) for d in data] == [
        (True, None), (False, 'Compression=9 is not supported'), (True, None)]
    # every decodable page written, each other one reported
    out = tmp_path / 'out'
    result = vexlora('decode', path, '-o', out, '--format', 'npy')
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f'vexlora: {path}: page 1: Compression=9 is not supported']
    assert sorted(os.listdir(out)) == ['mixed-0.npy', 'mixed-2.npy']
    for page, image in decodable.items():
        numpy.testing.assert_array_equal(numpy.load(out / f'mixed-{page}.npy'), image)
    # one page, whatever the others hold
    result = vexlora('decode', path, '--page', '2', '-o', tmp_path / 'two.npy')
    assert result.returncode == 0, result.stderr
    numpy.testing.assert_array_equal(numpy.load(tmp_path / 'two.npy'), decodable[2])
    result = vexlora('decode', path, '--page', '1', '-o', tmp_path / 'one.npy')
    assert result.returncode == 1 and not (tmp_path / 'one.npy').exists()
    assert 'page 1: Compression=9 is not supported' in result.stderr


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


CZI_METADATA = ('<ImageDocument><Metadata><Scaling><Items>'
                '<Distance Id="X"><Value>1.25e-07</Value></Distance>'
                '<Distance Id="Y"><Value>1.25e-07</Value></Distance></Items></Scaling>'
                '<Information><Image><Dimensions><Channels><Channel Id="Channel:0" Name="DAPI"/>'
                '<Channel Id="Channel:1" Name="EGFP"/></Channels></Dimensions></Image>'
                '</Information></Metadata></ImageDocument>')


def _czi_slide(tmp_path, metadata=CZI_METADATA):
    """Two channels of two scenes; scene 0 has a stored pyramid layer,
    scene 1 none; a JPEG thumbnail and time stamps attached."""
    from support import czi
    rng = numpy.random.default_rng(2)
    blocks = []
    for c in range(2):
        tile = rng.integers(0, 4000, (32, 40), numpy.uint16)
        blocks += [dict(pixels=tile[::2, ::2], x=0, y=0, size=(40, 32), pyramid=1,
                        dims={'S': 0, 'C': c}),
                   dict(pixels=tile, x=0, y=0, m=0, dims={'S': 0, 'C': c}),
                   dict(pixels=tile + 1, x=900, y=50, m=0, dims={'S': 1, 'C': c})]
    from PIL import Image
    import io
    jpeg = io.BytesIO()
    Image.fromarray(numpy.zeros((8, 8, 3), numpy.uint8)).save(jpeg, format='JPEG')
    path = tmp_path / 'slide.czi'
    path.write_bytes(czi.write(blocks, metadata=metadata, attachments=[
        ('Thumbnail', 'JPG', jpeg.getvalue()), ('TimeStamps', 'CZTIMS', bytes(24))]))
    return path, len(jpeg.getvalue())


def test_info_of_a_czi_file(tmp_path):
    path, thumbnail = _czi_slide(tmp_path)
    result = vexlora('info', path)
    assert result.returncode == 0, result.stderr
    header, line = result.stdout.splitlines()
    assert line.split()[2:6] == ['2x32x40', 'uint16', 'none', 'minisblack']
    for detail in ('levels=S0:0,1;S1:0', f'attachments=Thumbnail:JPG:{thumbnail},'
                   'TimeStamps:CZTIMS:24', 'scaling=X:0.125um,Y:0.125um', 'channels=DAPI,EGFP'):
        assert f' {detail} ' in f' {line} ', line
    info = json.loads(vexlora('info', '--json', path).stdout)[0]
    assert info['levels'] == {'0': {'0': 1, '1': 2}, '1': {'0': 1}}
    assert info['attachments'] == [
        {'name': 'Thumbnail', 'content_type': 'JPG', 'size': thumbnail},
        {'name': 'TimeStamps', 'content_type': 'CZTIMS', 'size': 24}]
    assert info['scaling'] == {'X': 0.125, 'Y': 0.125} and info['channels'] == ['DAPI', 'EGFP']
    # metadata that cannot be parsed is told, and the rest still listed
    path, _ = _czi_slide(tmp_path, metadata='<ImageDocument><Metadata>')
    info = iminfo(path)[0]
    assert 'not well-formed' in info['metadata_error'] and 'scaling' not in info
    assert info['levels'] == {0: {0: 1, 1: 2}, 1: {0: 1}} and len(info['attachments']) == 2
    result = vexlora('info', path)
    assert result.returncode == 0 and 'metadata_error=' in result.stdout


def _czi_of(image):
    """A CZI file of one plane holding `image` (RGB samples stored BGR)."""
    from support import czi
    stored = image[..., ::-1] if image.ndim == 3 else image
    return czi.write([dict(pixels=stored, x=-7, y=3, m=0)])


@pytest.mark.parametrize('image', [
    sample_image((20, 30), 'uint8'), sample_image((20, 30), 'uint16'),
    sample_image((20, 30, 3), 'uint8'), sample_image((20, 30, 3), 'uint16'),
    sample_image((20, 30), 'float32')], ids=['gray8', 'gray16', 'bgr24', 'bgr48', 'float'])
def test_decode_czi_writes_what_a_tiff_of_its_plane_gives(tmp_path, image):
    (tmp_path / 'czi').mkdir()
    (tmp_path / 'czi' / 'x.czi').write_bytes(_czi_of(image))
    (tmp_path / 'tif').mkdir()
    imwrite(tmp_path / 'tif' / 'x.tif', image)
    for kind in ('czi', 'tif'):
        result = vexlora('decode', tmp_path / kind / f'x.{kind}', '-o', tmp_path / f'out-{kind}')
        assert result.returncode == 0, result.stderr
    made = sorted(os.listdir(tmp_path / 'out-czi'))
    assert made == sorted(os.listdir(tmp_path / 'out-tif')) and len(made) == 1
    # the same bytes: the plane in RGB order, PNG for integers, TIFF for floats
    assert (tmp_path / 'out-czi' / made[0]).read_bytes() == \
        (tmp_path / 'out-tif' / made[0]).read_bytes()


def test_decode_czi_planes(tmp_path):
    path, _ = _czi_slide(tmp_path)
    planes = imread(path)  # scene 0: C, Y, X
    result = vexlora('decode', path, '-o', tmp_path / 'out')
    assert result.returncode == 0, result.stderr
    assert os.listdir(tmp_path / 'out') == ['slide.tif']  # a page per plane
    pages = [imread(tmp_path / 'out' / 'slide.tif', page=k) for k in range(2)]
    numpy.testing.assert_array_equal(numpy.stack(pages), planes)
    assert len(iminfo(tmp_path / 'out' / 'slide.tif')) == 2
    result = vexlora('decode', path, '-o', tmp_path / 'slide.npy')
    assert result.returncode == 0, result.stderr
    numpy.testing.assert_array_equal(numpy.load(tmp_path / 'slide.npy'), planes)
    result = vexlora('decode', path, '--format', 'png', '-o', tmp_path / 'png')
    assert result.returncode == 1 and '(2,) planes (axes C) do not fit one PNG' in result.stderr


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


# --- outputs: never an input, never an existing file unasked, whole or not at all -----
# These run the command line in-process (main(argv)): the cases are many and each
# checks the whole folder before and after.


def cli(*args):
    from vexlora.__main__ import main
    return main([str(a) for a in args])


def snapshot(folder):
    """Every file under `folder` (hidden ones too) with its bytes."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob('*'))
            if p.is_file() and not p.is_symlink()}


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """Inputs in.tif, grey.tif, b/in.tif, in.npy; a previous output old/in.png; a
    plain file 'afile'; link.png a symbolic and hard.png a hard link to in.tif."""
    from vexlora.io.tiffwrite import write_tiff
    monkeypatch.chdir(tmp_path)
    grey = sample_image((30, 40), 'uint8')
    write_tiff('in.tif', [grey])
    write_tiff('grey.tif', [grey[::-1]])
    (tmp_path / 'b').mkdir()
    write_tiff('b/in.tif', [grey[:, ::-1]])
    numpy.save('in.npy', grey)
    (tmp_path / 'old').mkdir()
    (tmp_path / 'old' / 'in.png').write_bytes(b'previous output')
    (tmp_path / 'afile').write_bytes(b'not a folder')
    os.symlink('in.tif', 'link.png')
    os.link('in.tif', 'hard.png')
    return tmp_path


USAGE, FAILED = 2, 1


@pytest.mark.parametrize('args,code,message', [
    # written over an input: by name, through -o ., a symbolic link, a hard link
    (('decode', 'in.tif', '-o', 'in.tif'), USAGE,
     'vexlora decode: error: in.tif: would write over the input file in.tif'),
    (('encode', 'grey.tif', '-o', '.', '--codec', 'g4'), USAGE,
     'vexlora encode: error: grey.tif: would write over the input file grey.tif'),
    (('decode', 'in.tif', '-o', 'link.png', '--overwrite'), USAGE,
     'vexlora decode: error: link.png: would write over the input file in.tif'),
    (('decode', 'in.tif', '-o', 'hard.png', '--overwrite'), USAGE,
     'vexlora decode: error: hard.png: would write over the input file in.tif'),
    (('encode', 'in.npy', 'in.tif', '-o', 'b', '--codec', 'pixarlog', '--overwrite'), USAGE,
     'vexlora encode: error: b/in.tif: the output of both in.npy and in.tif'),
    # two outputs with one name
    (('decode', 'in.tif', 'b/in.tif', '-o', 'out/'), USAGE,
     'vexlora decode: error: out/in.png: the output of both in.tif and b/in.tif'),
    # -o against --format, --codec and the number of inputs
    (('decode', 'in.tif', '-o', 'in.tif', '--format', 'png'), USAGE,
     'vexlora decode: error: -o in.tif: the extension .tif contradicts --format png'),
    (('decode', 'in.tif', '-o', 'picture.jpg'), USAGE,
     "vexlora decode: error: -o picture.jpg: unknown extension '.jpg': use .png, .tif, "
     '.tiff, .npy, or end a folder name with /'),
    (('decode', 'in.tif', '-o', 'afile'), USAGE,
     'vexlora decode: error: -o afile: no extension: use .png, .tif, .tiff, .npy, or end '
     'a folder name with /'),
    (('encode', 'in.tif', '-o', 'picture.jpg', '--codec', 'g4'), USAGE,
     "vexlora encode: error: -o picture.jpg: unknown extension '.jpg': use .j2c, .j2k, "
     '.tif, .tiff, or end a folder name with /'),
    (('encode', 'in.tif', '-o', 'x.tif', '--codec', 'htj2k'), USAGE,
     'vexlora encode: error: -o x.tif: the extension .tif contradicts --codec htj2k'),
    (('decode', 'in.tif', 'grey.tif', '-o', 'x.png'), USAGE,
     'vexlora decode: error: -o x.png: a file name takes one input file, not 2'),
    (('encode', 'in.tif', 'grey.tif', '-o', 'x.j2c', '--codec', 'htj2k'), USAGE,
     'vexlora encode: error: -o x.j2c: a file name takes one input file, not 2'),
    # outputs that exist, are no regular files or have no folder
    (('decode', 'in.tif', '-o', 'old'), FAILED,
     'vexlora: old/in.png: File exists (--overwrite replaces it)'),
    (('decode', 'in.tif', 'grey.tif', '-o', 'old/'), FAILED,
     'vexlora: old/in.png: File exists (--overwrite replaces it)'),
    (('encode', 'in.npy', '-o', '.', '--codec', 'g4'), FAILED,
     'vexlora: in.tif: File exists (--overwrite replaces it)'),
    (('decode', 'in.tif', '-o', 'old/in.png', '--format', 'png'), FAILED,
     'vexlora: old/in.png: File exists (--overwrite replaces it)'),
    (('decode', 'in.tif', '-o', 'nodir/x.png'), FAILED,
     'vexlora: nodir/x.png: No such file or directory'),
    (('decode', 'in.tif', '-o', 'afile/sub.png'), FAILED,
     'vexlora: afile/sub.png: Not a directory'),
    (('decode', 'in.tif', '-o', 'afile/sub'), FAILED,
     'vexlora: afile/sub: Not a directory'),
    (('encode', 'in.tif', '-o', 'afile/', '--codec', 'g4'), FAILED,
     'vexlora: afile: Not a directory'),
    (('decode', 'in.tif', '-o', '/dev/full', '--overwrite'), FAILED,
     'vexlora: /dev/full: not a regular file'),
    (('encode', 'in.tif', '-o', '/dev/full', '--codec', 'g4'), FAILED,
     'vexlora: /dev/full: not a regular file'),
])
def test_outputs_refused_before_anything_is_written(tree, capsys, args, code, message):
    if '/dev/full' in args and not os.path.exists('/dev/full'):
        pytest.skip('no /dev/full')
    before = snapshot(tree)
    assert cli(*args) == code
    captured = capsys.readouterr()
    assert captured.err.splitlines() == [message] and captured.out == ''
    assert snapshot(tree) == before  # inputs and previous outputs as they were, no temporary
    assert not (tree / 'out').exists()


def test_overwrite_replaces_only_when_asked(tree, capsys):
    from PIL import Image
    assert cli('decode', 'in.tif', 'grey.tif', '-o', 'old', '--overwrite') == 0
    assert capsys.readouterr().err == ''
    with Image.open(tree / 'old' / 'in.png') as im:
        numpy.testing.assert_array_equal(numpy.asarray(im), imread(tree / 'in.tif'))
    assert sorted(os.listdir(tree / 'old')) == ['grey.png', 'in.png']
    # a new output file is made with the umask's permissions, not a temporary's 0600
    assert os.stat(tree / 'old' / 'grey.png').st_mode & 0o644 == 0o644
    assert cli('encode', 'in.npy', '-o', '.', '--codec', 'pixarlog', '--overwrite') == 0
    assert iminfo(tree / 'in.tif')[0]['compression'] == 'pixarlog'


def test_bad_inputs_reported_the_others_written(tree, capsys):
    (tree / 'bad.tif').write_bytes(b'II*\0\xff\xff\xff\x00')
    assert cli('decode', 'bad.tif', 'in.tif', 'missing.tif', 'grey.tif', '-o', 'out') == 1
    errors = capsys.readouterr().err.splitlines()
    assert len(errors) == 2
    assert errors[0].startswith('vexlora: bad.tif: ')
    assert errors[1] == 'vexlora: missing.tif: no such file'
    assert sorted(os.listdir(tree / 'out')) == ['grey.png', 'in.png']


class _FailingFile:
    """A file object whose writes stop after `limit` bytes with `exc`."""

    def __init__(self, fh, exc, limit=100):
        self.fh, self.exc, self.left = fh, exc, limit

    def write(self, data):
        if len(data) > self.left:
            self.fh.write(bytes(data)[:self.left])
            self.fh.flush()
            raise self.exc
        self.left -= len(data)
        return self.fh.write(data)

    def __getattr__(self, name):
        return getattr(self.fh, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.fh.__exit__(*exc)


@pytest.mark.parametrize('exc,code,message', [
    (OSError(28, 'No space left on device'), 1,
     ['vexlora: old/in.png: No space left on device']),
    (KeyboardInterrupt(), 130, []),
])
def test_write_failing_part_way_keeps_previous_output(tree, capsys, monkeypatch, exc, code,
                                                      message):
    from vexlora.io import tiffwrite
    fdopen = os.fdopen
    monkeypatch.setattr(tiffwrite.os, 'fdopen',
                        lambda *a, **k: _FailingFile(fdopen(*a, **k), exc))
    before = snapshot(tree)
    assert cli('decode', 'in.tif', '-o', 'old', '--overwrite') == code
    assert capsys.readouterr().err.splitlines() == message
    assert snapshot(tree) == before


def test_write_tiff_to_a_path(tree, monkeypatch):
    from vexlora.io.tiffwrite import write_tiff
    image = sample_image((8, 8), 'uint16')
    write_tiff(tree / 'new.tif', [image])
    numpy.testing.assert_array_equal(imread(tree / 'new.tif'), image)
    before = snapshot(tree)
    with pytest.raises(FileExistsError) as info:
        write_tiff(tree / 'new.tif', [image[::-1]])
    assert info.value.filename == str(tree / 'new.tif')
    # an image the writer refuses after the first page was written: nothing changes
    with pytest.raises(ValueError, match='cannot be written'):
        write_tiff(tree / 'new.tif', [image, image.astype(numpy.complex64)], overwrite=True)
    with pytest.raises(OSError, match='not a regular file'):
        write_tiff('/dev/full', [image], overwrite=True)
    with pytest.raises(FileNotFoundError) as info:
        write_tiff(tree / 'nodir' / 'x.tif', [image])
    assert info.value.filename == str(tree / 'nodir' / 'x.tif')
    assert snapshot(tree) == before
    write_tiff(tree / 'new.tif', [image[::-1]], overwrite=True)
    numpy.testing.assert_array_equal(imread(tree / 'new.tif'), image[::-1])
