"""The TIFF tags, field types and names that the reader and the writer share."""

import enum

__all__ = ['TAG', 'FIELD', 'FIELD_FORMATS', 'RATIONALS', 'COMPRESSION', 'COMPRESSION_NAMES',
           'FAX_COMPRESSIONS', 'PHOTOMETRIC', 'PHOTOMETRIC_NAMES',
           'COMPRESSION_LABELS']


class TAG(enum.IntEnum):
    """Numbers of the tags read or written."""

    NEWSUBFILETYPE = 254
    IMAGEWIDTH = 256
    IMAGELENGTH = 257
    BITSPERSAMPLE = 258
    COMPRESSION = 259
    PHOTOMETRIC = 262
    FILLORDER = 266
    IMAGEDESCRIPTION = 270
    STRIPOFFSETS = 273
    SAMPLESPERPIXEL = 277
    ROWSPERSTRIP = 278
    STRIPBYTECOUNTS = 279
    XRESOLUTION = 282
    YRESOLUTION = 283
    PLANARCONFIG = 284
    T4OPTIONS = 292
    T6OPTIONS = 293
    RESOLUTIONUNIT = 296
    PREDICTOR = 317
    SUBIFDS = 330
    TILEWIDTH = 322
    TILELENGTH = 323
    TILEOFFSETS = 324
    TILEBYTECOUNTS = 325
    EXTRASAMPLES = 338
    SAMPLEFORMAT = 339
    JPEGTABLES = 347
    YCBCRCOEFFICIENTS = 529
    YCBCRSUBSAMPLING = 530
    REFERENCEBLACKWHITE = 532
    LERCPARAMETERS = 50674


class FIELD(enum.IntEnum):
    """TIFF field types."""

    BYTE = 1
    ASCII = 2
    SHORT = 3
    LONG = 4
    RATIONAL = 5
    SBYTE = 6
    UNDEFINED = 7
    SSHORT = 8
    SLONG = 9
    SRATIONAL = 10
    FLOAT = 11
    DOUBLE = 12
    IFD = 13
    LONG8 = 16
    SLONG8 = 17
    IFD8 = 18


# Field type: (struct code, size of one value). A rational is two values.
FIELD_FORMATS = {
    FIELD.BYTE: ('B', 1), FIELD.ASCII: ('B', 1), FIELD.SHORT: ('H', 2),
    FIELD.LONG: ('I', 4), FIELD.RATIONAL: ('I', 4), FIELD.SBYTE: ('b', 1),
    FIELD.UNDEFINED: ('B', 1), FIELD.SSHORT: ('h', 2), FIELD.SLONG: ('i', 4),
    FIELD.SRATIONAL: ('i', 4), FIELD.FLOAT: ('f', 4), FIELD.DOUBLE: ('d', 8),
    FIELD.IFD: ('I', 4), FIELD.LONG8: ('Q', 8), FIELD.SLONG8: ('q', 8),
    FIELD.IFD8: ('Q', 8),
}
RATIONALS = (FIELD.RATIONAL, FIELD.SRATIONAL)

# Compression by name; the names are also those of the decoders.
COMPRESSION = {
    'none': 1, 'ccittrle': 2, 'ccittfax3': 3, 'ccittfax4': 4, 'lzw': 5, 'jpeg': 7,
    'deflate': 8, 'packbits': 32773, 'pixarlog': 32909, 'lerc': 34887, 'lzma': 34925,
    'zstd': 50000, 'webp': 50001,
}
# Name by compression number: the old Deflate number reads as Deflate too.
COMPRESSION_NAMES = {number: name for name, number in COMPRESSION.items()}
COMPRESSION_NAMES[32946] = 'deflate'
FAX_COMPRESSIONS = (COMPRESSION['ccittrle'], COMPRESSION['ccittfax3'],
                    COMPRESSION['ccittfax4'])

PHOTOMETRIC = {
    'miniswhite': 0, 'minisblack': 1, 'rgb': 2, 'palette': 3, 'mask': 4,
    'separated': 5, 'ycbcr': 6, 'cielab': 8,
}
PHOTOMETRIC_NAMES = {number: name for name, number in PHOTOMETRIC.items()}

# Names of compressions that no decoder here reads, by number: iminfo names
# the pages it cannot decode with them. A compression that gains a decoder
# goes into COMPRESSION, which is looked up first.
COMPRESSION_LABELS = {
    5: 'lzw', 6: 'ojpeg', 7: 'jpeg', 9: 'jbig', 32773: 'packbits', 34676: 'sgilog',
    34677: 'sgilog24', 34712: 'jpeg2000', 34887: 'lerc', 34925: 'lzma', 50001: 'webp',
    50002: 'jpegxl',
}
