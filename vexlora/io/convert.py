"""Conversion of CZI, TIFF and JPEG 2000 files to OME-Zarr stores.

A store is NGFF 0.5: zarr format 3 arrays, one per resolution level, with
``multiscales`` metadata. Each level is written shard by shard: a task
reads one plane's region of the source (or, for a level the source does
not store, the region twice its size of the level before it, already in
the store), codes its chunks with the chosen codec and writes the shard in
one piece. Tasks run on this machine's threads or, with a dask client, on
the cluster's workers, which reopen the source by its path or URL; no two
tasks write the same shard. Memory is bounded by the shards in flight
(`memory_bound`), whatever the size of the source.
"""

from __future__ import annotations

import operator
import os
import shutil
import threading
import uuid
import warnings
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from xml.sax.saxutils import escape, quoteattr

import numpy

from vexlora.io import czi, jpeg2000
from vexlora.io.sources import MemorySource, RemoteSource, is_url, open_source
from vexlora.io.tiff import Tiff
from vexlora.io.write import available_threads

__all__ = ['to_ome_zarr', 'CODECS', 'memory_bound']

#: The codecs `to_ome_zarr` writes with, by name.
CODECS = ('htj2k', 'htj2k-lossy', 'zstd1', 'chunked', 'zstd', 'none')

DEFAULT_CHUNK = 1024
CHUNKS_PER_SHARD = 4  # along each of y and x: 4096 x 4096 shards by default

# NGFF axis names and types, in the order they must appear.
_AXES = {'t': 'time', 'c': 'channel', 'z': 'space', 'y': 'space', 'x': 'space'}
_CZI_AXES = {'T': 't', 'C': 'c', 'Z': 'z'}
_LOSSY_TIFF = {6, 7, 34892, 50001, 34887}  # JPEG (old and new), lossy JPEG, WebP, LERC
_LOSSY_CZI = {'jpg', 'jpgxr'}


def to_ome_zarr(source, store, /, *, codec='htj2k', level=None, chunks=None, shards=None,
                scales=None, scene=None, numthreads=None, client=None, overwrite=False,
                progress=False, indices=None):
    """Convert a CZI, TIFF or JPEG 2000 file to an OME-Zarr store (NGFF 0.5).

    The store holds one image, or, for a CZI file of several scenes
    converted whole, one image per scene in the layout bioformats2raw writes:
    groups "0", "1", ... and "OME" (with METADATA.ome.xml, OME-XML describing
    the images and holding the file's own metadata). Each image has the axes
    t, c, z, y, x that the source has: a CZI file its T, C and Z dimensions,
    a TIFF file its pages as z (or the channels, slices and frames of an
    ImageJ hyperstack), colour samples as channels (in RGB order); y and x
    start at the scene's (or page's) top left corner. Pixel sizes come from
    the CZI scaling or the TIFF resolution (micrometres); CZI channel names
    go to ``omero``.

    Resolution levels are the source's own (CZI pyramid layers, the
    reduced-resolution pages or SubIFDs of a TIFF page) where it has them,
    then the 2 x 2 mean of the level before (a last odd row or column
    averaged alone; integers rounded half up), until an image fits one
    chunk. Chunks are one plane and one channel deep; chunks that are wholly
    0 (the fill value) are not stored. A lossless store more than twice the
    size of a lossy source warns (UserWarning).

    The store is written shard by shard from regions of the source, under a
    temporary name beside `store`, renamed into place when complete: a
    failure leaves nothing. Memory stays near `memory_bound`.

    Parameters:
        source:
            Path or URL of the file: a CZI file, a TIFF or BigTIFF, a JPEG
            2000 codestream or JP2/JPH file. Tasks reopen it by this name.
        store:
            Path of the store's directory; it must not exist unless
            `overwrite`.
        codec:
            'htj2k' (HTJ2K lossless: integers of up to 32 bits and
            float32), 'htj2k-lossy' (HTJ2K quantized by `level`), 'zstd1'
            or 'chunked' (hi/lo byte packing for samples of 2 bytes and
            more), 'zstd' (zarr's zstd codec) or 'none'.
        level:
            The codec's level: the quantization of 'htj2k-lossy' (default
            1.0), the zstd level of 'zstd1', 'chunked' and 'zstd'; None for
            the codec's default.
        chunks:
            Chunk size along y and x, an int or (rows, columns); default
            1024 (less for smaller images).
        shards:
            Shard size along y and x, a multiple of the chunk size; default
            4 x 4 chunks (no more than an image needs); 0 for no shards.
        scales:
            Number of levels of each image (1: no pyramid); default until
            an image fits one chunk.
        scene:
            The CZI scene, or the TIFF page (with its pyramid), to convert;
            None converts every scene (the pages of a TIFF file whose
            pages differ become one image each).
        numthreads:
            Tasks run at once on this machine (None or 0: all cores the
            process may use).
        client:
            A dask.distributed Client: the tasks run on its workers, which
            must see `source` and `store` at the same path or URL.
        overwrite:
            Replace an existing `store`.
        progress:
            Show a progress bar (tqdm) of the bytes converted.
        indices:
            CZI dimensions OME-Zarr has no axis for, each fixed at one
            index, such as {'H': 0}; other dimensions of size > 1 but T,
            C, Z and S are refused.

    Returns:
        The store's path.

    Raises:
        FileExistsError: `store` exists and `overwrite` is False.
        IndexError: `scene` is out of range.
        TypeError: an argument has the wrong type.
        ValueError: a bad argument, a dtype the codec cannot code, a
            dimension that no axis holds, or a source that cannot be read
            (the reader's ValueError naming what is at fault).
        RuntimeError: a codec's error for corrupt compressed data.
    """

    name = _source_name(source)
    codec, level = _check_codec(codec, level)
    chunk_yx = _pair('chunks', chunks, DEFAULT_CHUNK)
    shard_yx = None if shards is None else _pair('shards', shards, 0)
    if shard_yx is not None and shard_yx != (0, 0):
        if shard_yx[0] % chunk_yx[0] or shard_yx[1] % chunk_yx[1]:
            raise ValueError(f'shards={shards!r} must be a multiple of the chunks '
                             f'{chunk_yx[0]} x {chunk_yx[1]}')
    if scales is not None:
        scales = operator.index(scales)
        if scales < 1:
            raise ValueError(f'scales={scales}: an image has at least one level')
    numthreads = _threads(numthreads)
    store = os.fspath(store)
    if os.path.lexists(store) and not overwrite:
        raise FileExistsError(f'{store} exists (overwrite=True replaces it)')
    indices = dict(indices or {})

    images, extra = _describe(name, scene, indices)
    for image in images:
        _check_dtype(codec, image.dtype)
    temporary = f'{store.rstrip(os.sep)}.partial-{uuid.uuid4().hex[:8]}'
    try:
        plans = _create(temporary, images, extra, codec, level, chunk_yx, shard_yx, scales)
        try:
            written = _run(plans, temporary, numthreads, client, progress)
        finally:
            if client is None:
                _forget_readers(name)
        if os.path.lexists(store):
            shutil.rmtree(store) if os.path.isdir(store) else os.remove(store)
        os.rename(temporary, store)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise
    _warn_size(images, codec, written, name)
    return store


def memory_bound(dtype, *, chunks=None, shards=None, numthreads=None, samples=1):
    """About the most memory, in bytes, that a conversion's tasks hold at
    once: `numthreads` tasks, each with the samples of its shard (`samples`
    of them for colour pixels, read together), a band of the level before
    (for a computed level: a quarter of a shard at twice the size) and the
    arrays its mean is made of, the coded chunks and the chunk being coded;
    and 64 chunks for zarr's decoding of the levels before (the chunks its
    threads hold in flight and the freed memory they keep). The readers'
    own state (a CZI directory: about 100 bytes per subblock) comes on
    top."""
    chunk_yx = _pair('chunks', chunks, DEFAULT_CHUNK)
    shard_yx = _shard_shape(chunk_yx, None if shards is None else _pair('shards', shards, 0),
                            None)
    itemsize = numpy.dtype(dtype).itemsize
    shard = shard_yx[0] * shard_yx[1] * itemsize
    chunk = chunk_yx[0] * chunk_yx[1] * itemsize
    per_task = max(samples, 2) * shard + 4 * shard + 8 * chunk
    return _threads(numthreads) * per_task + 64 * chunk


# --- arguments ----------------------------------------------------------------

def _source_name(source):
    if is_url(source):
        return source
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source)
    raise TypeError('source must be the path or URL of a file, not '
                    f'{type(source).__name__}: conversion tasks reopen it')


def _check_codec(codec, level):
    if not isinstance(codec, str):
        raise TypeError(f'codec must be a str, not {type(codec).__name__}')
    if codec not in CODECS:
        raise ValueError(f"codec={codec!r}: one of {', '.join(map(repr, CODECS))}")
    if codec == 'none' and level is not None:
        raise ValueError("codec='none' takes no level")
    if codec == 'htj2k' and level not in (None, 0):
        raise ValueError("codec='htj2k' is lossless and takes no level: "
                         "codec='htj2k-lossy' quantizes")
    if codec == 'htj2k-lossy':
        level = 1.0 if level is None else float(level)
        if not level > 0:
            raise ValueError(f"codec='htj2k-lossy' needs a level > 0, not {level}")
    elif codec in ('zstd1', 'chunked', 'zstd') and level is not None:
        level = operator.index(level)
    return codec, level


def _pair(what, value, default):
    if value is None:
        return (default, default)
    if numpy.ndim(value) == 0:
        value = (value, value)
    try:
        rows, cols = (operator.index(v) for v in value)
    except (TypeError, ValueError):
        raise TypeError(f'{what} must be an int or (rows, columns), not {value!r}') from None
    if rows < 0 or cols < 0 or (what == 'chunks' and (rows < 1 or cols < 1)):
        raise ValueError(f'{what}={value!r}: sizes must be >= 1')
    return (rows, cols)


def _threads(numthreads):
    if numthreads is None or numthreads == 0:
        return available_threads()
    numthreads = operator.index(numthreads)
    if numthreads < 0:
        raise ValueError(f'numthreads={numthreads} must be >= 0')
    return numthreads


def _check_dtype(codec, dtype):
    if codec.startswith('htj2k') and not (
            (dtype.kind in 'iu' and dtype.itemsize <= 4) or dtype == numpy.float32):
        raise ValueError(f"codec={codec!r} codes integers of up to 32 bits and float32, "
                         f"not {dtype}: use codec='zstd1' or 'zstd'")


# --- sources ------------------------------------------------------------------

class _Image:
    """One image of a source as the store holds it: its axes (of t, c, z,
    y, x), level-0 shape and dtype, the levels the source stores, and how
    its planes are read."""

    def __init__(self, *, name, spec, axes, shape, dtype, groups, native, scale, units,
                 channels=None, lossy=False, stored=0):
        self.name = name
        self.spec = spec  # picklable: what reopens the source in any process
        self.axes = axes
        self.shape = tuple(shape)
        self.dtype = numpy.dtype(dtype)
        # groups: (source key, [non-spatial index per sample]) in store order
        self.groups = groups
        self.native = native  # [(height, width, (y factor, x factor)), ...], level 0 first
        self.scale = scale
        self.units = units
        self.channels = channels
        self.lossy = lossy
        self.stored = stored


def _describe(name, scene, indices):
    """The images of the source (a list of _Image) and what the bioformats2raw
    layout's OME-XML holds besides them (the source's own metadata)."""
    with open_source(name) as source:
        if czi.is_czi(source):
            return _czi_images(name, scene, indices)
        if indices:
            raise ValueError(f'indices={indices!r} apply to CZI files only')
        if isinstance(source, RemoteSource):
            source = MemorySource(source.whole())
        if jpeg2000.is_jpeg2000(source):
            if scene not in (None, 0):
                raise IndexError(f'scene={scene} out of range: a JPEG 2000 file has one image')
            return [_j2k_image(name, source)], None
        return _tiff_images(name, Tiff(source), scene), None


def _czi_images(name, scene, indices):
    reader = _open_reader(('czi', name))
    try:
        return _czi_scenes(name, reader, scene, indices)
    except BaseException:
        _forget_readers(name)
        raise


def _czi_scenes(name, reader, scene, indices):
    scenes = reader.scenes
    if scene is None:
        chosen = sorted(scenes) if scenes else [None]
    else:
        scene = operator.index(scene)
        if scene not in scenes:
            raise IndexError(f'scene={scene} out of range: the file has scenes '
                             f'{sorted(scenes) or "none"}')
        chosen = [scene]
    samples = czi.PIXEL_TYPES[reader._pixel][2]
    scaling = reader.scaling
    names = reader.channel_names
    lossy = bool(set(reader.compressions) & _LOSSY_CZI)
    levels = reader.levels
    images = []
    for s in chosen:
        planes = reader.planes(s)
        unknown = {d: size for d, (_, size) in planes
                   if d not in _CZI_AXES and d not in indices}
        if unknown:
            raise ValueError(
                'the file has dimensions ' + ', '.join(f'{d} of size {n}' for d, n in
                                                       unknown.items())
                + ', which OME-Zarr images (axes t, c, z, y, x) cannot hold: choose one '
                'index of each with indices, such as indices={'
                + ', '.join(f'{d!r}: 0' for d in unknown) + '}')
        ranges = {_CZI_AXES[d]: (start, size) for d, (start, size) in planes
                  if d in _CZI_AXES and d not in indices}
        channels = ranges.get('c', (0, 1))[1] * samples
        if samples > 1 or 'c' in ranges:
            ranges.setdefault('c', (0, 1))
        axes = ''.join(a for a in 'tczyx' if a in ranges or a in 'yx')
        bbox = scenes[s] if s is not None else reader.bbox
        sizes = {a: ranges[a][1] for a in ranges}
        sizes['c'] = channels
        shape = tuple(sizes[a] for a in axes if a not in 'yx') + (bbox[3], bbox[2])
        groups = []
        for t in range(ranges.get('t', (0, 1))[1]):
            for c in range(ranges.get('c', (0, 1))[1]):
                for z in range(ranges.get('z', (0, 1))[1]):
                    key = dict(indices)
                    for axis, at in (('t', t), ('c', c), ('z', z)):
                        if axis in ranges and (axis != 'c' or 'C' in dict(planes)):
                            key[{'t': 'T', 'c': 'C', 'z': 'Z'}[axis]] = ranges[axis][0] + at
                    out = []
                    for j in range(samples):
                        where = {'t': t, 'c': c * samples + j, 'z': z}
                        out.append(tuple(where[a] for a in axes if a not in 'yx'))
                    groups.append((tuple(sorted(key.items())), out))
        # the stored pyramid levels of the scene, as long as they follow on
        native = [(bbox[3], bbox[2], (1, 1))]
        stored = levels.get(s, {})
        k = 1
        while k in stored and stored[k] == 2 ** k:
            native.append((bbox[3] >> k, bbox[2] >> k, (2 ** k, 2 ** k)))
            k += 1
        scale = {a: scaling[a.upper()] for a in 'zyx' if a.upper() in scaling}
        label = reader.scene_names.get(s) if hasattr(reader, 'scene_names') else None
        images.append(_Image(
            name=label or (f'scene {s}' if s is not None else os.path.basename(name)),
            spec=('czi', name, s, bbox[0], bbox[1]), axes=axes, shape=shape,
            dtype=reader.dtype, groups=groups, native=native, scale=scale,
            units={a: 'micrometer' for a in scale},
            channels=_channel_labels(names, ranges.get('c', (0, 1)), samples),
            lossy=lossy, stored=reader._source.size))
    return images, reader.metadata


def _channel_labels(names, c_range, samples):
    start, size = c_range
    if samples > 1:
        colours = ('R', 'G', 'B', 'A')[:samples]
        base = names[start:start + size] if len(names) >= start + size else [None] * size
        return [f'{n} {col}' if n else col for n in base for col in colours]
    if len(names) >= start + size:
        return list(names[start:start + size])
    return None


def _j2k_image(name, source):
    info = jpeg2000.info(source.whole())
    shape = tuple(info['shape'])
    samples = shape[2] if len(shape) == 3 else 1
    axes = ('c' if samples > 1 else '') + 'yx'
    groups = [((), [(j,) if samples > 1 else () for j in range(samples)])]
    reversible = info.get('reversible', True)
    return _Image(name=os.path.basename(name), spec=('j2k', name), axes=axes,
                  shape=((samples,) if samples > 1 else ()) + shape[:2], dtype=info['dtype'],
                  groups=groups, native=[(shape[0], shape[1], (1, 1))], scale={}, units={},
                  channels=list('RGBA'[:samples]) if samples in (3, 4) else None,
                  lossy=not reversible, stored=source.size)


def _tiff_images(name, tiff, scene):
    pages = [p for p in tiff.pages() if not _reduced(p) and not p.subfiletype & 4]
    if not pages:
        raise ValueError('the TIFF file has no full-resolution page')
    first = pages[0].info()
    same = all(_page_key(p.info()) == _page_key(first) for p in pages)
    if scene is not None:
        scene = operator.index(scene)
        if not 0 <= scene < len(pages):
            raise IndexError(f'scene={scene} out of range: the file has {len(pages)} pages')
        return [_tiff_image(name, tiff, [pages[scene]], os.path.basename(name))]
    if same:
        return [_tiff_image(name, tiff, pages, os.path.basename(name))]
    return [_tiff_image(name, tiff, [p], f'page {p.index}') for p in pages]


def _reduced(page):
    return bool(page.subfiletype & 1)  # a reduced-resolution image (or a mask: 4)


def _page_key(info):
    return (tuple(info.get('shape') or ()), info.get('dtype'))


def _tiff_image(name, tiff, pages, label):
    info = pages[0].info()
    if not info.get('decodable', True):
        raise ValueError(f'page {pages[0].index}: {info.get("reason")}')
    shape = tuple(info['shape'])
    samples = shape[2] if len(shape) == 3 else 1
    height, width = shape[:2]
    planes = len(pages)
    axes, sizes, order = _tiff_axes(tiff, planes, samples)
    groups = []
    for k, page in enumerate(pages):
        where = dict(zip(order, numpy.unravel_index(k, [sizes[a] for a in order]))) \
            if order else {}
        out = []
        for j in range(samples):
            w = {a: int(v) for a, v in where.items()}
            if samples > 1:
                w['c'] = w.get('c', 0) * samples + j
            out.append(tuple(w.get(a, 0) for a in axes if a not in 'yx'))
        groups.append(((page.index,), out))
    shape_out = tuple(sizes[a] * (samples if a == 'c' and samples > 1 else 1)
                      for a in axes if a not in 'yx') + (height, width)
    native = [(height, width, (1, 1))]
    if len(pages) == 1:
        for level in tiff.pyramid(pages[0].index)[1:]:
            h, w = level.info()['shape'][:2]
            native.append((h, w, (height / h, width / w)))
    scale, units = {}, {}
    imagej = tiff.imagej()
    size = pages[0].pixel_size()
    factor = _IMAGEJ_UNITS.get(str((imagej or {}).get('unit', '')).strip())
    if size is None and factor is not None:
        size = _per_unit(pages[0], factor)
    if size:
        scale.update(y=size[0], x=size[1])
        units.update(y='micrometer', x='micrometer')
    if imagej and 'z' in axes and factor is not None and imagej.get('spacing'):
        scale['z'], units['z'] = float(imagej['spacing']) * factor, 'micrometer'
    compression = info.get('compression_number', info.get('compression'))
    lossy = compression in _LOSSY_TIFF or compression in ('jpeg', 'webp', 'lerc')
    return _Image(name=label, spec=('tiff', name), axes=axes, shape=shape_out,
                  dtype=info['dtype'], groups=groups, native=native, scale=scale, units=units,
                  channels=list('RGBA'[:samples]) if samples in (3, 4) and planes == 1 else None,
                  lossy=lossy, stored=os.path.getsize(name) if not is_url(name) else 0)


# ImageJ's units of length, in micrometres
_IMAGEJ_UNITS = {'micron': 1.0, 'um': 1.0, '\u00b5m': 1.0, 'nm': 1e-3,
                 'nanometer': 1e-3, 'mm': 1e3, 'millimeter': 1e3, 'cm': 1e4, 'm': 1e6}


def _per_unit(page, factor):
    """(y, x) pixel sizes in micrometres from the resolution tags read as
    pixels per ImageJ unit (ImageJ writes no ResolutionUnit)."""
    resolution = page.resolution()
    return None if resolution is None else (factor / resolution[0], factor / resolution[1])


def _tiff_axes(tiff, planes, samples):
    """The axes of the image of `planes` pages: their order in the file
    (slowest first) and sizes. An ImageJ hyperstack's pages are frames,
    slices and channels (channel fastest); others' are z."""
    imagej = tiff.imagej()
    sizes = {'t': 1, 'c': 1, 'z': 1}
    order = []
    if planes > 1:
        if imagej and imagej.get('channels', 1) * imagej.get('slices', 1) \
                * imagej.get('frames', 1) == planes:
            sizes.update(t=imagej.get('frames', 1), z=imagej.get('slices', 1),
                         c=imagej.get('channels', 1))
            order = [a for a in 'tzc' if sizes[a] > 1]
        else:
            sizes['z'] = planes
            order = ['z']
    present = {a for a in 'tcz' if sizes[a] > 1} | ({'c'} if samples > 1 else set())
    axes = ''.join(a for a in 'tczyx' if a in present or a in 'yx')
    return axes, sizes, order


# Readers opened by the tasks of this process, one per source.
_READERS: dict = {}
_READERS_LOCK = threading.Lock()


def _open_reader(spec):
    """The reader of the source that the tasks of this process share:
    CZI files through the readers of the CZI module's dask tasks, others
    here (reopened when the file's size or time changed)."""
    kind, name = spec[:2]
    if kind == 'czi':
        return czi._reader(name)
    key = (kind, name, _stamp(name))
    with _READERS_LOCK:
        reader = _READERS.get(key)
        if reader is None:
            for old in [k for k in _READERS if k[:2] == key[:2]]:
                _READERS.pop(old).close()
            reader = _TiffPages(name) if kind == 'tiff' else _WholeImage(name)
            _READERS[key] = reader
        return reader


def _stamp(name):
    if is_url(name):
        return None
    try:
        info = os.stat(name)
    except OSError:
        return None
    return (info.st_size, info.st_mtime_ns)


def _forget_readers(name):
    """Close the readers of `name` that this process's tasks opened."""
    with _READERS_LOCK:
        for key in [k for k in _READERS if k[1] == name]:
            _READERS.pop(key).close()
    with czi._READERS_LOCK:
        reader = czi._READERS.pop(name, None)
    if reader is not None:
        reader.close()


class _TiffPages:
    """A TIFF file's pages, read by region."""

    def __init__(self, name):
        self._opened = open_source(name)
        self._source = self._opened.__enter__()
        if isinstance(self._source, RemoteSource):
            self._source = MemorySource(self._source.whole())
        self._tiff = Tiff(self._source)

    def read(self, index, level, region, out):
        page = self._tiff.pyramid(index)[level] if level else self._tiff.page(index)
        return page.read(region=region, numthreads=1, out=out)

    def close(self):
        self._opened.__exit__(None, None, None)


class _WholeImage:
    """A JPEG 2000 image, decoded once per process."""

    def __init__(self, name):
        with open_source(name) as source:
            data = source.whole() if isinstance(source, RemoteSource) else source.read(0, source.size)
            self._image = jpeg2000.read(bytes(data), None, None)

    def read(self, key, level, region, out):
        x, y, w, h = region
        out[...] = self._image[y:y + h, x:x + w]

    def close(self):
        self._image = None


def _read_source(image_spec, key, level, region, out):
    """The samples of one plane of the source over `region` (x, y, width,
    height) at stored level `level` into `out`, shape (height,
    width[, samples])."""
    kind = image_spec[0]
    reader = _open_reader(image_spec)
    if kind == 'czi':
        _, _, s, bx, by = image_spec
        x, y, w, h = region
        f = 2 ** level
        reader.read(scene=s, region=(bx + x * f, by + y * f, w * f, h * f), level=level,
                    numthreads=1, out=out, **dict(key))
    elif kind == 'tiff':
        reader.read(key[0], level, region, out)
    else:
        reader.read(key, level, region, out)
    return out


# Buffers that the tasks of a thread reuse: fresh memory for every shard
# would be faulted in page by page each time.
_SCRATCH = threading.local()


def _scratch(name, shape, dtype):
    """A C-contiguous array of `shape` and `dtype` over this thread's
    buffer `name`, grown as needed; its contents are undefined."""
    nbytes = int(numpy.prod(shape, dtype=numpy.int64)) * dtype.itemsize
    buffer = getattr(_SCRATCH, name, None)
    if buffer is None or buffer.nbytes < nbytes:
        buffer = numpy.empty(max(nbytes, 1), numpy.uint8)
        setattr(_SCRATCH, name, buffer)
    return buffer[:nbytes].view(dtype).reshape(shape)


# --- the store ----------------------------------------------------------------

class _Level:
    """One array of the store and how its shards are made."""

    def __init__(self, image, path, index, shape, chunk, shard, factor, native, sharded):
        self.image = image
        self.path = path      # of the array, relative to the store
        self.index = index
        self.shape = shape    # (..., height, width)
        self.chunk = chunk    # (1, ..., rows, cols)
        self.shard = shard    # (1, ..., rows, cols)
        self.factor = factor  # (y, x) relative to level 0
        self.native = native  # read from the source, else computed
        self.sharded = sharded  # else shard is chunk, each chunk a key of its own


class _Plan:
    def __init__(self, levels, codec):
        self.levels = levels
        self.codec = codec  # (serializer, compressors) as zarr objects


def _shard_shape(chunk_yx, shard_yx, size_yx):
    if shard_yx == (0, 0):
        return chunk_yx
    if shard_yx is None:
        shard_yx = (chunk_yx[0] * CHUNKS_PER_SHARD, chunk_yx[1] * CHUNKS_PER_SHARD)
        if size_yx is not None:  # no larger than the image needs
            shard_yx = tuple(min(s, -(-n // c) * c) for s, n, c in zip(shard_yx, size_yx,
                                                                       chunk_yx))
    return shard_yx


def _zarr_codecs(codec, level, dtype):
    import zarr.codecs

    from vexlora import zarr as vz

    itemsize = dtype.itemsize
    if codec == 'htj2k':
        return vz.Htj2k(), ()
    if codec == 'htj2k-lossy':
        return vz.Htj2k(level=level), ()
    serializer = zarr.codecs.BytesCodec(endian='little')
    if codec == 'zstd1':
        return serializer, (vz.Zstd1(level=level, itemsize=itemsize, hilo=itemsize > 1),)
    if codec == 'chunked':
        return serializer, (vz.Chunked(level=level, itemsize=itemsize, hilo=itemsize > 1),)
    if codec == 'zstd':
        return serializer, (zarr.codecs.ZstdCodec(level=3 if level is None else level),)
    return serializer, ()


def _create(root, images, extra, codec, level, chunk_yx, shard_yx, scales):
    """Create the store's groups and arrays (metadata only) and return the plan."""
    import zarr

    several = len(images) > 1
    rootgroup = zarr.open_group(root, mode='w', zarr_format=3)
    levels = []
    for n, image in enumerate(images):
        group = rootgroup.create_group(str(n)) if several else rootgroup
        prefix = f'{n}/' if several else ''
        serializer, compressors = _zarr_codecs(codec, level, image.dtype)
        height, width = image.shape[-2:]
        chunk = (min(chunk_yx[0], max(height, 1)), min(chunk_yx[1], max(width, 1)))
        shard = _shard_shape(chunk, shard_yx, (height, width))
        sharded = shard_yx != (0, 0)
        datasets = []
        k = 0
        h, w = height, width
        fy = fx = 1.0
        while True:
            native = k < len(image.native)
            if native:
                h, w, (fy, fx) = image.native[k]
            shape = image.shape[:-2] + (h, w)
            lead = (1,) * (len(shape) - 2)
            group.create_array(
                str(k), shape=shape, dtype=image.dtype, chunks=lead + chunk,
                shards=lead + shard if sharded else None, serializer=serializer,
                compressors=compressors, fill_value=0, dimension_names=tuple(image.axes))
            levels.append(_Level(image, f'{prefix}{k}', k, shape, lead + chunk,
                                 lead + shard, (fy, fx), native, sharded))
            datasets.append(_dataset(image, k, (fy, fx)))
            k += 1
            if scales is not None:
                if k >= scales:
                    break
            elif h <= chunk[0] and w <= chunk[1] and k >= len(image.native):
                break  # the source's own levels are kept, computed ones end here
            if not (k < len(image.native)):
                if h <= 1 and w <= 1:
                    break
                h, w = -(-h // 2), -(-w // 2)
                fy, fx = fy * 2, fx * 2
        attributes = {'ome': {'version': '0.5', 'multiscales': [_multiscales(
            image, datasets, computed=len(datasets) > len(image.native))]}}
        if image.channels:
            attributes['ome']['omero'] = _omero(image)
        group.update_attributes(attributes)
    if several:
        rootgroup.update_attributes({'ome': {'version': '0.5', 'bioformats2raw.layout': 3}})
        ome = rootgroup.create_group('OME')
        ome.update_attributes({'ome': {'version': '0.5',
                                       'series': [str(n) for n in range(len(images))]}})
        with open(os.path.join(root, 'OME', 'METADATA.ome.xml'), 'w', encoding='utf-8') as f:
            f.write(_ome_xml(images, extra))
    return _Plan(levels, (codec, level))


def _dataset(image, k, factor):
    scale = []
    for a in image.axes:
        base = image.scale.get(a, 1.0)
        scale.append(base * (factor[0] if a == 'y' else factor[1] if a == 'x' else 1.0))
    return {'path': str(k), 'coordinateTransformations': [{'type': 'scale', 'scale': scale}]}


def _multiscales(image, datasets, computed):
    axes = []
    for a in image.axes:
        entry = {'name': a, 'type': _AXES[a]}
        if a in image.units:
            entry['unit'] = image.units[a]
        axes.append(entry)
    found = {'name': image.name, 'axes': axes, 'datasets': datasets}
    if computed:
        found['type'] = 'mean'
        found['metadata'] = {'description': '2 x 2 mean of the level before (integers '
                             'rounded half up); the first levels are the source\'s own '
                             'where it stores them', 'method': 'vexlora.to_ome_zarr'}
    return found


def _omero(image):
    info = numpy.iinfo(image.dtype) if image.dtype.kind in 'iu' else None
    lo, hi = (float(info.min), float(info.max)) if info else (0.0, 1.0)
    colours = {'R': 'FF0000', 'G': '00FF00', 'B': '0000FF'}
    channels = []
    for label in image.channels:
        channels.append({'label': str(label), 'active': True,
                         'color': colours.get(str(label)[-1:], 'FFFFFF'),
                         'window': {'min': lo, 'max': hi, 'start': lo, 'end': hi}})
    return {'channels': channels}


_OME_TYPES = {'uint8': 'uint8', 'uint16': 'uint16', 'uint32': 'uint32', 'int8': 'int8',
              'int16': 'int16', 'int32': 'int32', 'float32': 'float', 'float64': 'double',
              'complex64': 'complex', 'complex128': 'double-complex'}


def _ome_xml(images, original):
    """OME-XML describing the images (metadata only) and holding the
    source's own metadata as an XML annotation."""
    parts = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06" '
             'Creator="vexlora">']
    for n, image in enumerate(images):
        sizes = dict(zip(image.axes, image.shape))
        attrs = {'ID': f'Pixels:{n}', 'DimensionOrder': 'XYZCT',
                 'Type': _OME_TYPES.get(image.dtype.name, image.dtype.name),
                 'SizeX': sizes['x'], 'SizeY': sizes['y'], 'SizeZ': sizes.get('z', 1),
                 'SizeC': sizes.get('c', 1), 'SizeT': sizes.get('t', 1)}
        for a in 'xyz':
            if a in image.scale:
                attrs[f'PhysicalSize{a.upper()}'] = image.scale[a]
                attrs[f'PhysicalSize{a.upper()}Unit'] = '\u00b5m'
        parts.append(f'<Image ID="Image:{n}" Name={quoteattr(image.name)}>')
        parts.append('<Pixels ' + ' '.join(f'{k}={quoteattr(str(v))}' for k, v in attrs.items())
                     + '>')
        for c in range(sizes.get('c', 1)):
            label = image.channels[c] if image.channels else None
            name = f' Name={quoteattr(str(label))}' if label else ''
            parts.append(f'<Channel ID="Channel:{n}:{c}"{name} SamplesPerPixel="1"/>')
        parts.append('<MetadataOnly/></Pixels></Image>')
    if original:
        text = original
        if text.startswith('<?xml'):
            text = text[text.index('?>') + 2:]
        parts.append('<StructuredAnnotations><XMLAnnotation ID="Annotation:0" '
                     'Namespace="vexlora/original-metadata"><Value>'
                     f'<OriginalMetadata>{escape(text)}</OriginalMetadata>'
                     '</Value></XMLAnnotation></StructuredAnnotations>')
    parts.append('</OME>')
    return '\n'.join(parts) + '\n'


# --- tasks --------------------------------------------------------------------

def _tasks(plan, k, store):
    """The arguments of the tasks of level `k` of the plan: one per shard
    region of each plane (of each sample for a computed level, which reads
    one plane of the level before)."""
    level = plan.levels[k]
    image = level.image
    codec, codec_level = plan.codec
    common = dict(spec=image.spec, level=level.index, native=level.native, shape=level.shape,
                  chunk=level.chunk, shard=level.shard, sharded=level.sharded,
                  dtype=image.dtype.str, codec=codec, codec_level=codec_level,
                  array=os.path.join(store, level.path),
                  previous=None if level.native else os.path.join(store,
                                                                  plan.levels[k - 1].path))
    sh, sw = level.shard[-2:]
    height, width = level.shape[-2:]
    found = []
    for key, outs in image.groups:
        pieces = [(key, outs)] if level.native else [(None, [o]) for o in outs]
        for piece_key, piece_outs in pieces:
            for y in range(0, height, sh):
                for x in range(0, width, sw):
                    found.append(dict(common, key=piece_key, outs=piece_outs, y=y, x=x))
    return found


def _convert_shard(a):
    """Read one shard's region (for every sample of the group) and write
    its shards; returns the samples' bytes converted."""
    dtype = numpy.dtype(a['dtype'])
    height, width = a['shape'][-2:]
    sh, sw = a['shard'][-2:]
    y, x = a['y'], a['x']
    h, w = min(sh, height - y), min(sw, width - x)
    if a['native']:
        samples = len(a['outs'])
        out = _scratch('region', (h, w, samples) if samples > 1 else (h, w), dtype)
        data = _read_source(a['spec'], a['key'], a['level'], (x, y, w, h), out)
        if data.ndim == 2:
            data = data[:, :, None]
    else:
        data = _mean_region(a['previous'], a['outs'][0], y, x, h, w, a['chunk'][-2])[:, :, None]
    if data.shape[:2] != (h, w):
        raise ValueError(f'the source gave a region of {data.shape[:2]} for {(h, w)}')
    serializer, compressors = _zarr_codecs(a['codec'], a['codec_level'], dtype)
    encode = _chunk_encoder(serializer, compressors, dtype, a['chunk'][-2:])
    write = _write_shard if a['sharded'] else _write_chunk
    for j, out in enumerate(a['outs']):
        write(a['array'], out, y // sh, x // sw, data[:, :, j], a['chunk'][-2:], (sh, sw),
              encode, dtype)
    return int(data.nbytes)


def _mean_region(previous, index, y, x, h, w, band):
    """The 2 x 2 mean over the region of the level before that gives rows
    y..y+h and columns x..x+w of this level, read `band` rows of this
    level at a time (so at most twice that of the level before is held)."""
    import zarr

    array = zarr.open_array(previous, mode='r')
    ph, pw = array.shape[-2:]
    out = None
    for top in range(0, h, band):
        rows = min(band, h - top)
        region = array[tuple(index) + (slice(2 * (y + top), min(2 * (y + top + rows), ph)),
                                       slice(2 * x, min(2 * (x + w), pw)))]
        mean = downscale_mean(region, (rows, w))
        if out is None:
            out = numpy.empty((h, w), mean.dtype)
        out[top:top + rows] = mean
    return out


def downscale_mean(region, shape=None):
    """The 2 x 2 mean of `region` (a 2-D array): a last odd row or column
    is averaged alone (as if repeated); integers are rounded half up."""
    region = numpy.asarray(region)
    rh, rw = region.shape
    h, w = shape if shape is not None else (-(-rh // 2), -(-rw // 2))
    if rh < 2 * h or rw < 2 * w:
        region = numpy.pad(region, ((0, 2 * h - rh), (0, 2 * w - rw)), mode='edge')
    quads = (region[0::2, 0::2], region[1::2, 0::2], region[0::2, 1::2], region[1::2, 1::2])
    if region.dtype.kind in 'iu':
        # (a + b + c + d + 2) // 4 without a wider type: the quarters of
        # the four (which sum within the type) plus what their remainders
        # (0 to 3 each) add, rounded
        mean = quads[0] >> 2
        rest = quads[0] & 3
        for quad in quads[1:]:
            mean += quad >> 2
            rest += quad & 3
        rest += 2
        rest >>= 2
        mean += rest
        return mean
    wide = numpy.complex128 if region.dtype.kind == 'c' else numpy.float64
    total = quads[0].astype(wide)
    for quad in quads[1:]:
        total += quad
    total /= 4
    return total.astype(region.dtype)


def _chunk_encoder(serializer, compressors, dtype, chunk_yx):
    """A function coding one chunk (a 2-D array of the chunk's shape) as
    the array's codecs do."""
    import types

    from vexlora import numcodecs as nc
    from vexlora import zarr as vz

    spec = types.SimpleNamespace(shape=chunk_yx, dtype=dtype)
    if isinstance(serializer, vz.Htj2k):
        image_codec = serializer._numcodec(spec)

        def serialize(chunk):
            return image_codec.encode(chunk)
    else:
        little = dtype.newbyteorder('<')

        def serialize(chunk):
            return numpy.ascontiguousarray(chunk, dtype=little).tobytes()
    steps = []
    for compressor in compressors:
        if isinstance(compressor, (vz.Zstd1, vz.Chunked)):
            steps.append(compressor._numcodec(spec).encode)
        else:  # zarr's zstd codec
            from numcodecs import Zstd
            steps.append(Zstd(level=compressor.level, checksum=compressor.checksum).encode)
    del nc

    def encode(chunk):
        data = serialize(chunk)
        for step in steps:
            data = step(data)
        return bytes(data)
    return encode


_EMPTY = numpy.uint64(2 ** 64 - 1)


def _write_shard(array_dir, index, sy, sx, data, chunk_yx, shard_yx, encode, dtype):
    """Code the chunks of one shard (`data`, at most the shard's size: an
    edge shard is cut by the array's end) and write the shard with its index
    (offset and size of each chunk, then its CRC32C), as zarr's
    sharding_indexed codec lays it out; chunks of 0 only are not stored."""
    from crc32c import crc32c

    ch, cw = chunk_yx
    ny, nx = shard_yx[0] // ch, shard_yx[1] // cw
    table = numpy.full((ny, nx, 2), _EMPTY, dtype='<u8')
    pieces = []
    offset = 0
    for i in range(ny):
        for j in range(nx):
            chunk = _chunk(data[i * ch:(i + 1) * ch, j * cw:(j + 1) * cw], chunk_yx, dtype)
            if chunk is None:
                continue
            coded = encode(chunk)
            table[i, j] = (offset, len(coded))
            pieces.append(coded)
            offset += len(coded)
    if not pieces:
        return 0
    index_bytes = table.tobytes()
    pieces.append(index_bytes)
    pieces.append(numpy.uint32(crc32c(index_bytes)).astype('<u4').tobytes())
    _put(array_dir, tuple(index) + (sy, sx), pieces)
    return offset


def _write_chunk(array_dir, index, cy, cx, data, chunk_yx, shard_yx, encode, dtype):
    """Code and write one chunk of an array without shards; a chunk of 0
    only is not stored."""
    chunk = _chunk(data, chunk_yx, dtype)
    if chunk is None:
        return 0
    coded = encode(chunk)
    _put(array_dir, tuple(index) + (cy, cx), [coded])
    return len(coded)


def _chunk(block, chunk_yx, dtype):
    """The samples of one chunk, padded with 0 to the chunk's size at the
    array's edges; None when every byte is 0 (the fill value), checked
    eight bytes at a time."""
    if block.size == 0:
        return None
    if block.shape == tuple(chunk_yx) and block[0].any():
        return block  # not blank, as its first row shows: coded where it lies
    chunk = _scratch('chunk', tuple(chunk_yx), dtype)
    if block.shape != tuple(chunk_yx):
        chunk[...] = 0
    chunk[:block.shape[0], :block.shape[1]] = block
    flat = chunk.reshape(-1).view(numpy.uint8)
    words = flat.view(numpy.uint64) if flat.size % 8 == 0 else flat
    return chunk if words.any() else None


def _put(array_dir, coords, pieces):
    """Write the pieces of one chunk or shard as its file, gathered by the
    system (no copy joins them)."""
    path = os.path.join(array_dir, 'c', *(str(v) for v in coords))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, 'O_BINARY', 0),
                 0o666)
    try:
        views = [memoryview(p) for p in pieces]
        while views:
            batch = views[:512]
            n = os.writev(fd, batch) if hasattr(os, 'writev') else os.write(fd, batch[0])
            while views and n >= len(views[0]):
                n -= len(views[0])
                views.pop(0)
            if n:
                views[0] = views[0][n:]
    finally:
        os.close(fd)


def _run(plan, store, numthreads, client, progress):
    """Run every level's tasks, a level after the one it is computed from;
    returns the bytes written."""
    levels = plan.levels
    work = [_tasks(plan, k, store) for k in range(len(levels))]
    bar = _Progress(levels, sum(map(len, work))) if progress else None
    # one pool for every level: its threads keep their buffers and arenas
    pool = ThreadPoolExecutor(numthreads) if client is None else None
    try:
        # levels of different images are independent, but a computed level
        # needs its predecessor complete: run them in order
        for args in work:
            if client is not None:
                futures = client.map(_convert_shard, args, pure=False)
                try:
                    for future in _as_completed(futures):
                        n = future.result()
                        if bar:
                            bar.update(n)
                except BaseException:
                    client.cancel(futures)
                    raise
            else:
                _run_local(pool, args, numthreads, bar)
    finally:
        if pool is not None:
            pool.shutdown()
        if bar:
            bar.close()
    written = 0
    for dirpath, _, files in os.walk(store):
        for f in files:
            written += os.path.getsize(os.path.join(dirpath, f))
    return written


class _Progress:
    """A tqdm bar of the samples' bytes converted, with the shards done."""

    def __init__(self, levels, tasks):
        from tqdm import tqdm

        total = sum(int(numpy.prod(lv.shape, dtype=numpy.int64)) * lv.image.dtype.itemsize
                    for lv in levels)
        self._bar = tqdm(total=total, unit='B', unit_scale=True, desc='converting')
        self._tasks, self._done = tasks, 0

    def update(self, nbytes):
        self._done += 1
        self._bar.set_postfix_str(f'{self._done}/{self._tasks} tasks', refresh=False)
        self._bar.update(nbytes)

    def close(self):
        self._bar.close()


def _as_completed(futures):
    from distributed import as_completed
    return as_completed(futures)


def _run_local(pool, args, numthreads, bar):
    """Run the tasks on `numthreads` pool threads, no more than one waiting
    beyond them; the first failure is raised once the running ones end."""
    # Tasks run on pool threads even when there is one: glibc gives threads
    # arenas of their own that keep freed memory for the next shard, where
    # the main thread's heap hands it back and faults it in again.
    failed = None

    def finished(futures):
        nonlocal failed
        for f in futures:
            if f.exception() is not None:
                failed = failed or f.exception()
            elif bar:
                bar.update(f.result())

    pending = set()
    for a in args:
        pending.add(pool.submit(_convert_shard, a))
        if len(pending) > numthreads:
            done, pending = wait(pending, return_when=FIRST_COMPLETED)
            finished(done)
            if failed is not None:
                break
    finished(pending)
    if failed is not None:
        raise failed


def _warn_size(images, codec, written, name):
    if codec in ('htj2k-lossy',) or not any(image.lossy for image in images):
        return
    stored = max(image.stored for image in images)
    if stored and written > 2 * stored:
        warnings.warn(
            f'the store is {written / stored:.1f} times the size of {name}, whose data is '
            f"lossy: a lossless codec keeps the decoded samples exactly; codec='htj2k-lossy' "
            'gives a store closer to the source\'s size', stacklevel=3)

