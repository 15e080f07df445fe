"""Where a file's bytes come from: a path, a URL, a file object or a
bytes-like object."""

import io
import os
import re
import stat

__all__ = ['open_source', 'MemorySource', 'FileSource', 'RemoteSource', 'is_url',
           'STREAM_LIMIT']

# The most bytes read from a file object that is not a regular file (a pipe,
# a socket, a device) unless the caller trusts it: such a stream tells its
# size only by ending, and some never end.
STREAM_LIMIT = 1 << 30


class open_source:
    """The bytes of a path, file object or bytes-like object, as a source
    with `size`, `read(offset, size)`, `whole()` and `backing` (what the
    segment decoder reads strips and tiles from: the bytes themselves, or
    the descriptor of a regular file).

    Paths are not read whole: a page needs its directories and its own
    strips or tiles, and reading a whole file into fresh memory costs its
    page faults (4-20 ms per MiB on this sandboxed machine: more than
    decoding an 18 MiB file of Deflate tiles), while a mapping costs more to
    unmap once a page's strips have been touched (13 ms for 18 MiB, against
    5 ms to pread it). So a path is read with pread: directories and tag
    values in 4 KiB blocks, strips and tiles by the threads that decode them.
    """

    def __init__(self, file, *, trusted=False):
        self._fh = None
        self._view = None
        if is_url(file):
            self.source = RemoteSource(file)
            return
        if isinstance(file, (str, os.PathLike)):
            # before opening: opening a FIFO waits for a writer
            if not stat.S_ISREG(os.stat(file).st_mode):
                raise ValueError(f'{os.fsdecode(file)!r} is not a regular file')
            fh = open(file, 'rb')
            try:
                info = os.fstat(fh.fileno())
                if not stat.S_ISREG(info.st_mode):
                    # a device or FIFO may never end (/dev/zero)
                    raise ValueError(f'{os.fsdecode(file)!r} is not a regular file')
                self._fh = fh
                self.source = FileSource(fh.fileno(), info.st_size)
                return
            finally:
                if self._fh is None:
                    fh.close()
        elif hasattr(file, 'read'):
            self._view = memoryview(read_stream(file, None if trusted else STREAM_LIMIT))
        else:
            self._view = memoryview(file).cast('B')
        self.source = MemorySource(self._view)

    def __enter__(self):
        return self.source

    def __exit__(self, *exc):
        if self._fh is not None:
            self._fh.close()
            return
        if self._view is None:
            self.source.close()
            return
        try:
            self._view.release()
        except BufferError:
            pass  # something still views the data; it is freed when collected


class MemorySource:
    """Bytes already in memory: reads are slices, no copies."""

    def __init__(self, view):
        self.view = view
        self.size = len(view)
        self.backing = view

    def read(self, offset, size):
        return self.view[offset:offset + size]

    def whole(self):
        return self.view


class FileSource:
    """A regular file read with pread, which releases the interpreter lock."""

    # The engine walks the directories with its own reads; what is read
    # here is the start of the file (is it JPEG 2000?) and the values of
    # tags, such as the strip offsets and byte counts, which usually lie
    # side by side near their directory: reading the aligned 4 KiB around
    # them makes both arrays one pread.
    BLOCK = 4096

    def __init__(self, fd, size):
        self.fd = fd
        self.size = size
        self.backing = fd
        self._block = (0, b'')

    def read(self, offset, size):
        """Up to `size` bytes at `offset`, fewer at the end, as slicing gives;
        small reads through the aligned block (two when they cross into the
        next) kept from the last one."""
        start, block = self._block
        if start <= offset and offset + size <= start + len(block):
            return block[offset - start:offset - start + size]
        if size >= self.BLOCK:
            return self._pread(offset, size)
        start = offset - offset % self.BLOCK
        blocks = 1 if offset + size <= start + self.BLOCK else 2
        block = self._pread(start, blocks * self.BLOCK)
        self._block = (start, block)
        return block[offset - start:offset - start + size]

    def _pread(self, offset, size):
        size = max(0, min(size, self.size - offset))
        data = os.pread(self.fd, size, offset)
        if len(data) != size:
            raise shrunk(offset + len(data), self.size)
        return data

    def whole(self):
        return memoryview(self._pread(0, self.size))


_URL = re.compile(r'[A-Za-z][A-Za-z0-9+.-]+://')


def is_url(file):
    """True for a str of the form scheme://... (https://, s3://, memory://),
    which fsspec opens; a path never has a scheme of two letters or more
    followed by '://' in practice (a Windows drive letter has one)."""
    return isinstance(file, str) and _URL.match(file) is not None


class RemoteSource:
    """A file named by an fsspec URL (https://, s3://, memory://, file://),
    read by ranges: nothing is fetched on opening but the file's size.

    It has no `backing`: readers that hand the engine their data fetch the
    byte ranges they need with `fetch` (concurrently where the filesystem
    can, as HTTP and object stores do) and give the engine those bytes.
    Small reads fetch a block of BLOCK bytes, kept for the next: the 16
    bytes that tell the format and the file header that follows them are
    one request.
    """

    BLOCK = 1024

    def __init__(self, url):
        try:
            import fsspec
        except ImportError:
            raise ValueError(f'{url!r}: reading URLs needs fsspec, which is not installed') \
                from None
        self.url = url
        self.fs, self.path = fsspec.core.url_to_fs(url)
        info = self.fs.info(self.path)
        size = info.get('size')
        if info.get('type', 'file') != 'file' or size is None:
            raise ValueError(f'{url!r} is not a file of known size')
        self.size = int(size)
        self._block = (0, b'')

    @property
    def backing(self):
        raise ValueError(f'{self.url!r} is a remote file: its bytes are fetched by range')

    def read(self, offset, size):
        """Up to `size` bytes at `offset`, fewer at the end, as slicing gives."""
        start, block = self._block
        if start <= offset and offset + size <= start + len(block):
            return block[offset - start:offset - start + size]
        if size >= self.BLOCK:
            return self.fetch([(offset, size)])[0]
        block = self.fetch([(offset, self.BLOCK)])[0]
        self._block = (offset, block)
        return block[:size]

    def fetch(self, ranges):
        """The bytes of each (offset, size) of `ranges`, clipped to the
        file, as a list of bytes, fetched together."""
        starts, ends = [], []
        for offset, size in ranges:
            offset = max(0, min(int(offset), self.size))
            starts.append(offset)
            ends.append(max(offset, min(offset + int(size), self.size)))
        if not starts:
            return []
        if len(starts) == 1:
            found = [self.fs.cat_file(self.path, starts[0], ends[0])]
        else:
            found = self.fs.cat_ranges([self.path] * len(starts), starts, ends)
        for data, start, end in zip(found, starts, ends):
            if isinstance(data, Exception):
                raise data
            if len(data) != end - start:
                raise shrunk(start + len(data), self.size)
        return [bytes(d) for d in found]

    def whole(self):
        return memoryview(self.fetch([(0, self.size)])[0])

    def close(self):
        self._block = (0, b'')


def read_stream(file, limit):
    """The bytes of a file object from where it stands: all of a regular
    file's, at most `limit` of anything else (None: no limit), else
    ValueError."""
    try:
        regular = stat.S_ISREG(os.fstat(file.fileno()).st_mode)
    except (AttributeError, OSError, ValueError):
        regular = False  # io.BytesIO and the like have no descriptor
    if regular or limit is None or isinstance(file, io.BytesIO):
        return file.read()
    data = bytearray()
    while len(data) <= limit:
        chunk = file.read(min(1 << 20, limit + 1 - len(data)))
        if not chunk:
            return data
        data += chunk
    raise ValueError(f'the file object is not a regular file and gives more than {limit} '
                     'bytes (trusted=True reads it whole)')


def shrunk(at, size):
    """The error for a file that ends before its size said."""
    return ValueError(f'the file ends at byte {at}, not {size}: it changed while being read')
