"""A corpus of TIFF and JPEG 2000 files from writers other than vexlora's,
and what imread makes of each compared with the reference decoders.

TIFF files come from libtiff's tiffcp, ImageMagick, GDAL and vips; each page
is compared with libtiff's decoding of it (support.tiff). JPEG 2000 files
come from OpenJPEG's opj_compress, OpenJPH's ojph_compress, GDAL and
ImageMagick; they are compared with opj_decompress (classic codestreams) or
ojph_expand (HTJ2K). The sources are small images of sizes that are no
multiples of 8 or 16, written once per session by Sources.

CASES is the table of writer, options, source and the outcome expected of
imread: EXACT, or refused(message) for what it does not decode.
files/test_corpus.py checks each case; tools/coverage.py prints the table
of outcomes.
"""

import dataclasses
import os
import shutil
import subprocess

import numpy

from . import htj2k as j2k_tools
from . import tiff as tiff_support

EXACT = 'exact'


def refused(message):
    """The outcome of a page that imread refuses with a ValueError whose
    text holds `message`."""
    return f'refused: {message}'


# What imread refuses today. When a decoder for one of them lands, set it
# to EXACT and the cases that use it check the decoded pages instead.
LERC = EXACT
JPEG12 = EXACT

MAGICK = shutil.which('magick') or shutil.which('convert')

EXECUTABLES = {
    'tiffcp': shutil.which('tiffcp'),
    'magick': MAGICK,
    'gdal': shutil.which('gdal_translate'),
    'vips': shutil.which('vips'),
    'opj': shutil.which('opj_compress'),
    'ojph': shutil.which('ojph_compress'),
}

# name: (shape, dtype, bits of the samples)
SOURCES = {
    'gray8': ((37, 45), 'uint8', 8),
    'rgb8': ((35, 51, 3), 'uint8', 8),
    'rgba8': ((23, 35, 4), 'uint8', 8),
    'gray16': ((37, 45), 'uint16', 16),
    'rgb16': ((33, 47, 3), 'uint16', 16),
    'int16': ((33, 41), 'int16', 16),
    'float32': ((31, 43), 'float32', 32),
    'gray12': ((37, 45), 'uint16', 12),
    # (libtiff's 12-bit JPEG codec packs samples in pairs and drops the last
    # one of a row of an odd number, writing and reading: an even row)
    'gray12even': ((37, 46), 'uint16', 12),
    'gray16even': ((37, 46), 'uint16', 16),
    'bilevel': ((57, 75), 'uint8', 1),
}


class Sources:
    """The source images and the files the writers read them from, made
    once in `folder`: every source as an uncompressed TIFF (libtiff), the
    8- and 16-bit unsigned grey and RGB ones as PGM/PPM too, and int16 as
    raw little-endian samples."""

    def __init__(self, folder):
        self.folder = folder
        self.images = {}
        lib = tiff_support.libtiff()
        for name, (shape, dtype, bits) in SOURCES.items():
            image = source_image(shape, dtype, bits)
            self.images[name] = image
            lib.write(self.path(name, '.tif'), image, bilevel=bits == 1,
                      bits=12 if bits == 12 else None, rowsperstrip=8)
            if dtype in ('uint8', 'uint16') and bits in (8, 16) and shape[2:] in ((), (3,)):
                j2k_tools.write_pnm(self.path(name, '.ppm' if len(shape) == 3 else '.pgm'),
                                    image)
        self.images['int16'].astype('<i2').tofile(self.path('int16', '.rawl'))

    def path(self, name, suffix):
        return os.path.join(self.folder, name + suffix)


def source_image(shape, dtype, bits):
    """Smooth gradients with noise, so that lossy coders have work and
    pages of several strips differ."""
    samples = shape[2] if len(shape) == 3 else 1
    if bits == 1:
        image = j2k_tools.natural_image(*shape, 1, numpy.uint8, seed=1)
        return (image > 127).astype(numpy.uint8)
    return j2k_tools.natural_image(*shape[:2], samples, dtype, bits, seed=len(shape) + bits)


@dataclasses.dataclass(frozen=True)
class Case:
    writer: str  # a key of EXECUTABLES
    options: tuple  # the writer's arguments
    source: str  # a key of SOURCES
    expect: str = EXACT
    suffix: str = '.tif'

    def __str__(self):
        options = ' '.join(self.options) or 'default'
        return f'{self.writer} {options} {self.source}{self.suffix}'

    @property
    def executable(self):
        return EXECUTABLES[self.writer]

    def command(self, sources, target):
        exe, options = self.executable, list(self.options)
        tif = sources.path(self.source, '.tif')
        if self.writer == 'tiffcp':
            return [exe, *options, tif, target]
        if self.writer == 'magick':
            return [exe, tif, *options, target]
        if self.writer == 'gdal':
            return [exe, '-q', *options, tif, target]
        if self.writer == 'vips':
            return [exe, 'tiffsave', tif, target, *options]
        shape = SOURCES[self.source][0]
        if self.source == 'int16':
            height, width = shape
            return [exe, '-i', sources.path('int16', '.rawl'), '-o', target,
                    '-F', f'{width},{height},1,16,s', *options]
        pnm = sources.path(self.source, '.ppm' if len(shape) == 3 else '.pgm')
        return [exe, '-i', pnm, '-o', target, *options]

    def write(self, sources, folder):
        """Write the case's file into `folder`; return its path, or raise
        WriterFailed with the writer's own words."""
        target = os.path.join(folder, 'case' + self.suffix)
        result = subprocess.run([str(a) for a in self.command(sources, target)],
                                capture_output=True, timeout=120)
        if result.returncode != 0 or not os.path.exists(target):
            words = (result.stderr or result.stdout).decode(errors='replace').strip()
            raise WriterFailed(f'{self.writer} failed ({result.returncode}): {words[-300:]}')
        return target


class WriterFailed(RuntimeError):
    pass


def _cases(writer, source_options, suffix='.tif'):
    """Cases of one writer: (sources, options, expected outcome) rows,
    sources separated by spaces, options a string split at spaces."""
    return [Case(writer, tuple(options.split()), source, expect, suffix)
            for sources, options, expect in source_options
            for source in sources.split()]


TIFFCP = _cases('tiffcp', [
    ('gray8 rgb8 rgba8 gray16 int16 float32 bilevel gray12', '-c none', EXACT),
    ('gray8 rgb16 int16 bilevel gray12', '-c lzw', EXACT),
    ('gray8 rgb8 gray16 int16 float32', '-c lzw:2', EXACT),
    ('gray8 rgba8 float32 gray12', '-c zip', EXACT),
    ('rgb8 gray16', '-c zip:2', EXACT),
    ('float32', '-c zip:3', EXACT),
    ('gray8 rgb16 float32', '-c zstd', EXACT),
    ('gray16 float32', '-c zstd:2', EXACT),
    ('rgb8 int16', '-c lzma', EXACT),
    ('float32', '-c lzma:3', EXACT),
    ('gray8 rgb8 bilevel', '-c packbits', EXACT),
    ('gray8 rgb8', '-c jpeg -r 16', EXACT),
    ('rgb8', '-c jpeg:r', EXACT),
    ('rgb8', '-c jpeg:50 -r 32', EXACT),
    ('gray12even', '-c jpeg -r 16', JPEG12),
    ('rgb8 rgba8', '-c webp', EXACT),
    ('rgb8', '-c webp:100', EXACT),
    ('gray8 float32', '-c lerc', LERC),
    ('bilevel', '-c g3', EXACT),
    ('bilevel', '-c g3:2d', EXACT),
    ('bilevel', '-c g3:2d:fill', EXACT),
    ('bilevel', '-c g4', EXACT),
    ('float32', '-c sgilog', refused('Compression=34676 is not supported')),
    ('rgb8 rgba8', '-p separate -c lzw', EXACT),
    ('gray8 rgb16 bilevel', '-t -w 16 -l 16 -c zip', EXACT),
    ('rgb8', '-t -w 32 -l 16 -c jpeg', EXACT),
    ('rgb8', '-t -w 16 -l 16 -p separate -c packbits', EXACT),
    ('gray8 rgb8', '-r 5 -c lzw', EXACT),
    ('gray16 float32 int16', '-B -c lzw:2', EXACT),
    ('float32', '-B -c zip:3', EXACT),
    ('bilevel', '-B -c g4', EXACT),
    ('gray16', '-L -c zip', EXACT),
    ('rgb8 gray16', '-8 -c zstd', EXACT),
    ('rgb8', '-8 -t -w 16 -l 16 -c jpeg', EXACT),
    ('gray8', '-f msb2lsb -c lzw', EXACT),
])

MAGICK_TIFF = _cases('magick', [
    ('gray8 rgb8 rgba8 gray16', '-compress None', EXACT),
    ('gray8 rgb8 rgb16 float32', '-compress LZW', EXACT),
    ('gray8 rgba8 gray16', '-compress Zip', EXACT),
    ('gray8 rgb8', '-compress RLE', EXACT),
    ('gray8 rgb8', '-compress JPEG', EXACT),
    ('bilevel', '-compress Group4', EXACT),
    ('bilevel', '-compress Fax', EXACT),
    ('gray8 rgb16', '-compress LZMA', EXACT),
    ('gray8 rgb8', '-compress Zstd', EXACT),
    ('rgb8 rgba8', '-compress WebP', EXACT),
    ('gray8', '-depth 1', EXACT),
    ('gray8 rgb8', '-depth 2', EXACT),
    ('gray8 rgb8', '-depth 4', EXACT),
    ('gray16 rgb16', '-depth 12', EXACT),
    ('gray8', '-depth 16', EXACT),
    ('gray16', '-depth 32', EXACT),
    ('float32 gray16', '-define quantum:format=floating-point -depth 32', EXACT),
    ('gray16', '-define quantum:format=floating-point -depth 16', EXACT),
    ('gray8 rgb8', '-define tiff:tile-geometry=16x16 -compress Zip', EXACT),
    ('gray16 rgb8', '-define tiff:endian=msb -compress LZW', EXACT),
    ('rgb8', '-interlace Plane -compress LZW', EXACT),
    ('rgb8', '-colorspace YCbCr -compress LZW', EXACT),
    ('gray8', '-define tiff:rows-per-strip=4 -compress Zip', EXACT),
])

GDAL_TIFF = _cases('gdal', [
    ('gray8 rgb8 int16 float32', '-co COMPRESS=NONE', EXACT),
    ('gray8 rgb16 float32', '-co COMPRESS=LZW', EXACT),
    ('gray8 rgb8 gray16', '-co COMPRESS=LZW -co PREDICTOR=2', EXACT),
    ('float32', '-co COMPRESS=DEFLATE -co PREDICTOR=3', EXACT),
    ('gray8 int16', '-co COMPRESS=DEFLATE -co PREDICTOR=2', EXACT),
    ('gray8 rgb8 float32', '-co COMPRESS=ZSTD', EXACT),
    ('float32', '-co COMPRESS=ZSTD -co PREDICTOR=3', EXACT),
    ('gray16', '-co COMPRESS=LZMA', EXACT),
    ('gray8 rgb8', '-co COMPRESS=PACKBITS', EXACT),
    ('gray8 rgb8', '-co COMPRESS=JPEG', EXACT),
    ('rgb8', '-co COMPRESS=JPEG -co PHOTOMETRIC=YCBCR', EXACT),
    ('rgb8', '-co COMPRESS=JPEG -co PHOTOMETRIC=YCBCR -co TILED=YES -co BLOCKXSIZE=16 '
     '-co BLOCKYSIZE=16', EXACT),
    ('gray16even', '-scale 0 65535 0 4095 -co COMPRESS=JPEG -co NBITS=12', JPEG12),
    ('rgb8 rgba8', '-co COMPRESS=WEBP', EXACT),
    ('rgb8', '-co COMPRESS=WEBP -co WEBP_LOSSLESS=YES', EXACT),
    ('gray8 float32', '-co COMPRESS=LERC', LERC),
    ('float32', '-co COMPRESS=LERC_ZSTD -co MAX_Z_ERROR=0.01', LERC),
    ('bilevel', '-co NBITS=1 -co COMPRESS=CCITTFAX4', EXACT),
    ('bilevel', '-co NBITS=1 -co COMPRESS=CCITTFAX3', EXACT),
    ('bilevel', '-co NBITS=1 -co COMPRESS=CCITTRLE', EXACT),
    ('gray8', '-co NBITS=1', EXACT),
    ('gray8 rgb8', '-scale 0 255 0 3 -co NBITS=2', EXACT),
    ('gray8', '-scale 0 255 0 15 -co NBITS=4 -co COMPRESS=LZW', EXACT),
    ('gray16', '-scale 0 65535 0 4095 -co NBITS=12', EXACT),
    ('int16', '-scale -32768 32767 -2048 2047 -co NBITS=12', EXACT),
    ('gray16', '-scale 0 65535 0 4095 -co NBITS=12 -co COMPRESS=DEFLATE', EXACT),
    ('rgb8 rgb16', '-co INTERLEAVE=BAND -co COMPRESS=DEFLATE', EXACT),
    ('gray8 rgb8 float32', '-co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16 '
     '-co COMPRESS=DEFLATE', EXACT),
    ('gray8', '-co BIGTIFF=YES -co COMPRESS=LZW', EXACT),
    ('gray16', '-co ENDIANNESS=BIG -co COMPRESS=DEFLATE -co PREDICTOR=2', EXACT),
    ('float32', '-co ENDIANNESS=BIG -co COMPRESS=DEFLATE -co PREDICTOR=3', EXACT),
    ('gray8 rgb8 float32', '-of COG -co BLOCKSIZE=16 -co COMPRESS=DEFLATE', EXACT),
    ('rgb8', '-of COG -co BLOCKSIZE=16 -co COMPRESS=JPEG', EXACT),
    ('gray16', '-of COG -co BLOCKSIZE=16 -co COMPRESS=ZSTD -co PREDICTOR=YES', EXACT),
    ('rgb8', '-of COG -co BLOCKSIZE=16 -co COMPRESS=WEBP', EXACT),
])

VIPS_TIFF = _cases('vips', [
    ('gray8 rgb8 rgba8 gray16 float32', '--compression none', EXACT),
    ('gray8 rgb8 float32', '--compression deflate', EXACT),
    ('gray8 rgb16', '--compression lzw', EXACT),
    ('gray8', '--compression packbits', EXACT),
    ('gray8 rgb8', '--compression jpeg --Q 80', EXACT),
    ('rgb8 rgba8', '--compression webp', EXACT),
    ('rgb8', '--compression webp --lossless', EXACT),
    ('gray8 gray16', '--compression zstd', EXACT),
    ('gray8 rgb8', '--compression lzw --predictor horizontal', EXACT),
    ('float32', '--compression deflate --predictor float', EXACT),
    ('gray8 rgb8', '--compression deflate --tile --tile-width 16 --tile-height 16', EXACT),
    ('rgb8', '--compression jpeg --tile --tile-width 16 --tile-height 16 --pyramid', EXACT),
    ('gray8 gray16', '--compression deflate --tile --tile-width 16 --tile-height 16 '
     '--pyramid', EXACT),
    ('gray8', '--bitdepth 1', EXACT),
    ('gray8', '--bitdepth 2 --compression lzw --predictor none', EXACT),
    ('gray8', '--bitdepth 4', EXACT),
    ('bilevel', '--compression ccittfax4 --bitdepth 1', EXACT),
    ('gray8', '--bigtiff --compression lzw', EXACT),
])

OPJ = [Case('opj', tuple(options.split()), source, EXACT, suffix)
       for sources, options, suffix in [
           ('gray8 rgb8 gray16 int16', '', '.j2k'),
           ('gray8 rgb8', '', '.jp2'),
           ('gray8', '', '.jpc'),
           ('gray8 rgb8 rgb16', '-I -r 20', '.jp2'),
           ('gray8 rgb8', '-t 16,16 -n 3', '.j2k'),
           ('gray8', '-n 2', '.j2k'),
           ('gray16', '-n 5', '.j2k'),
           ('rgb8', '-r 40,20,10', '.jp2'),
           ('gray8', '-c [32,32],[16,16] -b 16,16', '.j2k'),
           ('gray8', '-b 8,32', '.j2k'),
           ('rgb8', '-SOP -EPH', '.jp2'),
           ('rgb8', '-p LRCP', '.j2k'),
           ('rgb8', '-p RLCP -r 30,10', '.j2k'),
           ('rgb8', '-p RPCL -t 16,16 -n 3', '.j2k'),
           ('rgb8', '-p PCRL -c [32,32],[16,16]', '.j2k'),
           ('rgb8', '-p CPRL -n 3', '.j2k'),
           ('gray8', '-M 1', '.j2k'),
           ('gray8', '-M 2', '.j2k'),
           ('gray8', '-M 4', '.j2k'),
           ('gray8', '-M 8', '.j2k'),
           ('gray8', '-M 16', '.j2k'),
           ('gray8', '-M 32', '.j2k'),
           ('rgb8', '-M 63 -I -r 10', '.jp2'),
           ('rgb8', '-mct 0', '.j2k'),
       ]
       for source in sources.split()]

OJPH = [Case('ojph', tuple(options.split()), source, EXACT, suffix)
        for sources, options, suffix in [
            ('gray8 rgb8 gray16 rgb16', '-reversible true', '.j2c'),
            ('gray8 rgb8', '-reversible true', '.jph'),
            ('gray8 rgb8 gray16', '-qstep 0.01', '.j2c'),
            ('rgb8', '-qstep 0.05', '.jph'),
            ('gray8 rgb8', '-qfactor 60', '.j2c'),
            ('gray8 rgb8', '-reversible true -tile_size {16,16}', '.j2c'),
            ('gray8', '-reversible true -block_size {16,16}', '.j2c'),
            ('gray8', '-reversible true -block_size {8,32} -num_decomps 2', '.j2c'),
            ('gray16', '-reversible true -num_decomps 0', '.j2c'),
            ('rgb8', '-reversible true -prog_order RPCL', '.j2c'),
            ('rgb8', '-reversible true -prog_order PCRL -tile_size {16,16}', '.j2c'),
            ('rgb8', '-reversible true -prog_order CPRL', '.j2c'),
            ('rgb8', '-reversible true -prog_order RLCP', '.j2c'),
            ('rgb8', '-reversible true -colour_trans false', '.j2c'),
        ]
        for source in sources.split()]

GDAL_JP2 = _cases('gdal', [
    ('gray8 rgb8 gray16', '-of JP2OpenJPEG -co REVERSIBLE=YES -co QUALITY=100', EXACT),
    ('rgb8', '-of JP2OpenJPEG -co QUALITY=25', EXACT),
    ('gray8 rgb8', '-of JP2OpenJPEG -co REVERSIBLE=YES -co QUALITY=100 '
     '-a_srs EPSG:4326 -a_ullr 0 1 1 0 -co GeoJP2=YES -co GMLJP2=YES', EXACT),
    ('rgb8', '-of JP2OpenJPEG -co REVERSIBLE=YES -co QUALITY=100 -co BLOCKXSIZE=32 '
     '-co BLOCKYSIZE=32 -co PROGRESSION=RPCL', EXACT),
    ('gray8', '-of JP2OpenJPEG -co CODEC=J2K -co RESOLUTIONS=2', EXACT),
], suffix='.jp2')

MAGICK_JP2 = _cases('magick', [
    ('gray8 rgb8 gray16', '-quality 0', EXACT),
    ('rgb8', '-quality 40', EXACT),
    ('gray8', '-define jp2:tilewidth=16 -define jp2:tileheight=16', EXACT),
], suffix='.jp2')

TIFF_CASES = TIFFCP + MAGICK_TIFF + GDAL_TIFF + VIPS_TIFF
JPEG2000_CASES = OPJ + OJPH + GDAL_JP2 + MAGICK_JP2
CASES = TIFF_CASES + JPEG2000_CASES


def outcome(path, folder):
    """What imread makes of every page of the file at `path` against the
    reference decoder: 'exact', 'refused: <message>' (imread's ValueError)
    or 'mismatch: <what differs>'. `folder` takes the reference's files."""
    from vexlora.io import iminfo, imread
    try:
        infos = iminfo(path)
    except ValueError as error:
        return refused(error)
    for index, info in enumerate(infos):
        try:
            got = imread(path, page=index)
        except ValueError as error:
            return refused(error)
        try:
            if info['compression'] in ('jpeg2000', 'htj2k'):
                expected = jpeg2000_reference(path, info, folder)
            else:
                expected = tiff_reference(path, index, info)
        except (AssertionError, RuntimeError) as error:
            return f'mismatch: page {index}: the reference cannot decode it ({error})'
        if got.shape != expected.shape or got.dtype != expected.dtype:
            return (f'mismatch: page {index}: {got.shape} {got.dtype}, the reference '
                    f'{expected.shape} {expected.dtype}')
        differ = got != expected
        if info['dtype'] is not None and numpy.dtype(info['dtype']).kind in 'fc':
            differ &= ~(numpy.isnan(got) & numpy.isnan(expected))
        if differ.any():
            where = tuple(int(i) for i in numpy.argwhere(differ)[0])
            return (f'mismatch: page {index}: {int(differ.sum())} of {differ.size} samples '
                    f'differ, first at {where}: {got[where]} != {expected[where]}')
    return EXACT


def tiff_reference(path, index, info):
    """libtiff's decoding of a TIFF page, as imread gives it."""
    lib = tiff_support.libtiff()
    shape, dtype, planar = info['shape'], numpy.dtype(info['dtype']), info['planar']
    bits = info['bitspersample']
    if info['photometric'] == 'ycbcr' and info['compression'] != 'jpeg':
        # converted to RGB as libtiff's RGBA interface converts it
        rgb = lib.read_rgba(path, shape, page=index)
        assert rgb is not None, 'TIFFReadRGBAImage refused the page'
        return rgb
    if bits == 1 and dtype == numpy.uint8 and len(shape) == 2:
        return lib.read(path, shape, dtype, page=index, bilevel=True)
    if bits == 8 * dtype.itemsize:
        return lib.read(path, shape, dtype, page=index, planar=planar)
    raw = lib.read(path, shape, dtype, page=index, planar=planar, bits=bits)
    return tiff_support.unpack(raw, shape, bits, dtype.kind, planar).astype(dtype)


def jpeg2000_reference(path, info, folder):
    """opj_decompress's (classic) or ojph_expand's (HTJ2K) decoding of a
    JPEG 2000 file, as imread gives it."""
    with open(path, 'rb') as f:
        codestream = codestream_of(f.read())
    shape, bits = info['shape'], info['bitspersample']
    if info['compression'] == 'htj2k':
        planes = j2k_tools.ojph_expand(codestream, folder, name='reference')
    else:
        source = os.path.join(folder, 'reference.j2k')
        with open(source, 'wb') as f:
            f.write(codestream)
        target = os.path.join(folder, 'reference.rawl')
        j2k_tools.run(j2k_tools.OPJ_DECOMPRESS, '-quiet', '-i', source, '-o', target)
        samples = shape[2] if len(shape) == 3 else 1
        planes = j2k_tools.read_planes(target, (samples, *shape[:2]), bits,
                                       numpy.dtype(info['dtype']).kind == 'i')
    return planes[0] if len(shape) == 2 else numpy.moveaxis(planes, 0, -1)


def codestream_of(data):
    """The codestream of a JP2/JPH file (its jp2c box), or `data` itself."""
    if not data.startswith(b'\x00\x00\x00\x0cjP  '):
        return data
    at = 0
    while at + 8 <= len(data):
        size = int.from_bytes(data[at:at + 4], 'big')
        kind = data[at + 4:at + 8]
        head = 8
        if size == 1:
            size, head = int.from_bytes(data[at + 8:at + 16], 'big'), 16
        elif size == 0:
            size = len(data) - at
        if kind == b'jp2c':
            return data[at + head:at + size]
        at += size
    raise ValueError('no jp2c box')


def run_case(case, sources, folder):
    """The case's outcome, or 'writer failed: ...' when its writer cannot
    write it."""
    try:
        path = case.write(sources, folder)
    except WriterFailed as error:
        return f'writer failed: {error}'
    return outcome(path, folder)


def matches(result, expect):
    """Whether an outcome is the expected one: EXACT itself, or a refusal
    whose message holds the expected one's."""
    if expect == EXACT:
        return result == EXACT
    return result.startswith('refused: ') and expect[len('refused: '):] in result
