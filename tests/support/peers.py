"""Other programs as readers of the files vexlora writes: libtiff (tiffcp),
GDAL (gdal_translate), ImageMagick, vips and Pillow for TIFF; ojph_expand,
opj_decompress and GDAL for HTJ2K.

Each reader decodes one page with its program into an array as imread gives
it: samples of the page's dtype, (height, width) or (height, width,
samples), bilevel pages as their stored 0/1 values (1 black on the
MinIsWhite pages imwrite writes). Where a program hands out something else
(ImageMagick's int16 samples offset by 32768, white as 255 on bilevel
pages) the reader undoes exactly that, so any other difference remains.

`support(peer, codec, dtype, samples, bilevel)` says whether a peer reads a
kind of page at all: None when it does, else why not. The programs run
through htj2k.run, which raises RuntimeError with their words when they
fail.
"""

import os
import shutil

import numpy

from . import htj2k as j2k_tools
from . import tiff as tiff_support
from .corpus import MAGICK

TIFFCP = shutil.which('tiffcp')
GDAL_TRANSLATE = shutil.which('gdal_translate')
VIPS = shutil.which('vips')


def _pillow():
    try:
        import PIL.Image  # noqa: F401
    except ImportError:
        return None
    return 'PIL'


TIFF_PEERS = {'libtiff': TIFFCP, 'gdal': GDAL_TRANSLATE, 'magick': MAGICK, 'vips': VIPS,
              'pillow': _pillow()}
HTJ2K_PEERS = {'ojph': j2k_tools.OJPH_EXPAND, 'opj': j2k_tools.OPJ_DECOMPRESS,
               'gdal': GDAL_TRANSLATE}

# The TIFF compressions Pillow decodes (itself or through its libtiff).
PILLOW_CODECS = ('none', 'packbits', 'lzw', 'deflate', 'zstd', 'ccittrle', 'ccittfax3',
                 'ccittfax4')
# Pillow's modes for the sample types and counts it has them for.
PILLOW_MODES = {('uint8', 1), ('uint8', 3), ('uint8', 4), ('uint16', 1), ('int16', 1),
                ('float32', 1), ('int32', 1)}


def support(peer, codec, dtype, samples, bilevel=False, planar_tiles=False):
    """None when `peer` reads pages of this kind, else the reason it
    does not; `planar_tiles`: tiles, each sample in planes of its own."""
    dtype = numpy.dtype(dtype).name
    if (peer == 'libtiff' and codec == 'pixarlog' and samples == 1
            and tiff_support.version() < (4, 7, 2)):
        return 'libtiff before 4.7.2 misreads PixarLog pages of one sample'
    if peer == 'vips' and planar_tiles and samples > 1:
        return 'vips does not read tiles of separate planes'
    if peer == 'vips' and dtype in ('uint64', 'int64', 'float16'):
        return f'vips has no {dtype} format'
    if peer == 'vips' and dtype == 'float64':
        return 'vips refuses 64-bit floating-point TIFF samples ("samples out of range")'
    if peer == 'pillow':
        if codec not in PILLOW_CODECS:
            return f'Pillow has no {codec} decoder'
        if not bilevel and (dtype, samples) not in PILLOW_MODES:
            return f'Pillow has no mode for {samples} x {dtype}'
    if peer == 'magick':
        if dtype.startswith('float'):
            return 'ImageMagick (Q16, no HDRI) clips floating-point samples to 0-1'
        if numpy.dtype(dtype).itemsize > 2:
            return f'ImageMagick (Q16) keeps 16 bits of {dtype} samples'
        if samples not in (1, 3, 4):
            return f'ImageMagick has no raw format of {samples} samples'
    if peer == 'ojph' and samples > 1 and dtype not in ('uint8', 'uint16'):
        return 'ojph_expand writes several components only as unsigned TIFF'
    if peer in ('opj', 'gdal') and codec == 'htj2k' and numpy.dtype(dtype).itemsize > 2:
        return 'OpenJPEG decodes at most 31 bits a sample'
    if peer == 'gdal' and codec == 'htj2k' and dtype == 'int8':
        # ojph_compress's signed 8-bit codestreams too
        return 'GDAL reads signed 8-bit JPEG 2000 samples as bytes, negative ones as 0'
    return None


def read(peer, path, page, shape, dtype, folder, *, bilevel=False, planar=False):
    """Page `page` of the file at `path` as `peer` decodes it; `shape` and
    `dtype` are the page's (imread's), `planar` whether its samples are in
    planes of their own, `folder` takes the program's files."""
    path, dtype = os.fspath(path), numpy.dtype(dtype)
    if peer == 'gdal':
        return _gdal(path, page, shape, dtype, folder)
    if peer in ('ojph', 'opj'):
        return _htj2k(peer, path, shape, dtype, folder)
    if peer == 'libtiff':
        return _libtiff(path, page, shape, dtype, folder, bilevel, planar)
    return {'magick': _magick, 'vips': _vips, 'pillow': _pillow_read}[peer](
        path, page, shape, dtype, folder, bilevel)


def _libtiff(path, page, shape, dtype, folder, bilevel, planar):
    # tiffcp decodes with libtiff's codecs into an uncompressed file (of
    # the same planar configuration: it converts only 8-bit samples)
    target = os.path.join(folder, 'tiffcp.tif')
    j2k_tools.run(TIFFCP, '-c', 'none', f'{path},{page}', target)
    return tiff_support.libtiff().read(target, shape, dtype, bilevel=bilevel, planar=planar)


# ENVI's numbers of the sample types
ENVI_TYPES = {1: 'u1', 2: 'i2', 3: 'i4', 4: 'f4', 5: 'f8', 12: 'u2', 13: 'u4', 14: 'i8',
              15: 'u8'}


def _gdal(path, page, shape, dtype, folder):
    source = path if path.endswith(('.jph', '.j2c', '.j2k')) else f'GTIFF_DIR:{page + 1}:{path}'
    target = os.path.join(folder, 'gdal.bin')
    # ENVI files have no int8 type: those samples go out as int16
    wider = ['-ot', 'Int16'] if dtype == numpy.int8 else []
    j2k_tools.run(GDAL_TRANSLATE, '-q', '-of', 'ENVI', '-co', 'INTERLEAVE=BIP', *wider,
                  source, target)
    with open(os.path.join(folder, 'gdal.hdr')) as f:
        header = dict(line.split('=', 1) for line in f if '=' in line)
    order = '>' if header['byte order '].strip() == '1' else '<'
    # GDAL gives float16 samples as float32 (before 3.11): they come back
    # unchanged
    filetype = numpy.dtype(order + ENVI_TYPES[int(header['data type '])])
    return numpy.fromfile(target, filetype).astype(dtype).reshape(shape)


def _magick(path, page, shape, dtype, folder, bilevel):
    samples = shape[2] if len(shape) == 3 else 1
    kind = {1: 'gray', 3: 'rgb', 4: 'rgba'}[samples]
    depth = 8 if bilevel else 8 * dtype.itemsize
    target = os.path.join(folder, 'magick.raw')
    j2k_tools.run(MAGICK, f'{path}[{page}]', '-depth', str(depth), '-endian', 'LSB',
                  f'{kind}:{target}')
    raw = numpy.fromfile(target, f'<u{depth // 8}').reshape(shape)
    if bilevel:
        # black is 0, white the greatest value
        return numpy.select([raw == 0, raw == 255], [1, 0], 2).astype(numpy.uint8)
    if dtype == numpy.int8:
        # 8-bit signed samples come out as their bytes, read as unsigned
        # (a libtiff-written file's too)
        return raw.view(numpy.int8)
    if dtype.kind == 'i':
        # 16-bit signed samples come out offset by half their range
        return (raw.astype(numpy.int64) - (1 << (depth - 1))).astype(dtype)
    return raw.astype(dtype)


def _vips(path, page, shape, dtype, folder, bilevel):
    target = os.path.join(folder, 'vips.raw')
    j2k_tools.run(VIPS, 'rawsave', f'{path}[page={page}]', target)
    if bilevel:
        # black is 0, white 255
        raw = numpy.fromfile(target, numpy.uint8).reshape(shape)
        return numpy.select([raw == 0, raw == 255], [1, 0], 2).astype(numpy.uint8)
    return numpy.fromfile(target, dtype).reshape(shape)


def _pillow_read(path, page, shape, dtype, folder, bilevel):
    from PIL import Image
    with Image.open(path) as image:
        image.seek(page)
        array = numpy.asarray(image)
    if bilevel:
        return (~array).astype(numpy.uint8)  # True is white
    return array.astype(dtype.newbyteorder('=')).reshape(shape)


def _htj2k(peer, path, shape, dtype, folder):
    # the file as it is, a JPH file as a JPH file
    samples = shape[2] if len(shape) == 3 else 1
    if dtype.kind == 'f':
        # float32 samples are coded as the int32 of their bits
        return _htj2k(peer, path, shape, numpy.dtype(numpy.int32), folder).view(dtype)
    signed, bits = dtype.kind == 'i', dtype.itemsize * 8
    out = os.path.join(folder, peer + '-out')
    if peer == 'opj':
        j2k_tools.run(j2k_tools.OPJ_DECOMPRESS, '-quiet', '-i', path, '-o', out + '.rawl')
        planes = j2k_tools.read_planes(out + '.rawl', (samples, *shape[:2]), bits, signed)
    elif samples == 1:
        j2k_tools.run(j2k_tools.OJPH_EXPAND, '-i', path, '-o', out + '.raw')
        planes = j2k_tools.read_raw(out + '.raw', shape, bits, signed)[numpy.newaxis]
    else:
        j2k_tools.run(j2k_tools.OJPH_EXPAND, '-i', path, '-o', out + '.tif')
        planes = numpy.moveaxis(j2k_tools.read_tiff(out + '.tif'), -1, 0)
    return planes[0] if samples == 1 else numpy.moveaxis(planes, 0, -1)
