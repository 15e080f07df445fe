"""`imwrite`: arrays to TIFF, BigTIFF, JPH and bare HTJ2K codestream files.

The TIFF side hands each page to the engine (`_engine.encode_segments`),
which cuts it into strips or tiles, applies the predictor and compresses
them (none, Deflate, Zstandard, LZW, PackBits) on its threads without the
interpreter lock; PixarLog and fax strips go through their codec modules
one by one. `tiffwrite.TiffWriter` lays out the file. HTJ2K images are one
codestream from `htj2k_encode`, bare or in the boxes of a JPH file. Paths
are written through `tiffwrite.output_file`: a temporary file renamed into
place once complete and on disk."""

import operator
import os
import struct

import numpy

from vexlora.io.tifftags import COMPRESSION, FIELD, PHOTOMETRIC, TAG
from vexlora.io.tiffwrite import TiffWriter, output_file

__all__ = ['imwrite']

# The compressions imwrite writes into TIFF files, by the names iminfo gives.
TIFF_CODECS = ('none', 'ccittrle', 'ccittfax3', 'ccittfax4', 'pixarlog', 'deflate', 'zstd',
               'lzw', 'packbits')
FAX_CODECS = ('ccittrle', 'ccittfax3', 'ccittfax4')
# Codecs that take a predictor (libtiff applies none to uncompressed data).
PREDICTOR_CODECS = ('deflate', 'zstd', 'lzw')
# Codecs the engine encodes, and the levels each takes (None: no level).
ENGINE_CODECS = {'none': None, 'deflate': range(13), 'zstd': range(23), 'lzw': None,
                 'packbits': None}
# File name extensions: the format each one writes.
EXTENSIONS = {'.tif': 'tiff', '.tiff': 'tiff', '.jph': 'jph', '.j2c': 'j2c', '.j2k': 'j2c'}
DTYPES = tuple(numpy.dtype(t) for t in (
    numpy.uint8, numpy.uint16, numpy.uint32, numpy.uint64, numpy.int8, numpy.int16,
    numpy.int32, numpy.int64, numpy.float16, numpy.float32, numpy.float64))
PIXARLOG_DTYPES = tuple(numpy.dtype(t) for t in (numpy.uint8, numpy.uint16, numpy.float32))

# Pages whose samples come to more than this many bytes go into BigTIFF when
# bigtiff=None: below 4 GiB by a margin for what compression may add (zlib
# and Zstandard a few bytes per 16 KiB; fax at most about a byte a pixel,
# which is how bilevel pages are counted) and for the directories.
CLASSIC_LIMIT = (1 << 32) - (1 << 28)


def imwrite(file, data, /, *, codec=None, level=None, tile=None, rowsperstrip=None,
            predictor=None, photometric=None, planar=False, pages=False, resolution=None,
            bigtiff=None, overwrite=False, numthreads=None):
    """Write an image, or several as the pages of one TIFF file.

    `file` is a path or a binary file object (seekable for TIFF), written
    from its position. A path is written whole or not at all: into a
    temporary file beside it, flushed to disk and renamed into place once
    complete, so a failure part-way leaves no file (and an existing one as it
    was); an existing file is replaced only with `overwrite=True`, else
    FileExistsError naming the path is raised before anything is encoded.

    The format follows the path's extension: `.tif` or `.tiff` TIFF (BigTIFF
    when `bigtiff` is true, or, with None, when the samples of all pages come
    to more than 4 GiB less 256 MiB), `.jph` a JPH file (the HTJ2K codestream
    in JPEG 2000 boxes), `.j2c` or `.j2k` a bare HTJ2K codestream. A file
    object gets TIFF, unless `codec` is 'htj2k' (a bare codestream) or 'jph'.

    `data` is an array of shape (height, width) or (height, width, samples)
    (what `imread` returns), or a list or tuple of such arrays, one TIFF page
    each; with `pages=True` the first axis of an array counts pages instead
    ((pages, height, width) or (pages, height, width, samples)). Sample
    types: uint8 to uint64, int8 to int64, float16, float32 and float64;
    bool arrays make 1-bit pages (with 1, True, black: MinIsWhite).

    TIFF options:
      codec: 'none' (the default), 'deflate', 'zstd', 'lzw', 'packbits',
        'pixarlog' (uint8,
        uint16 or float32; lossless for uint8), or the fax codecs 'ccittrle',
        'ccittfax3', 'ccittfax4' for bilevel pages (uint8 0 and 1, or bool),
        written MinIsWhite, 1 black, as fax pages are.
      level: the codec's level (Deflate 0-12, default 6 as libtiff;
        Zstandard 0-22, default 3; PixarLog's zlib level; none for LZW,
        PackBits and uncompressed data).
      tile: (rows, columns), multiples of 16, for tiles (not PixarLog,
        whose tiles libtiff misreads); else strips of
        `rowsperstrip` rows (None: as many as make about 64 KiB, a whole page
        for fax codecs).
      predictor: 2 (horizontal differencing, integer samples) or 3
        (floating point, float samples) with 'deflate', 'zstd' or 'lzw';
        None or 1 for none.
      photometric: a name ('minisblack', 'miniswhite', 'rgb', ...) or the
        tag's number; None is RGB for 3 or 4 samples of a non-bilevel page,
        MinIsWhite for bilevel pages and MinIsBlack otherwise.
      planar: True stores each sample in planes of its own (PlanarConfig 2).
      resolution: pixels per inch (a positive integer), written as the
        XResolution and YResolution of every page; None writes none.

    HTJ2K (codec 'htj2k' or 'jph', or a .jph, .j2c or .j2k path): `data` is one
    image of the integer types of 1, 2 or 4 bytes or float32, encoded by
    `htj2k_encode` with `level` (None lossless), `tile` as (rows, columns)
    and `numthreads`; the TIFF options are refused.

    `numthreads` is the number of threads encoding strips and tiles at once
    (None or 0: every processor the process may use; capped at that; the
    file's bytes do not depend on it); PixarLog and fax strips are encoded
    one at a time. Invalid arguments raise ValueError
    or TypeError before the file is touched; a codec's failure raises its
    own exception.
    """
    fmt = _format(file, codec)
    threads = _threads(numthreads)
    if fmt == 'tiff':
        plan = _tiff_plan(data, codec=codec, level=level, tile=tile,
                          rowsperstrip=rowsperstrip, predictor=predictor,
                          photometric=photometric, planar=planar, pages=pages,
                          resolution=resolution, bigtiff=bigtiff)
        write = lambda fh: _write_tiff(fh, plan, threads)  # noqa: E731
    else:
        for name, value in (('rowsperstrip', rowsperstrip), ('predictor', predictor),
                            ('photometric', photometric), ('resolution', resolution),
                            ('bigtiff', bigtiff)):
            if value is not None:
                raise ValueError(f'{name}={value!r} applies to TIFF files only')
        if planar or pages:
            raise ValueError('planar and pages apply to TIFF files only')
        image = _htj2k_image(data)
        tile = _pair('tile', tile)
        write = lambda fh: _write_htj2k(fh, image, fmt, level, tile, threads)  # noqa: E731
    if isinstance(file, (str, bytes, os.PathLike)):
        with output_file(file, overwrite=overwrite) as fh:
            write(fh)
    else:
        write(file)


def _format(file, codec):
    if isinstance(file, (str, bytes, os.PathLike)):
        extension = os.path.splitext(os.fsdecode(file))[1].lower()
        fmt = EXTENSIONS.get(extension)
        if fmt is None:
            raise ValueError(f'cannot tell the format of {os.fsdecode(file)!r}: the name '
                             f'must end in one of {", ".join(EXTENSIONS)}')
        if fmt == 'tiff' and codec in ('htj2k', 'jph'):
            raise ValueError(f'codec={codec!r} writes .jph, .j2c or .j2k files, not TIFF')
        if fmt != 'tiff' and codec not in (None, 'htj2k', 'jph'):
            raise ValueError(f'codec={codec!r} cannot write {extension} files (HTJ2K only)')
        return fmt
    if codec == 'htj2k':
        return 'j2c'
    if codec == 'jph':
        return 'jph'
    return 'tiff'


def available_threads():
    """The cores this process may run on."""
    return len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') \
        else os.cpu_count() or 1


def _threads(numthreads):
    available = available_threads()
    if numthreads is None:
        return available
    numthreads = operator.index(numthreads)
    if numthreads < 0:
        raise ValueError(f'numthreads={numthreads} < 0')
    return min(numthreads or available, available)


def _pair(name, value):
    if value is None:
        return None
    try:
        pair = tuple(operator.index(v) for v in value)
    except TypeError:
        raise TypeError(f'{name} must be a pair of integers, not {value!r}') from None
    if len(pair) != 2 or min(pair) < 1:
        raise ValueError(f'invalid {name}={value!r}')
    return pair


# --- TIFF ---------------------------------------------------------------------------


class _Page:
    """One page as it will be written: the image (native byte order),
    its tags and how it is cut."""

    def __init__(self, image, bilevel, tags, chunkrows, tile, planar):
        self.image, self.bilevel, self.tags = image, bilevel, tags
        self.chunkrows, self.tile, self.planar = chunkrows, tile, planar

    def pieces(self):
        """The arrays of the strips or tiles, in the file's order: plane by
        plane when planar, tiles row by row, edge tiles padded with 0."""
        image = self.image
        planes = [image[..., s:s + 1] for s in range(image.shape[2])] if self.planar else [image]
        height, width = image.shape[:2]
        for plane in planes:
            if self.tile is None:
                for y in range(0, height, self.chunkrows):
                    yield plane[y:y + self.chunkrows]
                continue
            rows, cols = self.tile
            for y in range(0, height, rows):
                for x in range(0, width, cols):
                    piece = plane[y:y + rows, x:x + cols]
                    if piece.shape[:2] != (rows, cols):
                        full = numpy.zeros((rows, cols) + piece.shape[2:], piece.dtype)
                        full[:piece.shape[0], :piece.shape[1]] = piece
                        piece = full
                    yield piece


class _Plan:
    def __init__(self, pages, codec, level, predictor, bigtiff):
        self.pages, self.codec, self.level = pages, codec, level
        self.predictor, self.bigtiff = predictor, bigtiff


def _page_list(data, pages):
    if isinstance(data, (list, tuple)):
        if pages:
            raise ValueError('pages=True applies to an array; a list is already pages')
        images = [numpy.asarray(d) for d in data]
        if not images:
            raise ValueError('no pages to write: data is an empty sequence')
        return images
    image = numpy.asarray(data)
    if pages:
        if image.ndim not in (3, 4):
            raise ValueError(f'pages=True needs a 3-D or 4-D array, not shape {image.shape}')
        if len(image) == 0:
            raise ValueError('no pages to write: data has 0 pages')
        return list(image)
    return [image]


def _tiff_plan(data, *, codec, level, tile, rowsperstrip, predictor, photometric, planar,
               pages, resolution, bigtiff):
    codec = 'none' if codec is None else codec
    if codec not in TIFF_CODECS:
        raise ValueError(f'codec={codec!r} not in {sorted(TIFF_CODECS) + ["htj2k", "jph"]}')
    predictor = 1 if predictor is None else operator.index(predictor)
    if predictor not in (1, 2, 3):
        raise ValueError(f'predictor={predictor} not in (1, 2, 3)')
    if predictor != 1 and codec not in PREDICTOR_CODECS:
        raise ValueError(f'predictor={predictor} does not apply to codec={codec!r}')
    if codec in ENGINE_CODECS and level is not None:
        levels = ENGINE_CODECS[codec]
        level = operator.index(level)
        if levels is None:
            raise ValueError(f'level={level} does not apply to codec={codec!r}')
        if level not in levels:
            raise ValueError(f'level={level} not in {levels.start} to {levels.stop - 1} '
                             f'for codec={codec!r}')
    tile = _pair('tile', tile)
    if tile is not None:
        if tile[0] % 16 or tile[1] % 16:
            raise ValueError(f'invalid tile={tile!r}: rows and columns must be multiples of 16')
        if rowsperstrip is not None:
            raise ValueError('rowsperstrip and tile exclude each other')
        if codec == 'pixarlog':
            # libtiff decodes every PixarLog row as wide as the image, so it
            # misreads tiles narrower than the image
            raise ValueError('PixarLog is written in strips only, not tile=' + repr(tile))
    if rowsperstrip is not None:
        rowsperstrip = operator.index(rowsperstrip)
        if rowsperstrip < 1:
            raise ValueError(f'rowsperstrip={rowsperstrip} < 1')
    if isinstance(photometric, str):
        if photometric not in PHOTOMETRIC:
            raise ValueError(f'photometric={photometric!r} not in {sorted(PHOTOMETRIC)}')
        photometric = PHOTOMETRIC[photometric]
    elif photometric is not None:
        photometric = operator.index(photometric)
    if resolution is not None:
        resolution = operator.index(resolution)
        if resolution < 1:
            raise ValueError(f'resolution={resolution} < 1')
    planar = bool(planar)
    fax = codec in FAX_CODECS
    result, total = [], 0
    for number, image in enumerate(_page_list(data, pages)):
        where = f'page {number}: ' if number or isinstance(data, (list, tuple)) or pages else ''
        page = _tiff_page(image, where, codec, fax, tile, rowsperstrip, predictor,
                          photometric, planar)
        if resolution is not None:
            page.tags += [(TAG.XRESOLUTION, FIELD.RATIONAL, [resolution, 1]),
                          (TAG.YRESOLUTION, FIELD.RATIONAL, [resolution, 1]),
                          (TAG.RESOLUTIONUNIT, FIELD.SHORT, [2])]  # inches
        total += page.image.size if page.bilevel else page.image.nbytes
        result.append(page)
    big = total > CLASSIC_LIMIT if bigtiff is None else bool(bigtiff)
    return _Plan(result, codec, level, predictor, big)


def _tiff_page(image, where, codec, fax, tile, rowsperstrip, predictor, photometric, planar):
    if image.ndim not in (2, 3) or 0 in image.shape:
        raise ValueError(f'{where}images must be (height, width) or (height, width, '
                         f'samples), not shape {image.shape}')
    dtype = image.dtype
    bilevel = dtype == numpy.bool_ or fax
    if bilevel:
        if image.ndim != 2:
            raise ValueError(f'{where}bilevel pages must be 2-D, not shape {image.shape}')
        if dtype != numpy.bool_:
            if dtype != numpy.uint8:
                raise ValueError(f'{where}codec={codec!r} takes uint8 0 and 1 or bool data, '
                                 f'not {dtype}')
            if image.size and image.max() > 1:
                raise ValueError(f'{where}codec={codec!r} takes the sample values 0 and 1, '
                                 f'not {int(image.max())}')
        if codec == 'pixarlog':
            raise ValueError(f'{where}PixarLog cannot store bilevel pages')
        if predictor != 1:
            raise ValueError(f'predictor={predictor} does not apply to bilevel pages')
        image = image.astype(numpy.uint8, copy=False)
    else:
        if dtype.newbyteorder('=') not in DTYPES:
            raise ValueError(f'{where}dtype {dtype} cannot be written '
                             f'(one of {", ".join(d.name for d in DTYPES)} or bool)')
        image = image.astype(dtype.newbyteorder('='), copy=False)
        dtype = image.dtype
        if codec == 'pixarlog' and dtype not in PIXARLOG_DTYPES:
            raise ValueError(f'{where}PixarLog cannot store {dtype} samples')
        if predictor == 2 and dtype.kind == 'f':
            raise ValueError(f'predictor=2 is for integer samples, not {dtype}')
        if predictor == 3 and dtype.kind != 'f':
            raise ValueError(f'predictor=3 is for floating-point samples, not {dtype}')
    if image.ndim == 2:
        image = image[..., numpy.newaxis]
    height, width, samples = image.shape
    planar = planar and samples > 1
    tags = [(TAG.IMAGEWIDTH, FIELD.LONG, [width]),
            (TAG.IMAGELENGTH, FIELD.LONG, [height]),
            (TAG.COMPRESSION, FIELD.SHORT, [COMPRESSION[codec]]),
            (TAG.SAMPLESPERPIXEL, FIELD.SHORT, [samples]),
            (TAG.PLANARCONFIG, FIELD.SHORT, [2 if planar else 1])]
    if bilevel:
        photo = PHOTOMETRIC['miniswhite'] if photometric is None else photometric
        tags.append((TAG.BITSPERSAMPLE, FIELD.SHORT, [1]))
        if codec == 'ccittfax3':
            tags.append((TAG.T4OPTIONS, FIELD.LONG, [0]))
        if codec == 'ccittfax4':
            tags.append((TAG.T6OPTIONS, FIELD.LONG, [0]))
    else:
        if photometric is None:
            photo = PHOTOMETRIC['rgb' if samples in (3, 4) else 'minisblack']
        else:
            photo = photometric
        tags += [(TAG.BITSPERSAMPLE, FIELD.SHORT, [dtype.itemsize * 8] * samples),
                 (TAG.SAMPLEFORMAT, FIELD.SHORT, [{'u': 1, 'i': 2, 'f': 3}[dtype.kind]]
                  * samples)]
        colours = 3 if photo == PHOTOMETRIC['rgb'] else 1
        if samples > colours:
            # the samples beyond the colours are unassociated alpha
            tags.append((TAG.EXTRASAMPLES, FIELD.SHORT, [2] * (samples - colours)))
        if predictor != 1:
            tags.append((TAG.PREDICTOR, FIELD.SHORT, [predictor]))
    tags.append((TAG.PHOTOMETRIC, FIELD.SHORT, [photo]))
    if tile is not None:
        tags += [(TAG.TILEWIDTH, FIELD.LONG, [tile[1]]), (TAG.TILELENGTH, FIELD.LONG, [tile[0]])]
        chunkrows = None
    else:
        if rowsperstrip is None:
            if bilevel and codec not in ENGINE_CODECS:
                rowsperstrip = height
            else:
                rowbytes = (width + 7) // 8 if bilevel else \
                    width * (1 if planar else samples) * dtype.itemsize
                rowsperstrip = max(1, (1 << 16) // rowbytes)
        chunkrows = min(rowsperstrip, height)
        tags.append((TAG.ROWSPERSTRIP, FIELD.LONG, [chunkrows]))
    return _Page(image, bilevel, tags, chunkrows, tile, planar)


def _write_tiff(fh, plan, threads):
    writer = TiffWriter(fh, byteorder='<', bigtiff=plan.bigtiff)
    for page in plan.pages:
        if plan.codec in ENGINE_CODECS:
            chunks = _engine_chunks(plan, page, threads)
        else:
            chunks = map(_encoder(plan), page.pieces())
        writer.write_page(chunks, page.tags, tiled=page.tile is not None)


def _engine_chunks(plan, page, threads):
    """The stored strips or tiles of `page`, encoded by the engine."""
    from vexlora._engine import encode_segments
    image, tile = page.image, page.tile
    if page.bilevel:
        # 1-bit rows, the first pixel in the high bit: bytes of 8 pixels
        # (tile columns are multiples of 16)
        image = numpy.packbits(image[..., 0], axis=1)
        tile = None if tile is None else (tile[0], tile[1] // 8)
    data, offsets = encode_segments(
        numpy.ascontiguousarray(image), codec=plan.codec, level=plan.level,
        predictor=plan.predictor, rowsperstrip=page.chunkrows, tile=tile,
        planar=page.planar, numthreads=threads)
    view = memoryview(data)
    offsets = offsets.tolist()
    return [view[offsets[i]:offsets[i + 1]] for i in range(len(offsets) - 1)]


def _encoder(plan):
    """The function from the array of a PixarLog or fax strip or tile to
    its stored bytes."""
    codec, level = plan.codec, plan.level
    if codec in FAX_CODECS:
        from vexlora import _faxbits
        function = getattr(_faxbits, f'{codec}_encode')
        if codec == 'ccittfax3':
            return lambda piece: function(numpy.ascontiguousarray(piece[..., 0]), level)
        return lambda piece: function(numpy.ascontiguousarray(piece[..., 0]))
    from vexlora._filmcurve import pixarlog_encode
    return lambda piece: pixarlog_encode(numpy.ascontiguousarray(_squeeze(piece)), level,
                                         byteorder='<')


def _squeeze(piece):
    return piece[..., 0] if piece.shape[-1] == 1 else piece


# --- HTJ2K --------------------------------------------------------------------------


def _htj2k_image(data):
    if isinstance(data, (list, tuple)):
        raise ValueError('HTJ2K files hold one image, not a sequence')
    image = numpy.asarray(data)
    if image.ndim not in (2, 3) or 0 in image.shape:
        raise ValueError('images must be (height, width) or (height, width, samples), '
                         f'not shape {image.shape}')
    return image


def _write_htj2k(fh, image, fmt, level, tile, threads):
    from vexlora._wavelet import htj2k_encode, htj2k_info
    kwargs = {'numthreads': threads}
    if tile is not None:
        kwargs['tile'] = (tile[1], tile[0])  # htj2k_encode takes (width, height)
    codestream = htj2k_encode(image, level, **kwargs)
    if fmt == 'jph':
        fh.write(_jph_head(htj2k_info(codestream), len(codestream)))
    fh.write(codestream)


def _box(kind, payload):
    return struct.pack('>I', 8 + len(payload)) + kind + payload


def _jph_head(info, size):
    """The boxes of a JPH file before its codestream, and the header of
    the contiguous codestream box holding `size` bytes."""
    shape = info['shape']
    if len(shape) == 2:
        height, width, samples = shape[0], shape[1], 1
    elif info['planar']:
        samples, height, width = shape
    else:
        height, width, samples = shape
    bits = info['bitspersample']
    signed = info['dtype'].kind == 'i'
    depth = (bits - 1) | (0x80 if signed else 0)
    signature = _box(b'jP  ', b'\r\n\x87\n')
    filetype = _box(b'ftyp', b'jph ' + struct.pack('>I', 0) + b'jph ')
    # compression type 7 (JPEG 2000), colour space not unknown, no IPR
    header = _box(b'ihdr', struct.pack('>IIHBBBB', height, width, samples, depth, 7, 0, 0))
    colour = _box(b'colr', struct.pack('>BBBI', 1, 0, 0, 16 if samples >= 3 else 17))
    jp2h = _box(b'jp2h', header + colour)
    if size + 8 < 1 << 32:
        contiguous = struct.pack('>I', size + 8) + b'jp2c'
    else:
        contiguous = struct.pack('>I', 1) + b'jp2c' + struct.pack('>Q', size + 16)
    return signature + filetype + jp2h + contiguous
