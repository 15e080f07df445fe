"""A minimal TIFF writer for the command line: one strip or tiles per page,
uncompressed, Deflate, PixarLog or CCITT fax, classic TIFF of either byte
order or BigTIFF."""

import struct
import zlib

import numpy

from vexlora.io.tifftags import COMPRESSION, FIELD, FIELD_FORMATS, PHOTOMETRIC, RATIONALS, TAG

__all__ = ['TiffWriter', 'write_tiff']

# The compressions written, by the names the reader gives them.
WRITTEN = ('none', 'ccittfax3', 'ccittfax4', 'deflate', 'pixarlog')


class TiffWriter:
    """Writes pages one after another into a seekable binary file object."""

    def __init__(self, fh, *, byteorder='<', bigtiff=False):
        if byteorder not in ('<', '>'):
            raise ValueError(f'invalid byteorder={byteorder!r}')
        self.fh = fh
        self.order = byteorder
        self.bigtiff = bigtiff
        self.start = fh.tell()
        mark = b'II' if byteorder == '<' else b'MM'
        if bigtiff:
            fh.write(mark + struct.pack(byteorder + 'HHHQ', 43, 8, 0, 0))
            self.next_pointer = self.start + 8
        else:
            fh.write(mark + struct.pack(byteorder + 'HI', 42, 0))
            self.next_pointer = self.start + 4

    def _pad(self):
        if (self.fh.tell() - self.start) % 2:
            self.fh.write(b'\0')

    def write_page(self, chunks, tags, *, tiled=False):
        """Write the encoded strips or tiles and a directory of `tags`: a list
        of (tag, field type, values), rationals as pairs of values; the
        offsets and byte counts of the chunks are added."""
        fh, order = self.fh, self.order
        offsets, counts = [], []
        for chunk in chunks:
            self._pad()
            offsets.append(fh.tell() - self.start)
            counts.append(len(chunk))
            fh.write(chunk)
        big = self.bigtiff or max(offsets + [0]) + max(counts + [0]) >= 1 << 32
        if big and not self.bigtiff:
            raise ValueError('image too large for classic TIFF: use BigTIFF')
        kind = FIELD.LONG8 if self.bigtiff else FIELD.LONG
        tags = list(tags) + [
            (TAG.TILEOFFSETS if tiled else TAG.STRIPOFFSETS, kind, offsets),
            (TAG.TILEBYTECOUNTS if tiled else TAG.STRIPBYTECOUNTS, kind, counts),
        ]
        tags.sort(key=lambda t: t[0])
        self._pad()
        ifd = fh.tell() - self.start
        if self.bigtiff:
            count_fmt, inline, ptr_fmt = 'Q', 8, 'Q'
        else:
            count_fmt, inline, ptr_fmt = 'H', 4, 'I'
        entry_size = 2 + 2 + inline * 2
        entries_end = ifd + struct.calcsize(count_fmt) + len(tags) * entry_size
        extra_at = entries_end + inline
        head = struct.pack(order + count_fmt, len(tags))
        extra = b''
        body = b''
        for tag, code, values in tags:
            values = list(values)
            n = len(values) // 2 if code in RATIONALS else len(values)
            data = struct.pack(order + FIELD_FORMATS[code][0] * len(values), *values)
            entry = struct.pack(order + 'HH' + ptr_fmt, tag, code, n)
            if len(data) <= inline:
                entry += data.ljust(inline, b'\0')
            else:
                if len(extra) % 2:
                    extra += b'\0'
                entry += struct.pack(order + ptr_fmt, extra_at + len(extra))
                extra += data
            body += entry
        fh.write(head + body + struct.pack(order + ptr_fmt, 0) + extra)
        end = fh.tell()
        fh.seek(self.next_pointer)
        fh.write(struct.pack(order + ptr_fmt, ifd))
        fh.seek(end)
        self.next_pointer = self.start + entries_end


def _strips(image, rowsperstrip):
    return [image[i:i + rowsperstrip] for i in range(0, image.shape[0], rowsperstrip)]


def write_tiff(fh, images, *, compression='none', level=None, rowsperstrip=None,
               photometric=None, t4options=0, byteorder='<', bigtiff=False,
               resolution=None):
    """Write images (a list of arrays) as the pages of one TIFF file.

    `compression` is one of the names `iminfo` reports: 'none', 'ccittfax3',
    'ccittfax4', 'deflate' or 'pixarlog'. Fax compressions take 2-D arrays
    with non-zero for black and write MinIsWhite pages; 'none' also writes
    1-bit pages for bool arrays. Other images are uint8, uint16 or float32,
    (height, width) or (height, width, samples), written with contiguous
    samples. `photometric` is a PhotometricInterpretation number (None: RGB
    for 3 and 4 samples, else MinIsBlack).
    """
    if compression not in WRITTEN:
        raise ValueError(f'compression={compression!r} not in {sorted(WRITTEN)}')
    code = COMPRESSION[compression]
    fax = compression in ('ccittfax3', 'ccittfax4')
    writer = TiffWriter(fh, byteorder=byteorder, bigtiff=bigtiff)
    for image in images:
        image = numpy.asarray(image)
        bilevel = fax or image.dtype == numpy.bool_
        if bilevel and image.ndim != 2:
            raise ValueError(f'bilevel pages must be 2-D, not shape {image.shape}')
        if image.ndim not in (2, 3):
            raise ValueError(f'images must be 2-D or 3-D, not shape {image.shape}')
        height, width = image.shape[:2]
        samples = 1 if image.ndim == 2 else image.shape[2]
        rows = rowsperstrip or height
        tags = [(TAG.IMAGEWIDTH, FIELD.LONG, [width]),
                (TAG.IMAGELENGTH, FIELD.LONG, [height]),
                (TAG.COMPRESSION, FIELD.SHORT, [code]),
                (TAG.SAMPLESPERPIXEL, FIELD.SHORT, [samples]),
                (TAG.ROWSPERSTRIP, FIELD.LONG, [rows]),
                (TAG.PLANARCONFIG, FIELD.SHORT, [1])]
        if resolution:
            tags += [(TAG.XRESOLUTION, FIELD.RATIONAL, [int(resolution), 1]),
                     (TAG.YRESOLUTION, FIELD.RATIONAL, [int(resolution), 1]),
                     (TAG.RESOLUTIONUNIT, FIELD.SHORT, [2])]  # inches
        if bilevel:
            black = image != 0
            tags += [(TAG.BITSPERSAMPLE, FIELD.SHORT, [1]),
                     (TAG.PHOTOMETRIC, FIELD.SHORT, [PHOTOMETRIC['miniswhite']])]
            if compression == 'ccittfax3':
                tags.append((TAG.T4OPTIONS, FIELD.LONG, [t4options]))
            chunks = [_encode_bilevel(strip, compression, level, t4options)
                      for strip in _strips(black, rows)]
        else:
            dtype = image.dtype
            if dtype not in (numpy.uint8, numpy.uint16, numpy.float32, numpy.float64,
                             numpy.int8, numpy.int16, numpy.int32, numpy.uint32):
                raise ValueError(f'dtype {dtype} cannot be written')
            if compression == 'pixarlog' and dtype not in (numpy.uint8, numpy.uint16,
                                                           numpy.float32):
                raise ValueError(f'PixarLog cannot store {dtype} samples')
            bps = dtype.itemsize * 8
            sampleformat = {'u': 1, 'i': 2, 'f': 3}[dtype.kind]
            if photometric is None:
                photo = PHOTOMETRIC['rgb' if samples in (3, 4) else 'minisblack']
            else:
                photo = photometric
            tags += [(TAG.BITSPERSAMPLE, FIELD.SHORT, [bps] * samples),
                     (TAG.PHOTOMETRIC, FIELD.SHORT, [photo]),
                     (TAG.SAMPLEFORMAT, FIELD.SHORT, [sampleformat] * samples)]
            if samples in (2, 4):
                # the sample beyond the colours is unassociated alpha
                tags.append((TAG.EXTRASAMPLES, FIELD.SHORT,
                             [2] * (samples - (3 if samples == 4 else 1))))
            image = image.astype(dtype.newbyteorder(byteorder), copy=False)
            chunks = [_encode_samples(numpy.ascontiguousarray(strip), compression, level,
                                      byteorder)
                      for strip in _strips(image, rows)]
        writer.write_page(chunks, tags)


def _encode_bilevel(black, compression, level, t4options):
    if compression == 'none':
        return numpy.packbits(black, axis=1).tobytes()
    if compression == 'deflate':
        return zlib.compress(numpy.packbits(black, axis=1).tobytes(),
                             6 if level is None else level)
    if compression == 'pixarlog':
        raise ValueError('PixarLog cannot store bool samples')
    from vexlora import _faxbits
    if compression == 'ccittfax4':
        return bytes(_faxbits.ccittfax4_encode(black.astype(numpy.uint8)))
    return bytes(_faxbits.ccittfax3_encode(black.astype(numpy.uint8), t4options=t4options))


def _encode_samples(strip, compression, level, byteorder):
    if compression == 'none':
        return strip.tobytes()
    if compression == 'deflate':
        return zlib.compress(strip.tobytes(), 6 if level is None else level)
    from vexlora._filmcurve import pixarlog_encode
    native = strip.astype(strip.dtype.newbyteorder('='), copy=False)
    return bytes(pixarlog_encode(native, level, byteorder=byteorder))
