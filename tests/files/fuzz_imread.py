"""Mutation fuzzing of imread and iminfo (a run, not a unit test).

    python3 tests/fuzz_imread.py [CASES] [SEED]

Seeds are small files of every kind imread reads (written by libtiff and
ojph_compress); each case mutates one (bit flips, random bytes, 16/32-bit
extreme values, truncation, appended bytes) and calls iminfo and imread on
every page. Allowed outcomes: a result, ValueError, IndexError, or a codec
error (a RuntimeError subclass). Anything else, a crash, a case taking more
than 10 s, or a result array bigger than 64 MiB from a file of a few KiB
is a finding; the findings are printed and the exit status is 1.
"""

import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile

import numpy

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from support import tiff as tiff_support  # noqa: E402
from vexlora import iminfo, imread  # noqa: E402

ALLOWED = (ValueError, IndexError, RuntimeError)


def seeds(folder):
    lib = tiff_support.libtiff()
    rng = numpy.random.default_rng(1)
    gray = (rng.random((24, 20)) * 255).astype(numpy.uint8)
    rgb16 = (rng.random((20, 18, 3)) * 65535).astype(numpy.uint16)
    page = (rng.random((40, 64)) < 0.2).astype(numpy.uint8)
    floats = rng.random((16, 16)).astype(numpy.float32)
    files = []

    def write(name, image, **kwargs):
        path = folder / name
        lib.write(path, image, **kwargs)
        files.append(path)

    write('none.tif', gray, rowsperstrip=5)
    write('g3.tif', page, compression=3, faxoptions=1, bilevel=True, rowsperstrip=16)
    write('g4.tif', page, compression=4, bilevel=True, fillorder=2)
    write('mh.tif', page, compression=2, bilevel=True)
    write('deflate.tif', rgb16, compression=8, predictor=2, tile=(16, 16))
    write('zstd.tif', floats, compression=50000, predictor=3, mode='wb')
    write('pixarlog.tif', rgb16, compression=32909, pixarlogfmt=4, rowsperstrip=8)
    write('planar.tif', rgb16, compression=8, planar=True, rowsperstrip=7, mode='w8')
    multi = folder / 'multi.tif'
    lib.write(multi, gray, compression=8)
    lib.write(multi, page, mode='a', compression=4, bilevel=True)
    files.append(multi)
    if not os.environ.get('FUZZ_J2K'):
        # Debian's OpenJPH keeps its assertions: corrupt HTJ2K codestreams can
        # abort the process inside the library (mel_init), so HTJ2K seeds are
        # opt-in (FUZZ_J2K=1) until that is handled below this layer.
        return [p.read_bytes() for p in files]
    try:
        ppm = folder / 'x.ppm'
        ppm.write_bytes(b'P6\n18 20\n255\n' + (rgb16 >> 8).astype(numpy.uint8).tobytes())
        subprocess.run(['ojph_compress', '-i', ppm, '-o', folder / 'x.j2c'], check=True,
                       capture_output=True)
        codestream = (folder / 'x.j2c').read_bytes()
        box = lambda kind, payload: len(payload).__add__(8).to_bytes(4, 'big') + kind + payload  # noqa: E731
        (folder / 'x.jph').write_bytes(b'\x00\x00\x00\x0cjP  \r\n\x87\n'
                                       + box(b'ftyp', b'jph \0\0\0\0jph ') + box(b'jp2c', codestream))
        files += [folder / 'x.j2c', folder / 'x.jph']
    except (OSError, subprocess.CalledProcessError):
        pass
    return [p.read_bytes() for p in files]


def mutate(data, rnd):
    data = bytearray(data)
    for _ in range(rnd.choice([1, 1, 2, 3, 8])):
        kind = rnd.randrange(6)
        pos = rnd.randrange(len(data))
        if kind == 0:
            data[pos] ^= 1 << rnd.randrange(8)
        elif kind == 1:
            data[pos] = rnd.randrange(256)
        elif kind == 2:
            value = rnd.choice([0, 1, 0xFF, 0x7F, 0x80, 0xFFFF, 0x8000, 0xFFFFFFFF, 0x7FFFFFFF,
                                len(data), len(data) - 1, len(data) + 1])
            size = rnd.choice([2, 4])
            data[pos:pos + size] = (value & ((1 << 8 * size) - 1)).to_bytes(
                size, rnd.choice(['little', 'big']))
        elif kind == 3:
            del data[pos:]
        elif kind == 4:
            data += bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 64)))
        else:
            end = min(len(data), pos + rnd.randrange(1, 32))
            data[pos:end] = bytes(end - pos)
        if not data:
            data = bytearray(b'I')
    return bytes(data)


def run_case(data):
    """Returns how many pages read and how many raised an allowed error."""
    read = refused = 0
    try:
        pages = iminfo(data)
    except ALLOWED:
        pages = [None]
    for page in range(max(1, len(pages))):
        try:
            image = imread(data, page=page)
        except ALLOWED:
            refused += 1
            continue
        read += 1
        if image.nbytes > max(64 << 20, 4096 * len(data)):
            raise AssertionError(f'{image.nbytes} bytes from {len(data)}')
    return read, refused


def main():
    cases = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    with tempfile.TemporaryDirectory() as tmp:
        corpus = seeds(pathlib.Path(tmp))
    findings = []
    outcomes = {}

    def timeout(signum, frame):
        raise TimeoutError('case took more than 10 s')
    signal.signal(signal.SIGALRM, timeout)
    for i in range(cases):
        data = mutate(rnd.choice(corpus), rnd)
        signal.alarm(10)
        try:
            read, refused = run_case(data)
            outcomes['pages read'] = outcomes.get('pages read', 0) + read
            outcomes['pages refused'] = outcomes.get('pages refused', 0) + refused
        except Exception as exc:
            name = type(exc).__name__
            outcomes[name] = outcomes.get(name, 0) + 1
            findings.append((i, name, str(exc)[:200], data))
        finally:
            signal.alarm(0)
    print(f'{cases} mutated files from {len(corpus)} seeds: {outcomes}')
    for i, name, message, data in findings[:20]:
        path = pathlib.Path(tempfile.gettempdir(), f'imread-finding-{i}.bin')
        path.write_bytes(data)
        print(f'case {i}: {name}: {message} ({path})')
    return 1 if findings else 0


if __name__ == '__main__':
    os.environ.setdefault('PYTHONFAULTHANDLER', '1')
    import faulthandler
    faulthandler.enable()
    sys.exit(main())
