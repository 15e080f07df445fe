"""Independent HTJ2K references for the tests and benchmarks of _wavelet.

Wraps OpenJPH's command line tools (ojph_compress, ojph_expand) and
OpenJPEG's opj_decompress, and reads the image files they write: raw and
yuv sample files, PNM and the plain uncompressed TIFF files both write.
"""

import os
import shutil
import struct
import subprocess

import numpy

OJPH_COMPRESS = shutil.which('ojph_compress')
OJPH_EXPAND = shutil.which('ojph_expand')
OPJ_DECOMPRESS = shutil.which('opj_decompress')


def run(*args):
    """Run a tool; raise with its output when it fails."""
    result = subprocess.run(
        [str(a) for a in args], capture_output=True, timeout=120
    )
    if result.returncode != 0:
        raise RuntimeError(
            f'{args[0]} failed ({result.returncode}): '
            f'{result.stdout.decode(errors="replace")[-400:]}'
            f'{result.stderr.decode(errors="replace")[-400:]}'
        )
    return result


def sample_dtype(bits, signed):
    """The dtype _wavelet decodes to for a bit depth and signedness."""
    size = 1 if bits <= 8 else 2 if bits <= 16 else 4
    return numpy.dtype(f'{"i" if signed else "u"}{size}')


def write_pnm(path, image):
    """Write a uint8 or uint16 grey (2-D) or RGB (H, W, 3) image as PGM/PPM."""
    image = numpy.asarray(image)
    magic = b'P5' if image.ndim == 2 else b'P6'
    maxval = 255 if image.dtype.itemsize == 1 else 65535
    height, width = image.shape[:2]
    with open(path, 'wb') as fh:
        fh.write(b'%s\n%d %d\n%d\n' % (magic, width, height, maxval))
        fh.write(image.astype(image.dtype.newbyteorder('>')).tobytes())


def read_pnm(path):
    """Read a binary PGM or PPM file (8 or 16 bit)."""
    with open(path, 'rb') as fh:
        data = fh.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] == b'#':
            pos = data.index(b'\n', pos)
            continue
        end = pos
        while not data[end : end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    magic, width, height, maxval = fields[0], *map(int, fields[1:])
    dtype = numpy.dtype('>u1' if maxval < 256 else '>u2')
    samples = 3 if magic == b'P6' else 1
    shape = (height, width, samples) if samples > 1 else (height, width)
    count = height * width * samples
    return numpy.frombuffer(data, dtype, count, pos).reshape(shape).astype(dtype.newbyteorder('='))


def read_tiff(path):
    """Read the uncompressed, strip-organised TIFF files the tools write."""
    with open(path, 'rb') as fh:
        data = fh.read()
    order = {b'II': '<', b'MM': '>'}[data[:2]]
    (offset,) = struct.unpack(order + 'I', data[4:8])
    (count,) = struct.unpack(order + 'H', data[offset : offset + 2])
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8}
    formats = {1: 'B', 3: 'H', 4: 'I', 6: 'b', 8: 'h', 9: 'i'}
    tags = {}
    for i in range(count):
        entry = data[offset + 2 + 12 * i : offset + 14 + 12 * i]
        tag, typ, n = struct.unpack(order + 'HHI', entry[:8])
        size = sizes[typ] * n
        if size <= 4:
            raw = entry[8 : 8 + size]
        else:
            (pos,) = struct.unpack(order + 'I', entry[8:12])
            raw = data[pos : pos + size]
        if typ in formats:
            tags[tag] = struct.unpack(order + formats[typ] * n, raw)
    width, height = tags[256][0], tags[257][0]
    bits = tags[258][0]
    samples = tags.get(277, (1,))[0]
    assert tags.get(259, (1,))[0] == 1, 'compressed TIFF'
    assert tags.get(284, (1,))[0] == 1, 'planar TIFF'
    kind = {1: 'u', 2: 'i', 3: 'f'}[tags.get(339, (1,))[0]]
    dtype = numpy.dtype(f'{order}{kind}{bits // 8}')
    strips = b''.join(
        data[o : o + n] for o, n in zip(tags[273], tags[279], strict=True)
    )
    image = numpy.frombuffer(strips, dtype, height * width * samples)
    shape = (height, width, samples) if samples > 1 else (height, width)
    return image.reshape(shape).astype(dtype.newbyteorder('='))


def read_raw(path, shape, bits, signed):
    """Read ojph_expand's .raw output: one component, little endian, the
    fewest whole bytes per sample for the bit depth."""
    nbytes = (bits + 7) // 8
    data = numpy.fromfile(path, numpy.uint8).reshape(-1, nbytes)
    values = numpy.zeros(data.shape[0], numpy.uint64)
    for i in range(nbytes):
        values |= data[:, i].astype(numpy.uint64) << numpy.uint64(8 * i)
    dtype = sample_dtype(bits, signed)
    if signed:
        values = values.astype(numpy.int64)
        values[values >= 1 << (8 * nbytes - 1)] -= 1 << (8 * nbytes)
    return values.astype(dtype).reshape(shape)


def read_planes(path, shape, bits, signed, byteorder='<'):
    """Read planar samples (ojph_expand .yuv, opj_decompress .rawl/.raw):
    1 byte per sample up to 8 bits, else 2. `shape` is (samples, h, w)."""
    dtype = sample_dtype(bits, signed)
    filetype = numpy.dtype(f'{byteorder}{dtype.kind}{dtype.itemsize}')
    image = numpy.fromfile(path, filetype).astype(dtype)
    if signed and bits < 8 * dtype.itemsize:
        # opj_decompress writes signed samples of fewer bits masked to them
        image = image.astype(numpy.int64) & ((1 << bits) - 1)
        image[image >= 1 << (bits - 1)] -= 1 << bits
        image = image.astype(dtype)
    return image.reshape(shape)


def ojph_expand(codestream, workdir, skipres=None, resilient=False, name='x'):
    """Decode with ojph_expand; return (samples, height, width) planes.

    One component is read from a .raw file (any bit depth up to 32, signed
    or not), several from a .tif file (unsigned, up to 16 bits).
    """
    from vexlora._wavelet import htj2k_info

    info = htj2k_info(codestream, skipres=skipres)
    src = os.path.join(workdir, name + '.j2c')
    with open(src, 'wb') as fh:
        fh.write(codestream)
    shape = info['shape']
    bits = info['bitspersample']
    signed = info['dtype'].kind == 'i'
    samples = 1 if len(shape) == 2 else shape[0] if info['planar'] else shape[2]
    extra = []
    if skipres is not None:
        extra += ['-skip_res', ','.join(map(str, numpy.atleast_1d(skipres)))]
    if resilient:
        extra += ['-resilient', 'true']
    if samples == 1:
        dst = os.path.join(workdir, name + '.raw')
        run(OJPH_EXPAND, '-i', src, '-o', dst, *extra)
        image = read_raw(dst, shape, bits, signed)
        return image[numpy.newaxis]
    # unsigned only: the tool clips negative samples when writing TIFF
    dst = os.path.join(workdir, name + '.tif')
    run(OJPH_EXPAND, '-i', src, '-o', dst, *extra)
    image = read_tiff(dst)
    # the tool scales samples up to fill the TIFF's 8 or 16 bits
    image = image >> (8 * image.dtype.itemsize - bits)
    return numpy.moveaxis(image.astype(sample_dtype(bits, signed)), -1, 0)


def opj_decompress(codestream, workdir, name='x'):
    """Decode a codestream with OpenJPEG; return (samples, height, width)
    planes (OpenJPEG writes raw samples of up to 16 bits)."""
    from vexlora._wavelet import htj2k_info

    info = htj2k_info(codestream)
    shape = info['shape']
    bits = info['bitspersample']
    signed = info['dtype'].kind == 'i'
    if len(shape) == 2:
        planes = (1, *shape)
    elif info['planar']:
        planes = shape
    else:
        planes = (shape[2], shape[0], shape[1])
    src = os.path.join(workdir, name + '.j2c')
    dst = os.path.join(workdir, name + '.rawl')
    with open(src, 'wb') as fh:
        fh.write(codestream)
    run(OPJ_DECOMPRESS, '-quiet', '-i', src, '-o', dst)
    return read_planes(dst, planes, bits, signed)


def as_planes(image, planar):
    """An image in (samples, height, width) order."""
    if image.ndim == 2:
        return image[numpy.newaxis]
    return image if planar else numpy.moveaxis(image, -1, 0)


def natural_image(height, width, samples=1, dtype=numpy.uint8, bits=None, seed=0):
    """A smooth, noisy image that looks like a photograph to the coder."""
    rng = numpy.random.default_rng(seed)
    dtype = numpy.dtype(dtype)
    if bits is None:
        bits = 8 * dtype.itemsize
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float64)
    planes = []
    for k in range(samples):
        v = (
            numpy.sin(x / (9.0 + 3 * k) + k) * numpy.cos(y / (13.0 + k))
            + 0.5 * numpy.sin((x + y) / 31.0)
            + 0.05 * rng.standard_normal((height, width))
        )
        v = (v - v.min()) / (v.max() - v.min())
        planes.append(v)
    v = numpy.stack(planes, axis=-1) if samples > 1 else planes[0]
    if dtype.kind == 'f':
        return ((v - 0.5) * 1000).astype(dtype)
    top = (1 << bits) - 1
    v = numpy.round(v * top)
    if dtype.kind == 'i':
        v -= 1 << (bits - 1)
    return v.astype(numpy.int64).astype(dtype)


def random_image(shape, dtype, bits=None, seed=0):
    """Uniform random samples spanning `bits` bits of the dtype."""
    rng = numpy.random.default_rng(seed)
    dtype = numpy.dtype(dtype)
    if dtype.kind == 'f':
        return rng.standard_normal(shape).astype(dtype) * 1e3
    if bits is None:
        bits = 8 * dtype.itemsize
    if dtype.kind == 'i':
        lo, hi = -(1 << (bits - 1)), (1 << (bits - 1))
    else:
        lo, hi = 0, 1 << bits
    return rng.integers(lo, hi, size=shape, dtype=numpy.int64).astype(dtype)
