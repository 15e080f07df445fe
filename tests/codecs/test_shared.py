"""vexlora._shared: output requests, outputs, arrays and argument helpers."""
import enum
import os

import numpy as np
import pytest

from vexlora import _shared


class Codec(enum.IntEnum):
    ZSTD = 0
    LZ4 = 1


class Part(enum.IntFlag):
    RESOLUTIONS = 1
    COMPONENTS = 2


def test_capsule_table_carries_signatures():
    table = _shared._C_API
    assert len([k for k in table if k.startswith('_')]) == 16
    assert len([k for k in table if k.startswith('VX_')]) == 41
    assert repr(table['_readable_input']).startswith('<capsule object')
    assert 'Py_buffer' in repr(table['_readable_input'])
    assert _shared.VX_UINT & _shared.VX_SINT == 0


@pytest.mark.parametrize('out, expected', [
    (None, (None, -1, False, bytes)),
    (0, (None, 0, False, bytes)),
    (17, (None, 17, False, bytes)),
    (bytes, (None, -1, False, bytes)),
    (bytearray, (None, -1, False, bytearray)),
])
def test_parse_output_requests(out, expected):
    assert _shared._parse_output(out) == expected


@pytest.mark.parametrize('out', [bytearray(5), np.zeros(5, np.uint8), memoryview(bytearray(5))])
def test_parse_output_given_buffer(out):
    obj, size, given, outtype = _shared._parse_output(out)
    assert obj is out and size == 5 and given is True and outtype is type(out)


@pytest.mark.parametrize('out, exc', [(-1, ValueError), ('x', TypeError), (1.5, TypeError),
                                      (object(), TypeError)])
def test_parse_output_errors(out, exc):
    with pytest.raises(exc):
        _shared._parse_output(out)


@pytest.mark.parametrize('outtype', [bytes, bytearray])
def test_create_and_return_output(outtype):
    out = _shared._create_output(outtype, 6, b'abcdefgh')
    assert type(out) is outtype and out == outtype(b'abcdef')
    assert _shared._return_output(out, 6, 6, False) is out
    assert _shared._return_output(out, 6, 3, False) == outtype(b'abc')
    assert len(_shared._create_output(outtype, 1000)) == 1000


def test_return_output_given():
    buf = bytearray(b'abcdef')
    assert _shared._return_output(buf, 6, 6, True) is buf
    view = _shared._return_output(buf, 6, 4, True)
    assert isinstance(view, memoryview) and view.tobytes() == b'abcd'
    arr = np.arange(6, dtype=np.uint16).reshape(2, 3)
    assert _shared._return_output(arr, 12, 4, True).tobytes() == arr.tobytes()[:4]


def test_create_array_new():
    a = _shared._create_array(None, (2, 3), np.uint16)
    assert a.shape == (2, 3) and a.dtype == np.uint16 and not a.any()
    assert a.flags.c_contiguous and a.flags.writeable
    assert _shared._create_array(None, (4,), 'float32', None, 0).dtype == np.float32


def test_create_array_over_given_memory():
    arr = np.zeros((6,), np.uint8)
    same = _shared._create_array(arr, (6,), np.uint8)
    assert same is arr
    view = _shared._create_array(arr, (2, 3), np.uint8)
    view[1, 2] = 7
    assert arr[5] == 7
    buf = bytearray(8)
    over = _shared._create_array(buf, (2, 2), np.uint16)
    over[0, 1] = 0x0201
    assert buf[2:4] == b'\x01\x02'


@pytest.mark.parametrize('out, exc, match', [
    (np.zeros(6, np.uint16), ValueError, 'dtype'),
    (np.zeros(5, np.uint8), ValueError, 'elements'),
    (np.zeros((3, 4), np.uint8)[:, :2], ValueError, 'contiguous'),
    (np.frombuffer(b'abcdef', np.uint8), ValueError, 'writable'),
    (bytearray(5), ValueError, 'bytes'),
    (b'abcdef', ValueError, 'writable'),
    ('abcdef', TypeError, 'str'),
])
def test_create_array_refuses(out, exc, match):
    with pytest.raises(exc, match=match):
        _shared._create_array(out, (2, 3), np.uint8)


@pytest.mark.parametrize('args, expected', [
    ((None, 3, 0, 22), 3),
    ((5, 3, 0, 22), 5),
    ((-4, 3, 0, 22), 0),
    ((99, 3, 0, 22), 22),
    ((np.int16(7), 3, 0, 22), 7),
    ((0.5, 0.0, 0.0, 1.0), 0.5),
    ((2.5, 0.0, 0.0, 1.0), 1.0),
])
def test_default_value(args, expected):
    result = _shared._default_value(*args)
    assert result == expected and type(result) in (int, float)


@pytest.mark.parametrize('value, exc', [('3', TypeError), (float('nan'), ValueError)])
def test_default_value_errors(value, exc):
    with pytest.raises(exc):
        _shared._default_value(value, 3, 0, 22)


@pytest.mark.parametrize('value, cls, expected', [
    (Codec.LZ4, Codec, Codec.LZ4),
    (1, Codec, Codec.LZ4),
    ('lz4', Codec, Codec.LZ4),
    ('ZSTD', Codec, Codec.ZSTD),
    (3, Part, Part.RESOLUTIONS | Part.COMPONENTS),
    ('resolutions|Components', Part, Part.RESOLUTIONS | Part.COMPONENTS),
    (0, Part, Part(0)),
])
def test_enum_value(value, cls, expected):
    assert _shared._enum_value(value, cls) is expected or _shared._enum_value(value, cls) == expected


@pytest.mark.parametrize('value, cls', [(2, Codec), ('zlib', Codec), (4, Part), (-1, Part),
                                        (1.0, Codec), (None, Codec)])
def test_enum_value_errors_list_members(value, cls):
    with pytest.raises(ValueError) as info:
        _shared._enum_value(value, cls)
    for name in cls.__members__:
        assert name in str(info.value)


@pytest.mark.parametrize('value, expected', [
    (None, 1), (1, 1), (2, min(2, len(os.sched_getaffinity(0)))),
    (300, len(os.sched_getaffinity(0))), (100000, len(os.sched_getaffinity(0))),
    (0, len(os.sched_getaffinity(0)))])
def test_default_threads(value, expected):
    assert _shared._default_threads(value) == expected


def test_default_threads_negative():
    with pytest.raises(ValueError, match='numthreads=-1 < 0'):
        _shared._default_threads(-1)


@pytest.mark.parametrize('value', [True, False, 2.0, '2'])
def test_default_threads_refuses_what_is_not_a_count(value):
    with pytest.raises(TypeError):
        _shared._default_threads(value)


def test_log_warning(caplog):
    _shared._log_warning('hello %s', 'world')
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ('vexlora', 'WARNING', 'hello world')]
