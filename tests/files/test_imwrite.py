"""imwrite: what it writes reads back exactly with imread and with the
reference readers (libtiff, tiffinfo, Pillow; ojph_expand and opj_decompress
for HTJ2K), and a path is written whole or not at all."""

import io
import os
import shutil
import subprocess

import numpy
import pytest

from support import htj2k as htj2k_support, tiff as tiff_support

from test_imread import sample_image, text_page
from vexlora import imread, imwrite, iminfo

lib = tiff_support.libtiff()

LAYOUTS = {
    'strips': dict(rowsperstrip=8),
    'one-strip': dict(rowsperstrip=1000),
    'tiles': dict(tile=(16, 32)),
    'planar-strips': dict(planar=True, rowsperstrip=7),
    'planar-tiles': dict(planar=True, tile=(32, 16)),
}

# codec, dtype, samples, predictor
SAMPLE_CASES = [
    ('none', 'uint8', 3, None),
    ('none', 'int16', 1, None),
    ('none', 'uint64', 2, None),
    ('none', 'float16', 1, None),
    ('deflate', 'uint16', 3, 2),
    ('deflate', 'int8', 1, None),
    ('deflate', 'float32', 4, 3),
    ('deflate', 'uint32', 1, 2),
    ('zstd', 'int32', 3, 2),
    ('zstd', 'float64', 1, 3),
    ('zstd', 'int64', 1, 2),
    ('zstd', 'uint8', 1, None),
    ('pixarlog', 'uint8', 3, None),
    ('lzw', 'uint8', 3, 2),
    ('lzw', 'uint16', 1, 2),
    ('lzw', 'int32', 2, 2),
    ('lzw', 'uint64', 1, 2),
    ('lzw', 'float16', 1, 3),
    ('lzw', 'float32', 3, 3),
    ('lzw', 'float64', 1, 3),
    ('lzw', 'int8', 1, None),
    ('packbits', 'uint8', 1, None),
    ('packbits', 'uint16', 3, None),
    ('packbits', 'float32', 1, None),
]

TIFFINFO = shutil.which('tiffinfo')


def tiffinfo_ok(path):
    if TIFFINFO:
        check = subprocess.run([TIFFINFO, '-D', str(path)], capture_output=True, text=True)
        assert check.returncode == 0 and 'error' not in check.stderr.lower(), check.stderr


@pytest.mark.parametrize('layout', LAYOUTS)
@pytest.mark.parametrize('codec, dtype, samples, predictor', SAMPLE_CASES)
def test_samples_read_back_exactly(tmp_path, codec, dtype, samples, predictor, layout):
    if codec == 'pixarlog' and 'tile' in LAYOUTS[layout]:
        pytest.skip('PixarLog is written in strips')
    shape = (45, 70) if samples == 1 else (45, 70, samples)
    image = sample_image(shape, dtype)
    path = tmp_path / 'x.tif'
    imwrite(path, image, codec=codec, predictor=predictor, numthreads=2, **LAYOUTS[layout])
    info = iminfo(path)[0]
    assert info['compression'] == codec
    numpy.testing.assert_array_equal(imread(path), image)
    planar = LAYOUTS[layout].get('planar', False) and samples > 1
    if codec == 'pixarlog' and (samples == 1 or planar) and tiff_support.version() < (4, 7, 2):
        pytest.skip('libtiff before 4.7.2 misreads PixarLog strips of one sample')
    pixarlogfmt = 0 if codec == 'pixarlog' else -1
    numpy.testing.assert_array_equal(
        lib.read(path, shape, dtype, planar=planar, pixarlogfmt=pixarlogfmt), image)
    tiffinfo_ok(path)


@pytest.mark.parametrize('layout', ['strips', 'one-strip', 'tiles'])
@pytest.mark.parametrize('codec', ['none', 'deflate', 'zstd', 'lzw', 'packbits', 'ccittrle',
                                   'ccittfax3', 'ccittfax4'])
def test_bilevel_reads_back_exactly(tmp_path, codec, layout):
    page = text_page(70, 90)
    path = tmp_path / 'x.tif'
    imwrite(path, page if codec.startswith('ccitt') else page.astype(bool), codec=codec,
            **LAYOUTS[layout])
    assert iminfo(path)[0]['photometric'] == 'miniswhite'
    numpy.testing.assert_array_equal(imread(path), page)
    numpy.testing.assert_array_equal(lib.read(path, page.shape, 'uint8', bilevel=True), page)
    tiffinfo_ok(path)


# Pillow decodes these through libtiff or its own readers
PILLOW_CASES = [
    ('none', 'uint8', 3), ('none', 'uint16', 1), ('none', 'float32', 1),
    ('deflate', 'uint8', 1), ('deflate', 'uint8', 3), ('zstd', 'uint8', 1),
    ('lzw', 'uint8', 3), ('lzw', 'uint16', 1), ('packbits', 'uint8', 1), ('packbits', 'uint8', 3),
]


@pytest.mark.parametrize('layout', ['strips', 'tiles'])
@pytest.mark.parametrize('codec, dtype, samples', PILLOW_CASES)
def test_pillow_reads(tmp_path, codec, dtype, samples, layout):
    from PIL import Image, features
    if codec == 'zstd' and not features.check('libtiff'):
        pytest.skip('Pillow without libtiff')
    shape = (45, 70) if samples == 1 else (45, 70, samples)
    image = sample_image(shape, dtype)
    path = tmp_path / 'x.tif'
    imwrite(path, image, codec=codec, **LAYOUTS[layout])
    with Image.open(path) as im:
        numpy.testing.assert_array_equal(numpy.asarray(im), image)


@pytest.mark.parametrize('codec', ['ccittrle', 'ccittfax3', 'ccittfax4'])
def test_pillow_reads_fax(tmp_path, codec):
    from PIL import Image
    page = text_page(70, 90)
    path = tmp_path / 'x.tif'
    imwrite(path, page, codec=codec, rowsperstrip=16)
    with Image.open(path) as im:
        numpy.testing.assert_array_equal(numpy.asarray(im), page == 0)  # True is white


def stored_segments(data):
    """The stored bytes of the strips or tiles of the first page of a TIFF file."""
    from vexlora._engine import tiff_directories
    entries = tiff_directories(data)[2][0][1]

    def values(*tags):
        entry = entries[numpy.isin(entries['tag'], tags)][0]
        dtype = {3: '<u2', 4: '<u4', 16: '<u8'}[int(entry['type'])]
        if entry['inline']:
            return numpy.frombuffer(bytes(entry['value']), dtype)[:entry['count']]
        return numpy.frombuffer(data, dtype, int(entry['count']), int(entry['offset']))
    return [data[o:o + n] for o, n in zip(values(273, 324), values(279, 325))]


def lzw_image(kind, shape, dtype):
    rng = numpy.random.default_rng(5)
    if kind == 'smooth':
        return sample_image(shape, dtype)
    if kind == 'noise':  # incompressible: the table fills at once
        return rng.integers(0, 256, shape, numpy.uint8).view(dtype).reshape(shape)
    if kind == 'runs-then-noise':  # the ratio falls: the ratio check clears the table
        image = rng.integers(0, 256, shape, numpy.uint8)
        image[:shape[0] // 2] = 0
        return image
    if kind == 'few':  # 2 bits of noise: the table fills and is cleared, often
        return rng.integers(0, 4, shape, numpy.uint8).astype(dtype)
    return numpy.zeros(shape, dtype)  # runs: codes of 12 bits soon


# kind, shape, dtype, predictor, layout
LZW_CASES = [
    ('smooth', (1, 1), 'uint8', 1, dict()),  # one byte
    ('smooth', (1, 2), 'uint16', 2, dict()),  # one strip of one row
    ('smooth', (64, 50, 3), 'uint8', 2, dict(rowsperstrip=16)),
    ('smooth', (40, 33, 2), 'uint16', 2, dict(tile=(16, 32))),
    ('smooth', (30, 40, 3), 'float32', 3, dict(rowsperstrip=7, planar=True)),
    ('smooth', (20, 30), 'float64', 3, dict(tile=(16, 16))),
    ('noise', (256, 256), 'uint8', 1, dict(rowsperstrip=256)),
    ('few', (512, 512), 'uint8', 1, dict(rowsperstrip=512)),
    ('runs-then-noise', (400, 500), 'uint8', 1, dict(rowsperstrip=400)),
    ('zeros', (512, 700), 'uint8', 1, dict(rowsperstrip=512)),
]


@pytest.mark.parametrize('kind, shape, dtype, predictor, layout', LZW_CASES)
def test_lzw_as_libtiff_writes_it(tmp_path, kind, shape, dtype, predictor, layout):
    # the codes are libtiff's: every strip or tile is libtiff's byte for byte,
    # and libtiff and imread read it back
    image = lzw_image(kind, shape, dtype)
    ours, theirs = tmp_path / 'ours.tif', tmp_path / 'libtiff.tif'
    imwrite(ours, image, codec='lzw', predictor=predictor, **layout)
    planar = layout.get('planar', False)
    tile = layout.get('tile')
    lib.write(theirs, image, compression=5, predictor=predictor, planar=planar,
              rowsperstrip=layout.get('rowsperstrip', 1),
              tile=None if tile is None else tile[::-1])  # libtiff's (width, length)
    assert stored_segments(ours.read_bytes()) == stored_segments(theirs.read_bytes())
    numpy.testing.assert_array_equal(lib.read(ours, shape, dtype, planar=planar), image)
    numpy.testing.assert_array_equal(imread(ours), image)
    tiffinfo_ok(ours)


def test_pixarlog_16_bit_and_float_read_like_libtiff(tmp_path):
    for dtype, fmt in (('uint16', 4), ('float32', 5)):
        image = sample_image((30, 40, 3), dtype)
        path = tmp_path / f'{dtype}.tif'
        imwrite(path, image, codec='pixarlog', rowsperstrip=7)
        numpy.testing.assert_array_equal(
            imread(path), lib.read(path, image.shape, dtype, pixarlogfmt=fmt))


def test_pages_from_a_list_and_from_an_array(tmp_path):
    pages = [sample_image((20, 30), 'uint16'), sample_image((10, 12, 3), 'uint8'),
             text_page(33, 40).astype(bool)]
    path = tmp_path / 'list.tif'
    imwrite(path, pages, codec='deflate')
    assert len(iminfo(path)) == 3
    for number, page in enumerate(pages):
        numpy.testing.assert_array_equal(imread(path, page=number), page)
    stack = sample_image((4, 20, 30), 'float32')
    path = tmp_path / 'stack.tif'
    imwrite(path, stack, pages=True, codec='zstd', predictor=3)
    assert [info['shape'] for info in iminfo(path)] == [(20, 30)] * 4
    for number in range(4):
        numpy.testing.assert_array_equal(imread(path, page=number), stack[number])
        numpy.testing.assert_array_equal(
            lib.read(path, (20, 30), 'float32', page=number), stack[number])
    imwrite(tmp_path / 'one.tif', stack)  # without pages=True: one page of 30 samples
    assert iminfo(tmp_path / 'one.tif')[0]['shape'] == (4, 20, 30)


@pytest.mark.parametrize('bigtiff, mark', [(None, b'II*\0'), (False, b'II*\0'),
                                           (True, b'II+\0')])
def test_bigtiff(tmp_path, bigtiff, mark):
    image = sample_image((40, 50, 3), 'uint16')
    path = tmp_path / 'x.tif'
    imwrite(path, [image, image[::2]], codec='deflate', tile=(16, 16), bigtiff=bigtiff)
    assert path.read_bytes()[:4] == mark
    numpy.testing.assert_array_equal(imread(path, page=1), image[::2])
    numpy.testing.assert_array_equal(lib.read(path, image.shape, 'uint16'), image)
    tiffinfo_ok(path)


def test_bigtiff_chosen_by_size(monkeypatch):
    from vexlora.io import write
    monkeypatch.setattr(write, 'CLASSIC_LIMIT', 1000)
    out = io.BytesIO()
    imwrite(out, numpy.zeros((10, 101), numpy.uint8))
    assert out.getvalue()[:4] == b'II+\0'
    out = io.BytesIO()
    imwrite(out, numpy.zeros((10, 100), numpy.uint8))
    assert out.getvalue()[:4] == b'II*\0'


@pytest.mark.parametrize('codec, layout', [('zstd', dict(rowsperstrip=5)),
                                           ('deflate', dict(tile=(32, 48))),
                                           ('lzw', dict(rowsperstrip=3, planar=True))])
def test_threads_change_nothing(codec, layout):
    image = sample_image((300, 200, 3), 'uint16')
    outputs = []
    for numthreads in (1, 2, 0, None):
        out = io.BytesIO()
        imwrite(out, [image, image[:100]], codec=codec, predictor=2, numthreads=numthreads,
                **layout)
        outputs.append(out.getvalue())
    assert all(o == outputs[0] for o in outputs)


def test_file_object_written_from_its_position():
    image = sample_image((20, 30), 'uint8')
    out = io.BytesIO()
    out.write(b'head')
    imwrite(out, image, codec='deflate')
    numpy.testing.assert_array_equal(imread(out.getvalue()[4:]), image)


def test_existing_file_refused_and_overwritten(tmp_path):
    path = tmp_path / 'x.tif'
    path.write_bytes(b'old')
    with pytest.raises(FileExistsError) as error:
        imwrite(path, numpy.zeros((4, 4), numpy.uint8))
    assert error.value.filename == str(path)
    assert path.read_bytes() == b'old'
    imwrite(path, numpy.ones((4, 4), numpy.uint8), overwrite=True)
    numpy.testing.assert_array_equal(imread(path), numpy.ones((4, 4), numpy.uint8))
    assert sorted(os.listdir(tmp_path)) == ['x.tif']


@pytest.mark.parametrize('existing', [False, True])
def test_failure_part_way_leaves_no_file(tmp_path, monkeypatch, existing):
    # the engine fails on the second page, after the header and the first
    # page are written
    from vexlora import _engine
    encode, calls = _engine.encode_segments, []

    def failing(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            raise MemoryError('no memory for the second page')
        return encode(*args, **kwargs)

    monkeypatch.setattr(_engine, 'encode_segments', failing)
    path = tmp_path / 'x.tif'
    if existing:
        path.write_bytes(b'old')
    pages = [numpy.zeros((4, 4), numpy.uint8)] * 2
    with pytest.raises(MemoryError):
        imwrite(path, pages, codec='deflate', overwrite=True, numthreads=1)
    assert len(calls) == 2
    assert sorted(os.listdir(tmp_path)) == (['x.tif'] if existing else [])
    if existing:
        assert path.read_bytes() == b'old'


@pytest.mark.parametrize('kwargs, message', [
    (dict(codec='jpeg'), "codec='jpeg' not in"),
    (dict(codec='lzw', level=5), "level=5 does not apply to codec='lzw'"),
    (dict(codec='packbits', predictor=2), 'predictor=2 does not apply'),
    (dict(codec='deflate', level=13), "level=13 not in 0 to 12 for codec='deflate'"),
    (dict(codec='zstd', level=23), "level=23 not in 0 to 22 for codec='zstd'"),
    (dict(codec='pixarlog', predictor=2), 'predictor=2 does not apply'),
    (dict(predictor=2), "predictor=2 does not apply to codec='none'"),
    (dict(codec='zstd', predictor=3), 'predictor=3 is for floating-point samples'),
    (dict(predictor=4), 'predictor=4 not in'),
    (dict(codec='ccittfax4'), 'takes the sample values 0 and 1, not 255'),
    (dict(tile=(16, 20)), 'multiples of 16'),
    (dict(tile=(16, 16), rowsperstrip=4), 'exclude each other'),
    (dict(codec='pixarlog', tile=(16, 16)), 'PixarLog is written in strips only'),
    (dict(rowsperstrip=0), 'rowsperstrip=0 < 1'),
    (dict(numthreads=-1), 'numthreads=-1 < 0'),
    (dict(photometric='purple'), "photometric='purple' not in"),
    (dict(pages=True), 'pages=True needs a 3-D or 4-D array'),
])
def test_bad_arguments_touch_nothing(tmp_path, kwargs, message):
    image = numpy.full((20, 20), 255, numpy.uint8)
    with pytest.raises(ValueError, match=message):
        imwrite(tmp_path / 'x.tif', image, **kwargs)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize('name, data, kwargs, message', [
    ('x.png', numpy.zeros((4, 4), numpy.uint8), {}, 'cannot tell the format'),
    ('x.tif', numpy.zeros((4, 4), numpy.complex64), {}, 'cannot be written'),
    ('x.tif', numpy.zeros((4, 4), numpy.uint16), dict(codec='htj2k'),
     'writes .jph, .j2c or .j2k files'),
    ('x.j2c', numpy.zeros((4, 4), numpy.uint8), dict(codec='zstd'), 'HTJ2K only'),
    ('x.jph', numpy.zeros((4, 4), numpy.uint8), dict(rowsperstrip=4), 'TIFF files only'),
    ('x.jph', [numpy.zeros((4, 4), numpy.uint8)] * 2, {}, 'one image'),
])
def test_bad_formats(tmp_path, name, data, kwargs, message):
    with pytest.raises(ValueError, match=message):
        imwrite(tmp_path / name, data, **kwargs)
    assert os.listdir(tmp_path) == []


HTJ2K_CASES = [((60, 50), 'uint8'), ((60, 50, 3), 'uint8'), ((40, 30), 'uint16'),
               ((40, 30), 'int16')]


@pytest.mark.skipif(not (htj2k_support.OJPH_EXPAND and htj2k_support.OPJ_DECOMPRESS),
                    reason='ojph_expand and opj_decompress needed')
@pytest.mark.parametrize('shape, dtype', HTJ2K_CASES)
@pytest.mark.parametrize('suffix', ['.jph', '.j2c', '.j2k'])
def test_htj2k_files(tmp_path, shape, dtype, suffix):
    pytest.importorskip('vexlora._wavelet')
    image = sample_image(shape, dtype)
    path = tmp_path / f'x{suffix}'
    imwrite(path, image, tile=(32, 32) if suffix == '.j2k' else None)
    numpy.testing.assert_array_equal(imread(path), image)
    data = path.read_bytes()
    if suffix == '.jph':
        assert data[4:8] == b'jP  ' and data[20:24] == b'jph '
        boxes = {box['type'] for box in iminfo(path)[0].get('boxes', [])}
        assert not boxes or {'ihdr', 'colr'} <= boxes
    planes = htj2k_support.as_planes(image, False)
    numpy.testing.assert_array_equal(reference_decode(path, image, 'ojph'), planes)
    numpy.testing.assert_array_equal(reference_decode(path, image, 'opj'), planes)


def reference_decode(path, image, tool):
    """The file decoded by ojph_expand or opj_decompress, given as it is
    (a JPH file as a JPH file), as (samples, height, width) planes."""
    samples = 1 if image.ndim == 2 else image.shape[2]
    signed = image.dtype.kind == 'i'
    bits = image.dtype.itemsize * 8
    out = path.with_name(f'{tool}-out')
    if tool == 'opj':
        htj2k_support.run(htj2k_support.OPJ_DECOMPRESS, '-quiet', '-i', path,
                          '-o', out.with_suffix('.rawl'))
        return htj2k_support.read_planes(out.with_suffix('.rawl'),
                                         (samples, *image.shape[:2]), bits, signed)
    if samples == 1:
        htj2k_support.run(htj2k_support.OJPH_EXPAND, '-i', path, '-o', out.with_suffix('.raw'))
        return htj2k_support.read_raw(out.with_suffix('.raw'), image.shape, bits,
                                      signed)[numpy.newaxis]
    htj2k_support.run(htj2k_support.OJPH_EXPAND, '-i', path, '-o', out.with_suffix('.tif'))
    return numpy.moveaxis(htj2k_support.read_tiff(out.with_suffix('.tif')), -1, 0)


def test_htj2k_level_and_file_objects():
    pytest.importorskip('vexlora._wavelet')
    image = sample_image((64, 64), 'uint8')
    exact, lossy, jph = io.BytesIO(), io.BytesIO(), io.BytesIO()
    imwrite(exact, image, codec='htj2k')
    imwrite(lossy, image, codec='htj2k', level=50)
    imwrite(jph, image, codec='jph')
    assert exact.getvalue()[:4] == b'\xff\x4f\xff\x51' and jph.getvalue()[4:8] == b'jP  '
    assert len(lossy.getvalue()) < len(exact.getvalue())
    numpy.testing.assert_array_equal(imread(jph.getvalue()), image)
    assert numpy.abs(imread(lossy.getvalue()).astype(int) - image).max() > 0
