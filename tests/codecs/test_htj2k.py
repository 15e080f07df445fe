"""Tests of vexlora._wavelet, the HTJ2K codec over OpenJPH.

Round trips are checked against OpenJPH's own tools (ojph_compress,
ojph_expand) and OpenJPEG's opj_decompress, which decodes HTJ2K
independently of OpenJPH.
"""

import os
import re
import subprocess
import sys
import threading

import numpy
import pytest

from support import build

_wavelet = build.import_module('_wavelet')  # skips if the build left it out
from vexlora._wavelet import (  # noqa: E402
    HTJ2K,
    Htj2kError,
    htj2k_check,
    htj2k_decode,
    htj2k_encode,
    htj2k_info,
    htj2k_init,
    htj2k_version,
)

from support import htj2k as tools

needs_ojph = pytest.mark.skipif(
    tools.OJPH_EXPAND is None or tools.OJPH_COMPRESS is None,
    reason='OpenJPH tools not installed',
)
needs_opj = pytest.mark.skipif(
    tools.OPJ_DECOMPRESS is None, reason='opj_decompress not installed'
)

DTYPES = ['uint8', 'int8', 'uint16', 'int16', 'uint32', 'int32', 'float32']


def markers(codestream):
    """The main header's marker segments as a list of (code, payload)."""
    assert codestream[:2] == b'\xff\x4f'
    pos = 2
    result = []
    while pos + 4 <= len(codestream):
        code = int.from_bytes(codestream[pos : pos + 2], 'big')
        length = int.from_bytes(codestream[pos + 2 : pos + 4], 'big')
        result.append((code, bytes(codestream[pos + 4 : pos + 2 + length])))
        if code == 0xFF90:  # SOT: end of the main header
            break
        pos += 2 + length
    return result


def marker(codestream, code):
    found = [payload for c, payload in markers(codestream) if c == code]
    return found[0] if found else None


def count_sot(codestream):
    """Number of tile-parts: walk SOT segments by their Psot lengths."""
    pos = 2
    while int.from_bytes(codestream[pos : pos + 2], 'big') != 0xFF90:
        pos += 2 + int.from_bytes(codestream[pos + 2 : pos + 4], 'big')
    count = 0
    while int.from_bytes(codestream[pos : pos + 2], 'big') == 0xFF90:
        psot = int.from_bytes(codestream[pos + 6 : pos + 10], 'big')
        count += 1
        pos += psot
    assert codestream[pos : pos + 2] == b'\xff\xd9'  # EOC
    return count


@pytest.fixture(scope='module')
def rgb_image():
    return tools.natural_image(96, 128, 3, numpy.uint8, seed=3)


@pytest.fixture(scope='module')
def rgb_codestream(rgb_image):
    return htj2k_encode(rgb_image)


# --- module interface -------------------------------------------------------


def test_module_objects():
    assert _wavelet.__doc__ == (
        'HTJ2K (High-Throughput JPEG 2000) codec for the vexlora package.'
    )
    assert HTJ2K.available is True
    assert HTJ2K.__doc__ == 'HTJ2K codec constants.'
    assert HTJ2K.TILEPART.__qualname__ == 'HTJ2K.TILEPART'
    assert HTJ2K.TILEPART.__module__ == 'vexlora._wavelet'
    assert HTJ2K.TILEPART.__doc__ == 'HTJ2K tile parts divisions.'
    assert [(m.name, int(m)) for m in HTJ2K.TILEPART] == [
        ('RESOLUTIONS', 1),
        ('COMPONENTS', 2),
    ]
    flags = HTJ2K.TILEPART.RESOLUTIONS | HTJ2K.TILEPART.COMPONENTS
    assert flags == 3
    assert issubclass(Htj2kError, RuntimeError)
    assert Htj2kError.__doc__ == 'HTJ2K codec exceptions.'
    assert str(Htj2kError('text')) == 'text'
    assert htj2k_encode.__text_signature__.startswith('($module, data, /, level=None, *,')
    for name, first in [
        ('htj2k_init', 'Initialize HTJ2K codec.'),
        ('htj2k_version', 'Return OpenJPH library version string.'),
        ('htj2k_check', 'Return whether data is HTJ2K encoded or None if unknown.'),
        ('htj2k_encode', 'Return HTJ2K encoded image.'),
        ('htj2k_decode', 'Return decoded HTJ2K image.'),
        ('htj2k_info', 'Return information about decoded HTJ2K image.'),
    ]:
        func = getattr(_wavelet, name)
        assert func.__doc__.splitlines()[0] == first
        assert func.__module__ == 'vexlora._wavelet'
    for param in ['level', 'rgb', 'planar', 'bitspersample', 'tile', 'resolutions',
                  'reversible', 'tlm', 'tilepart', 'block_size', 'prog_order',
                  'profile', 'out']:
        assert f'    {param}:' in htj2k_encode.__doc__
    for param in ['planar', 'skipres', 'resilient', 'out', '_info']:
        assert f'    {param}:' in htj2k_decode.__doc__


def test_version_matches_headers():
    with open('/usr/include/openjph/ojph_version.h') as fh:
        text = fh.read()
    numbers = [
        re.search(rf'OPENJPH_VERSION_{part}\s+(\d+)', text).group(1)
        for part in ('MAJOR', 'MINOR', 'PATCH')
    ]
    assert htj2k_version() == 'openjph ' + '.'.join(numbers)


def test_init_message_level(capfd, rgb_codestream):
    """The library is silent after import; verbose lets its errors through."""
    corrupt = rgb_codestream[:60]
    for verbose, printed in [(None, False), (1, True), (None, True), (0, False),
                             (2.7, True), (-5, False), (100, True), (False, False)]:
        htj2k_init(verbose=verbose)
        with pytest.raises(Htj2kError):
            htj2k_decode(corrupt)
        err = capfd.readouterr().err
        assert ('ojph error' in err) == printed, (verbose, err)
    with pytest.raises(ValueError):
        htj2k_init(verbose='x')
    with pytest.raises(TypeError):
        htj2k_init(1)
    assert htj2k_init() is None


JP2_SIGNATURE = bytes.fromhex('0000000C6A5020200D0A870A')


def ftyp(brand, *compat, length=None):
    body = brand + b'\0\0\0\0' + b''.join(compat)
    return (length or 8 + len(body)).to_bytes(4, 'big') + b'ftyp' + body


@pytest.mark.parametrize(
    'data, expected',
    [
        (b'', False),
        (b'\xff\x4f\xff\x51', None),
        (b'\xff\x4f\xff\x51\x00\x29' + bytes(10), None),  # cut inside SIZ
        (b'\xff\x4f\xff\x51\x00\x02\xff\x50', True),
        (b'\xff\x4f\xff\x51\x00\x02\xff\x52', False),  # plain JPEG 2000 (ITU-T T.800): COD
        (b'\xff\x4f\xff\x51\x00\x02\x00\x50', False),
        (JP2_SIGNATURE + ftyp(b'jph '), True),
        (JP2_SIGNATURE + ftyp(b'jp2 ', b'jp2 ', b'jph '), True),
        (JP2_SIGNATURE + ftyp(b'jp2 ', b'jp2 '), False),
        (JP2_SIGNATURE + bytes(11), False),
        (JP2_SIGNATURE + ftyp(b'jp2 ')[:4] + b'xxxx' + b'jph ' * 2, False),
        # the box length bounds the search
        (JP2_SIGNATURE + ftyp(b'jp2 ', b'jp2 ', length=16) + b'jph ', False),
        (b'\x00' * 40, False),
    ],
)
def test_check(data, expected):
    assert htj2k_check(data) is expected


def test_check_real_data(rgb_codestream, tmp_path):
    assert htj2k_check(rgb_codestream) is True
    assert htj2k_check(memoryview(rgb_codestream)) is True
    assert htj2k_check(numpy.frombuffer(rgb_codestream, numpy.uint8)) is True
    with pytest.raises(TypeError, match="Argument 'data' must not be None"):
        htj2k_check(None)


# --- lossless round trips, against the references ---------------------------


@pytest.mark.parametrize('dtype', DTYPES)
@pytest.mark.parametrize('samples', [1, 2, 3, 4])
@pytest.mark.parametrize('planar', [False, True])
def test_roundtrip_lossless(dtype, samples, planar):
    shape = (samples, 33, 47) if planar else (33, 47, samples)
    if samples == 1:
        shape = (33, 47)
    for image in (
        tools.random_image(shape, dtype, seed=samples),
        tools.natural_image(33, 47, samples, dtype, seed=samples),
    ):
        if planar and samples > 1 and image.shape != shape:
            image = numpy.ascontiguousarray(numpy.moveaxis(image, -1, 0))
        encoded = htj2k_encode(image, planar=planar)
        assert isinstance(encoded, bytes)
        assert htj2k_check(encoded)
        decoded = htj2k_decode(encoded, planar=planar if samples > 1 else None)
        assert decoded.dtype == image.dtype
        assert decoded.shape == image.shape
        if dtype == 'float32':
            assert decoded.view('u4').tobytes() == image.view('u4').tobytes()
        else:
            numpy.testing.assert_array_equal(decoded, image)


def test_float32_bit_patterns():
    """Every bit pattern survives, NaNs and infinities included."""
    rng = numpy.random.default_rng(7)
    bits = rng.integers(0, 2**32, size=(40, 50), dtype=numpy.uint64).astype(numpy.uint32)
    bits[0, :6] = [0x7FC00000, 0xFF800000, 0x7F800000, 0x80000000, 0, 0x00000001]
    image = bits.view(numpy.float32)
    encoded = htj2k_encode(image)
    info = htj2k_info(encoded)
    assert info['dtype'] == numpy.float32 and info['reversible']
    assert marker(encoded, 0xFF76) is not None  # NLT
    assert htj2k_decode(encoded).view(numpy.uint32).tobytes() == bits.tobytes()


@pytest.mark.parametrize(
    'dtype, bits',
    [('uint8', 1), ('uint8', 5), ('int8', 7), ('uint16', 12), ('int16', 10),
     ('uint16', 9), ('uint32', 20), ('int32', 24), ('uint32', 31), ('int32', 17)],
)
def test_bitspersample(dtype, bits):
    image = tools.random_image((21, 30), dtype, bits=bits, seed=bits)
    encoded = htj2k_encode(image, bitspersample=bits)
    info = htj2k_info(encoded)
    assert info['bitspersample'] == bits
    decoded = htj2k_decode(encoded)
    assert decoded.dtype == tools.sample_dtype(bits, image.dtype.kind == 'i')
    numpy.testing.assert_array_equal(decoded, image.astype(decoded.dtype))


RANGE_SCRIPT = r'''
import sys, numpy
from vexlora._wavelet import htj2k_encode, htj2k_decode
dtype, bits, shape, planar, level, value, fits = eval(sys.argv[1])
image = numpy.zeros(shape, dtype)
image[-1, -1, ...] = value  # the last line: earlier ones are already coded
try:
    encoded = htj2k_encode(image, bitspersample=bits, planar=planar, level=level)
except ValueError as exc:
    print('ValueError', exc)
else:
    decoded = htj2k_decode(encoded, planar=planar)
    print('ok' if fits and (decoded == image).all() else 'wrong')
'''


@pytest.mark.parametrize(
    'dtype, bits, shape, planar, level, value, fits',
    [
        ('uint8', 1, (16, 16), None, None, 2, False),
        ('uint8', 5, (16, 16), None, 50, 32, False),
        ('int8', 1, (16, 16), None, 50, 1, False),
        ('int8', 1, (16, 16), None, None, -1, True),
        ('uint16', 2, (16, 16), None, 90, 4, False),
        ('int16', 12, (16, 16), None, None, -2049, False),
        ('int16', 12, (16, 16), None, None, -2048, True),
        ('uint32', 31, (16, 16), None, None, 2**31, False),
        ('uint32', 31, (16, 16), None, None, 2**31 - 1, True),
        ('int32', 2, (16, 16), None, 50, -3, False),
        ('uint8', 3, (16, 16, 3), None, 50, 8, False),
        ('uint8', 3, (3, 16, 16), True, None, 8, False),
        ('uint8', 3, (16, 16, 3), None, None, 7, True),
    ],
)
def test_samples_outside_bitspersample(dtype, bits, shape, planar, level, value, fits):
    """Samples the bit depth cannot hold made OpenJPH abort (lossy) or code
    garbage (lossless); they are refused. Runs in a child process so that an
    abort fails this test only."""
    case = (dtype, bits, shape, planar, level, value, fits)
    result = subprocess.run(
        [sys.executable, '-c', RANGE_SCRIPT, repr(case)],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr[-300:]
    if fits:
        assert result.stdout.strip() == 'ok'
    else:
        signed = numpy.dtype(dtype).kind == 'i'
        lo, hi = (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if signed else (0, 2**bits - 1)
        assert result.stdout.strip() == (
            f'ValueError samples not in [{lo}, {hi}] for bitspersample={bits}')


@needs_ojph
@pytest.mark.parametrize(
    'dtype, bits, samples',
    [('uint8', 8, 1), ('int8', 8, 1), ('uint16', 16, 1), ('int16', 12, 1),
     ('uint32', 32, 1), ('int32', 32, 1), ('uint32', 20, 1), ('int32', 27, 1),
     ('uint8', 8, 3), ('uint16', 16, 3), ('uint8', 8, 4), ('uint16', 10, 4),
     ('uint8', 8, 2), ('uint16', 12, 2)],
)
def test_lossless_matches_ojph_expand(dtype, bits, samples, tmp_path):
    shape = (45, 61, samples) if samples > 1 else (45, 61)
    image = tools.random_image(shape, dtype, bits=bits, seed=bits + samples)
    encoded = htj2k_encode(image, bitspersample=bits)
    planar = htj2k_info(encoded)['planar']
    reference = tools.ojph_expand(encoded, tmp_path)
    numpy.testing.assert_array_equal(reference, tools.as_planes(image, False))
    numpy.testing.assert_array_equal(
        tools.as_planes(htj2k_decode(encoded), planar), reference
    )


@needs_opj
@pytest.mark.parametrize(
    'dtype, bits, samples, kwargs',
    [('uint8', 8, 1, {}), ('uint8', 8, 3, {}), ('uint16', 16, 3, {}),
     ('int16', 16, 1, {}), ('uint16', 12, 2, {}), ('uint8', 8, 4, {}),
     ('int8', 8, 1, {}),
     ('uint8', 8, 3, dict(tile=(32, 16), resolutions=3, block_size=(32, 16))),
     ('uint16', 16, 1, dict(prog_order='LRCP', tlm=True,
                            tilepart=HTJ2K.TILEPART.RESOLUTIONS)),
     ('uint8', 8, 3, dict(prog_order='cprl', tilepart=3, tile=(40, 40)))],
)
def test_lossless_matches_opj_decompress(dtype, bits, samples, kwargs, tmp_path):
    shape = (70, 90, samples) if samples > 1 else (70, 90)
    image = tools.natural_image(70, 90, samples, dtype, bits=bits, seed=samples)
    assert image.shape == shape
    encoded = htj2k_encode(image, bitspersample=bits, **kwargs)
    reference = tools.opj_decompress(encoded, tmp_path)
    numpy.testing.assert_array_equal(reference, tools.as_planes(image, False))


@pytest.mark.parametrize(
    'kwargs',
    [
        dict(tile=(32, 32)),
        dict(tile=(50, 20), resolutions=2),
        dict(resolutions=1),
        dict(resolutions=33),
        dict(block_size=(16, 16)),
        dict(block_size=(128, 32)),
        dict(prog_order='LRCP'),
        dict(prog_order='rlcp'),
        dict(prog_order='PCRL', tile=(64, 64)),
        dict(prog_order='CPRL'),
        dict(tlm=True),
        dict(tlm=True, tilepart=HTJ2K.TILEPART.RESOLUTIONS),
        dict(tlm=True, tilepart=HTJ2K.TILEPART.COMPONENTS, tile=(40, 40)),
        dict(tilepart=HTJ2K.TILEPART.RESOLUTIONS | HTJ2K.TILEPART.COMPONENTS),
        dict(tilepart='resolutions'),
        dict(rgb=False),
    ],
)
def test_options_roundtrip(kwargs, rgb_image):
    image = rgb_image[:75, :100]
    encoded = htj2k_encode(image, **kwargs)
    info = htj2k_info(encoded)
    decoded = htj2k_decode(encoded, planar=False)
    numpy.testing.assert_array_equal(decoded, image)
    if 'tile' in kwargs:
        assert info['tile'] == kwargs['tile']
    else:
        assert info['tile'] is None
    if 'block_size' in kwargs:
        assert info['block_size'] == kwargs['block_size']
    if 'prog_order' in kwargs:
        assert info['prog_order'] == kwargs['prog_order'].upper()
    assert info['rgb'] is kwargs.get('rgb', True)
    assert (marker(encoded, 0xFF55) is not None) == bool(kwargs.get('tlm'))


@pytest.mark.parametrize('profile, text', [('imf', 'IMF profile'),
                                           ('Broadcast', 'broadcast profile'),
                                           ('cinema', 'unsupported profile')])
def test_profile(profile, text, capfd):
    """The profile name reaches the library upper-cased. Both profiles need
    precinct sizes that htj2k_encode cannot set, so the library refuses
    them; its diagnostics say why."""
    image = tools.natural_image(64, 64, 1, numpy.uint8)
    htj2k_init(verbose=1)
    try:
        with pytest.raises(Htj2kError):
            htj2k_encode(image, profile=profile, block_size=(32, 32), level=0.01)
    finally:
        htj2k_init(verbose=0)
    assert text in capfd.readouterr().err


@pytest.mark.parametrize(
    'shape, kwargs, resolutions',
    [
        ((16, 16), dict(resolutions=6), 5),  # 4 decompositions: log2(16)
        ((1024, 40), dict(resolutions=6, tile=(16, 16)), 5),
        ((64, 64), dict(resolutions=1), 1),
        ((64, 64), dict(resolutions=100), 7),  # clamped to 33, then to log2(64)
        ((64, 64), dict(resolutions=-3), 1),
        ((64, 64), {}, 6),  # library default
        ((1, 64), dict(resolutions=4), 1),
    ],
)
def test_resolutions(shape, kwargs, resolutions):
    # no zeros: see test_no_decompositions_extreme_samples
    image = tools.random_image(shape, numpy.uint8, seed=1) | 1
    encoded = htj2k_encode(image, **kwargs)
    assert htj2k_info(encoded)['resolutions'] == resolutions
    numpy.testing.assert_array_equal(htj2k_decode(encoded), image)


@pytest.mark.parametrize(
    'tilepart, prog_order, tile, parts',
    [
        (None, 'LRCP', None, 1),
        (HTJ2K.TILEPART.COMPONENTS, 'CPRL', None, 3),
        (HTJ2K.TILEPART.RESOLUTIONS, 'RPCL', None, 4),
        (HTJ2K.TILEPART.RESOLUTIONS | HTJ2K.TILEPART.COMPONENTS, 'LRCP', None, 12),
        (HTJ2K.TILEPART.COMPONENTS, 'CPRL', (32, 64), 6),
        (None, 'RPCL', (32, 64), 2),
    ],
)
def test_tilepart_divisions(tilepart, prog_order, tile, parts):
    """Count the tile-parts. Where the library divides depends on the
    progression order: at the boundaries that the order makes contiguous."""
    image = tools.natural_image(64, 64, 3, numpy.uint8)
    encoded = htj2k_encode(image, resolutions=4, tilepart=tilepart, tile=tile,
                           planar=False, rgb=False, prog_order=prog_order)
    assert count_sot(encoded) == parts
    numpy.testing.assert_array_equal(htj2k_decode(encoded, planar=False), image)


def test_tlm_marker_lengths():
    """The TLM segment lists every tile-part's length."""
    image = tools.natural_image(64, 96, 1, numpy.uint16)
    encoded = htj2k_encode(image, tlm=True, tile=(32, 32))
    tlm = marker(encoded, 0xFF55)
    stlm = tlm[1]
    st, sp = (stlm >> 4) & 3, 4 if stlm & 0x40 else 2
    entry = st + sp
    lengths = [int.from_bytes(tlm[2 + i * entry + st : 2 + (i + 1) * entry], 'big')
               for i in range((len(tlm) - 2) // entry)]
    assert len(lengths) == 6 == count_sot(encoded)
    pos = encoded.index(b'\xff\x90')
    for length in lengths:
        assert encoded[pos : pos + 2] == b'\xff\x90'
        pos += length
    assert encoded[pos:] == b'\xff\xd9'


def extreme_image(shape, dtype, bits):
    """Random samples with the lowest and highest value of `bits` bits in
    every component: OpenJPH's encoder without decompositions loses the
    lowest."""
    image = tools.random_image(shape, dtype, bits=bits, seed=bits)
    info = numpy.iinfo(dtype)
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if info.min < 0 else (0, (1 << bits) - 1)
    flat = image.reshape(-1, shape[-1]) if len(shape) == 3 else image.reshape(-1, 1)
    flat[0] = lo
    flat[-1] = hi
    flat[flat.shape[0] // 2] = lo
    return image


@pytest.mark.parametrize(
    'shape, dtype, bits, kwargs',
    [
        ((2, 2), 'uint8', 8, dict(resolutions=1)),
        ((2, 2), 'int8', 8, dict(resolutions=1)),
        ((24, 40), 'uint16', 16, dict(resolutions=1)),
        ((24, 40), 'int16', 16, dict(resolutions=1)),
        ((24, 40), 'uint16', 12, dict(resolutions=1)),
        ((24, 40), 'uint32', 30, dict(resolutions=1)),
        ((24, 40), 'int32', 25, dict(resolutions=1)),
        ((1, 64), 'uint8', 8, dict(resolutions=4)),  # limited to 1 by the height
        ((40, 24), 'uint8', 8, dict(resolutions=3, tile=(1, 16))),  # and by the tile
        ((24, 40, 2), 'uint8', 8, dict(resolutions=1)),
        ((24, 40, 3), 'uint16', 16, dict(resolutions=1, rgb=False)),
        ((3, 24, 40), 'uint8', 8, dict(resolutions=1, planar=True)),
        ((24, 40, 3), 'uint8', 8, dict(resolutions=1)),  # colour transform
        ((24, 40, 4), 'int16', 16, dict(resolutions=1)),
        ((24, 40), 'uint8', 8, dict(resolutions=1, level=0.5, reversible=True)),
        # one-bit samples: declared as two bits they aborted the process
        ((1, 1), 'uint8', 1, dict(resolutions=1)),
        ((100, 70), 'uint8', 1, dict(resolutions=1)),
        ((100, 70), 'int8', 1, dict(resolutions=1)),
        ((1, 2), 'uint16', 1, dict(resolutions=3)),
        ((64, 64, 2), 'uint8', 1, dict(resolutions=1, tile=(32, 32), numthreads=2)),
    ],
)
def test_no_decompositions_extreme_samples(shape, dtype, bits, kwargs, tmp_path):
    """Without decompositions OpenJPH writes one magnitude bit too few;
    the module works around it, and OpenJPH's and OpenJPEG's decoders read
    back every sample, the lowest included."""
    image = extreme_image(shape, dtype, bits)
    encoded = htj2k_encode(image, bitspersample=bits, **kwargs)
    info = htj2k_info(encoded)
    assert info['resolutions'] == 1
    assert info['bitspersample'] == bits
    planar = bool(kwargs.get('planar'))
    numpy.testing.assert_array_equal(htj2k_decode(encoded, planar=planar), image)
    planes = tools.as_planes(image, planar)
    if tools.OJPH_EXPAND and planes.shape[0] == 1:  # it writes one component raw
        numpy.testing.assert_array_equal(tools.ojph_expand(encoded, tmp_path), planes)
    if tools.OPJ_DECOMPRESS and bits <= 16:  # it writes raw samples of up to 16 bits
        numpy.testing.assert_array_equal(tools.opj_decompress(encoded, tmp_path), planes)


@pytest.mark.parametrize(
    'shape, dtype, kwargs, reason',
    [
        ((8, 8), 'uint8', dict(resolutions=1, level=0.5), 'lossy coding'),
        ((8, 8, 3), 'uint8', dict(resolutions=1, level=90), 'lossy coding'),
        ((8, 8), 'uint16', dict(resolutions=1, reversible=False), 'lossy coding'),
        ((8, 8), 'uint32', dict(resolutions=1), 'samples of more than 30 bits'),
        ((8, 8), 'int32', dict(resolutions=1, bitspersample=31),
         'samples of more than 30 bits'),
        ((8, 8), 'float32', dict(resolutions=1), 'samples of more than 30 bits'),
        ((1, 8), 'uint8', dict(resolutions=2, level=0.5), 'lossy coding'),
    ],
)
def test_no_decompositions_refused(shape, dtype, kwargs, reason):
    """What OpenJPH cannot code correctly without decompositions (lossy
    coding can even abort the process) is refused."""
    image = numpy.zeros(shape, dtype)
    resolutions = kwargs['resolutions']
    with pytest.raises(ValueError, match=f'^resolutions={resolutions} leaves no wavelet '
                       f'decomposition, which OpenJPH codes wrongly for {reason}$'):
        htj2k_encode(image, **kwargs)


# --- colour transform and layouts --------------------------------------------


@pytest.mark.parametrize(
    'samples, planar, rgb, dtype, uses_transform, decoded_shape',
    [
        (3, False, None, 'uint8', True, (20, 30, 3)),
        (4, False, None, 'uint8', True, (20, 30, 4)),
        (2, False, None, 'uint8', False, (2, 20, 30)),
        (5, False, None, 'uint16', False, (5, 20, 30)),
        (3, False, False, 'uint8', False, (3, 20, 30)),
        (5, False, True, 'uint16', True, (20, 30, 5)),
        (3, True, True, 'uint8', False, (3, 20, 30)),
        (1, False, True, 'uint8', False, (20, 30)),
        (3, False, None, 'float32', False, (3, 20, 30)),
        (3, False, True, 'float32', False, (3, 20, 30)),
    ],
)
def test_colour_transform_and_default_layout(samples, planar, rgb, dtype, uses_transform,
                                             decoded_shape):
    shape = (samples, 20, 30) if planar else (20, 30, samples)
    if samples == 1:
        shape = (20, 30)
    image = tools.random_image(shape, dtype, seed=samples)
    encoded = htj2k_encode(image, planar=planar, rgb=rgb)
    info = htj2k_info(encoded)
    assert info['rgb'] is uses_transform
    assert info['shape'] == decoded_shape
    assert info['planar'] is (None if samples == 1 else len(decoded_shape) == 3
                              and decoded_shape[0] == samples)
    decoded = htj2k_decode(encoded)
    assert decoded.shape == decoded_shape
    bits = lambda a: numpy.ascontiguousarray(a).view('u1')
    planes = tools.as_planes(image, planar)
    numpy.testing.assert_array_equal(bits(tools.as_planes(decoded, info['planar'])),
                                     bits(planes))
    for want in (True, False):
        if samples == 1:
            continue
        other = htj2k_decode(encoded, planar=want)
        numpy.testing.assert_array_equal(bits(tools.as_planes(other, want)), bits(planes))
        assert htj2k_info(encoded, planar=want)['shape'] == other.shape


def test_rgb_errors():
    with pytest.raises(ValueError, match='rgb requires at least 3 samples, got 2'):
        htj2k_encode(numpy.zeros((8, 8, 2), numpy.uint8), rgb=True)


# --- OpenJPH's own codestreams ------------------------------------------------


def write_ojph_input(image, path):
    """Write an image that ojph_compress reads: PGM/PPM or planar yuv."""
    if image.ndim == 2 or image.shape[2] == 3:
        tools.write_pnm(path + ('.pgm' if image.ndim == 2 else '.ppm'), image)
        return path + ('.pgm' if image.ndim == 2 else '.ppm'), []
    planes = numpy.moveaxis(image, -1, 0)
    planes.astype(planes.dtype.newbyteorder('<')).tofile(path + '.yuv')
    n = planes.shape[0]
    bits = 8 * image.dtype.itemsize
    return path + '.yuv', [
        '-dims', f'{{{image.shape[1]},{image.shape[0]}}}', '-num_comps', n,
        '-signed', ','.join(['false'] * n), '-bit_depth', ','.join([str(bits)] * n),
        '-downsamp', ','.join(['{1,1}'] * n)]


@needs_ojph
@pytest.mark.parametrize(
    'dtype, samples, args',
    [
        ('uint8', 1, ['-reversible', 'true']),
        ('uint8', 3, ['-reversible', 'true']),
        ('uint16', 3, ['-reversible', 'true', '-colour_trans', 'false']),
        ('uint8', 3, ['-qstep', '0.01']),
        ('uint16', 1, ['-qstep', '0.001']),
        ('uint8', 3, ['-qfactor', '80']),
        ('uint8', 1, ['-qfactor', '50', '-tile_size', '{40,24}']),
        ('uint8', 3, ['-reversible', 'true', '-tile_size', '{64,32}',
                      '-tileparts', 'RC', '-tlm_marker', 'true']),
        ('uint8', 3, ['-qstep', '0.02', '-colour_trans', 'false', '-num_decomps', '2']),
        ('uint16', 1, ['-reversible', 'true', '-block_size', '{16,32}',
                       '-prog_order', 'LRCP', '-image_offset', '{3,5}']),
    ],
)
def test_decode_ojph_compress_output(dtype, samples, args, tmp_path):
    image = tools.natural_image(83, 117, samples, dtype, seed=11)
    src, extra = write_ojph_input(image, str(tmp_path / 'in'))
    j2c = tmp_path / 'x.j2c'
    tools.run(tools.OJPH_COMPRESS, '-i', src, '-o', j2c, *args, *extra)
    codestream = j2c.read_bytes()
    assert htj2k_check(codestream) is True
    reference = tools.ojph_expand(codestream, tmp_path, name='ref')
    info = htj2k_info(codestream)
    decoded = htj2k_decode(codestream)
    numpy.testing.assert_array_equal(tools.as_planes(decoded, info['planar']), reference)
    if '-reversible' in args:
        numpy.testing.assert_array_equal(decoded if decoded.ndim == 2 or not info['planar']
                                         else numpy.moveaxis(decoded, 0, -1), image)


@needs_ojph
def test_decode_jph_file(tmp_path, rgb_image):
    """ojph_compress writes what it makes of a .jph name (this version
    writes the bare codestream); it decodes."""
    tools.write_pnm(str(tmp_path / 'in.ppm'), rgb_image)
    tools.run(tools.OJPH_COMPRESS, '-i', tmp_path / 'in.ppm', '-o', tmp_path / 'x.jph',
              '-reversible', 'true')
    data = (tmp_path / 'x.jph').read_bytes()
    assert htj2k_check(data) is True
    numpy.testing.assert_array_equal(htj2k_decode(data), rgb_image)
    assert htj2k_info(data)['shape'] == rgb_image.shape


def jph_file(codestream, height, width, samples):
    """A minimal JPH file: signature, file type, header and codestream boxes."""
    def box(kind, payload):
        return (8 + len(payload)).to_bytes(4, 'big') + kind + payload
    ihdr = box(b'ihdr', height.to_bytes(4, 'big') + width.to_bytes(4, 'big')
               + samples.to_bytes(2, 'big') + bytes([7, 7, 0, 0]))
    colr = box(b'colr', bytes([1, 0, 0]) + (16 if samples == 3 else 17).to_bytes(4, 'big'))
    return (JP2_SIGNATURE + box(b'ftyp', b'jph \0\0\0\0jph ')
            + box(b'jp2h', ihdr + colr) + box(b'jp2c', codestream))


def test_decode_jph_boxes(rgb_codestream, rgb_image):
    """OpenJPH's reader skips the boxes of a JPH file to the codestream."""
    data = jph_file(rgb_codestream, *rgb_image.shape)
    assert htj2k_check(data) is True
    numpy.testing.assert_array_equal(htj2k_decode(data), rgb_image)
    assert htj2k_info(data)['shape'] == rgb_image.shape


@needs_ojph
@pytest.mark.parametrize('kwargs', [
    dict(), dict(tile=(48, 40)), dict(resolutions=3), dict(planar=True)])
@pytest.mark.parametrize('skipres', [0, 1, 2, (2, 1), (1, 0), numpy.int64(1)])
def test_skipres_matches_ojph_expand(skipres, kwargs, tmp_path, rgb_image):
    image = rgb_image[:77, :101]
    planar = kwargs.pop('planar', False)
    if planar:
        image = numpy.ascontiguousarray(numpy.moveaxis(image, -1, 0))
    encoded = htj2k_encode(image, planar=planar, **kwargs)
    skip = (skipres, skipres) if numpy.ndim(skipres) == 0 else skipres
    if skip[0] >= htj2k_info(encoded)['resolutions']:
        pytest.skip('more levels skipped than the codestream has')
    info = htj2k_info(encoded, skipres=skipres)
    decoded = htj2k_decode(encoded, skipres=skipres)
    assert info['shape'] == decoded.shape
    assert info['resolutions'] == htj2k_info(encoded)['resolutions']
    reference = tools.ojph_expand(encoded, tmp_path, skipres=skip)
    numpy.testing.assert_array_equal(tools.as_planes(decoded, info['planar']), reference)
    height, width = (decoded.shape[1:] if info['planar'] else decoded.shape[:2])
    assert (height, width) == (-(-77 // 2 ** skip[1]), -(-101 // 2 ** skip[1]))


def test_skipres_shape():
    image = tools.natural_image(384, 512, 1, numpy.uint8)
    encoded = htj2k_encode(image)
    assert htj2k_decode(encoded, skipres=1).shape == (192, 256)
    assert htj2k_info(encoded, skipres=(1, 1))['shape'] == (192, 256)
    assert htj2k_info(encoded, skipres=1)['resolutions'] == 6


# --- lossy coding ---------------------------------------------------------------


def qcd_steps(codestream):
    """(Sqcd style, list of (exponent, mantissa)) of the QCD segment."""
    qcd = marker(codestream, 0xFF5C)
    style = qcd[0] & 0x1F
    if style == 0:
        return style, [b >> 3 for b in qcd[1:]]
    values = [int.from_bytes(qcd[i : i + 2], 'big') for i in range(1, len(qcd), 2)]
    return style, [(v >> 11, v & 0x7FF) for v in values]


def magnitude_bits(segments):
    """The magnitude bits (guard bits + exponent - 1) of every subband of
    QCD and QCC segments, (marker, payload) pairs of one component each."""
    bits = []
    for code, payload in segments:
        body = payload[1:] if code == 0xFF5D else payload
        guard, style = body[0] >> 5, body[0] & 0x1F
        if style == 0:
            bits += [guard + (b >> 3) - 1 for b in body[1:]]
        else:
            bits += [guard + (int.from_bytes(body[i:i + 2], 'big') >> 11) - 1
                     for i in range(1, len(body) - 1, 2)]
    return bits


@needs_ojph
@pytest.mark.parametrize(
    'level, args',
    [(0.5, ['-qstep', '0.5']), (1.0, ['-qstep', '1.0']), (0.01, ['-qstep', '0.01']),
     (1.5, ['-qfactor', '1.5']), (90, ['-qfactor', '90']), (50.0, ['-qfactor', '50'])],
)
@pytest.mark.parametrize('samples', [1, 3])
def test_lossy_quantisation_matches_ojph_compress(level, args, samples, tmp_path):
    """Our QCD (and QCC) segments equal those ojph_compress writes, but
    where its quantisation leaves a subband one magnitude bit (on which its
    block coder can abort the process): ours is finer there, and leaves none."""
    image = tools.natural_image(64, 80, samples, numpy.uint8, seed=2)
    src, extra = write_ojph_input(image, str(tmp_path / 'in'))
    tools.run(tools.OJPH_COMPRESS, '-i', src, '-o', tmp_path / 'x.j2c', *args, *extra,
              '-num_decomps', 5, '-prog_order', 'RPCL')
    reference = (tmp_path / 'x.j2c').read_bytes()
    encoded = htj2k_encode(image, level=level)
    ours = [(c, p) for c, p in markers(encoded) if c in (0xFF5C, 0xFF5D)]
    theirs = [(c, p) for c, p in markers(reference) if c in (0xFF5C, 0xFF5D)]
    assert min(magnitude_bits(ours)) != 1
    if 1 in magnitude_bits(theirs):
        assert ours != theirs
        return
    assert ours == theirs
    assert qcd_steps(encoded)[0] == 2  # scalar expounded
    assert htj2k_info(encoded)['reversible'] is False
    # and the whole codestream, but for the tool's comment marker
    strip = lambda data: [m for m in markers(data) if m[0] != 0xFF64]
    assert strip(encoded) == strip(reference)


# A black and white image of random pixels: at low quality factors
# OpenJPH's quantisation leaves a subband one magnitude bit, and some of its
# coefficients survive it, on which OpenJPH's block coder aborts the process
# (ojph_compress too).
ENCODE_IN_CHILD = r"""
import sys, numpy
from vexlora import htj2k_decode, htj2k_encode
image = numpy.load(sys.argv[1])
level, bits = float(sys.argv[2]), int(sys.argv[3])
decoded = htj2k_decode(htj2k_encode(image, level, bitspersample=bits))
print(decoded.shape == image.shape and decoded.dtype == image.dtype)
"""


@needs_ojph
@pytest.mark.parametrize('level, bits, seed', [(20, 8, 0), (5, 8, 1), (20, 12, 1), (70, 3, 0)])
def test_lossy_levels_that_abort_openjph_encode(level, bits, seed, tmp_path):
    rng = numpy.random.default_rng(seed)
    dtype = numpy.uint8 if bits <= 8 else numpy.uint16
    image = ((rng.random((32, 41)) < 0.5) * ((1 << bits) - 1)).astype(dtype)
    path = tmp_path / 'x.npy'
    numpy.save(path, image)
    if bits == 8:  # the same image aborts OpenJPH's own encoder
        src, extra = write_ojph_input(image, str(tmp_path / 'in'))
        peer = subprocess.run([tools.OJPH_COMPRESS, '-i', src, '-o', tmp_path / 'x.j2c',
                               '-qfactor', str(level), *extra], capture_output=True)
        assert peer.returncode < 0
    run = subprocess.run([sys.executable, '-c', ENCODE_IN_CHILD, path, str(level), str(bits)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and run.stdout.strip() == 'True', run.stderr[-500:]


@pytest.mark.parametrize(
    'kwargs, reversible, style',
    [
        (dict(), True, 0),
        (dict(level=0), True, 0),
        (dict(level=0.000001), True, 0),
        (dict(level=0.5, reversible=True), True, 0),
        (dict(reversible=False), False, 2),
        (dict(level=0.5), False, 2),
    ],
)
def test_level_and_reversible(kwargs, reversible, style):
    image = tools.natural_image(40, 40, 1, numpy.uint8)
    encoded = htj2k_encode(image, **kwargs)
    assert htj2k_info(encoded)['reversible'] is reversible
    assert qcd_steps(encoded)[0] == style
    if reversible:
        numpy.testing.assert_array_equal(htj2k_decode(encoded), image)


def test_level_default_step_for_irreversible():
    """reversible=False without level keeps the library's default step,
    which is the step ojph_compress uses by default."""
    image = tools.natural_image(40, 40, 1, numpy.uint8)
    default = htj2k_encode(image, reversible=False)
    assert qcd_steps(default) != qcd_steps(htj2k_encode(image, level=0.5))


def test_float32_lossy_default_step():
    image = tools.natural_image(32, 32, 1, numpy.float32)
    encoded = htj2k_encode(image, reversible=False)
    explicit = htj2k_encode(image, level=2.0**-14, reversible=False)
    assert qcd_steps(encoded) == qcd_steps(explicit)
    assert htj2k_decode(encoded).dtype == numpy.float32


@pytest.mark.parametrize('dtype, samples', [('uint8', 3), ('uint16', 1)])
def test_lossy_error_shrinks_with_quality(dtype, samples):
    image = tools.natural_image(128, 160, samples, dtype, seed=5)
    errors, sizes = [], []
    for level in (10, 50, 90, 99):
        encoded = htj2k_encode(image, level=level)
        decoded = htj2k_decode(encoded, planar=False)
        errors.append(numpy.abs(decoded.astype(float) - image).mean())
        sizes.append(len(encoded))
    assert errors == sorted(errors, reverse=True) and errors[0] > errors[-1] * 2
    assert sizes == sorted(sizes)
    steps = []
    for level in (0.1, 0.01, 0.001):
        decoded = htj2k_decode(htj2k_encode(image, level=level), planar=False)
        steps.append(numpy.abs(decoded.astype(float) - image).mean())
    assert steps == sorted(steps, reverse=True)
    top = numpy.iinfo(dtype).max
    assert steps[-1] < top * 0.002


# --- arguments and errors ---------------------------------------------------------


@pytest.mark.parametrize(
    'image, kwargs, exception, message',
    [
        (numpy.zeros((8, 8), numpy.float64), {}, ValueError, 'only float32 is supported'),
        (numpy.zeros((8, 8), numpy.float16), {}, ValueError, 'only float32 is supported'),
        (numpy.zeros((8, 8), numpy.float32), dict(bitspersample=16), ValueError,
         'float32 requires bitspersample=32'),
        (numpy.zeros((8, 8), numpy.uint64), {}, ValueError, 'dtype=uint64'),
        (numpy.zeros((8, 8), numpy.bool_), {}, ValueError, 'dtype=bool'),
        (numpy.zeros((8, 8), numpy.complex64), {}, ValueError, 'dtype=complex'),
        (numpy.zeros((8, 8), '>u2'), {}, ValueError, 'byte order'),
        (numpy.zeros(8, numpy.uint8), {}, ValueError, 'ndim=1'),
        (numpy.zeros((2, 8, 8, 3), numpy.uint8), {}, ValueError, 'ndim=4'),
        (numpy.zeros((0, 8), numpy.uint8), {}, ValueError, 'empty'),
        (numpy.zeros((8, 8, 0), numpy.uint8), {}, ValueError, 'samples=0'),
        (numpy.zeros((8, 8), numpy.uint8), dict(bitspersample=9), ValueError,
         r'bitspersample=9 not in range \[1, 8\]'),
        (numpy.zeros((8, 8), numpy.uint8), dict(bitspersample=0), ValueError,
         'bitspersample=0'),
        (numpy.zeros((8, 8), numpy.uint8), dict(bitspersample=2.0), TypeError, ''),
        (numpy.zeros((8, 8), numpy.uint8), dict(tile=(0, 256)), ValueError,
         r'invalid tile=\(0, 256\)'),
        (numpy.zeros((8, 8), numpy.uint8), dict(tile=(256,)), ValueError,
         'need more than 1 value to unpack'),
        (numpy.zeros((8, 8), numpy.uint8), dict(tile=()), ValueError,
         'need more than 0 values to unpack'),
        (numpy.zeros((8, 8), numpy.uint8), dict(tile=(1, 2, 3)), ValueError,
         r'too many values to unpack \(expected 2\)'),
        (numpy.zeros((8, 8), numpy.uint8), dict(tile=(-1, 8)), OverflowError,
         "can't convert negative value to uint32_t"),
        (numpy.zeros((8, 8), numpy.uint8), dict(tile=(2**32, 8)), OverflowError,
         'value too large to convert to uint32_t'),
        (numpy.zeros((8, 8), numpy.uint8), dict(tile=(8, 2**63)), OverflowError,
         'value too large to convert to uint32_t'),
        (numpy.zeros((8, 8), numpy.uint8), dict(tile=(-2**63 - 1, 8)), OverflowError,
         "can't convert negative value to uint32_t"),
        (numpy.zeros((8, 8), numpy.uint8), dict(block_size=(2**64, 64)), OverflowError,
         'value too large to convert to uint32_t'),
        (numpy.zeros((8, 8), numpy.uint8), dict(tile=5), TypeError, ''),
        (numpy.zeros((8, 8), numpy.uint8), dict(block_size=(64, 0)), ValueError,
         r'invalid block_size=\(64, 0\)'),
        (numpy.zeros((8, 8), numpy.uint8), dict(block_size=[64]), ValueError,
         'need more than 1 value'),
        (numpy.zeros((8, 8), numpy.uint8), dict(tilepart=4), ValueError, ''),
        (numpy.zeros((8, 8), numpy.uint8), dict(level=float('nan')), ValueError, ''),
        (numpy.zeros((8, 8), numpy.uint8), dict(level='x'), TypeError, ''),
        (numpy.zeros((8, 8), numpy.uint8), dict(prog_order='XYZ'), Htj2kError, ''),
        (numpy.zeros((8, 8), numpy.uint8), dict(profile='cinema'), Htj2kError, ''),
        (numpy.zeros((8, 8), numpy.uint8), dict(block_size=(3, 64)), Htj2kError, ''),
        (numpy.zeros((8, 8), numpy.uint8), dict(prog_order=1), AttributeError, ''),
        (numpy.zeros((8, 8), numpy.uint8), dict(out=-1), ValueError, ''),
        (numpy.zeros((8, 8), numpy.uint8), dict(out=bytearray(10)), ValueError,
         'output too small'),
        (numpy.zeros((8, 8), numpy.uint8), dict(out=10), ValueError, 'output too small'),
        (numpy.zeros((8, 8), numpy.uint8), dict(out=b' ' * 1000), BufferError, ''),
        (numpy.zeros((16385, 1, 1), numpy.uint8), dict(planar=True), ValueError,
         '^samples=16385 > 16384$'),
    ],
)
def test_encode_errors(image, kwargs, exception, message):
    with pytest.raises(exception, match=message) as info:
        htj2k_encode(image, **kwargs)
    if exception is Htj2kError:
        assert type(info.value.__cause__) is RuntimeError
        assert str(info.value.__cause__) == str(info.value)


def test_encode_arguments():
    image = numpy.zeros((8, 8), numpy.uint8)
    htj2k_encode(image, 0)  # level may be positional
    with pytest.raises(TypeError):
        htj2k_encode(image, 0, None)
    with pytest.raises(TypeError):
        htj2k_encode(data=image)
    with pytest.raises(TypeError):
        htj2k_encode(image, colour=True)
    # lists are array-like, but of int64 here
    with pytest.raises(ValueError, match='dtype=int64 not supported'):
        htj2k_encode([[1, 2], [3, 4]])


def test_encode_out(rgb_image, rgb_codestream):
    n = len(rgb_codestream)
    assert htj2k_encode(rgb_image, out=n + 100) == rgb_codestream
    assert len(htj2k_encode(rgb_image, out=n + 100)) == n
    result = htj2k_encode(rgb_image, out=bytearray)
    assert type(result) is bytearray and result == rgb_codestream
    buffer = bytearray(n + 10)
    result = htj2k_encode(rgb_image, out=buffer)
    assert bytes(result) == rgb_codestream and bytes(buffer[:n]) == rgb_codestream
    exact = bytearray(n)
    assert htj2k_encode(rgb_image, out=exact) is exact
    untouched = bytearray(b'x' * 10)
    with pytest.raises(ValueError):
        htj2k_encode(rgb_image, out=untouched)
    assert untouched == b'x' * 10


def test_encode_large_image_needs_tiles():
    """A view of more than 4 GB is refused before any sample is read."""
    big = numpy.lib.stride_tricks.as_strided(
        numpy.zeros(1, numpy.uint8), shape=(65536, 65537), strides=(0, 0))
    with pytest.raises(ValueError, match='single tile size must not exceed 4 GB'):
        htj2k_encode(big)


def test_decode_shapes_and_dtypes():
    for bits, signed, dtype in [(12, False, 'uint16'), (20, True, 'int32'),
                                (1, False, 'uint8'), (31, False, 'uint32')]:
        image = tools.random_image((9, 11), dtype, bits=bits, seed=bits)
        encoded = htj2k_encode(image, bitspersample=bits)
        decoded = htj2k_decode(encoded)
        assert decoded.dtype == dtype
        numpy.testing.assert_array_equal(decoded, image)


def test_decode_int32_without_nlt_stays_int32():
    image = tools.random_image((10, 10), numpy.int32, seed=9)
    encoded = htj2k_encode(image)
    assert marker(encoded, 0xFF76) is None
    assert htj2k_decode(encoded).dtype == numpy.int32


def test_decode_out(rgb_image, rgb_codestream):
    out = numpy.zeros_like(rgb_image)
    result = htj2k_decode(rgb_codestream, out=out)
    assert numpy.shares_memory(result, out)
    numpy.testing.assert_array_equal(out, rgb_image)
    buffer = bytearray(rgb_image.nbytes)
    result = htj2k_decode(rgb_codestream, out=buffer)
    assert bytes(buffer) == rgb_image.tobytes()
    with pytest.raises(ValueError):
        htj2k_decode(rgb_codestream, out=numpy.zeros((3, 3), numpy.uint8))
    with pytest.raises(ValueError):
        htj2k_decode(rgb_codestream, out=numpy.zeros(rgb_image.shape, numpy.uint16))
    untouched = numpy.full((5, 5), 7, numpy.uint8)
    info = htj2k_decode(rgb_codestream, _info=True, out=untouched)
    assert isinstance(info, dict) and (untouched == 7).all()


def misaligned(nbytes):
    """A writable buffer of nbytes whose address is odd."""
    return memoryview(bytearray(nbytes + 1))[1:]


@pytest.mark.parametrize(
    'dtype, samples, planar',
    [('uint16', 1, None), ('int16', 3, False), ('uint16', 3, True), ('uint16', 2, False),
     ('uint32', 1, None), ('int32', 2, True), ('float32', 2, None), ('uint8', 3, False)],
)
def test_misaligned_buffers(dtype, samples, planar):
    """Arrays and buffers at odd addresses are read and written sample by
    sample as at aligned ones (the sanitizer build checks the accesses)."""
    shape = (8, 8, samples) if samples > 1 else (8, 8)
    if dtype == 'float32':
        image = numpy.linspace(-3, 3, 128, dtype=dtype).reshape(shape)
    else:
        image = tools.random_image(shape, dtype, seed=samples)
    source = numpy.frombuffer(misaligned(image.nbytes), dtype).reshape(shape)
    assert not source.flags.aligned or dtype == 'uint8'
    source[...] = image
    encoded = htj2k_encode(source)
    assert encoded == htj2k_encode(image)
    expected = htj2k_decode(encoded, planar=planar)
    out = misaligned(expected.nbytes)
    result = htj2k_decode(encoded, planar=planar, out=out)
    assert bytes(out) == expected.tobytes()
    numpy.testing.assert_array_equal(result, expected)
    array_out = numpy.frombuffer(misaligned(expected.nbytes), expected.dtype)
    result = htj2k_decode(encoded, planar=planar, out=array_out.reshape(expected.shape))
    numpy.testing.assert_array_equal(array_out.reshape(expected.shape), expected)


def test_info(rgb_codestream, rgb_image):
    info = htj2k_info(rgb_codestream)
    assert info == htj2k_decode(rgb_codestream, _info=True)
    assert list(info) == ['_codec', 'shape', 'dtype', 'bitspersample', 'rgb', 'planar',
                          'tile', 'resolutions', 'reversible', 'block_size', 'prog_order']
    assert info == {
        '_codec': 'htj2k', 'shape': rgb_image.shape, 'dtype': numpy.dtype('uint8'),
        'bitspersample': 8, 'rgb': True, 'planar': False, 'tile': None,
        'resolutions': 6, 'reversible': True, 'block_size': (64, 64),
        'prog_order': info['prog_order']}
    assert info['prog_order'] in ('LRCP', 'RLCP', 'RPCL', 'PCRL', 'CPRL')
    assert htj2k_info(rgb_codestream, planar=True)['shape'] == (3, 96, 128)
    with pytest.raises(TypeError):
        htj2k_info(rgb_codestream, out=None)
    mono = htj2k_info(htj2k_encode(rgb_image[..., 0]), planar=True)
    assert mono['planar'] is None and mono['shape'] == (96, 128)


@pytest.mark.parametrize(
    'kwargs, exception, message',
    [
        (dict(skipres=-1), OverflowError, "can't convert negative value to uint32_t"),
        (dict(skipres=2**32), OverflowError, 'value too large to convert to uint32_t'),
        (dict(skipres=2**63), OverflowError, 'value too large to convert to uint32_t'),
        (dict(skipres=(0, 2**64)), OverflowError, 'value too large to convert to uint32_t'),
        (dict(skipres=-2**64), OverflowError, "can't convert negative value to uint32_t"),
        (dict(skipres=(1, 2, 3)), ValueError, r'too many values to unpack \(expected 2\)'),
        (dict(skipres=(1,)), ValueError, 'need more than 1 value to unpack'),
        (dict(skipres=[]), ValueError, 'need more than 0 values to unpack'),
        (dict(skipres=1.5), TypeError, ''),
        (dict(skipres=('a', 1)), TypeError, ''),
        (dict(colour=1), TypeError, ''),
        (dict(skipres=6), Htj2kError, ''),  # as many as the codestream has
        (dict(skipres=(0, 3)), Htj2kError, ''),  # reconstruct what was not read
        (dict(skipres=(2**32 - 1, 0)), Htj2kError, ''),
    ],
)
def test_decode_argument_errors(rgb_codestream, kwargs, exception, message):
    with pytest.raises(exception, match=message):
        htj2k_decode(rgb_codestream, **kwargs)


def test_decode_in_place_and_none(rgb_codestream):
    buffer = bytearray(rgb_codestream)
    with pytest.raises(ValueError, match='cannot transform in-place'):
        htj2k_decode(buffer, out=buffer)
    with pytest.raises(ValueError, match='cannot transform in-place'):
        htj2k_decode(None)
    with pytest.raises(TypeError):
        htj2k_decode(None, out=1)
    with pytest.raises(TypeError):
        htj2k_decode(data=rgb_codestream)


def subsampled_codestream(tmp_path, downsampling):
    """A 3-component codestream with subsampled components, written by
    ojph_compress from planar yuv samples."""
    planes = []
    for k, d in enumerate(downsampling):
        dx, dy = map(int, d.strip('{}').split(','))
        planes.append(tools.natural_image(-(-32 // dy), -(-48 // dx), 1, numpy.uint8, seed=k))
    with open(tmp_path / 'in.yuv', 'wb') as fh:
        for p in planes:
            fh.write(p.tobytes())
    tools.run(tools.OJPH_COMPRESS, '-i', tmp_path / 'in.yuv', '-o', tmp_path / 'x.j2c',
              '-dims', '{48,32}', '-num_comps', 3, '-signed', 'false,false,false',
              '-bit_depth', '8,8,8', '-downsamp', ','.join(downsampling),
              '-reversible', 'true')
    return (tmp_path / 'x.j2c').read_bytes()


@needs_ojph
@pytest.mark.parametrize('downsampling, component', [
    (['{1,1}', '{2,2}', '{2,2}'], 1), (['{2,2}', '{1,1}', '{1,1}'], 0),
    (['{1,1}', '{1,1}', '{2,1}'], 2)])
def test_decode_subsampled_components(tmp_path, downsampling, component):
    data = subsampled_codestream(tmp_path, downsampling)
    dx, dy = downsampling[component].strip('{}').split(',')
    scheme = {('2', '2'): ' (4:2:0)', ('2', '1'): ' (4:2:2)'}.get((dx, dy), '')
    message = re.escape(f'component {component} is subsampled {dy} x {dx} (rows x columns)'
                        f'{scheme}: images of subsampled components are not decoded')
    for kwargs in ({}, dict(_info=True)):
        with pytest.raises(ValueError, match=message):
            htj2k_decode(data, **kwargs)


@pytest.mark.parametrize('component, change, expected', [
    (1, 'depth', 'component 1 has 7-bit unsigned samples, component 0 8-bit unsigned ones'),
    (2, 'signed', 'component 2 has 8-bit signed samples, component 0 8-bit unsigned ones')])
def test_decode_mismatched_components(component, change, expected):
    """Patch the SIZ segment of a valid codestream."""
    data = bytearray(htj2k_encode(tools.natural_image(32, 32, 3, numpy.uint8), rgb=False))
    ssiz = 4 + 2 + 36 + 3 * component  # marker, Lsiz, fixed fields
    data[ssiz] = 6 if change == 'depth' else 0x87  # 7 bits; signed 8 bits
    for kwargs in ({}, dict(_info=True)):
        with pytest.raises(ValueError, match=re.escape(expected)):
            htj2k_decode(bytes(data), **kwargs)


# --- corrupt data -----------------------------------------------------------------


@pytest.mark.parametrize('cut', [0, 1, 4, 20, 60, 150])
def test_decode_truncated_header(rgb_codestream, cut):
    with pytest.raises(Htj2kError) as info:
        htj2k_decode(rgb_codestream[:cut])
    assert type(info.value.__cause__) is RuntimeError
    assert str(info.value.__cause__) == str(info.value)
    with pytest.raises(Htj2kError):
        htj2k_info(rgb_codestream[:cut])


def test_decode_truncated_data(rgb_codestream, rgb_image):
    """Data cut off after the headers is an error, but in resilient mode
    the library decodes what it has, more the more there is."""
    header = rgb_codestream.index(b'\xff\x93') + 2  # SOD
    matching = []
    for cut in (header, header + 100, len(rgb_codestream) // 2):
        data = rgb_codestream[:cut]
        with pytest.raises(Htj2kError):
            htj2k_decode(data)
        decoded = htj2k_decode(data, resilient=True)
        assert decoded.shape == rgb_image.shape
        matching.append((decoded == rgb_image).mean())
    assert matching == sorted(matching) and matching[-1] < 0.5
    # without the EOC marker only
    data = rgb_codestream[:-2]
    numpy.testing.assert_array_equal(htj2k_decode(data), rgb_image)
    numpy.testing.assert_array_equal(htj2k_decode(data, resilient=True), rgb_image)


def test_decode_garbage():
    for data in (b'\xff\x4f\xff\x51' + bytes(100), bytes(range(256)) * 4,
                 JP2_SIGNATURE + ftyp(b'jph ') + bytes(50)):
        with pytest.raises(Htj2kError):
            htj2k_decode(data)


def corruptions(codestream, count, seed):
    """Codestreams with a few random bytes changed, or cut short."""
    rng = numpy.random.default_rng(seed)
    for i in range(count):
        data = bytearray(codestream)
        if i % 4 == 3:
            yield bytes(data[: rng.integers(2, len(data))])
            continue
        for _ in range(rng.integers(1, 4)):
            data[rng.integers(2, len(data))] = rng.integers(0, 256)
        yield bytes(data)


FUZZ_SCRIPT = r'''
import os, sys, numpy
sys.path[:0] = [sys.argv[1], os.path.dirname(sys.argv[1])]
from support import htj2k as tools
from test_htj2k import corruptions
from vexlora._wavelet import htj2k_encode, htj2k_decode, Htj2kError
image = tools.natural_image(64, 80, 3, numpy.uint8, seed=4)
variants = [dict(), dict(tile=(32, 32), tlm=True, tilepart=3), dict(level=80)]
outcomes = {}
for index, kwargs in enumerate(variants):
    codestream = htj2k_encode(image, **kwargs)
    for data in corruptions(codestream, int(sys.argv[2]), seed=index):
        for resilient in (False, True):
            try:
                result = htj2k_decode(data, resilient=resilient)
                key = 'ok'
            except Htj2kError as exc:
                assert type(exc.__cause__) is RuntimeError
                key = 'Htj2kError'
            except (ValueError, MemoryError) as exc:
                key = type(exc).__name__
            outcomes[key] = outcomes.get(key, 0) + 1
print(outcomes)
'''


def test_decode_corrupt_never_crashes():
    """Random damage gives arrays or exceptions; run in a subprocess so a
    crash in the library fails this test instead of killing the suite."""
    here = os.path.dirname(os.path.abspath(__file__))
    result = subprocess.run(
        [sys.executable, '-c', FUZZ_SCRIPT, here, '40'],
        capture_output=True, text=True, timeout=600,
        cwd=here,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    outcomes = eval(result.stdout.strip().splitlines()[-1])
    assert outcomes.get('Htj2kError', 0) > 0 and outcomes.get('ok', 0) > 0


# OpenJPH 0.32 aborts the process (a failed assert) on these inputs, which
# the codestream check refuses (or, in resilient mode, stops short of) before
# OpenJPH sees them; each runs in a child process, so a regression shows as a
# dead child rather than a dead test run. Reduced from random corruption.

CRASH_SCRIPT = r'''
import sys
from vexlora._wavelet import htj2k_decode, Htj2kError
data = bytes.fromhex(sys.argv[1])
try:
    htj2k_decode(data, resilient=sys.argv[2] == '1')
except Htj2kError:
    pass
'''


def invalid_progression_order():
    """Any codestream whose COD segment names progression order 5 (valid:
    0 to 4): parse_tile_header asserts. ojph_expand aborts on it too."""
    data = bytearray(htj2k_encode(numpy.zeros((8, 8), numpy.uint8)))
    data[data.index(b'\xff\x52') + 5] = 5
    return bytes(data)


# An 8 x 8 grey lossless codestream (no decompositions) with one byte of
# code-block data set to FF: mel_init asserts on the MEL byte after it.
MEL_STUFFING = bytes.fromhex(
    'ff4fff510029400000000008000000080000000000000000000000080000000800000000'
    '000000000001070101ff500008000200000000ff52000c00020001000004044001ff5c00'
    '042038ff64001700014f70656e4a50482056657220302e33322e302eff90000a00000000'
    '005c0001ff93c0bd2cafdab2750b59931d0ed4cdf3a9efa3829309f84ce3b9dd194db309'
    '9f03812ddd862397631330501229dee7eac262176418ac5090464d4efe00ffe588bf217a'
    'd3e2d703a00003241004b301ffd9'
)


@pytest.mark.parametrize('resilient', ['0', '1'])
@pytest.mark.parametrize('case', ['progression order', 'MEL stuffing'])
def test_openjph_crashes(case, resilient):
    data = invalid_progression_order() if case == 'progression order' else MEL_STUFFING
    result = subprocess.run(
        [sys.executable, '-c', CRASH_SCRIPT, data.hex(), resilient],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr[-300:]


# --- threads --------------------------------------------------------------------


def test_threads(rgb_image, rgb_codestream):
    results = []

    def work():
        for _ in range(5):
            results.append(
                (htj2k_encode(rgb_image) == rgb_codestream)
                and bool((htj2k_decode(rgb_codestream) == rgb_image).all())
            )

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 20


def _in_new_thread(call):
    """call() on a thread of its own, which has decoded nothing before."""
    result = []
    thread = threading.Thread(target=lambda: result.append(outcome(call)))
    thread.start()
    thread.join()
    return result[0]


def test_one_thread_decodes_unlike_codestreams_in_turn(rgb_image):
    """Each thread reuses the codestream object of its previous decode: a
    run of codestreams of every shape, layout and option, with failures
    between them, decodes on one thread exactly as each does on a new one."""
    rng = numpy.random.default_rng(3)
    gray16 = rng.integers(0, 4096, (300, 200), dtype=numpy.uint16)
    planar = rng.integers(-100, 100, (4, 40, 56), dtype=numpy.int8)
    floats = rng.standard_normal((33, 17)).astype(numpy.float32)
    rgb = htj2k_encode(rgb_image)
    tiled = htj2k_encode(gray16, tile=(64, 128), resolutions=3)
    calls = [
        lambda: htj2k_decode(tiled),
        lambda: htj2k_decode(rgb),
        lambda: htj2k_decode(htj2k_encode(planar, planar=True)),
        lambda: htj2k_decode(rgb[: len(rgb) // 2]),
        lambda: htj2k_decode(rgb[: len(rgb) // 2], resilient=True),
        lambda: htj2k_decode(htj2k_encode(floats, reversible=True)),
        lambda: htj2k_decode(tiled, skipres=2),
        lambda: htj2k_info(rgb),
        lambda: htj2k_decode(rgb, planar=True),
        lambda: htj2k_decode(htj2k_encode(rgb_image, level=80)),
        lambda: htj2k_decode(tiled, numthreads=2),
        lambda: htj2k_decode(b'\xff\x4f\xff\x51' + bytes(60)),
        lambda: htj2k_decode(htj2k_encode(gray16[:7, :5])),
    ]
    for call in calls + calls[::-1]:
        got, fresh = outcome(call), _in_new_thread(call)
        if isinstance(fresh, (tuple, dict)):  # an error, or htj2k_info's dictionary
            assert got == fresh
        else:
            assert got.dtype == fresh.dtype
            numpy.testing.assert_array_equal(got, fresh)


# --- tiles on several threads ---------------------------------------------------


TILED = [
    # shape, dtype, encoder options
    ((300, 400, 3), 'uint8', dict(tile=(128, 128))),
    ((300, 400, 3), 'uint8', dict(tile=(128, 64), level=90)),
    ((300, 400, 3), 'uint16', dict(tile=(100, 64), tlm=True)),
    ((300, 400, 3), 'uint8', dict(tile=(128, 128), tlm=True, tilepart=3, prog_order='RPCL')),
    ((130, 200), 'int16', dict(tile=(64, 64), resolutions=3, level=0.01)),
    ((3, 130, 200), 'uint8', dict(tile=(64, 48), planar=True)),
    ((130, 200, 2), 'uint16', dict(tile=(50, 50), bitspersample=12)),
    ((130, 200, 4), 'uint8', dict(tile=(64, 64), rgb=False, tlm=True, tilepart=1)),
    ((65, 90), 'float32', dict(tile=(32, 32), reversible=True)),
    ((65, 90), 'uint8', dict(tile=(1, 64), resolutions=2)),  # no decomposition
    ((40, 40), 'int32', dict(tile=(16, 16))),
]


def tiled_image(shape, dtype, kwargs):
    bits = kwargs.get('bitspersample')
    if len(shape) == 3 and not kwargs.get('planar') and dtype == 'uint8':
        return tools.natural_image(shape[0], shape[1], shape[2], dtype, seed=len(shape))
    return tools.random_image(shape, dtype, bits=bits, seed=shape[0])


@pytest.mark.parametrize('shape, dtype, kwargs', TILED)
def test_numthreads_encode_same_bytes(shape, dtype, kwargs):
    """Tiles coded on their own and joined give the codestream of the
    single-threaded call, byte for byte."""
    image = tiled_image(shape, dtype, kwargs)
    expected = htj2k_encode(image, **kwargs)
    for numthreads in (2, 3, 0):
        assert htj2k_encode(image, numthreads=numthreads, **kwargs) == expected
    if kwargs.get('level') is None:
        decoded = htj2k_decode(expected, planar=bool(kwargs.get('planar')))
        numpy.testing.assert_array_equal(decoded, image)


@pytest.mark.parametrize('shape, dtype, kwargs', TILED)
@pytest.mark.parametrize('decode', [dict(), dict(planar=True), dict(planar=False),
                                    dict(skipres=1), dict(skipres=(2, 1))])
def test_numthreads_decode_same_samples(shape, dtype, kwargs, decode):
    image = tiled_image(shape, dtype, kwargs)
    encoded = htj2k_encode(image, **kwargs)
    try:
        expected = htj2k_decode(encoded, **decode)
    except Htj2kError as exc:  # more skipped levels than the codestream has
        with pytest.raises(Htj2kError, match=re.escape(str(exc))):
            htj2k_decode(encoded, numthreads=2, **decode)
        return
    for numthreads in (2, 3):
        result = htj2k_decode(encoded, numthreads=numthreads, **decode)
        assert result.dtype == expected.dtype
        numpy.testing.assert_array_equal(result, expected)
    out = misaligned(expected.nbytes)
    htj2k_decode(encoded, numthreads=2, out=out, **decode)
    assert bytes(out) == expected.tobytes()


@needs_ojph
@pytest.mark.parametrize(
    'samples, args',
    [
        (1, ['-tile_size', '{40,24}', '-image_offset', '{3,5}', '-tile_offset', '{1,2}']),
        (3, ['-tile_size', '{33,47}', '-image_offset', '{17,0}', '-tile_offset', '{9,0}',
             '-qstep', '0.01']),
        (3, ['-tile_size', '{64,32}', '-tileparts', 'RC', '-tlm_marker', 'true',
             '-prog_order', 'CPRL']),
    ],
)
def test_numthreads_decode_ojph_compress_output(samples, args, tmp_path):
    """Codestreams with image and tile offsets, as OpenJPH's own encoder
    writes them, decode on several threads to what ojph_expand gives."""
    image = tools.natural_image(83, 117, samples, numpy.uint8, seed=5)
    src, extra = write_ojph_input(image, str(tmp_path / 'in'))
    j2c = tmp_path / 'x.j2c'
    tools.run(tools.OJPH_COMPRESS, '-i', src, '-o', j2c, *args, *extra)
    codestream = j2c.read_bytes()
    assert htj2k_info(codestream)['tile'] is not None
    reference = tools.ojph_expand(codestream, tmp_path, name='ref')
    decoded = htj2k_decode(codestream, numthreads=2, planar=True)
    numpy.testing.assert_array_equal(tools.as_planes(decoded, True), reference)
    numpy.testing.assert_array_equal(decoded, htj2k_decode(codestream, planar=True))


def test_numthreads_untiled_and_jph(rgb_image, rgb_codestream):
    """One tile, or a JPH file, takes the single-threaded path."""
    assert htj2k_encode(rgb_image, numthreads=2) == rgb_codestream
    numpy.testing.assert_array_equal(htj2k_decode(rgb_codestream, numthreads=2), rgb_image)
    data = jph_file(htj2k_encode(rgb_image, tile=(64, 64)), 96, 128, 3)
    numpy.testing.assert_array_equal(htj2k_decode(data, numthreads=2), rgb_image)


@pytest.mark.parametrize(
    'numthreads, exception, message',
    [(-1, ValueError, 'numthreads=-1 < 0'), ('2', TypeError, None),
     (2**70, OverflowError, None)],
)
def test_numthreads_argument_errors(rgb_image, rgb_codestream, numthreads, exception, message):
    for call in (lambda: htj2k_encode(rgb_image, tile=(64, 64), numthreads=numthreads),
                 lambda: htj2k_decode(rgb_codestream, numthreads=numthreads)):
        with pytest.raises(exception, match=None if message is None else re.escape(message)):
            call()
    with pytest.raises(TypeError):
        htj2k_info(rgb_codestream, numthreads=2)


def outcome(func):
    try:
        return func()
    except Exception as exc:  # noqa: BLE001 - compared below
        return (type(exc), str(exc), type(exc.__cause__))


def test_numthreads_errors_as_single_threaded():
    """A failing tile gives the error (and partial output) of the
    single-threaded call."""
    image = tools.natural_image(200, 300, 3, numpy.uint8, seed=2)
    wide = image.astype(numpy.uint16)
    wide[-1, -1, 2] = 300  # in the last tile
    results = [outcome(lambda n=n: htj2k_encode(wide, bitspersample=8, tile=(64, 64),
                                                numthreads=n)) for n in (None, 2)]
    assert results[0] == results[1] == (
        ValueError, 'samples not in [0, 255] for bitspersample=8', type(None))

    encoded = bytearray(htj2k_encode(image, tile=(64, 64), level=0.02))
    rng = numpy.random.default_rng(7)
    start = encoded.index(b'\xff\x90')
    for _ in range(40):
        damaged = bytearray(encoded)
        for pos in rng.integers(start, len(damaged) - 2, 4):
            damaged[pos] = int(rng.integers(0, 256))
        outs = [numpy.zeros_like(image), numpy.zeros_like(image)]
        first = outcome(lambda: htj2k_decode(bytes(damaged), out=outs[0]))
        second = outcome(lambda: htj2k_decode(bytes(damaged), numthreads=2, out=outs[1]))
        if isinstance(first, tuple):
            assert second == first
        else:
            numpy.testing.assert_array_equal(second, first)


@pytest.fixture(scope='module')
def cut_codestreams(rgb_image):
    image = numpy.tile(rgb_image, (2, 2, 1))  # 192 x 256: 12 tiles of 64 x 64
    return {'untiled': htj2k_encode(image), 'tiled': htj2k_encode(image, tile=(64, 64))}


@pytest.mark.parametrize('percent', [10, 25, 50, 60, 75, 90, 95])
@pytest.mark.parametrize('layout', ['untiled', 'tiled'])
def test_decode_cut_codestream_names_the_part(cut_codestreams, layout, percent, tmp_path):
    """A tile-part cut short is refused, naming it, unless resilient; the
    library's own failures name what it was reading."""
    codestream = cut_codestreams[layout]
    data = codestream[:len(codestream) * percent // 100]
    # cut in a tile-part's data, or in the header of the next one (which
    # OpenJPH reports)
    with pytest.raises(Htj2kError, match=r'^tile-part \d+ of tile \d+ at byte \d+ runs past '
                       r'the end of the data \(Psot \d+, \d+ bytes left\)$|^ojph error while '
                       r'reading the tile-parts'):
        htj2k_decode(data)
    try:
        assert htj2k_decode(data, resilient=True).shape == (192, 256, 3)
    except Htj2kError as exc:
        # refused by the walk, naming the tile-part, or OpenJPH's failure
        assert re.search(r'^tile \d+, tile-part \d+: |while reading (the tile-parts|tile \d+|'
                         r'the code-blocks of image row \d+)', str(exc)), exc
    if tools.OPJ_DECOMPRESS is not None and percent in (25, 75):  # OpenJPEG refuses it too
        with pytest.raises(Exception):
            tools.opj_decompress(data, tmp_path)


@pytest.mark.parametrize('cut,resilient,reading', [
    (20, False, "the codestream's main header"), (20, True, "the codestream's main header")])
def test_library_failure_names_what_it_read(rgb_codestream, cut, resilient, reading):
    with pytest.raises(Htj2kError, match=f"^ojph error while reading {reading}") as info:
        htj2k_decode(rgb_codestream[:cut], resilient=resilient)
    assert str(info.value.__cause__) == str(info.value)
