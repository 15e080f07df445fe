"""Command line of the vexlora package: ``python -m vexlora`` or ``vexlora``.

  vexlora info FILE...                 describe every page
  vexlora decode FILE... -o DIR|FILE   write pages as PNG, TIFF or NPY
  vexlora encode FILE... -o DIR --codec htj2k|pixarlog|g4|g3
  vexlora versions                     this package's and its libraries'

Exit status: 0 on success, 1 if any file failed (the others are still
processed), 2 on usage errors.
"""

import argparse
import contextlib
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


class _UsageError(Exception):
    pass


def _parser():
    parser = argparse.ArgumentParser(
        prog='vexlora', description='Read, describe and write images with the vexlora codecs '
        '(TIFF with fax, PixarLog, Deflate or Zstandard data; HTJ2K).')
    sub = parser.add_subparsers(dest='command', metavar='COMMAND')

    p = sub.add_parser('info', help='describe every page of TIFF and JPEG 2000 files',
                       description='Print shape, dtype, compression, photometric and layout '
                       'of every page, as an aligned table or as JSON.')
    p.add_argument('files', nargs='+', metavar='FILE')
    p.add_argument('--json', action='store_true', help='print JSON instead of a table')
    p.set_defaults(run=_info)

    p = sub.add_parser('decode', help='decode pages to PNG, TIFF or NPY files',
                       description='Decode every page (or one, with --page) of each FILE. '
                       'Bilevel pages become 1-bit PNGs with black text on white, 16-bit data '
                       '16-bit PNGs; float data needs --format tiff or npy (the default for it).')
    p.add_argument('files', nargs='+', metavar='FILE')
    p.add_argument('-o', '--output', required=True, metavar='DIR|FILE',
                   help='output folder, or output file for a single page')
    p.add_argument('--format', choices=['png', 'tiff', 'npy'],
                   help='output format (default: png, or tiff for float data, or as the '
                   'output file name says)')
    p.add_argument('--page', type=int, help='decode only this page (0 is the first)')
    p.add_argument('--dtype', choices=['uint8', 'uint16', 'float32'],
                   help='sample format for PixarLog pages')
    p.set_defaults(run=_decode)

    p = sub.add_parser('encode', help='encode images as HTJ2K, or TIFF with PixarLog or fax',
                       description='Encode each FILE (any image imread or Pillow reads, or '
                       '.npy) as an HTJ2K codestream (.j2c) or a TIFF file (.tif) with PixarLog '
                       'or CCITT Group 4/Group 3 compression. Fax pages are black where the '
                       'image is dark (below half its range).')
    p.add_argument('files', nargs='+', metavar='FILE')
    p.add_argument('-o', '--output', required=True, metavar='DIR', help='output folder')
    p.add_argument('--codec', required=True, choices=['htj2k', 'pixarlog', 'g4', 'g3'])
    p.add_argument('--level', type=int, help='codec level (zlib level for PixarLog; '
                   'HTJ2K: 0 or none is lossless)')
    p.set_defaults(run=_encode)

    p = sub.add_parser('versions', help='print the versions of vexlora and its libraries',
                       description='Print the versions of vexlora and of every library '
                       'it links.')
    p.set_defaults(run=_versions)
    return parser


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

    def fail(self, name, exc):
        self.failed += 1
        reason = str(exc) or type(exc).__name__
        if isinstance(exc, FileNotFoundError):
            reason = 'no such file'
        message = f'vexlora: {name}: {reason}'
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


def _jsonable(value):
    if isinstance(value, numpy.dtype):
        return str(value)
    if isinstance(value, tuple):
        return list(value)
    if isinstance(value, numpy.generic):
        return value.item()
    return value


def _layout(info):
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
                 'rowsperstrip', 'format'}
    for name, i, info in rows:
        shape = 'x'.join(str(n) for n in info['shape'])
        details = ' '.join(f'{k}={_jsonable(v)}'.replace(' ', '') for k, v in info.items()
                           if k not in main_keys and v not in (None, False))
        lines.append((str(name), str(i), shape, str(info['dtype']), info['compression'],
                      info['photometric'], _layout(info), details))
    widths = [max(len(line[c]) for line in lines) for c in range(len(header) - 1)]
    for line in lines:
        print('  '.join(c.ljust(w) for c, w in zip(line, widths)) + '  ' + line[-1])


# --- decode ---------------------------------------------------------------------------

_EXTENSIONS = {'.png': 'png', '.tif': 'tiff', '.tiff': 'tiff', '.npy': 'npy'}


def _decode(args):
    from vexlora.io import iminfo, imread
    output = pathlib.Path(args.output)
    single_file = (len(args.files) == 1 and not output.is_dir()
                   and output.suffix.lower() in _EXTENSIONS)
    if not single_file:
        if output.suffix.lower() in _EXTENSIONS and not output.is_dir():
            raise _UsageError(f'-o {output}: a file name takes one input file, '
                              f'not {len(args.files)}')
        output.mkdir(parents=True, exist_ok=True)
    runner = _Runner(args.files, 'decode')
    for name in runner:
        try:
            infos = iminfo(name)
            pages = range(len(infos)) if args.page is None else [args.page]
            if args.page is not None and not 0 <= args.page < len(infos):
                raise IndexError(f'page {args.page} out of range: the file has '
                                 f'{len(infos)} page(s)')
            if single_file and len(pages) > 1:
                raise ValueError(f'{len(pages)} pages do not fit one output file '
                                 f'{output}: give a folder or --page')
            for page in pages:
                info = infos[page]
                image = imread(name, page=page, dtype=args.dtype)
                fmt = args.format
                if single_file:
                    target = output
                    fmt = fmt or _EXTENSIONS[output.suffix.lower()]
                else:
                    fmt = fmt or ('tiff' if image.dtype.kind == 'f' else 'png')
                    stem = pathlib.Path(name).stem
                    suffix = f'-{page}' if len(infos) > 1 else ''
                    target = output / f'{stem}{suffix}.{"tif" if fmt == "tiff" else fmt}'
                _write_image(target, fmt, image, info)
        except Exception as exc:
            runner.fail(name, exc)
    return runner.status


def _write_image(target, fmt, image, info):
    bilevel = info.get('bitspersample') == 1
    if fmt == 'npy':
        numpy.save(target, image)
        return
    if fmt == 'tiff':
        from vexlora.io.tiffwrite import write_tiff
        page = image.astype(bool) if bilevel else image
        if bilevel and info['photometric'] == 'minisblack':
            page = ~page  # the writer stores MinIsWhite pages: 1 = black
        buf = io.BytesIO()
        write_tiff(buf, [page], compression='deflate' if not bilevel else 'none')
        pathlib.Path(target).write_bytes(buf.getvalue())
        return
    _write_png(target, image, bilevel, info['photometric'])


def _write_png(target, image, bilevel, photometric):
    from PIL import Image
    if image.dtype.kind == 'f':
        raise ValueError(f'{image.dtype} data does not fit PNG: use --format tiff or npy')
    if bilevel:
        # 1-bit PNG, 1 = white: MinIsWhite pages store 1 for black.
        white = image == 0 if photometric == 'miniswhite' else image != 0
        Image.fromarray(white).save(target, format='PNG')
        return
    if image.dtype.itemsize > 2 or image.dtype.kind == 'i':
        raise ValueError(f'{image.dtype} data does not fit PNG: use --format tiff or npy')
    samples = 1 if image.ndim == 2 else image.shape[2]
    if samples not in (1, 2, 3, 4):
        raise ValueError(f'{samples} samples per pixel do not fit PNG: use --format npy')
    if image.dtype.itemsize == 1:
        mode = {1: 'L', 2: 'LA', 3: 'RGB', 4: 'RGBA'}[samples]
        Image.fromarray(image).convert(mode).save(target, format='PNG')
        return
    if samples == 1:
        Image.fromarray(image).save(target, format='PNG')  # mode I;16
        return
    # Pillow writes no 16-bit colour PNGs: write the few chunks directly.
    _write_png16(target, image)


def _write_png16(target, image):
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

    with open(target, 'wb') as fh:
        fh.write(b'\x89PNG\r\n\x1a\n')
        fh.write(chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 16, colour, 0, 0, 0)))
        fh.write(chunk(b'IDAT', zlib.compress(raw.tobytes(), 6)))
        fh.write(chunk(b'IEND', b''))


# --- encode ---------------------------------------------------------------------------


def _encode(args):
    output = pathlib.Path(args.output)
    if output.exists() and not output.is_dir():
        raise _UsageError(f'-o {output} is not a folder')
    output.mkdir(parents=True, exist_ok=True)
    runner = _Runner(args.files, 'encode')
    for name in runner:
        try:
            image, black = _load_for_encode(name, args.codec)
            stem = pathlib.Path(name).stem
            if args.codec == 'htj2k':
                from vexlora._wavelet import htj2k_encode
                level = args.level
                data = htj2k_encode(image, level, reversible=level in (None, 0))
                (output / f'{stem}.j2c').write_bytes(data)
                continue
            from vexlora.io.tiffwrite import write_tiff
            buf = io.BytesIO()
            if args.codec == 'pixarlog':
                if image.dtype not in (numpy.uint8, numpy.uint16, numpy.float32):
                    image = _to_supported(image)
                write_tiff(buf, [image], compression='pixarlog', level=args.level,
                           rowsperstrip=64)
            else:
                write_tiff(buf, [black], compression=_FAX_CODECS[args.codec], resolution=300)
            (output / f'{stem}.tif').write_bytes(buf.getvalue())
        except NotImplementedError as exc:
            runner.fail(name, f'{args.codec} encoding is not available in this build ({exc})')
        except Exception as exc:
            runner.fail(name, exc)
    return runner.status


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
