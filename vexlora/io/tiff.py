"""TIFF and BigTIFF: the directories of a file, the checked layout of a
page, and its decoding.

The engine walks the file (vexlora._engine.tiff_directories): the header,
the chain of directories and each directory's entries, bounds-checked,
come back as one structured array per directory, sorted by tag. This layer
reads the values of the tags it needs from those entries with NumPy (the
bytes held in an entry, or the file through the source) and checks what
they say.

A page's strips or tiles go to the segment decoder in one call: an array
of (offset, length, plane, row, col, rows, cols) per strip or tile, built
from the directory's arrays with NumPy, and the page's array to decode
into. The decoder reads the compressed data itself (from the bytes, or
with pread from the file), decodes on its threads with the interpreter
lock released and undoes the predictors; this layer does no per-strip
work in Python.
"""

import operator

import numpy

from vexlora._engine import decode_segments, tiff_directories
from vexlora.io.tifftags import (
    COMPRESSION, COMPRESSION_LABELS, COMPRESSION_NAMES, FAX_COMPRESSIONS, FIELD_FORMATS,
    PHOTOMETRIC, PHOTOMETRIC_NAMES, RATIONALS, TAG)

__all__ = ['Tiff']

_PIXARLOG = COMPRESSION['pixarlog']
_LERC = COMPRESSION['lerc']

# How many decoded bytes one byte of compressed data can give at most (zlib's
# limit is 1032:1; a Zstandard RLE block turns 4 bytes into 128 KiB;
# PixarLog is zlib around 16-bit tokens; an LZW code of n bits is a string of at
# most 2**n - 257 bytes, 3839 for 12 bits, 2560 a stored byte; PackBits
# repeats one byte 128 times for two; JPEG: every 8 x 8 block of a component
# costs at least the one bit of its DC difference, 64 samples a bit, and
# YCbCr with the widest subsampling libjpeg takes (four luma blocks across,
# two down, one of each chroma) turns 10 bits into 32 x 16 x 3 samples, 154
# a bit: 2048 bounds both; LZMA's range coder spends at least about 0.02 bit
# on each of the dozen decisions of a repeated match of 273 bytes, some 8000
# bytes a byte: 16384; WebP: a lossless picture of one colour costs a few
# dozen bytes whatever its size (Huffman codes of no bits), so the bound is
# the format's 16383 x 16383 x 4 bytes from some 20: 1 << 26; LERC: a
# constant block is a blob of its header alone, 70 bytes (45 in Deflate)
# whatever its size, so the format bounds nothing (the engine checks the
# header's rows, columns and samples against the block, so no blob decodes
# to more than its strip or tile); 1 << 17 lets the constant tiles of 512 x
# 512 pixels of up to 16 bytes through (4 MiB from 45 bytes), larger
# constant blocks need trusted=True). Unless the caller trusts the file,
# each strip or tile may decode to no more than its own stored bytes times
# this (plus _SEGMENT_SLACK), and the page to no more than the bytes its
# strips and tiles cover, each byte counted once however many of them share
# it, times this (plus _SLACK): checked before anything is allocated, so a
# small file cannot ask for gigabytes.
_MAX_RATIO = {1: 1, 5: 2560, 7: 2048, 8: 1032, 32946: 1032, 32773: 64, 50000: 32768,
              _PIXARLOG: 2 * 1032, 34925: 16384, 50001: 1 << 26, _LERC: 1 << 17}
_JPEG = COMPRESSION['jpeg']
# Compressions whose data libtiff never runs through a predictor: their
# samples are read as stored, whatever the Predictor tag says.
_NO_PREDICTOR = frozenset((COMPRESSION['none'], COMPRESSION['packbits'], _JPEG,
                           COMPRESSION['webp'], _LERC))
# The samples LERC has a data type for.
_LERC_DTYPES = frozenset(numpy.dtype(t) for t in ('u1', 'i1', 'u2', 'i2', 'u4', 'i4', 'f4', 'f8'))
# LercParameters' second value: what wraps each blob.
_LERC_WRAPPERS = {0: 'none', 1: 'deflate', 2: 'zstd'}
_SLACK = 1 << 20
# The YCbCrSubsampling that libtiff's TIFFReadRGBAImage converts to RGB
_RGBA_SUBSAMPLING = frozenset(((1, 1), (1, 2), (2, 1), (2, 2), (4, 1), (4, 2), (4, 4)))
_SEGMENT_SLACK = 1 << 16
# The least a scratch array of a region read may take (see Page.read).
_SCRATCH = 16 << 20
# Fax data: a two-dimensionally coded row the colour of the row above takes
# one bit whatever its width, so a fax page's size is bounded by its stored
# bits, each worth at most this many pixels (a row of an A0 sheet at 1200 dpi
# is 39732 pixels), not by a width the file declares.
MAX_FAX_PIXELS_PER_BIT = 1 << 16

# Images larger than this in any dimension are refused as absurd.
_MAX_DIMENSION = 1 << 31

# struct code -> NumPy type of tag values
_VALUE_TYPES = {'B': 'u1', 'b': 'i1', 'H': 'u2', 'h': 'i2', 'I': 'u4', 'i': 'i4',
                'Q': 'u8', 'q': 'i8', 'f': 'f4', 'd': 'f8'}
# byte order -> field type -> NumPy type of one value (of a rational: of
# each of its two numbers)
_DTYPES = {order: {kind: numpy.dtype(order + _VALUE_TYPES[fmt])
                   for kind, (fmt, _) in FIELD_FORMATS.items()}
           for order in '<>'}
_RATIONALS = frozenset(int(kind) for kind in RATIONALS)
# field type of integers -> whether they are signed
_SIGNED = {int(kind): fmt.islower() for kind, (fmt, _) in FIELD_FORMATS.items()
           if kind not in RATIONALS and fmt in 'BbHhIiQq'}


class Tiff:
    """A TIFF or BigTIFF file, whose directories the engine walks."""

    def __init__(self, source):
        self.source = source
        self.size = source.size
        self.order = self.bigtiff = None  # known once walked
        self._chain = None  # the directories of the chain, once pyramid walked it

    def page(self, index):
        """The page `index`: only its directory is parsed, the chain before
        it is walked."""
        self.order, self.bigtiff, ((_, entries),) = tiff_directories(
            self.source.backing, page=index)
        return Page(self, entries, operator.index(index))

    def pages(self):
        """Every page of the chain of directories (SubIFDs are not pages)."""
        self.order, self.bigtiff, directories = tiff_directories(self.source.backing)
        return [Page(self, entries, i) for i, (_, entries) in enumerate(directories)]

    def pyramid(self, index=0):
        """The resolution levels of page `index`, full resolution first, as
        Page objects: the page's SubIFDs of reduced resolution
        (NewSubfileType bit 0) when it has any, as libvips --subifd and
        OME-TIFF write them; otherwise the pages that follow it in the chain
        while their NewSubfileType has bit 0 set, as GDAL (COG, gdaladdo)
        and libvips --pyramid write them. Transparency masks (bit 2) are
        passed over; so are levels that cannot be decoded, whose samples or
        dtype differ from the page's, or that are not smaller than the
        level before them (neither wider nor taller, and smaller one way):
        what is left shrinks from level to level."""
        base = self.page(index)
        reduced = [p for p in base.subifds() if p.subfiletype & 1]
        if not reduced:
            # (the chain is walked once for all the pyramids of a file)
            if self._chain is None:
                self.order, self.bigtiff, self._chain = tiff_directories(self.source.backing)
            for i in range(base.index + 1, len(self._chain)):
                page = Page(self, self._chain[i][1], i)
                if not page.subfiletype & 1:
                    break
                reduced.append(page)
        levels = [base]
        first = base.layout()
        for page in reduced:
            if page.subfiletype & 4:
                continue
            try:
                lay = page.layout()
            except ValueError:
                continue
            last = levels[-1].layout()
            if (lay.samples != first.samples or lay.dtype != first.dtype
                    or lay.width > last.width or lay.height > last.height
                    or (lay.width, lay.height) == (last.width, last.height)):
                continue
            levels.append(page)
        return levels

    def imagej(self):
        """What the ImageJ description of the first page says (the
        ImageDescription of files ImageJ writes, which starts 'ImageJ='), as
        a dict: 'ImageJ' (its version), 'images', 'channels', 'slices',
        'frames', 'hyperstack', 'unit', 'spacing', 'finterval' and whatever
        else it holds; integers as int, other numbers as float, true and
        false as bool, the rest as text. None for other files. The pages of
        an ImageJ hyperstack hold its planes channel fastest, then slice,
        then frame (CZT order)."""
        text = self.page(0).description()
        if text is None or not text.startswith('ImageJ='):
            return None
        values = {}
        for line in text.splitlines():
            key, sep, value = line.partition('=')
            if sep and key.strip():
                values[key.strip()] = _imagej_value(value.strip())
        values['ImageJ'] = str(values['ImageJ'])
        return values


class Page:
    """One TIFF directory: its tags (values read on demand) and its pixels."""

    def __init__(self, tiff, entries, index, subifd=None):
        self.tiff = tiff
        self.index = index
        # the SubIFD of page `index` this page is (its position in the
        # page's SubIFDs), or None for a page of the chain
        self.subifd = subifd
        # tag -> (tag, type, itemsize, inline, count, offset, value) of the
        # walk's entries, looked up without NumPy
        self.entries = dict(zip(entries['tag'].tolist(), entries.tolist()))
        self._dtypes = _DTYPES[tiff.order]
        self._byteorder = 'little' if tiff.order == '<' else 'big'
        self._layouts = {}

    # Tag values.

    def array(self, tag, limit=None):
        """The values of a tag, the first `limit` of them or all, as a NumPy
        array (None when the tag is absent)."""
        entry = self.entries.get(tag)
        if entry is None:
            return None
        _, kind, itemsize, inline, count, offset, value = entry
        if limit is not None:
            count = min(count, limit)
        if inline:
            raw = value.tobytes()[:count * itemsize]
        else:
            raw = self.tiff.source.read(offset, count * itemsize)
        dtype = self._dtypes[kind]
        if kind in _RATIONALS:
            pairs = numpy.frombuffer(raw, dtype, 2 * count).astype(numpy.float64)
            return pairs[0::2] / numpy.where(pairs[1::2] == 0, 1, pairs[1::2])
        return numpy.frombuffer(raw, dtype, count)

    def value(self, tag, default=None):
        """The first value of an integer tag."""
        entry = self.entries.get(tag)
        if entry is None or entry[4] == 0:
            return default
        _, kind, itemsize, inline, _, _, value = entry
        signed = _SIGNED.get(kind)
        if inline and signed is not None:
            # the usual case, an integer held in the entry, without NumPy
            return int.from_bytes(value[:itemsize].tobytes(), self._byteorder, signed=signed)
        return _integers(tag, self.array(tag, 1))[0]

    def values(self, tag, count, default):
        """The first `count` values of an integer tag, the last one repeated
        when it has fewer."""
        values = self.array(tag, count)
        if values is None or len(values) == 0:
            return (default,) * count
        values = _integers(tag, values)
        return values + (values[-1],) * (count - len(values))

    @property
    def subfiletype(self):
        """NewSubfileType: bit 0 a reduced-resolution image, 1 a page of a
        multi-page image, 2 a transparency mask."""
        try:
            return self.value(TAG.NEWSUBFILETYPE, 0)
        except ValueError:
            return 0

    def subifds(self):
        """The pages the page's SubIFDs (tag 330) point to, in order."""
        if self.subifd is not None:
            return []  # (SubIFDs of SubIFDs are not read)
        offsets = self.array(TAG.SUBIFDS)
        if offsets is None or len(offsets) == 0:
            return []
        offsets = [int(v) for v in _integers(TAG.SUBIFDS, offsets)]
        if any(not 8 <= v < self.tiff.size for v in offsets):
            raise ValueError(f'SubIFDs={offsets} point outside the file '
                             f'({self.tiff.size} bytes)')
        _, _, directories = tiff_directories(self.tiff.source.backing, at=offsets)
        return [Page(self.tiff, entries, self.index, k)
                for k, (_, entries) in enumerate(directories)]

    def description(self):
        """ImageDescription as text (UTF-8, else Latin-1), or None."""
        raw = self.array(TAG.IMAGEDESCRIPTION)
        if raw is None:
            return None
        raw = raw.tobytes().split(b'\0', 1)[0]
        try:
            return raw.decode()
        except UnicodeDecodeError:
            return raw.decode('latin-1')

    def pixel_size(self):
        """The size of a pixel, (y, x) in micrometres, from YResolution,
        XResolution (pixels per unit) and ResolutionUnit (2 inch, 3
        centimetre); None when a resolution is missing, zero or not finite,
        or the unit is absent or 1 (none: ImageJ files say their unit in
        their description, see Tiff.imagej)."""
        per = {2: 25400.0, 3: 10000.0}.get(self.value(TAG.RESOLUTIONUNIT, None))
        resolution = self.resolution()
        if per is None or resolution is None:
            return None
        return (per / resolution[0], per / resolution[1])

    def resolution(self):
        """(YResolution, XResolution), pixels per resolution unit, or None
        when one is missing, zero or not finite."""
        found = []
        for tag in (TAG.YRESOLUTION, TAG.XRESOLUTION):
            values = self.array(tag, 1)
            if values is None or len(values) == 0:
                return None
            value = float(values[0])
            if not numpy.isfinite(value) or value <= 0:
                return None
            found.append(value)
        return tuple(found)

    # Layout.

    def layout(self, ycbcr='rgb'):
        if ycbcr not in self._layouts:
            self._layouts[ycbcr] = Layout(self, ycbcr)
        return self._layouts[ycbcr]

    def info(self):
        """What the page's tags say: for a page imread decodes, its checked
        layout and 'decodable' True; for any other (a compression or sample
        format the decoders lack, a malformed tag, strips past the end of the
        file), what its tags say as far as they can be read, 'decodable'
        False and the 'reason', the message imread raises for it."""
        try:
            lay = self.layout()
        except ValueError as exc:
            return self._described(str(exc))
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
        info['decodable'] = True
        if self.subifd is not None:
            info['subifd'] = self.subifd
        return info

    def _described(self, reason):
        """The info of a page that cannot be decoded, from its tags read
        without the checks of Layout: a value that cannot be read at all
        (NaN where an integer belongs, values past the end of the file) is
        None."""

        def read(get, *args):
            try:
                return get(*args)
            except ValueError:
                return None

        width = read(self.value, TAG.IMAGEWIDTH, 0)
        height = read(self.value, TAG.IMAGELENGTH, 0)
        samples = read(self.value, TAG.SAMPLESPERPIXEL, 1)
        # a claim of millions of samples reads no more values than this
        known = samples if samples is not None and 0 < samples <= 1024 else 1
        bps = read(self.values, TAG.BITSPERSAMPLE, known, 1)
        formats = read(self.values, TAG.SAMPLEFORMAT, known, 1)
        compression = read(self.value, TAG.COMPRESSION, 1)
        photometric = read(self.value, TAG.PHOTOMETRIC,
                           1 if samples is None or samples < 3 else 2)
        planar = read(self.value, TAG.PLANARCONFIG, 1)
        tiled = TAG.TILEWIDTH in self.entries or TAG.TILEOFFSETS in self.entries
        if width is None or height is None or samples is None:
            shape = None
        else:
            shape = (height, width) if samples == 1 else (height, width, samples)
        info = {
            'format': 'bigtiff' if self.tiff.bigtiff else 'tiff',
            'page': self.index,
            'shape': shape,
            'dtype': _described_dtype(bps, formats),
            'compression': _compression_name(compression),
            'photometric': (None if photometric is None
                            else PHOTOMETRIC_NAMES.get(photometric, str(photometric))),
            'bitspersample': _one_or_all(bps),
            'byteorder': self.tiff.order,
            'planar': planar == 2 and samples is not None and samples > 1,
        }
        if tiled:
            rows = read(self.value, TAG.TILELENGTH, 0)
            cols = read(self.value, TAG.TILEWIDTH, 0)
            info['tile'] = (rows, cols)
        else:
            rows = read(self.value, TAG.ROWSPERSTRIP, height)
            cols = width
            info['rowsperstrip'] = (min(rows, height) if rows is not None
                                    and height is not None else rows)
        info['chunks'] = _chunk_count(height, width, rows, cols,
                                      samples if info['planar'] else 1)
        info['predictor'] = read(self.value, TAG.PREDICTOR, 1)
        info['fillorder'] = read(self.value, TAG.FILLORDER, 1)
        if compression == COMPRESSION['ccittfax3']:
            t4options = read(self.value, TAG.T4OPTIONS, 0)
            info['t4options'] = None if t4options is None else t4options & 7
        if compression == COMPRESSION['ccittfax4']:
            t6options = read(self.value, TAG.T6OPTIONS, 0)
            info['t6options'] = None if t6options is None else t6options & 7
        info['decodable'] = False
        info['reason'] = reason
        if self.subifd is not None:
            info['subifd'] = self.subifd
        return info

    # Pixels.

    def read(self, dtype=None, numthreads=None, out=None, trusted=False, resilient=False,
             ycbcr='rgb', region=None):
        """The page's pixels: every strip or tile in one call of the decoder.
        Unless `trusted`, a page, strip or tile larger than its data can
        fill is refused first (Layout.check_size). `ycbcr`: 'rgb' or 'raw'
        (what imread says of it).

        `region` (x, y, width, height) in pixels reads that part of the page
        only, decoding only the strips or tiles that meet it: an array of
        (height, width[, samples]), into `out` when given. Strips and tiles
        whose top left corner lies inside the region are decoded straight
        into the result; those that start above or left of it (all of them
        when the region's left edge is not on a tile's) go through scratch
        arrays of bands of rows, each at most twice the result's size or 16
        MiB, or one row of strips or tiles where that is larger (a tall
        strip: from its top to the region's bottom, as wide as from the
        page's left edge to the region's right one), and are copied from
        there. Raw subsampled YCbCr (ycbcr='raw')
        is read in whole data units: the region's edges must lie on them
        (or on the page's right and bottom edges)."""
        lay = self.layout(ycbcr)
        lay.set_decode_dtype(dtype)
        where = f'in {"tile" if lay.tiled else "strip"} {{}} of page {self.index}'
        options = dict(numthreads=numthreads, resilient=resilient)
        if region is None:
            segments = lay.segments()
            if not trusted:
                lay.check_size(segments)
            result = lay.allocate(out)
            self._decode(lay, segments, result, where, new=out is None, **options)
            return result
        y0, x0, height, width = lay.window(region)
        result = lay.allocate(out, (height, width) + lay.shape[2:])
        if height == 0 or width == 0:
            return result
        rows, cols = lay.cell
        grid = (y0 // rows, -(-(y0 + height) // rows), x0 // cols, -(-(x0 + width) // cols))
        segments, indices = lay.grid_segments(*grid)
        if not trusted:
            covered = ((min(grid[1] * rows, lay.shape[0]) - grid[0] * rows,
                        min(grid[3] * cols, lay.shape[1]) - grid[2] * cols) + lay.shape[2:])
            lay.check_size(segments, covered, indices)
        # Segments whose block starts inside the region are drawn straight
        # into the result (the engine clips them at its bottom and right).
        first = -(-y0 // rows) if x0 % cols == 0 else grid[1]
        direct = segments[:, 3] >= first * rows
        if direct.any():
            part = segments[direct]
            part[:, 3] -= first * rows
            part[:, 4] -= x0
            self._decode(lay, part, result[first * rows - y0:], _Where(where, indices[direct]),
                         new=out is None, **options)
        if first == grid[0]:
            return result
        # The others: in bands of grid rows through scratch arrays that start
        # at the band's top left block corner and end with the region.
        left = grid[2] * cols
        band_width = x0 + width - left
        row_bytes = rows * band_width * int(numpy.prod(lay.shape[2:], dtype=numpy.int64)) \
            * lay.decode_dtype.itemsize
        per_band = max(1, max(2 * result.nbytes, _SCRATCH) // max(row_bytes, 1))
        for top_row in range(grid[0], first, per_band):
            end_row = min(top_row + per_band, first)
            top, bottom = top_row * rows, min(end_row * rows, y0 + height)
            chosen = (segments[:, 3] >= top) & (segments[:, 3] < end_row * rows)
            part = segments[chosen]
            part[:, 3] -= top
            part[:, 4] -= left
            scratch = numpy.empty((bottom - top, band_width) + lay.shape[2:], lay.decode_dtype)
            self._decode(lay, part, scratch, _Where(where, indices[chosen]), new=True, **options)
            skip = max(y0 - top, 0)
            result[top + skip - y0:bottom - y0] = scratch[skip:, x0 - left:]
        return result

    def _decode(self, lay, segments, out, where, *, new, numthreads, resilient):
        """One call of the segment decoder: `segments` into `out`."""
        tables = None
        if lay.compression == _JPEG:
            tables = self.array(TAG.JPEGTABLES)
        decode_segments(
            self.tiff.source.backing, segments, out, resilient=resilient,
            codec=COMPRESSION_NAMES[lay.compression], bitspersample=lay.bps,
            byteorder=self.tiff.order, predictor=lay.predictor, fillorder=lay.fillorder,
            t4options=lay.t4options, planar=lay.planar, tables=tables, ycbcr=lay.ycbcr,
            subsampling=lay.subsampling, coefficients=lay.coefficients,
            reference=lay.reference,
            lercwrap=lay.lercwrap,
            numthreads=0 if numthreads is None else numthreads, new=new,
            where=where)


class _Where(str):
    """Names a failing segment of a call that decodes some of a page's
    strips or tiles by its index among all of them (the decoder calls
    format with its index in the call)."""

    def __new__(cls, text, indices):
        self = super().__new__(cls, text)
        self.indices = indices
        return self

    def format(self, i):
        return super().format(int(self.indices[i]))


def _imagej_value(text):
    """A value of an ImageJ description: int, float, bool or text."""
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    if text in ('true', 'false'):
        return text == 'true'
    if '\\u' in text:
        try:
            return text.encode('latin-1').decode('unicode_escape')
        except (UnicodeEncodeError, UnicodeDecodeError):
            pass
    return text


def _compression_name(compression):
    """A compression's name, decoded or not; its number as text when it has
    no name."""
    if compression is None:
        return None
    name = COMPRESSION_NAMES.get(compression) or COMPRESSION_LABELS.get(compression)
    return name or str(compression)


def _one_or_all(values):
    """BitsPerSample as one number when every sample has it, else all."""
    if values is None:
        return None
    return values[0] if len(set(values)) == 1 else values


def _described_dtype(bps, formats):
    """The NumPy dtype of samples of BitsPerSample `bps` and SampleFormat
    `formats` (as read), or None when NumPy has none for them (complex
    integers, samples of different sizes or formats)."""
    if bps is None or formats is None or len(set(bps)) != 1 or len(set(formats)) != 1:
        return None
    try:
        return _sample_dtype(bps[0], formats[0])
    except ValueError:
        return None


def _sample_dtype(bits, sampleformat):
    """The NumPy dtype that samples of `bits` BitsPerSample and SampleFormat
    `sampleformat` decode to: integers of 1 to 32 bits to the smallest type
    that holds them (12 bits to uint16, 24 to uint32; signed ones
    sign-extended), 64-bit ones, floats of 16, 32 and 64 bits, 24-bit floats
    to float32, complex floats of 64 and 128 bits (two float32 or float64).
    Bilevel samples are uint8 0 and 1 whatever their SampleFormat, but
    signed. A ValueError says what is not supported."""
    if sampleformat == 5:
        raise ValueError('SampleFormat=5 (complex integers) is not supported: NumPy has no '
                         'complex integer type')
    if bits == 1 and sampleformat != 2:
        return numpy.dtype(numpy.uint8)  # bilevel pages decode to 0 and 1
    kind = {1: 'u', 2: 'i', 3: 'f', 6: 'c'}.get(sampleformat)
    if kind is None:
        raise ValueError(f'SampleFormat={sampleformat} is not supported')
    if kind in 'ui':
        if not (0 < bits <= 32 or bits == 64):
            raise ValueError(f'BitsPerSample={bits} is not supported')
        size = 1 if bits <= 8 else 2 if bits <= 16 else 4 if bits <= 32 else 8
        return numpy.dtype(f'{kind}{size}')
    sizes = {'f': {16: 2, 24: 4, 32: 4, 64: 8}, 'c': {64: 8, 128: 16}}[kind]
    if bits not in sizes:
        raise ValueError(f'BitsPerSample={bits} is not supported')
    return numpy.dtype(f'{kind}{sizes[bits]}')


def _chunk_count(height, width, rows, cols, planes):
    """How many strips or tiles a page of that size holds, or None when its
    tags give no valid size."""
    sizes = (height, width, rows, cols, planes)
    if any(v is None or not 0 < v < _MAX_DIMENSION for v in sizes):
        return None
    return -(-height // rows) * -(-width // cols) * planes


def _integers(tag, values):
    """The values of a tag as a tuple of integers (rounded toward zero)."""
    if values.dtype.kind != 'f':
        return tuple(values.tolist())
    _check_finite(tag, values)
    return tuple(int(v) for v in values.tolist())


def _check_finite(tag, values):
    """Refuses NaN and infinity where integers are meant, and floats that no
    64-bit integer holds."""
    if values.dtype.kind != 'f':
        return
    if not numpy.isfinite(values).all():
        bad = values[~numpy.isfinite(values)][0]
        raise ValueError(f'TIFF tag {int(tag)} has the value {bad}, not an integer')
    huge = numpy.abs(values) >= 2.0**63
    if huge.any():
        raise ValueError(f'TIFF tag {int(tag)} has the value {values[huge][0]}, '
                         'out of range')


class Layout:
    """What a page's tags say about its pixels, checked."""

    def __init__(self, page, ycbcr='rgb'):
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
        if self.compression in _NO_PREDICTOR:
            # libtiff undoes a predictor only for the compressions that have
            # one: uncompressed, PackBits and JPEG samples are read as stored,
            # whatever the tag says
            self.predictor = 1
        # Only bits 0 to 2 (2-D coding, uncompressed mode, fill bits) mean
        # anything; libtiff ignores the others, and so does this reader.
        self.t4options = page.value(TAG.T4OPTIONS, 0) & 7
        self.t6options = page.value(TAG.T6OPTIONS, 0) & 7
        self.fax = self.compression in FAX_COMPRESSIONS
        self._ycbcr(ycbcr)
        self._sample_dtype()
        self.decode_dtype = self.dtype
        self.lercwrap = self._lerc_wrapper() if self.compression == _LERC else 0
        self._chunks()
        if self.units:
            h, v = self.subsampling
            if not self.tiled and self.down > 1 and self.chunk_rows % v:
                raise ValueError(f'RowsPerStrip={self.chunk_rows} is not a multiple of the '
                                 f'vertical YCbCrSubsampling {v}: its data units do not make '
                                 'one array')
            if self.tiled and (self.chunk_rows % v or self.chunk_cols % h):
                raise ValueError(f'TileWidth={self.chunk_cols} and TileLength={self.chunk_rows}'
                                 f' are not multiples of YCbCrSubsampling={h},{v}')
            self.shape = (-(-self.height // v), -(-self.width // h), h * v + 2)

    def _ycbcr(self, mode):
        """How YCbCr (Photometric=6) samples decode: to RGB (mode 'rgb'),
        as libtiff's TIFFReadRGBAImage gives them, or as stored ('raw')."""
        page = self.page
        # (the engine's arguments; their defaults mean no conversion)
        self.ycbcr = False
        self.subsampling = (1, 1)
        self.coefficients = (0.299, 0.587, 0.114)
        self.reference = (0.0, 255.0, 128.0, 255.0, 128.0, 255.0)
        # raw subsampled data: an array of data units, not of pixels
        self.units = False
        if mode not in ('rgb', 'raw'):
            raise ValueError(f"ycbcr must be 'rgb' or 'raw', not {mode!r}")
        if self.photometric != PHOTOMETRIC['ycbcr']:
            return
        # Chroma subsampled YCbCr is stored in data units of h x v Y samples
        # and one Cb and one Cr; the default is 2, 2.
        sub = page.values(TAG.YCBCRSUBSAMPLING, 2, 2)
        jpeg = self.compression == _JPEG
        named = (f'YCbCrSubsampling={sub[0]},{sub[1]} (Photometric=6, YCbCr, with '
                 f'Compression={self.compression})')
        if mode == 'raw':
            # (JPEG streams are read raw as libtiff's JPEGCOLORMODE_RAW
            # gives them: in the same data units)
            if not self.planar and sub != (1, 1):
                if sub[0] not in (1, 2, 4) or sub[1] not in (1, 2, 4):
                    raise ValueError(f'{named} is not supported: each must be 1, 2 or 4')
                self.units = True
                self.subsampling = sub
            return
        if self.samples != 3:
            raise ValueError(f'SamplesPerPixel={self.samples} with Photometric=6 (YCbCr) '
                             'is not supported: YCbCr converts to RGB from 3 samples '
                             "(ycbcr='raw' reads them as stored)")
        if jpeg and not self.planar:
            # libjpeg converts JPEG coded YCbCr to RGB (as libtiff's
            # JPEGCOLORMODE_RGB), subsampled as the stream says
            self.ycbcr = True
            return
        if sub not in _RGBA_SUBSAMPLING or (self.planar and sub != (1, 1)):
            taken = '1,1' if self.planar else '1,1, 1,2, 2,1, 2,2, 4,1, 4,2 and 4,4'
            raise ValueError(f'{named} is not supported{" when planar" if self.planar else ""}:'
                             f' only {taken} are')
        if self.bps != 8:
            raise ValueError(f'BitsPerSample={self.bps} with Photometric=6 (YCbCr) is not '
                             'supported: only 8-bit YCbCr converts to RGB '
                             "(ycbcr='raw' reads the samples as stored)")
        if sub != (1, 1) and self.predictor != 1 and self.compression not in _NO_PREDICTOR:
            raise ValueError(f'Predictor={self.predictor} is not supported with {named}')
        luma = self._floats(TAG.YCBCRCOEFFICIENTS, 3)
        if luma is not None:
            if numpy.isnan(luma).any() or abs(luma[1]) < numpy.finfo(numpy.float32).eps:
                raise ValueError(f'YCbCrCoefficients={tuple(luma.tolist())} is not valid')
            self.coefficients = tuple(luma.tolist())
        reference = self._floats(TAG.REFERENCEBLACKWHITE, 6)
        if reference is not None:
            low, high = numpy.float32(-0x7FFFFFFF + 128), numpy.float32(0x7FFFFFFF)
            if not ((reference > low) & (reference < high)).all():
                raise ValueError(f'ReferenceBlackWhite={tuple(reference.tolist())} is not '
                                 'valid')
            self.reference = tuple(reference.tolist())
        self.ycbcr = True
        self.subsampling = sub

    def _floats(self, tag, count):
        """The first `count` values of a tag as float32, as libtiff holds
        them (a rational of denominator 0 is 0), or None when the tag is
        absent or has fewer values (libtiff ignores it then)."""
        entry = self.page.entries.get(tag)
        if entry is None or entry[4] < count:
            return None
        _, kind, itemsize, inline, _, offset, value = entry
        if kind in _RATIONALS:
            if inline:
                raw = value.tobytes()[:count * itemsize]
            else:
                raw = self.page.tiff.source.read(offset, count * itemsize)
            pairs = numpy.frombuffer(raw, self.page._dtypes[kind], 2 * count)
            pairs = pairs.astype(numpy.float64)
            with numpy.errstate(divide='ignore', invalid='ignore'):
                values = numpy.where(pairs[1::2] == 0, 0.0, pairs[0::2] / pairs[1::2])
        else:
            values = self.page.array(tag, count).astype(numpy.float64)
        return values.astype(numpy.float32)

    def _lerc_wrapper(self):
        """LercParameters (version, additional compression): what wraps the
        blobs, none when the tag is absent, as libtiff reads it."""
        values = self.page.array(TAG.LERCPARAMETERS, 2)
        if values is None or len(values) < 2:
            return 0
        version, wrapper = _integers(TAG.LERCPARAMETERS, values)
        if wrapper not in _LERC_WRAPPERS:
            raise ValueError(f'LercParameters={version},{wrapper}: additional compression '
                             f'{wrapper} is not supported (0 none, 1 Deflate, 2 Zstandard)')
        return wrapper

    def _sample_dtype(self):
        if self.fax and (self.bps != 1 or self.samples != 1):
            raise ValueError(f'Compression={self.compression} needs BitsPerSample=1 and '
                             f'SamplesPerPixel=1, not {self.bps} and {self.samples}')
        if self.fax:
            self.dtype = numpy.dtype(numpy.uint8)
        elif self.compression == _PIXARLOG:
            # PixarLog decodes to the size BitsPerSample names, whatever it is.
            kind = {1: 'u', 2: 'i', 3: 'f'}.get(self.sampleformat)
            if kind is None:
                raise ValueError(f'SampleFormat={self.sampleformat} is not supported')
            if (kind, self.bps) not in (('u', 8), ('u', 16), ('f', 32)):
                raise ValueError(f'BitsPerSample={self.bps} with SampleFormat='
                                 f'{self.sampleformat} is not a PixarLog data format')
            self.dtype = numpy.dtype(f'{kind}{self.bps // 8}')
        else:
            self.dtype = _sample_dtype(self.bps, self.sampleformat)
        if self.compression == COMPRESSION['webp'] and (
                self.dtype != numpy.uint8 or self.samples not in (3, 4) or self.planar):
            raise ValueError(f'WebP data needs 3 or 4 chunky 8-bit unsigned samples, not '
                             f'SamplesPerPixel={self.samples}, BitsPerSample={self.bps}, '
                             f'PlanarConfiguration={2 if self.planar else 1}')
        if self.compression == _LERC and self.dtype not in _LERC_DTYPES:
            raise ValueError(f'LERC data of BitsPerSample={self.bps} and SampleFormat='
                             f'{self.sampleformat} is not supported (8, 16 and 32-bit '
                             'integers, 32 and 64-bit floats only)')
        # (12-bit JPEG decodes to uint16, as libtiff's samples unpacked)
        if self.compression == _JPEG and not (
                self.dtype == numpy.uint8 or (self.bps == 12 and self.dtype == numpy.uint16)):
            raise ValueError(f'JPEG data of BitsPerSample={self.bps} and SampleFormat='
                             f'{self.sampleformat} is not supported (8-bit and 12-bit unsigned '
                             'only)')
        no_predictor = self.fax or self.compression == _PIXARLOG
        if self.predictor != 1 and self.dtype.kind == 'c':
            raise ValueError(f'Predictor={self.predictor} is not supported with complex '
                             f'samples (SampleFormat={self.sampleformat})')
        if self.predictor == 2:
            # as libtiff, which has no horizontal differencing for other sizes
            if self.bps not in (8, 16, 32, 64) or no_predictor:
                raise ValueError(f'Predictor=2 is not supported with BitsPerSample={self.bps} '
                                 f'and Compression={self.compression}')
        elif self.predictor == 3:
            # (libtiff undoes it on 24-bit floats too, whose bytes it leaves
            # as they are; they are refused here)
            if self.sampleformat != 3 or self.bps not in (16, 32, 64) or no_predictor:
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
            tags = TAG.TILEOFFSETS, TAG.TILEBYTECOUNTS
            names = 'TileOffsets', 'TileByteCounts'
        else:
            rows = page.value(TAG.ROWSPERSTRIP, self.height)
            if rows < 1:
                raise ValueError(f'RowsPerStrip={rows} is not valid')
            self.chunk_rows = min(rows, self.height)
            self.chunk_cols = self.width
            self.across = 1
            self.down = -(-self.height // self.chunk_rows)
            tags = TAG.STRIPOFFSETS, TAG.STRIPBYTECOUNTS
            names = 'StripOffsets', 'StripByteCounts'
        self.planes = planes
        self.nchunks = self.across * self.down * planes
        offsets, counts = (page.array(tag, self.nchunks) for tag in tags)
        for tag, name, values in zip(tags, names, (offsets, counts)):
            if values is None:
                raise ValueError(f'{name} is missing')
            if len(values) < self.nchunks:
                raise ValueError(f'{name} has {len(values)} values, {self.nchunks} needed')
            _check_finite(tag, values)
        raw = offsets, counts
        offsets = offsets.astype(numpy.int64)
        counts = counts.astype(numpy.int64)
        size = self.page.tiff.size
        # Values of 2**63 and more read as negative; no sum that can overflow.
        bad = ((offsets | counts) < 0) | (offsets > size - counts)
        if bad.any():
            i = int(bad.argmax())
            raise ValueError(f'{names[0]}[{i}]={raw[0][i]} with {names[1]}[{i}]={raw[1][i]} '
                             f'runs past the end of the file ({self.page.tiff.size} bytes)')
        self.offsets = offsets
        self.counts = counts
        self.shape = ((self.height, self.width) if self.samples == 1
                      else (self.height, self.width, self.samples))

    def segments(self):
        """The (offset, length, plane, row, col, rows, cols) of every strip
        or tile, in the file's order: a tile's rows and columns are its full
        size, a strip's the rows it holds (fewer in the last one); of raw
        subsampled YCbCr, in data units."""
        return self._segments(numpy.arange(self.nchunks))

    @property
    def cell(self):
        """The rows and columns of the page's array that one strip or tile
        covers (of raw subsampled YCbCr: data units)."""
        if self.units:
            h, v = self.subsampling
            return -(-self.chunk_rows // v), -(-self.chunk_cols // h)
        return self.chunk_rows, self.chunk_cols

    def grid_segments(self, row0, row1, col0, col1):
        """The segments (as segments() gives them) of the strips or tiles of
        rows [row0, row1) and columns [col0, col1) of the grid, of every
        plane, in the file's order, and their indices among all the page's."""
        grid = numpy.ogrid[0:self.planes, row0:row1, col0:col1]
        index = ((grid[0] * self.down + grid[1]) * self.across + grid[2]).ravel()
        return self._segments(index), index

    def _segments(self, index):
        """The segments of the strips or tiles of indices `index`."""
        segments = numpy.empty((len(index), 7), numpy.int64)
        segments[:, 0] = self.offsets[index]
        segments[:, 1] = self.counts[index]
        plane, cell = numpy.divmod(index, self.down * self.across)
        segments[:, 2] = plane
        segments[:, 3] = cell // self.across * self.chunk_rows
        segments[:, 4] = cell % self.across * self.chunk_cols
        if self.tiled:
            segments[:, 5] = self.chunk_rows
        else:
            numpy.minimum(self.chunk_rows, self.height - segments[:, 3], out=segments[:, 5])
        segments[:, 6] = self.chunk_cols
        if self.units:
            h, v = self.subsampling
            segments[:, 3] //= v
            segments[:, 4] //= h
            segments[:, 5] = -(-segments[:, 5] // v)
            segments[:, 6] = -(-segments[:, 6] // h)
        return segments

    def window(self, region):
        """The (row, col, rows, cols) of the page's array that the region
        (x, y, width, height) in pixels covers, checked."""
        region = tuple(operator.index(v) for v in region)
        if len(region) != 4 or region[2] < 0 or region[3] < 0:
            raise ValueError(f'region={region!r} is not (x, y, width, height) of sizes >= 0')
        x, y, w, h = region
        if x < 0 or y < 0 or x + w > self.width or y + h > self.height:
            raise ValueError(f'region={region!r} lies outside the page of {self.width} x '
                             f'{self.height} pixels')
        if not self.units:
            return y, x, h, w
        across, down = self.subsampling
        if (x % across or y % down or ((x + w) % across and x + w != self.width)
                or ((y + h) % down and y + h != self.height)):
            raise ValueError(f"region={region!r} does not fall on the data units of "
                             f"YCbCrSubsampling={across},{down} (ycbcr='raw' reads whole "
                             'units)')
        return (y // down, x // across, -(-(y + h) // down) - y // down,
                -(-(x + w) // across) - x // across)

    @property
    def nbytes(self):
        return int(numpy.prod(self.shape)) * self.decode_dtype.itemsize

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

    def stored_bytes(self, offsets=None, counts=None):
        """The bytes the strips or tiles cover (all of them, or those of
        `offsets` and `counts`): their [offset, offset + count) intervals
        joined, so bytes that several of them share count once (the offsets
        and counts are checked to lie within the file)."""
        if offsets is None:
            offsets, counts = self.offsets, self.counts
        if len(offsets) == 0:
            return 0
        order = numpy.argsort(offsets, kind='stable')
        starts = offsets[order]
        ends = starts + counts[order]
        reach = numpy.maximum.accumulate(ends)
        # what each interval adds beyond the furthest end of those before it
        before = numpy.concatenate((starts[:1], reach[:-1]))
        return int(numpy.maximum(ends - numpy.maximum(starts, before), 0).sum())

    def ratio(self):
        """How many decoded bytes one stored byte can give at most."""
        if self.fax:
            # every decoded pixel is one byte; every stored bit is worth at
            # most MAX_FAX_PIXELS_PER_BIT of them
            return 8 * MAX_FAX_PIXELS_PER_BIT
        ratio = _MAX_RATIO[self.compression]
        if self.compression == _PIXARLOG:
            ratio = ratio * self.decode_dtype.itemsize // 2 + 1
        if self.compression == _PIXARLOG:
            return ratio
        # packed samples: a stored byte holds up to 8 // bps of them
        return ratio * -(-8 * self.decode_dtype.itemsize // self.bps)

    def check_size(self, segments, shape=None, indices=None):
        """Refuse pages, strips and tiles whose decoded size is out of all
        proportion to the data that must fill them, before anything is
        allocated. Of a region: `segments` are the strips or tiles it
        decodes, `indices` their indices on the page and `shape` the part of
        the page they cover."""
        ratio = self.ratio()
        codec = COMPRESSION_NAMES[self.compression]
        counts = segments[:, 1]
        if shape is None:
            shape, nbytes = self.shape, self.nbytes
        else:
            nbytes = int(numpy.prod(shape)) * self.decode_dtype.itemsize
        samples = self.shape[2] if self.units else 1 if self.planar else self.samples
        # The usual page passes both bounds by far: its bytes cover at least
        # its largest strip or tile, and its blocks are no larger than one
        # full strip or tile from its smallest stored one. Only pages these
        # quick bounds do not clear are measured exactly.
        largest = int(counts.max()) if len(counts) else 0
        block = self.chunk_rows * self.chunk_cols * samples * self.decode_dtype.itemsize
        present = counts[counts > 0]
        if (nbytes <= largest * ratio + _SLACK
                and (not len(present) or block <= int(present.min()) * ratio + _SEGMENT_SLACK)):
            return
        stored = self.stored_bytes(segments[:, 0], counts)
        if nbytes > stored * ratio + _SLACK:
            raise ValueError(f'image of {shape} {self.decode_dtype} ({nbytes} bytes) '
                             f'cannot come from {stored} bytes of {codec} data')
        # Each strip or tile decodes to its full block (a tile to all its rows
        # and columns, however little of it lies in the image), from its own
        # bytes; one without bytes is missing and costs nothing. In floats:
        # a block's size can pass 2**63.
        decoded = (segments[:, 5].astype(numpy.float64) * segments[:, 6]
                   * (samples * self.decode_dtype.itemsize))
        counts = segments[:, 1].astype(numpy.float64)
        bad = (counts > 0) & (decoded > counts * ratio + _SEGMENT_SLACK)
        if bad.any():
            i = int(bad.argmax())
            kind = 'tile' if self.tiled else 'strip'
            number = i if indices is None else int(indices[i])
            raise ValueError(f'{kind} {number} of page {self.page.index}: {segments[i, 5]} x '
                             f'{segments[i, 6]} x {samples} {self.decode_dtype} '
                             f'({int(decoded[i])} bytes) cannot come from its '
                             f'{segments[i, 1]} bytes of {codec} data')

    def allocate(self, out, shape=None):
        """The array the page (or a region of `shape`) decodes into: new, or
        `out` checked."""
        if shape is None:
            shape = self.shape
        if out is None:
            # the engine writes all of a new array (new=True)
            return numpy.empty(shape, self.decode_dtype)
        if not isinstance(out, numpy.ndarray):
            raise TypeError(f'out must be a numpy.ndarray, not {type(out).__name__}')
        if out.shape != shape or out.dtype != self.decode_dtype:
            raise ValueError(f'out has shape {out.shape} and dtype {out.dtype}, '
                             f'{shape} and {self.decode_dtype} needed')
        if not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError('out must be a writable C-contiguous array')
        return out
