"""OME-Zarr stores (NGFF 0.5: zarr format 3 with 'ome' attributes) read
back: the images a store holds, their levels and regions, as NumPy or dask
arrays.

A store is a directory (or an fsspec URL) whose zarr.json holds 'ome'
attributes. Its images (imread's pages) are the multiscales image at its
root, or those of a bioformats2raw layout (the groups OME/zarr.json lists
as 'series', else groups 0, 1, ...), or the fields of a plate's wells in
the plate's order. The structure is read from the zarr.json files
themselves; the pixels through zarr, which finds the codecs of the arrays
(vexlora's through their entry points, its own blosc, zstd, gzip and
sharding).
"""

import json
import operator
import os
import posixpath
import re

from vexlora.io.czi import _inside
from vexlora.io.sources import is_url

__all__ = ['is_store', 'OmeZarr']

# a URL is taken for a store when its path ends like a store's name or a folder
_STORE_URL = re.compile(r'.*(\.zarr|/)$')


def is_store(file):
    """True if `file` names a store rather than a file: a directory path,
    or a URL whose path ends in '.zarr' or '/'. Whether it is an OME-Zarr
    store is told on opening it."""
    if is_url(file):
        return _STORE_URL.match(file.split('?', 1)[0]) is not None
    if isinstance(file, (str, os.PathLike)):
        return os.path.isdir(file)
    return False


class OmeZarr:
    """An OME-Zarr store opened for reading: `images` is the list of the
    group paths of its images ('' for an image at the root)."""

    def __init__(self, file):
        self.url = file if is_url(file) else None
        self.name = file.rstrip('/') if self.url else os.fsdecode(os.fspath(file))
        if self.url is None:
            if not os.path.isfile(os.path.join(self.name, 'zarr.json')):
                raise ValueError(f'{self.name!r} is not a regular file, nor an OME-Zarr store: '
                                 'it has no zarr.json')
        try:
            root = self._json('')
        except FileNotFoundError:
            raise ValueError(f'{self.name!r} is not an OME-Zarr store: it has no zarr.json') \
                from None
        ome = (root.get('attributes') or {}).get('ome')
        if root.get('zarr_format') != 3 or root.get('node_type') != 'group' \
                or not isinstance(ome, dict):
            raise ValueError(f"{self.name!r} is not an OME-Zarr store: its zarr.json is no "
                             "zarr format 3 group with 'ome' attributes")
        self.ome = ome
        self.images = self._images(ome)
        self._store = None

    def _json(self, path):
        """The zarr.json of the node at `path` in the store ('' the root),
        as a dict."""
        if self.url is None:
            with open(os.path.join(self.name, *path.split('/'), 'zarr.json'), 'rb') as fh:
                data = fh.read()
        else:
            import fsspec
            with fsspec.open('/'.join(p for p in (self.name, path, 'zarr.json') if p)) as fh:
                data = fh.read()
        try:
            node = json.loads(data)
        except ValueError as exc:
            raise ValueError(f'{self.name!r}: {path or "the root"}/zarr.json is not JSON: '
                             f'{exc}') from None
        if not isinstance(node, dict):
            raise ValueError(f'{self.name!r}: {path or "the root"}/zarr.json is not an object')
        return node

    def _ome(self, path):
        try:
            node = self._json(path)
        except FileNotFoundError:
            return None
        ome = (node.get('attributes') or {}).get('ome')
        return ome if isinstance(ome, dict) else None

    def _images(self, ome):
        if 'multiscales' in ome:
            return ['']
        if 'plate' in ome:
            paths = []
            for well in ome['plate'].get('wells', ()):
                well_ome = self._ome(well['path']) or {}
                for image in well_ome.get('well', {}).get('images', ()):
                    paths.append(posixpath.join(well['path'], image['path']))
            return paths
        if 'bioformats2raw.layout' in ome:
            series = (self._ome('OME') or {}).get('series')
            if series is not None:
                return [posixpath.normpath(path) for path in series]
            paths = []
            while 'multiscales' in (self._ome(str(len(paths))) or {}):
                paths.append(str(len(paths)))
            return paths
        raise ValueError(f"{self.name!r}: the store's 'ome' attributes hold no image "
                         f"(keys {sorted(ome)}: no multiscales, bioformats2raw.layout or plate)")

    # --- one image ------------------------------------------------------------------------

    def image(self, page):
        """The group path and first multiscales of image `page`."""
        page = operator.index(page)
        if not 0 <= page < len(self.images):
            raise IndexError(f'page={page} out of range: the store has {len(self.images)} '
                             'image(s)')
        path = self.images[page]
        ome = self.ome if path == '' else self._ome(path)
        multiscales = (ome or {}).get('multiscales')
        if not multiscales:
            raise ValueError(f'{self.name!r}: image {page} ({path!r}) has no multiscales')
        return path, multiscales[0]

    def _level(self, page, level):
        path, multiscale = self.image(page)
        datasets = multiscale['datasets']
        level = operator.index(level)
        if not 0 <= level < len(datasets):
            raise IndexError(f'level={level} out of range: image {page} has {len(datasets)} '
                             'level(s)')
        return posixpath.join(path, datasets[level]['path']) if path else \
            datasets[level]['path'], multiscale

    def array(self, page=0, level=0):
        """The zarr array of `level` of image `page`."""
        import zarr
        path, _ = self._level(page, level)
        if self._store is None:
            if self.url is None:
                self._store = zarr.storage.LocalStore(self.name, read_only=True)
            else:
                self._store = zarr.storage.FsspecStore.from_url(self.name, read_only=True)
        return zarr.open_array(store=self._store, path=path, mode='r', zarr_format=3)

    def read(self, page=0, *, level=0, region=None, lazy=False):
        """The pixels of `level` of image `page` over `region` (x, y,
        width, height on that level; default all), with every stored axis
        but those of size 1 other than the last two spatial ones (y, x);
        as a dask array with `lazy`."""
        _, multiscale = self._level(page, level)
        array = self.array(page, level)
        shape = array.shape
        axes = multiscale['axes']
        if len(shape) != len(axes):
            raise ValueError(f'{self.name!r}: level {level} of image {page} has '
                             f'{len(shape)} dimensions for {len(axes)} axes')
        yx = _plane_axes(axes)
        selection = [0 if size == 1 and k not in yx else slice(None)
                     for k, size in enumerate(shape)]
        if region is not None:
            height, width = shape[yx[0]], shape[yx[1]]
            x, y, w, h = _inside(region, width, height, level)
            selection[yx[0]] = slice(y, y + h)
            selection[yx[1]] = slice(x, x + w)
        if lazy:
            import dask.array
            # a task per shard where sharded: each reads its shard's index once
            chunks = getattr(array, 'shards', None) or array.chunks
            return dask.array.from_zarr(array, chunks=chunks)[tuple(selection)]
        return array[tuple(selection)]

    def info(self, page):
        """What iminfo tells of image `page`."""
        path, multiscale = self.image(page)
        axes = multiscale['axes']
        names = [axis['name'] for axis in axes]
        levels, scales = [], []
        common = _scale(multiscale.get('coordinateTransformations'), len(axes))
        first = None
        for dataset in multiscale['datasets']:
            node = self._json(posixpath.join(path, dataset['path']) if path else
                              dataset['path'])
            if first is None:
                first = node
            levels.append(tuple(node.get('shape', ())))
            scale = _scale(dataset.get('coordinateTransformations'), len(axes))
            scales.append(tuple(a * b for a, b in zip(scale, common)))
        chunks, shards, codecs = _layout(first)
        omero = (self.ome if path == '' else self._ome(path) or {}).get('omero') or {}
        channels = [channel.get('label') for channel in omero.get('channels', ())]
        return {
            'format': 'ome-zarr',
            'shape': levels[0],
            'dtype': first.get('data_type'),
            'axes': ''.join(names) if all(len(n) == 1 for n in names) else tuple(names),
            'name': multiscale.get('name'),
            'path': path,
            'levels': levels,
            'scale': scales,
            'units': {axis['name']: axis['unit'] for axis in axes if 'unit' in axis},
            'channels': channels or None,
            'chunks': chunks,
            'shards': shards,
            'codecs': codecs,
        }


def _plane_axes(axes):
    """The indices of the image plane's axes (y, x): the last two of type
    'space', else the last two."""
    space = [k for k, axis in enumerate(axes) if axis.get('type') == 'space']
    return tuple(space[-2:]) if len(space) >= 2 else (len(axes) - 2, len(axes) - 1)


def _scale(transforms, naxes):
    for transform in transforms or ():
        if transform.get('type') == 'scale' and 'scale' in transform:
            return tuple(float(v) for v in transform['scale'])
    return (1.0,) * naxes


def _layout(node):
    """The chunk shape, shard shape (None unsharded) and codec names of an
    array's zarr.json: those of the chunks inside the shards when sharded."""
    grid = (node.get('chunk_grid') or {}).get('configuration', {}).get('chunk_shape')
    codecs = node.get('codecs') or []
    if len(codecs) == 1 and codecs[0].get('name') == 'sharding_indexed':
        inner = codecs[0].get('configuration') or {}
        return (tuple(inner.get('chunk_shape', ())), tuple(grid or ()),
                [c.get('name') for c in inner.get('codecs', ())])
    return tuple(grid or ()), None, [c.get('name') for c in codecs]
