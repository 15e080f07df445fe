"""JPEG 2000 files: a bare codestream, or JP2/JPH boxes around one; HTJ2K only."""

import struct

import numpy

__all__ = ['is_jpeg2000', 'read', 'info']

JP2_SIGNATURE = b'\x00\x00\x00\x0cjP  \r\n\x87\n'
J2K_SOC_SIZ = b'\xff\x4f\xff\x51'


def is_jpeg2000(source):
    head = bytes(source.read(0, 12))
    return head.startswith(J2K_SOC_SIZ) or head == JP2_SIGNATURE


def read(data, dtype, out):
    """The image of a JPEG 2000 file's bytes."""
    from vexlora._wavelet import htj2k_decode
    codestream = _checked(data)
    if dtype is not None:
        facts = info(data)
        if numpy.dtype(dtype) != facts['dtype']:
            raise ValueError(f'dtype={numpy.dtype(dtype)} differs from the '
                             f'codestream\'s {facts["dtype"]}')
    return htj2k_decode(codestream, planar=False, out=out)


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
    return result


def codestream(data):
    """The codestream: the data itself or the contents of the jp2c box."""
    if bytes(data[:4]) == J2K_SOC_SIZ:
        return data
    pos, end = 0, len(data)
    while pos + 8 <= end:
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        header = 8
        if length == 1:
            if pos + 16 > end:
                break
            length = struct.unpack('>Q', data[pos + 8:pos + 16])[0]
            header = 16
        elif length == 0:
            length = end - pos
        if length < header or pos + length > end:
            raise ValueError(f'JPEG 2000 box {kind!r} at {pos} of length {length} '
                             f'runs past the end of the file ({end} bytes)')
        if kind == b'jp2c':
            return data[pos + header:pos + length]
        pos += length
    raise ValueError('JPEG 2000 file has no codestream box (jp2c)')


def _checked(data):
    from vexlora._wavelet import htj2k_check
    stream = codestream(data)
    if htj2k_check(stream) is False:
        raise ValueError('JPEG 2000 codestream is not HTJ2K (no CAP marker after SIZ); '
                         'only HTJ2K block coding is decoded')
    return stream
