"""libtiff as the reference for imread: tests/support/tiff.c writes pages of
any layout with libtiff's encoders and decodes them with its decoders."""

import ctypes
import functools
import os
import pathlib
import struct

import numpy

from .build import c_compiler

HERE = pathlib.Path(__file__).resolve().parent

PIXARLOG_DATAFMT = {numpy.dtype(numpy.uint8): 0, numpy.dtype(numpy.uint16): 4,
                    numpy.dtype(numpy.float32): 5}


@functools.cache
def libtiff():
    return LibTiff(c_compiler().library('tiff_helper', [HERE / 'tiff.c'],
                                        libs=['-ltiff']))


def version():
    """The version of the libtiff the tests run against, as a tuple."""
    lib = libtiff().lib
    lib.TIFFGetVersion.restype = ctypes.c_char_p
    text = lib.TIFFGetVersion().decode().split('Version ')[1].split()[0]
    return tuple(map(int, text.split('.')))


class LibTiff:
    def __init__(self, lib):
        self.lib = lib
        lib.th_write.argtypes = ([ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p,
                                  ctypes.c_uint32, ctypes.c_uint32] + [ctypes.c_int] * 7
                                 + [ctypes.c_uint32] * 3 + [ctypes.c_int] * 3)
        lib.th_read.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                                ctypes.c_int64, ctypes.c_int]
        lib.th_read.restype = ctypes.c_double
        lib.th_read_all.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                    ctypes.c_int64]
        lib.th_read_all.restype = ctypes.c_double
        lib.th_write_segments.argtypes = (
            [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p]
            + [ctypes.c_int, ctypes.c_uint32, ctypes.c_uint32] + [ctypes.c_int] * 6
            + [ctypes.c_uint32] * 3 + [ctypes.c_int] * 2 + [ctypes.c_void_p] * 2 + [ctypes.c_int])
        lib.th_read_rgba.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                     ctypes.c_int64]
        lib.th_read_segments.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                         ctypes.c_int64, ctypes.c_void_p, ctypes.c_int,
                                         ctypes.c_int]
        lib.th_quiet()

    def write(self, path, image, *, mode='w', compression=1, predictor=1, rowsperstrip=None,
              tile=None, planar=False, photometric=None, fillorder=1, faxoptions=0,
              pixarlogfmt=-1, bilevel=False, bits=None, sampleformat=None):
        """Write one page; bilevel images are 0/1 sample values. `bits`:
        samples of that many bits (image holds their values, as integers;
        24-bit floats as their bit patterns), packed as libtiff takes
        them; `sampleformat` overrides the one of the image's dtype."""
        image = numpy.asarray(image)
        height, width = image.shape[:2]
        samples = 1 if image.ndim == 2 else image.shape[2]
        if bits is not None:
            planes = numpy.moveaxis(image, -1, 0) if planar and samples > 1 else image[None]
            data = pack(planes.reshape(len(planes), height, -1), bits)
            bps = bits
            sampleformat = sampleformat or {'u': 1, 'i': 2}[image.dtype.kind]
        elif bilevel:
            data = numpy.packbits(image.astype(numpy.uint8), axis=1)
            bps, sampleformat = 1, 1
        else:
            data = numpy.moveaxis(image, -1, 0) if planar and samples > 1 else image
            bps = image.itemsize * 8
            sampleformat = sampleformat or {'u': 1, 'i': 2, 'f': 3, 'c': 6}[image.dtype.kind]
        # a copy: libtiff swaps the bytes of the caller's buffer in place
        # when it writes 16-bit or wider samples into a big-endian file
        data = numpy.array(data, order='C', copy=True)
        if photometric is None:
            photometric = 2 if samples >= 3 else (0 if bilevel else 1)
        tw, tl = tile or (0, 0)
        ret = self.lib.th_write(
            os.fsencode(path), mode.encode(), data.ctypes.data, width, height, samples, bps,
            sampleformat, photometric, 2 if planar else 1, compression, predictor,
            rowsperstrip or height, tw, tl, fillorder, faxoptions, pixarlogfmt)
        assert ret == 0, 'libtiff failed to write'

    def write_segments(self, path, segments, width, height, *, samples=3, bits=8,
                       photometric=6, planar=False, compression=1, predictor=1,
                       rowsperstrip=None, tile=None, subsampling=None, coefficients=None,
                       reference=None, jpegrgb=False, mode='w'):
        """Write one page from its strips or tiles (`segments`, a list of
        arrays each as TIFFWriteEncodedStrip or TIFFWriteEncodedTile takes
        it); `subsampling` (h, v), `coefficients` and `reference` set
        YCbCrSubsampling, YCbCrCoefficients and ReferenceBlackWhite."""
        data = numpy.concatenate([numpy.ascontiguousarray(s).view(numpy.uint8).ravel()
                                  for s in segments])
        sizes = numpy.array([numpy.asarray(s).nbytes for s in segments], numpy.int64)
        floats = [None if v is None else numpy.asarray(v, numpy.float32)
                  for v in (coefficients, reference)]
        tw, tl = tile or (0, 0)
        h, v = subsampling or (0, 0)
        ret = self.lib.th_write_segments(
            os.fsencode(path), mode.encode(), data.ctypes.data, sizes.ctypes.data, len(sizes),
            width, height, samples, bits, photometric, 2 if planar else 1, compression,
            predictor, rowsperstrip or height, tw, tl, h, v,
            *(None if f is None else f.ctypes.data for f in floats), int(jpegrgb))
        assert ret == 0, 'libtiff failed to write'

    def read_rgba(self, path, shape, *, page=0):
        """The RGB of a page as libtiff's TIFFReadRGBAImage gives it (top
        row first), or None when libtiff refuses the page."""
        rgb = numpy.zeros(tuple(shape[:2]) + (3,), numpy.uint8)
        if self.lib.th_read_rgba(os.fsencode(path), page, rgb.ctypes.data, rgb.nbytes) != 0:
            return None
        return rgb

    def read_segments(self, path, size, *, page=0, jpegraw=False):
        """The bytes of every strip or tile of a page as libtiff's
        TIFFReadEncodedStrip or TIFFReadEncodedTile gives them (at most
        `size` bytes in all; JPEG coded YCbCr as stored with `jpegraw`):
        a list of uint8 arrays."""
        buf = numpy.zeros(size, numpy.uint8)
        sizes = numpy.zeros(4096, numpy.int64)
        n = self.lib.th_read_segments(os.fsencode(path), page, buf.ctypes.data, size,
                                      sizes.ctypes.data, len(sizes), int(jpegraw))
        assert n >= 0, 'libtiff failed to read'
        ends = numpy.cumsum(sizes[:n])
        return [buf[end - s:end] for s, end in zip(sizes[:n], ends)]

    def read(self, path, shape, dtype, *, page=0, planar=False, bilevel=False,
             pixarlogfmt=-1, bits=None, jpegraw=False):
        """Decode a page with libtiff into an array like imread's (JPEG
        coded YCbCr as RGB, or as stored with `jpegraw`). `bits`:
        libtiff's bytes of samples of that many bits, per plane (1, or
        the samples when planar), row and byte (unpack() reads them)."""
        dtype = numpy.dtype(dtype)
        height, width = shape[:2]
        samples = 1 if len(shape) == 2 else shape[2]
        if bits is not None:
            planes = samples if planar else 1
            rowbytes = (width * (samples // planes) * bits + 7) // 8
            buf = numpy.zeros((planes, height, rowbytes), numpy.uint8)
        elif bilevel:
            rowbytes = (width + 7) // 8
            buf = numpy.zeros((height, rowbytes), numpy.uint8)
        elif planar and samples > 1:
            buf = numpy.zeros((samples, height, width), dtype)
        else:
            buf = numpy.zeros(shape, dtype)
        seconds = self.lib.th_read(os.fsencode(path), page, pixarlogfmt, buf.ctypes.data,
                                   buf.nbytes, int(jpegraw))
        assert seconds >= 0, 'libtiff failed to read'
        if bits is not None:
            return buf
        if bilevel:
            return numpy.unpackbits(buf, axis=1, count=width)
        if planar and samples > 1:
            return numpy.moveaxis(buf, 0, -1)
        return buf


def pack(planes, bits):
    """Rows of sample values (planes, rows, n) packed as libtiff stores
    samples of `bits` bits: most significant bit first, each row padded to a
    byte; 16-, 24- and 32-bit ones in 2, 3 or 4 bytes of the host's order
    (libtiff swaps them for a file of the other order)."""
    values = numpy.asarray(planes).astype(numpy.int64).astype(numpy.uint64)
    if bits in (16, 24, 32):
        size = bits // 8
        host = numpy.ascontiguousarray(values, '=u4').view(numpy.uint8).reshape(values.shape + (4,))
        items = host[..., :size] if numpy.little_endian else host[..., 4 - size:]
        return numpy.ascontiguousarray(items).reshape(values.shape[:2] + (-1,))
    shifts = numpy.arange(bits - 1, -1, -1, dtype=numpy.uint64)
    bitarray = ((values[..., None] >> shifts) & numpy.uint64(1)).astype(numpy.uint8)
    return numpy.packbits(bitarray.reshape(values.shape[:2] + (-1,)), axis=-1)


def unpack(raw, shape, bits, kind, planar=False):
    """The samples of libtiff's bytes `raw` (read(..., bits=bits)) as the
    values of an array of `shape`: integers ('u', 'i': sign-extended),
    or 24-bit floats ('f') as float32."""
    planes, rows, _ = raw.shape
    n = shape[1] * (1 if planar else (shape[2] if len(shape) == 3 else 1))
    if bits in (16, 24, 32):
        size = bits // 8
        items = numpy.ascontiguousarray(raw[..., :size * n]).reshape(planes, rows, n, size)
        order = range(size) if numpy.little_endian else range(size - 1, -1, -1)
        values = sum(items[..., i].astype(numpy.uint64) << numpy.uint64(8 * k)
                     for k, i in enumerate(order))
    else:
        bitarray = numpy.unpackbits(raw, axis=-1)[..., :n * bits]
        weights = numpy.uint64(1) << numpy.arange(bits - 1, -1, -1, dtype=numpy.uint64)
        values = (bitarray.reshape(planes, rows, n, bits).astype(numpy.uint64)
                  * weights).sum(axis=-1)
    values = values.astype(numpy.int64)
    if kind == 'i':
        values = numpy.where(values >= 1 << (bits - 1), values - (1 << bits), values)
    if kind == 'f':
        sign = numpy.where(values >> 23 & 1, -1.0, 1.0)
        exponent = (values >> 16 & 0x7f).astype(numpy.float64)
        fraction = (values & 0xffff) / 65536.0
        with numpy.errstate(invalid='ignore'):
            magnitude = numpy.where(exponent == 0, fraction * 2.0**-62,
                                    (1 + fraction) * 2.0**(exponent - 63))
            magnitude = numpy.where(exponent == 127,
                                    numpy.where(fraction == 0, numpy.inf, numpy.nan), magnitude)
        values = sign * magnitude
    if planar:
        return numpy.moveaxis(values, 0, -1).reshape(shape)
    return values.reshape(shape)


def tiny_tiff(pages):
    """A little-endian classic TIFF of uncompressed pages, each (image,
    tags, subifds): `tags` {tag: (field type, values)} added to (or
    replacing) the page's own, ASCII values as text, RATIONAL values as
    (numerator, denominator) pairs; `subifds` a list of (image, tags)
    written as the page's SubIFDs."""
    buf = bytearray(b'II*\0\0\0\0\0')

    def directory(image, tags, subifds=()):
        samples = 1 if image.ndim == 2 else image.shape[2]
        offset = len(buf)
        buf.extend(numpy.ascontiguousarray(image, image.dtype.newbyteorder('<')).tobytes())
        entries = {
            256: (4, [image.shape[1]]), 257: (4, [image.shape[0]]),
            258: (3, [8 * image.itemsize] * samples), 259: (3, [1]),
            262: (3, [2 if samples >= 3 else 1]), 273: (4, [offset]), 277: (3, [samples]),
            278: (4, [image.shape[0]]), 279: (4, [image.nbytes]),
            339: (3, [{'u': 1, 'i': 2, 'f': 3}[image.dtype.kind]] * samples),
        }
        if subifds:
            entries[330] = (13, list(subifds))
        entries.update(tags)
        packed = []
        for tag in sorted(entries):
            kind, values = entries[tag]
            if kind == 2:
                data, count = values.encode() + b'\0', len(values) + 1
            elif kind == 5:
                data = struct.pack(f'<{2 * len(values)}I', *numpy.ravel(values))
                count = len(values)
            else:
                data = struct.pack(f'<{len(values)}' + {3: 'H', 4: 'I', 13: 'I'}[kind], *values)
                count = len(values)
            if len(data) > 4:
                buf.extend(b'\0' * (len(buf) % 2))
                at = len(buf)
                buf.extend(data)
                data = struct.pack('<I', at)
            packed.append(struct.pack('<HHI', tag, kind, count) + data.ljust(4, b'\0'))
        buf.extend(b'\0' * (len(buf) % 2))
        start = len(buf)
        buf.extend(struct.pack('<H', len(packed)) + b''.join(packed) + b'\0\0\0\0')
        return start, len(buf) - 4

    link = 4
    for image, tags, subifds in pages:
        subs = [directory(*sub)[0] for sub in subifds]
        start, nxt = directory(image, tags, subs)
        buf[link:link + 4] = struct.pack('<I', start)
        link = nxt
    return bytes(buf)
