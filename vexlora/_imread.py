"""Reading TIFF and JPEG 2000 files into NumPy arrays.

`imread` returns the pixels of one page, `iminfo` describes every page
without reading pixel data. The container layer here only walks TIFF
directories and JPEG 2000 boxes; the pixel data goes to the package's codec
functions (and to zlib or libdeflate and libzstd for Deflate and Zstandard),
which decode with the interpreter lock released, so the strips or tiles of a
page decode on several threads at once.

Measured with the fax decoder replaced by a function that does nothing,
this layer (directory walk, batching, reads, slicing) costs about 0.35 ms of
an A4 Group 4 page in 135 strips of 26 rows, whose decoding takes about
4.5 ms; for 64-row strips of 16-bit RGB PixarLog or 256 x 256 Deflate tiles
it is under one percent. That is why it is Python; the one loop that was
not cheap in NumPy (the horizontal predictor) is in C.
"""

import ctypes
import ctypes.util
import os
import stat
import struct
import threading
import zlib
from concurrent.futures import ThreadPoolExecutor

import numpy

from vexlora._filmcurve import _horizontal_accumulate

__all__ = ['imread', 'iminfo']

COMPRESSION_NAMES = {
    1: 'none', 2: 'ccittrle', 3: 'ccittfax3', 4: 'ccittfax4', 8: 'deflate',
    32946: 'deflate', 32909: 'pixarlog', 50000: 'zstd',
}
PHOTOMETRIC_NAMES = {
    0: 'miniswhite', 1: 'minisblack', 2: 'rgb', 3: 'palette', 4: 'mask',
    5: 'separated', 6: 'ycbcr', 8: 'cielab',
}

# Tags read by the reader.
_NEWSUBFILETYPE = 254
_IMAGEWIDTH = 256
_IMAGELENGTH = 257
_BITSPERSAMPLE = 258
_COMPRESSION = 259
_PHOTOMETRIC = 262
_FILLORDER = 266
_STRIPOFFSETS = 273
_SAMPLESPERPIXEL = 277
_ROWSPERSTRIP = 278
_STRIPBYTECOUNTS = 279
_PLANARCONFIG = 284
_T4OPTIONS = 292
_T6OPTIONS = 293
_PREDICTOR = 317
_TILEWIDTH = 322
_TILELENGTH = 323
_TILEOFFSETS = 324
_TILEBYTECOUNTS = 325
_SAMPLEFORMAT = 339

# TIFF field type: (struct code, size of one value).
_FIELD_TYPES = {
    1: ('B', 1), 2: ('B', 1), 3: ('H', 2), 4: ('I', 4), 5: ('I', 4),
    6: ('b', 1), 7: ('B', 1), 8: ('h', 2), 9: ('i', 4), 10: ('i', 4),
    11: ('f', 4), 12: ('d', 8), 13: ('I', 4), 16: ('Q', 8), 17: ('q', 8),
    18: ('Q', 8),
}
_RATIONAL = (5, 10)

# How many decoded bytes one byte of compressed data can give at most (zlib's
# limit is 1032:1; a Zstandard RLE block turns 4 bytes into 128 KiB). A page
# that claims more than this of its strips or tiles is refused before its
# array is allocated, so a small file cannot ask for gigabytes.
_MAX_RATIO = {1: 1, 8: 1032, 32946: 1032, 50000: 32768, 32909: 2 * 1032}
_SLACK = 1 << 20

# Images larger than this in any dimension are refused as absurd.
_MAX_DIMENSION = 1 << 31

_REVERSED_BITS = numpy.array([int(f'{i:08b}'[::-1], 2) for i in range(256)], numpy.uint8)

_JP2_SIGNATURE = b'\x00\x00\x00\x0cjP  \r\n\x87\n'
_J2K_SOC_SIZ = b'\xff\x4f\xff\x51'


def imread(file, /, *, page=0, dtype=None, numthreads=None, out=None):
    """Return the image of one page of a TIFF or JPEG 2000 file.

    `file` is a path (str or os.PathLike), a binary file object or a
    bytes-like object holding a TIFF or BigTIFF file, a JPEG 2000 codestream
    or a JP2/JPH file whose codestream is HTJ2K.

    TIFF pages decode with the compressions none (1), CCITT Modified Huffman
    (2), Group 3 (3, T4Options honoured), Group 4 (4), Deflate (8, 32946),
    PixarLog (32909) and Zstandard (50000), with the horizontal (2) and
    floating-point (3) predictors, in strips or tiles, chunky or planar,
    FillOrder 1 or 2. The result has shape (height, width) for one sample per
    pixel and (height, width, samples) otherwise, whatever the planar
    configuration of the file.

    Bilevel (1-bit) pages come back as uint8 sample values 0 and 1, as the
    file stores them: on a MinIsWhite page (the usual fax page) 1 is black,
    on a MinIsBlack page 1 is white. `iminfo` tells which.

    `page` selects the TIFF page (0 is the first). `dtype` is the sample
    format PixarLog pages decode to: None follows BitsPerSample and
    SampleFormat (which libtiff rewrites to 8-bit unsigned in every PixarLog
    file it closes), or uint8, uint16 or float32; for other pages it must be
    None or the page's own dtype. `numthreads` is the number of threads the
    strips or tiles of the page decode on (None: all cores). `out` is an
    optional C-contiguous array of the result's shape and dtype to fill.

    Raises ValueError for malformed files and for compressions, layouts and
    sample formats outside those above (the message names the tag and its
    value), IndexError for a page that does not exist, and the codecs' own
    errors for corrupt compressed data.
    """
    with _open(file) as source:
        if _is_jpeg2000(source):
            if page != 0:
                raise IndexError(f'page={page} out of range: a JPEG 2000 file has one page')
            return _j2k_read(source.whole(), dtype, out)
        tiff = _Tiff(source)
        ifd = tiff.page(page)
        return ifd.read(dtype=dtype, numthreads=numthreads, out=out)


def iminfo(file, /):
    """Return a list with one dict per page describing a TIFF or JPEG 2000 file.

    Each dict has `shape`, `dtype`, `compression` (name) and `photometric`
    (name) of the page, its strip or tile layout, and what the codec's
    header tells (the `htj2k_info` facts for JPEG 2000). No pixel data is read.
    """
    with _open(file) as source:
        if _is_jpeg2000(source):
            return [_j2k_info(source.whole())]
        tiff = _Tiff(source)
        return [ifd.info() for ifd in tiff.pages()]


# --- Input -----------------------------------------------------------------


class _open:
    """The bytes of a path, file object or bytes-like object, as a source
    with `size`, `read(offset, size)` and `whole()`.

    Paths are not read whole: a page needs its directories and its own
    strips or tiles, and reading a whole file into fresh memory costs its
    page faults (4-20 ms per MiB on this sandboxed machine: more than
    decoding an 18 MiB file of Deflate tiles), while a mapping costs more to
    unmap once a page's strips have been touched (13 ms for 18 MiB, against
    5 ms to pread it). So a path is read with pread: directories in 4 KiB
    blocks, strips and tiles by the threads that decode them, into buffers
    each thread reuses.
    """

    def __init__(self, file):
        self._fh = None
        self._view = None
        if isinstance(file, (str, os.PathLike)):
            fh = open(file, 'rb')
            try:
                info = os.fstat(fh.fileno())
                if stat.S_ISREG(info.st_mode):
                    self._fh = fh
                    self.source = _FileSource(fh.fileno(), info.st_size)
                    return
                self._view = memoryview(fh.read())
            finally:
                if self._fh is None:
                    fh.close()
        elif hasattr(file, 'read'):
            self._view = memoryview(file.read())
        else:
            self._view = memoryview(file).cast('B')
        self.source = _MemorySource(self._view)

    def __enter__(self):
        return self.source

    def __exit__(self, *exc):
        if self._fh is not None:
            self._fh.close()
            return
        try:
            self._view.release()
        except BufferError:
            pass  # something still views the data; it is freed when collected


class _MemorySource:
    """Bytes already in memory: reads are slices, no copies."""

    def __init__(self, view):
        self.view = view
        self.size = len(view)

    def read(self, offset, size):
        return self.view[offset:offset + size]

    def whole(self):
        return self.view


class _FileSource:
    """A regular file read with pread, which releases the interpreter lock."""

    def __init__(self, fd, size):
        self.fd = fd
        self.size = size

    def read(self, offset, size):
        """Up to `size` bytes at `offset`, fewer at the end, as slicing gives."""
        size = max(0, min(size, self.size - offset))
        data = os.pread(self.fd, size, offset)
        if len(data) != size:
            raise self._shrunk(offset + len(data))
        return data

    def read_into(self, offset, size, scratch):
        """`size` bytes at `offset` in the first bytes of the uint8 array scratch."""
        view = scratch[:size]
        got = os.preadv(self.fd, [view], offset) if size else 0
        if got != size:
            raise self._shrunk(offset + got)
        return view

    def whole(self):
        return memoryview(self.read(0, self.size))

    def _shrunk(self, at):
        return ValueError(f'the file ends at byte {at}, not {self.size}: it changed '
                          'while being read')


# --- JPEG 2000 -------------------------------------------------------------


def _is_jpeg2000(source):
    head = bytes(source.read(0, 12))
    return head.startswith(_J2K_SOC_SIZ) or head == _JP2_SIGNATURE


def _j2k_codestream(data):
    """The codestream: the data itself or the contents of the jp2c box."""
    if bytes(data[:4]) == _J2K_SOC_SIZ:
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


def _j2k_checked(data):
    from vexlora._wavelet import htj2k_check
    codestream = _j2k_codestream(data)
    if htj2k_check(codestream) is False:
        raise ValueError('JPEG 2000 codestream is not HTJ2K (no CAP marker after SIZ); '
                         'only HTJ2K block coding is decoded')
    return codestream


def _j2k_read(data, dtype, out):
    from vexlora._wavelet import htj2k_decode
    codestream = _j2k_checked(data)
    if dtype is not None:
        info = _j2k_info(data)
        if numpy.dtype(dtype) != info['dtype']:
            raise ValueError(f'dtype={numpy.dtype(dtype)} differs from the '
                             f'codestream\'s {info["dtype"]}')
    return htj2k_decode(codestream, planar=False, out=out)


def _j2k_info(data):
    from vexlora._wavelet import htj2k_info
    codestream = _j2k_checked(data)
    facts = htj2k_info(codestream, planar=False)
    samples = facts['shape'][2] if len(facts['shape']) == 3 else 1
    info = {
        'format': 'jph' if bytes(data[:12]) == _JP2_SIGNATURE else 'j2k',
        'shape': facts['shape'],
        'dtype': facts['dtype'],
        'compression': 'htj2k',
        'photometric': 'rgb' if facts['rgb'] or samples >= 3 else 'minisblack',
    }
    info.update((k, v) for k, v in facts.items() if k not in info and k != '_codec')
    return info


# --- Optional system libraries ---------------------------------------------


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


# libdeflate inflates about twice as fast as zlib (and is what libtiff uses);
# ctypes releases the interpreter lock around each call.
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
        # Bad data, or more data than the strip holds: zlib below takes what
        # fits and what a truncated stream gives, as libtiff does.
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


# --- TIFF ------------------------------------------------------------------


class _Tiff:
    """The header of a TIFF or BigTIFF file and a walk over its directories."""

    def __init__(self, source):
        self.source = source
        self.size = source.size
        self._block = (0, b'')
        if isinstance(source, _FileSource):
            self.read = self._read_through_block
        else:
            self.read = source.read
        head = bytes(source.read(0, 16))
        if head[:2] == b'II':
            self.order = '<'
        elif head[:2] == b'MM':
            self.order = '>'
        else:
            raise ValueError('not a TIFF or JPEG 2000 file')
        if len(head) < 8:
            raise ValueError('TIFF header is truncated')
        version = struct.unpack(self.order + 'H', head[2:4])[0]
        if version == 42:
            self.bigtiff = False
            self.offset_format = 'I'
            self.first = struct.unpack(self.order + 'I', head[4:8])[0]
        elif version == 43:
            if len(head) < 16:
                raise ValueError('BigTIFF header is truncated')
            bytesize, zero = struct.unpack(self.order + 'HH', head[4:8])
            if bytesize != 8 or zero != 0:
                raise ValueError(f'BigTIFF header has offset size {bytesize}, not 8')
            self.bigtiff = True
            self.offset_format = 'Q'
            self.first = struct.unpack(self.order + 'Q', head[8:16])[0]
        else:
            raise ValueError(f'not a TIFF file (version {version})')

    def offsets(self):
        """The offset of each directory, in order, stopping at loops."""
        seen = set()
        offset = self.first
        while offset:
            if offset in seen:
                raise ValueError(f'TIFF directory at {offset} is already in the chain (a loop)')
            seen.add(offset)
            yield offset
            offset = self._next(offset)

    def _next(self, offset):
        count_format, entry_size = ('Q', 20) if self.bigtiff else ('H', 12)
        count_size = struct.calcsize(count_format)
        count = self._unpack(count_format, offset, count_size)
        pos = offset + count_size + count * entry_size
        return self._unpack(self.offset_format, pos, struct.calcsize(self.offset_format))

    def _unpack(self, fmt, offset, size):
        if offset < 0 or offset + size > self.size:
            raise ValueError(f'TIFF directory data at {offset} runs past the end of '
                             f'the file ({self.size} bytes)')
        return struct.unpack(self.order + fmt, self.read(offset, size))[0]

    # A directory's entry count, its entries and the pointer to the next one
    # are three reads, and its arrays (strip offsets, counts) are usually
    # next to it: reading 4 KiB at a time makes that one pread, not five.
    _BLOCK = 4096

    def _read_through_block(self, offset, size):
        start, block = self._block
        if start <= offset and offset + size <= start + len(block):
            return block[offset - start:offset - start + size]
        if size >= self._BLOCK:
            return self.source.read(offset, size)
        block = self.source.read(offset, self._BLOCK)
        self._block = (offset, block)
        return block[:size]

    def page(self, index):
        index = index.__index__()
        if index < 0:
            raise IndexError(f'page={index} out of range')
        count = 0
        for count, offset in enumerate(self.offsets(), 1):
            if count - 1 == index:
                return _Page(self, offset, index)
        raise IndexError(f'page={index} out of range: the file has {count} page(s)')

    def pages(self):
        return [_Page(self, offset, i) for i, offset in enumerate(self.offsets())]


class _Page:
    """One TIFF directory: its tags (values read on demand) and its pixels."""

    def __init__(self, tiff, offset, index):
        self.tiff = tiff
        self.index = index
        self.entries = {}
        order = tiff.order
        if tiff.bigtiff:
            count_format, entry_format, entry_size, inline = 'Q', 'HHQ', 20, 8
        else:
            count_format, entry_format, entry_size, inline = 'H', 'HHI', 12, 4
        count_size = struct.calcsize(count_format)
        count = tiff._unpack(count_format, offset, count_size)
        start = offset + count_size
        if start + count * entry_size > tiff.size:
            raise ValueError(f'TIFF directory at {offset} with {count} entries runs past '
                             f'the end of the file ({tiff.size} bytes)')
        head = struct.Struct(order + entry_format)
        pointer = struct.Struct(order + tiff.offset_format)
        block = tiff.read(start, count * entry_size)
        for i in range(count):
            pos = i * entry_size
            tag, kind, n = head.unpack_from(block, pos)
            if kind not in _FIELD_TYPES:
                continue  # unknown field types are skipped, as TIFF readers must
            fmt, size = _FIELD_TYPES[kind]
            nbytes = n * size * (2 if kind in _RATIONAL else 1)
            if nbytes <= inline:
                # values that fit in the entry are kept, not read again
                where = start + pos + entry_size - inline
                value = block[pos + entry_size - inline:pos + entry_size - inline + nbytes]
            else:
                where = pointer.unpack_from(block, pos + entry_size - inline)[0]
                if where + nbytes > tiff.size:
                    raise ValueError(f'TIFF tag {tag} has {n} values at {where} past the '
                                     f'end of the file ({tiff.size} bytes)')
                value = None
            self.entries[tag] = (kind, n, where, value)
        self._layout = None

    # Tag values.

    def array(self, tag):
        """All values of a tag as a NumPy array (None when the tag is absent)."""
        entry = self.entries.get(tag)
        if entry is None:
            return None
        kind, n, where, raw = entry
        fmt, size = _FIELD_TYPES[kind]
        if raw is None:
            raw = self.tiff.read(where, n * size * (2 if kind in _RATIONAL else 1))
        if kind in _RATIONAL:
            pairs = numpy.frombuffer(raw, self.tiff.order + fmt.replace('I', 'u4')
                                     .replace('i', 'i4'), 2 * n).astype(numpy.float64)
            return pairs[0::2] / numpy.where(pairs[1::2] == 0, 1, pairs[1::2])
        dtype = numpy.dtype(self.tiff.order + {
            'B': 'u1', 'b': 'i1', 'H': 'u2', 'h': 'i2', 'I': 'u4', 'i': 'i4',
            'Q': 'u8', 'q': 'i8', 'f': 'f4', 'd': 'f8'}[fmt])
        return numpy.frombuffer(raw, dtype, n)

    def value(self, tag, default=None):
        """The first value of an integer tag."""
        values = self.array(tag)
        if values is None or len(values) == 0:
            return default
        return int(values[0])

    def values(self, tag, count, default):
        values = self.array(tag)
        if values is None or len(values) == 0:
            return (default,) * count
        values = tuple(int(v) for v in values[:count])
        return values + (values[-1],) * (count - len(values))

    # Layout.

    def layout(self):
        if self._layout is None:
            self._layout = _Layout(self)
        return self._layout

    def info(self):
        lay = self.layout()
        info = {
            'format': 'bigtiff' if self.tiff.bigtiff else 'tiff',
            'page': self.index,
            'shape': lay.shape,
            'dtype': lay.dtype,
            'compression': COMPRESSION_NAMES.get(lay.compression, str(lay.compression)),
            'photometric': PHOTOMETRIC_NAMES.get(lay.photometric, str(lay.photometric)),
            'bitspersample': lay.bps,
            'byteorder': self.tiff.order,
            'planar': lay.planar,
        }
        if lay.tiled:
            info['tile'] = (lay.chunk_rows, lay.chunk_cols)
        else:
            info['rowsperstrip'] = lay.chunk_rows
        info['chunks'] = lay.nchunks
        info['predictor'] = lay.predictor
        info['fillorder'] = lay.fillorder
        if lay.compression == 3:
            info['t4options'] = lay.t4options
        if lay.compression == 4:
            info['t6options'] = lay.t6options
        return info

    # Pixels.

    def read(self, dtype=None, numthreads=None, out=None):
        lay = self.layout()
        lay.set_decode_dtype(dtype)
        lay.check_size()
        lay.bind_codec()
        result = lay.allocate(out)
        planes = lay.planes_of(result)
        threads = _thread_count(numthreads, lay)
        # Batches of chunks handed out in order as threads come free: one
        # task per chunk cost more than a 35 us Group 4 strip decode in
        # futures and lock hand-offs, and fixed halves leave one thread idle
        # when half a page is blank.
        batches = _Batches(lay.nchunks, threads)
        _run_on_threads(lambda: _decode_batches(lay, planes, batches), threads, batches)
        batches.raise_failure()
        if lay.planar and lay.samples > 1:
            result[...] = numpy.moveaxis(planes, 0, -1)
        return result


def _thread_count(numthreads, lay):
    if numthreads is None:
        try:
            numthreads = len(os.sched_getaffinity(0))
        except AttributeError:
            numthreads = os.cpu_count() or 1
    numthreads = int(numthreads)
    if numthreads < 1:
        raise ValueError(f'numthreads={numthreads} < 1')
    # Below about 256 KiB a page decodes faster than threads start.
    if lay.nbytes < (1 << 18):
        return 1
    return max(1, min(numthreads, lay.nchunks))


# --- Decoding a page on threads --------------------------------------------


class _Batches:
    """Runs of consecutive strips or tiles, claimed in order by the threads
    decoding a page. Each run is a 1/(2 x threads) share of the chunks left,
    so runs start long (few claims and reads) and end short (the threads
    finish within about a chunk of each other).

    When chunks fail, the lowest one's error is raised, as decoding them in
    order on one thread would: chunks below a failed one are still decoded,
    those above it are skipped."""

    def __init__(self, nchunks, threads):
        self.nchunks = nchunks
        self.shares = 2 * threads
        self.failed = nchunks  # no chunk at or above this one is decoded
        self.error = None
        self._next = 0
        self._lock = threading.Lock()

    def claim(self):
        """(first, stop) of the next batch, or None when none is left."""
        with self._lock:
            first = self._next
            if first >= self.failed:
                return None
            self._next = first + max(1, (self.nchunks - first) // self.shares)
            return first, min(self._next, self.failed)

    def fail(self, index, error):
        with self._lock:
            if index < self.failed:
                self.failed = index
                self.error = error

    def stop(self):
        with self._lock:
            self.failed = -1

    def raise_failure(self):
        if self.error is not None:
            raise self.error


# Compressed data of a batch is read with one pread while it spans at most
# this much; larger chunks are read one by one into a buffer reused by the
# thread. (A Group 4 page's 135 strips of ~800 bytes are 9 reads on one
# thread, not 135.)
_SPAN = 1 << 20


def _decode_batches(lay, planes, batches):
    """Claim batches and decode their chunks until none is left."""
    source = lay.page.tiff.source
    offsets, counts = lay.offsets, lay.counts
    spans = isinstance(source, _FileSource)
    scratch = _Scratch(lay)
    index = -1
    data, lo = (None, 0) if spans else (source.view, 0)
    try:
        while (claimed := batches.claim()) is not None:
            first, stop = claimed
            index = first
            if spans:
                data = None
                lo = min(offsets[first:stop])
                span = max(map(int.__add__, offsets[first:stop], counts[first:stop])) - lo
                # one read, unless the chunks are scattered over the file
                if span <= _SPAN and span <= 2 * sum(counts[first:stop]) + 4096:
                    data = memoryview(source.read_into(lo, span, scratch.bytes(span)))
            for index in range(first, stop):
                if index >= batches.failed:
                    return
                if data is not None:
                    start = offsets[index] - lo
                    chunk = data[start:start + counts[index]]
                else:
                    chunk = source.read_into(offsets[index], counts[index],
                                             scratch.bytes(counts[index]))
                lay.decode_chunk(index, chunk, planes, scratch)
    except Exception as exc:
        batches.fail(max(index, 0), exc)


class _Scratch:
    """Buffers one thread reuses for all its chunks of a page: the compressed
    bytes read from a file, and a tile to decode into. Fresh memory costs
    page faults on every first touch (4-20 ms per MiB measured here), more
    than decoding it."""

    def __init__(self, lay):
        self.lay = lay
        self._bytes = None
        self._tile = None

    def bytes(self, size):
        if self._bytes is None or len(self._bytes) < size:
            self._bytes = numpy.empty(size, numpy.uint8)
        return self._bytes

    def tile(self):
        if self._tile is None:
            lay = self.lay
            shape = (lay.chunk_rows, lay.chunk_cols)
            if lay.chunk_samples > 1:
                shape += (lay.chunk_samples,)
            self._tile = numpy.empty(shape, lay.decode_dtype)
        return self._tile


# Helper threads are kept from call to call: starting and joining one costs
# about 90 us here (handing a task to a waiting one 25 us), 2% of decoding
# an A4 Group 4 page, and a page of many strips needs them on every call.
# They start on first use; a forked child forgets its parent's pool, whose
# threads do not exist there. (Even a stale pool could not hang a call: the
# calling thread decodes too, and tasks no helper took are cancelled.)
_POOL_LOCK = threading.Lock()
_pool = None
_pool_size = 0


def _helpers(count):
    global _pool, _pool_size
    with _POOL_LOCK:
        if _pool_size < count:
            old = _pool
            _pool = ThreadPoolExecutor(count, thread_name_prefix='vexlora-imread')
            _pool_size = count
            if old is not None:
                old.shutdown(wait=False)
        return _pool


def _forget_pool():
    global _pool, _pool_size, _POOL_LOCK
    _pool = None
    _pool_size = 0
    _POOL_LOCK = threading.Lock()


if hasattr(os, 'register_at_fork'):
    os.register_at_fork(after_in_child=_forget_pool)


def _run_on_threads(work, threads, batches):
    """Run work() on this thread and on threads - 1 helpers, until all end."""
    futures = []
    if threads > 1:
        try:
            pool = _helpers(threads - 1)
            futures = [pool.submit(work) for _ in range(threads - 1)]
        except RuntimeError:
            pass  # the interpreter is shutting down: this thread does it all
    try:
        work()
    except BaseException:
        batches.stop()  # an interrupt: the helpers stop at their next chunk
        raise
    finally:
        for future in futures:
            if not future.cancel():
                future.result()


class _Layout:
    """What a page's tags say about its pixels, checked."""

    def __init__(self, page):
        self.page = page
        tiff = page.tiff
        self.width = page.value(_IMAGEWIDTH, 0)
        self.height = page.value(_IMAGELENGTH, 0)
        for name, v in (('ImageWidth', self.width), ('ImageLength', self.height)):
            if not 0 < v < _MAX_DIMENSION:
                raise ValueError(f'{name}={v} is not a valid image dimension')
        self.samples = page.value(_SAMPLESPERPIXEL, 1)
        if not 0 < self.samples <= 1024:
            raise ValueError(f'SamplesPerPixel={self.samples} is not supported')
        bps = set(page.values(_BITSPERSAMPLE, self.samples, 1))
        if len(bps) != 1:
            raise ValueError(f'BitsPerSample={tuple(sorted(bps))}: samples of different '
                             f'sizes are not supported')
        self.bps = bps.pop()
        formats = set(page.values(_SAMPLEFORMAT, self.samples, 1))
        if len(formats) != 1:
            raise ValueError(f'SampleFormat={tuple(sorted(formats))}: mixed sample formats '
                             f'are not supported')
        self.sampleformat = formats.pop()
        self.compression = page.value(_COMPRESSION, 1)
        if self.compression not in COMPRESSION_NAMES:
            raise ValueError(f'Compression={self.compression} is not supported')
        self.photometric = page.value(_PHOTOMETRIC, 1 if self.samples < 3 else 2)
        self.fillorder = page.value(_FILLORDER, 1)
        if self.fillorder not in (1, 2):
            raise ValueError(f'FillOrder={self.fillorder} is not valid')
        planar = page.value(_PLANARCONFIG, 1)
        if planar not in (1, 2):
            raise ValueError(f'PlanarConfiguration={planar} is not valid')
        self.planar = planar == 2 and self.samples > 1
        self.predictor = page.value(_PREDICTOR, 1)
        # Only bits 0 to 2 (2-D coding, uncompressed mode, fill bits) mean
        # anything; libtiff ignores the others, and so does this reader.
        self.t4options = page.value(_T4OPTIONS, 0) & 7
        self.t6options = page.value(_T6OPTIONS, 0) & 7
        self.fax = self.compression in (2, 3, 4)
        self.bilevel = self.bps == 1
        self._sample_dtype()
        self.decode_dtype = self.dtype
        self._chunks()

    def _sample_dtype(self):
        if self.fax and (self.bps != 1 or self.samples != 1):
            raise ValueError(f'Compression={self.compression} needs BitsPerSample=1 and '
                             f'SamplesPerPixel=1, not {self.bps} and {self.samples}')
        if self.bps == 1:
            if self.samples != 1:
                raise ValueError(f'BitsPerSample=1 with SamplesPerPixel={self.samples} '
                                 'is not supported')
            self.dtype = numpy.dtype(numpy.uint8)
        else:
            kind = {1: 'u', 2: 'i', 3: 'f'}.get(self.sampleformat)
            if kind is None:
                raise ValueError(f'SampleFormat={self.sampleformat} is not supported')
            sizes = (8, 16, 32, 64) if kind != 'f' else (32, 64)
            if self.compression == 32909:
                # PixarLog decodes to the size BitsPerSample names, whatever it is.
                if (kind, self.bps) not in (('u', 8), ('u', 16), ('f', 32)):
                    raise ValueError(f'BitsPerSample={self.bps} with SampleFormat='
                                     f'{self.sampleformat} is not a PixarLog data format')
            elif self.bps not in sizes:
                raise ValueError(f'BitsPerSample={self.bps} is not supported')
            self.dtype = numpy.dtype(f'{kind}{self.bps // 8}')
        if self.predictor == 2:
            if self.bps not in (8, 16, 32, 64) or self.compression in (2, 3, 4, 32909):
                raise ValueError(f'Predictor=2 is not supported with BitsPerSample={self.bps} '
                                 f'and Compression={self.compression}')
        elif self.predictor == 3:
            if (self.sampleformat != 3 or self.bps not in (32, 64)
                    or self.compression in (2, 3, 4, 32909)):
                raise ValueError(f'Predictor=3 is not supported with SampleFormat='
                                 f'{self.sampleformat}, BitsPerSample={self.bps} and '
                                 f'Compression={self.compression}')
        elif self.predictor != 1:
            raise ValueError(f'Predictor={self.predictor} is not supported')

    def _chunks(self):
        page = self.page
        self.tiled = _TILEWIDTH in page.entries or _TILEOFFSETS in page.entries
        planes = self.samples if self.planar else 1
        if self.tiled:
            self.chunk_cols = page.value(_TILEWIDTH, 0)
            self.chunk_rows = page.value(_TILELENGTH, 0)
            for name, v in (('TileWidth', self.chunk_cols), ('TileLength', self.chunk_rows)):
                if not 0 < v < _MAX_DIMENSION:
                    raise ValueError(f'{name}={v} is not a valid tile dimension')
            self.across = -(-self.width // self.chunk_cols)
            self.down = -(-self.height // self.chunk_rows)
            offsets, counts = page.array(_TILEOFFSETS), page.array(_TILEBYTECOUNTS)
            names = 'TileOffsets', 'TileByteCounts'
        else:
            rows = page.value(_ROWSPERSTRIP, self.height)
            if rows < 1:
                raise ValueError(f'RowsPerStrip={rows} is not valid')
            self.chunk_rows = min(rows, self.height)
            self.chunk_cols = self.width
            self.across = 1
            self.down = -(-self.height // self.chunk_rows)
            offsets, counts = page.array(_STRIPOFFSETS), page.array(_STRIPBYTECOUNTS)
            names = 'StripOffsets', 'StripByteCounts'
        self.per_plane = self.across * self.down
        self.nchunks = self.per_plane * planes
        for name, values in zip(names, (offsets, counts)):
            if values is None:
                raise ValueError(f'{name} is missing')
            if len(values) < self.nchunks:
                raise ValueError(f'{name} has {len(values)} values, {self.nchunks} needed')
        offsets = offsets[:self.nchunks].astype(numpy.int64)
        counts = counts[:self.nchunks].astype(numpy.int64)
        bad = numpy.flatnonzero((offsets < 0) | (counts < 0)
                                | (offsets + counts > self.page.tiff.size))
        if len(bad):
            i = int(bad[0])
            raise ValueError(f'{names[0]}[{i}]={offsets[i]} with {names[1]}[{i}]={counts[i]} '
                             f'runs past the end of the file ({self.page.tiff.size} bytes)')
        self.offsets = offsets.tolist()
        self.counts = counts.tolist()
        self.names = names
        samples = 1 if self.planar else self.samples
        self.chunk_samples = samples
        if self.bilevel:
            self.chunk_rowbytes = (self.chunk_cols + 7) // 8
        else:
            self.chunk_rowbytes = self.chunk_cols * samples * (self.bps // 8)
        self.shape = ((self.height, self.width) if self.samples == 1
                      else (self.height, self.width, self.samples))

    @property
    def nbytes(self):
        return self.height * self.width * self.samples * self.decode_dtype.itemsize

    def set_decode_dtype(self, dtype):
        if dtype is None:
            self.decode_dtype = self.dtype
            return
        dtype = numpy.dtype(dtype)
        if self.compression == 32909:
            if dtype not in (numpy.dtype(numpy.uint8), numpy.dtype(numpy.uint16),
                             numpy.dtype(numpy.float32)):
                raise ValueError(f'dtype={dtype} is not a PixarLog data format '
                                 '(uint8, uint16 or float32)')
        elif dtype != self.dtype:
            raise ValueError(f'dtype={dtype} differs from the page\'s {self.dtype} '
                             '(only PixarLog pages decode to other formats)')
        self.decode_dtype = dtype

    def check_size(self):
        """Refuse pages whose size is out of all proportion to their data."""
        stored = sum(self.counts)
        if self.fax:
            # Every row of fax data takes at least one bit.
            limit = 8 * stored * self.chunk_cols + _SLACK
        else:
            ratio = _MAX_RATIO[self.compression]
            if self.compression == 32909:
                ratio = ratio * self.decode_dtype.itemsize // 2 + 1
            limit = stored * ratio * (8 if self.bilevel else 1) + _SLACK
        if self.nbytes > limit:
            raise ValueError(f'image of {self.shape} {self.decode_dtype} ({self.nbytes} bytes) '
                             f'cannot come from {stored} bytes of '
                             f'{COMPRESSION_NAMES[self.compression]} data')

    def allocate(self, out):
        if out is None:
            return numpy.zeros(self.shape, self.decode_dtype)
        if not isinstance(out, numpy.ndarray):
            raise TypeError(f'out must be a numpy.ndarray, not {type(out).__name__}')
        if out.shape != self.shape or out.dtype != self.decode_dtype:
            raise ValueError(f'out has shape {out.shape} and dtype {out.dtype}, '
                             f'{self.shape} and {self.decode_dtype} needed')
        if not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError('out must be a writable C-contiguous array')
        return out

    def planes_of(self, result):
        """Where chunks decode to: the result, or (samples, h, w) planes."""
        if self.planar:
            return numpy.empty((self.samples, self.height, self.width), self.decode_dtype)
        return result

    def bind_codec(self):
        """Find the package's decoder for the page's compression."""
        self._codec = None
        if self.fax:
            from vexlora import _faxbits
            self._codec = {2: _faxbits.ccittrle_decode, 3: _faxbits.ccittfax3_decode,
                           4: _faxbits.ccittfax4_decode}[self.compression]
        elif self.compression == 32909:
            from vexlora._filmcurve import pixarlog_decode
            self._codec = pixarlog_decode

    # One strip or tile.

    def decode_chunk(self, index, chunk, planes, scratch):
        """Decode one strip or tile into its place in planes."""
        if self.planar:
            plane, rest = divmod(index, self.per_plane)
            dest = planes[plane]
        else:
            rest, dest = index, planes
        if self.tiled:
            down, across = divmod(rest, self.across)
            r0 = down * self.chunk_rows
            c0 = across * self.chunk_cols
            rows, cols = self.chunk_rows, self.chunk_cols
            region = dest[r0:r0 + rows, c0:c0 + cols]
            # Tiles that are whole rows of the page decode in place; others
            # through the thread's tile buffer, cropped at the page's edges.
            if region.shape[:2] == (rows, cols) and self.across == 1:
                target = region
            else:
                target = scratch.tile()
        else:
            r0 = rest * self.chunk_rows
            target = region = dest[r0:r0 + self.chunk_rows]
            rows, cols = len(target), self.width
        if not len(chunk):
            region[...] = 0  # a missing chunk reads as zero, whatever `out` held
            return
        try:
            self._decode(chunk, rows, cols, target, region)
        except (ValueError, RuntimeError) as exc:
            what = 'tile' if self.tiled else 'strip'
            exc.add_note(f'in {what} {index} of page {self.page.index}')
            raise

    def _decode(self, chunk, rows, cols, target, region):
        """Decode a chunk of rows x cols pixels into target, and from there
        into region (its part of the page) unless that is target itself."""
        compression = self.compression
        if self.fax:
            if target is not region:
                # rows the data does not reach are left as they are: not the last tile's
                target[...] = 0
            # the fax decoders read FillOrder 2 data as it is, without a reversed copy
            if compression == 4:
                self._codec(chunk, rows, cols, out=target, fillorder=self.fillorder)
            elif compression == 3:
                self._codec(chunk, rows, cols, t4options=self.t4options, out=target,
                            fillorder=self.fillorder)
            else:
                self._codec(chunk, rows, cols, out=target, fillorder=self.fillorder)
            _crop_into(target, region)
            return
        if self.fillorder == 2:
            chunk = _REVERSED_BITS[numpy.frombuffer(chunk, numpy.uint8)]
        if compression == 32909:
            self._codec(chunk, shape=target.shape, dtype=self.decode_dtype,
                        byteorder=self.page.tiff.order, out=target)
            _crop_into(target, region)
            return
        rowbytes = self.chunk_rowbytes
        needed = rows * rowbytes
        if not self.bilevel and self.predictor != 3:
            raw = target.reshape(-1).view(numpy.uint8)
        else:
            raw = numpy.empty(needed, numpy.uint8)
        if compression == 1:
            if len(chunk) < needed:
                raise ValueError(f'{len(chunk)} bytes of uncompressed data, {needed} needed')
            raw[:] = numpy.frombuffer(chunk, numpy.uint8, needed)
        else:
            if compression in (8, 32946):
                written = _inflate_into(chunk, raw)
            else:
                written = _unzstd_into(chunk, raw)
            if written < needed:
                raw[written:] = 0  # a short stream: the rest of the chunk is zero
        if self.bilevel:
            packed = raw.reshape(rows, rowbytes)
            _crop_into(numpy.unpackbits(packed, axis=1, count=cols), region)
            return
        if self.predictor == 3:
            _undo_float_predictor(raw, rows, cols, self.chunk_samples, self.bps // 8, target)
            _crop_into(target, region)
            return
        if self.page.tiff.order != _NATIVE:
            target.byteswap(inplace=True)
        if self.predictor == 2:
            _undo_horizontal_predictor(target, region, self.chunk_samples)
        else:
            _crop_into(target, region)


_NATIVE = '<' if numpy.little_endian else '>'


def _crop_into(target, region):
    if target is not region:
        rows, cols = region.shape[:2]
        region[...] = target[:rows, :cols]


def _undo_horizontal_predictor(target, region, samples):
    """Sum the differences along each row of target into region. Into a
    tile's place in the page this is also its copy (no second pass)."""
    itemsize = target.dtype.itemsize
    source = target.view(f'u{itemsize}').reshape(target.shape[0], target.shape[1], samples)
    dest = region.view(f'u{itemsize}')
    if dest.ndim == 2:
        dest = dest[:, :, None]
    # a loop in C: three times as fast as numpy.cumsum along rows of 3 samples
    _horizontal_accumulate(source, dest)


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
