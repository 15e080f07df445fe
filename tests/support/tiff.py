"""libtiff as the reference for imread: tests/support/tiff.c writes pages of
any layout with libtiff's encoders and decodes them with its decoders."""

import ctypes
import functools
import os
import pathlib

import numpy

from .build import c_compiler

HERE = pathlib.Path(__file__).resolve().parent

PIXARLOG_DATAFMT = {numpy.dtype(numpy.uint8): 0, numpy.dtype(numpy.uint16): 4,
                    numpy.dtype(numpy.float32): 5}


@functools.cache
def libtiff():
    return LibTiff(c_compiler().library('tiff_helper', [HERE / 'tiff.c'],
                                        libs=['-ltiff']))


class LibTiff:
    def __init__(self, lib):
        self.lib = lib
        lib.th_write.argtypes = ([ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p,
                                  ctypes.c_uint32, ctypes.c_uint32] + [ctypes.c_int] * 7
                                 + [ctypes.c_uint32] * 3 + [ctypes.c_int] * 3)
        lib.th_read.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                                ctypes.c_int64]
        lib.th_read.restype = ctypes.c_double
        lib.th_read_all.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                    ctypes.c_int64]
        lib.th_read_all.restype = ctypes.c_double
        lib.th_quiet()

    def write(self, path, image, *, mode='w', compression=1, predictor=1, rowsperstrip=None,
              tile=None, planar=False, photometric=None, fillorder=1, faxoptions=0,
              pixarlogfmt=-1, bilevel=False):
        """Write one page; bilevel images are 0/1 sample values."""
        image = numpy.asarray(image)
        height, width = image.shape[:2]
        samples = 1 if image.ndim == 2 else image.shape[2]
        if bilevel:
            data = numpy.packbits(image.astype(numpy.uint8), axis=1)
            bps, sampleformat = 1, 1
        else:
            data = numpy.moveaxis(image, -1, 0) if planar and samples > 1 else image
            bps = image.itemsize * 8
            sampleformat = {'u': 1, 'i': 2, 'f': 3}[image.dtype.kind]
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

    def read(self, path, shape, dtype, *, page=0, planar=False, bilevel=False,
             pixarlogfmt=-1):
        """Decode a page with libtiff into an array like imread's."""
        dtype = numpy.dtype(dtype)
        height, width = shape[:2]
        samples = 1 if len(shape) == 2 else shape[2]
        if bilevel:
            rowbytes = (width + 7) // 8
            buf = numpy.zeros((height, rowbytes), numpy.uint8)
        elif planar and samples > 1:
            buf = numpy.zeros((samples, height, width), dtype)
        else:
            buf = numpy.zeros(shape, dtype)
        seconds = self.lib.th_read(os.fsencode(path), page, pixarlogfmt, buf.ctypes.data,
                                   buf.nbytes)
        assert seconds >= 0, 'libtiff failed to read'
        if bilevel:
            return numpy.unpackbits(buf, axis=1, count=width)
        if planar and samples > 1:
            return numpy.moveaxis(buf, 0, -1)
        return buf
