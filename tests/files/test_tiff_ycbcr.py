"""YCbCr pages (Photometric=6) against libtiff: converted to RGB as
TIFFReadRGBAImage converts them, and read as stored with ycbcr='raw'."""

import numpy
import pytest

from support import tiff as tiff_support
from vexlora import iminfo, imread

lib = tiff_support.libtiff()

NONE, LZW, JPEG, DEFLATE, PACKBITS, LZMA, ZSTD = 1, 5, 7, 8, 32773, 34925, 50000


def data_units(height, width, h, v, seed=0):
    """Random data units covering height x width pixels: (unit rows, units
    across, h * v + 2) bytes, h x v Y samples then Cb and Cr, every value
    from 0 to 255 (the conversion's clamps included)."""
    rng = numpy.random.default_rng(seed)
    return rng.integers(0, 256, (-(-height // v), -(-width // h), h * v + 2), numpy.uint8)


def segments_of(units, h, v, *, rowsperstrip=None, tile=None):
    """The strips (rowsperstrip rows each) or tiles (length, width) of
    chunky data units, as libtiff stores them: a tile's units past the image
    are 0."""
    if tile is None:
        step = rowsperstrip // v
        return [units[r:r + step] for r in range(0, len(units), step)]
    tl, tw = tile[0] // v, tile[1] // h
    out = []
    for r in range(0, units.shape[0], tl):
        for c in range(0, units.shape[1], tw):
            block = numpy.zeros((tl, tw, units.shape[2]), numpy.uint8)
            part = units[r:r + tl, c:c + tw]
            block[:part.shape[0], :part.shape[1]] = part
            out.append(block)
    return out


def write_units(path, units, height, width, h, v, layout, **kwargs):
    # (one strip of RowsPerStrip past the image: libtiff's TIFFReadRGBAImage
    # fails on a single strip of exactly an odd height subsampled 2 down)
    tile = (32, 48) if layout == 'tiles' else None
    rows = {'strips': 4 * v, 'one-strip': 40, 'tiles': None}[layout]
    lib.write_segments(path, segments_of(units, h, v, rowsperstrip=rows, tile=tile), width,
                       height, subsampling=(h, v), rowsperstrip=rows,
                       tile=None if tile is None else tile[::-1], **kwargs)


SUBSAMPLINGS = [(1, 1), (1, 2), (2, 1), (2, 2), (4, 1), (4, 2), (4, 4)]


@pytest.mark.parametrize('h,v', SUBSAMPLINGS)
@pytest.mark.parametrize('compression', [NONE, DEFLATE, LZW, ZSTD, PACKBITS, LZMA])
@pytest.mark.parametrize('layout', ['strips', 'one-strip', 'tiles'])
def test_subsampled_like_rgba_image(tmp_path, h, v, compression, layout):
    # 37 x 53: neither a multiple of any unit (a strip's last unit row and
    # column are cut by the image), nor of the 32 x 48 tiles
    height, width = 37, 53
    if (h, v) == (4, 4) and layout == 'tiles' and tiff_support.version() < (4, 7, 2):
        pytest.skip('libtiff before 4.7.2 is no reference for 4 x 4 YCbCr tiles')
    units = data_units(height, width, h, v)
    path = tmp_path / 'x.tif'
    write_units(path, units, height, width, h, v, layout, compression=compression)
    reference = lib.read_rgba(path, (height, width))
    assert reference is not None
    got = imread(path, numthreads=2)
    assert got.shape == (height, width, 3) and got.dtype == numpy.uint8
    numpy.testing.assert_array_equal(got, reference)
    raw = imread(path, ycbcr='raw')
    expected = units if (h, v) != (1, 1) else units.reshape(height, width, 3)
    numpy.testing.assert_array_equal(raw, expected)


@pytest.mark.parametrize('coefficients,reference', [
    ((0.2126, 0.7152, 0.0722), None),  # BT.709
    (None, (16, 235, 128, 240, 128, 240)),  # video range
    ((0.299, 0.587, 0.114), (15.5, 236.25, 100, 200, 140.75, 130)),  # white below black
    ((1.5, 0.5, -0.5), (0, 255, 0, 0, 128, 255)),  # factors clamped, an empty range
])
@pytest.mark.parametrize('h,v', [(1, 1), (2, 2)])
def test_coefficients_and_reference(tmp_path, coefficients, reference, h, v):
    height, width = 19, 22
    units = data_units(height, width, h, v, seed=3)
    path = tmp_path / 'x.tif'
    write_units(path, units, height, width, h, v, 'strips', compression=DEFLATE,
                coefficients=coefficients, reference=reference)
    numpy.testing.assert_array_equal(imread(path), lib.read_rgba(path, (height, width)))


def test_planar_and_predictor_without_subsampling(tmp_path):
    # 1 x 1 only: libtiff converts planar YCbCr of no other subsampling
    height, width = 21, 30
    pixels = data_units(height, width, 1, 1, seed=5).reshape(height, width, 3)
    path = tmp_path / 'x.tif'
    planes = [numpy.ascontiguousarray(pixels[r:r + 8, :, p]) for p in range(3)
              for r in range(0, height, 8)]
    lib.write_segments(path, planes, width, height, planar=True, subsampling=(1, 1),
                       rowsperstrip=8, compression=ZSTD)
    numpy.testing.assert_array_equal(imread(path, numthreads=2),
                                     lib.read_rgba(path, (height, width)))
    numpy.testing.assert_array_equal(imread(path, ycbcr='raw'), pixels)
    # the horizontal predictor undone before the conversion
    path = tmp_path / 'p.tif'
    lib.write_segments(path, [pixels[r:r + 8] for r in range(0, height, 8)], width, height,
                       subsampling=(1, 1), rowsperstrip=8, compression=DEFLATE, predictor=2)
    numpy.testing.assert_array_equal(imread(path), lib.read_rgba(path, (height, width)))
    numpy.testing.assert_array_equal(imread(path, ycbcr='raw'), pixels)


def test_resilient_short_strip_is_zero_past_its_data(tmp_path):
    height, width, h, v = 16, 16, 2, 2
    units = data_units(height, width, h, v)
    path = tmp_path / 'x.tif'
    write_units(path, units, height, width, h, v, 'one-strip')
    data = bytearray(path.read_bytes())
    whole = units.nbytes
    # the strip's byte count cut to 6 of its 8 unit rows, 4 units of 6
    # bytes and 3 bytes of the seventh
    at = data.index(whole.to_bytes(4, 'little'), 8)
    cut = 6 * 48 + 4 * 6 + 3
    data[at:at + 4] = cut.to_bytes(4, 'little')
    with pytest.raises(ValueError, match=f'^{cut} bytes of uncompressed data, {whole} needed'):
        imread(bytes(data))
    got = imread(bytes(data), resilient=True)
    reference = lib.read_rgba(path, (height, width))
    numpy.testing.assert_array_equal(got[:12], reference[:12])
    numpy.testing.assert_array_equal(got[12:14, :8], reference[12:14, :8])
    assert not got[12:14, 8:].any() and not got[14:].any()


@pytest.mark.parametrize('tags,message', [
    (dict(subsampling=(1, 4)), r'^YCbCrSubsampling=1,4 .* only 1,1, 1,2, 2,1, 2,2, 4,1'),
    (dict(subsampling=(2, 4)), r'^YCbCrSubsampling=2,4 '),
    (dict(subsampling=(2, 2), planar=True), r'^YCbCrSubsampling=2,2 .* when planar'),
    (dict(subsampling=(2, 2), predictor=2), r'^Predictor=2 is not supported with '
     'YCbCrSubsampling=2,2'),
    (dict(subsampling=(1, 1), bits=16), r'^BitsPerSample=16 with Photometric=6'),
    (dict(subsampling=(1, 1), samples=4), r'^SamplesPerPixel=4 with Photometric=6'),
    (dict(subsampling=(1, 1), coefficients=(0.3, 0, 0.1)), r'^YCbCrCoefficients=\(0.3'),
])
def test_refused_as_libtiff_refuses(tmp_path, tags, message):
    # libtiff's TIFFReadRGBAImage converts none of these (but for
    # YCbCrCoefficients of no green, which it divides by, and a predictor
    # on subsampled data, which it undoes over bytes of units as if they
    # were pixels)
    height, width = 8, 16
    samples, bits = tags.pop('samples', 3), tags.pop('bits', 8)
    size = height * width * samples * bits // 8
    path = tmp_path / 'x.tif'
    lib.write_segments(path, [numpy.zeros(size, numpy.uint8)], width, height, samples=samples,
                       bits=bits, compression=DEFLATE, **tags)
    with pytest.raises(ValueError, match=message):
        imread(path)
    assert iminfo(path)[0]['decodable'] is False
    if 'coefficients' not in tags and 'predictor' not in tags:
        assert lib.read_rgba(path, (height, width)) is None


def test_ycbcr_argument_checked(tmp_path):
    path = tmp_path / 'x.tif'
    lib.write(path, numpy.zeros((4, 4), numpy.uint8))
    with pytest.raises(ValueError, match=r"^ycbcr must be 'rgb' or 'raw', not 'RGB'"):
        imread(path, ycbcr='RGB')
    with pytest.raises(TypeError, match=r"^ycbcr must be 'rgb' or 'raw', not NoneType"):
        imread(path, ycbcr=None)
    # pages of other photometrics are the same either way
    numpy.testing.assert_array_equal(imread(path, ycbcr='raw'), imread(path))


def sample_rgb(height, width):
    y, x = numpy.mgrid[0:height, 0:width]
    return numpy.stack([(x * 255 // width), (y * 255 // height), ((x + y) * 3) % 256],
                       axis=-1).astype(numpy.uint8)


@pytest.mark.parametrize('layout', ['strips', 'tiles'])
def test_jpeg_without_subsampling(tmp_path, layout):
    # chunky: libjpeg converts, or ycbcr='raw' the stored YCbCr as libtiff's
    # JPEGCOLORMODE_RAW gives them; planar (each plane a stream of its own):
    # converted as TIFFReadRGBAImage converts it
    height, width = 37, 53
    pixels = sample_rgb(height, width)
    kwargs = dict(rowsperstrip=16) if layout == 'strips' else dict(tile=(32, 48))
    path = tmp_path / 'x.tif'
    tile = kwargs.get('tile')
    segments = segments_of(pixels, 1, 1, rowsperstrip=kwargs.get('rowsperstrip'), tile=tile)
    lib.write_segments(path, segments, width, height, compression=JPEG, subsampling=(1, 1),
                       jpegrgb=True, rowsperstrip=kwargs.get('rowsperstrip'),
                       tile=None if tile is None else tile[::-1])
    numpy.testing.assert_array_equal(imread(path), lib.read(path, pixels.shape, numpy.uint8))
    numpy.testing.assert_array_equal(imread(path, ycbcr='raw'),
                                     lib.read(path, pixels.shape, numpy.uint8, jpegraw=True))
    planes = [numpy.ascontiguousarray(s[..., p]) for p in range(3) for s in segments]
    path = tmp_path / 'p.tif'
    lib.write_segments(path, planes, width, height, compression=JPEG, subsampling=(1, 1),
                       planar=True, rowsperstrip=kwargs.get('rowsperstrip'),
                       tile=None if tile is None else tile[::-1])
    numpy.testing.assert_array_equal(imread(path), lib.read_rgba(path, (height, width)))
    numpy.testing.assert_array_equal(imread(path, ycbcr='raw'),
                                     lib.read(path, pixels.shape, numpy.uint8, planar=True))


def as_libtiff_lays_raw_units(units, step, size):
    """Data units of one strip or tile as libtiff 4.7's TIFFReadEncodedStrip
    and TIFFReadEncodedTile lay them out with JPEGCOLORMODE_RAW: each row of
    units `step` bytes after the one before (a scanline's size, a unit row
    divided by the vertical subsampling, for strips; a row of the tile's
    pixels for tiles), so that rows overlap when the units are subsampled
    vertically; `size` bytes in all."""
    out = numpy.zeros(max(size, step * len(units) + units[0].nbytes), numpy.uint8)
    for i, row in enumerate(units):
        out[i * step:i * step + row.nbytes] = row.ravel()
    return out[:size]


# (libjpeg takes no 4 x 4: 18 blocks in an MCU, 10 at most)
@pytest.mark.parametrize('h,v', [(2, 2), (2, 1), (1, 2), (4, 2), (4, 1)])
@pytest.mark.parametrize('layout', ['strips', 'one-strip', 'tiles'])
def test_subsampled_jpeg_raw_like_libtiff(tmp_path, h, v, layout):
    # 37 x 54: no multiple of a unit's or an MCU's height or width (the
    # stream's padding samples in the last units); libtiff writes strips of
    # whole MCU rows (8 x v pixel rows) and tiles of whole MCUs
    height, width = 37, 54
    pixels = sample_rgb(height, width)
    rows = {'strips': 8 * v, 'one-strip': height, 'tiles': None}[layout]
    tile = (32, 64) if layout == 'tiles' else None
    path = tmp_path / 'x.tif'
    lib.write_segments(path, segments_of(pixels, 1, 1, rowsperstrip=rows, tile=tile), width,
                       height, compression=JPEG, subsampling=(h, v), jpegrgb=True,
                       rowsperstrip=rows, tile=None if tile is None else tile[::-1])
    got = imread(path, ycbcr='raw', numthreads=2)
    unit = h * v + 2
    assert got.shape == (-(-height // v), -(-width // h), unit) and got.dtype == numpy.uint8
    numpy.testing.assert_array_equal(imread(path), lib.read(path, pixels.shape, numpy.uint8))
    try:
        reference = lib.read_segments(path, 1 << 20, jpegraw=True)
    except AssertionError:
        # (libtiff refuses tiles whose row of pixels, by which it steps, is
        # longer than a row of units: "application buffer not large enough")
        assert layout == 'tiles' and 3 * h > h * v + 2
        return
    if v == 1 and tile is None:  # (rows of units one after another)
        numpy.testing.assert_array_equal(got.ravel(), numpy.concatenate(reference))
    if tile is None:
        step_rows = -(-rows // v)
        parts = [got[r:r + step_rows] for r in range(0, got.shape[0], step_rows)]
        step = got.shape[1] * unit // v
    else:
        # the tiles' units, those past the image's edge left out
        tl, tw = tile[0] // v, tile[1] // h
        parts = [got[r:r + tl, c:c + tw] for r in range(0, got.shape[0], tl)
                 for c in range(0, got.shape[1], tw)]
        step = tile[1] * 3
    assert len(parts) == len(reference)
    for part, ref in zip(parts, reference):
        # a tile's units: only those inside the image are compared
        expected = as_libtiff_lays_raw_units(part, step, len(ref))
        if tile is not None:
            full = numpy.zeros((tl, tw, unit), numpy.uint8)
            full[:part.shape[0], :part.shape[1]] = part
            mask = numpy.zeros_like(full, bool)
            mask[:part.shape[0], :part.shape[1]] = True
            expected = as_libtiff_lays_raw_units(full, step, len(ref))
            inside = as_libtiff_lays_raw_units(mask.view(numpy.uint8), step, len(ref)) == 1
            numpy.testing.assert_array_equal(expected[inside], ref[inside])
        else:
            numpy.testing.assert_array_equal(expected, ref)
