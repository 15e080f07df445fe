"""ctypes access to the PixarLog C library and to libtiff's PixarLog codec.

The C helper sources beside this file are compiled once per session by the
compile_c fixture; libtiff (the reference) is reached through
the pixarlog.c beside this file, which writes and reads PixarLog TIFFs.
"""

import ctypes
import os
import pathlib

import numpy
import pytest

from .build import ROOT

HERE = pathlib.Path(__file__).resolve().parent

DTYPE_DATAFMT = {numpy.dtype(numpy.uint8): 0, numpy.dtype(numpy.uint16): 4,
                 numpy.dtype(numpy.float32): 5}

_ssize = ctypes.c_ssize_t


def build_library(compiler):
    """The PixarLog library alone, its tables visible (for table checks)."""
    sources = sorted((ROOT / 'vexlora' / 'pixarlog').glob('*.c'))
    lib = compiler.library('pixarlog', sources, include=[ROOT / 'vexlora' / 'pixarlog'],
                           libs=['-lz', '-ldeflate', '-lm'])
    lib.pixarlog_init()
    return lib


def build_tiff_helper(compiler):
    return LibTiff(compiler.library('pixarlog_tiff_helper', [HERE / 'pixarlog.c'],
                                    libs=['-ltiff']))


class PixarlogC:
    """The exported C functions, on buffers given as NumPy arrays or bytes."""

    def __init__(self, lib):
        self.lib = lib
        args = [ctypes.c_void_p, _ssize, ctypes.c_void_p, _ssize, _ssize, _ssize,
                ctypes.c_int]
        for name in ('pixarlog_decode_raw', 'pixarlog_encode_raw', 'pixarlog_decode'):
            func = getattr(lib, name)
            func.argtypes = args + [ctypes.c_int]
            func.restype = _ssize
        lib.pixarlog_encode.argtypes = args + [ctypes.c_int, ctypes.c_int]
        lib.pixarlog_encode.restype = _ssize
        lib.pixarlog_init.restype = None
        lib.pixarlog_init()

    @staticmethod
    def _pointer(buf):
        if buf is None:
            return None
        if isinstance(buf, bytes):
            return ctypes.cast(ctypes.c_char_p(buf), ctypes.c_void_p)
        return buf.ctypes.data

    def call(self, name, src, srcsize, dst, dstsize, *args):
        """Call one function; `srcsize`/`dstsize` None mean the buffers' sizes."""
        if srcsize is None:
            srcsize = len(src) if isinstance(src, bytes) else src.nbytes
        if dstsize is None:
            dstsize = dst.nbytes
        return getattr(self.lib, name)(self._pointer(src), srcsize, self._pointer(dst),
                                       dstsize, *args)

    def encode(self, data, width, stride, datafmt, level=-1, byteswap=0, deflate=True,
               dstsize=None):
        data = numpy.ascontiguousarray(data)
        if dstsize is None:
            dstsize = data.size * 2 + data.size // 100 + 1024
        dst = numpy.zeros(dstsize, numpy.uint8)
        if deflate:
            ret = self.call('pixarlog_encode', data, None, dst, None, width, stride, datafmt,
                            level, byteswap)
        else:
            ret = self.call('pixarlog_encode_raw', data, None, dst, None, width, stride,
                            datafmt, byteswap)
        return ret, (dst[:ret].tobytes() if ret >= 0 else None)

    def decode(self, data, shape, dtype, datafmt=None, byteswap=0, deflate=True):
        """Decode into a zeroed array of shape and dtype; returns (code, array)."""
        if datafmt is None:
            datafmt = DTYPE_DATAFMT[numpy.dtype(dtype)]
        out = numpy.zeros(shape, dtype)
        width = shape[1]
        stride = shape[2] if len(shape) == 3 else 1
        src = numpy.frombuffer(data, numpy.uint8) if len(data) else numpy.zeros(1, numpy.uint8)
        name = 'pixarlog_decode' if deflate else 'pixarlog_decode_raw'
        ret = self.call(name, src, len(data), out, None, width, stride, datafmt, byteswap)
        return ret, out


class LibTiff:
    """libtiff's PixarLog codec through pixarlog.c."""

    def __init__(self, lib):
        self.lib = lib
        lib.plt_write.restype = ctypes.c_double
        lib.plt_write.argtypes = [ctypes.c_char_p] + [ctypes.c_int] * 9 + [ctypes.c_void_p]
        lib.plt_write_raw.argtypes = ([ctypes.c_char_p] + [ctypes.c_int] * 8
                                      + [ctypes.c_void_p, ctypes.c_void_p])
        lib.plt_strips.argtypes = [ctypes.c_char_p]
        lib.plt_read_raw_strip.restype = ctypes.c_int64
        lib.plt_read_raw_strip.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                           ctypes.c_int64]
        lib.plt_read_strips.restype = ctypes.c_double
        lib.plt_read_strips.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                        ctypes.c_int, ctypes.c_void_p, ctypes.c_int64]

    @property
    def version(self):
        """libtiff's version as a tuple of ints."""
        self.lib.TIFFGetVersion.restype = ctypes.c_char_p
        text = self.lib.TIFFGetVersion().decode()
        return tuple(int(n) for n in text.split('Version ')[1].split()[0].split('.'))

    def require_differencing(self, samples):
        """Skips a comparison that libtiff before 4.7.2 gets wrong: it undid
        the horizontal differencing wrongly unless there were 3 or 4 samples
        per pixel (libtiff issue 789)."""
        if samples not in (3, 4) and self.version < (4, 7, 2):
            version = '.'.join(map(str, self.version))
            pytest.skip(f'libtiff {version} undoes PixarLog differencing wrongly for '
                        f'{samples} samples per pixel (fixed in 4.7.2)')

    @staticmethod
    def _geometry(image):
        height, width = image.shape[:2]
        samples = image.shape[2] if image.ndim == 3 else 1
        return height, width, samples, image.itemsize * 8, int(image.dtype.kind == 'f')

    def write(self, path, image, rowsperstrip, bigendian=False, level=-1):
        """Encode image with libtiff; returns the seconds spent encoding."""
        image = numpy.ascontiguousarray(image)
        height, width, samples, bps, isfloat = self._geometry(image)
        seconds = self.lib.plt_write(os.fsencode(path), width, height, samples, bps, isfloat,
                                     rowsperstrip, int(bigendian),
                                     DTYPE_DATAFMT[image.dtype], level, image.ctypes.data)
        assert seconds >= 0, 'libtiff failed to write'
        return seconds

    def write_raw(self, path, shape, dtype, rowsperstrip, strips, bigendian=False):
        """Write already encoded strips into a TIFF of that image shape."""
        dtype = numpy.dtype(dtype)
        samples = shape[2] if len(shape) == 3 else 1
        buffers = [ctypes.create_string_buffer(s, len(s)) for s in strips]
        pointers = (ctypes.c_void_p * len(strips))(*[ctypes.addressof(b) for b in buffers])
        sizes = (ctypes.c_int64 * len(strips))(*[len(s) for s in strips])
        ret = self.lib.plt_write_raw(os.fsencode(path), shape[1], shape[0], samples,
                                     dtype.itemsize * 8, int(dtype.kind == 'f'),
                                     rowsperstrip, int(bigendian), len(strips), pointers, sizes)
        assert ret == 0, 'libtiff failed to write raw strips'

    def raw_strips(self, path):
        """The compressed bytes of every strip."""
        result = []
        for i in range(self.lib.plt_strips(os.fsencode(path))):
            size = 1 << 16
            while True:
                buf = ctypes.create_string_buffer(size)
                n = self.lib.plt_read_raw_strip(os.fsencode(path), i, buf, size)
                assert n >= 0
                if n < size:
                    break
                size *= 4
            result.append(buf.raw[:n])
        return result

    def read(self, path, shape, dtype, rowsperstrip, datafmt=None, samplebytes=None):
        """Decode every strip with libtiff into one array; returns (array, seconds)."""
        if datafmt is None:
            datafmt = DTYPE_DATAFMT[numpy.dtype(dtype)]
        out = numpy.zeros(shape, dtype)
        rowbytes = out.nbytes // shape[0]
        nstrips = -(-shape[0] // rowsperstrip)
        # a whole number of strips of room, so the last one never overruns
        buf = numpy.zeros(nstrips * rowsperstrip * rowbytes, numpy.uint8)
        seconds = self.lib.plt_read_strips(os.fsencode(path), 0, nstrips, datafmt,
                                           buf.ctypes.data, rowsperstrip * rowbytes)
        assert seconds >= 0, 'libtiff failed to decode'
        out.reshape(-1).view(numpy.uint8)[:] = buf[:out.nbytes]
        return out, seconds
