"""CHUNKED against python3-zstandard and python3-lz4, chunk by chunk.

The peers get exactly the chunks of a 64 MiB 16-bit image that the CHUNKED
stream holds, and their per-chunk times are summed. Ratios are peer time
over our time (above 1: we are faster). Peak memory of decoding is measured
in a fresh process as the growth of its resident set's high-water mark.
"""
import pathlib
import subprocess
import sys
import time

import lz4.block
import zstandard

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / 'demo'))
from images import smooth_image  # noqa: E402

from vexlora import _slidepack  # noqa: E402

CHUNK = 65536
MIB = 1 << 20


def best_time(func, repeat=5):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        func()
        t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    return best


def size_values(payload):
    values, value, shift = [], 0, 0
    for i, b in enumerate(payload):
        if shift == 21:
            values.append(value | b << 21)
            value, shift = 0, 0
            continue
        value |= (b & 0x7F) << shift
        if b & 0x80:
            shift += 7
        else:
            values.append(value)
            value, shift = 0, 0
    return values


def split_stream(stream):
    """(codec, hilo, [(compressed chunk, decompressed size)]) of a stream
    written by chunked_encode (shortest forms only)."""
    pos, records = 0, {}
    while stream[pos] != 0:
        tag, length = stream[pos], stream[pos + 1]
        pos += 2
        if length & 0x80:
            length = length & 0x7F | stream[pos] << 7
            pos += 1
            if length & 0x4000:
                length = length & 0x3FFF | stream[pos] << 14
                pos += 1
        records[tag] = stream[pos:pos + length]
        pos += length
    pos += 1
    comp = size_values(records[1])
    listed = size_values(records[3])
    decomp = listed * len(comp) if len(listed) == 1 else \
        [listed[-2]] * (len(comp) - len(listed)) + listed
    chunks = []
    for c, d in zip(comp, decomp):
        chunks.append((stream[pos:pos + c], d))
        pos += c
    codec = records.get(2, b'\x00')[0]
    hilo = records.get(4, b'\x00')[0]
    return codec, hilo, chunks


PEAK_SCRIPT = r"""
import os, sys
from vexlora import _slidepack

def high_water():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1]) * 1024

path = sys.argv[1]
stream = bytearray(os.path.getsize(path))
with open(path, 'rb') as f:
    f.readinto(stream)
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')  # restart the high-water mark from the current set
before = high_water()
decoded = _slidepack.chunked_decode(stream)
print(high_water() - before - len(decoded))
"""


def peak_over_output(stream, tmpdir):
    """Bytes by which the peak resident set of a decode exceeds its output."""
    path = tmpdir / 'stream.bin'
    path.write_bytes(stream)
    result = subprocess.run([sys.executable, '-c', PEAK_SCRIPT, str(path)],
                            capture_output=True, text=True, check=True)
    return int(result.stdout)


def main():
    import tempfile
    raw = smooth_image(4096, 8192, 'uint16').tobytes()
    assert len(raw) == 64 * MIB
    chunks_in = [memoryview(raw)[i:i + CHUNK] for i in range(0, len(raw), CHUNK)]
    zc = zstandard.ZstdCompressor(level=3)
    zd = zstandard.ZstdDecompressor()
    peers = {
        'zstd': (zc.compress, lambda chunk, size: zd.decompress(chunk)),
        'lz4': (lambda chunk: lz4.block.compress(chunk, store_size=False),
                lambda chunk, size: lz4.block.decompress(chunk, uncompressed_size=size)),
    }
    rows, notes = [], []

    def row(case, measure, ours, ref, target):
        rows.append((case, measure, len(raw) / ours / MIB, len(raw) / ref / MIB, ref / ours,
                     target))

    with tempfile.TemporaryDirectory() as tmp:
        tmpdir = pathlib.Path(tmp)
        for name, codec in [('zstd', _slidepack.CHUNKED.CODEC.ZSTD),
                            ('lz4', _slidepack.CHUNKED.CODEC.LZ4)]:
            compress, decompress = peers[name]
            plain = {}
            for hilo in (False, True):
                case = name + (' hi/lo' if hilo else '')
                stream = _slidepack.chunked_encode(raw, codec=codec, itemsize=2, hilo=hilo)
                assert _slidepack.chunked_decode(stream) == raw
                enc_out = bytearray(len(stream))
                dec_out = bytearray(len(raw))
                t_enc = best_time(lambda: _slidepack.chunked_encode(
                    raw, codec=codec, itemsize=2, hilo=hilo))
                t_enc_out = best_time(lambda: _slidepack.chunked_encode(
                    raw, codec=codec, itemsize=2, hilo=hilo, out=enc_out))
                t_dec = best_time(lambda: _slidepack.chunked_decode(stream))
                t_dec_out = best_time(lambda: _slidepack.chunked_decode(stream, out=dec_out))
                notes.append(f'{case}: {len(raw) / len(stream):.2f}:1, decode peak '
                             f'{peak_over_output(stream, tmpdir) / 1024:+.0f} KiB over '
                             'the output')
                if hilo:
                    # The same chunks with the hi/lo record cleared decode to
                    # the packed bytes: the difference is the unpacking.
                    flag = stream.index(b'\x04\x01\x01\x00')
                    packed = bytearray(stream)
                    packed[flag + 2] = 0
                    t_packed = best_time(lambda: _slidepack.chunked_decode(packed))
                    t_packed_out = best_time(
                        lambda: _slidepack.chunked_decode(packed, out=dec_out))
                    row(case, 'decode vs same chunks unpacked', t_dec, t_packed, 0.8)
                    row(case, 'decode into out= vs same unpacked', t_dec_out, t_packed_out,
                        0.8)
                    row(case, 'decode vs plain stream decode', t_dec, t_plain, None)
                    continue
                t_plain = t_dec
                _, _, chunks = split_stream(stream)
                t_peer_enc = best_time(lambda: [compress(c) for c in chunks_in])
                t_peer_enc_join = best_time(lambda: b''.join([compress(c) for c in chunks_in]))
                t_peer_dec = best_time(lambda: [decompress(c, n) for c, n in chunks])
                t_peer_dec_join = best_time(
                    lambda: b''.join([decompress(c, n) for c, n in chunks]))
                row(case, 'encode into out= vs peer chunks', t_enc_out, t_peer_enc, 0.9)
                row(case, 'encode vs peer chunks + join', t_enc, t_peer_enc_join, 0.9)
                row(case, 'encode vs peer chunks', t_enc, t_peer_enc, None)
                row(case, 'decode into out= vs peer chunks', t_dec_out, t_peer_dec, 0.95)
                row(case, 'decode vs peer chunks + join', t_dec, t_peer_dec_join, 0.95)
                row(case, 'decode vs peer chunks', t_dec, t_peer_dec, None)
    header = ('case', 'measure', 'ours MiB/s', 'ref MiB/s', 'ratio', 'target')
    table = [header] + [
        (case, what, f'{ours:.0f}', f'{ref:.0f}', f'{ratio:.2f}',
         f'>= {target}' if target else '-')
        for case, what, ours, ref, ratio, target in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    print('CHUNKED: 64 MiB uint16 image, 64 KiB chunks, zstd level 3; '
          'ratio = reference time / our time')
    for i, line in enumerate(table):
        print('  '.join(c.ljust(w) for c, w in zip(line, widths)).rstrip())
        if i == 0:
            print('  '.join('-' * w for w in widths))
    for note in notes:
        print(note)


if __name__ == '__main__':
    main()
