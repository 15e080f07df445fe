"""A minimal TIFF writer for the command line: one strip or tiles per page,
uncompressed, Deflate, PixarLog or CCITT fax, classic TIFF of either byte
order or BigTIFF.

Files written by path go through `output_file`: a temporary file in the
target's folder, renamed over the target only once complete and on disk, so
a write that fails part-way (a full disk, an interrupt, an image that cannot
be encoded) leaves the previous file as it was and no temporary behind."""

import contextlib
import errno
import os
import secrets
import stat
import struct
import zlib

import numpy

from vexlora.io.tifftags import COMPRESSION, FIELD, FIELD_FORMATS, PHOTOMETRIC, RATIONALS, TAG

__all__ = ['TiffWriter', 'write_tiff', 'output_file', 'check_output']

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


def _named(exc, path):
    """The same failure, naming the output path (not a temporary, not None)."""
    return type(exc)(exc.errno, exc.strerror or str(exc), path)


def check_output(path, *, overwrite=False):
    """Raise OSError naming `path` if it cannot become a new output file:
    it exists (unless `overwrite`), exists but is not a regular file (a
    folder, a device such as /dev/full, a pipe), or its folder is missing or
    not a folder. Returns the os.stat_result of the existing file or None.

    A symbolic link counts as the name, not as what it points to: with
    `overwrite` the link is replaced, and a link to something that is not a
    regular file is refused."""
    path = os.fsdecode(path)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        st = None
    except OSError as exc:
        raise _named(exc, path) from None
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise OSError(errno.EINVAL, 'not a regular file', path)
    if not overwrite and (st is not None or os.path.lexists(path)):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)
    folder = os.path.dirname(path) or '.'
    try:
        if not stat.S_ISDIR(os.stat(folder).st_mode):
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), path)
    except OSError as exc:
        raise _named(exc, path) from None
    return st


@contextlib.contextmanager
def output_file(path, *, overwrite=False):
    """Write a new file at `path`: yields a binary, seekable file object on a
    temporary file in the same folder; when the block ends without an
    exception the file is flushed to disk and renamed to `path`. On any
    exception (KeyboardInterrupt included) the temporary is removed and
    `path` is left as it was. An existing `path` is an error
    (FileExistsError) unless `overwrite` is true; see `check_output`.
    OSErrors name `path`."""
    path = os.fsdecode(path)
    st = check_output(path, overwrite=overwrite)
    folder, base = os.path.split(path)
    while True:
        temporary = os.path.join(folder, f'.{base}.{secrets.token_hex(4)}.tmp')
        try:
            fd = os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
        except OSError as exc:
            raise _named(exc, path) from None
    try:
        try:
            fh = os.fdopen(fd, 'w+b')
        except BaseException:
            os.close(fd)
            raise
        with fh:
            if st is not None:  # the replaced file's permissions, not the umask's
                os.fchmod(fd, stat.S_IMODE(st.st_mode))
            yield fh
            fh.flush()
            os.fsync(fd)
        _place(temporary, path, overwrite)
    except OSError as exc:
        _remove(temporary)
        if exc.filename is None or exc.filename == temporary:
            raise _named(exc, path) from None
        raise
    except BaseException:
        _remove(temporary)
        raise
    _sync_folder(folder or '.')


def _remove(temporary):
    with contextlib.suppress(OSError):
        os.unlink(temporary)


def _place(temporary, path, overwrite):
    """Rename the complete temporary to `path`. Without `overwrite`, a hard
    link makes the new name, so a file that appeared at `path` since
    `check_output` is still not replaced (link fails where rename would
    not); file systems without hard links get a check and a rename."""
    if overwrite:
        os.replace(temporary, path)
        return
    try:
        os.link(temporary, path, follow_symlinks=False)
    except FileExistsError:
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path) from None
    except OSError as exc:
        if exc.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.ENOSYS,
                             errno.EMLINK, errno.EXDEV):
            raise
        if os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path) from None
        os.replace(temporary, path)
        return
    os.unlink(temporary)


def _sync_folder(folder):
    """Put the rename itself on disk; not every file system can."""
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def _strips(image, rowsperstrip):
    return [image[i:i + rowsperstrip] for i in range(0, image.shape[0], rowsperstrip)]


def write_tiff(fh, images, *, compression='none', level=None, rowsperstrip=None,
               photometric=None, t4options=0, byteorder='<', bigtiff=False,
               resolution=None, overwrite=False):
    """Write images (a list of arrays) as the pages of one TIFF file.

    `fh` is a seekable binary file object, written from its position, or a
    path: the file is then written whole or not at all (see `output_file`),
    and an existing file is replaced only with `overwrite=True`
    (FileExistsError otherwise). `overwrite` has no effect on file objects.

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
    if isinstance(fh, (str, bytes, os.PathLike)):
        with output_file(fh, overwrite=overwrite) as out:
            write_tiff(out, images, compression=compression, level=level,
                       rowsperstrip=rowsperstrip, photometric=photometric,
                       t4options=t4options, byteorder=byteorder, bigtiff=bigtiff,
                       resolution=resolution)
        return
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
