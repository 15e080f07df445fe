"""CziReader's pyramid levels (against libCZI's scaling accessor), its
attachments and the values it takes from the metadata."""

import io

import numpy
import pytest

import vexlora
from support import czi


def _gray(seed, h, w, dtype='u2'):
    return numpy.random.default_rng(seed).integers(1, 250, (h, w)).astype(dtype)


def _half(pixels):
    """A stored pyramid tile: every other pixel (any content would do)."""
    return numpy.ascontiguousarray(pixels[::2, ::2])


A, B, C = _gray(1, 32, 32), _gray(2, 32, 32), _gray(3, 40, 30)

# Files of the tests' writer with pyramid layers (stored size half or a
# quarter of the logical size) or without, read at levels 1 to 3.
LEVEL_CASES = {
    # layers 1 and 2 listed before layer 0, as ZEN writes them for a
    # single-tile scene
    'layers before layer 0': [
        dict(pixels=_half(A) + 1, x=0, y=0, size=(32, 32), pyramid=1),
        dict(pixels=_half(_half(A)) + 2, x=0, y=0, size=(32, 32), pyramid=1),
        dict(pixels=A, x=0, y=0, m=0)],
    # no stored layer: overlapping layer-0 tiles resampled, M in no order
    'resampled mosaic': [
        dict(pixels=C, x=0, y=0, m=2), dict(pixels=C + 3, x=25, y=3, m=0),
        dict(pixels=C + 5, x=7, y=33, m=1), dict(pixels=C + 7, x=31, y=37, m=3)],
    # a stored layer 1 over a 2 x 2 mosaic, at odd coordinates
    'stored layer over a mosaic': [
        dict(pixels=A, x=-31, y=5, m=0), dict(pixels=B, x=1, y=5, m=1),
        dict(pixels=B + 1, x=-31, y=37, m=2), dict(pixels=A + 1, x=1, y=37, m=3),
        dict(pixels=_gray(4, 32, 32), x=-31, y=5, size=(64, 64), pyramid=1)],
    # a stored layer that covers only part of the plane: libCZI draws it
    # alone, the rest stays background
    'partial layer': [
        dict(pixels=A, x=0, y=0, m=0), dict(pixels=B, x=32, y=0, m=1),
        dict(pixels=_half(A) + 9, x=0, y=0, size=(32, 32), pyramid=1)],
    # two scenes side by side: scene 0 stores layer 1, scene 1 is resampled
    'scenes': [
        dict(pixels=_half(A), x=0, y=0, size=(32, 32), pyramid=1, dims={'S': 0}),
        dict(pixels=A, x=0, y=0, m=0, dims={'S': 0}),
        dict(pixels=B, x=40, y=6, m=0, dims={'S': 1})],
    'colour': [
        dict(pixels=_gray(5, 30, 36 * 3, 'u1').reshape(30, 36, 3), x=3, y=0, m=0),
        dict(pixels=_gray(6, 15, 18 * 3, 'u1').reshape(15, 18, 3), x=3, y=0, size=(36, 30),
             pyramid=1)],
}


def _regions(bbox):
    x, y, w, h = bbox
    return [bbox, (x + 3, y + 1, w - 5, h - 2), (x - 9, y - 4, w // 2 + 11, h + 10),
            (x + w // 2 + 1, y + h // 3, w // 2 + 5, 9)]


@pytest.mark.parametrize('name', LEVEL_CASES)
def test_levels_equal_libczi_scaling_accessor(tmp_path, name):
    path = tmp_path / 'pyramid.czi'
    path.write_bytes(czi.write(LEVEL_CASES[name]))
    with vexlora.CziReader(path) as reader:
        for region in _regions(reader.bbox):
            for level in (1, 2, 3):
                expected = czi.scaled(path, region, 0.5 ** level)
                got = reader.read(region=region, level=level, bgr=True)
                assert got.shape[:2] == (region[3] >> level, region[2] >> level)
                numpy.testing.assert_array_equal(got, expected, err_msg=f'{region} {level}')
        # the level-0 read is the composed plane
        numpy.testing.assert_array_equal(reader.read(level=0), reader.read())


def test_levels_of_scenes_read_alone(tmp_path):
    data = czi.write(LEVEL_CASES['scenes'])
    path = tmp_path / 'scenes.czi'
    path.write_bytes(data)
    with vexlora.CziReader(data) as reader:
        assert reader.levels == {0: {0: 1, 1: 2}, 1: {0: 1}}
        for scene, bbox in reader.scenes.items():
            got = reader.read(scene=scene, level=1)
            numpy.testing.assert_array_equal(got, czi.scaled(path, bbox, 0.5))
        # the stored layer, not layer 0 resampled
        numpy.testing.assert_array_equal(reader.read(scene=0, level=1), _half(A))
        numpy.testing.assert_array_equal(reader.read(scene=1, level=1), B[::2, ::2])


def test_levels_of_a_file_without_scenes():
    with vexlora.CziReader(czi.write(LEVEL_CASES['layers before layer 0'])) as reader:
        assert reader.levels == {None: {0: 1, 1: 2, 2: 4}}
        numpy.testing.assert_array_equal(reader.read(level=2), _half(_half(A)) + 2)
        out = numpy.empty((16, 16), numpy.uint16)
        assert reader.read(level=1, out=out) is out
        assert reader.read(level=6).shape == (0, 0)
        for level, message in ((-1, 'level=-1 is not in the range'),
                               (32, 'level=32 is not in the range')):
            with pytest.raises(ValueError, match=message):
                reader.read(level=level)
        with pytest.raises(ValueError, match='out has shape'):
            reader.read(level=1, out=numpy.empty((16, 17), numpy.uint16))


def _jpeg(pixels):
    from PIL import Image

    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, format='JPEG', quality=95)
    return buffer.getvalue()


def test_attachments_as_libczi_lists_them(tmp_path):
    thumbnail = numpy.repeat(numpy.arange(0, 240, 10, dtype='u1')[None, :, None], 16, 0)
    thumbnail = numpy.repeat(thumbnail, 3, 2)
    label = _gray(7, 6, 8 * 3, 'u1').reshape(6, 8, 3)  # as stored: BGR
    embedded = czi.write([dict(pixels=label, x=5, y=5, m=0)])
    stamps = bytes(range(40))
    data = czi.write([dict(pixels=A, x=0, y=0)], attachments=[
        ('Thumbnail', 'JPG', _jpeg(thumbnail)), ('Label', 'CZI', embedded),
        ('TimeStamps', 'CZTIMS', stamps)])
    path = tmp_path / 'attached.czi'
    path.write_bytes(data)
    with vexlora.CziReader(path) as reader:
        listed = reader.attachments
        expected = czi.attachments(path)
        assert [(a['content_type'], a['name']) for a in listed] == [e[:2] for e in expected]
        assert [a['size'] for a in listed] == [len(e[2]) for e in expected]
        for a, (_, _, content) in zip(listed, expected):
            assert reader.read_attachment(a['name'], raw=True) == content
        got = reader.read_attachment('Thumbnail')
        assert got.shape == thumbnail.shape
        assert numpy.abs(got.astype(int) - thumbnail).max() <= 4
        numpy.testing.assert_array_equal(reader.read_attachment('Label'), label[..., ::-1])
        numpy.testing.assert_array_equal(reader.read_attachment(1, bgr=True), label)
        assert reader.read_attachment('TimeStamps') == stamps
        with pytest.raises(KeyError, match="no attachment named 'Prescan'"):
            reader.read_attachment('Prescan')
        with pytest.raises(IndexError, match='attachment 3 out of range'):
            reader.read_attachment(3)
    # an attachment claiming more data than the file holds
    at = data.index(b'ZISRAWATTACH')
    damaged = data[:at + 32] + (len(data)).to_bytes(8, 'little') + data[at + 40:]
    with vexlora.CziReader(damaged) as reader:
        with pytest.raises(ValueError, match=r"attachment 0 \('Thumbnail'\) at .* claims"):
            reader.attachments
    with vexlora.CziReader(czi.write([dict(pixels=A, x=0, y=0)])) as reader:
        assert reader.attachments == []


SCALING = ('<ImageDocument><Metadata><Scaling><Items>'
           '<Distance Id="X"><Value>1.25e-07</Value></Distance>'
           '<Distance Id="Y"><Value>2.5E-07</Value></Distance>'
           '<Distance Id="Z"><Value>1e-6</Value><DefaultUnitFormat>um</DefaultUnitFormat>'
           '</Distance></Items></Scaling><Information><Image><Dimensions><Channels>'
           '<Channel Id="Channel:0" Name="DAPI"/><Channel Id="Channel:1" Name="EGFP"/>'
           '<Channel Id="Channel:2"/></Channels></Dimensions></Image></Information>'
           '</Metadata></ImageDocument>')
BOMB = ('<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
        '<!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">]>'
        '<ImageDocument>&lol2;</ImageDocument>')

# (metadata XML, scaling, channel names or the ValueError's message)
METADATA_CASES = [
    (SCALING, {'X': 0.125, 'Y': 0.25, 'Z': 1.0}, ['DAPI', 'EGFP', 'Channel:2']),
    ('<ImageDocument/>', {}, []),
    (None, {}, []),
    (BOMB, 'document type declaration, which is refused', None),
    ('<ImageDocument><Metadata>', 'not well-formed', None),
    ('<ImageDocument><Metadata><Scaling><Items><Distance Id="X"><Value>wide</Value>'
     '</Distance></Items></Scaling></Metadata></ImageDocument>',
     "the X distance 'wide', which is not a number", []),
]


@pytest.mark.parametrize('xml, scaling, channels', METADATA_CASES)
def test_metadata_values(xml, scaling, channels):
    with vexlora.CziReader(czi.write([dict(pixels=A, x=0, y=0)], metadata=xml)) as reader:
        assert reader.metadata == xml
        if isinstance(scaling, str):
            with pytest.raises(ValueError, match=scaling):
                reader.scaling
        else:
            assert reader.scaling == pytest.approx(scaling, rel=1e-12)
        if isinstance(scaling, str) and channels is None:
            with pytest.raises(ValueError, match=scaling):
                reader.channel_names
        else:
            assert reader.channel_names == channels


def test_metadata_values_of_createczi_files():
    path = czi.create(bounds='C0:2', subblocksize='40x30', pixeltype='Gray8')
    with vexlora.CziReader(path) as reader:
        assert '<ImageDocument' in reader.metadata
        assert reader.scaling == {}  # CreateCZI writes no Scaling
        assert reader.channel_names == ['Channel #0', 'Channel #1']
