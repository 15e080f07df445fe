"""Reading TIFF, JPEG 2000 and CZI files and OME-Zarr stores into NumPy
arrays, and writing TIFF.

`imread` returns the pixels of one page, `iminfo` describes every page
without reading pixel data, `imwrite` writes arrays as TIFF, JPH or HTJ2K
codestream files (`write`); `CziReader` opens a CZI file for its subblocks,
scenes and planes. This package only walks TIFF directories, JPEG 2000
boxes and CZI directories (`tiff`, `jpeg2000`, `czi`, over the input
`sources`; OME-Zarr stores through zarr, in `omezarr`); the
pixel data goes to the package's decoders, which decode the strips or tiles
of a page in one call, with the interpreter lock released. `tiffwrite`
lays out the TIFF files that `imwrite` (`write`) encodes, with the tag table
(`tifftags`) the reader uses. `to_ome_zarr` (`convert`) converts files to
OME-Zarr stores.
"""

import operator
import os

import numpy

from vexlora.io import czi, jpeg2000, omezarr
from vexlora.io.czi import CziReader
from vexlora.io.sources import MemorySource, RemoteSource, is_url, open_source
from vexlora.io.tiff import Tiff
from vexlora.io.convert import to_ome_zarr
from vexlora.io.write import imwrite

__all__ = ['imread', 'iminfo', 'imwrite', 'CziReader', 'to_ome_zarr']


def imread(file, /, *, page=0, level=0, region=None, dtype=None, numthreads=None, out=None,
           trusted=False, resilient=False, ycbcr='rgb', lazy=False):
    """Return the image of one page of a TIFF or JPEG 2000 file, of a CZI file,
    or of an OME-Zarr store.

    `file` is a path (str or os.PathLike) of a regular file, a binary file
    object or a bytes-like object holding a TIFF or BigTIFF file, a JPEG 2000
    codestream or a JP2/JPH file (HTJ2K codestreams decode through OpenJPH,
    those of the classic block coder of ISO 15444-1 through OpenJPEG, to the samples
    opj_decompress gives; JP2 files with a palette, channels reordered by
    their channel definitions, or in a colour space that opj_decompress
    converts to RGB are refused). A file object is
    read from where it stands to its end; one that is not a regular file (a
    pipe, a socket) is read up to `vexlora.io.sources.STREAM_LIMIT` bytes
    (1 GiB) unless `trusted`.

    TIFF pages decode with the compressions none (1), CCITT Modified Huffman
    (2), Group 3 (3, T4Options honoured), Group 4 (4), LZW (5, the old
    LSB-first form too), JPEG (7, 8-bit, with JPEGTables), Deflate (8,
    32946), PackBits (32773), PixarLog (32909), LERC (34887, 8, 16 and
    32-bit integers, float32 and float64, bare or in Deflate or Zstandard as
    LercParameters says; pixels its mask leaves out are NaN, or 0 in
    integers, and an 8-bit page's unassociated alpha is 255 or 0), LZMA
    (34925), Zstandard (50000) and WebP (50001, RGB or RGBA), with the
    horizontal (2) and
    floating-point (3) predictors, in strips or tiles, chunky or planar,
    FillOrder 1 or 2. The result has shape (height, width) for one sample per
    pixel and (height, width, samples) otherwise, whatever the planar
    configuration of the file.

    YCbCr pages (Photometric 6) decode to RGB, shape (height, width, 3):
    JPEG data through libjpeg (as libtiff's JPEGCOLORMODE_RGB), 8-bit data
    of every other compression as libtiff's TIFFReadRGBAImage converts it
    (YCbCrSubsampling 1,1, 1,2, 2,1, 2,2, 4,1, 4,2 or 4,4, chunky; 1,1
    planar too; with YCbCrCoefficients and ReferenceBlackWhite); other
    YCbCr pages are refused. `ycbcr='raw'` reads them as stored instead:
    (height, width, samples) for YCbCrSubsampling 1,1 (JPEG data decoded
    without colour conversion) and planar pages; chunky subsampled pages
    come back as their data units, shape (ceil(height / v), ceil(width / h),
    h * v + 2) for YCbCrSubsampling h,v: each unit h x v Y samples (row by
    row), then Cb and Cr, as libtiff's TIFFReadEncodedStrip delivers them
    (JPEG data: as libjpeg's raw data read gives them, JPEGCOLORMODE_RAW).
    12-bit JPEG pages decode to uint16. Other pages read the same either
    way.

    Bilevel (1-bit) pages come back as uint8 sample values 0 and 1, as the
    file stores them: on a MinIsWhite page (the usual fax page) 1 is black,
    on a MinIsBlack page 1 is white. `iminfo` tells which.

    `page` selects the TIFF page (0 is the first; an integer). `dtype` is
    the sample format PixarLog pages decode to: None follows BitsPerSample
    and SampleFormat (which libtiff rewrites to 8-bit unsigned in every
    PixarLog file it closes), or uint8, uint16 or float32; for other pages
    it must be None or the page's own dtype. `numthreads` is the number of
    threads the strips or tiles of the page decode on (None or 0: all cores
    the process may use). `out` is an optional C-contiguous array of the
    result's shape and dtype to fill.

    A declared image size that the file's data cannot fill is refused before
    anything is allocated: a strip or tile may decode to at most its own
    stored bytes times its compression's largest ratio (none 1, LZW 2560,
    Deflate 1032, PackBits 64, Zstandard 32768, PixarLog 1032 per 16-bit
    token, JPEG 2048, LZMA 16384, WebP 2**26, LERC 2**17; fax data at most
    `vexlora.io.tiff.MAX_FAX_PIXELS_PER_BIT` pixels, 65536, per stored bit,
    whatever width the file declares), a page to at most the bytes its
    strips and tiles cover (bytes they share counted once) times that ratio,
    and a JPEG 2000 image to at most its codestream's bytes times
    `vexlora.io.jpeg2000.MAX_RATIO` (2**21), each plus 1 MiB. `trusted=True`
    lifts these bounds (and the file object limit) for callers who trust
    their files.

    A strip or tile whose data ends before its pixels do (an LZW, Deflate,
    PackBits, Zstandard or PixarLog stream that ends early, fax data that
    ends before its rows, uncompressed data of fewer bytes) raises
    ValueError naming it. `resilient=True` keeps what was decoded of such a strip or tile and
    fills the rest with 0 (never what `out` held); corrupt data still
    raises. A strip or tile of byte count 0 is missing (as in GDAL's sparse
    files) and reads as 0 either way.

    A CZI file (Zeiss) has one page: its first scene (the whole image when
    its subblocks give no scene), with an axis for every dimension of size
    > 1 but the scene, in the order H, V, B, R, I, T, C, Z, then Y, X and
    the samples of colour pixels (RGB order); each plane is composed of its
    layer-0 subblocks as `CziReader.read` does (M index ascending, on 0).
    `dtype` must be None, `resilient` has no effect there; unless `trusted`, a
    scene larger than its subblocks can account for (`CziReader.check_claim`)
    is refused before anything is allocated.
    `level` k > 0 reads the scene downscaled by 2**k as `CziReader.read`
    does (its width and height divided by 2**k, rounded down). `region`
    (x, y, width, height) reads a rectangle of that image, x and y counted
    from its top left corner in the pixels of the level: the same pixels as
    that rectangle of the whole level. `lazy=True` returns the array as a
    dask array instead, chunked on the subblock grid, whose tasks reopen the
    file (`CziReader.to_dask`), for level 0 (`region` slices it): `file`
    must then be the path or URL of a CZI file.

    An OME-Zarr store (NGFF 0.5, zarr format 3) is a directory, named with
    or without the .ome.zarr suffix, or a URL ending in '.zarr' or '/',
    whose zarr.json holds 'ome' attributes. Its pages are its images: the
    one of a store with multiscales at its root, those of a
    bioformats2raw layout (the groups OME's 'series' lists, else 0, 1,
    ...), or the fields of a plate's wells. `level` selects the
    multiscales dataset (0, the first, is full resolution), `region` (x,
    y, width, height) a rectangle of it on its last two spatial axes (y,
    x). The result has the stored axes (such as t, c, z, y, x) but those
    of size 1 other than y and x, so that a store converted from a file
    reads as the file does; `iminfo` gives the stored axes. `lazy=True`
    returns it as a dask array over the level's zarr array (a dask chunk
    per shard of the array, or per chunk where unsharded). The arrays decode through zarr with
    whatever codecs they name (vexlora's are found through their entry
    points, zarr's own blosc, zstd, gzip and sharding). `dtype` must be
    None or the array's, `numthreads`, `trusted`, `resilient` and `ycbcr`
    have no effect there (zarr decodes chunks on its own threads). A
    directory that is not such a store raises ValueError naming it.

    For a TIFF page, `level` k > 0 reads level k of its pyramid (its
    reduced-resolution SubIFDs, or else the reduced-resolution pages that
    follow it: `vexlora.io.Tiff.pyramid`; IndexError past the last), and
    `region` (x, y, width, height in the pixels of that level) reads that
    rectangle, decoding only the strips or tiles that meet it. A JPEG 2000
    image is read whole: `level` must be 0 and `region` None (ValueError).

    `file` may also be a URL that fsspec opens ('https://...', 's3://...'
    where its filesystem is installed). A CZI file is read by ranges: its
    header and directories, then the subblocks a read needs; a TIFF or
    JPEG 2000 file is fetched whole.

    Errors: a malformed file raises ValueError naming the page, tag, strip
    or tile, or box at fault (also for compressions, layouts and sample
    formats outside those above, and for a path that is not a regular file),
    or the codec's own error (a RuntimeError) for corrupt compressed data; a
    page that does not exist raises IndexError; bad arguments raise
    TypeError (a wrong type) or ValueError (a wrong value, such as a negative
    `numthreads`). Every offset, count and size is checked, without overflow,
    before use. Nothing else escapes but MemoryError for a genuine
    allocation failure and OSError for a genuine I/O failure.
    """
    page, level = operator.index(page), operator.index(level)
    trusted, resilient = _flag('trusted', trusted), _flag('resilient', resilient)
    lazy = _flag('lazy', lazy)
    if omezarr.is_store(file):
        return _read_store(file, page, level, region, dtype, out, lazy)
    if lazy:
        if not (is_url(file) or isinstance(file, (str, os.PathLike))):
            raise ValueError('lazy=True needs the path or URL of a CZI file')
        if page != 0 or dtype is not None or out is not None:
            raise ValueError('lazy=True reads page 0 of a CZI file, without dtype or out')
        if level != 0:
            raise ValueError(f'level={level}: lazy=True reads level 0 of a CZI file')
        with CziReader(file) as reader:  # ValueError if not a CZI file
            array = reader.to_dask()
            if region is None:
                return array
            axes = len(reader.planes())
            x, y, w, h = czi._inside(region, array.shape[axes + 1], array.shape[axes], 0)
            return array[(slice(None),) * axes + (slice(y, y + h), slice(x, x + w))]
    if not isinstance(ycbcr, str):
        raise TypeError(f"ycbcr must be 'rgb' or 'raw', not {type(ycbcr).__name__}")
    if ycbcr not in ('rgb', 'raw'):
        raise ValueError(f"ycbcr must be 'rgb' or 'raw', not {ycbcr!r}")
    with open_source(file, trusted=trusted) as source:
        if czi.is_czi(source):
            if page != 0:
                raise IndexError(f'page={page} out of range: a CZI file has one page')
            if dtype is not None:
                raise ValueError(f'dtype={dtype!r}: CZI files decode to their own dtype')
            return CziReader.over(source).imread(level=level, region=region,
                                                 numthreads=numthreads, out=out, trusted=trusted)
        if isinstance(source, RemoteSource):
            source = MemorySource(source.whole())
        if jpeg2000.is_jpeg2000(source):
            _whole_page('JPEG 2000', level, region)
            if page != 0:
                raise IndexError(f'page={page} out of range: a JPEG 2000 file has one page')
            return jpeg2000.read(source.whole(), dtype, out, trusted=trusted,
                                 resilient=resilient, numthreads=numthreads)
        tiff = Tiff(source)
        chosen = tiff.page(page)
        if level:
            levels = tiff.pyramid(page)
            if not 0 <= level < len(levels):
                raise IndexError(f'level={level} out of range: page {page} has '
                                 f'{len(levels)} level{"s" if len(levels) > 1 else ""}')
            chosen = levels[level]
        return chosen.read(dtype=dtype, numthreads=numthreads, out=out, trusted=trusted,
                           resilient=resilient, ycbcr=ycbcr, region=region)


def iminfo(file, /):
    """Return a list with one dict per page describing a TIFF or JPEG 2000 file,
    a CZI file or an OME-Zarr store.

    Each dict has `shape`, `dtype`, `compression` (name) and `photometric`
    (name) of the page, its strip or tile layout, and what the codec's
    header tells (for JPEG 2000 the `htj2k_info` facts, or for classic
    codestreams, whose compression is 'jpeg2000', those of
    `vexlora._engine.j2k_info`), and `decodable`,
    whether `imread` decodes the page. Every page is described, whatever
    its compression or sample format: one that `imread` cannot decode (an
    unsupported compression or bit depth, a malformed tag, strips or tiles
    past the end of the file) has `decodable` False and `reason`, the
    message of the ValueError `imread` raises for it, and what its tags say
    as far as they can be read: `dtype` is None where NumPy has no type for
    its samples (12-bit, complex integers), the name of a compression
    without a decoder is given as well as known, else its number as text,
    and a value that cannot be read is None. No pixel data is read. `file`
    is what `imread` takes; a file whose structure cannot be walked (no
    TIFF header, a broken chain of directories, a damaged JPEG 2000 box)
    raises ValueError naming the page, tag or box at fault.

    For an OME-Zarr store (see `imread`), one dict per image: 'format'
    'ome-zarr', `shape` and `dtype` of level 0, `axes` (the axis names as
    stored, such as 'czyx', joined when each is one letter, else a tuple),
    `name` (of the multiscales, or None), `path` (the image's group in the
    store, '' for the root), `levels` (the shape of each level), `scale`
    (per level, the scale of its coordinateTransformations times that of
    the whole multiscales), `units` (axis name to unit, for axes that give
    one), `channels` (the omero channel labels, or None), `chunks` (the
    chunk shape of level 0), `shards` (its shard shape, or None unsharded)
    and `codecs` (the names of the codecs of its chunks, inside the shards
    when sharded). Only zarr.json files are read.
    """
    if omezarr.is_store(file):
        store = omezarr.OmeZarr(file)
        return [store.info(page) for page in range(len(store.images))]
    with open_source(file) as source:
        if czi.is_czi(source):
            return [CziReader.over(source).info()]
        if isinstance(source, RemoteSource):
            source = MemorySource(source.whole())
        if jpeg2000.is_jpeg2000(source):
            return [jpeg2000.info(source.whole())]
        return [page.info() for page in Tiff(source).pages()]


def _whole_page(kind, level, region):
    """JPEG 2000 images are read whole, at level 0."""
    if level != 0:
        raise ValueError(f'level={level}: {kind} files are read at level 0 only')
    if region is not None:
        raise ValueError(f'region={region!r}: {kind} files are read whole')


def _read_store(file, page, level, region, dtype, out, lazy):
    store = omezarr.OmeZarr(file)
    if lazy and out is not None:
        raise ValueError('lazy=True reads without out')
    data = store.read(page, level=level, region=region, lazy=lazy)
    if dtype is not None and numpy.dtype(dtype) != data.dtype:
        raise ValueError(f'dtype={dtype!r}: OME-Zarr arrays read as their own dtype, '
                         f'{data.dtype}')
    if out is None:
        return data
    czi._check_out(out, data.shape, data.dtype)
    out[...] = data
    return out


def _flag(name, value):
    if not isinstance(value, (bool, numpy.bool_)):
        raise TypeError(f'{name} must be True or False, not {type(value).__name__}')
    return bool(value)
