"""Zeiss CZI files: the directory, the subblocks and the planes they compose.

Opening a file reads its header and its two directories in one call of the
engine (`vexlora._engine.czi_directory`), whatever the number of subblocks:
nothing else is read until pixels or metadata are asked for. Where a
subblock's pixel data starts is known only from the header of its own
segment, which is read (again in one call, `czi_subblock_data`) for the
subblocks a read needs.

A plane is composed as CZI readers define it: of the subblocks of the plane
whose stored size equals their logical size (pyramid layer 0) and that meet
the region, those without an M index first, then by ascending M index, ties
in file order; each later one is drawn over the earlier ones, clipped to the
region, on the background. Subblocks are decoded by the engine straight into
the output, except those that start above or left of the region, which are
decoded whole and then copied.
"""

import math
import operator
import os
import threading

import numpy

from vexlora import _engine
from vexlora.io.sources import RemoteSource, is_url, open_source

__all__ = ['CziReader', 'is_czi', 'PIXEL_TYPES', 'COMPRESSIONS']

# CZI pixel type: (name, dtype of a sample, samples per pixel).
PIXEL_TYPES = {
    0: ('Gray8', 'u1', 1),
    1: ('Gray16', '<u2', 1),
    2: ('Gray32Float', '<f4', 1),
    3: ('Bgr24', 'u1', 3),
    4: ('Bgr48', '<u2', 3),
    8: ('Bgr96Float', '<f4', 3),
    9: ('Bgra32', 'u1', 4),
    10: ('Gray64ComplexFloat', '<c8', 1),
    11: ('Bgr192ComplexFloat', '<c8', 3),
    12: ('Gray32', '<i4', 1),
    13: ('Gray64Float', '<f8', 1),
}

# CZI compression: name. 1000 and above are camera RAW formats.
COMPRESSIONS = {0: 'none', 1: 'jpg', 2: 'lzw', 4: 'jpgxr', 5: 'zstd0', 6: 'zstd1', 7: 'chunked'}

# The engine's codec of each compression this reader decodes.
_CODECS = {0: 'none', 1: 'jpg', 4: 'jpgxr', 5: 'zstd', 6: 'zstd1', 7: 'chunked'}

# How many times its stored bytes a subblock of each compression may decode
# to: Zstandard's largest ratio, as the TIFF reader bounds it (JPEG and
# JPEG XR streams, whose headers give their size, under the same bound).
_RATIO = {0: 1, 1: 32768, 4: 32768, 5: 32768, 6: 32768, 7: 32768}

_MAGIC = b'ZISRAWFILE'
_NO_M = -(1 << 40)  # the sort key of subblocks without an M index: before all


def is_czi(source):
    """True if the source starts with a CZI file header segment."""
    return source.size >= 16 and bytes(source.read(0, 16)) == _MAGIC.ljust(16, b'\0')


def compression_name(value):
    """The name of a CZI compression value."""
    value = int(value)
    if value in COMPRESSIONS:
        return COMPRESSIONS[value]
    return f'camera raw ({value})' if value >= 1000 else f'unknown ({value})'


class CziReader:
    """A CZI file: its dimensions, subblocks, metadata and composed planes.

    `file` is a path, a URL that fsspec opens ('https://...', 's3://...'), a
    binary file object or a bytes-like object (as for `vexlora.imread`). A
    path stays open (read with pread) until `close()` or the end of a
    `with` block. A URL is read by ranges: the header and directories on
    opening, then the headers and data of the subblocks each read needs,
    fetched together.

    Dimensions: `dims` is a string of the letters of the file's dimensions
    in the order H, V, B, R, S, I, T, C, Z (those the subblocks give), then
    Y and X, and A (the samples of a pixel) for colour pixel types; `sizes`
    maps each to its size and `shape` lists them. Y and X are those of the
    bounding box of all layer-0 subblocks. M, the index of a tile in a
    mosaic, is not a dimension of the composed image.

    Only the header and the directories are read on opening; a damaged file
    raises ValueError naming the segment or entry at fault.
    """

    def __init__(self, file):
        # what tasks of to_dask reopen the file by
        self._name = (file if is_url(file) else os.fspath(file)
                      if isinstance(file, (str, os.PathLike)) else None)
        self._opened = open_source(file)
        try:
            self._open(self._opened.__enter__())
        except BaseException:
            self._opened.__exit__(None, None, None)
            raise

    @classmethod
    def over(cls, source):
        """A reader of a source of `vexlora.io.sources` that the caller
        keeps open (and closes)."""
        self = cls.__new__(cls)
        self._opened = None
        self._name = source.url if isinstance(source, RemoteSource) else None
        self._open(source)
        return self

    def _open(self, source):
        self._source = source
        if not is_czi(source):
            raise ValueError('not a CZI file: no ZISRAWFILE segment at its start')
        if isinstance(source, RemoteSource):
            header, entries, attachments, letters = _remote_directory(source)
        else:
            header, entries, attachments, letters = _engine.czi_directory(source.backing)
        self.header = header
        self._entries = entries
        self._attachments = attachments
        self._letters = letters
        self._data = None  # (n, 6) subblock data locations, rows of -1 not yet read
        self._describe()

    # --- context -----------------------------------------------------------

    def close(self):
        """Close the file (a path's descriptor); reads fail afterwards."""
        if self._opened is not None:
            self._opened.__exit__(None, None, None)
            self._opened = None
        self._source = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return (f'<CziReader {self.dims} {self.shape} {self.pixel_type} '
                f'{len(self._entries)} subblocks>')

    # --- what the directory tells ---------------------------------------------

    def _describe(self):
        e = self._entries
        present = e['present']
        self._layer0 = (e['width'] == e['stored_width']) & (e['height'] == e['stored_height'])
        sizes = {}
        self._bounds = {}
        for i, d in enumerate(self._letters):
            given = (present & (1 << i)) != 0
            if not given.any():
                continue
            start = e['start'][given, i].astype(numpy.int64)
            low, high = int(start.min()), int(start.max())
            self._bounds[d] = (low, high - low + 1)
            sizes[d] = high - low + 1
        if len(e):
            types = numpy.unique(e['pixel_type'])
            for t in types:
                if int(t) not in PIXEL_TYPES:
                    first = int(numpy.flatnonzero(e['pixel_type'] == t)[0])
                    raise ValueError(f'subblock {first} has the unknown pixel type {int(t)}')
            self._pixel = int(e['pixel_type'][0])
        else:
            self._pixel = 0
        self.bbox = self._bbox(self._layer0)
        sizes['Y'], sizes['X'] = self.bbox[3], self.bbox[2]
        samples = PIXEL_TYPES[self._pixel][2]
        if samples > 1:
            sizes['A'] = samples
        self.sizes = sizes
        self.dims = ''.join(sizes)
        self.shape = tuple(sizes.values())

    def _bbox(self, mask):
        """(x, y, width, height) of the subblocks of `mask`; zeros for none."""
        e = self._entries[mask]
        if not len(e):
            return (0, 0, 0, 0)
        x0 = e['x'].astype(numpy.int64)
        y0 = e['y'].astype(numpy.int64)
        x1 = x0 + e['width']
        y1 = y0 + e['height']
        x, y = int(x0.min()), int(y0.min())
        return (x, y, int(x1.max()) - x, int(y1.max()) - y)

    @property
    def pixel_type(self):
        """The name of the pixel type of the first subblock ('Gray16', ...)."""
        return PIXEL_TYPES[self._pixel][0]

    @property
    def dtype(self):
        """The dtype of the samples of the composed planes."""
        return numpy.dtype(PIXEL_TYPES[self._pixel][1]).newbyteorder('=')

    @property
    def scenes(self):
        """A dict: scene index (S) to the bounding box (x, y, width, height)
        of its layer-0 subblocks; empty when the subblocks give no S."""
        if 'S' not in self._bounds:
            return {}
        column = self._letters.index('S')
        given = (self._entries['present'] & (1 << column)) != 0
        starts = self._entries['start'][:, column]
        return {int(s): self._bbox(self._layer0 & given & (starts == s))
                for s in numpy.unique(starts[given & self._layer0])}

    @property
    def compressions(self):
        """The names of the compressions of the subblocks, sorted."""
        return sorted({compression_name(c) for c in numpy.unique(self._entries['compression'])})

    @property
    def subblocks(self):
        """The subblock directory as a NumPy structured array, one row per
        subblock in file order: position (of its segment), pixel_type,
        compression, pyramid_type, file_part, x, y, width, height (the
        logical rectangle), stored_width, stored_height, m, present (bit i:
        the dimension `subblock_dims[i]` is given, bit 9: M is given), start
        and size (one column per letter of `subblock_dims`). Nothing is
        decoded."""
        return self._entries

    @property
    def subblock_dims(self):
        """The letters of the start and size columns of `subblocks`."""
        return self._letters

    def subblock(self, i):
        """A dict describing subblock `i`: its dimension indices (start of
        each given dimension), m (None when absent), the logical rectangle
        (x, y, width, height), the stored size, the pixel type and
        compression names, the pyramid type and the file position."""
        e = self._entries[self._index(i)]
        present = int(e['present'])
        return {
            'index': {d: int(e['start'][j]) for j, d in enumerate(self._letters)
                      if present & (1 << j)},
            'm': int(e['m']) if present & (1 << len(self._letters)) else None,
            'rect': (int(e['x']), int(e['y']), int(e['width']), int(e['height'])),
            'stored': (int(e['stored_height']), int(e['stored_width'])),
            'pixel_type': PIXEL_TYPES.get(int(e['pixel_type']), (str(int(e['pixel_type'])),))[0],
            'compression': compression_name(e['compression']),
            'pyramid_type': int(e['pyramid_type']),
            'position': int(e['position']),
        }

    def _index(self, i):
        i = operator.index(i)
        n = len(self._entries)
        if not -n <= i < n:
            raise IndexError(f'subblock {i} out of range: the file has {n} subblocks')
        return i % n

    # --- metadata -------------------------------------------------------------

    @property
    def metadata(self):
        """The XML text of the metadata segment (None when the file has
        none), read when asked."""
        position = self.header['metadata']
        if position <= 0:
            return None
        size = self._source.size
        head = bytes(self._checked_read(position, 32 + 256, 'the metadata segment'))
        if head[:16] != b'ZISRAWMETADATA'.ljust(16, b'\0'):
            raise ValueError(f'the segment at {position} is not a ZISRAWMETADATA segment')
        xml = int.from_bytes(head[32:36], 'little', signed=True)
        if xml < 0 or xml > size - position - 288:
            raise ValueError(f'the metadata segment at {position} claims {xml} bytes of XML, '
                             f'past the end of the file ({size} bytes)')
        return bytes(self._source.read(position + 288, xml)).decode('utf-8', 'replace')

    def _checked_read(self, offset, length, what):
        if offset < 0 or offset + length > self._source.size:
            raise ValueError(f'{what} at {offset} lies past the end of the file '
                             f'({self._source.size} bytes)')
        return self._source.read(offset, length)

    # --- pixels ---------------------------------------------------------------

    def _locate(self, indices):
        """The (k, 6) data locations of the subblocks `indices`."""
        if self._data is None:
            self._data = numpy.full((len(self._entries), 6), -1, numpy.int64)
        if self._source is None:
            raise ValueError('the CziReader is closed')
        indices = numpy.asarray(indices, numpy.int64)
        missing = indices[self._data[indices, 0] < 0]
        if len(missing):
            found = _engine.czi_subblock_data(
                self._heads(missing), numpy.ascontiguousarray(self._entries['position'][missing]),
                names=numpy.ascontiguousarray(missing))
            self._data[missing] = found
        return self._data[indices]

    def _heads(self, indices):
        """What czi_subblock_data reads the segment headers of the subblocks
        `indices` from: the file, or for a remote file those headers,
        fetched together (a header holds its directory entry, whose size
        the directory gives)."""
        if not isinstance(self._source, RemoteSource):
            return self._source.backing
        e = self._entries[indices]
        given = numpy.zeros(len(e), numpy.int64)
        for bit in range(len(self._letters) + 1):
            given += (e['present'] >> bit) & 1
        # segment header, sizes, the entry (32 bytes and 20 per dimension),
        # padded to 256 bytes
        sizes = 32 + numpy.maximum(256, 16 + 32 + 20 * (2 + given))
        starts = e['position'].astype(numpy.int64)
        return _pieces(self._source, starts, sizes)

    def _backing(self, segments):
        """The backing of the engine for `segments` (rows of data offset and
        size first): the file's, or for a remote file the data of the
        segments fetched together and laid end to end, the offsets of
        `segments` rewritten to point into them."""
        if not isinstance(self._source, RemoteSource):
            return self._source.backing
        found = self._source.fetch(zip(segments[:, 0].tolist(), segments[:, 1].tolist()))
        segments[:, 0] = numpy.cumsum([0] + [len(d) for d in found[:-1]])
        return b''.join(found)

    def _layout(self, i):
        """(dtype, samples, codec) for subblock `i`, or ValueError."""
        e = self._entries[i]
        pixel, compression = int(e['pixel_type']), int(e['compression'])
        if pixel not in PIXEL_TYPES:
            raise ValueError(f'subblock {i} has the unknown pixel type {pixel}')
        if compression not in _CODECS:
            raise ValueError(f'subblock {i} is compressed with {compression_name(compression)}, '
                             'which this reader does not decode')
        _, dtype, samples = PIXEL_TYPES[pixel]
        return numpy.dtype(dtype), samples, _CODECS[compression]

    def _check_size(self, i, location):
        """Refuses a subblock whose stored pixels its data cannot hold."""
        e = self._entries[i]
        dtype, samples, _ = self._layout(i)
        need = int(e['stored_width']) * int(e['stored_height']) * samples * dtype.itemsize
        limit = int(location[1]) * _RATIO[int(e['compression'])] + (1 << 20)
        if need > limit:
            raise ValueError(f'subblock {i} claims {need} bytes of pixels in {int(location[1])} '
                             'bytes of data')

    def _decode(self, indices, out, rows, cols, numthreads, bgr, new=False, ordered=False):
        """Decodes the subblocks `indices` (one pixel type and compression
        each, checked) at (rows, cols) of `out`."""
        locations = self._locate(indices)
        groups = {}
        for k, i in enumerate(indices):
            self._check_size(i, locations[k])
            groups.setdefault(self._layout(i)[2], []).append(k)
        e = self._entries[indices]
        for codec, ks in groups.items():
            ks = numpy.asarray(ks)
            segments = numpy.empty((len(ks), 7), numpy.int64)
            segments[:, 0] = locations[ks, 0]
            segments[:, 1] = locations[ks, 1]
            segments[:, 2] = 0
            segments[:, 3] = rows[ks]
            segments[:, 4] = cols[ks]
            segments[:, 5] = e['stored_height'][ks]
            segments[:, 6] = e['stored_width'][ks]
            names = numpy.asarray(indices)[ks]
            backing = self._backing(segments)
            try:
                _engine.decode_segments(
                    backing, segments, out, codec=codec,
                    bitspersample=8 * out.dtype.itemsize, byteorder='<', numthreads=numthreads,
                    bgr=not bgr and out.ndim == 3 and out.shape[2] in (3, 4),
                    where='in subblock {}', new=new, ordered=ordered)
            except (ValueError, RuntimeError) as exc:
                # the engine names the segment by its place in this call
                _rename(exc, names)
                raise

    def read_subblock(self, i, *, bgr=False, out=None):
        """The pixels of subblock `i` as stored (stored height x stored width,
        and samples for colour pixel types), decoded; colour samples in RGB
        order unless `bgr` (the alpha of Bgra32 as stored either way). Compressions none, jpg, jpgxr, zstd0, zstd1 and
        CHUNKED are decoded; others raise ValueError naming them."""
        i = self._index(i)
        e = self._entries[i]
        dtype, samples, _ = self._layout(i)
        shape = (int(e['stored_height']), int(e['stored_width']))
        if samples > 1:
            shape += (samples,)
        self._check_size(i, self._locate([i])[0])
        if out is None:
            out = numpy.empty(shape, dtype.newbyteorder('='))
            new = True
        else:
            _check_out(out, shape, dtype)
            new = False
        if 0 in shape:
            return out
        self._decode([i], out, numpy.zeros(1, numpy.int64), numpy.zeros(1, numpy.int64), None,
                     bgr, new=new)
        return out

    def plane_subblocks(self, *, scene=None, region=None, pyramid=False, **indices):
        """The indices of the subblocks that compose the plane of `indices`
        over `region`, in drawing order, and the region (x, y, width,
        height). With `pyramid`, the subblocks of every pyramid layer (in
        the order of their layer-0 sort key: M, then file order)."""
        e = self._entries
        mask = self._layer0.copy() if not pyramid else numpy.ones(len(e), bool)
        for d, value in indices.items():
            if d == 'S':
                raise ValueError('S is not a plane dimension: select a scene with scene=')
            if d not in self._letters or d not in self._bounds:
                raise ValueError(f'{d}={value!r}: the file has no dimension {d}')
            value = operator.index(value)
            start, size = self._bounds[d]
            if not start <= value < start + size:
                raise IndexError(f'{d}={value} out of range: {d} runs from {start} to '
                                 f'{start + size - 1}')
            j = self._letters.index(d)
            mask &= ((e['present'] & (1 << j)) != 0) & (e['start'][:, j] == value)
        for d, (start, size) in self._bounds.items():
            if d != 'S' and size > 1 and d not in indices:
                raise ValueError(f'the plane needs an index for {d} ({d}={start} to '
                                 f'{start + size - 1})')
        if scene is not None:
            scene = operator.index(scene)
            scenes = self.scenes
            if scene not in scenes:
                raise IndexError(f'scene={scene} out of range: the file has scenes '
                                 f'{sorted(scenes)}')
            j = self._letters.index('S')
            mask &= ((e['present'] & (1 << j)) != 0) & (e['start'][:, j] == scene)
            bbox = scenes[scene]
        else:
            bbox = self.bbox
        if region is None:
            region = bbox
        region = tuple(operator.index(v) for v in region)
        if len(region) != 4 or region[2] < 0 or region[3] < 0:
            raise ValueError(f'region={region!r} is not (x, y, width, height) of sizes >= 0')
        x, y, w, h = region
        x0 = e['x'].astype(numpy.int64)
        y0 = e['y'].astype(numpy.int64)
        mask &= ((x0 < x + w) & (x0 + e['width'] > x) & (y0 < y + h) & (y0 + e['height'] > y))
        chosen = numpy.flatnonzero(mask)
        has_m = (e['present'][chosen] & (1 << len(self._letters))) != 0
        key = numpy.where(has_m, e['m'][chosen].astype(numpy.int64), _NO_M)
        order = numpy.lexsort((chosen, key))
        return chosen[order], region

    def _plane_out(self, chosen, height, width, out, background):
        """The array a plane of the subblocks `chosen` is drawn into: `out`
        (checked) or a new one, of `height` x `width` pixels of their pixel
        type (the file's own where there are none), filled with
        `background`; a plane of several pixel types is refused."""
        dtype, samples = self.dtype, PIXEL_TYPES[self._pixel][2]
        if len(chosen):
            types = numpy.unique(self._entries['pixel_type'][chosen])
            if len(types) > 1:
                raise ValueError('the plane holds subblocks of several pixel types: '
                                 + ', '.join(PIXEL_TYPES.get(int(t), (str(t),))[0]
                                             for t in types))
            _, dtype, samples = PIXEL_TYPES[int(types[0])]
            dtype = numpy.dtype(dtype).newbyteorder('=')
        shape = (height, width) + ((samples,) if samples > 1 else ())
        if out is None:
            out = numpy.empty(shape, dtype)
        else:
            _check_out(out, shape, dtype)
        out[...] = background
        if samples == 4 and numpy.ndim(background) == 0:
            out[..., 3] = 255  # Bgra32: an opaque background, as libCZI fills it
        return out

    def read(self, *, scene=None, region=None, level=0, out=None, numthreads=None, background=0,
             bgr=False, **indices):
        """The plane of `indices` (such as C=1, Z=3: an index for every
        dimension of size > 1 but S) composed over `region` (x, y, width,
        height in the file's pixel coordinates; default the bounding box of
        `scene`, or of all layer-0 subblocks) on `background`.

        `level` k > 0 reads the plane downscaled by 2**k (the region's size
        divided by 2**k, rounded down) as libCZI's scaling accessor draws
        it: from the stored pyramid layer of that factor where the file has
        one over the region, otherwise from the next finer layer present,
        resampled by nearest neighbour (see `levels`).

        `scene` selects the subblocks of one scene (S); None takes every
        scene's. The result has shape (height, width) or (height, width,
        samples) with colour samples in RGB order, or as stored (BGR) with
        `bgr=True`; the alpha of Bgra32 pixels is as stored, and a single
        `background` value leaves the background's alpha 255 (opaque). `out` is an optional C-contiguous array of that shape
        and dtype to fill; `numthreads` the threads the subblocks decode on
        (None: all cores).
        """
        if level:
            return self._read_level(level, scene=scene, region=region, out=out,
                                    background=background, bgr=bgr, **indices)
        chosen, (x, y, w, h) = self.plane_subblocks(scene=scene, region=region, **indices)
        numthreads = 0 if numthreads is None else numthreads
        out = self._plane_out(chosen, h, w, out, background)
        if not len(chosen) or 0 in out.shape:
            return out
        e = self._entries[chosen]
        x0 = e['x'].astype(numpy.int64) - x
        y0 = e['y'].astype(numpy.int64) - y
        x1 = numpy.minimum(x0 + e['width'], w)
        y1 = numpy.minimum(y0 + e['height'], h)
        cx0, cy0 = numpy.maximum(x0, 0), numpy.maximum(y0, 0)
        if self._at_once(chosen, x0, y0):
            self._decode(chosen, out, y0, x0, numthreads, bgr, ordered=True)
            return out
        for layer in _layers(cx0, cy0, x1, y1):
            inside = layer[(x0[layer] >= 0) & (y0[layer] >= 0)]
            if len(inside):
                self._decode(chosen[inside], out, y0[inside], x0[inside], numthreads, bgr)
            for k in layer[(x0[layer] < 0) | (y0[layer] < 0)]:
                block = self.read_subblock(chosen[k], bgr=bgr)
                out[cy0[k]:y1[k], cx0[k]:x1[k]] = block[cy0[k] - y0[k]:y1[k] - y0[k],
                                                        cx0[k] - x0[k]:x1[k] - x0[k]]
        return out

    def _at_once(self, chosen, x0, y0):
        """Whether the subblocks `chosen` (in drawing order, at x0, y0 of
        the output) are drawn by one ordered call of the engine: all of one
        codec, none starting above or left of the output."""
        if (x0 < 0).any() or (y0 < 0).any():
            return False
        codecs = {_CODECS.get(int(c)) for c in numpy.unique(self._entries['compression'][chosen])}
        return len(codecs) == 1 and None not in codecs

    def planes(self, scene=None):
        """The axes of the planes of `scene` for imread: the letters of the
        dimensions of size > 1 but S, in `dims` order, and their ranges."""
        axes = [(d, self._bounds[d]) for d in self._letters
                if d in self._bounds and d != 'S' and self._bounds[d][1] > 1]
        return axes

    def imread(self, *, level=0, region=None, numthreads=None, out=None, bgr=False,
               trusted=False):
        """The first scene with every dimension of size > 1 but S as an axis
        (in the order of `dims`), then Y, X and the samples.

        `level` k > 0 reads it downscaled by 2**k as `read` does (the
        scene's width and height divided by 2**k, rounded down); `region`
        (x, y, width, height) is a rectangle of that image, x and y counted
        from its top left corner, on the level's pixels: the result is the
        same rectangle of the whole level's image.

        Unless `trusted`, a scene larger than its subblocks can account for
        is refused before anything is allocated (`check_claim`)."""
        scenes = self.scenes
        scene = min(scenes) if scenes else None
        bbox = scenes[scene] if scenes else self.bbox
        level = operator.index(level)
        if not 0 <= level <= 31:
            raise ValueError(f'level={level} is not in the range 0 to 31')
        factor = 1 << level
        if region is None:
            area, (width, height) = bbox, _level_size(bbox[2:], level)
        else:
            width, height = _level_size(bbox[2:], level)
            x, y, w, h = _inside(region, width, height, level)
            area = (bbox[0] + x * factor, bbox[1] + y * factor, w * factor, h * factor)
            width, height = w, h
        axes = self.planes(scene)
        samples = PIXEL_TYPES[self._pixel][2]
        shape = tuple(size for _, (_, size) in axes) + (height, width)
        if samples > 1:
            shape += (samples,)
        if out is None:
            if not trusted:
                self.check_claim(scene, int(numpy.prod(shape, dtype=numpy.int64))
                                 * self.dtype.itemsize)
            out = numpy.empty(shape, self.dtype)
        else:
            _check_out(out, shape, self.dtype)
        for where in numpy.ndindex(*(size for _, (_, size) in axes)):
            index = {d: start + k for (d, (start, _)), k in zip(axes, where)}
            self.read(scene=scene, region=area, level=level, out=out[where],
                      numthreads=numthreads, bgr=bgr, **index)
        return out

    #: How much larger than what its subblocks can fill a scene may be: the
    #: background between the tiles of a sparse mosaic.
    GAP = 16

    def check_claim(self, scene, nbytes):
        """Refuse (ValueError) `nbytes` of pixels for `scene` (None: the
        file's) where its layer-0 subblocks cannot account for them: each
        subblock fills at most its logical rectangle and at most its data's
        bytes times its compression's largest ratio (none 1, others
        32768); the scene may be `GAP` (16) times what they fill, plus 1 MiB,
        for the background between the tiles. Reads the subblocks' segment
        headers, not their data."""
        e = self._entries
        mask = self._layer0
        if scene is not None and 'S' in self._bounds:
            j = self._letters.index('S')
            mask = mask & ((e['present'] & (1 << j)) != 0) & (e['start'][:, j] == scene)
        chosen = numpy.flatnonzero(mask)
        _, dtype, samples = PIXEL_TYPES[self._pixel]
        pixel = numpy.dtype(dtype).itemsize * samples
        filled = 0
        if len(chosen):
            sizes = self._locate(chosen)[:, 1]
            ratios = numpy.array([_RATIO.get(int(c), 32768) for c in e['compression'][chosen]],
                                 numpy.float64)
            logical = e['width'][chosen].astype(numpy.float64) * e['height'][chosen] * pixel
            filled = float(numpy.minimum(logical, sizes * ratios).sum())
        limit = self.GAP * filled + (1 << 20)
        if nbytes > limit:
            where = 'the file' if scene is None else f'scene {scene}'
            raise ValueError(f'{where} claims {nbytes} bytes of pixels, more than its '
                             f'{len(chosen)} subblocks can account for ({int(filled)} bytes at '
                             'most; trusted=True reads it)')

    def to_dask(self, *, scene=None, chunks=None, bgr=False, level=0, **indices):
        """A dask array of `scene` (default: the first, as imread reads it)
        with an axis for every dimension of size > 1 but S that `indices`
        do not fix, in the order of `dims`, then Y, X and the samples of
        colour pixels: imread's array when no index is given.

        `level` k > 0 gives the scene at pyramid level k, as `read(level=k)`
        reads its bounding box: Y and X are its size divided by 2**k,
        rounded down, and the chunks (the subblock grid with its edges
        divided by 2**k, or `chunks` pixels of the level) are pieces of
        that one read, each drawn by the task that computes it.

        Each chunk is one plane over a rectangle of the scene's bounding box:
        by default the rectangles of the subblock grid (chunk edges at the
        starts of the layer-0 subblocks), or `chunks` pixels (an int, or
        (rows, columns)) each. Nothing but the directory is read to build
        the array. Its tasks hold the path or URL of the file and the plane
        and rectangle they read, never the reader or the file's bytes: each
        opens the file (one reader per file and process, kept for later
        tasks) and reads its chunk with `read`, so the array computes on a
        dask.distributed cluster whose workers see the same path or URL. A
        reader opened from bytes or a file object has no name to reopen:
        ValueError.
        """
        import dask.array

        if self._name is None:
            raise ValueError('to_dask needs a CziReader opened by path or URL: its tasks reopen '
                             'the file')
        if self._source is None:
            raise ValueError('the CziReader is closed')
        scenes = self.scenes
        if scene is None:
            scene = min(scenes) if scenes else None
        elif scene not in scenes:
            raise IndexError(f'scene={scene} out of range: the file has scenes {sorted(scenes)}')
        bbox = scenes[scene] if scene is not None else self.bbox
        # checks the indices as read does, on the first plane
        axes = [(d, r) for d, r in self.planes(scene) if d not in indices]
        first = {d: start for d, (start, _) in axes}
        self.plane_subblocks(scene=scene, region=(bbox[0], bbox[1], 0, 0), **first, **indices)
        level = _check_level(level)
        x, y, w, h = bbox
        if level:
            w, h = _level_side(w, level), _level_side(h, level)
        if chunks is None:
            ys, xs = self._grid(scene, bbox, level)
        else:
            cy, cx = (chunks, chunks) if numpy.ndim(chunks) == 0 else chunks
            cy, cx = operator.index(cy), operator.index(cx)
            if cy < 1 or cx < 1:
                raise ValueError(f'chunks={chunks!r}: chunk sizes must be >= 1')
            ys, xs = _cuts(h, cy), _cuts(w, cx)
        samples = PIXEL_TYPES[self._pixel][2]
        shape = tuple(size for _, (_, size) in axes) + (h, w) + ((samples,) if samples > 1 else ())
        plan = _Plan(self._name, scene, dict(indices), tuple((d, start) for d, (start, _) in axes),
                     (x, y), bool(bgr), shape, self.dtype, level=level, extent=bbox[2:])
        chunking = tuple((1,) * size for _, (_, size) in axes) + (ys, xs)
        if samples > 1:
            chunking += ((samples,),)
        import dask.base

        name = 'czi-' + dask.base.tokenize(self._name, self._stamp(), plan.key(), chunking)
        return dask.array.from_array(plan, chunks=chunking, name=name, asarray=False,
                                     fancy=False, meta=numpy.empty((0,) * len(shape), self.dtype))

    def _grid(self, scene, bbox, level=0):
        """The chunk sizes along Y and X of the subblock grid of `scene`
        over `bbox`: edges at the starts of its layer-0 subblocks (at
        `level`, at those starts divided by 2**level, rounded down, over
        the level's size)."""
        e = self._entries
        mask = self._layer0
        if scene is not None:
            j = self._letters.index('S')
            mask = mask & ((e['present'] & (1 << j)) != 0) & (e['start'][:, j] == scene)
        x, y, w, h = bbox
        sizes = []
        for starts, origin, size in ((e['y'][mask], y, h), (e['x'][mask], x, w)):
            if level:
                size = _level_side(size, level)
            edges = (starts.astype(numpy.int64) - origin) >> level
            edges = numpy.unique(numpy.clip(edges, 0, size))
            edges = numpy.union1d(edges, [0, size])
            sizes.append(tuple(int(v) for v in numpy.diff(edges)) or (0,))
        return sizes

    def _stamp(self):
        """What tells this file from an earlier one of the same name."""
        try:
            info = os.stat(self._name) if not is_url(self._name) else None
        except OSError:
            info = None
        return (self._source.size, info.st_mtime_ns if info else None)

    def info(self):
        """What iminfo tells of the file."""
        scenes = self.scenes
        axes = ''.join(d for d, _ in self.planes())
        bbox = scenes[min(scenes)] if scenes else self.bbox
        samples = PIXEL_TYPES[self._pixel][2]
        shape = tuple(self._bounds[d][1] for d in axes) + (bbox[3], bbox[2])
        if samples > 1:
            shape += (samples,)
        decodable = all(c in _CODECS for c in numpy.unique(self._entries['compression']))
        info = {
            'format': 'czi',
            'shape': shape,
            'axes': axes + 'YX' + ('A' if samples > 1 else ''),
            'dtype': self.dtype.name,
            'pixel_type': self.pixel_type,
            'compression': ', '.join(self.compressions),
            'dims': self.dims,
            'sizes': dict(self.sizes),
            'scenes': scenes,
            'subblocks': len(self._entries),
            'decodable': decodable,
        }
        if not decodable:
            info['reason'] = ('compressions ' + ', '.join(self.compressions)
                              + ': only none, jpg, jpgxr, zstd0, zstd1 and chunked decode')
        info.update(self._info_extras(samples))
        return info

    def _info_extras(self, samples):
        """What info tells beyond the directory: the photometric of the
        planes imread gives, the pyramid levels of each scene, the
        attachments (name, content type, size) and, where the metadata
        gives them, the pixel sizes in micrometres and the channel names.
        A damaged attachment directory or metadata segment is told by its
        message (attachments_error, metadata_error), not raised: the
        pixels may still read."""
        extras = {'photometric': 'rgb' if samples >= 3 else 'minisblack',
                  'levels': self.levels}
        try:
            listed = self.attachments
        except ValueError as exc:
            extras['attachments_error'] = str(exc)
        else:
            if listed:
                extras['attachments'] = [
                    {'name': a['name'], 'content_type': a['content_type'], 'size': a['size']}
                    for a in listed]
        try:
            scaling, channels = self.scaling, self.channel_names
        except ValueError as exc:
            extras['metadata_error'] = str(exc)
        else:
            if scaling:
                extras['scaling'] = scaling
            if channels:
                extras['channels'] = channels
        return extras

    # --- pyramid levels -------------------------------------------------------

    def _zooms(self):
        """The zoom of each subblock as CZI readers compute it: its stored
        size over its logical size along the longer stored side, in single
        precision (1 on layer 0, 0.5 on a layer of factor 2, ...)."""
        e = self._entries
        wide = e['stored_width'] > e['stored_height']
        stored = numpy.where(wide, e['stored_width'], e['stored_height']).astype(numpy.float32)
        logical = numpy.where(wide, e['width'], e['height']).astype(numpy.float32)
        with numpy.errstate(divide='ignore', invalid='ignore'):
            return stored / logical

    @property
    def levels(self):
        """The pyramid levels present, per scene: a dict of scene index
        (None for a file without S) to a dict of level k to the downscale
        factor of the stored layer at that level (1 for layer 0, 2, 4, ...;
        a layer's level is log2 of its factor, rounded). `read(level=k)`
        reads the plane downscaled by 2**k whether or not the file stores
        that layer."""
        zooms = self._zooms()
        valid = numpy.isfinite(zooms) & (zooms > 0)
        factors = numpy.ones(len(zooms))
        factors[valid] = 1 / zooms[valid].astype(numpy.float64)
        if 'S' in self._bounds:
            column = self._letters.index('S')
            given = (self._entries['present'] & (1 << column)) != 0
            keys = numpy.where(given, self._entries['start'][:, column], -1)
        else:
            given = numpy.zeros(len(zooms), bool)
            keys = numpy.zeros(len(zooms), numpy.int64)
        found = {}
        for key, has_s, factor, ok in zip(keys, given, factors, valid):
            if not ok:
                continue
            scene = int(key) if has_s else None
            k = max(int(round(float(numpy.log2(factor)))), 0)
            rounded = round(float(factor), 3)
            found.setdefault(scene, {}).setdefault(
                k, int(rounded) if rounded == int(rounded) else rounded)
        return {scene: dict(sorted(found[scene].items()))
                for scene in sorted(found, key=lambda s: -1 if s is None else s)}

    def _read_level(self, level, *, scene, region, out, background, bgr, window=None,
                    **indices):
        """read(level=k) for k > 0: per scene (ascending S), of the plane's
        subblocks over the region, those of the smallest zoom at least the
        asked one (less 5 %), and every other below 1.9 times that zoom,
        by ascending zoom, then M for layer 0, then file order, each
        resampled onto the output by nearest neighbour exactly as libCZI's
        scaling tile accessor maps its pixels.

        `window` (row, column, rows, columns) draws only that part of the
        output (into an `out` of its size): the same pixels as the whole
        read, since which layers are drawn and where each pixel comes from
        are decided over the whole region, and only the subblocks that
        reach the window are decoded."""
        level = _check_level(level)
        chosen, (x, y, w, h) = self.plane_subblocks(scene=scene, region=region, pyramid=True,
                                                    **indices)
        zoom = numpy.float32(0.5) ** level
        width, height = _level_size((w, h), level)
        size = (height, width)
        if window is not None:
            window = tuple(operator.index(v) for v in window)
            if (len(window) != 4 or min(window) < 0 or window[0] + window[2] > height
                    or window[1] + window[3] > width):
                raise ValueError(f'window={window!r} is not (row, column, rows, columns) '
                                 f'inside the {height} x {width} pixels of the level')
            height, width = window[2], window[3]
        out = self._plane_out(chosen, height, width, out, background)
        if not len(chosen) or 0 in out.shape:
            return out
        e = self._entries
        zooms = self._zooms()[chosen]
        keep = numpy.isfinite(zooms) & (zooms > 0) & (e['stored_width'][chosen] > 0) & (
            e['stored_height'][chosen] > 0)
        chosen, zooms = chosen[keep], zooms[keep]
        if 'S' in self._bounds:
            column = self._letters.index('S')
            given = (e['present'][chosen] & (1 << column)) != 0
            scenes = numpy.where(given, e['start'][chosen, column].astype(numpy.int64), -1)
        else:
            scenes = numpy.zeros(len(chosen), numpy.int64)
        has_m = (e['present'][chosen] & (1 << len(self._letters))) != 0
        mkey = numpy.where(has_m & self._layer0[chosen], e['m'][chosen].astype(numpy.int64),
                           _NO_M)
        mkey[~self._layer0[chosen]] = 0
        lowest = zooms.dtype.type(zoom / numpy.float32(1.05))
        for s in numpy.unique(scenes):
            group = scenes == s
            fine = group & (zooms >= lowest)
            if not fine.any():
                continue  # no layer fine enough here: libCZI draws nothing
            start = zooms[fine].min()
            take = numpy.flatnonzero(group & (zooms >= start) & (zooms < start * numpy.float32(1.9)))
            order = take[numpy.lexsort((chosen[take], mkey[take], zooms[take]))]
            if window is not None:
                order = order[_reach(e[chosen[order]], (x, y, w, h), size, window)]
            for k in order:
                self._scale_blit(int(chosen[k]), (x, y, w, h), out, bgr, size, window)
        return out

    def _scale_blit(self, i, roi, out, bgr, size=None, window=None):
        """Draws subblock `i` onto `out`, the region `roi` of the file's
        coordinates scaled to `size` (default: the size of `out`), by
        nearest neighbour; with `window` (row, column, rows, columns) of
        that size, only its pixels, onto an `out` of the window's size."""
        e = self._entries[i]
        size = out.shape[:2] if size is None else size
        rows = _nearest(int(e['y']), int(e['height']), int(e['stored_height']), roi[1], roi[3],
                        size[0])
        cols = _nearest(int(e['x']), int(e['width']), int(e['stored_width']), roi[0], roi[2],
                        size[1])
        if window is not None:
            rows = _within(rows, window[0], window[2])
            cols = _within(cols, window[1], window[3])
        if rows is None or cols is None:
            return
        block = self.read_subblock(i, bgr=bgr)
        out[rows[0][:, None], cols[0][None, :]] = block[rows[1][:, None], cols[1][None, :]]

    # --- attachments ------------------------------------------------------------

    @property
    def attachments(self):
        """The attachments of the file, in the order of its attachment
        directory: a list of dicts of name ('Thumbnail', 'Label',
        'TimeStamps', ...), content_type ('JPG', 'CZI', 'CZTIMS', ...), size
        (bytes of data) and position (of the attachment segment). Reading
        it reads the header of each attachment segment."""
        found = getattr(self, '_attachment_list', None)
        if found is None:
            found = [self._attachment_at(k) for k in range(len(self._attachments))]
            self._attachment_list = found
        return [dict(a) for a in found]

    def _attachment_at(self, k):
        entry = self._attachments[k]
        position = int(entry['position'])
        name = _text(entry['name'])
        head = bytes(self._checked_read(position, 48, f'attachment {k} ({name!r})'))
        if head[:16] != b'ZISRAWATTACH'.ljust(16, b'\0'):
            raise ValueError(f'attachment {k} ({name!r}): the segment at {position} is not a '
                             'ZISRAWATTACH segment')
        size = int.from_bytes(head[32:40], 'little', signed=True)
        room = self._source.size - position - 32 - 256
        if size < 0 or size > room:
            raise ValueError(f'attachment {k} ({name!r}) at {position} claims {size} bytes of '
                             f'data, past the end of the file ({self._source.size} bytes)')
        return {'name': name, 'content_type': _text(entry['content_type']), 'size': size,
                'position': position}

    def read_attachment(self, name, *, raw=False, bgr=False):
        """The data of the attachment `name` (its name, or its index in
        `attachments`): images ('JPG', 'PNG', 'BMP' content) decoded to an
        array, an embedded CZI file ('CZI': the label and slide preview
        images of slide scanners) as the first plane of its first scene
        (colour samples in RGB order unless `bgr`), anything else, or
        everything with `raw`, as bytes."""
        listed = self.attachments
        if isinstance(name, str):
            matching = [a for a in listed if a['name'] == name]
            if not matching:
                raise KeyError(f'no attachment named {name!r}: the file has '
                               f'{[a["name"] for a in listed]}')
            found = matching[0]
        else:
            k = operator.index(name)
            if not -len(listed) <= k < len(listed):
                raise IndexError(f'attachment {k} out of range: the file has {len(listed)} '
                                 'attachments')
            found = listed[k]
        data = bytes(self._source.read(found['position'] + 32 + 256, found['size']))
        kind = found['content_type'].upper()
        if raw:
            return data
        if kind in ('JPG', 'JPEG', 'PNG', 'BMP'):
            import io

            from PIL import Image

            with Image.open(io.BytesIO(data)) as image:
                return numpy.asarray(image)
        if kind == 'CZI':
            with CziReader(data) as inner:
                scenes = inner.scenes
                index = {d: start for d, (start, _) in inner.planes()}
                return inner.read(scene=min(scenes) if scenes else None, bgr=bgr, **index)
        return data

    # --- metadata values ----------------------------------------------------------

    def _metadata_tree(self):
        """The metadata XML parsed (None when the file has none), once."""
        tree = getattr(self, '_metadata_parsed', None)
        if tree is None:
            text = self.metadata
            if text is None:
                return None
            tree = _parse_xml(text)
            self._metadata_parsed = tree
        return tree

    @property
    def scaling(self):
        """The pixel sizes of the metadata in micrometres: a dict of the
        axes given ('X', 'Y', 'Z') to the distance between pixels (the file
        gives them in metres); empty when the file tells none."""
        root = self._metadata_tree()
        found = {}
        if root is None:
            return found
        for distance in root.iterfind('./Metadata/Scaling/Items/Distance'):
            axis, value = distance.get('Id'), distance.findtext('Value')
            if not axis or value is None:
                continue
            try:
                found[axis] = float(value) * 1e6
            except ValueError:
                raise ValueError(f'the metadata gives the {axis} distance {value!r}, which is '
                                 'not a number') from None
        return found

    @property
    def channel_names(self):
        """The names of the channels in the metadata
        (Information/Image/Dimensions/Channels), in their order; a channel
        without a Name gives its Id."""
        root = self._metadata_tree()
        if root is None:
            return []
        return [channel.get('Name', channel.get('Id'))
                for channel in root.iterfind(
                    './Metadata/Information/Image/Dimensions/Channels/Channel')]


def _pieces(source, starts, sizes):
    """The engine's view of the ranges (starts, sizes) of a remote file:
    (file size, ((offset, bytes), ...)), fetched together."""
    starts = [int(v) for v in starts]
    found = source.fetch(zip(starts, [int(v) for v in sizes]))
    return (source.size, tuple(zip(starts, found)))


def _remote_directory(source):
    """czi_directory of a remote file, of the pieces it reads: the file
    header segment, then the subblock and attachment directory segments
    it names (each in two fetches: its fixed part, which tells its size,
    then the rest). Positions the engine refuses are not fetched."""
    head = bytes(source.read(0, 32 + 512))
    pieces = [(0, head)]

    def position(at):
        return int.from_bytes(head[32 + at:40 + at], 'little', signed=True) \
            if len(head) >= 40 + at else 0

    for at, fixed in ((52, 128), (72, 256)):
        where = position(at)
        if not 0 < where < source.size:
            continue
        segment = source.fetch([(where, 32 + fixed)])[0]
        if len(segment) >= 32:
            used = int.from_bytes(segment[24:32], 'little', signed=True) \
                or int.from_bytes(segment[16:24], 'little', signed=True)
            if 32 + fixed < used + 32 <= source.size - where:
                segment += source.fetch([(where + 32 + fixed, used - fixed)])[0]
        pieces.append((where, segment))
    return _engine.czi_directory((source.size, tuple(pieces)))


def _cuts(size, step):
    """Chunk sizes of `step` covering `size`."""
    return tuple(min(step, size - k) for k in range(0, size, step)) or (0,)


class _Plan:
    """What a task of CziReader.to_dask needs, and all its graph holds: the
    file's path or URL and which planes and rectangle to read. dask reads
    chunks from it as from an array (plane axes, then Y, X, samples)."""

    def __init__(self, name, scene, indices, axes, origin, bgr, shape, dtype, level=0,
                 extent=None):
        self.name, self.scene, self.indices, self.axes = name, scene, indices, axes
        self.origin, self.bgr, self.shape, self.dtype = origin, bgr, shape, dtype
        # at a level > 0, chunks are windows of the level read of the
        # rectangle at origin of `extent` (width, height) pixels of the file
        self.level, self.extent = level, extent
        self.ndim = len(shape)

    def key(self):
        return (self.name, self.scene, sorted(self.indices.items()), self.axes, self.origin,
                self.bgr, self.shape, str(self.dtype), self.level, self.extent)

    def __getitem__(self, where):
        n = len(self.axes)
        planes = [range(*s.indices(size)) for s, size in zip(where[:n], self.shape[:n])]
        rows, cols = where[n].indices(self.shape[n]), where[n + 1].indices(self.shape[n + 1])
        region = (self.origin[0] + cols[0], self.origin[1] + rows[0], cols[1] - cols[0],
                  rows[1] - rows[0])
        reader = _reader(self.name)
        out = numpy.empty(tuple(len(p) for p in planes) + (region[3], region[2])
                          + self.shape[n + 2:], self.dtype)
        for at in numpy.ndindex(*(len(p) for p in planes)):
            index = {d: start + planes[k][at[k]] for k, (d, start) in enumerate(self.axes)}
            if self.level:
                reader._read_level(self.level, scene=self.scene,
                                   region=self.origin + self.extent, out=out[at], background=0,
                                   bgr=self.bgr, window=(rows[0], cols[0], region[3], region[2]),
                                   **index, **self.indices)
                continue
            reader.read(scene=self.scene, region=region, out=out[at], numthreads=1,
                        bgr=self.bgr, **index, **self.indices)
        return out[(slice(None),) * (n + 2) + tuple(where[n + 2:])]


_READERS: dict = {}
_READERS_LOCK = threading.Lock()


def _reader(name):
    """The reader of the file `name` that tasks of this process share
    (reopened when the file changed); readers dropped from here close when
    the last task using them is done."""
    with _READERS_LOCK:
        reader = _READERS.get(name)
        if reader is not None and not is_url(name):
            try:
                if os.stat(name).st_size != reader._source.size:
                    reader = None
            except OSError:
                reader = None
        if reader is None:
            if len(_READERS) >= 16:
                _READERS.clear()
            reader = CziReader(name)
            # the table of data locations, made now: threads sharing the
            # reader then fill one table
            reader._locate(numpy.zeros(0, numpy.int64))
            _READERS[name] = reader
        return reader


def _layers(x0, y0, x1, y1):
    """The subblocks (rectangles [x0, x1) x [y0, y1), in drawing order) in
    groups that can be drawn at once: no two of a group overlap, and each
    comes after every earlier one it overlaps."""
    n = len(x0)
    level = numpy.zeros(n, numpy.int64)
    for i in range(1, n):
        over = (x0[:i] < x1[i]) & (x0[i] < x1[:i]) & (y0[:i] < y1[i]) & (y0[i] < y1[:i])
        if over.any():
            level[i] = level[:i][over].max() + 1
    return [numpy.flatnonzero(level == k) for k in range(int(level.max()) + 1 if n else 0)]


def _level_size(size, level):
    """(width, height) of level `level` for `size` (width, height) of level
    0: divided by 2**level in single precision and rounded down, as
    libCZI's scaling accessor sizes its output."""
    return tuple(_level_side(n, level) for n in size)


def _inside(region, width, height, level):
    """`region` as (x, y, width, height) inside an image of `width` x
    `height` pixels (of level `level`), or ValueError."""
    try:
        x, y, w, h = (operator.index(v) for v in region)
    except (TypeError, ValueError):
        raise ValueError(f'region={region!r} is not (x, y, width, height)') from None
    if not (0 <= x and 0 <= y and 0 <= w and 0 <= h and x + w <= width and y + h <= height):
        raise ValueError(f'region={(x, y, w, h)!r} is not inside the {width} x {height} '
                         f'pixels of level {level}')
    return x, y, w, h


def _check_out(out, shape, dtype):
    if not isinstance(out, numpy.ndarray):
        raise TypeError(f'out must be a numpy.ndarray, not {type(out).__name__}')
    if out.shape != shape or out.dtype != dtype:
        raise ValueError(f'out has shape {out.shape} and dtype {out.dtype}, not {shape} and '
                         f'{dtype}')
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError('out must be a writable C-contiguous array')


def _rename(exc, names):
    """Rewrites the engine's note 'in subblock K' (K its place in the call)
    to the subblock's number in the file."""
    notes = getattr(exc, '__notes__', None)
    if not notes:
        return
    last = notes[-1]
    if last.startswith('in subblock '):
        try:
            k = int(last[len('in subblock '):])
            notes[-1] = f'in subblock {int(names[k])}'
        except (ValueError, IndexError):
            pass


def _check_level(level):
    level = operator.index(level)
    if not 0 <= level <= 31:
        raise ValueError(f'level={level} is not in the range 0 to 31')
    return level


def _level_side(size, level):
    """The pixels a side of `size` file pixels has at `level`, computed in
    single precision as libCZI does (exactly size // 2**level below 2**24)."""
    return int(numpy.float32(size) * numpy.float32(0.5) ** level)


def _within(mapped, first, count):
    """The positions and sources of `_nearest` inside [first, first +
    count), the positions made relative to `first`; None when none is."""
    if mapped is None:
        return None
    positions, sources = mapped
    keep = (positions >= first) & (positions < first + count)
    if not keep.any():
        return None
    return positions[keep] - first, sources[keep]


def _reach(e, roi, size, window):
    """Which subblocks (directory rows `e`) may draw inside `window`
    (row, column, rows, columns) of a level read of `roi` scaled to `size`
    (rows, columns): those that meet the window's rectangle of the file
    widened by two output pixels each way (a subblock draws at most one
    pixel past its edge)."""
    x, y, w, h = roi
    keep = numpy.ones(len(e), bool)
    for start, extent, origin, span, out, low, count in (
            (e['y'], e['height'], y, h, size[0], window[0], window[2]),
            (e['x'], e['width'], x, w, size[1], window[1], window[3])):
        if out <= 0:
            return keep & False
        step = span / out
        start = start.astype(numpy.int64)
        keep &= (start < origin + (low + count + 2) * step) & (
            start + extent > origin + (low - 2) * step)
    return keep


def _nearest(start, size, stored, roi_start, roi_size, out_size):
    """Along one axis: the output positions a subblock at `start` of
    logical `size` and `stored` pixels draws on an output of `out_size`
    pixels showing [roi_start, roi_start + roi_size), and the stored pixel
    each takes, as libCZI's nearest-neighbour resize computes them (in
    double precision, rounding half away from zero, one pixel past the
    subblock's right or bottom edge where its mapping reaches it); None
    when it draws nothing."""
    low, high = max(start, roi_start), min(start + size, roi_start + roi_size)
    if high <= low or out_size <= 0 or stored <= 0:
        return None
    src_low = (low - start) / size
    src_size = ((high - start) / size - src_low) * stored
    src_low *= stored
    dst_low = (low - roi_start) / roi_size
    dst_size = ((high - roi_start) / roi_size - dst_low) * out_size
    dst_low *= out_size
    first = max(int(dst_low), 0)
    last = min(int(dst_low + dst_size), out_size - 1)
    first = max(int(math.ceil((0 - src_low) * dst_size / src_size + dst_low)), first)
    last = min(int(math.ceil((stored - 1 - src_low) * dst_size / src_size + dst_low)), last)
    if last < first:
        return None
    positions = numpy.arange(first, last + 1)
    source = (positions - dst_low) * (src_size / dst_size) + src_low
    magnitude = numpy.abs(source)
    whole = numpy.floor(magnitude)
    rounded = numpy.copysign(whole + (magnitude - whole >= 0.5), source)
    return positions, numpy.clip(rounded, 0, stored - 1).astype(numpy.intp)


def _text(field):
    """A zero-terminated text field of the directory as str."""
    raw = bytes(field).split(b'\0', 1)[0]
    return raw.decode('utf-8', 'replace')


def _parse_xml(text):
    """The root of the metadata XML. Document type declarations are
    refused: ElementTree expands internal entities, and a file's entity
    definitions could make a few bytes expand to gigabytes."""
    import re
    from xml.etree import ElementTree

    if re.search(r'<!\s*(DOCTYPE|ENTITY)', text):
        raise ValueError('the metadata XML has a document type declaration, which is refused '
                         '(its entities could expand without bound)')
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as exc:
        raise ValueError(f'the metadata XML is not well-formed: {exc}') from None
    if root.tag != 'ImageDocument':
        found = root.find('.//ImageDocument')
        if found is not None:
            root = found
    return root
