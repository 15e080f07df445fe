"""The inputs of fuzz/htj2k_settings.cpp as htj2k_encode's arguments: the
same image and settings, through the Python API, then decoded (see the
target for the input's layout)."""

import numpy

from vexlora._wavelet import htj2k_decode, htj2k_encode

ORDERS = ['LRCP', 'RLCP', 'RPCL', 'PCRL', 'CPRL', 'XYZW', None, None]
PROFILES = ['IMF', 'BROADCAST', 'CINEMA', None]


def arguments(data):
    """(image, level, keywords), or None where the target returns early."""
    if len(data) < 16:
        return None
    h = data[:16]
    height, width = 1 + h[0] % 48, 1 + h[1] % 48
    samples = 1 + (h[2] & 3)
    planar = bool(h[2] & 4)
    itemsize = (1, 2, 4, 4)[h[2] >> 4 & 3]
    is_float = bool(h[2] & 0x80) and itemsize == 4
    signed = bool(h[2] & 0x40) or is_float
    bits = h[3] % 33 or 8 * itemsize
    if bits > 8 * itemsize or (is_float and bits != 32):
        return None
    kwargs = dict(bitspersample=bits, planar=planar)
    if h[4] % 34:
        kwargs['resolutions'] = h[4] % 34
    if h[5] | h[6]:
        kwargs['tile'] = (16 + h[5] % 33, 16 + h[6] % 33)
    if h[7]:
        kwargs['block_size'] = (1 << (h[7] & 15), 1 << (h[7] >> 4))
    if ORDERS[h[8] & 7]:
        kwargs['prog_order'] = ORDERS[h[8] & 7]
    if PROFILES[h[9] & 3]:
        kwargs['profile'] = PROFILES[h[9] & 3]
    kwargs['tlm'] = bool(h[10] & 1)
    if h[10] & 6:
        kwargs['tilepart'] = (h[10] >> 1) & 3
    level = None
    if h[11]:
        level = 1.0 + 99.0 * (h[11] - 1) / 254.0
    elif h[12]:
        level = h[12] / 256.0
    if h[13] & 1:
        kwargs['reversible'] = True
    if samples >= 3 and not planar and not is_float:
        kwargs['rgb'] = bool(h[2] & 8)
    kwargs['numthreads'] = 2 if h[13] & 2 else 1
    kind = 'f' if is_float else 'i' if signed else 'u'
    dtype = numpy.dtype(f'{kind}{itemsize}')
    count = height * width * samples
    source = bytes(data[16:]) or bytes(range(256))
    raw = (source * (count * itemsize // len(source) + 1))[:count * itemsize]
    image = numpy.frombuffer(raw, dtype).copy()
    if is_float:
        image[~numpy.isfinite(image) | (abs(image) > 1e30)] = 0.5
    elif bits < 8 * itemsize:
        mask = (1 << bits) - 1
        values = image.astype(numpy.int64) & mask
        if signed:
            values[values >= 1 << (bits - 1)] -= 1 << bits
        image = values.astype(dtype)
    # the bytes in the order the image lies in memory, planes first when planar
    shape = (samples, height, width) if planar else (height, width, samples)
    return image.reshape(shape), level, kwargs


def run(data):
    """Encodes as the target does and decodes the result."""
    found = arguments(data)
    if found is None:
        return
    image, level, kwargs = found
    htj2k_decode(htj2k_encode(image, level, **kwargs), planar=kwargs['planar'])
