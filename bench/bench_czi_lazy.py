"""A CZI mosaic of 100 GiB as pixels (51,200 tiles of 1024 x 1024 Gray16,
each stored as a tiny zstd0 frame of zeros) as a dask array: opening the
file and building the array read its directory only, and must take well
under a second; the time of reopening the file and computing one chunk, as
each task does, is shown beside it."""
import pathlib
import sys
import tempfile

import numpy

from benchutil import best_time, print_table

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / 'tests'))

import vexlora  # noqa: E402
from vexlora.io import czi as czi_layer  # noqa: E402
from support import czi  # noqa: E402

ROWS, COLUMNS, TILE = 200, 256, 1024


def make(path):
    import zstandard

    zeros = zstandard.ZstdCompressor().compress(bytes(TILE * TILE * 2))
    shape = numpy.broadcast_to(numpy.zeros((), numpy.uint16), (TILE, TILE))
    blocks = [{'pixels': shape, 'data': zeros, 'x': k * TILE, 'y': r * TILE, 'compression': 5,
               'm': r * COLUMNS + k} for r in range(ROWS) for k in range(COLUMNS)]
    path.write_bytes(czi.write(blocks))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / 'mosaic.czi'
        make(path)
        array = vexlora.imread(path, lazy=True)
        print(f'{array.nbytes / 2**30:.0f} GiB as {array.numblocks} chunks in a file of '
              f'{path.stat().st_size / 2**20:.1f} MiB')
        build = best_time(lambda: vexlora.imread(path, lazy=True), repeat=3)
        czi_layer._READERS.clear()
        chunk = best_time(lambda: (czi_layer._READERS.clear(),
                                   array.blocks[7, 9].compute(scheduler='sync')), repeat=3)
        rows = [('100 GiB mosaic, 51,200 subblocks', 'open + dask array (s)', f'{build:.3f}',
                 '1.0', f'{1.0 / build:.2f}', '>= 1.0 (under a second)'),
                ('100 GiB mosaic, 51,200 subblocks', 'task: reopen + one chunk (s)',
                 f'{chunk:.3f}', '-', '-', '-')]
        print_table(('file', 'measure', 'ours', 'peer', 'ratio', 'target'), rows)


if __name__ == '__main__':
    main()
