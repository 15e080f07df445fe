"""The JPEG 2000 box walk of the engine: every header form, and damaged
boxes refused by name, from bytes and from a file alike."""

import os
import re

import pytest

from vexlora._engine import jp2_boxes


def box(kind, payload, form=8):
    if form == 16:
        return (1).to_bytes(4, 'big') + kind + (len(payload) + 16).to_bytes(8, 'big') + payload
    if form == 0:
        return bytes(4) + kind + payload
    return (len(payload) + 8).to_bytes(4, 'big') + kind + payload


SIGNATURE = box(b'jP  ', b'\r\n\x87\n')
HEADER = box(b'jp2h', box(b'ihdr', bytes(14)) + box(b'colr', b'\x01\0\0\0\0\0\x10'))


@pytest.fixture(params=['bytes', 'file'])
def walk(request, tmp_path):
    def walk(data, *args):
        if request.param == 'bytes':
            return jp2_boxes(data, *args)
        path = tmp_path / 'x.jp2'
        path.write_bytes(data)
        fd = os.open(path, os.O_RDONLY)
        try:
            return jp2_boxes(fd, *args)
        finally:
            os.close(fd)
    return walk


def test_boxes_of_every_header_form(walk):
    data = (SIGNATURE + HEADER + box(b'uuid', bytes(20), 16) + box(b'xml ', b'<a/>')
            + box(b'jp2c', b'\xff\x4f\xff\x51', 0))
    boxes = walk(data)
    assert [(kind, end - contents) for kind, _, contents, end in boxes] == [
        (b'jP  ', 4), (b'jp2h', 37), (b'uuid', 20), (b'xml ', 4), (b'jp2c', 4)]
    assert boxes[0][1] == 0 and all(a[3] == b[1] for a, b in zip(boxes, boxes[1:]))
    assert boxes[-1][3] == len(data)
    _, _, contents, end = boxes[1]
    assert [b[0] for b in walk(data, contents, end)] == [b'ihdr', b'colr']


@pytest.mark.parametrize('data, message', [
    (SIGNATURE + b'\0\0\0\x10jp2', "box header at 12 is cut off"),
    (SIGNATURE + b'\0\0\0\x01uuid\0\0', "box 'uuid' at 12: its extended length is cut off"),
    (SIGNATURE + b'\0\0\0\x05jp2c' + bytes(8), "box 'jp2c' at 12 has the length 5"),
    (SIGNATURE + box(b'uuid', b'', 16)[:8] + (9).to_bytes(8, 'big'),
     "box 'uuid' at 12 has the length 9"),
    (SIGNATURE + b'\0\0\x01\0jp2c' + bytes(8), "box 'jp2c' at 12 of length 256 runs past"),
    (SIGNATURE + b'\0\0\0\x01jp2c' + (2 ** 64 - 1).to_bytes(8, 'big'),
     "of length 18446744073709551615 runs past"),
    (SIGNATURE + b'\0\0\0\x0a\x01\xffjk\0', "box '??jk' at 12 of length 10 runs past"),
])
def test_damaged_boxes(walk, data, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        walk(data)


@pytest.mark.parametrize('args', [(5, 4), (0, 10 ** 6), (2 ** 64 - 1, 2 ** 64 - 1)])
def test_range_outside_the_file(args):
    with pytest.raises((ValueError, OverflowError)):
        jp2_boxes(SIGNATURE, *args)
