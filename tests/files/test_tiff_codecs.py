"""JPEG, LZMA, WebP and LERC pages against libtiff's own decoding of the same files."""

import struct
import subprocess

import numpy
import pytest

from support import tiff as tiff_support
from vexlora import iminfo, imread

lib = tiff_support.libtiff()

JPEG, LZMA, WEBP, LERC = 7, 34925, 50001, 34887


def sample_image(shape, dtype, seed=0):
    """Smooth gradients with noise: work for the codecs, and subsampling
    that shows."""
    rng = numpy.random.default_rng(seed)
    height, width = shape[:2]
    y, x = numpy.mgrid[0:height, 0:width]
    base = (numpy.sin(x / 7.0) + numpy.cos(y / 5.0) + 2) / 4
    if len(shape) == 3:
        base = base[..., None] * numpy.linspace(0.3, 1, shape[2])[::-1]
    base = base + rng.random(shape) * 0.1
    dtype = numpy.dtype(dtype)
    if dtype.kind == 'f':
        return (base * 3 - 1).astype(dtype)
    return (base * 0.9 * numpy.iinfo(dtype).max).astype(dtype)


def array_tags(data):
    """{tag: (struct format, slice of data)} of the first page of a
    little-endian classic TIFF whose values are SHORT or LONG arrays held
    outside their entries."""
    ifd = struct.unpack('<I', data[4:8])[0]
    entries = {}
    for i in range(struct.unpack('<H', data[ifd:ifd + 2])[0]):
        tag, kind, n, where = struct.unpack('<HHII', data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        if kind not in (3, 4):
            continue
        fmt = f'<{n}' + {3: 'H', 4: 'I'}[kind]
        if struct.calcsize(fmt) > 4:
            entries[tag] = (fmt, slice(where, where + struct.calcsize(fmt)))
    return entries


def rename_tag(data, tag, new):
    """The file with the first page's entry of `tag` renumbered `new` (a tag
    no reader knows), so that the tag reads as absent."""
    data = bytearray(data)
    ifd = struct.unpack('<I', data[4:8])[0]
    for i in range(struct.unpack('<H', data[ifd:ifd + 2])[0]):
        at = ifd + 2 + 12 * i
        if struct.unpack('<H', data[at:at + 2])[0] == tag:
            data[at:at + 2] = struct.pack('<H', new)
            return bytes(data)
    raise AssertionError(f'no tag {tag}')


LAYOUTS = {
    'strips': dict(rowsperstrip=16),
    'one-strip': dict(),
    'tiles': dict(tile=(32, 48)),
    'planar-strips': dict(planar=True, rowsperstrip=16),
    'planar-tiles': dict(planar=True, tile=(16, 32)),
    # (YCbCr JPEG strips hold whole rows of 16 x 16 blocks)
    'big-endian': dict(mode='wb', rowsperstrip=16),
}

# compression, image shape, dtype, photometric (None: the writer's default),
# predictor, layouts; lossless codecs must also give the image back.
CASES = [
    (JPEG, (70, 93), 'uint8', None, 1, list(LAYOUTS)),
    (JPEG, (70, 93, 3), 'uint8', None, 1, list(LAYOUTS)),
    # YCbCr, subsampled 2 x 2 by libtiff's writer: libjpeg upsamples and
    # converts to RGB, as libtiff's JPEGCOLORMODE_RGB does
    (JPEG, (70, 93, 3), 'uint8', 6, 1, ['strips', 'one-strip', 'tiles', 'big-endian']),
    (JPEG, (70, 93, 4), 'uint8', 5, 1, ['strips', 'tiles']),  # CMYK
    (LZMA, (37, 45, 3), 'uint8', None, 1, list(LAYOUTS)),
    (LZMA, (37, 45, 3), 'uint16', None, 2, list(LAYOUTS)),
    (LZMA, (37, 45), 'float32', None, 3, ['strips', 'tiles', 'big-endian']),
    (WEBP, (70, 93, 3), 'uint8', None, 1, ['strips', 'one-strip', 'tiles']),
    (WEBP, (70, 93, 4), 'uint8', None, 1, ['strips', 'tiles']),
]
LOSSLESS = (LZMA,)


def skip_for_old_libtiff(what):
    """libtiff before 4.7.2 (Debian 12 has 4.5.0) is no reference for `what`."""
    import ctypes
    lib.lib.TIFFGetVersion.restype = ctypes.c_char_p
    version = lib.lib.TIFFGetVersion().decode().split('Version ')[1].split()[0]
    if tuple(map(int, version.split('.'))) < (4, 7, 2):
        pytest.skip(f'libtiff {version} is no reference for {what} (4.7.2 is)')


@pytest.mark.parametrize('compression,shape,dtype,photometric,predictor,layout', [
    (*case[:5], layout) for case in CASES for layout in case[5]])
def test_pages_like_libtiff(tmp_path, compression, shape, dtype, photometric, predictor,
                            layout):
    image = sample_image(shape, dtype)
    path = tmp_path / 'x.tif'
    kwargs = LAYOUTS[layout]
    if predictor == 3 and layout == 'big-endian':
        skip_for_old_libtiff('big-endian files with the floating point predictor')
    lib.write(path, image, compression=compression, predictor=predictor,
              photometric=photometric, **kwargs)
    reference = lib.read(path, image.shape, image.dtype, planar=kwargs.get('planar', False))
    result = imread(path, numthreads=2)
    assert result.dtype == image.dtype and result.shape == image.shape
    numpy.testing.assert_array_equal(result, reference)
    if compression in LOSSLESS:
        numpy.testing.assert_array_equal(result, image)
    else:  # lossy, but the image
        assert numpy.abs(result.astype(int) - image).mean() < 12


def test_jpeg_needs_its_tables(tmp_path):
    # libtiff writes the quantisation and Huffman tables once, in
    # JPEGTables, and strips that lack them: without the tag they fail
    image = sample_image((64, 64, 3), 'uint8')
    path = tmp_path / 'x.tif'
    lib.write(path, image, compression=JPEG, photometric=6, rowsperstrip=16)
    data = rename_tag(path.read_bytes(), 347, 65000)
    with pytest.raises(ValueError, match=r'^JPEG data: ') as failure:
        imread(data)
    assert failure.value.__notes__ == ['in strip 0 of page 0']
    bogus = rename_tag(path.read_bytes(), 347, 347)
    entries = bytearray(bogus)
    # tables that are not a tables-only stream
    ifd = struct.unpack('<I', entries[4:8])[0]
    for i in range(struct.unpack('<H', entries[ifd:ifd + 2])[0]):
        at = ifd + 2 + 12 * i
        tag, _, n, where = struct.unpack('<HHII', entries[at:at + 12])
        if tag == 347:
            entries[where:where + n] = b'\x55' * n
    with pytest.raises(ValueError, match=r'^JPEG data: '):
        imread(bytes(entries))


@pytest.mark.parametrize('compression,kwargs', [
    (JPEG, dict(photometric=6)), (JPEG, dict()), (LZMA, dict(predictor=2)), (WEBP, dict()),
    (LERC, dict())])
@pytest.mark.parametrize('damage', ['cut', 'garbage'])
@pytest.mark.parametrize('numthreads', [1, 3])
def test_damaged_strip_named(tmp_path, compression, kwargs, damage, numthreads):
    # strip 2 cut to a third of its bytes is short data (or, for WebP,
    # whose header says more, corrupt); garbage at its start is corrupt
    # data: both fail naming the strip, the lowest failing one on any
    # number of threads. (Garbage inside JPEG entropy data is no failure:
    # libjpeg warns and goes on, and libtiff with it.)
    image = sample_image((128, 96, 3), 'uint8')
    path = tmp_path / 'x.tif'
    lib.write(path, image, compression=compression, rowsperstrip=16, **kwargs)
    data = bytearray(path.read_bytes())
    fmt, at = array_tags(data)[279]
    counts = list(struct.unpack(fmt, data[at]))
    offsets = struct.unpack(*array_tags(data)[273][:1], data[array_tags(data)[273][1]])
    if damage == 'cut':
        counts[2] //= 3
        data[at] = struct.pack(fmt, *counts)
        expected = r'data ends after \d+ of 4608 bytes of the block|^WebP data: |^JPEG data: '
    else:
        data[offsets[2]:offsets[2] + 16] = bytes(range(16))
        data[offsets[5]:offsets[5] + counts[5]] = b'\xff' * counts[5]
        expected = r'^(JPEG|LZMA|WebP|LERC) data: |data ends after'
    with pytest.raises(ValueError, match=expected) as failure:
        imread(bytes(data), numthreads=numthreads)
    assert failure.value.__notes__ == ['in strip 2 of page 0']


def test_cut_lzma_strip_is_short_and_resilient_keeps_its_rows(tmp_path):
    image = sample_image((64, 32), 'uint8')
    path = tmp_path / 'x.tif'
    lib.write(path, image, compression=LZMA, rowsperstrip=64)
    data = bytearray(path.read_bytes())
    fmt = '<I'
    ifd = struct.unpack('<I', data[4:8])[0]
    for i in range(struct.unpack('<H', data[ifd:ifd + 2])[0]):
        at = ifd + 2 + 12 * i
        if struct.unpack('<H', data[at:at + 2])[0] == 279:
            count = struct.unpack(fmt, data[at + 8:at + 12])[0]
            data[at + 8:at + 12] = struct.pack(fmt, count - 40)
    with pytest.raises(ValueError, match=r'^lzma data ends after \d+ of 2048 bytes'):
        imread(bytes(data))
    result = imread(bytes(data), resilient=True)
    kept = (result == image).all(axis=1)
    assert kept[:8].all() and (result[-1, -16:] == 0).all()


@pytest.mark.parametrize('shape,kwargs,message', [
    ((8, 8, 3), dict(planar=True), r'^WebP data needs 3 or 4 chunky'),
    ((8, 8), dict(), r'^WebP data needs 3 or 4 chunky'),
])
def test_webp_layouts_refused(tmp_path, shape, kwargs, message):
    # libtiff writes these (but for the gray page), and cannot read them
    image = sample_image(shape, 'uint8')
    path = tmp_path / 'x.tif'
    try:
        lib.write(path, image, compression=WEBP, **kwargs)
    except AssertionError:
        pytest.skip('libtiff does not write this layout')
    with pytest.raises(ValueError, match=message):
        imread(path)


def test_jpeg_of_16_bit_samples_refused(tmp_path):
    image = sample_image((16, 16), 'uint16')
    path = tmp_path / 'x.tif'
    lib.write(path, image, compression=1)
    data = bytearray(path.read_bytes())
    ifd = struct.unpack('<I', data[4:8])[0]
    for i in range(struct.unpack('<H', data[ifd:ifd + 2])[0]):
        at = ifd + 2 + 12 * i
        if struct.unpack('<H', data[at:at + 2])[0] == 259:
            data[at + 8:at + 10] = struct.pack('<H', JPEG)
    with pytest.raises(ValueError, match=r'^JPEG data of BitsPerSample=16 and SampleFormat=1 '
                                         r'is not supported \(8-bit and 12-bit unsigned only\)$'):
        imread(bytes(data))


# --- LERC ------------------------------------------------------------------------

def lerc_file(path, image, options, *, big_endian=False, **layout):
    """`image` through libtiff's LERC encoder: an uncompressed page of
    `layout` copied by tiffcp -c lerc:OPTIONS (max_z_error, then s0, s1
    or s2 for no wrapper, Deflate or Zstandard), or with OPTIONS None
    written by libtiff with its defaults (0:s0; tiffcp garbles planar
    tiles, whatever the compression)."""
    if options is None:
        lib.write(path, image, compression=LERC, **layout)
        return
    plain = path.with_name('plain.tif')
    lib.write(plain, image, **layout)
    subprocess.run(['tiffcp', '-c', f'lerc:{options}', *(['-B'] if big_endian else []),
                    str(plain), str(path)], check=True)


STRIPS, TILES = dict(rowsperstrip=16), dict(tile=(16, 32))
# shape, dtype, tiffcp's options (max_z_error:wrapper), layout, what the
# image holds besides ('alpha': a last sample of 0 and 255, which libtiff
# stores as the mask of the others; 'nan': a block of NaN, stored as a mask)
LERC_CASES = [
    *(((37, 45), dtype, '0:s0', STRIPS, None)
      for dtype in ('uint8', 'int8', 'uint16', 'int16', 'uint32', 'int32', 'float32',
                    'float64')),
    ((37, 45, 3), 'uint16', '0:s1', STRIPS, None),
    ((37, 45, 3), 'uint16', '0:s2', TILES, None),
    ((37, 45), 'uint8', '0:s1', dict(), None),  # one strip
    ((37, 45, 3), 'int16', '3:s0', dict(planar=True, rowsperstrip=8), None),
    ((37, 45, 3), 'float32', '0.01:s2', dict(planar=True, rowsperstrip=16), None),
    ((37, 45, 3), 'float32', None, dict(planar=True, tile=(16, 16)), 'nan'),
    ((37, 45), 'float64', '0.5:s1', TILES, None),
    ((37, 45, 4), 'uint8', '0:s1', STRIPS, 'alpha'),
    ((37, 45, 2), 'uint8', '0:s0', TILES, 'alpha'),
    ((37, 45, 4), 'uint8', '0:s0', STRIPS, None),  # alpha of other values: a sample
    ((37, 45), 'float32', '0:s0', STRIPS, 'nan'),
    ((37, 45), 'float64', '0.25:s2', TILES, 'nan'),
    ((37, 45, 3), 'float32', '0:s1', STRIPS, 'nan'),
    ((37, 45, 3), 'float32', '0:s0', dict(planar=True, rowsperstrip=16), 'nan'),
    # (lossless only: libtiff encodes the samples of big-endian files byte
    # swapped, so that max_z_error bounds the swapped values)
    ((37, 45, 3), 'uint16', '0:s1', dict(STRIPS, big_endian=True), None),
    ((37, 45), 'float64', '0:s2', dict(TILES, big_endian=True), None),
]


@pytest.mark.parametrize('shape,dtype,options,layout,extra', LERC_CASES,
                         ids=[f'{c[1]}-{len(c[0])}d-{c[2] or "libtiff"}-{i}' for i, c in enumerate(LERC_CASES)])
def test_lerc_pages_like_libtiff(tmp_path, shape, dtype, options, layout, extra):
    if extra == 'nan' and len(shape) == 3 and not layout.get('planar'):
        skip_for_old_libtiff('the NaN masks of LERC pages of several samples')
    image = sample_image(shape, dtype)
    if extra == 'alpha':
        image[..., -1] = numpy.where(image[..., 0] > 100, 255, 0)
    elif extra == 'nan':
        image[3:9, 5:11] = numpy.nan
    path = tmp_path / 'x.tif'
    lerc_file(path, image, options, **layout)
    reference = lib.read(path, image.shape, image.dtype, planar=layout.get('planar', False))
    result = imread(path, numthreads=2)
    assert result.dtype == image.dtype and result.shape == image.shape
    numpy.testing.assert_array_equal(result, reference)
    max_z_error = float((options or '0').split(':')[0])
    if extra == 'alpha':  # the other samples of transparent pixels are not kept
        image[image[..., -1] == 0] = 0
    if max_z_error == 0:
        numpy.testing.assert_array_equal(result, image)
    else:
        error = numpy.abs(result.astype(float) - image)
        assert 0 < numpy.nanmax(error) <= max_z_error * 1.001
        assert (numpy.isnan(result) == numpy.isnan(image)).all()
    info = iminfo(path)[0]
    assert info['compression'] == 'lerc' and info['decodable']


def set_entry(data, tag, values):
    """The first page of a little-endian classic TIFF with the SHORT or
    LONG values of `tag` replaced (held in the entry or outside it)."""
    data = bytearray(data)
    ifd = struct.unpack('<I', data[4:8])[0]
    for i in range(struct.unpack('<H', data[ifd:ifd + 2])[0]):
        at = ifd + 2 + 12 * i
        entry, kind, n, where = struct.unpack('<HHII', data[at:at + 12])
        if entry == tag:
            packed = struct.pack(f'<{n}' + {3: 'H', 4: 'I'}[kind], *values)
            start = at + 8 if len(packed) <= 4 else where
            data[start:start + len(packed)] = packed
            return bytes(data)
    raise AssertionError(f'no tag {tag}')


@pytest.mark.parametrize('tag,values,message', [
    (50674, (4, 3), r'^LercParameters=4,3: additional compression 3 is not supported'),
    (258, (64,), r'^LERC data of BitsPerSample=64 and SampleFormat=1 is not supported'),
    (339, (3,), r'^LERC data of BitsPerSample=16 and SampleFormat=3 is not supported'),
    # tags that disagree with the blobs: named by the strip
    (339, (2,), r'^LERC data: the blob holds uint16 samples, the page int16'),
    (256, (40,), r'^LERC data: the blob is 16 x 45 pixels, the block 16 x 40'),
    (50674, (4, 1), r'^LERC data: Deflate wrapper: '),
    (50674, (4, 2), r'^LERC data: Zstandard wrapper: '),
])
def test_lerc_tags_checked(tmp_path, tag, values, message):
    path = tmp_path / 'x.tif'
    lerc_file(path, sample_image((37, 45), 'uint16'), '0:s0', **STRIPS)
    with pytest.raises(ValueError, match=message) as failure:
        imread(set_entry(path.read_bytes(), tag, values))
    if 'LERC data:' in message:
        assert failure.value.__notes__ == ['in strip 0 of page 0']


@pytest.mark.parametrize('options', ['0:s0', '0:s1', '0:s2'])
@pytest.mark.parametrize('keep', [10, 0.5])
def test_cut_lerc_strip_is_short_and_resilient_zero(tmp_path, options, keep):
    # a blob (or its wrapper) cut inside its header or its data decodes to
    # nothing: short data, or zeros when resilient
    image = sample_image((48, 45), 'float32')
    path = tmp_path / 'x.tif'
    lerc_file(path, image, options, **STRIPS)
    data = path.read_bytes()
    fmt, at = array_tags(data)[279]
    counts = list(struct.unpack(fmt, data[at]))
    counts[1] = keep if isinstance(keep, int) else int(counts[1] * keep)
    cut = bytearray(data)
    cut[at] = struct.pack(fmt, *counts)
    with pytest.raises(ValueError, match=r'^lerc data ends after 0 of 2880 bytes') as failure:
        imread(bytes(cut))
    assert failure.value.__notes__ == ['in strip 1 of page 0']
    result = imread(bytes(cut), resilient=True)
    assert (result[16:32] == 0).all()
    numpy.testing.assert_array_equal(result[:16], image[:16])
    numpy.testing.assert_array_equal(result[32:], image[32:])
def write_12_bit_jpeg(path, image, **kwargs):
    # (libtiff 4.7's 12-bit JPEG writer leaves the last sample of a row of
    # an odd number of samples unset: rows here hold an even number)
    try:
        lib.write(path, image, compression=JPEG, bits=12, **kwargs)
    except AssertionError:
        pytest.skip('libtiff writes no 12-bit JPEG (libjpeg-turbo before 3.0)')


@pytest.mark.parametrize('samples,photometric', [(1, None), (3, None), (3, 6)])
@pytest.mark.parametrize('layout', ['strips', 'one-strip', 'tiles', 'planar-strips',
                                    'big-endian'])
def test_12_bit_jpeg_like_libtiff(tmp_path, samples, photometric, layout):
    # libtiff hands 12-bit samples over packed; imread gives their values
    # as uint16 (YCbCr: subsampled 2 x 2 by libtiff's writer, converted by
    # libjpeg as libtiff's JPEGCOLORMODE_RGB)
    kwargs = LAYOUTS[layout]
    if photometric == 6 and kwargs.get('planar'):
        pytest.skip('planar YCbCr is converted only from 8-bit samples')
    shape = (70, 94) if samples == 1 else (70, 94, samples)
    image = (sample_image(shape, 'uint16') >> 4).astype(numpy.uint16)
    path = tmp_path / 'x.tif'
    write_12_bit_jpeg(path, image, photometric=photometric, **kwargs)
    planar = kwargs.get('planar', False) and samples > 1
    reference = tiff_support.unpack(lib.read(path, shape, numpy.uint16, bits=12, planar=planar),
                                    shape, 12, 'u', planar=planar)
    result = imread(path, numthreads=2)
    assert result.dtype == numpy.uint16 and result.shape == shape
    numpy.testing.assert_array_equal(result, reference)
    assert numpy.abs(result.astype(int) - image).mean() < 12 * 16


def test_12_bit_jpeg_short_and_damaged(tmp_path):
    image = (sample_image((64, 48), 'uint16') >> 4).astype(numpy.uint16)
    path = tmp_path / 'x.tif'
    write_12_bit_jpeg(path, image, rowsperstrip=16)
    data = bytearray(path.read_bytes())
    fmt, at = array_tags(data)[279]
    counts = list(struct.unpack(fmt, data[at]))
    counts[1] //= 3
    data[at] = struct.pack(fmt, *counts)
    with pytest.raises(ValueError, match=r'^jpeg data ends after \d+ of 1536 bytes|^JPEG data: '):
        imread(bytes(data))
    assert imread(bytes(data), resilient=True)[:16].tolist() == imread(path)[:16].tolist()
