"""CziReader and imread of CZI files, against libCZI (built by the tests)."""

import io
import re

import numpy
import pytest

import vexlora
from support import czi

HILO = 'PreProcess=HiLoByteUnpack'

# (pixel type, CZIcmd compression options): every pixel type CreateCZI makes
# uncompressed, and the compressions over the types they matter for.
SUBBLOCK_CASES = [
    ('Gray8', None),
    ('Gray16', None),
    ('Bgr24', None),
    ('Bgr48', None),
    ('Gray8', 'zstd0:ExplicitLevel=1'),
    ('Gray16', 'zstd0:ExplicitLevel=1'),
    ('Bgr24', 'zstd0:ExplicitLevel=1'),
    ('Gray16', 'zstd1:ExplicitLevel=2'),
    ('Gray16', f'zstd1:ExplicitLevel=2;{HILO}'),
    ('Bgr48', f'zstd1:ExplicitLevel=2;{HILO}'),
]


@pytest.mark.parametrize('pixeltype, compression', SUBBLOCK_CASES)
def test_every_subblock_equals_libczi(pixeltype, compression):
    path = czi.create(bounds='C0:2Z0:2', subblocksize='70x50', pixeltype=pixeltype,
                      compression=compression)
    expected = czi.subblocks(path)
    with vexlora.CziReader(path) as reader:
        assert len(reader.subblocks) == len(expected)
        assert reader.pixel_type == pixeltype
        for info, bitmap in expected:
            mine = reader.subblock(info['index'])
            assert mine['rect'] == info['rect']
            assert mine['stored'] == info['stored']
            assert mine['m'] == info['m']
            assert mine['pyramid_type'] == info['pyramid']
            assert reader.subblocks['compression'][info['index']] == info['compression']
            got = reader.read_subblock(info['index'], bgr=True)
            numpy.testing.assert_array_equal(got, bitmap)
            if bitmap.ndim == 3:  # RGB by default
                numpy.testing.assert_array_equal(reader.read_subblock(info['index']),
                                                 bitmap[..., ::-1])


def _planes(reader):
    """Every plane coordinate of a file as keyword arguments and as libCZI
    writes it."""
    axes = reader.planes()
    for where in numpy.ndindex(*(size for _, (_, size) in axes)):
        index = {d: start + k for (d, (start, _)), k in zip(axes, where)}
        yield index, ''.join(f'{d}{v}' for d, v in index.items())


def _regions(bbox):
    """The whole bounding box and regions that cut subblocks on every side
    or reach past the image."""
    x, y, w, h = bbox
    return [bbox, (x + 7, y + 5, w // 2, h // 3), (x - 9, y - 4, w // 3 + 20, h + 10),
            (x + w - 13, y + h - 11, 30, 25), (x + w // 3, y + h // 4, 1, 1)]


MOSAIC_CASES = [
    # (bounds, subblock size, tile info, pixel type, compression)
    ('C0:2', '64x48', '2x2;10%', 'Gray16', None),
    ('Z0:3', '50x40', '3x2;25%', 'Gray8', f'zstd1:ExplicitLevel=1'),
    ('C0:1', '40x30', '3x3;30%', 'Bgr24', 'zstd0:ExplicitLevel=1'),
    ('C0:2T0:2', '33x21', '2x3;5%', 'Bgr48', f'zstd1:ExplicitLevel=1;{HILO}'),
    ('C0:1', '60x45', None, 'Gray16', 'zstd1:ExplicitLevel=1'),
]


@pytest.mark.parametrize('bounds, size, tiles, pixeltype, compression', MOSAIC_CASES)
def test_composed_planes_equal_libczi(bounds, size, tiles, pixeltype, compression):
    path = czi.create(bounds=bounds, subblocksize=size, tileinfo=tiles, pixeltype=pixeltype,
                      compression=compression)
    # libCZI's tile accessor decodes with its default options, which unpack
    # hi/lo Bgr48 `width` words a row instead of 3 x width in some builds
    # of it (the sanitizer run's): such planes are composed of libCZI's
    # strict decoding of each subblock instead.
    faulty = pixeltype == 'Bgr48' and HILO in (compression or '')
    with vexlora.CziReader(path) as reader:
        for index, coordinate in _planes(reader):
            for region in _regions(reader.bbox):
                if faulty:
                    expected = _composed_of_subblocks(path, region, coordinate)
                else:
                    expected = czi.plane(path, region, coordinate)
                got = reader.read(region=region, bgr=True, numthreads=2, **index)
                numpy.testing.assert_array_equal(got, expected, err_msg=f'{index} {region}')


def _composed_of_subblocks(path, region, coordinate):
    """The plane at `coordinate` over `region` drawn from libCZI's strict
    decoding of its layer-0 subblocks: background 0, subblocks without M
    first, then by M, ties in file order, each clipped to the region."""
    def parsed(text):
        return {d: int(v) for d, v in re.findall(r'([A-Z])(-?\d+)', text)}

    x, y, w, h = region
    found = [(info, bitmap) for info, bitmap in czi.subblocks(path)
             if parsed(info['coordinate']) == parsed(coordinate)
             and info['stored'] == info['rect'][:1:-1]]
    found.sort(key=lambda f: (f[0]['m'] is not None, f[0]['m'] or 0, f[0]['index']))
    first = found[0][1]
    plane = numpy.zeros((h, w) + first.shape[2:], first.dtype)
    for info, bitmap in found:
        bx, by, bw, bh = info['rect']
        left, top = max(bx, x), max(by, y)
        right, bottom = min(bx + bw, x + w), min(by + bh, y + h)
        if left < right and top < bottom:
            plane[top - y:bottom - y, left - x:right - x] = \
                bitmap[top - by:bottom - by, left - bx:right - bx]
    return plane


def _gray(seed, h, w, dtype='u2'):
    return numpy.random.default_rng(seed).integers(1, 60000, (h, w)).astype(dtype)


# Files of our own writer, composed by libCZI and by us.
OWN_CASES = {
    # negative coordinates, M in no order, overlapping
    'negative': [dict(pixels=_gray(1, 30, 40), x=-50, y=-20, m=3),
                 dict(pixels=_gray(2, 30, 40), x=-30, y=-10, m=1),
                 dict(pixels=_gray(3, 25, 25), x=-40, y=-5, m=2)],
    # without M: file order; then tiles with M on top
    'without M': [dict(pixels=_gray(4, 20, 20), x=0, y=0),
                  dict(pixels=_gray(5, 20, 20), x=10, y=10, m=0),
                  dict(pixels=_gray(6, 20, 20), x=5, y=5)],
    # a pyramid subblock (stored half its logical size) is not drawn
    'pyramid': [dict(pixels=_gray(7, 32, 32), x=0, y=0, m=0),
                dict(pixels=_gray(8, 16, 16), x=0, y=0, size=(32, 32), pyramid=1),
                dict(pixels=_gray(9, 32, 32), x=32, y=0, m=1, compression=5)],
    # floats, which CreateCZI does not write
    'float': [dict(pixels=_gray(17, 20, 30).astype('f4') / 7, x=0, y=0, m=0),
              dict(pixels=_gray(18, 20, 30).astype('f4') / 3, x=15, y=10, m=1, compression=5)],
    'float colour': [dict(pixels=_gray(19, 60, 1).astype('f4').reshape(4, 5, 3), x=1, y=2)],
    # DELETED segments between the subblocks
    'deleted': [dict(pixels=_gray(10, 16, 24), x=100, y=200, m=0, compression=5),
                dict(pixels=_gray(11, 16, 24), x=110, y=210, m=1)],
}


@pytest.mark.parametrize('name', OWN_CASES)
def test_own_files_compose_as_libczi(tmp_path, name):
    path = tmp_path / 'own.czi'
    path.write_bytes(czi.write(OWN_CASES[name], deleted=name == 'deleted'))
    with vexlora.CziReader(path) as reader:
        for region in _regions(reader.bbox):
            if name == 'float colour':  # libCZI does not compose Bgr96Float
                continue
            numpy.testing.assert_array_equal(reader.read(region=region), czi.plane(path, region),
                                             err_msg=f'{region}')
        for info, bitmap in czi.subblocks(path):
            numpy.testing.assert_array_equal(reader.read_subblock(info['index'], bgr=True),
                                             bitmap)


def test_bgra32_keeps_the_stored_alpha_as_libczi(tmp_path):
    # overlapping tiles of random alpha, uncompressed and zstd0, with gaps
    rng = numpy.random.default_rng(12)
    tiles = [rng.integers(0, 256, (20, 24, 4), numpy.uint8) for _ in range(3)]
    path = tmp_path / 'bgra.czi'
    path.write_bytes(czi.write([dict(pixels=tiles[0], x=0, y=0, m=2),
                                dict(pixels=tiles[1], x=10, y=8, m=0, compression=5),
                                dict(pixels=tiles[2], x=-5, y=30, m=1)]))
    with vexlora.CziReader(path) as reader:
        assert reader.pixel_type == 'Bgra32' and reader.shape[-1] == 4
        for info, bitmap in czi.subblocks(path):
            numpy.testing.assert_array_equal(reader.read_subblock(info['index'], bgr=True),
                                             bitmap)
            numpy.testing.assert_array_equal(reader.read_subblock(info['index']),
                                             bitmap[..., [2, 1, 0, 3]])
        # libCZI composes Bgra32 only when it scales (its tile accessors
        # refuse the copy at zoom 1), on an opaque black background; the
        # layer-0 plane is drawn from its subblocks on the same background
        for region in _regions(reader.bbox):
            plane = _composed_of_subblocks(path, region, '')
            covered = numpy.zeros(plane.shape[:2], bool)
            for i in range(len(tiles)):
                bx, by, bw, bh = reader.subblock(i)['rect']
                covered[max(by - region[1], 0):max(by + bh - region[1], 0),
                        max(bx - region[0], 0):max(bx + bw - region[0], 0)] = True
            plane[~covered, 3] = 255
            for level, expected in ((0, plane), (1, czi.scaled(path, region, 0.5))):
                got = reader.read(region=region, level=level, bgr=True)
                numpy.testing.assert_array_equal(got, expected, err_msg=f'{region} {level}')
                numpy.testing.assert_array_equal(reader.read(region=region, level=level),
                                                 expected[..., [2, 1, 0, 3]])
        # a background given per sample is taken whole
        corner = reader.read(region=(30, 0, 4, 4), background=(1, 2, 3, 4))
        numpy.testing.assert_array_equal(corner, numpy.broadcast_to([1, 2, 3, 4], (4, 4, 4)))


def test_scenes_far_apart(tmp_path):
    """Each scene has its own bounding box; a scene reads only its own
    subblocks, at its own place."""
    a, b = _gray(12, 20, 30, 'u1'), _gray(13, 20, 30, 'u1')
    data = czi.write([dict(pixels=a, x=0, y=0, dims={'S': 0}, m=0),
                      dict(pixels=b, x=90000, y=5000, dims={'S': 1}, m=0)])
    with vexlora.CziReader(data) as reader:
        assert reader.scenes == {0: (0, 0, 30, 20), 1: (90000, 5000, 30, 20)}
        numpy.testing.assert_array_equal(reader.read(scene=0), a)
        numpy.testing.assert_array_equal(reader.read(scene=1), b)
        # a region over both scenes of scene 1 holds scene 1 only
        part = reader.read(scene=1, region=(89990, 5000, 20, 5))
        numpy.testing.assert_array_equal(part[:, 10:], b[:5, :10])
        assert not part[:, :10].any()
        numpy.testing.assert_array_equal(vexlora.imread(data), a)
    path = tmp_path / 'scenes.czi'
    path.write_bytes(data)
    numpy.testing.assert_array_equal(czi.plane(path, (90000, 5000, 30, 20)), b)


def test_reader_api():
    path = czi.create(bounds='C0:2Z0:3', subblocksize='80x30', pixeltype='Gray16')
    with vexlora.CziReader(path) as reader:
        assert reader.dims == 'CZYX'
        assert reader.sizes == {'C': 2, 'Z': 3, 'Y': 30, 'X': 80}
        assert reader.shape == (2, 3, 30, 80)
        assert reader.dtype == numpy.uint16
        assert reader.compressions == ['none']
        assert reader.scenes in ({}, {0: reader.bbox})
        assert '<' in reader.metadata
        first = reader.read(C=1, Z=2)
        with pytest.raises(ValueError, match='needs an index for Z'):
            reader.read(C=1)
        with pytest.raises(IndexError, match='Z=3 out of range'):
            reader.read(C=1, Z=3)
        with pytest.raises(ValueError, match='no dimension T'):
            reader.read(C=1, Z=0, T=0)
        with pytest.raises(IndexError, match='subblock 99 out of range'):
            reader.read_subblock(99)
        background = reader.read(C=0, Z=0, region=(-10, -10, 5, 5), background=7)
        assert (background == 7).all()
        out = numpy.empty((30, 80), numpy.uint16)
        assert reader.read(C=1, Z=2, out=out) is out
        with pytest.raises(ValueError, match='not'):
            reader.read(C=1, Z=2, out=numpy.empty((30, 81), numpy.uint16))
    with open(path, 'rb') as fh:
        stack = vexlora.imread(fh)
    assert stack.shape == (2, 3, 30, 80)
    numpy.testing.assert_array_equal(stack[1, 2], first)
    numpy.testing.assert_array_equal(vexlora.imread(path.read_bytes()), stack)
    info, = vexlora.iminfo(str(path))
    assert info['shape'] == (2, 3, 30, 80) and info['axes'] == 'CZYX'
    assert info['decodable'] and info['dtype'] == 'uint16'


@pytest.mark.parametrize('compression, name', [(2, 'lzw'), (1003, r'camera raw \(1003\)')])
def test_refused_compression(compression, name):
    block = dict(pixels=_gray(14, 8, 8), x=0, y=0)
    data = bytearray(czi.write([block]))
    with vexlora.CziReader(bytes(data)) as reader:
        entry = reader.subblocks[0]
    # the directory entry's compression field
    at = bytes(data).rindex(b'DV')
    data[at + 18:at + 22] = compression.to_bytes(4, 'little')
    with vexlora.CziReader(bytes(data)) as reader:
        with pytest.raises(ValueError, match=f'subblock 0 is compressed with {name}'):
            reader.read_subblock(0)
        assert not vexlora.iminfo(bytes(data))[0]['decodable']
    assert entry['compression'] == 0


def _pixels(seed, h, w, pixeltype):
    """Smooth pixels (that lossy coding keeps close) of a CZI pixel type, as
    stored."""
    _, dtype, samples = czi.PIXEL_TYPES[pixeltype]
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[:h, :w]
    top = 250 if numpy.dtype(dtype).itemsize == 1 else 60000
    planes = [(top * (0.5 + 0.5 * numpy.sin(x / (5 + k) + y / (7 + 2 * k)))
               + rng.integers(0, 4, (h, w))) for k in range(samples)]
    stack = numpy.stack(planes, -1) if samples > 1 else planes[0]
    if dtype.endswith('f4'):
        return (stack / 1000).astype(dtype)
    return numpy.clip(stack, 0, top).astype(dtype)


# JPEG XR subblocks (pixel type, quality of libCZI's encoder: 1000 lossless)
JXR_CASES = [
    ('Gray8', 1000), ('Gray8', 600), ('Gray16', 1000), ('Gray16', 700), ('Bgr24', 1000),
    ('Bgr24', 500), ('Bgr48', 1000), ('Bgr48', 800), ('Gray32Float', 1000),
]


@pytest.mark.parametrize('pixeltype, quality', JXR_CASES)
def test_jpgxr_subblocks_and_planes_equal_libczi(tmp_path, pixeltype, quality):
    # odd sizes (jxrlib codes macroblocks of 16 x 16), overlapping, M reversed
    blocks = []
    for k, (h, w, x, y) in enumerate([(37, 45, 0, 0), (29, 50, 30, 20), (16, 16, -5, 40)]):
        pixels = _pixels(k, h, w, pixeltype)
        blocks.append(dict(pixels=pixels, x=x, y=y, m=3 - k, compression=4,
                           data=czi.jxr(pixels, quality)))
    path = tmp_path / 'jxr.czi'
    path.write_bytes(czi.write(blocks))
    with vexlora.CziReader(path) as reader:
        assert reader.compressions == ['jpgxr'] and reader.pixel_type == pixeltype
        for info, bitmap in czi.subblocks(path):
            got = reader.read_subblock(info['index'], bgr=True)
            numpy.testing.assert_array_equal(got, bitmap)
            if bitmap.ndim == 3:
                numpy.testing.assert_array_equal(reader.read_subblock(info['index']),
                                                 bitmap[..., ::-1])
            if quality == 1000 and pixeltype != 'Gray32Float':  # (floats: fixed point)
                numpy.testing.assert_array_equal(got, blocks[info['index']]['pixels'])
        for region in _regions(reader.bbox):
            numpy.testing.assert_array_equal(reader.read(region=region, bgr=True, numthreads=2),
                                             czi.plane(path, region), err_msg=f'{region}')


def _jpeg(pixels, subsampling):
    """A JPEG stream of `pixels` (as CZI stores them: BGR) from Pillow, and
    the pixels libjpeg-turbo (through Pillow) decodes it to, as stored."""
    from PIL import Image
    rgb = pixels[..., ::-1] if pixels.ndim == 3 else pixels
    stream = io.BytesIO()
    Image.fromarray(numpy.ascontiguousarray(rgb)).save(stream, 'JPEG', quality=85,
                                                        subsampling=subsampling)
    decoded = numpy.asarray(Image.open(io.BytesIO(stream.getvalue())))
    return stream.getvalue(), decoded[..., ::-1] if decoded.ndim == 3 else decoded


# JPG subblocks (pixel type, Pillow's chroma subsampling: 0 4:4:4, 2 4:2:0)
JPG_CASES = [('Gray8', 0), ('Bgr24', 0), ('Bgr24', 2)]


@pytest.mark.parametrize('pixeltype, subsampling', JPG_CASES)
def test_jpg_subblocks_decode_as_libjpeg(pixeltype, subsampling):
    # libCZI decodes no JPG on Linux: libjpeg-turbo's own decoding is the
    # reference, composed as every other compression
    blocks, decoded = [], []
    for k, (h, w, x, y) in enumerate([(40, 52, 0, 0), (33, 41, 30, 25)]):
        stream, pixels = _jpeg(_pixels(k, h, w, pixeltype), subsampling)
        blocks.append(dict(pixels=pixels, x=x, y=y, m=k, compression=1, data=stream))
        decoded.append(pixels)
    data = czi.write(blocks)
    expected = numpy.zeros((58, 71) + decoded[0].shape[2:], numpy.uint8)
    expected[:40, :52] = decoded[0]
    expected[25:, 30:] = decoded[1]
    with vexlora.CziReader(data) as reader:
        assert reader.compressions == ['jpg']
        for k, pixels in enumerate(decoded):
            numpy.testing.assert_array_equal(reader.read_subblock(k, bgr=True), pixels)
        numpy.testing.assert_array_equal(reader.read(bgr=True, numthreads=2), expected)
        rgb = reader.read()
        numpy.testing.assert_array_equal(rgb, expected[..., ::-1] if rgb.ndim == 3 else expected)


def _codec_faults():
    gray8, gray16 = _pixels(20, 20, 24, 'Gray8'), _pixels(20, 20, 24, 'Gray16')
    jpg = _jpeg(gray8, 0)[0]
    return {
        'jxr of another pixel type': (dict(pixels=gray8, data=czi.jxr(gray16), compression=4),
                                      'pixel format 16bppGray'),
        'jxr of another size': (dict(pixels=gray8, data=czi.jxr(gray8[:16]), compression=4),
                                'JPEG XR data of 24 x 16 pixels, 24 x 20 expected'),
        'not jxr': (dict(pixels=gray8, data=b'\x12' * 64, compression=4),
                    'not a JPEG XR stream'),
        'jpg of another size': (dict(pixels=gray8[:, :20], data=jpg, compression=1),
                                'JPEG data of 24 x 20 pixels, 20 x 20 expected'),
        'jpg of other components': (dict(pixels=numpy.stack([gray8] * 3, -1), data=jpg,
                                         compression=1), 'JPEG data of 1 components'),
        'not jpg': (dict(pixels=gray8, data=b'\x12' * 64, compression=1), 'JPEG data'),
    }


@pytest.mark.parametrize('kind', ['jxr of another pixel type', 'jxr of another size', 'not jxr', 'jpg of another size', 'jpg of other components',
                                  'not jpg'])
def test_damaged_codec_data_names_the_subblock(kind):
    block, message = _codec_faults()[kind]
    good = dict(pixels=block['pixels'], x=0, y=0)
    data = czi.write([good, dict(block, x=10, y=0)])
    with vexlora.CziReader(data) as reader:
        with pytest.raises(ValueError, match=message) as raised:
            reader.read_subblock(1)
        assert 'in subblock 1' in getattr(raised.value, '__notes__', [''])[-1]
        with pytest.raises(ValueError, match=message):
            reader.read()


def _damaged(kind):
    """A small file damaged in one way."""
    data = bytearray(czi.write([dict(pixels=_gray(15, 8, 8), x=0, y=0, m=0),
                                dict(pixels=_gray(16, 8, 8), x=8, y=0, m=1)]))
    directory = int.from_bytes(data[32 + 52:32 + 60], 'little')
    entries = directory + 32 + 128
    if kind == 'short':
        return bytes(data[:100])
    if kind == 'magic':
        data[0:4] = b'ZZZZ'
    elif kind == 'directory cut':
        return bytes(data[:entries + 40])
    elif kind == 'directory past':
        data[32 + 52:32 + 60] = (len(data) + 64).to_bytes(8, 'little')
    elif kind == 'count':
        data[directory + 32:directory + 36] = (2**31 - 1).to_bytes(4, 'little')
    elif kind == 'dimensions':
        data[entries + 28:entries + 32] = (2**31 - 1).to_bytes(4, 'little')
    elif kind == 'letter':
        data[entries + 32] = ord('Q')
    elif kind == 'subblock past':
        data[entries + 6:entries + 14] = (len(data) - 10).to_bytes(8, 'little')
    elif kind == 'data past':
        position = int.from_bytes(data[entries + 6:entries + 14], 'little')
        data[position + 40:position + 48] = (2**40).to_bytes(8, 'little')
    elif kind == 'not a subblock':
        data[entries + 6:entries + 14] = (directory).to_bytes(8, 'little')
    return bytes(data)


DAMAGED_CASES = [
    ('short', 'fewer than a file header segment'),
    ('magic', 'not a CZI file'),
    ('directory cut', 'subblock directory at .* runs past the end of the file'),
    ('directory past', 'ZISRAWDIRECTORY segment at .* lies past the end of the file'),
    ('count', 'claims 2147483647 entries'),
    ('dimensions', 'subblock 0 of the directory has 2147483647 dimension entries'),
    ('letter', "subblock 0 of the directory has the unknown dimension 'Q'"),
    ('subblock past', 'subblock 0 at .* lies past the end of the file'),
    ('data past', r'subblock 0 at .* runs past the end of the file'),
    ('not a subblock', 'subblock 0: the segment at .* is not a ZISRAWSUBBLOCK segment'),
]


@pytest.mark.parametrize('kind, message', DAMAGED_CASES)
def test_damaged_files_name_what_is_wrong(tmp_path, kind, message):
    data = _damaged(kind)
    path = tmp_path / 'damaged.czi'
    path.write_bytes(data)
    for file in (data, path, io.BytesIO(data)):
        with pytest.raises(ValueError, match=message):
            with vexlora.CziReader(file) as reader:
                reader.read()


def _paint(out, blocks):
    """The reference of ordered drawing: each block over the earlier ones."""
    for (row, col), pixels in blocks:
        h = min(pixels.shape[0], out.shape[0] - row)
        w = min(pixels.shape[1], out.shape[1] - col)
        out[row:row + h, col:col + w] = pixels[:h, :w]
    return out


# Ordered segments of the engine (output shape, samples, [(row, col, rows,
# cols)] in drawing order): later over earlier, whatever the threads (the
# outputs are large enough for the engine to use them).
ORDERED_CASES = {
    'mosaic 5% overlap': ((600, 600), 1, [(r * 190, c * 190, 200, 200)
                                          for r in range(3) for c in range(3)]),
    'reversed mosaic': ((600, 600), 1, [(r * 190, c * 190, 200, 200)
                                        for r in reversed(range(3)) for c in reversed(range(3))]),
    'full rows under tiles': ((400, 400), 1, [(0, 0, 400, 400), (30, 10, 50, 50),
                                              (40, 40, 600, 500), (0, 0, 20, 400)]),
    'nested and past the edge': ((300, 320), 3, [(10, 10, 240, 240), (20, 20, 10, 10),
                                                 (0, 200, 400, 200), (25, 25, 2, 400)]),
    'same place': ((400, 400), 1, [(0, 0, 400, 400)] * 4),
    # (while one thread copies the large one, others draw the small ones
    # near its end)
    'tiles over a large one': ((2000, 2000), 1, [(0, 0, 2000, 2000)] + [
        (1550 + r * 45, c * 200 + 5, 40, 50) for r in range(10) for c in range(10)]),
}


@pytest.mark.parametrize('name, bgr', [(name, False) for name in ORDERED_CASES]
                         + [('nested and past the edge', True)])
def test_engine_ordered_draws_later_over_earlier(name, bgr):
    from vexlora import _engine
    shape, samples, places = ORDERED_CASES[name]
    rng = numpy.random.default_rng(len(places))
    blocks, data, segments = [], bytearray(), []
    for row, col, rows, cols in places:
        pixels = rng.integers(0, 65535, (rows, cols, samples)[:3 if samples > 1 else 2], 'u2')
        segments.append((len(data), pixels.nbytes, 0, row, col, rows, cols))
        data += pixels.astype('<u2').tobytes()
        blocks.append(((row, col), pixels[..., ::-1] if bgr else pixels))
    expected = _paint(numpy.full(shape + ((samples,) if samples > 1 else ()), 7, 'u2'), blocks)
    segments = numpy.array(segments, numpy.int64)
    for numthreads in (None, 2, 0):
        out = numpy.full_like(expected, 7)
        _engine.decode_segments(bytes(data), segments, out, codec='none', bitspersample=16,
                                numthreads=numthreads, bgr=bgr, ordered=True)
        numpy.testing.assert_array_equal(out, expected, err_msg=f'{numthreads}')


def test_engine_ordered_refuses_planar():
    from vexlora import _engine
    out = numpy.zeros((4, 4, 3), 'u1')
    segments = numpy.array([(0, 16, 0, 0, 0, 4, 4)], numpy.int64)
    with pytest.raises(ValueError, match='ordered segments need chunky, unpacked samples'):
        _engine.decode_segments(bytes(16), segments, out, codec='none', bitspersample=8,
                                planar=True, ordered=True)


def test_mosaic_composes_in_one_engine_call(monkeypatch):
    from vexlora import _engine
    path = czi.create(bounds='C0:1', subblocksize='64x48', tileinfo='4x4;10%',
                      pixeltype='Gray16', compression='zstd1:ExplicitLevel=1')
    calls = []
    real = _engine.decode_segments

    def counted(*args, **kwargs):
        calls.append(kwargs.get('ordered'))
        return real(*args, **kwargs)

    with vexlora.CziReader(path) as reader:
        bbox = reader.bbox
        monkeypatch.setattr(_engine, 'decode_segments', counted)
        for numthreads in (1, 2):
            calls.clear()
            got = reader.read(bgr=True, numthreads=numthreads)
            assert calls == [True]
            numpy.testing.assert_array_equal(got, czi.plane(path, bbox))
