"""JPEG 2000 files: a bare codestream, or JP2/JPH boxes around one; HTJ2K only."""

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
    from vexlora._wavelet import htj2k_decode
    codestream = _checked(data)
    if dtype is not None or not trusted:
        facts = info(data)
        if dtype is not None and numpy.dtype(dtype) != facts['dtype']:
            raise ValueError(f'dtype={numpy.dtype(dtype)} differs from the '
                             f'codestream\'s {facts["dtype"]}')
        nbytes = numpy.dtype(facts['dtype']).itemsize * _product(facts['shape'])
        if not trusted and nbytes > len(codestream) * MAX_RATIO + _SLACK:
            raise ValueError(f'image of {facts["shape"]} {facts["dtype"]} ({nbytes} bytes) '
                             f'cannot come from a codestream of {len(codestream)} bytes')
    return htj2k_decode(codestream, planar=False, resilient=resilient, numthreads=numthreads,
                        out=out)


def _product(shape):
    result = 1
    for n in shape:
        result *= int(n)
    return result


def info(data):
    """What iminfo tells of a JPEG 2000 file's bytes."""
    from vexlora._wavelet import htj2k_info
    codestream = _checked(data)
    facts = htj2k_info(codestream, planar=False)
    samples = facts['shape'][2] if len(facts['shape']) == 3 else 1
    result = {
        'format': 'jph' if bytes(data[:12]) == JP2_SIGNATURE else 'j2k',
        'shape': facts['shape'],
        'dtype': facts['dtype'],
        'compression': 'htj2k',
        'photometric': 'rgb' if facts['rgb'] or samples >= 3 else 'minisblack',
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
    from vexlora._wavelet import htj2k_check
    stream = codestream(data)
    if htj2k_check(stream) is False:
        raise ValueError('JPEG 2000 codestream is not HTJ2K (no CAP marker after SIZ); '
                         'only HTJ2K block coding is decoded')
    return stream
