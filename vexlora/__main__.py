"""Command line of the vexlora package: ``python -m vexlora`` or ``vexlora``.

  vexlora info FILE...                 describe every page
  vexlora decode FILE... -o DIR|FILE   write pages as PNG, TIFF or NPY
  vexlora encode FILE... -o DIR|FILE --codec htj2k|pixarlog|g4|g3
  vexlora versions                     this package's and its libraries'

Outputs: -o names a folder (one that exists, a name ending in '/', or a name
without extension, created if missing) that gets one file per input (and
page), or, with one input, the output file itself. Nothing is ever written
over an input, and an existing file only with --overwrite; these are checked
for every output before anything is written. Each output is written to a
temporary file beside it and renamed into place when complete, so a failed
write leaves the previous file as it was.

Exit status: 0 on success; 1 if any file failed: an input that cannot be
read (the other inputs are still processed) or an output that cannot be
written (an existing file, a missing folder: then nothing is written; a
write failing part-way: the other outputs are still written); 2 on usage
errors (the options contradict each other, two outputs with one name, an
output that is one of the inputs), before anything is written; 130 when
interrupted.
"""

import argparse
import contextlib
import errno
import io
import json
import os
import pathlib
import sys
import time

import numpy

PROGRESS_FILES = 3  # a progress bar for more files than this...
PROGRESS_SECONDS = 1.0  # ...or for work that takes longer than this


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_usage(sys.stderr)
        print(f'{parser.prog}: error: a command is required', file=sys.stderr)
        return 2
    try:
        return args.run(args)
    except _UsageError as exc:
        print(f'{parser.prog} {args.command}: error: {exc}', file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    except Exception as exc:  # one line, never a traceback
        print(f'{parser.prog}: {_reason(exc)}', file=sys.stderr)
        return 1


def _reason(exc):
    """One line for an exception: an OSError as 'file: strerror'."""
    if isinstance(exc, OSError) and exc.strerror:
        return f'{exc.filename}: {exc.strerror}' if exc.filename else exc.strerror
    return str(exc) or type(exc).__name__


class _UsageError(Exception):
    pass


def _parser():
    parser = argparse.ArgumentParser(
        prog='vexlora', description='Read, describe and write images with the vexlora codecs '
        '(TIFF with fax, PixarLog, Deflate or Zstandard data; HTJ2K).')
    sub = parser.add_subparsers(dest='command', metavar='COMMAND')

    p = sub.add_parser('info', help='describe every page of TIFF, JPEG 2000 and CZI files and '
                       'every image of OME-Zarr stores',
                       description='Print shape, dtype, compression, photometric and layout '
                       'of every page, as an aligned table or as JSON; a page that cannot be '
                       'decoded is listed with the reason.')
    p.add_argument('files', nargs='+', metavar='FILE')
    p.add_argument('--json', action='store_true', help='print JSON instead of a table')
    p.set_defaults(run=_info)

    p = sub.add_parser('decode', help='decode pages to PNG, TIFF or NPY files',
                       description='Decode every page (or one, with --page) of each FILE. '
                       'Bilevel pages become 1-bit PNGs with black text on white, 16-bit data '
                       '16-bit PNGs; float data needs --format tiff or npy (the default for it).',
                       epilog=_OUTPUTS_EPILOG)
    p.add_argument('files', nargs='+', metavar='FILE')
    p.add_argument('-o', '--output', required=True, metavar='DIR|FILE',
                   help=f'output folder ({_FOLDER_HELP}), or, for one input and one page, '
                   'the output file (.png, .tif, .tiff or .npy)')
    p.add_argument('--format', choices=['png', 'tiff', 'npy'],
                   help='output format (default: png, or tiff for float data, or as the '
                   'output file name says)')
    p.add_argument('--overwrite', action='store_true', help=_OVERWRITE_HELP)
    p.add_argument('--page', type=int, help='decode only this page (0 is the first)')
    p.add_argument('--dtype', choices=['uint8', 'uint16', 'float32'],
                   help='sample format for PixarLog pages')
    p.set_defaults(run=_decode)

    p = sub.add_parser('encode', help='encode images as HTJ2K, or TIFF with PixarLog or fax',
                       description='Encode each FILE (any image imread or Pillow reads, or '
                       '.npy) as an HTJ2K codestream (.j2c) or a TIFF file (.tif) with PixarLog '
                       'or CCITT Group 4/Group 3 compression. Fax pages are black where the '
                       'image is dark (below half its range).', epilog=_OUTPUTS_EPILOG)
    p.add_argument('files', nargs='+', metavar='FILE')
    p.add_argument('-o', '--output', required=True, metavar='DIR|FILE',
                   help=f'output folder ({_FOLDER_HELP}), or, for one input, the output '
                   'file (.j2c or .j2k for htj2k, .tif or .tiff for the others)')
    p.add_argument('--overwrite', action='store_true', help=_OVERWRITE_HELP)
    p.add_argument('--codec', required=True, choices=['htj2k', 'pixarlog', 'g4', 'g3'])
    p.add_argument('--level', type=int, help='codec level (zlib level for PixarLog; '
                   'HTJ2K: 0 or none is lossless)')
    p.set_defaults(run=_encode)

    p = sub.add_parser('convert', help='convert a CZI, TIFF or JPEG 2000 file to OME-Zarr',
                       description='Write SOURCE (a path or URL) as an OME-Zarr store (NGFF '
                       '0.5, zarr format 3) with resolution levels, chunks in shards and the '
                       'chosen codec, reading the source region by region. A CZI file of '
                       'several scenes becomes one image per scene (bioformats2raw layout).')
    p.add_argument('source', metavar='SOURCE')
    p.add_argument('store', metavar='STORE')
    p.add_argument('--codec', default='htj2k', choices=list(_CONVERT_CODECS),
                   help='chunk codec (default: htj2k, lossless)')
    p.add_argument('--level', type=float, help='codec level: the quantization of '
                   'htj2k-lossy, the zstd level of zstd1, chunked and zstd')
    p.add_argument('--chunks', type=_size_pair, metavar='N|ROWSxCOLS',
                   help='chunk size along y and x (default 1024)')
    p.add_argument('--shards', type=_size_pair, metavar='N|ROWSxCOLS',
                   help='shard size along y and x, a multiple of the chunks (default 4 x 4 '
                   'chunks; 0: no shards)')
    p.add_argument('--scales', type=int, metavar='N', help='number of resolution levels '
                   '(default: until an image fits one chunk)')
    p.add_argument('--scene', default='all', metavar='N|all',
                   help='the CZI scene (or TIFF page) to convert (default: all)')
    p.add_argument('--index', action='append', default=[], metavar='DIM=N',
                   help='fix a CZI dimension that OME-Zarr has no axis for (H=0); repeatable')
    p.add_argument('--threads', type=int, help='threads (default: all cores)')
    p.add_argument('--scheduler', metavar='ADDRESS',
                   help='run on the dask.distributed scheduler at ADDRESS')
    p.add_argument('--overwrite', action='store_true', help='replace an existing STORE')
    p.add_argument('--quiet', action='store_true', help='no progress bar')
    p.set_defaults(run=_convert)

    p = sub.add_parser('versions', help='print the versions of vexlora and its libraries',
                       description='Print the versions of vexlora and of every library '
                       'it links.')
    p.set_defaults(run=_versions)
    return parser


_FOLDER_HELP = ("one that exists, a name ending in '/', or a name without extension, "
                'created if missing; one file per input named after it')
_OUTPUTS_EPILOG = (
    'Every output is checked before the first is written: one that is an input file or '
    'the output of another input is a usage error (exit status 2), one that exists (without '
    '--overwrite), is no regular file or has no folder an error (exit status 1), and nothing '
    'is written. Outputs are written whole or not at all: a failed write leaves the previous '
    'file as it was. An input that cannot be read, or whose output fails, is reported and '
    'the other inputs are still written (exit status 1).')
_OVERWRITE_HELP = ('replace existing output files (without it they are an error and '
                   'nothing is written); inputs are never written over')


# --- Progress and failures -----------------------------------------------------------


class _Runner:
    """Runs one job per file: failures go to stderr, a progress bar on a
    terminal when there are many files or the work takes a while."""

    def __init__(self, files, what):
        self.files = files
        self.failed = 0
        self.bar = None
        self.what = what

    def __iter__(self):
        start = time.monotonic()
        tty = sys.stderr.isatty()
        for i, name in enumerate(self.files):
            if (self.bar is None and tty and i < len(self.files)
                    and (len(self.files) > PROGRESS_FILES
                         or time.monotonic() - start > PROGRESS_SECONDS)):
                self.bar = _progress(len(self.files), i, self.what)
            yield name
            if self.bar is not None:
                self.bar.update(1)
        if self.bar is not None:
            self.bar.close()

    def fail(self, name, exc, page=None):
        """An input, or one page of it, that failed."""
        reason = str(exc) or type(exc).__name__
        if isinstance(exc, FileNotFoundError):
            reason = 'no such file'
        where = f'{name}: page {page}' if page is not None else name
        self._report(f'vexlora: {where}: {reason}')

    def fail_output(self, exc):
        """An output that cannot be written: an OSError naming it."""
        reason = _reason(exc)
        if isinstance(exc, FileExistsError):
            reason += ' (--overwrite replaces it)'
        self._report(f'vexlora: {reason}')

    def _report(self, message):
        self.failed += 1
        if self.bar is not None:
            self.bar.write(message, file=sys.stderr)
        else:
            print(message, file=sys.stderr)

    @property
    def status(self):
        return 1 if self.failed else 0


def _progress(total, done, what):
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, initial=done, unit='file', desc=what, file=sys.stderr,
                leave=False)


# --- info -----------------------------------------------------------------------------


def _info(args):
    from vexlora.io import iminfo
    runner = _Runner(args.files, 'info')
    rows = []
    for name in runner:
        try:
            pages = iminfo(name)
        except Exception as exc:
            runner.fail(name, exc)
            continue
        for i, info in enumerate(pages):
            rows.append((name, i, info))
    if args.json:
        out = [dict(file=name, page=i, **{k: _jsonable(v) for k, v in info.items()
                                          if k != 'page'}) for name, i, info in rows]
        json.dump(out, sys.stdout, indent=1)
        print()
    elif rows:
        _print_table(rows)
    return runner.status


_CONVERT_CODECS = ('htj2k', 'htj2k-lossy', 'zstd1', 'chunked', 'zstd', 'none')


def _size_pair(text):
    rows, _, cols = text.lower().partition('x')
    try:
        return (int(rows), int(cols or rows))
    except ValueError:
        raise argparse.ArgumentTypeError(f'{text!r} is not N or ROWSxCOLS') from None


def _convert(args):
    from vexlora.io.convert import to_ome_zarr
    scene = None
    if args.scene != 'all':
        try:
            scene = int(args.scene)
        except ValueError:
            raise _UsageError(f'--scene {args.scene!r}: a number or all') from None
    indices = {}
    for item in args.index:
        dim, _, value = item.partition('=')
        try:
            indices[dim.strip().upper()] = int(value)
        except ValueError:
            raise _UsageError(f'--index {item!r}: DIM=N, such as H=0') from None
    level = args.level
    if level is not None and args.codec != 'htj2k-lossy':
        if level != int(level):
            raise _UsageError(f'--level {level:g}: {args.codec} takes a whole number')
        level = int(level)
    client = None
    if args.scheduler:
        from distributed import Client
        client = Client(args.scheduler)
    try:
        to_ome_zarr(args.source, args.store, codec=args.codec, level=level,
                    chunks=args.chunks, shards=args.shards, scales=args.scales, scene=scene,
                    numthreads=args.threads, client=client, overwrite=args.overwrite,
                    progress=not args.quiet, indices=indices)
    finally:
        if client is not None:
            client.close()
    return 0


def _jsonable(value):
    if isinstance(value, numpy.dtype):
        return str(value)
    if isinstance(value, tuple):
        return list(value)
    if isinstance(value, numpy.generic):
        return value.item()
    return value


def _layout(info):
    if info.get('format') == 'ome-zarr':
        chunks = 'chunks ' + 'x'.join(str(n) for n in info['chunks'])
        shards = info.get('shards')
        return chunks + (' in shards ' + 'x'.join(str(n) for n in shards) if shards else '')
    if 'tile' not in info and 'rowsperstrip' not in info:
        return ''
    if info['compression'] == 'htj2k':  # tile is (width, height), None for one
        tile = info.get('tile')
        return f'tiles {tile[1]}x{tile[0]}' if tile else 'one tile'
    if 'tile' in info:  # TIFF tiles: (rows, columns)
        return f'tiles {info["tile"][0]}x{info["tile"][1]}'
    return f'strips of {info["rowsperstrip"]} rows'


def _print_table(rows):
    header = ('file', 'page', 'shape', 'dtype', 'compression', 'photometric', 'layout',
              'details')
    lines = [header]
    main_keys = {'page', 'shape', 'dtype', 'compression', 'photometric', 'tile',
                 'rowsperstrip', 'format', 'decodable', 'reason'}
    store_keys = {'chunks', 'shards', 'codecs'}  # a store's layout and compression columns
    for name, i, info in rows:
        shape = '?' if info['shape'] is None else 'x'.join(str(n) for n in info['shape'])
        shown = main_keys | store_keys if info.get('format') == 'ome-zarr' else main_keys
        details = ' '.join(f'{k}={_detail(k, v)}'.replace(' ', '') for k, v in info.items()
                           if k not in shown and v not in (None, False))
        if not info.get('decodable', True):
            # what keeps the page from being decoded, first: the rest may be
            # long, the reason is what the reader looks for
            details = f'not decodable: {info["reason"]}' + (f'; {details}' if details else '')
        # CZI files and OME-Zarr stores have no photometric; a store's
        # compression is the codecs of its chunks
        compression = info.get('compression')
        if compression is None and info.get('codecs'):
            compression = '+'.join(info['codecs'])
        lines.append((str(name), str(i), shape, _text(info['dtype']),
                      _text(compression), _text(info.get('photometric')), _layout(info),
                      details))
    widths = [max(len(line[c]) for line in lines) for c in range(len(header) - 1)]
    for line in lines:
        print('  '.join(c.ljust(w) for c, w in zip(line, widths)) + '  ' + line[-1])


def _text(value):
    return '?' if value is None else str(value)


def _detail(key, value):
    """A value of the details column as text; those of CZI files that are
    lists and tables shortened to what a reader scans for."""
    if key == 'levels' and isinstance(value, dict):  # a CZI file's: scene: {level: factor}
        return ';'.join(('' if scene is None else f'S{scene}:')
                        + ','.join(str(k) for k in levels) for scene, levels in value.items())
    if key == 'levels':  # a store's: the shape of each level
        return ','.join('x'.join(str(n) for n in shape) for shape in value)
    if key == 'attachments':
        return ','.join(f'{a["name"]}:{a["content_type"]}:{a["size"]}' for a in value)
    if key == 'scaling':
        return ','.join(f'{axis}:{size:g}um' for axis, size in value.items())
    if key == 'channels':
        return ','.join(str(name) for name in value)
    return _jsonable(value)


# --- outputs --------------------------------------------------------------------------


def _output_target(output, files, extensions, wanted=None, option=None):
    """Where -o points: (folder, None) for a folder, (None, (path, format))
    for one output file. `extensions` maps the file name extensions the
    command writes to their formats; `wanted` is the format the option
    `option` asks for (None: any)."""
    path = pathlib.Path(output)
    suffix = path.suffix.lower()
    if (output.endswith(('/', os.sep)) or path.is_dir()
            or not suffix and not os.path.lexists(path)):
        return path, None
    if os.path.exists(path):  # a device such as /dev/full is no output file
        from vexlora.io.tiffwrite import check_output
        check_output(path, overwrite=True)
    if len(files) > 1:
        raise _UsageError(f'-o {output}: a file name takes one input file, '
                          f'not {len(files)}')
    if suffix not in extensions:
        known = ', '.join(extensions)
        what = f'unknown extension {suffix!r}' if suffix else 'no extension'
        raise _UsageError(f'-o {output}: {what}: use {known}, or end a folder name with /')
    if wanted is not None and extensions[suffix] != wanted:
        raise _UsageError(f'-o {output}: the extension {suffix} contradicts {option}')
    return None, (path, extensions[suffix])


def _check_outputs(targets, inputs, folder, overwrite, runner):
    """Before anything is written: refuse two outputs with one name and an
    output that is one of the inputs (usage errors), and outputs that
    exist (without --overwrite), are not regular files or have no folder
    (reported on stderr; returns False). `targets` are (path, input)."""
    from vexlora.io.tiffwrite import check_output
    seen = {}
    for target, name in targets:
        key = os.path.join(os.path.realpath(target.parent), target.name)
        if key in seen:
            raise _UsageError(f'{target}: the output of both {seen[key]} and {name}')
        seen[key] = name
    identities = {}
    for name in inputs:
        with contextlib.suppress(OSError):
            st = os.stat(name)
            identities.setdefault((st.st_dev, st.st_ino), name)
    for target, name in targets:
        try:
            st = os.stat(target)
        except OSError:
            continue
        written_over = identities.get((st.st_dev, st.st_ino))
        if written_over is not None:
            raise _UsageError(f'{target}: would write over the input file {written_over}')
    if folder is not None and not folder.is_dir():
        return True  # a new folder: nothing in it exists yet
    ok = True
    for target, _ in targets:
        try:
            check_output(target, overwrite=overwrite)
        except OSError as exc:
            runner.fail_output(exc)
            ok = False
    return ok


def _make_folder(folder, runner):
    if folder is None:
        return True
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except FileExistsError:  # a file of that name: no --overwrite makes it a folder
        runner.fail_output(NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR),
                                              str(folder)))
        return False
    except OSError as exc:
        runner.fail_output(exc)
        return False
    return True


def _write_output(target, data, overwrite, runner):
    """Write bytes to an output file, whole or not at all."""
    from vexlora.io.tiffwrite import output_file
    try:
        with output_file(target, overwrite=overwrite) as fh:
            fh.write(data)
    except OSError as exc:
        runner.fail_output(exc)


# --- decode ---------------------------------------------------------------------------

_EXTENSIONS = {'.png': 'png', '.tif': 'tiff', '.tiff': 'tiff', '.npy': 'npy'}


def _decode(args):
    from vexlora.io import iminfo, imread
    folder, single = _output_target(args.output, args.files, _EXTENSIONS, args.format,
                                    f'--format {args.format}')
    runner = _Runner(args.files, 'decode')
    plans = {}  # input: [(page, info, format, target)]
    npages = {}  # input: its number of pages
    for name in args.files:
        try:
            infos = iminfo(name)
            pages = range(len(infos)) if args.page is None else [args.page]
            if args.page is not None and not 0 <= args.page < len(infos):
                raise IndexError(f'page {args.page} out of range: the file has '
                                 f'{len(infos)} page(s)')
            # pages imread cannot decode are reported, the others decoded
            undecodable = [page for page in pages if not infos[page].get('decodable', True)]
            pages = [page for page in pages if page not in undecodable]
            if single is not None and len(pages) > 1:
                raise ValueError(f'{len(pages)} pages do not fit one output file '
                                 f'{single[0]}: give a folder or --page')
        except Exception as exc:
            runner.fail(name, exc)
            continue
        npages[name] = len(infos)
        for page in undecodable:
            runner.fail(name, infos[page]['reason'], page if len(infos) > 1 else None)
        plan = plans.setdefault(name, [])
        for page in pages:
            info = infos[page]
            if single is not None:
                target, fmt = single
            else:
                dtype = numpy.dtype(args.dtype or info['dtype'])
                fmt = args.format or ('tiff' if dtype.kind == 'f' or _planes(info) else 'png')
                stem = pathlib.Path(name).stem
                suffix = f'-{page}' if len(infos) > 1 else ''
                target = folder / f'{stem}{suffix}.{"tif" if fmt == "tiff" else fmt}'
            plan.append((page, info, fmt, target))
    targets = [(p[3], name) for name, plan in plans.items() for p in plan]
    if (not _check_outputs(targets, args.files, folder, args.overwrite, runner)
            or not _make_folder(folder, runner)):
        return 1
    runner.files = list(plans)
    for name in runner:
        for page, info, fmt, target in plans[name]:
            try:
                data = _encode_image(fmt, imread(name, page=page, dtype=args.dtype), info)
            except Exception as exc:
                runner.fail(name, exc, page if npages[name] > 1 else None)
                continue
            _write_output(target, data, args.overwrite, runner)
    return runner.status


def _planes(info):
    """The axes of a page beyond its rows, columns and samples (those of
    a CZI file's dimensions C, Z, T, ...): '' for an image of one plane."""
    axes = info.get('axes', 'YX')
    return axes[:-3] if axes.endswith('A') else axes[:-2]


def _encode_image(fmt, image, info):
    """The bytes of an output file of format `fmt` holding a page: a page
    of several planes (a CZI file's C, Z, T, ...) as NPY of all its axes or
    as a TIFF file of a page per plane (the last axis varying fastest)."""
    bilevel = info.get('bitspersample') == 1
    planes = _planes(info)
    buf = io.BytesIO()
    if fmt == 'npy':
        numpy.save(buf, image)
    elif fmt == 'tiff':
        from vexlora.io.tiffwrite import write_tiff
        page = image.astype(bool) if bilevel else image
        if bilevel and info['photometric'] == 'minisblack':
            page = ~page  # the writer stores MinIsWhite pages: 1 = black
        pages = list(page.reshape((-1,) + page.shape[len(planes):])) if planes else [page]
        write_tiff(buf, pages, compression='deflate' if not bilevel else 'none')
    elif planes:
        raise ValueError(f'{image.shape[:len(planes)]} planes (axes {planes}) do not fit one '
                         'PNG: use --format tiff or npy')
    else:
        _write_png(buf, image, bilevel, info.get('photometric'))
    return buf.getvalue()


def _write_png(fh, image, bilevel, photometric):
    from PIL import Image
    if image.dtype.kind == 'f':
        raise ValueError(f'{image.dtype} data does not fit PNG: use --format tiff or npy')
    if bilevel:
        # 1-bit PNG, 1 = white: MinIsWhite pages store 1 for black.
        white = image == 0 if photometric == 'miniswhite' else image != 0
        Image.fromarray(white).save(fh, format='PNG')
        return
    if image.dtype.itemsize > 2 or image.dtype.kind == 'i':
        raise ValueError(f'{image.dtype} data does not fit PNG: use --format tiff or npy')
    samples = 1 if image.ndim == 2 else image.shape[2]
    if samples not in (1, 2, 3, 4):
        raise ValueError(f'{samples} samples per pixel do not fit PNG: use --format npy')
    if image.dtype.itemsize == 1:
        mode = {1: 'L', 2: 'LA', 3: 'RGB', 4: 'RGBA'}[samples]
        Image.fromarray(image).convert(mode).save(fh, format='PNG')
        return
    if samples == 1:
        Image.fromarray(image).save(fh, format='PNG')  # mode I;16
        return
    # Pillow writes no 16-bit colour PNGs: write the few chunks directly.
    _write_png16(fh, image)


def _write_png16(fh, image):
    import struct
    import zlib
    height, width, samples = image.shape
    colour = {2: 4, 3: 2, 4: 6}[samples]
    rows = image.astype('>u2').reshape(height, width * samples).view(numpy.uint8)
    raw = numpy.zeros((height, rows.shape[1] + 1), numpy.uint8)
    raw[:, 1:] = rows

    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data
                + struct.pack('>I', zlib.crc32(kind + data)))

    fh.write(b'\x89PNG\r\n\x1a\n')
    fh.write(chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 16, colour, 0, 0, 0)))
    fh.write(chunk(b'IDAT', zlib.compress(raw.tobytes(), 6)))
    fh.write(chunk(b'IEND', b''))


# --- encode ---------------------------------------------------------------------------


# file name extensions of encoded outputs: HTJ2K codestreams and TIFF files
_ENCODED_EXTENSIONS = {'.j2c': 'htj2k', '.j2k': 'htj2k', '.tif': 'tiff', '.tiff': 'tiff'}


def _encode(args):
    fmt = 'htj2k' if args.codec == 'htj2k' else 'tiff'
    folder, single = _output_target(args.output, args.files, _ENCODED_EXTENSIONS, fmt,
                                    f'--codec {args.codec}')
    if single is not None:
        targets = [(single[0], args.files[0])]
    else:
        suffix = '.j2c' if fmt == 'htj2k' else '.tif'
        targets = [(folder / f'{pathlib.Path(name).stem}{suffix}', name) for name in args.files]
    runner = _Runner(args.files, 'encode')
    if (not _check_outputs(targets, args.files, folder, args.overwrite, runner)
            or not _make_folder(folder, runner)):
        return 1
    target_of = dict((name, target) for target, name in targets)
    for name in runner:
        try:
            data = _encode_file(name, args.codec, args.level)
        except NotImplementedError as exc:
            runner.fail(name, f'{args.codec} encoding is not available in this build ({exc})')
            continue
        except Exception as exc:
            runner.fail(name, exc)
            continue
        _write_output(target_of[name], data, args.overwrite, runner)
    return runner.status


def _encode_file(name, codec, level):
    """The bytes of the encoded output of an input file."""
    from vexlora.io.write import imwrite
    image, black = _load_for_encode(name, codec)
    buf = io.BytesIO()
    if codec == 'htj2k':
        imwrite(buf, image, codec='htj2k', level=level)
    elif codec == 'pixarlog':
        if image.dtype not in (numpy.uint8, numpy.uint16, numpy.float32):
            image = _to_supported(image)
        imwrite(buf, image, codec='pixarlog', level=level, rowsperstrip=64)
    else:
        imwrite(buf, black, codec=_FAX_CODECS[codec], resolution=300)
    return buf.getvalue()


# --codec spellings of the fax compressions, and their TIFF names
_FAX_CODECS = {'g4': 'ccittfax4', 'g3': 'ccittfax3'}


def _to_supported(image):
    if image.dtype == numpy.bool_ or image.dtype.kind in 'ui' and image.dtype.itemsize == 1:
        return image.astype(numpy.uint8)
    if image.dtype.kind in 'ui':
        return image.astype(numpy.uint16)
    return image.astype(numpy.float32)


def _load_for_encode(name, codec):
    """The image and its black pixels (for fax codecs) of an input file."""
    path = pathlib.Path(name)
    if path.suffix.lower() == '.npy':
        image = numpy.load(path)
        return image, _black_of(image, None)
    with open(path, 'rb') as fh:
        head = fh.read(16)
    if head[:4] in (b'II*\0', b'MM\0*', b'II+\0', b'MM\0+') or head[:4] == b'\xff\x4f\xff\x51' \
            or head[:12] == b'\x00\x00\x00\x0cjP  \r\n\x87\n':
        from vexlora.io import iminfo, imread
        info = iminfo(path)[0]
        image = imread(path)
        if info.get('bitspersample') == 1:
            black = image != 0 if info['photometric'] == 'miniswhite' else image == 0
            return (~black).astype(numpy.uint8) * 255, black
        return image, _black_of(image, info.get('photometric'))
    from PIL import Image
    with Image.open(path) as im:
        if im.mode == '1':
            white = numpy.asarray(im)
            return white.astype(numpy.uint8) * 255, ~white
        if im.mode == 'P':
            im = im.convert('RGB')
        image = numpy.asarray(im)
    return image, _black_of(image, None)


def _black_of(image, photometric):
    """Dark pixels (below half the range) of an image, for fax coding."""
    if image.dtype == numpy.bool_:
        return ~image if photometric != 'miniswhite' else image
    grey = image if image.ndim == 2 else image[..., :3].mean(axis=2)
    if image.dtype.kind == 'f':
        half = 0.5
    else:
        half = (int(image.max()) + 1) / 2 if image.dtype.itemsize > 1 else 128
    black = grey < half
    return ~black if photometric == 'miniswhite' else black


# --- versions -------------------------------------------------------------------------


def _versions(args):
    for name, version in _version_table().items():
        print(f'{name:<12} {version}')
    return 0


def _version_table():
    import vexlora
    versions = getattr(vexlora, 'versions', None)
    if versions is not None:
        return dict(versions())
    table = {'vexlora': getattr(vexlora, '__version__', None)}
    if table['vexlora'] is None:
        with contextlib.suppress(Exception):
            from importlib.metadata import version
            table['vexlora'] = version('vexlora')
    probes = [('_slidepack', ('zstd1_version',)), ('_faxbits', ('ccitt_version',)),
              ('_filmcurve', ('pixarlog_version',)), ('_wavelet', ('htj2k_version',))]
    for module, functions in probes:
        try:
            mod = __import__(f'vexlora.{module}', fromlist=['x'])
            for function in functions:
                text = getattr(mod, function)()
                lib, _, number = text.partition(' ')
                table[lib] = number or text
        except Exception as exc:
            table[module] = f'unavailable ({exc})'
    import zlib
    table['zlib'] = zlib.ZLIB_RUNTIME_VERSION
    table['numpy'] = numpy.__version__
    return {k: (v if v is not None else 'unknown') for k, v in table.items()}


if __name__ == '__main__':
    sys.exit(main())
