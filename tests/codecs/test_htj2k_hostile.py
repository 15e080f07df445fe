"""Hostile HTJ2K input: codestreams on which OpenJPH 0.32 would end the
process or claim work out of proportion to the image. Each must give
Htj2kError (or, in resilient mode, what can be decoded safely), never a
signal. Every case runs in a child process, so that a regression fails the
test instead of ending the test run; where the condition makes OpenJPH's own
ojph_expand abort, the test shows that too."""

import os
import struct
import subprocess
import sys

import numpy
import pytest

from support import build

htj2k_encode = build.import_module('_wavelet').htj2k_encode  # skips if left out

from support import htj2k as tools

HERE = os.path.dirname(os.path.abspath(__file__))


def image(height=8, width=8, samples=1, seed=0):
    rng = numpy.random.default_rng(seed)
    shape = (height, width, samples) if samples > 1 else (height, width)
    return rng.integers(0, 256, shape, dtype=numpy.uint8)


def main_segments(codestream):
    """(position, code, length) of the main header's segments, up to SOT."""
    pos, result = 2, []
    while True:
        code, length = struct.unpack_from('>HH', codestream, pos)
        result.append((pos, code, length))
        if code == 0xFF90:
            return result
        pos += 2 + length


def segment_at(codestream, code):
    return next(pos for pos, c, _ in main_segments(codestream) if c == code)


def first_sod(codestream):
    return codestream.index(b'\xff\x93') + 2


def with_packet_header(header):
    """A one-component codestream whose first packet (resolution 0, one
    code-block) starts with the given bytes."""
    data = bytearray(htj2k_encode(image(), resolutions=2))
    sod = first_sod(data)
    data[sod : sod + len(header)] = header
    return bytes(data)


def progression_order(order):
    data = bytearray(htj2k_encode(image(), resolutions=2))
    data[segment_at(data, 0xFF52) + 5] = order
    return bytes(data)


def fewer_decompositions_in_coc():
    """Component 1 with one decomposition less than component 0, in LRCP
    order: OpenJPH visits resolutions the component does not have."""
    data = bytearray(htj2k_encode(image(16, 16, 3), resolutions=3, rgb=False,
                                  prog_order='LRCP'))
    cod_at = segment_at(data, 0xFF52)
    length = struct.unpack_from('>H', data, cod_at + 2)[0]
    cod = data[cod_at : cod_at + 2 + length]
    # COC: Lcoc, Ccoc, Scoc, then SPcoc as in COD (decompositions first)
    spcod = cod[9:14]
    coc = b'\xff\x53' + struct.pack('>HBB', 3 + 1 + len(spcod), 1, 0) + bytes([spcod[0] - 1]) + spcod[1:]
    return bytes(data[:cod_at + 2 + length] + coc + data[cod_at + 2 + length :])


def skipped_data_past_end():
    """PCRL reads the resolutions it skips; when their code-block bytes lie
    past the end of the data while the tile-part says more follow, OpenJPH
    asserts that its skip moved."""
    data = htj2k_encode(image(32, 32), resolutions=3, prog_order='PCRL')
    return data[: len(data) - 40]


def with_segment(code, payload):
    """A codestream with one more main-header segment before QCD."""
    data = htj2k_encode(image(), resolutions=2)
    at = segment_at(data, 0xFF5C)
    segment = struct.pack('>HH', code, 2 + len(payload)) + payload
    return data[:at] + segment + data[at:]


def wide_component_in_colour_transform():
    """A QCC that gives the third colour component a step whose Kmax needs
    64-bit coefficients, while the other two keep 32 bits."""
    data = htj2k_encode(image(8, 8, 3), resolutions=2)
    at = segment_at(data, 0xFF5C)
    length = struct.unpack_from('>H', data, at + 2)[0]
    sqcd, steps = data[at + 4], bytearray(data[at + 5 : at + 2 + length])
    steps[-1] = 31 << 3
    qcc = struct.pack('>HHBB', 0xFF5D, 4 + len(steps), 2, sqcd) + steps
    return data[:at] + qcc + data[at:]


def many_tiles(height, tile, resolutions):
    """One tile's codestream whose SIZ claims an image of `height` rows in
    tiles of `tile` x `tile`: every other tile is missing."""
    data = bytearray(htj2k_encode(image(tile, tile), resolutions=resolutions))
    struct.pack_into('>I', data, 12, height)
    return bytes(data)


def huge_precinct():
    """A 16 x 16 image in 4 x 4 code-blocks, one resolution, whose SIZ
    claims 10000 x 10000 in one tile: its first packet header lists the
    6 million code-blocks of the one precinct in a few hundred bytes."""
    data = bytearray(htj2k_encode(image(16, 16), resolutions=1, block_size=(4, 4)))
    struct.pack_into('>IIIIII', data, 8, 10000, 10000, 0, 0, 10000, 10000)
    return bytes(data)


def mel_stuffing():
    from test_htj2k import MEL_STUFFING

    return MEL_STUFFING


# name -> (codestream maker, keyword arguments, text the message contains,
#          whether resilient decoding recovers an image (True), refuses with
#          the same message (False) or fails (None: nothing before the
#          condition is safe), whether OpenJPH alone aborts on it (None:
#          it takes seconds and gigabytes instead; see bench/))
CASES = {
    'progression order 5': (lambda: progression_order(5), {},
                            'COD: progression order 5 is not one of 0 to 4', False, True),
    'progression order 255': (lambda: progression_order(255), {},
                              'COD: progression order 255', False, True),
    'MEL byte after FF': (mel_stuffing, {},
                          'tile 0, component 0, resolution 0, band 0, code-block (0, 0): '
                          'byte', True, True),
    'packet header ends in FF FF': (lambda: with_packet_header(b'\xee\xff\xff'), {},
                                    'resolution 0, precinct 0: the packet header ends in FF FF',
                                    True, True),
    'segment length over 32 bits': (
        lambda: with_packet_header(b'\xef\xff\x7f\xff\x7f\x00'), {},
        'code-block (0, 0): a 37-bit segment length', True, True),
    'COC with fewer decompositions': (fewer_decompositions_in_coc, {},
                                      'COC: components with 1 and 2 decompositions in LRCP',
                                      False, True),
    'skipped data past the end': (skipped_data_past_end, dict(skipres=1),
                                  'does not fit the data; resolutions cannot be skipped in it',
                                  None, True),
    'colour transform of 32- and 64-bit components': (
        wide_component_in_colour_transform, {},
        'QCD/QCC: the colour transform joins components of 32-bit, 32-bit and 64-bit',
        False, True),
    # JPEG 2000 Part 2 wavelet kernels and decomposition styles: OpenJPH reads them,
    # the check does not model them, so it refuses rather than vouch.
    'DFS segment': (lambda: with_segment(0xFF72, b'\x00\x01\x01\x40'), {},
                    'DFS: wavelet decomposition settings', False, None),
    'ATK segment': (lambda: with_segment(0xFF79, b'\x00\x02\x00'), {},
                    'ATK: wavelet decomposition settings', False, None),
    'tiles out of proportion': (lambda: many_tiles(262153, 9, 6), {},
                                'SOT: 29128 of 29129 tiles have no tile-part', False, None),
    'huge precinct': (huge_precinct, {},
                      'tile 0, component 0, resolution 0, precinct 0: the packet headers list '
                      'more code-blocks than', True, None),
    'missing tiles': (lambda: many_tiles(40000, 8, 1), {},
                      'SOT: 4999 of 5000 tiles have no tile-part', False, None),
}

CHILD = r'''
import sys, time
from vexlora._wavelet import htj2k_decode, Htj2kError
data = bytes.fromhex(sys.argv[1])
kwargs = eval(sys.argv[2])
start = time.perf_counter()
try:
    out = htj2k_decode(data, **kwargs)
    print('ok', out.shape)
except Htj2kError as exc:
    assert type(exc.__cause__) is RuntimeError
    print('Htj2kError', exc)
print('seconds', time.perf_counter() - start)
'''


def decode_in_child(data, **kwargs):
    result = subprocess.run(
        [sys.executable, '-c', CHILD, data.hex(), repr(kwargs)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr[-1000:]
    lines = result.stdout.splitlines()
    return lines[0], float(lines[1].split()[1])


@pytest.mark.parametrize('name', CASES)
def test_refused(name):
    make, kwargs, text, _, _ = CASES[name]
    outcome, seconds = decode_in_child(make(), **kwargs)
    assert outcome.startswith('Htj2kError') and text in outcome, outcome


@pytest.mark.parametrize('name', CASES)
def test_resilient(name):
    """Resilient decoding stops at the last safe point: the start of the
    packet that holds the condition. Before it, there may be an image."""
    make, kwargs, text, recovers, _ = CASES[name]
    outcome, seconds = decode_in_child(make(), resilient=True, **kwargs)
    if recovers:
        assert outcome.startswith('ok'), outcome
    elif recovers is None:
        assert outcome.startswith('Htj2kError'), outcome
    else:
        assert outcome.startswith('Htj2kError') and text in outcome, outcome


@pytest.fixture(scope='module')
def openjph_alone(tmp_path_factory):
    """tests/support/openjph_alone.cpp, built against the installed OpenJPH."""
    exe = str(tmp_path_factory.mktemp('openjph') / 'openjph_alone')
    subprocess.run(['g++', '-std=c++17', '-O1', '-o', exe,
                    os.path.join(HERE, '..', 'support', 'openjph_alone.cpp'), '-lopenjph'],
                   check=True, capture_output=True)
    return exe


@pytest.mark.parametrize('name', [n for n, case in CASES.items() if case[4] is not None])
def test_openjph_alone(name, openjph_alone, tmp_path):
    """The conditions are real: OpenJPH without the check dies of them."""
    make, kwargs, _, _, aborts = CASES[name]
    src = tmp_path / 'x.j2c'
    src.write_bytes(make())
    for resilient in ('0', '1'):
        result = subprocess.run(
            [openjph_alone, str(src), resilient, str(kwargs.get('skipres', 0))],
            capture_output=True, text=True, timeout=300,
        )
        assert (result.returncode < 0) == aborts, (resilient, result.returncode,
                                                   result.stderr[-300:])


def test_info_of_many_tiles_reads_headers_only():
    """htj2k_info answers for a codestream that decoding refuses."""
    from vexlora._wavelet import htj2k_info

    data = many_tiles(262153, 9, 6)
    assert len(data) < 600
    info = htj2k_info(data)
    assert info['shape'] == (262153, 9) and info['tile'] == (9, 9)


def test_valid_tiled_codestreams_pass():
    """Real structures stay within the bounds: many small tiles, all
    resolutions, with their data."""
    from vexlora._wavelet import htj2k_decode

    for shape, kwargs in [((512, 640), dict(tile=(64, 64), resolutions=6)),
                          ((130, 70, 3), dict(tile=(16, 16), resolutions=4)),
                          ((64, 64), dict(resolutions=33))]:
        img = tools.natural_image(*shape[:2], shape[2] if len(shape) > 2 else 1)
        numpy.testing.assert_array_equal(htj2k_decode(htj2k_encode(img, **kwargs)), img)
