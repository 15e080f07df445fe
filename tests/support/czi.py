"""libCZI as the reference for the CZI reader: CZIcmd makes the fixtures,
czi_oracle.cpp (built against libCZI) reads every subblock and composes
planes.

libCZI's source is read-only (../shared/reference/libczi beside the
checkout): it is configured and built, once per build root, into libczi/
of the build folder (the parent of the interpreter's venv), together with
the oracle. Fixture files are cached there too, by the arguments that made
them. Everything is built under a lock, so that test workers share it.
"""

import contextlib
import fcntl
import functools
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy
import pytest

from support.build import ROOT, SUPPORT

SOURCE = ROOT.parent / 'shared' / 'reference' / 'libczi'
BUILD = pathlib.Path(sys.prefix).resolve().parent / 'libczi'
FONT = pathlib.Path('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf')
ORACLE = SUPPORT / 'czi_oracle.cpp'

CMAKE_OPTIONS = (
    '-DCMAKE_BUILD_TYPE=Release', '-DLIBCZI_BUILD_UNITTESTS=OFF', '-DLIBCZI_BUILD_CZICMD=ON',
    '-DLIBCZI_BUILD_DYNLIB=OFF', '-DLIBCZI_BUILD_LIBCZIAPI=OFF',
    '-DLIBCZI_BUILD_CURL_BASED_STREAM=OFF', '-DLIBCZI_BUILD_PREFER_EXTERNALPACKAGE_EIGEN3=ON',
    '-DLIBCZI_BUILD_PREFER_EXTERNALPACKAGE_ZSTD=ON',
    '-DLIBCZI_BUILD_PREFER_EXTERNALPACKAGE_RAPIDJSON=ON', '-DFETCHCONTENT_FULLY_DISCONNECTED=ON',
)

# Pixel type name: (number, dtype, samples), as libCZI's bitmaps hold them.
PIXEL_TYPES = {
    'Gray8': (0, 'u1', 1), 'Gray16': (1, '<u2', 1), 'Gray32Float': (2, '<f4', 1),
    'Bgr24': (3, 'u1', 3), 'Bgr48': (4, '<u2', 3), 'Bgr96Float': (8, '<f4', 3),
    'Bgra32': (9, 'u1', 4),
}
BY_NUMBER = {number: (name, dtype, samples) for name, (number, dtype, samples)
             in PIXEL_TYPES.items()}


def run(*args, cwd=None):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, cwd=cwd,
                            timeout=1800)
    if result.returncode != 0:
        raise RuntimeError(f'{args[0]} failed ({result.returncode}):\n'
                           f'{result.stdout[-2000:]}\n{result.stderr[-2000:]}')
    return result.stdout


@contextlib.contextmanager
def locked():
    BUILD.mkdir(parents=True, exist_ok=True)
    with open(BUILD / 'lock', 'w') as fh:
        fcntl.flock(fh, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(fh, fcntl.LOCK_UN)


def _static_library(name):
    found = sorted(BUILD.glob(f'**/lib{name}.a'))
    if not found:
        raise RuntimeError(f'lib{name}.a not found in {BUILD}')
    return found[0]


@functools.lru_cache(maxsize=None)
def tools():
    """(CZIcmd, czi_oracle), built once per build root; skips the test
    where libCZI or what it needs is missing."""
    if not (SOURCE / 'CMakeLists.txt').is_file():
        pytest.skip(f'libCZI sources not found at {SOURCE}')
    for need in ('cmake', 'ninja', 'g++'):
        if shutil.which(need) is None:
            pytest.skip(f'{need} is not installed: libCZI cannot be built')
    if not pathlib.Path('/usr/include/eigen3').is_dir() or not FONT.is_file():
        pytest.skip('Eigen or the DejaVu font is missing: libCZI cannot be built here')
    build = BUILD / 'build'
    czicmd = build / 'Src' / 'CZICmd' / 'CZIcmd'
    digest = hashlib.sha256(ORACLE.read_bytes()).hexdigest()[:12]
    oracle = BUILD / f'czi_oracle-{digest}'
    failed = BUILD / 'failed'
    with locked():
        if failed.is_file():
            pytest.skip(failed.read_text())
        if not czicmd.is_file():
            try:
                run('cmake', '-S', SOURCE, '-B', build, '-G', 'Ninja', *CMAKE_OPTIONS)
                run('cmake', '--build', build)
            except RuntimeError as error:
                # The default root must build it; another Debian release's
                # libraries may be too new or too old for this libCZI (sid's
                # CLI11 lacks what CZIcmd uses): its tests skip there.
                if os.environ.get('VEXLORA_SUITE', 'trixie') == 'trixie':
                    raise
                first = next((line.strip() for line in str(error).splitlines()
                              if 'error:' in line), str(error).splitlines()[0])
                failed.write_text(f'libCZI does not build with the libraries of this root: '
                                  f'{first}')
                pytest.skip(failed.read_text())
        if not oracle.is_file():
            libs = [_static_library('libCZIStatic')]
            for extra in ('JxrDecodeStatic',):
                found = sorted(build.glob(f'**/lib{extra}.a'))
                libs += found[:1]
            tmp = oracle.with_suffix('.tmp')
            run('g++', '-std=c++17', '-O1', '-o', tmp, ORACLE,
                f'-I{SOURCE / "Src" / "libCZI"}', f'-I{build / "Src" / "libCZI"}',
                *libs, '-lzstd', '-lpthread')
            tmp.rename(oracle)
    return czicmd, oracle


def create(*, bounds='C0:1', subblocksize='64x48', pixeltype='Gray16', compression=None,
           tileinfo=None, extra=()):
    """The path of a CZI file from CZIcmd's CreateCZI (cached by its
    arguments): planes over `bounds` ('C0:2Z0:3'), subblocks of
    `subblocksize` (WxH), a mosaic per plane with `tileinfo` ('2x2;10%'),
    `compression` as CZIcmd's --compressionopts ('zstd1:ExplicitLevel=2;
    PreProcess=HiLoByteUnpack'), text bitmaps drawn with FreeType."""
    czicmd, _ = tools()
    args = ['--createbounds', bounds, '--createsubblocksize', subblocksize,
            '--generatorpixeltype', pixeltype, '--bitmapgenerator', 'freetype',
            '--font', str(FONT), '-g', '3E8DAE4F-3E26-4D5C-8AB4-4D1D14A60F0E', *extra]
    if tileinfo is not None:
        args += ['--createtileinfo', tileinfo]
    if compression is not None:
        args += ['--compressionopts', compression]
    key = hashlib.sha256(repr(args).encode()).hexdigest()[:16]
    folder = BUILD / 'fixtures'
    path = folder / f'{key}.czi'
    with locked():
        if not path.is_file():
            folder.mkdir(exist_ok=True)
            run(czicmd, '-c', 'CreateCZI', '-o', folder / f'{key}.tmp', *args)
            made = folder / f'{key}.tmp.czi'
            (made if made.is_file() else folder / f'{key}.tmp').rename(path)
    return path


def _oracle(oracle, command, path, *args):
    """What the oracle prints and the bytes it writes."""
    with tempfile.TemporaryDirectory(prefix='vexlora-czi-') as tmp:
        out = pathlib.Path(tmp) / 'out'
        listing = run(oracle, command, path, out, *args)
        return listing, out.read_bytes()


def subblocks(path):
    """libCZI's reading of every subblock: a list of dicts (index, rect,
    stored (h, w), m or None, pixel_type, compression, pyramid,
    coordinate) and their decoded bitmaps (samples as stored: BGR)."""
    _, oracle = tools()
    listing, data = _oracle(oracle, 'subblocks', path)
    found, at = [], 0
    for line in listing.splitlines():
        f = line.split()
        index, x, y, w, h, sw, sh = map(int, f[:7])
        pixel = int(f[8])
        _, dtype, samples = BY_NUMBER[pixel]
        dtype = numpy.dtype(dtype)
        size = sw * sh * samples * dtype.itemsize
        shape = (sh, sw, samples) if samples > 1 else (sh, sw)
        bitmap = numpy.frombuffer(data, dtype, sw * sh * samples, at).reshape(shape)
        at += size
        found.append(({'index': index, 'rect': (x, y, w, h), 'stored': (sh, sw),
                       'm': None if f[7] == '-' else int(f[7]), 'pixel_type': pixel,
                       'compression': int(f[9]), 'pyramid': int(f[10]),
                       'coordinate': f[11] if len(f) > 11 else ''}, bitmap))
    return found


def plane(path, region, coordinate=''):
    """libCZI's single-channel tile accessor's plane at `coordinate`
    ('C1Z0') over `region` (x, y, w, h): layer 0, sorted by M, background
    0; samples as stored (BGR)."""
    _, oracle = tools()
    x, y, w, h = region
    listing, data = _oracle(oracle, 'plane', path, x, y, w, h, coordinate)
    pixel = int(listing.split()[0])
    _, dtype, samples = BY_NUMBER[pixel]
    shape = (h, w, samples) if samples > 1 else (h, w)
    return numpy.frombuffer(data, numpy.dtype(dtype)).reshape(shape)


def scaled(path, region, zoom, coordinate=''):
    """libCZI's scaling tile accessor's plane at `coordinate` over `region`
    at `zoom` (0.5 ** level): background 0, sorted by M; samples as stored
    (BGR)."""
    _, oracle = tools()
    x, y, w, h = region
    listing, data = _oracle(oracle, 'scaled', path, x, y, w, h, repr(float(zoom)), coordinate)
    pixel, width, height = map(int, listing.split())
    _, dtype, samples = BY_NUMBER[pixel]
    shape = (height, width, samples) if samples > 1 else (height, width)
    return numpy.frombuffer(data, numpy.dtype(dtype)).reshape(shape)


def attachments(path):
    """libCZI's reading of the attachments: a list of (content type, name,
    data)."""
    _, oracle = tools()
    listing, data = _oracle(oracle, 'attachments', path)
    found, at = [], 0
    for line in listing.splitlines():
        _, kind, size, name = line.split(' ', 3)
        found.append((kind, name, data[at:at + int(size)]))
        at += int(size)
    return found


# --- a small CZI writer of our own ------------------------------------------
# For what CreateCZI cannot make (negative coordinates, M indices in any
# order, scenes far apart, DELETED segments) and for damaged files; libCZI
# reads what it writes as the reference.

def jxr(pixels, quality=1000):
    """libCZI's JPEG XR encoding of `pixels` (an array as CZI stores them:
    BGR for colour) at `quality` (1000: lossless): the data of a jpgxr
    subblock."""
    _, oracle = tools()
    pixels = numpy.ascontiguousarray(pixels)
    samples = pixels.shape[2] if pixels.ndim == 3 else 1
    number = {(numpy.dtype(d).str.lstrip('<|='), s): n
              for n, (_, d, s) in BY_NUMBER.items()}[(pixels.dtype.str.lstrip('<|='), samples)]
    with tempfile.TemporaryDirectory(prefix='vexlora-czi-') as tmp:
        raw, out = pathlib.Path(tmp) / 'in', pathlib.Path(tmp) / 'out'
        raw.write_bytes(pixels.astype(pixels.dtype.newbyteorder('<')).tobytes())
        run(oracle, 'jxr', number, pixels.shape[1], pixels.shape[0], quality, raw, out)
        return out.read_bytes()


def _segment(name, data, allocated=None):
    data = bytes(data)
    size = len(data)
    allocated = size + (-size) % 32 if allocated is None else allocated
    head = name.encode().ljust(16, b'\0') + numpy.array([allocated, size], '<i8').tobytes()
    return head + data + b'\0' * (allocated - size)


def _dv_entry(block, position):
    dims = [(b'X', block['x'], block['w'], block['sw']), (b'Y', block['y'], block['h'], block['sh'])]
    dims += [(d.encode(), v, 1, 1) for d, v in block['dims'].items()]
    if block.get('m') is not None:
        dims.append((b'M', block['m'], 1, 1))
    out = bytearray(b'DV')
    out += numpy.array([block['pixel_type']], '<i4').tobytes()
    out += numpy.array([position], '<i8').tobytes()
    out += numpy.array([0, block['compression']], '<i4').tobytes()
    out += bytes([block.get('pyramid', 0)]) + b'\0' * 5
    out += numpy.array([len(dims)], '<i4').tobytes()
    for letter, start, size, stored in dims:
        out += letter.ljust(4, b'\0') + numpy.array([start, size], '<i4').tobytes()
        out += numpy.array([0], '<f4').tobytes() + numpy.array([stored], '<i4').tobytes()
    return bytes(out)


def _attachment_entry(name, kind, position):
    return (b'A1' + b'\0' * 10 + numpy.array([position], '<i8').tobytes()
            + numpy.array([0], '<i4').tobytes() + bytes(range(16))
            + kind.encode().ljust(8, b'\0')[:8] + name.encode().ljust(80, b'\0')[:80])


class _Stream:
    """The body of a file being written to `fh` as it is made: what write
    appends to and measures, for files too large to hold in memory."""

    def __init__(self, fh):
        self.fh, self.size = fh, 0

    def __iadd__(self, data):
        self.fh.write(data)
        self.size += len(data)
        return self

    def __len__(self):
        return self.size


def write(blocks, *, metadata='<ImageDocument/>', deleted=False, attachments=(), out=None):
    """The bytes of a CZI file of `blocks`, dicts with pixels (an array as
    stored: BGR for colour), x, y, dims ({'C': 0, ...}), and optionally m,
    compression (0 or 5: zstd0), size (w, h: a logical size other than the
    stored one, for pyramid subblocks), pyramid, data (the subblock's data
    as stored, already compressed with `compression`: `pixels` then only
    gives the shape and dtype, and may be a broadcast view); a DELETED
    segment before each subblock with `deleted`; `attachments` (name,
    content type, data) in ZISRAWATTACH segments listed by an attachment
    directory. With `out`, a seekable binary file, the file is written
    there as its segments are made (`blocks` may then be an iterator) and
    None is returned."""
    import zstandard

    numbers = {(numpy.dtype(d).str.lstrip('<|='), s): n for n, (_, d, s) in BY_NUMBER.items()}
    start = 32 + 512
    if out is not None:
        out.seek(start)
        body = _Stream(out)
    else:
        body = bytearray()
    entries = []
    for block in blocks:
        pixels = block['pixels'] if 'data' in block else numpy.ascontiguousarray(block['pixels'])
        samples = pixels.shape[2] if pixels.ndim == 3 else 1
        sh, sw = pixels.shape[:2]
        w, h = block.get('size', (sw, sh))
        info = dict(block, sw=sw, sh=sh, w=w, h=h, dims=block.get('dims', {}),
                    compression=block.get('compression', 0),
                    pixel_type=numbers[(pixels.dtype.str.lstrip('<|='), samples)])
        if 'data' in block:
            data = bytes(block['data'])
        else:
            data = pixels.astype(pixels.dtype.newbyteorder('<')).tobytes()
            if info['compression'] == 5:
                data = zstandard.ZstdCompressor().compress(data)
        if deleted:
            body += _segment('DELETED', b'\xff' * 100)
        position = start + len(body)
        entry = _dv_entry(info, position)
        fixed = max(16 + len(entry), 256)
        head = numpy.array([0, 0], '<i4').tobytes() + numpy.array([len(data)], '<i8').tobytes()
        body += _segment('ZISRAWSUBBLOCK', (head + entry).ljust(fixed, b'\0') + data)
        entries.append(entry)
    directory_at = start + len(body)
    directory = numpy.array([len(entries)], '<i4').tobytes().ljust(128, b'\0') + b''.join(entries)
    body += _segment('ZISRAWDIRECTORY', directory)
    metadata_at = 0
    if metadata is not None:
        metadata_at = start + len(body)
        xml = metadata.encode()
        body += _segment('ZISRAWMETADATA',
                         numpy.array([len(xml), 0], '<i4').tobytes().ljust(256, b'\0') + xml)
    header = numpy.array([1, 0, 0, 0], '<i4').tobytes() + bytes(range(32))
    header += numpy.array([0], '<i4').tobytes()
    header += numpy.array([directory_at, metadata_at], '<i8').tobytes()
    listed = []
    for name, kind, content in attachments:
        position = start + len(body)
        entry = _attachment_entry(name, kind, position)
        head = numpy.array([len(content)], '<i8').tobytes() + b'\0' * 8 + entry
        body += _segment('ZISRAWATTACH', head.ljust(256, b'\0') + bytes(content))
        listed.append(entry)
    attachments_at = 0
    if listed:
        attachments_at = start + len(body)
        body += _segment('ZISRAWATTDIR', numpy.array([len(listed)], '<i4').tobytes()
                         .ljust(256, b'\0') + b''.join(listed))
    header += numpy.array([0], '<i4').tobytes() + numpy.array([attachments_at], '<i8').tobytes()
    head = _segment('ZISRAWFILE', header.ljust(512, b'\0'))
    if out is not None:
        out.seek(0)
        out.write(head)
        return None
    return head + bytes(body)
