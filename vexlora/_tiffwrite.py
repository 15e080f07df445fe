"""A minimal TIFF writer for the command line: one strip or tiles per page,
uncompressed, Deflate, PixarLog or CCITT fax, classic TIFF of either byte
order or BigTIFF."""

import struct
import zlib

import numpy

__all__ = ['TiffWriter', 'write_tiff']

# Field types: (TIFF type code, struct code).
SHORT = (3, 'H')
LONG = (4, 'I')
RATIONAL = (5, 'I')
LONG8 = (16, 'Q')

_COMPRESSION = {'none': 1, 'g3': 3, 'g4': 4, 'deflate': 8, 'pixarlog': 32909}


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
        of (tag, (type code, struct code), values); the offsets and byte
        counts of the chunks are added."""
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
        kind = LONG8 if self.bigtiff else LONG
        tags = list(tags) + [
            (324 if tiled else 273, kind, offsets),
            (325 if tiled else 279, kind, counts),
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
        for tag, (code, fmt), values in tags:
            values = list(values)
            n = len(values) // 2 if code == 5 else len(values)
            data = struct.pack(order + fmt * len(values), *values)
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

    Fax compressions ('g3', 'g4') take 2-D arrays with non-zero for black
    and write MinIsWhite pages; 'none' also writes 1-bit pages for bool
    arrays. Other images are uint8, uint16 or float32, (height, width) or
    (height, width, samples), written with contiguous samples.
    """
    code = _COMPRESSION.get(compression)
    if code is None:
        raise ValueError(f'compression={compression!r} not in {sorted(_COMPRESSION)}')
    writer = TiffWriter(fh, byteorder=byteorder, bigtiff=bigtiff)
    for image in images:
        image = numpy.asarray(image)
        bilevel = code in (3, 4) or image.dtype == numpy.bool_
        if bilevel and image.ndim != 2:
            raise ValueError(f'bilevel pages must be 2-D, not shape {image.shape}')
        if image.ndim not in (2, 3):
            raise ValueError(f'images must be 2-D or 3-D, not shape {image.shape}')
        height, width = image.shape[:2]
        samples = 1 if image.ndim == 2 else image.shape[2]
        rows = rowsperstrip or height
        tags = [(256, LONG, [width]), (257, LONG, [height]), (259, SHORT, [code]),
                (277, SHORT, [samples]), (278, LONG, [rows]), (284, SHORT, [1])]
        if resolution:
            tags += [(282, RATIONAL, [int(resolution), 1]),
                     (283, RATIONAL, [int(resolution), 1]), (296, SHORT, [2])]
        if bilevel:
            black = image != 0
            tags += [(258, SHORT, [1]), (262, SHORT, [0])]
            if code == 3:
                tags.append((292, LONG, [t4options]))
            chunks = [_encode_bilevel(strip, code, level, t4options)
                      for strip in _strips(black, rows)]
        else:
            dtype = image.dtype
            if dtype not in (numpy.uint8, numpy.uint16, numpy.float32, numpy.float64,
                             numpy.int8, numpy.int16, numpy.int32, numpy.uint32):
                raise ValueError(f'dtype {dtype} cannot be written')
            if code == 32909 and dtype not in (numpy.uint8, numpy.uint16, numpy.float32):
                raise ValueError(f'PixarLog cannot store {dtype} samples')
            bps = dtype.itemsize * 8
            sampleformat = {'u': 1, 'i': 2, 'f': 3}[dtype.kind]
            if photometric is None:
                photo = 2 if samples in (3, 4) else 1
            else:
                photo = photometric
            tags += [(258, SHORT, [bps] * samples), (262, SHORT, [photo]),
                     (339, SHORT, [sampleformat] * samples)]
            if samples in (2, 4):
                tags.append((338, SHORT, [2] * (samples - (3 if samples == 4 else 1))))
            image = image.astype(dtype.newbyteorder(byteorder), copy=False)
            chunks = [_encode_samples(numpy.ascontiguousarray(strip), code, level, byteorder)
                      for strip in _strips(image, rows)]
        writer.write_page(chunks, tags)


def _encode_bilevel(black, code, level, t4options):
    if code == 1:
        return numpy.packbits(black, axis=1).tobytes()
    from vexlora import _faxbits
    if code == 4:
        return bytes(_faxbits.ccittfax4_encode(black.astype(numpy.uint8)))
    return bytes(_faxbits.ccittfax3_encode(black.astype(numpy.uint8), t4options=t4options))


def _encode_samples(strip, code, level, byteorder):
    if code == 1:
        return strip.tobytes()
    if code == 8:
        return zlib.compress(strip.tobytes(), 6 if level is None else level)
    from vexlora._filmcurve import pixarlog_encode
    native = strip.astype(strip.dtype.newbyteorder('='), copy=False)
    return bytes(pixarlog_encode(native, level, byteorder=byteorder))
