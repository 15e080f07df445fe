"""Tests of vexlora._faxbits and of the ccitt library it carries.

The reference is libtiff: pages are encoded by libtiff's fax encoders and our
decoding of each strip is compared pixel for pixel with libtiff's decoding of
the same strip (tests/support/ccitt.py, tests/support/ccitt.c).
"""

import contextlib
import ctypes
import subprocess

import numpy
import pytest

from support import ccitt as ccitt_support
from support.ccitt import CODINGS, G3_2D, G3_FILL, PAGES
from vexlora import _faxbits
from vexlora._faxbits import CcittError

EOL = '000000000001'
VALUE_ERROR = -4


def bits(*parts):
    """Bytes of the bit string made of parts (spaces ignored), zero-padded."""
    s = ''.join(parts).replace(' ', '')
    s += '0' * (-len(s) % 8)
    return int(s, 2).to_bytes(len(s) // 8, 'big') if s else b''


@contextlib.contextmanager
def raises_text(exc_type, text):
    """pytest.raises for an exception whose message (without the notes that
    explain it) is exactly text."""
    with pytest.raises(exc_type) as info:
        yield info
    assert str(info.value) == text


def rows(*strings):
    return numpy.array([[int(c) for c in s] for s in strings], numpy.uint8)


# ---------------------------------------------------------------------------
# The exported C functions, called directly

@pytest.fixture(scope='module')
def lib():
    lib = ctypes.CDLL(_faxbits.__file__)
    p, n, i = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int
    signatures = {
        'ccitt_rle_decode_size': [p, n, n],
        'ccitt_rle_decode': [p, n, p, n, n],
        'ccitt_fax3_decode_size': [p, n, n, i],
        'ccitt_fax3_decode': [p, n, p, n, n, i],
        'ccitt_fax4_decode_size': [p, n, n],
        'ccitt_fax4_decode': [p, n, p, n, n],
    }
    for name, argtypes in signatures.items():
        func = getattr(lib, name)
        func.argtypes = argtypes
        func.restype = ctypes.c_int64
    lib.ccitt_lut_init.argtypes = []
    lib.ccitt_lut_init.restype = None
    return lib


class Codec:
    """One scheme's two passes through ctypes, with the options bound."""

    def __init__(self, lib, scheme, t4options=0):
        self.lib, self.scheme = lib, scheme
        self.extra = (t4options,) if scheme == 'fax3' else ()

    def size(self, data, width):
        src = ctypes.c_char_p(data) if data is not None else None
        return getattr(self.lib, f'ccitt_{self.scheme}_decode_size')(
            src, len(data or b''), width, *self.extra)

    def decode(self, data, width, dst, dstsize=None):
        src = ctypes.c_char_p(data) if data is not None else None
        ptr = dst.ctypes.data if dst is not None else None
        dstsize = dst.size if dstsize is None else dstsize
        return getattr(self.lib, f'ccitt_{self.scheme}_decode')(
            src, len(data or b''), ptr, dstsize, width, *self.extra)


SCHEMES = [('rle', 0), ('fax3', 0), ('fax3', G3_2D | G3_FILL), ('fax4', 0)]


@pytest.mark.parametrize('scheme,t4options', SCHEMES)
def test_bad_arguments(lib, scheme, t4options):
    codec = Codec(lib, scheme, t4options)
    dst = numpy.full(16, 7, numpy.uint8)
    data = b'\xba\x00\xba\x00'
    assert codec.size(None, 8) == VALUE_ERROR
    assert codec.size(data, 0) == VALUE_ERROR
    assert codec.size(data, -1) == VALUE_ERROR
    assert getattr(lib, f'ccitt_{scheme}_decode_size')(
        data, -1, 8, *codec.extra) == VALUE_ERROR
    assert codec.decode(None, 8, dst) == VALUE_ERROR
    assert codec.decode(data, 8, None, 16) == VALUE_ERROR
    assert codec.decode(data, 0, dst) == VALUE_ERROR
    assert codec.decode(data, 17, dst) == VALUE_ERROR  # width > dstsize
    assert codec.decode(data, 8, dst, -1) == VALUE_ERROR
    assert getattr(lib, f'ccitt_{scheme}_decode')(
        data, -1, dst.ctypes.data, 16, 8, *codec.extra) == VALUE_ERROR
    assert (dst == 7).all()  # nothing written


@pytest.mark.parametrize('scheme,t4options', SCHEMES)
def test_dstsize_limits_rows(lib, scheme, t4options):
    """Only whole rows are written, and nothing past dstsize."""
    page = PAGES['text'](10, 6)
    coding = {('rle', 0): 2, ('fax3', 0): 3, ('fax4', 0): 4}.get((scheme, t4options), 3)
    ((raw, expected),) = ccitt_support.libtiff_strips(page, coding, t4options)
    codec = Codec(lib, scheme, t4options)
    dst = numpy.full(40, 7, numpy.uint8)
    assert codec.decode(raw, 10, dst, 25) == 2
    assert (dst[:20].reshape(2, 10) == expected[:2]).all()
    assert (dst[20:] == 7).all()
    assert codec.size(raw, 10) >= 60


# Modified Huffman

W4, B3, W3 = '1011', '10', '1000'  # white 4, black 3, white 3
ROW_BA = W4 + B3 + W3  # 0000111000 at width 10, bytes BA 00


def test_rle_row_and_alignment(lib):
    codec = Codec(lib, 'rle')
    dst = numpy.full(10, 7, numpy.uint8)
    assert codec.size(b'\xba\x00', 10) == 10
    assert codec.decode(b'\xba\x00', 10, dst) == 1
    assert dst.tolist() == [0, 0, 0, 0, 1, 1, 1, 0, 0, 0]


@pytest.mark.parametrize('data,width,size,expected', [
    # an EOL code on the byte boundary after a row is skipped
    (bits(ROW_BA, '000000', EOL, ROW_BA), 10, 20, ['0000111000'] * 2),
    # white 64 + white 0 at width 10: a white row; the next row follows
    (bits('11011', '00110101', '000', ROW_BA), 10, 20, ['0' * 10, '0000111000']),
    # white 0, black make-up 64, then zero bits: no terminating code
    (b'\x35\x03\xc0', 64, VALUE_ERROR, ['1' * 64]),
    # an EOL code where a run is expected ends the row in white
    (bits(W4, EOL), 10, VALUE_ERROR, ['0' * 10]),
    (bits(EOL, '0000'), 10, VALUE_ERROR, ['0' * 10]),
])
def test_rle_cases(lib, data, width, size, expected):
    codec = Codec(lib, 'rle')
    assert codec.size(data, width) == size
    dst = numpy.full((len(expected), width), 7, numpy.uint8)
    assert codec.decode(data, width, dst) == len(expected)
    assert (dst == rows(*expected)).all()


def test_rle_empty(lib):
    codec = Codec(lib, 'rle')
    assert codec.size(b'', 10) == VALUE_ERROR
    assert codec.decode(b'', 10, numpy.zeros(10, numpy.uint8)) == 0


# Group 3

WHITE10 = '00111'
ROW2 = '0111' '10' '1000' '010' '000111'  # 0011100010
BLACK10 = '00110101' '0000100'
THREE = ['0000000000', '0011100010', '1111111111']


@pytest.mark.parametrize('t4options', [0, 2])
def test_fax3_three_rows(lib, t4options):
    data = bits(EOL, WHITE10, EOL, ROW2, EOL, BLACK10)
    assert len(data) == 10
    codec = Codec(lib, 'fax3', t4options)
    assert codec.size(data, 10) == 30
    dst = numpy.full((4, 10), 7, numpy.uint8)
    assert codec.decode(data, 10, dst) == 4  # the padding gives a white row
    assert (dst == rows(*THREE, '0' * 10)).all()


@pytest.mark.parametrize('t4options,tag', [(0, ''), (G3_2D, '1'), (G3_FILL, '')])
def test_fax3_rtc(lib, t4options, tag):
    """RTC ends the data for the size pass; a decoding pass with room for
    more rows decodes its EOL codes as white rows."""
    data = bits(EOL, tag, WHITE10, EOL, tag, ROW2, EOL, tag, BLACK10, (EOL + tag) * 6)
    codec = Codec(lib, 'fax3', t4options)
    assert codec.size(data, 10) == 30
    dst = numpy.full((9, 10), 7, numpy.uint8)
    assert codec.decode(data, 10, dst) == 9
    assert (dst == rows(*THREE, *['0' * 10] * 6)).all()


def test_fax3_fill_bits_final_eol(lib):
    """A final EOL that ends exactly at the end of the data adds no row."""
    head = EOL + WHITE10 + EOL + ROW2
    data = bits(head, '0' * (-(len(head) + 12) % 8), EOL)
    codec = Codec(lib, 'fax3', G3_FILL)
    assert codec.size(data, 10) == 20
    dst = numpy.full((3, 10), 7, numpy.uint8)
    assert codec.decode(data, 10, dst) == 2
    assert (dst[:2] == rows(*THREE[:2])).all() and (dst[2] == 7).all()


@pytest.mark.parametrize('t4options', [0, G3_2D])
def test_fax3_empty(lib, t4options):
    codec = Codec(lib, 'fax3', t4options)
    assert codec.size(b'', 10) == VALUE_ERROR
    assert codec.decode(b'', 10, numpy.zeros(10, numpy.uint8)) == 0


def test_fax3_without_eol(lib):
    data = bits(ROW2, BLACK10)
    codec = Codec(lib, 'fax3')
    assert codec.size(data, 10) == 10
    dst = numpy.full((2, 10), 7, numpy.uint8)
    assert codec.decode(data, 10, dst) == 2
    assert (dst == rows(*THREE[1:])).all()


def test_fax3_leading_garbage(lib):
    codec = Codec(lib, 'fax3')
    dst = numpy.full((1, 10), 7, numpy.uint8)
    near = bits('101', EOL, ROW2)  # within 2 * width bits: skipped
    assert codec.size(near, 10) == 10
    assert codec.decode(near, 10, dst) == 1
    assert (dst == rows(THREE[1])).all()
    far = bits('1' * 25, EOL, ROW2)  # further: decoded from the first bit
    assert codec.decode(far, 10, dst) == 1
    assert (dst == rows('0000000110')).all()


def test_fax3_2d_tags_all_one_is_1d(lib):
    one = bits(EOL, WHITE10, EOL, ROW2, EOL, BLACK10, EOL * 2)
    two = bits(EOL, '1', WHITE10, EOL, '1', ROW2, EOL, '1', BLACK10, (EOL + '1') * 2)
    a = numpy.zeros((5, 10), numpy.uint8)
    b = numpy.ones((5, 10), numpy.uint8)
    assert Codec(lib, 'fax3').decode(one, 10, a) == 5
    assert Codec(lib, 'fax3', G3_2D).decode(two, 10, b) == 5
    assert (a == b).all()


def test_fax3_eol_inside_2d_row(lib):
    # row 1: white 5 black 5; row 2: V0 (white to b1 = 5), then an EOL
    data = bits(EOL, '1', '1100', '0011', EOL, '0', '1', EOL, '1', WHITE10)
    codec = Codec(lib, 'fax3', G3_2D)
    assert codec.size(data, 10) == 10
    assert codec.decode(data, 10, numpy.zeros((3, 10), numpy.uint8)) == VALUE_ERROR


# Group 4

H, V0, VL3, VR3 = '001', '1', '0000010', '0000011'
ROW_A = H + '000111' + '11' + V0  # 0110000000 against white
ROW_A_COPY = V0 * 3


@pytest.mark.parametrize('data,width,size,expected', [
    (b'\x80', 8, 8, ['0' * 8]),
    (b'\xfe', 8, 56, ['0' * 8] * 7),
    # VL3 while b1 = 1: an empty white run at 0, then black to b1 = 3
    (bits(ROW_A, VL3, V0, V0), 10, 20, ['0110000000', '1110000000']),
    # a vertical code past the row end is clipped
    (bits(VR3), 10, 10, ['0' * 10]),
    # a horizontal run past the row end is cut
    (bits(H, '11011', '00110101', '0000110111'), 10, 10, ['0' * 10]),
    (bits(H, '0111', '000011000'), 10, 10, ['0011111111']),  # black 15 cut to 8
    # an empty black run inside a row (VL3 clipped at a0 = 7) changes no
    # colour, so the next row's V0 codes copy the row without it
    (bits(H, '000111', '010', VL3, VL3, V0, V0 * 3), 10, 20, ['0100000000'] * 2),
    # pass mode with no changing element left on the reference row: b1 = b2
    # = the row end
    (bits('0001'), 10, 10, ['0' * 10]),
    # pass mode over the black run of the row above, then V0 to the end
    (bits(ROW_A, '0001', V0), 10, 20, ['0110000000', '0' * 10]),
])
def test_fax4_cases(lib, data, width, size, expected):
    codec = Codec(lib, 'fax4')
    assert codec.size(data, width) == size
    dst = numpy.full((len(expected), width), 7, numpy.uint8)
    assert codec.decode(data, width, dst) == len(expected)
    assert (dst == rows(*expected)).all()


def test_fax4_eofb_or_padding(lib):
    codec = Codec(lib, 'fax4')
    expected = rows('0110000000', '0110000000', '0110000000')
    for data in (bits(ROW_A, ROW_A_COPY * 2, EOL, EOL), bits(ROW_A, ROW_A_COPY * 2)):
        assert codec.size(data, 10) == 30
        dst = numpy.full((3, 10), 7, numpy.uint8)
        assert codec.decode(data, 10, dst) == 3
        assert (dst == expected).all()


def test_fax4_bad_first_row(lib):
    codec = Codec(lib, 'fax4')
    data = bits('0000001', V0 * 8)
    assert codec.size(data, 10) == VALUE_ERROR
    assert codec.decode(data, 10, numpy.zeros((2, 10), numpy.uint8)) == VALUE_ERROR


def test_fax4_bad_later_row(lib):
    """Rows after a bad one are white, not stale."""
    codec = Codec(lib, 'fax4')
    data = bits(ROW_A, '0000001', ROW_A_COPY)
    assert codec.size(data, 10) == 10
    dst = numpy.full((3, 10), 7, numpy.uint8)
    assert codec.decode(data, 10, dst) == 1
    assert (dst == rows('0110000000', '0' * 10, '0' * 10)).all()


@pytest.mark.parametrize('data,rowcount,decoded', [
    # no EOFB, the last row ends on the last bit: all rows count
    (b'\xff', 8, 8),
    (b'\xff\xff', 16, 16),
    # ends inside a mode code at the start of a row: the decoding pass
    # writes white rows that consume nothing until dst is full
    (b'\xfd', 6, 20),  # 111111 01: inside VL1
    (b'\xe1', 3, 20),  # 111 00001: inside VR2 or VL2
    (b'\x01', None, None),  # 0000000 1: no row at all
])
def test_fax4_size_pass_ends(lib, data, rowcount, decoded):
    codec = Codec(lib, 'fax4')
    size = codec.size(data, 8)
    assert size == (VALUE_ERROR if rowcount is None else rowcount * 8)
    dst = numpy.full((20, 8), 7, numpy.uint8)
    assert codec.decode(data, 8, dst) == (decoded or VALUE_ERROR)
    if decoded:
        assert (dst[:decoded] == 0).all() and (dst[decoded:] == 7).all()


def test_fax4_same_result_twice():
    ((raw, expected),) = ccitt_support.libtiff_strips(PAGES['lineart'](64, 40), 4)
    first = _faxbits.ccittfax4_decode(raw, width=64)
    second = _faxbits.ccittfax4_decode(raw, width=64)
    assert (first == expected).all() and (second == expected).all()


# ---------------------------------------------------------------------------
# Against libtiff

WIDTHS = [1, 7, 8, 9, 1728, 2480, 4961]


def page_height(width):
    return 24 if width > 1000 else 40


@pytest.fixture(scope='module')
def libtiff_cases():
    """(page, width, coding) -> (page, [(raw strip, libtiff pixels, first row)])"""
    cache = {}

    def get(pname, width, cname, rowsperstrip=None):
        key = (pname, width, cname, rowsperstrip)
        if key not in cache:
            page = PAGES[pname](width, page_height(width))
            _, compression, t4options = CODINGS[cname]
            strips = ccitt_support.libtiff_strips(page, compression, t4options, rowsperstrip)
            first = numpy.cumsum([0] + [s[1].shape[0] for s in strips])
            cache[key] = page, [(raw, pixels, y) for (raw, pixels), y in zip(strips, first)]
        return cache[key]

    return get


def decoder(cname):
    scheme, _, t4options = CODINGS[cname]
    func = getattr(_faxbits, f'ccitt{scheme}_decode')
    if scheme == 'fax3':
        return lambda data, *args, **kwargs: func(data, *args, t4options=t4options, **kwargs)
    return func


def check_strip(cname, page, raw, pixels, y):
    """Our decoding equals libtiff's; both equal the page encoded."""
    nrows, width = pixels.shape
    source = page[y:y + nrows]
    ours = decoder(cname)(raw, nrows, width)
    assert ours.shape == (nrows, width) and ours.dtype == numpy.uint8
    assert (ours == source).all()
    differs = numpy.flatnonzero((pixels != source).any(axis=1))
    if CODINGS[cname][1] == 2:
        # libtiff's Modified Huffman decoder loses the last row of a strip
        # when its codes end within a few bits of the end of the data.
        assert set(differs) <= {nrows - 1}
    else:
        assert not differs.size
    # Sized by the size pass: at least the strip's rows; more only as white
    # rows (the RTC after Group 3 data).
    sized = decoder(cname)(raw, width=width)
    assert sized.shape[0] >= nrows
    assert (sized[:nrows] == source).all() and not sized[nrows:].any()
    if CODINGS[cname][0] != 'fax3':
        assert sized.shape[0] == nrows


@pytest.mark.parametrize('cname', list(CODINGS))
@pytest.mark.parametrize('width', WIDTHS)
@pytest.mark.parametrize('pname', list(PAGES))
def test_libtiff_one_strip(libtiff_cases, pname, width, cname):
    page, strips = libtiff_cases(pname, width, cname)
    for raw, pixels, y in strips:
        check_strip(cname, page, raw, pixels, y)


@pytest.mark.parametrize('cname', list(CODINGS))
@pytest.mark.parametrize('width', [9, 1728, 4961])
@pytest.mark.parametrize('pname', ['text', 'halftone', 'edges'])
@pytest.mark.parametrize('rowsperstrip', [1, 7])
def test_libtiff_strips(libtiff_cases, pname, width, cname, rowsperstrip):
    page, strips = libtiff_cases(pname, width, cname, rowsperstrip)
    assert len(strips) > 1
    for raw, pixels, y in strips:
        check_strip(cname, page, raw, pixels, y)


def test_tiffcp_group3_2d_fill(tmp_path):
    """A Group 3 2D file written by tiffcp with fill bits, read by Pillow."""
    from PIL import Image

    page = PAGES['text'](1728, 100)
    plain, coded = tmp_path / 'plain.tif', tmp_path / 'g3.tif'
    ccitt_support.write_tiff(plain, page)
    subprocess.run(['tiffcp', '-c', 'g3:2d:fill', '-r', '100', str(plain), str(coded)],
                   check=True)
    with Image.open(coded) as im:
        offset, count = im.tag_v2[273][0], im.tag_v2[279][0]
        t4options = im.tag_v2[292]
        reference = 1 - numpy.asarray(im.convert('L'), numpy.uint8) // 255
    raw = coded.read_bytes()[offset:offset + count]
    assert t4options & (G3_2D | G3_FILL) == G3_2D | G3_FILL
    ours = _faxbits.ccittfax3_decode(raw, 100, 1728, t4options=t4options)
    assert (ours == reference).all() and (ours == page).all()


# ---------------------------------------------------------------------------
# Damaged data: truncated and with flipped bits

def damaged(raw, seed, exhaustive):
    """Truncated and bit-flipped copies of raw, each in a heap block of its
    own (a numpy array), so that the sanitizers see reads past its end."""
    for data in damaged_bytes(raw, seed, exhaustive):
        yield numpy.frombuffer(data, numpy.uint8).copy()


def damaged_bytes(raw, seed, exhaustive):
    rng = numpy.random.default_rng(seed)
    n = len(raw)
    cuts = range(n) if exhaustive else sorted(set(rng.integers(0, n, 12).tolist()))
    for cut in cuts:
        yield raw[:cut]
    for _ in range(n * 8 if exhaustive else 12):
        data = bytearray(raw)
        for pos in rng.integers(0, n * 8, 1 + rng.integers(3)):
            data[pos // 8] ^= 0x80 >> (pos % 8)
        yield bytes(data)


@pytest.mark.parametrize('cname', list(CODINGS))
@pytest.mark.parametrize('width', WIDTHS)
@pytest.mark.parametrize('pname', ['text', 'lineart', 'noise', 'edges', 'black'])
def test_damaged_data(libtiff_cases, pname, width, cname):
    page, strips = libtiff_cases(pname, width, cname)
    scheme, _, t4options = CODINGS[cname]
    # Only two-dimensional rows can fail the decoding pass.
    may_fail = scheme == 'fax4' or (t4options & G3_2D)
    decode = decoder(cname)
    for raw, pixels, y in strips:
        nrows = pixels.shape[0]
        for data in damaged(raw, width, exhaustive=len(raw) <= 160):
            try:
                out = decode(data, nrows, width)
            except CcittError as exc:
                assert may_fail, exc
                assert str(exc) == f'ccitt_{scheme}_decode returned CCITT_VALUE_ERROR'
            else:
                assert out.shape == (nrows, width) and out.max(initial=0) <= 1
            try:
                out = decode(data, width=width)
            except CcittError as exc:
                assert 'returned CCITT_VALUE_ERROR' in str(exc)
            else:
                assert out.shape[1] == width and out.max(initial=0) <= 1


# ---------------------------------------------------------------------------
# The module interface

def test_names_and_aliases():
    m = _faxbits
    assert m.__doc__ == (
        'Codecs for the vexlora package using the ccitt library.\n\n'
        '- CCITTRLE (CCITT Modified Huffman RLE, TIFF Compression 2)\n'
        '- CCITTFAX3 (CCITT Group 3 Fax, T.4, TIFF Compression 3)\n'
        '- CCITTFAX4 (CCITT Group 4 Fax, T.6, TIFF Compression 4)\n\n')
    assert m.CCITT.available is True and m.CCITT.__doc__ == 'CCITT codec constants.'
    assert m.CCITT.__module__ == 'vexlora._faxbits' and m.CCITT.__bases__ == (object,)
    assert m.CCITTRLE is m.CCITT and m.CCITTFAX3 is m.CCITT and m.CCITTFAX4 is m.CCITT
    assert issubclass(m.CcittError, RuntimeError)
    assert m.CcittError.__doc__ == 'CCITT codec exceptions.'
    assert m.CcittrleError is m.CcittError and m.Ccittfax3Error is m.CcittError
    assert m.Ccittfax4Error is m.CcittError
    for prefix in ('ccittrle', 'ccittfax3', 'ccittfax4'):
        assert getattr(m, prefix + '_version') is m.ccitt_version
        assert getattr(m, prefix + '_check') is m.ccitt_check
        name = prefix.upper()
        assert getattr(m, prefix + '_encode').__doc__.splitlines()[0] == f'Return {name} encoded data.'
        assert getattr(m, prefix + '_decode').__doc__.splitlines()[0] == f'Return decoded {name} data.'
    assert m.ccitt_version() == 'ccitt 2026.11.11'
    assert m.ccitt_version.__doc__.splitlines()[0] == 'Return ccitt library version string.'
    assert m.ccitt_check.__doc__.splitlines()[0] == 'Return whether data is encoded or None if unknown.'
    assert not hasattr(m, '_faxbits_decode')


def test_module_body_order():
    """Classes, then each function followed by its aliases, the encoders
    before the decoders."""
    names = [n for n in vars(_faxbits) if not n.startswith('__')]
    assert names == [
        'enum', 'numpy', '_log_warning',
        'CCITT', 'CCITTRLE', 'CCITTFAX3', 'CCITTFAX4',
        'CcittError', 'CcittrleError', 'Ccittfax3Error', 'Ccittfax4Error',
        'ccitt_version', 'ccittrle_version', 'ccittfax3_version', 'ccittfax4_version',
        'ccitt_check', 'ccittrle_check', 'ccittfax3_check', 'ccittfax4_check',
        'ccittrle_encode', 'ccittfax3_encode', 'ccittfax4_encode',
        'ccittrle_decode', 'ccittfax3_decode', 'ccittfax4_decode', 'ccittfax_decode',
    ]


@pytest.mark.parametrize('args,message', [
    (('ccitt_fax4_decode_size', -4), 'ccitt_fax4_decode_size returned CCITT_VALUE_ERROR'),
    (('f', 0), 'f returned CCITT_OK'),
    (('f', -2), 'f returned CCITT_MEMORY_ERROR'),
    (('f', -6), 'f returned CCITT_OUTPUT_TOO_SMALL'),
    (('f', 7), 'f returned unknown error 7'),
    (('f', 'x'), "f returned unknown error 'x'"),
    (('f', None), 'f returned NULL'),
    ((3, -1), '3 returned CCITT_ERROR'),
])
def test_ccitt_error(args, message):
    exc = CcittError(*args)
    assert str(exc) == message and exc.args == (message,)


def test_error_names_come_from_the_library(lib):
    # CcittError shows the name the library gives each code; codes without
    # one are unknown to both.
    lib.ccitt_error_name.argtypes = [ctypes.c_int64]
    lib.ccitt_error_name.restype = ctypes.c_char_p
    for code in range(-8, 3):
        name = lib.ccitt_error_name(code)
        detail = name.decode() if name is not None else f'unknown error {code}'
        assert str(CcittError('f', code)) == f'f returned {detail}'
        assert (name is not None) == (-6 <= code <= 0)


def test_check():
    assert _faxbits.ccitt_check(b'anything') is None
    assert _faxbits.ccitt_check(numpy.zeros(3, numpy.uint8)) is None
    with pytest.raises(TypeError, match="Argument 'data' must not be None"):
        _faxbits.ccitt_check(None)
    with pytest.raises(TypeError):
        _faxbits.ccitt_check(1)
    with pytest.raises(ValueError):
        _faxbits.ccitt_check(numpy.zeros((2, 2), numpy.uint8))
    with pytest.raises(ValueError):
        _faxbits.ccitt_check(numpy.zeros(2, numpy.uint16))


def test_decode_examples():
    m = _faxbits
    assert m.ccittrle_decode(b'\xba\x00', width=10).tolist() == [[0, 0, 0, 0, 1, 1, 1, 0, 0, 0]]
    with raises_text(CcittError, 'ccitt_rle_decode_size returned CCITT_VALUE_ERROR'):
        m.ccittrle_decode(b'', width=10)
    out = m.ccittfax4_decode(b'\xfe', width=8)
    assert out.shape == (7, 8) and out.dtype == numpy.uint8 and not out.any()
    assert m.ccittfax4_decode(b'\xfe', 3, 8).shape == (3, 8)
    with raises_text(CcittError, 'ccitt_fax4_decode returned CCITT_VALUE_ERROR'):
        m.ccittfax4_decode(b'\x01', 1, 8)
    with pytest.raises(CcittError, match='^ccitt_fax3_decode_size returned'):
        m.ccittfax3_decode(b'', width=8, t4options=1)


def test_decode_output_argument():
    m = _faxbits
    data = bits(EOL, WHITE10, EOL, ROW2, EOL, BLACK10)
    out = numpy.full((3, 10), 7, numpy.uint8)
    result = m.ccittfax3_decode(data, out=out)
    assert result.shape == (3, 10) and numpy.shares_memory(result, out)
    assert (out == rows(*THREE)).all()
    buffer = bytearray(b'\x07' * 40)
    result = m.ccittfax3_decode(data, width=10, out=buffer)
    assert result.shape == (4, 10) and bytes(buffer[:30]) == rows(*THREE).tobytes()
    flat = numpy.zeros(20, numpy.uint8)
    assert m.ccittfax3_decode(data, 2, 10, out=flat).shape == (2, 10)
    with raises_text(ValueError, 'width required for 1D or buffer output'):
        m.ccittfax3_decode(data, out=bytearray(32))
    with raises_text(ValueError, 'width required for 1D or buffer output'):
        m.ccittfax3_decode(data, out=numpy.zeros(32, numpy.uint8))
    with pytest.raises(ValueError, match=r'^output size 30 != height=4 \* width=8$'):
        m.ccittfax3_decode(data, 4, 8, out=bytearray(30))
    with pytest.raises(ValueError):
        m.ccittfax3_decode(data, out=b'\x00' * 30, width=10)  # read-only
    with pytest.raises(ValueError):
        m.ccittfax3_decode(data, out=numpy.zeros((3, 10), numpy.uint16))


def test_decode_argument_errors():
    m = _faxbits
    with raises_text(ValueError, 'width required if out is not given'):
        m.ccittfax4_decode(b'\x80')
    with pytest.raises(ValueError, match='^input data is None$'):
        m.ccittfax4_decode(None, width=8)
    buf = bytearray(8)
    with pytest.raises(ValueError, match='^cannot transform in-place$'):
        m.ccittfax4_decode(buf, 1, 8, out=buf)
    with pytest.raises(TypeError):
        m.ccittfax3_decode(data=b'\x80', width=8)
    with pytest.raises(TypeError):
        m.ccittfax4_decode(b'\x80', 1, 8, t4options=0)
    with pytest.raises(TypeError):
        m.ccittfax4_decode(b'\x80', 1.0, 8)
    with pytest.raises(TypeError):
        m.ccittfax4_decode(b'\x80', numpy.int64(1), 8)  # no __index__
    with pytest.raises(OverflowError):
        m.ccittfax4_decode(b'\x80', 2**63, 8)
    with pytest.raises(OverflowError):
        m.ccittfax3_decode(b'\x80', 1, 8, t4options=2**31)
    assert m.ccittfax4_decode(b'\x80', -5, 8).shape == (1, 8)  # negative: not given


def test_threads(libtiff_cases):
    """Decoders share only the read-only code tables."""
    from concurrent.futures import ThreadPoolExecutor

    jobs = []
    for cname in CODINGS:
        page, ((raw, _, _),) = libtiff_cases('text', 1728, cname)
        jobs.append((decoder(cname), raw, page))
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda job: job[0](job[1], job[2].shape[0], 1728),
                                jobs * 8))
    for (_, _, page), out in zip(jobs * 8, results):
        assert (out == page).all()


# ---------------------------------------------------------------------------
# Group 3 as libtiff reads it: fill bits whatever t4options says, RTC

@pytest.mark.parametrize('cname', ['g3fill', 'g3_2dfill'])
@pytest.mark.parametrize('width', [7, 1728])
@pytest.mark.parametrize('pname', ['text', 'halftone'])
def test_fax3_fill_bits_without_option(libtiff_cases, pname, width, cname):
    """Data with fill bits decodes exactly without T4Options bit 4."""
    page, ((raw, _, _),) = libtiff_cases(pname, width, cname)
    t4options = CODINGS[cname][2] & ~G3_FILL
    out = _faxbits.ccittfax3_decode(raw, width=width, t4options=t4options)
    assert (out == page).all()


def test_fax3_netpbm_round_trip(tmp_path):
    """pbmtog3 ends its data with RTC, which adds no rows; g3topbm reads
    what the encoder writes."""
    page = PAGES['text'](1728, 60)
    pbm = tmp_path / 'page.pbm'
    pbm.write_bytes(b'P4\n1728 60\n' + numpy.packbits(page, axis=1).tobytes())
    g3 = subprocess.run(['pbmtog3', str(pbm)], check=True, capture_output=True).stdout
    assert (_faxbits.ccittfax3_decode(g3, width=1728) == page).all()
    for t4options in (0, G3_FILL):
        coded = tmp_path / 'page.g3'
        coded.write_bytes(_faxbits.ccittfax3_encode(page, t4options=t4options))
        result = subprocess.run(['g3topbm', str(coded)], check=True, capture_output=True)
        header, pixels = result.stdout.split(b'\n', 2)[1:]
        assert header == b'1728 60'
        assert (numpy.unpackbits(numpy.frombuffer(pixels, numpy.uint8)).reshape(60, -1)
                == page).all()


# ---------------------------------------------------------------------------
# Fill order 2

@pytest.mark.parametrize('cname', list(CODINGS))
@pytest.mark.parametrize('width', [9, 1728])
def test_fillorder_2(libtiff_cases, width, cname):
    page, ((raw, _, _),) = libtiff_cases('text', width, cname)
    reversed_ = numpy.unpackbits(numpy.frombuffer(raw, numpy.uint8)).reshape(-1, 8)
    reversed_ = numpy.packbits(reversed_[:, ::-1], axis=1).tobytes()
    decode = decoder(cname)
    assert (decode(reversed_, width=width, fillorder=2) == page).all()
    assert (decode(reversed_, page.shape[0], width, fillorder=2) == page).all()
    assert (decode(raw, width=width, fillorder=1) == page).all()


@pytest.mark.parametrize('func', ['ccittrle_decode', 'ccittfax3_decode', 'ccittfax4_decode',
                                  'ccittfax_decode'])
@pytest.mark.parametrize('fillorder', [0, 3, -1])
def test_fillorder_invalid(func, fillorder):
    kwargs = {} if func == 'ccittfax_decode' else {'width': 8}
    with pytest.raises(ValueError, match=f'fillorder={fillorder}'):
        getattr(_faxbits, func)(b'\x80', fillorder=fillorder, **kwargs)


# ---------------------------------------------------------------------------
# Encoders

@pytest.mark.parametrize('cname', list(CODINGS))
@pytest.mark.parametrize('width', WIDTHS)
@pytest.mark.parametrize('pname', list(PAGES))
def test_encode_as_libtiff(libtiff_cases, pname, width, cname):
    """The strip libtiff writes, byte for byte."""
    page, ((raw, _, _),) = libtiff_cases(pname, width, cname)
    scheme, _, t4options = CODINGS[cname]
    kwargs = {'t4options': t4options} if scheme == 'fax3' else {}
    assert getattr(_faxbits, f'ccitt{scheme}_encode')(page, **kwargs) == raw


@pytest.mark.parametrize('cname', list(CODINGS))
def test_encode_as_libtiff_strips(libtiff_cases, cname):
    """Each strip of a multi-strip image, encoded on its own."""
    page, strips = libtiff_cases('text', 1728, cname, 7)
    scheme, _, t4options = CODINGS[cname]
    kwargs = {'t4options': t4options} if scheme == 'fax3' else {}
    for raw, pixels, y in strips:
        part = page[y:y + pixels.shape[0]]
        assert getattr(_faxbits, f'ccitt{scheme}_encode')(part, **kwargs) == raw


@pytest.mark.parametrize('dtype', [bool, numpy.uint8, numpy.int8, numpy.uint16, numpy.int32,
                                   numpy.uint64])
@pytest.mark.parametrize('cname', list(CODINGS))
def test_encode_round_trip(cname, dtype):
    page = PAGES['halftone'](77, 30)
    data = page.astype(dtype)
    if dtype is not bool:
        data = data * numpy.array(-1 if numpy.dtype(dtype).kind == 'i' else 3).astype(dtype)
    scheme, _, t4options = CODINGS[cname]
    kwargs = {'t4options': t4options} if scheme == 'fax3' else {}
    encoded = getattr(_faxbits, f'ccitt{scheme}_encode')(data, **kwargs)
    assert isinstance(encoded, bytes)
    assert (decoder(cname)(encoded, width=77) == page).all()
    assert (decoder(cname)(encoded, 30, 77) == page).all()


@pytest.mark.parametrize('level', [1, 2, 7])
def test_encode_fax3_level(level):
    """level is the K of two-dimensional Group 3 coding; libtiff decodes
    any."""
    page = PAGES['text'](300, 40)
    data = _faxbits.ccittfax3_encode(page, level, t4options=G3_2D)
    assert (_faxbits.ccittfax3_decode(data, width=300, t4options=G3_2D) == page).all()
    if level == 2:  # libtiff writes K = 2 at standard fax resolution
        assert data != _faxbits.ccittfax3_encode(page, t4options=G3_2D)


def test_encode_output_argument():
    page = PAGES['text'](64, 20)
    expected = _faxbits.ccittfax4_encode(page)
    assert _faxbits.ccittfax4_encode(page, out=bytearray) == bytearray(expected)
    buffer = bytearray(len(expected) + 10)
    result = _faxbits.ccittfax4_encode(page, out=buffer)
    assert bytes(buffer[:len(expected)]) == expected and len(result) == len(expected)
    with raises_text(CcittError, 'ccitt_fax4_encode returned CCITT_OUTPUT_TOO_SMALL') as info:
        _faxbits.ccittfax4_encode(page, out=len(expected) - 1)
    assert info.value.__notes__
    assert _faxbits.ccittfax4_encode(page, out=len(expected)) == expected
    assert _faxbits.ccittfax4_encode(numpy.zeros((0, 8), numpy.uint8)) == b'\x00\x10\x01'


@pytest.mark.parametrize('func', ['ccittrle_encode', 'ccittfax3_encode', 'ccittfax4_encode'])
def test_encode_argument_errors(func):
    encode = getattr(_faxbits, func)
    page = numpy.zeros((2, 8), numpy.uint8)
    with pytest.raises(ValueError, match='axis=0 not supported'):
        encode(page, axis=0)
    if func != 'ccittfax3_encode':
        with pytest.raises(ValueError, match='level=5 not supported'):
            encode(page, 5)
    else:
        with pytest.raises(ValueError, match='level=0 < 1'):
            encode(page, 0)
    with pytest.raises(ValueError, match='2D array'):
        encode(numpy.zeros(8, numpy.uint8))
    with pytest.raises(ValueError, match='not bool or integer'):
        encode(numpy.zeros((2, 8), numpy.float32))
    with pytest.raises(ValueError, match='width=0 < 1'):
        encode(numpy.zeros((2, 0), numpy.uint8))
    with pytest.raises(ValueError, match='input data is None'):
        encode(None)
    with pytest.raises(TypeError):
        encode(data=page)
    # non-contiguous input is made contiguous
    assert encode(numpy.ones((4, 16), numpy.uint8)[::2, ::2]) == encode(numpy.ones((2, 8), bool))


@pytest.mark.parametrize('cname', list(CODINGS))
def test_encode_random_pages(cname):
    """Pages with runs of every length around the make-up code limits."""
    rng = numpy.random.default_rng(7)
    scheme, _, t4options = CODINGS[cname]
    kwargs = {'t4options': t4options} if scheme == 'fax3' else {}
    for width in (63, 64, 65, 2559, 2560, 2561, 2623, 2624, 2625, 6000):
        runs = rng.choice([1, 2, 3, 63, 64, 65, 2560, 2624, 5200], 400)
        flat = numpy.repeat(numpy.arange(len(runs)) % 2, runs)[:width * 6].astype(numpy.uint8)
        page = numpy.resize(flat, (6, width))
        data = getattr(_faxbits, f'ccitt{scheme}_encode')(page, **kwargs)
        assert (decoder(cname)(data, 6, width) == page).all()


# ---------------------------------------------------------------------------
# ccittfax_decode: PDF's CCITTFaxDecode, against Ghostscript's filters

PDF_COMBOS = [(k, eol, align, eob) for k in (-1, 0, 3) for eol in (False, True)
              for align in (False, True) for eob in (True, False)]
GS_PAGES = ['text', 'halftone', 'noise', 'white', 'black']
GS_WIDTHS = [1, 7, 8, 9, 1728, 2480, 5000]


def gs_page(pname, width):
    return PAGES[pname](width, 6 if width > 1000 else 13)


@pytest.fixture(scope='module')
def gs_encoded():
    """Every page kind and width encoded by gs with every parameter set."""
    cases = [(combo, pname, width) for combo in PDF_COMBOS for pname in GS_PAGES
             for width in GS_WIDTHS]
    jobs = []
    for combo, pname, width in cases:
        page = gs_page(pname, width)
        params = ccitt_support.pdf_params(combo[0], width, page.shape[0], *combo[1:])
        jobs.append((ccitt_support.pack_white_ones(page), params))
    return dict(zip(cases, ccitt_support.ghostscript_filter(jobs, decode=False)))


def pdf_kwargs(combo):
    k, eol, align, eob = combo
    return dict(k=k, endofline=eol, encodedbytealign=align, endofblock=eob)


@pytest.mark.parametrize('combo', PDF_COMBOS)
def test_ccittfax_decode_ghostscript(gs_encoded, combo):
    for pname in GS_PAGES:
        for width in GS_WIDTHS:
            page = gs_page(pname, width)
            data = gs_encoded[combo, pname, width]
            kwargs = pdf_kwargs(combo)
            out = _faxbits.ccittfax_decode(data, columns=width, **kwargs)
            assert out.shape == page.shape and (out == page).all(), (pname, width)
            out = _faxbits.ccittfax_decode(data, columns=width, rows=page.shape[0] + 2,
                                           **kwargs)
            assert (out[:-2] == page).all() and not out[-2:].any()


def test_encoders_ghostscript_decode():
    """What the encoders write, read by Ghostscript with the parameters
    that describe it."""
    # coding -> (K, EndOfLine, EncodedByteAlign)
    params = {'rle': (0, False, True), 'g3': (0, True, False), 'g3fill': (0, True, True),
              'g3_2d': (4, True, False), 'g3_2dfill': (4, True, True), 'g4': (-1, False, False)}
    jobs, pages = [], []
    for cname, (k, eol, align) in params.items():
        scheme, _, t4options = CODINGS[cname]
        kwargs = {'t4options': t4options} if scheme == 'fax3' else {}
        for pname in GS_PAGES:
            for width in GS_WIDTHS:
                page = gs_page(pname, width)
                data = getattr(_faxbits, f'ccitt{scheme}_encode')(page, **kwargs)
                if scheme != 'fax4':
                    # gs reads ahead past the last row's codes and drops it
                    # when the data ends too soon: what a PDF writer would
                    # add, an RTC, ends it.
                    data += bits(('000000000001' + ('1' if k > 0 else '')) * 6)
                jobs.append((data, ccitt_support.pdf_params(
                    k, width, page.shape[0], eol, align, scheme == 'fax4')))
                pages.append((cname, pname, page))
                assert (_faxbits.ccittfax_decode(data, k=k, columns=width, endofline=eol,
                                                 encodedbytealign=align) == page).all()
    for (cname, pname, page), out in zip(pages, ccitt_support.ghostscript_filter(jobs, True)):
        decoded = ccitt_support.unpack_white_ones(out, page.shape[1])
        assert decoded.shape == page.shape and (decoded == page).all(), (cname, pname)


def test_ccittfax_decode_arguments():
    m = _faxbits
    data = m.ccittfax4_encode(PAGES['text'](16, 5))
    out = m.ccittfax_decode(data, k=-1, columns=16)
    assert out.shape == (5, 16) and out.dtype == numpy.uint8
    buffer = numpy.full((5, 16), 7, numpy.uint8)
    result = m.ccittfax_decode(data, k=-1, columns=16, out=buffer)
    assert numpy.shares_memory(result, buffer) and (buffer == out).all()
    assert m.ccittfax_decode(data, k=-1, columns=16, rows=3).shape == (3, 16)
    with pytest.raises(ValueError, match='columns=0 < 1'):
        m.ccittfax_decode(data, columns=0)
    with pytest.raises(ValueError, match='rows=-1 < 0'):
        m.ccittfax_decode(data, rows=-1)
    with pytest.raises(TypeError):
        m.ccittfax_decode(data, -1)
    with pytest.raises(ValueError, match='input data is None'):
        m.ccittfax_decode(None)
    with raises_text(CcittError, 'ccitt_fax_decode_size returned CCITT_VALUE_ERROR'):
        m.ccittfax_decode(b'', k=-1)
    # rows of a Group 4 page read as one-dimensional: whatever decodes
    assert m.ccittfax_decode(data, k=0, columns=16, rows=5).shape == (5, 16)


@pytest.mark.parametrize('combo', PDF_COMBOS[::3])
def test_ccittfax_decode_damaged(gs_encoded, combo):
    for pname in ('text', 'noise'):
        for width in (9, 1728):
            raw = gs_encoded[combo, pname, width]
            for data in damaged(raw, width, exhaustive=len(raw) <= 100):
                for kwargs in ({}, {'rows': 13}, {'fillorder': 2}):
                    try:
                        out = _faxbits.ccittfax_decode(data, columns=width, **kwargs,
                                                       **pdf_kwargs(combo))
                    except CcittError as exc:
                        assert 'returned CCITT_VALUE_ERROR' in str(exc)
                    else:
                        assert out.shape[1] == width and out.max(initial=0) <= 1


@pytest.mark.parametrize('cname', list(CODINGS))
def test_damaged_fillorder_2(libtiff_cases, cname):
    page, ((raw, _, _),) = libtiff_cases('text', 9, cname)
    decode = decoder(cname)
    for data in damaged(raw, 5, exhaustive=False):
        for kwargs in ({'width': 9}, {'height': 40, 'width': 9}):
            try:
                out = decode(data, fillorder=2, **kwargs)
            except CcittError:
                pass
            else:
                assert out.max(initial=0) <= 1


# ---------------------------------------------------------------------------
# Notes that say what is wrong

@pytest.mark.parametrize('call,message,note', [
    (lambda m: m.ccittfax4_decode(b'', width=8),
     'ccitt_fax4_decode_size returned CCITT_VALUE_ERROR', 'empty'),
    (lambda m: m.ccittrle_decode(b'', 1, 8),
     None, None),  # the decoding pass decodes nothing without failing
    (lambda m: m.ccittfax4_decode(b'\x80', width=-5),
     'width required if out is not given', 'width=-5'),
    (lambda m: m.ccittfax4_decode(b'\x80', width=0),
     'width required if out is not given', 'width=0'),
    (lambda m: m.ccittfax3_decode(b'\x80', out=bytearray(8)),
     'width required for 1D or buffer output', 'width=0'),
    (lambda m: m.ccittfax4_decode(b'\x01', width=8),
     'ccitt_fax4_decode_size returned CCITT_VALUE_ERROR', 'ends before the first row'),
    (lambda m: m.ccittfax4_decode(b'\x01', 1, 8),
     'ccitt_fax4_decode returned CCITT_VALUE_ERROR', 'do not add up to 8 pixels'),
    (lambda m: m.ccittrle_decode(b'\xba', width=10),
     'ccitt_rle_decode_size returned CCITT_VALUE_ERROR', 'do not add up to 10 pixels'),
])
def test_error_notes(call, message, note):
    if message is None:
        call(_faxbits)
        return
    with raises_text(Exception, message) as info:
        call(_faxbits)
    assert any(note in n for n in info.value.__notes__), info.value.__notes__
