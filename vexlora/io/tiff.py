"""TIFF and BigTIFF: the header, the directory walk, the checked layout of
a page, and its decoding.

A page's strips or tiles go to the segment decoder in one call: an array
of (offset, length, plane, row, col, rows, cols) per strip or tile, built
from the directory's arrays with NumPy, and the page's array to decode
into. The decoder reads the compressed data itself (from the bytes, or
with pread from the file), decodes on its threads with the interpreter
lock released and undoes the predictors; this layer does no per-strip
work in Python.
"""

import struct

import numpy

from vexlora._engine import decode_segments
from vexlora.io.tifftags import (
    COMPRESSION, COMPRESSION_NAMES, FAX_COMPRESSIONS, FIELD_FORMATS, PHOTOMETRIC_NAMES,
    RATIONALS, TAG)

__all__ = ['Tiff']

_PIXARLOG = COMPRESSION['pixarlog']

# How many decoded bytes one byte of compressed data can give at most (zlib's
# limit is 1032:1; a Zstandard RLE block turns 4 bytes into 128 KiB). A page
# that claims more than this of its strips or tiles is refused before its
# array is allocated, so a small file cannot ask for gigabytes.
_MAX_RATIO = {1: 1, 8: 1032, 32946: 1032, 50000: 32768, _PIXARLOG: 2 * 1032}
_SLACK = 1 << 20

# Images larger than this in any dimension are refused as absurd.
_MAX_DIMENSION = 1 << 31

# struct code -> NumPy type of tag values
_VALUE_TYPES = {'B': 'u1', 'b': 'i1', 'H': 'u2', 'h': 'i2', 'I': 'u4', 'i': 'i4',
                'Q': 'u8', 'q': 'i8', 'f': 'f4', 'd': 'f8'}


class Tiff:
    """The header of a TIFF or BigTIFF file and a walk over its directories."""

    def __init__(self, source):
        self.source = source
        self.size = source.size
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
        count = self.unpack(count_format, offset, count_size)
        pos = offset + count_size + count * entry_size
        return self.unpack(self.offset_format, pos, struct.calcsize(self.offset_format))

    def unpack(self, fmt, offset, size):
        if offset < 0 or offset + size > self.size:
            raise ValueError(f'TIFF directory data at {offset} runs past the end of '
                             f'the file ({self.size} bytes)')
        return struct.unpack(self.order + fmt, self.read(offset, size))[0]

    def page(self, index):
        index = index.__index__()
        if index < 0:
            raise IndexError(f'page={index} out of range')
        count = 0
        for count, offset in enumerate(self.offsets(), 1):
            if count - 1 == index:
                return Page(self, offset, index)
        raise IndexError(f'page={index} out of range: the file has {count} page(s)')

    def pages(self):
        return [Page(self, offset, i) for i, offset in enumerate(self.offsets())]


class Page:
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
        count = tiff.unpack(count_format, offset, count_size)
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
            if kind not in FIELD_FORMATS:
                continue  # unknown field types are skipped, as TIFF readers must
            size = FIELD_FORMATS[kind][1]
            nbytes = n * size * (2 if kind in RATIONALS else 1)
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
        fmt, size = FIELD_FORMATS[kind]
        if raw is None:
            raw = self.tiff.read(where, n * size * (2 if kind in RATIONALS else 1))
        dtype = numpy.dtype(self.tiff.order + _VALUE_TYPES[fmt])
        if kind in RATIONALS:
            pairs = numpy.frombuffer(raw, dtype, 2 * n).astype(numpy.float64)
            return pairs[0::2] / numpy.where(pairs[1::2] == 0, 1, pairs[1::2])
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
            self._layout = Layout(self)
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
        if lay.compression == COMPRESSION['ccittfax3']:
            info['t4options'] = lay.t4options
        if lay.compression == COMPRESSION['ccittfax4']:
            info['t6options'] = lay.t6options
        return info

    # Pixels.

    def read(self, dtype=None, numthreads=None, out=None):
        """The page's pixels: every strip or tile in one call of the decoder."""
        lay = self.layout()
        lay.set_decode_dtype(dtype)
        lay.check_size()
        result = lay.allocate(out)
        decode_segments(
            self.tiff.source.backing, lay.segments(), result,
            codec=COMPRESSION_NAMES[lay.compression], bitspersample=lay.bps,
            byteorder=self.tiff.order, predictor=lay.predictor, fillorder=lay.fillorder,
            t4options=lay.t4options, planar=lay.planar,
            numthreads=0 if numthreads is None else numthreads, new=out is None,
            where=f'in {"tile" if lay.tiled else "strip"} {{}} of page {self.index}')
        return result


class Layout:
    """What a page's tags say about its pixels, checked."""

    def __init__(self, page):
        self.page = page
        self.width = page.value(TAG.IMAGEWIDTH, 0)
        self.height = page.value(TAG.IMAGELENGTH, 0)
        for name, v in (('ImageWidth', self.width), ('ImageLength', self.height)):
            if not 0 < v < _MAX_DIMENSION:
                raise ValueError(f'{name}={v} is not a valid image dimension')
        self.samples = page.value(TAG.SAMPLESPERPIXEL, 1)
        if not 0 < self.samples <= 1024:
            raise ValueError(f'SamplesPerPixel={self.samples} is not supported')
        bps = set(page.values(TAG.BITSPERSAMPLE, self.samples, 1))
        if len(bps) != 1:
            raise ValueError(f'BitsPerSample={tuple(sorted(bps))}: samples of different '
                             f'sizes are not supported')
        self.bps = bps.pop()
        formats = set(page.values(TAG.SAMPLEFORMAT, self.samples, 1))
        if len(formats) != 1:
            raise ValueError(f'SampleFormat={tuple(sorted(formats))}: mixed sample formats '
                             f'are not supported')
        self.sampleformat = formats.pop()
        self.compression = page.value(TAG.COMPRESSION, 1)
        if self.compression not in COMPRESSION_NAMES:
            raise ValueError(f'Compression={self.compression} is not supported')
        self.photometric = page.value(TAG.PHOTOMETRIC, 1 if self.samples < 3 else 2)
        self.fillorder = page.value(TAG.FILLORDER, 1)
        if self.fillorder not in (1, 2):
            raise ValueError(f'FillOrder={self.fillorder} is not valid')
        planar = page.value(TAG.PLANARCONFIG, 1)
        if planar not in (1, 2):
            raise ValueError(f'PlanarConfiguration={planar} is not valid')
        self.planar = planar == 2 and self.samples > 1
        self.predictor = page.value(TAG.PREDICTOR, 1)
        # Only bits 0 to 2 (2-D coding, uncompressed mode, fill bits) mean
        # anything; libtiff ignores the others, and so does this reader.
        self.t4options = page.value(TAG.T4OPTIONS, 0) & 7
        self.t6options = page.value(TAG.T6OPTIONS, 0) & 7
        self.fax = self.compression in FAX_COMPRESSIONS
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
            if self.compression == _PIXARLOG:
                # PixarLog decodes to the size BitsPerSample names, whatever it is.
                if (kind, self.bps) not in (('u', 8), ('u', 16), ('f', 32)):
                    raise ValueError(f'BitsPerSample={self.bps} with SampleFormat='
                                     f'{self.sampleformat} is not a PixarLog data format')
            elif self.bps not in sizes:
                raise ValueError(f'BitsPerSample={self.bps} is not supported')
            self.dtype = numpy.dtype(f'{kind}{self.bps // 8}')
        no_predictor = self.fax or self.compression == _PIXARLOG
        if self.predictor == 2:
            if self.bps not in (8, 16, 32, 64) or no_predictor:
                raise ValueError(f'Predictor=2 is not supported with BitsPerSample={self.bps} '
                                 f'and Compression={self.compression}')
        elif self.predictor == 3:
            if self.sampleformat != 3 or self.bps not in (32, 64) or no_predictor:
                raise ValueError(f'Predictor=3 is not supported with SampleFormat='
                                 f'{self.sampleformat}, BitsPerSample={self.bps} and '
                                 f'Compression={self.compression}')
        elif self.predictor != 1:
            raise ValueError(f'Predictor={self.predictor} is not supported')

    def _chunks(self):
        page = self.page
        self.tiled = TAG.TILEWIDTH in page.entries or TAG.TILEOFFSETS in page.entries
        planes = self.samples if self.planar else 1
        if self.tiled:
            self.chunk_cols = page.value(TAG.TILEWIDTH, 0)
            self.chunk_rows = page.value(TAG.TILELENGTH, 0)
            for name, v in (('TileWidth', self.chunk_cols), ('TileLength', self.chunk_rows)):
                if not 0 < v < _MAX_DIMENSION:
                    raise ValueError(f'{name}={v} is not a valid tile dimension')
            self.across = -(-self.width // self.chunk_cols)
            self.down = -(-self.height // self.chunk_rows)
            offsets, counts = page.array(TAG.TILEOFFSETS), page.array(TAG.TILEBYTECOUNTS)
            names = 'TileOffsets', 'TileByteCounts'
        else:
            rows = page.value(TAG.ROWSPERSTRIP, self.height)
            if rows < 1:
                raise ValueError(f'RowsPerStrip={rows} is not valid')
            self.chunk_rows = min(rows, self.height)
            self.chunk_cols = self.width
            self.across = 1
            self.down = -(-self.height // self.chunk_rows)
            offsets, counts = page.array(TAG.STRIPOFFSETS), page.array(TAG.STRIPBYTECOUNTS)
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
        self.offsets = offsets
        self.counts = counts
        self.shape = ((self.height, self.width) if self.samples == 1
                      else (self.height, self.width, self.samples))

    def segments(self):
        """The (offset, length, plane, row, col, rows, cols) of every strip
        or tile, in the file's order: a tile's rows and columns are its full
        size, a strip's the rows it holds (fewer in the last one)."""
        index = numpy.arange(self.nchunks, dtype=numpy.int64)
        plane, rest = numpy.divmod(index, self.per_plane)
        down, across = numpy.divmod(rest, self.across)
        segments = numpy.empty((self.nchunks, 7), numpy.int64)
        segments[:, 0] = self.offsets
        segments[:, 1] = self.counts
        segments[:, 2] = plane
        segments[:, 3] = down * self.chunk_rows
        segments[:, 4] = across * self.chunk_cols
        if self.tiled:
            segments[:, 5] = self.chunk_rows
        else:
            numpy.minimum(self.chunk_rows, self.height - segments[:, 3], out=segments[:, 5])
        segments[:, 6] = self.chunk_cols
        return segments

    @property
    def nbytes(self):
        return self.height * self.width * self.samples * self.decode_dtype.itemsize

    def set_decode_dtype(self, dtype):
        if dtype is None:
            self.decode_dtype = self.dtype
            return
        dtype = numpy.dtype(dtype)
        if self.compression == _PIXARLOG:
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
        stored = int(self.counts.sum())
        if self.fax:
            # Every row of fax data takes at least one bit.
            limit = 8 * stored * self.chunk_cols + _SLACK
        else:
            ratio = _MAX_RATIO[self.compression]
            if self.compression == _PIXARLOG:
                ratio = ratio * self.decode_dtype.itemsize // 2 + 1
            limit = stored * ratio * (8 if self.bilevel else 1) + _SLACK
        if self.nbytes > limit:
            raise ValueError(f'image of {self.shape} {self.decode_dtype} ({self.nbytes} bytes) '
                             f'cannot come from {stored} bytes of '
                             f'{COMPRESSION_NAMES[self.compression]} data')

    def allocate(self, out):
        if out is None:
            # the engine writes all of a new array (new=True)
            return numpy.empty(self.shape, self.decode_dtype)
        if not isinstance(out, numpy.ndarray):
            raise TypeError(f'out must be a numpy.ndarray, not {type(out).__name__}')
        if out.shape != self.shape or out.dtype != self.decode_dtype:
            raise ValueError(f'out has shape {out.shape} and dtype {out.dtype}, '
                             f'{self.shape} and {self.decode_dtype} needed')
        if not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError('out must be a writable C-contiguous array')
        return out
