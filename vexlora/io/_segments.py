"""A stand-in for the segment decoder of the C++ read engine, in Python:
the same function, arguments and errors, decoding the segments one after
another on the calling thread. It goes when the engine's
`decode_segments` is in the build; `tiff.py` imports it by that one name.

Deflate and Zstandard data go to libdeflate (or zlib) and libzstd through
ctypes, fax and PixarLog data to the package's codec modules; the
predictors are undone with NumPy.
"""

import ctypes
import ctypes.util
import os
import threading
import zlib

import numpy

from vexlora.io.sources import shrunk

__all__ = ['decode_segments']

_CODECS = ('none', 'ccittrle', 'ccittfax3', 'ccittfax4', 'deflate', 'zstd', 'pixarlog')
_FAX = ('ccittrle', 'ccittfax3', 'ccittfax4')
_NATIVE = '<' if numpy.little_endian else '>'
_REVERSED_BITS = numpy.array([int(f'{i:08b}'[::-1], 2) for i in range(256)], numpy.uint8)


def decode_segments(source, segments, out, /, *, codec, bitspersample, byteorder='<',
                    predictor=1, fillorder=1, t4options=0, planar=False, numthreads=None,
                    where='in segment {}'):
    """Decode the segments of `source` (bytes, or the descriptor of a regular
    file) into their places in `out`; see the engine's documentation."""
    from vexlora._shared import _default_threads
    _default_threads(numthreads)  # checked as the engine checks it; one thread here
    segments = numpy.asarray(segments)
    if segments.dtype != numpy.int64 or segments.ndim != 2 or segments.shape[1] != 7:
        raise ValueError(f'segments must be an int64 array of shape (n, 7), not '
                         f'{segments.dtype} {segments.shape}')
    if codec not in _CODECS:
        raise ValueError(f'codec={codec!r} is not supported')
    if not isinstance(out, numpy.ndarray) or not out.flags.c_contiguous \
            or not out.flags.writeable or out.ndim not in (2, 3):
        raise ValueError('out must be a writable C-contiguous array of 2 or 3 dimensions')
    decoder = _Decoder(codec, bitspersample, byteorder, predictor, fillorder, t4options,
                       planar, out)
    if isinstance(source, int):
        read = _file_reader(source)
    else:
        view = memoryview(source).cast('B')
        read = lambda offset, length: view[offset:offset + length]  # noqa: E731
    for index, (offset, length, plane, row, col, rows, cols) in enumerate(segments.tolist()):
        region = out[row:row + rows, col:col + cols]
        if planar:
            region = region[..., plane]
        if not length:
            region[...] = 0  # a missing segment reads as zero, whatever `out` held
            continue
        chunk = read(offset, length)
        try:
            decoder.decode(chunk, rows, cols, region)
        except (ValueError, RuntimeError) as exc:
            exc.add_note(where.format(index))
            raise


def _file_reader(fd):
    size = os.fstat(fd).st_size

    def read(offset, length):
        data = os.pread(fd, length, offset)
        if len(data) != length:
            raise shrunk(offset + len(data), size)
        return data
    return read


class _Decoder:
    """Decodes one segment of rows x cols pixels into its region of out."""

    def __init__(self, codec, bitspersample, byteorder, predictor, fillorder, t4options,
                 planar, out):
        self.codec = codec
        self.bps = bitspersample
        self.order = byteorder
        self.predictor = predictor
        self.fillorder = fillorder
        self.t4options = t4options
        self.dtype = out.dtype
        self.samples = 1 if planar or out.ndim == 2 else out.shape[2]
        self.function = None
        if codec in _FAX:
            from vexlora import _faxbits
            self.function = getattr(_faxbits, f'{codec}_decode')
        elif codec == 'pixarlog':
            from vexlora._filmcurve import pixarlog_decode
            self.function = pixarlog_decode

    def block(self, rows, cols, region):
        """Where a segment decodes to: its region of out when that is all of
        it and contiguous, else a buffer of its own, cropped into the region."""
        shape = (rows, cols) + region.shape[2:]
        if region.shape == shape and region.flags.c_contiguous:
            return region
        return numpy.empty(shape, self.dtype)

    def decode(self, chunk, rows, cols, region):
        target = self.block(rows, cols, region)
        codec = self.codec
        if codec in _FAX:
            if target is not region:
                target[...] = 0
            # the fax decoders read FillOrder 2 data as it is, without a reversed copy
            if codec == 'ccittfax3':
                self.function(chunk, rows, cols, t4options=self.t4options, out=target,
                              fillorder=self.fillorder)
            else:
                self.function(chunk, rows, cols, out=target, fillorder=self.fillorder)
            _crop_into(target, region)
            return
        if self.fillorder == 2:
            chunk = _REVERSED_BITS[numpy.frombuffer(chunk, numpy.uint8)]
        if codec == 'pixarlog':
            self.function(chunk, shape=target.shape, dtype=self.dtype, byteorder=self.order,
                          out=target)
            _crop_into(target, region)
            return
        bilevel = self.bps == 1
        rowbytes = (cols + 7) // 8 if bilevel else cols * self.samples * (self.bps // 8)
        needed = rows * rowbytes
        if not bilevel and self.predictor != 3:
            raw = target.reshape(-1).view(numpy.uint8)
        else:
            raw = numpy.empty(needed, numpy.uint8)
        if codec == 'none':
            if len(chunk) < needed:
                raise ValueError(f'{len(chunk)} bytes of uncompressed data, {needed} needed')
            raw[:] = numpy.frombuffer(chunk, numpy.uint8, needed)
        else:
            written = (_inflate_into if codec == 'deflate' else _unzstd_into)(chunk, raw)
            if written < needed:
                raw[written:] = 0  # a short stream: the rest of the segment is zero
        if bilevel:
            packed = raw.reshape(rows, rowbytes)
            _crop_into(numpy.unpackbits(packed, axis=1, count=cols), region)
            return
        if self.predictor == 3:
            _undo_float_predictor(raw, rows, cols, self.samples, self.bps // 8, target)
        else:
            if self.order != _NATIVE:
                target.byteswap(inplace=True)
            if self.predictor == 2:
                values = target.view(f'u{target.dtype.itemsize}').reshape(rows, cols, -1)
                numpy.cumsum(values, axis=1, dtype=values.dtype, out=values)
        _crop_into(target, region)


def _crop_into(target, region):
    if target is not region:
        rows, cols = region.shape[:2]
        region[...] = target[:rows, :cols]


def _undo_float_predictor(raw, rows, cols, samples, itemsize, target):
    """Undo TIFF's floating-point predictor: byte differences with a stride of
    the samples per pixel, over rows whose bytes are grouped by significance
    (most significant first)."""
    data = raw.reshape(rows, cols, samples * itemsize)
    data = data.reshape(rows, cols * itemsize, samples)
    numpy.cumsum(data, axis=1, dtype=numpy.uint8, out=data)
    planes = data.reshape(rows, itemsize, cols * samples)
    values = numpy.ascontiguousarray(planes.transpose(0, 2, 1)).view(f'>f{itemsize}')
    target.reshape(rows, cols * samples)[...] = values.reshape(rows, cols * samples)


# --- Deflate and Zstandard through ctypes ------------------------------------


def _load_library(name, soname):
    for candidate in (soname, ctypes.util.find_library(name)):
        if candidate:
            try:
                return ctypes.CDLL(candidate)
            except OSError:
                pass
    return None


def _bind_libdeflate():
    lib = _load_library('deflate', 'libdeflate.so.0')
    if lib is None:
        return None
    lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    lib.libdeflate_alloc_decompressor.argtypes = []
    lib.libdeflate_free_decompressor.restype = None
    lib.libdeflate_free_decompressor.argtypes = [ctypes.c_void_p]
    lib.libdeflate_zlib_decompress.restype = ctypes.c_int
    lib.libdeflate_zlib_decompress.argtypes = [
        ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
        ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
    return lib


def _bind_libzstd():
    lib = _load_library('zstd', 'libzstd.so.1')
    if lib is None:
        return None
    lib.ZSTD_decompress.restype = ctypes.c_size_t
    lib.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                    ctypes.c_size_t]
    lib.ZSTD_isError.restype = ctypes.c_uint
    lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
    lib.ZSTD_getErrorName.restype = ctypes.c_char_p
    lib.ZSTD_getErrorName.argtypes = [ctypes.c_size_t]
    return lib


_LIBDEFLATE = _bind_libdeflate()
_LIBZSTD = _bind_libzstd()


class _Inflater(threading.local):
    """One libdeflate decompressor per thread (they are not shareable)."""

    handle = None

    def get(self):
        if self.handle is None:
            self.handle = _Handle(_LIBDEFLATE.libdeflate_alloc_decompressor())
        return self.handle.pointer


class _Handle:
    def __init__(self, pointer):
        if not pointer:
            raise MemoryError('libdeflate_alloc_decompressor failed')
        self.pointer = pointer

    def __del__(self):
        _LIBDEFLATE.libdeflate_free_decompressor(self.pointer)


_INFLATERS = _Inflater()


def _address(buffer):
    return numpy.frombuffer(buffer, numpy.uint8).ctypes.data


def _inflate_into(chunk, dst):
    """Inflate a zlib stream into the uint8 array dst; returns bytes written."""
    if _LIBDEFLATE is not None and len(chunk):
        actual = ctypes.c_size_t(0)
        ret = _LIBDEFLATE.libdeflate_zlib_decompress(
            _INFLATERS.get(), _address(chunk), len(chunk), dst.ctypes.data, dst.nbytes,
            ctypes.byref(actual))
        if ret in (0, 2):  # success, or a stream shorter than the room
            return actual.value
        # Bad data, or more data than the segment holds: zlib below takes
        # what fits and what a truncated stream gives, as libtiff does.
    try:
        result = zlib.decompressobj().decompress(chunk, dst.nbytes)
    except zlib.error as exc:
        raise ValueError(f'Deflate data: {exc}') from None
    dst[:len(result)] = numpy.frombuffer(result, numpy.uint8)
    return len(result)


def _unzstd_into(chunk, dst):
    """Decompress a Zstandard frame into the uint8 array dst."""
    if _LIBZSTD is not None:
        ret = _LIBZSTD.ZSTD_decompress(dst.ctypes.data, dst.nbytes, _address(chunk),
                                       len(chunk)) if len(chunk) else 0
        if _LIBZSTD.ZSTD_isError(ret):
            name = _LIBZSTD.ZSTD_getErrorName(ret).decode()
            raise ValueError(f'Zstandard data: {name}')
        return ret
    import zstandard
    try:
        result = zstandard.ZstdDecompressor().decompress(chunk, max_output_size=dst.nbytes)
    except zstandard.ZstdError as exc:
        raise ValueError(f'Zstandard data: {exc}') from None
    dst[:len(result)] = numpy.frombuffer(result, numpy.uint8)
    return len(result)
