"""JPEG 2000 files: a bare codestream, or JP2/JPH boxes around one.

HTJ2K codestreams (a CAP marker after SIZ) decode through OpenJPH
(vexlora._wavelet), classic (ISO 15444-1) codestreams through OpenJPEG (the j2k_ functions
of vexlora._engine)."""

import numpy

__all__ = ['is_jpeg2000', 'read', 'info']

JP2_SIGNATURE = b'\x00\x00\x00\x0cjP  \r\n\x87\n'
J2K_SOC_SIZ = b'\xff\x4f\xff\x51'


def is_jpeg2000(source):
    head = bytes(source.read(0, 12))
    return head.startswith(J2K_SOC_SIZ) or head == JP2_SIGNATURE


# How many decoded bytes one byte of codestream can give at most, unless the
# caller trusts the file. HTJ2K measured on constant 4096 x 4096 images
# (htj2k_encode, lossless and lossy): unsigned samples compress at most about
# 4600:1 (the level shift leaves every code-block some bits), signed and
# float32 zeros about 490000:1 (a codestream of 137 bytes: every code-block
# empty, one byte of packet header per resolution). A declared size beyond
# four times that, plus _SLACK, is no image the bytes can fill.
MAX_RATIO = 1 << 21
_SLACK = 1 << 20


def read(data, dtype, out, trusted=False, resilient=False, numthreads=None):
    """The image of a JPEG 2000 file's bytes."""
    codestream, ht = _checked(data)
    if dtype is not None or not trusted:
        facts = _facts(codestream, ht)
        if dtype is not None and numpy.dtype(dtype) != facts['dtype']:
            raise ValueError(f'dtype={numpy.dtype(dtype)} differs from the '
                             f'codestream\'s {facts["dtype"]}')
        nbytes = numpy.dtype(facts['dtype']).itemsize * _product(facts['shape'])
        if not trusted and nbytes > len(codestream) * MAX_RATIO + _SLACK:
            raise ValueError(f'image of {facts["shape"]} {facts["dtype"]} ({nbytes} bytes) '
                             f'cannot come from a codestream of {len(codestream)} bytes')
    if not ht:
        from vexlora._engine import j2k_decode
        # None is every core, as imread documents
        return j2k_decode(codestream, numthreads=0 if numthreads is None else numthreads,
                          resilient=resilient, out=out)
    from vexlora._wavelet import htj2k_decode
    return htj2k_decode(codestream, planar=False, resilient=resilient, numthreads=numthreads,
                        out=out)


def _product(shape):
    result = 1
    for n in shape:
        result *= int(n)
    return result


def _facts(codestream, ht):
    if ht:
        from vexlora._wavelet import htj2k_info
        return htj2k_info(codestream, planar=False)
    from vexlora._engine import j2k_info
    return j2k_info(codestream)


def info(data):
    """What iminfo tells of a JPEG 2000 file's bytes."""
    codestream, ht = _checked(data)
    facts = _facts(codestream, ht)
    samples = facts['shape'][2] if len(facts['shape']) == 3 else 1
    boxed = bytes(data[:12]) == JP2_SIGNATURE
    rgb = facts['rgb'] if ht else facts['mct']
    result = {
        'format': ('jph' if ht else 'jp2') if boxed else 'j2k',
        'shape': facts['shape'],
        'dtype': facts['dtype'],
        'compression': 'htj2k' if ht else 'jpeg2000',
        'photometric': 'rgb' if rgb or samples >= 3 else 'minisblack',
    }
    result.update((k, v) for k, v in facts.items() if k not in result and k != '_codec')
    result['decodable'] = True
    return result


def codestream(data):
    """The codestream: the data itself or the contents of the jp2c box (the
    boxes before it walked and checked by the engine, which names a damaged
    one)."""
    if bytes(data[:4]) == J2K_SOC_SIZ:
        return data
    from vexlora._engine import jp2_boxes
    boxes = jp2_boxes(data, until=b'jp2c')
    if boxes and boxes[-1][0] == b'jp2c':
        _, _, start, end = boxes[-1]
        return data[start:end]
    raise ValueError('JPEG 2000 file has no codestream box (jp2c)')


def _checked(data):
    """The codestream, and whether it is HTJ2K; JP2 header boxes that ask
    for more than the codestream's samples are refused."""
    stream = codestream(data)
    ht = _is_htj2k(stream)
    if not ht and bytes(data[:4]) != J2K_SOC_SIZ:
        _check_jp2_header(data)
    return stream, ht


def _is_htj2k(stream):
    """Whether the codestream carries a CAP marker right after SIZ."""
    head = bytes(stream[:6])
    if not head.startswith(J2K_SOC_SIZ) or len(head) < 6:
        raise ValueError('JPEG 2000 codestream does not begin with SOC and SIZ')
    end = 4 + int.from_bytes(head[4:6], 'big')
    return bytes(stream[end:end + 2]) == b'\xff\x50'


# Colour spaces (colr method 1) whose samples opj_decompress converts to RGB.
_CONVERTED_COLOURS = {12: 'CMYK', 18: 'sYCC', 24: 'e-sYCC'}


def _check_jp2_header(data):
    from vexlora._engine import jp2_boxes
    boxes = jp2_boxes(data, until=b'jp2c')
    header = [b for b in boxes if b[0] == b'jp2h']
    if not header:
        return
    _, _, start, end = header[0]
    for kind, _, first, last in jp2_boxes(data, start, end):
        payload = bytes(data[first:last])
        if kind == b'pclr':
            raise ValueError('JPEG 2000 file with a palette (pclr box) is not decoded')
        if kind == b'colr' and len(payload) >= 7 and payload[0] == 1:
            space = int.from_bytes(payload[3:7], 'big')
            if space in _CONVERTED_COLOURS:
                raise ValueError(f'JPEG 2000 file in the {_CONVERTED_COLOURS[space]} colour '
                                 'space (colr box) is not decoded')
        if kind == b'cdef' and len(payload) >= 2:
            count = int.from_bytes(payload[:2], 'big')
            entries = numpy.frombuffer(payload, '>u2', 3 * count, 2) if (
                len(payload) >= 2 + 6 * count) else None
            if entries is None:
                raise ValueError('JPEG 2000 channel definition box (cdef) is cut short')
            channel, association = entries[0::3], entries[2::3]
            moved = (association != 0) & (association != 65535) & (association != channel + 1)
            if moved.any():
                raise ValueError('JPEG 2000 channel definition box (cdef) reorders the '
                                 'channels, which is not decoded')
