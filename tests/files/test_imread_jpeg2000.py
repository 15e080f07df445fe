"""imread and iminfo of JPEG 2000 files of the classic block coder of ISO 15444-1 (OpenJPEG),
against opj_decompress, which reads them with the same library."""

import struct

import numpy
import pytest

from support import htj2k as tools
from vexlora.io import imread, iminfo

pytestmark = pytest.mark.skipif(
    tools.OPJ_DECOMPRESS is None or tools.shutil.which('opj_compress') is None,
    reason='opj_compress or opj_decompress missing')

SIGNATURE = b'\x00\x00\x00\x0cjP  \r\n\x87\n'


def box(kind, payload):
    return struct.pack('>I4s', 8 + len(payload), kind) + payload


def source_file(tmp_path, image, bits, signed):
    """The image as opj_compress reads it: PGM/PPM for 8 and 16 bits, else
    little-endian raw samples with the -F description."""
    samples = image.shape[2] if image.ndim == 3 else 1
    if not signed and bits in (8, 16):
        path = tmp_path / ('src.ppm' if samples == 3 else 'src.pgm')
        tools.write_pnm(path, image)
        return path, []
    path = tmp_path / 'src.rawl'
    planes = tools.as_planes(image, False)
    planes.astype(planes.dtype.newbyteorder('<')).tofile(path)
    height, width = image.shape[:2]
    return path, ['-F', f'{width},{height},{samples},{bits},{"s" if signed else "u"}']


def compress(tmp_path, image, bits, signed, options, ext):
    src, described = source_file(tmp_path, image, bits, signed)
    target = tmp_path / f'x.{ext}'
    tools.run('opj_compress', '-i', src, '-o', target, *described, *options)
    return target


def opj_decompress(tmp_path, target, shape, bits, signed):
    """What opj_decompress decodes, in imread's (height, width[, samples])."""
    out = tmp_path / 'y.rawl'
    tools.run(tools.OPJ_DECOMPRESS, '-quiet', '-i', target, '-o', out)
    samples = shape[2] if len(shape) == 3 else 1
    planes = tools.read_planes(out, (samples, *shape[:2]), bits, signed)
    return planes[0] if samples == 1 else numpy.moveaxis(planes, 0, -1)


CASES = [
    # shape, bits, signed, opj_compress options, container, lossless
    ((60, 70), 8, False, [], 'j2k', True),
    ((60, 70, 3), 8, False, ['-r', '20'], 'jp2', False),
    ((50, 40), 16, False, ['-t', '16,16', '-n', '3'], 'j2k', True),
    ((45, 77), 12, False, ['-p', 'RPCL', '-c', '[32,32],[16,16]', '-b', '16,16'], 'j2k', True),
    ((40, 33), 12, True, ['-I', '-r', '10'], 'jp2', False),
    ((64, 64, 3), 8, False, ['-t', '32,32', '-p', 'CPRL', '-SOP', '-EPH', '-n', '2'], 'jp2', True),
    ((30, 31, 3), 16, False, ['-n', '1', '-mct', '0'], 'j2k', True),
    ((20, 24), 8, True, ['-p', 'PCRL', '-n', '3'], 'j2k', True),
]


@pytest.mark.parametrize('shape,bits,signed,options,ext,lossless', CASES)
def test_decodes_as_opj_decompress(tmp_path, shape, bits, signed, options, ext, lossless):
    dtype = tools.sample_dtype(bits, signed)
    image = tools.natural_image(*shape[:2], shape[2] if len(shape) == 3 else 1, dtype, bits)
    target = compress(tmp_path, image, bits, signed, options, ext)
    expected = opj_decompress(tmp_path, target, shape, bits, signed)
    for numthreads in (1, 2):
        got = imread(target, numthreads=numthreads)
        assert got.dtype == dtype and got.shape == shape
        numpy.testing.assert_array_equal(got, expected)
    if lossless:
        numpy.testing.assert_array_equal(expected, image)
    (info,) = iminfo(target)
    assert info['compression'] == 'jpeg2000' and info['decodable'] is True
    assert info['format'] == ('jp2' if ext == 'jp2' else 'j2k')
    assert (info['shape'], info['dtype'], info['bitspersample']) == (shape, dtype, bits)
    assert info['reversible'] is ('-I' not in options)
    tiled = '-t' in options
    assert (info['tile'] is not None) == tiled and (info['tiles'] > 1) == tiled
    if '-n' in options:
        assert info['resolutions'] == int(options[options.index('-n') + 1])
    out = numpy.empty(shape, dtype)
    assert imread(target.read_bytes(), out=out) is not None
    numpy.testing.assert_array_equal(out, expected)


@pytest.fixture
def codestream(tmp_path):
    """A lossless, tiled 8-bit grey codestream and its image."""
    image = tools.natural_image(48, 40)
    target = compress(tmp_path, image, 8, False, ['-t', '16,16', '-n', '3'], 'j2k')
    return target.read_bytes(), image


def jp2(codestream, *header_boxes, after=()):
    """A JP2 file around a codestream of one 8-bit grey component."""
    width, height = struct.unpack('>II', codestream[8:16])  # Xsiz, Ysiz; no offset
    ihdr = box(b'ihdr', struct.pack('>IIHBBBB', height, width, 1, 7, 7, 0, 0))
    colr = box(b'colr', b'\x01\x00\x00' + struct.pack('>I', 17))
    return (SIGNATURE + box(b'ftyp', b'jp2 \0\0\0\0jp2 ')
            + box(b'jp2h', ihdr + colr + b''.join(header_boxes)) + b''.join(after)
            + box(b'jp2c', codestream))


GEOJP2 = box(b'uuid', bytes(16) + b'geotiff')
GMLJP2 = box(b'asoc', box(b'lbl ', b'gml.data') + box(b'xml ', b'<a/>'))


@pytest.mark.parametrize('header,after,message', [
    ((), (GEOJP2, GMLJP2, box(b'xml ', b'<x/>')), None),
    ((box(b'cdef', struct.pack('>HHHH', 1, 0, 0, 1)),), (), None),
    ((box(b'res ', box(b'resc', bytes(10))),), (), None),
    ((box(b'pclr', struct.pack('>HB', 2, 1) + b'\x07\x00\xff'),), (), r'palette \(pclr box\)'),
    ((box(b'colr', b'\x01\x00\x00' + struct.pack('>I', 18)),), (), 'sYCC colour space'),
    ((box(b'cdef', struct.pack('>HHHH', 1, 0, 0, 2)),), (), 'reorders the channels'),
    ((box(b'cdef', struct.pack('>HHHH', 3, 0, 0, 1)),), (), 'cut short'),
])
def test_jp2_boxes(codestream, header, after, message):
    data = jp2(codestream[0], *header, after=after)
    if message is None:
        numpy.testing.assert_array_equal(imread(data), codestream[1])
        assert iminfo(data)[0]['format'] == 'jp2'
        return
    with pytest.raises(ValueError, match=message):
        imread(data)


def test_damaged_codestream(codestream):
    data, image = codestream
    for size in (6, 40, len(data) // 3, len(data) - 2):
        with pytest.raises(ValueError, match='JPEG 2000 codestream'):
            imread(data[:size])
    # resilient reads a codestream cut in its tile data as opj_decompress
    # does: what decodes, the rest as the decoder leaves it
    cut = imread(data[:len(data) - 40], resilient=True)
    assert cut.shape == image.shape
    # bytes flipped inside the tile data: a failure or an image, never a crash
    damaged = bytearray(data)
    for i in range(len(data) // 2, len(data) - 10, 37):
        damaged[i] ^= 0x5A
    try:
        assert imread(bytes(damaged)).shape == image.shape
    except ValueError:
        pass


def test_refused_before_decoding(tmp_path, codestream):
    data, _ = codestream
    # a declared size the codestream's bytes cannot fill: 2**20 x 2**20 in
    # one tile
    huge = bytearray(data)
    huge[8:16] = struct.pack('>II', 1 << 20, 1 << 20)
    huge[24:32] = struct.pack('>II', 1 << 20, 1 << 20)
    with pytest.raises(ValueError, match='cannot come from'):
        imread(bytes(huge))
    # subsampled chroma
    image = tools.natural_image(32, 32, 3)
    target = compress(tmp_path, image, 8, False, ['-s', '2,2'], 'j2k')
    for call in (imread, iminfo):
        with pytest.raises(ValueError, match='component 0 is subsampled 2 x 2'):
            call(target)
    with pytest.raises(ValueError, match='differs from the codestream'):
        imread(data, dtype='uint16')
