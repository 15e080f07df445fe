"""CHUNKED against python3-zstandard and python3-lz4, chunk by chunk.

The peers get exactly the chunks of a 64 MiB 16-bit image that the CHUNKED
stream holds, and their per-chunk times are summed; "+ join" adds the one
copy that makes their chunks a single buffer, as ours are. Ratios are peer
time over our time (above 1: we are faster).

python3-lz4 writes other (here larger) blocks than LZ4_compress_default for
the same chunk, so encoding is also timed against liblz4's own per-chunk
loop through ctypes: LZ4_compress_default of each chunk into one reused
block, then a copy of it into its place in one new output, which is how a
caller of liblz4 builds a stream of chunks. The same loop without the copy
(every chunk into the one block, which stays in cache, and no stream at the
end) is shown too, without a target.
The last rows time numthreads=2 against our own single-threaded call.
"""
import ctypes
import os
import sys

import lz4.block
import numpy
import zstandard
from benchutil import best_time, best_times_in_turns, peak_memory_of, print_table
from images import smooth_image
from vexlora._slidepack import CHUNKED, chunked_decode, chunked_encode

CHUNK = 65536
MIB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'tests'))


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


def liblz4_halves(raw, stream):
    """Calls of liblz4 alone (bench/lz4_halves.c) over the chunks of `stream`:
    encode on one and on two threads, decode on one and on two, each into a
    new output."""
    from support.build import c_compiler

    lib = c_compiler().library(
        'lz4_halves', [os.path.join(HERE, 'lz4_halves.c')], libs=('-llz4', '-lpthread'))
    lib.lz4_halves.restype = ctypes.c_int
    _, _, chunks = split_stream(stream)
    sizes = numpy.array([len(c) for c, _ in chunks], numpy.uint32)
    starts = numpy.zeros(len(sizes), numpy.uint64)
    starts[1:] = numpy.cumsum(sizes[:-1], dtype=numpy.uint64)
    body = numpy.frombuffer(b''.join(c for c, _ in chunks), numpy.uint8)
    bound = ctypes.CDLL('liblz4.so.1').LZ4_compressBound(CHUNK)
    src = numpy.frombuffer(raw, numpy.uint8)

    def pointer(array):
        return array.ctypes.data_as(ctypes.c_void_p)

    def call(compress, threads):
        def run():
            if compress:
                out = numpy.empty(len(sizes) * bound, numpy.uint8)
                inputs = (pointer(src), None, None)
            else:
                out = numpy.empty(len(raw), numpy.uint8)
                inputs = (pointer(body), pointer(starts), pointer(sizes))
            if lib.lz4_halves(compress, *inputs, ctypes.c_size_t(len(raw)),
                              ctypes.c_size_t(CHUNK), pointer(out), threads) != 0:
                raise RuntimeError('liblz4 failed')
            return out
        return run

    assert bytes(call(0, 2)()) == raw
    return [call(1, 1), call(1, 2), call(0, 1), call(0, 2)]


def main():
    raw = smooth_image(4096, 8192, 'uint16').tobytes()  # 64 MiB
    n = len(raw)
    chunks_in = [memoryview(raw)[i:i + CHUNK] for i in range(0, n, CHUNK)]
    zc = zstandard.ZstdCompressor(level=3)
    zd = zstandard.ZstdDecompressor()
    peers = {
        'zstd': (zc.compress, lambda chunk, size: zd.decompress(chunk)),
        'lz4': (lambda chunk: lz4.block.compress(chunk, store_size=False),
                lambda chunk, size: lz4.block.decompress(chunk, uncompressed_size=size)),
    }
    liblz4 = ctypes.CDLL('liblz4.so.1')
    block = ctypes.create_string_buffer(liblz4.LZ4_compressBound(CHUNK))
    bound = len(block)

    def liblz4_compress(chunk):
        return liblz4.LZ4_compress_default(chunk, block, len(chunk), bound)

    def liblz4_stream(chunks):
        out = numpy.empty(len(chunks) * bound, numpy.uint8)  # new, as ours is
        at = pos = out.ctypes.data
        for chunk in chunks:
            size = liblz4.LZ4_compress_default(chunk, block, len(chunk), bound)
            ctypes.memmove(pos, block, size)
            pos += size
        return out[:pos - at]

    chunks_bytes = [bytes(c) for c in chunks_in]
    rows, notes = [], []

    def row(case, measure, ours, ref, target=None):
        rows.append((case, measure, f'{n / ours / MIB:.0f}', f'{n / ref / MIB:.0f}',
                     f'{ref / ours:.2f}', f'>= {target}' if target else '-'))

    for name, codec in [('zstd', CHUNKED.CODEC.ZSTD), ('lz4', CHUNKED.CODEC.LZ4)]:
        compress, decompress = peers[name]
        for hilo in (False, True):
            case = name + (' hi/lo' if hilo else '')
            stream = chunked_encode(raw, codec=codec, itemsize=2, hilo=hilo)
            assert chunked_decode(stream) == raw
            enc_out = bytearray(len(stream))
            dec_out = bytearray(n)
            t_enc = best_time(chunked_encode, raw, codec=codec, itemsize=2, hilo=hilo)
            t_enc_out = best_time(chunked_encode, raw, codec=codec, itemsize=2, hilo=hilo,
                                  out=enc_out)
            t_dec = best_time(chunked_decode, stream)
            t_dec_out = best_time(chunked_decode, stream, out=dec_out)
            peak = peak_memory_of(chunked_decode, stream)
            notes.append(f'{case}: {n / len(stream):.2f}:1, decoding peaks at '
                         f'{peak / MIB:.2f} MiB for its {n / MIB:.0f} MiB output')
            if hilo:
                # The same chunks with the hi/lo record cleared decode to the
                # packed bytes: the difference is the unpacking.
                flag = stream.index(b'\x04\x01\x01\x00')
                packed = bytearray(stream)
                packed[flag + 2] = 0
                t_packed = best_time(chunked_decode, packed)
                t_packed_out = best_time(chunked_decode, packed, out=dec_out)
                row(case, 'decode vs same chunks unpacked', t_dec, t_packed, 0.8)
                row(case, 'decode into out= vs same unpacked', t_dec_out, t_packed_out, 0.8)
                row(case, 'decode vs plain stream decode', t_dec, t_plain)
                continue
            t_plain = t_dec
            _, _, chunks = split_stream(stream)
            t_peer_enc = best_time(lambda: [compress(c) for c in chunks_in])
            same = sum(compress(c) == ours for c, (ours, _) in zip(chunks_in, chunks))
            notes.append(f'{case}: {same} of {len(chunks)} peer-compressed chunks are '
                         'identical to ours')
            if name == 'lz4':
                assert bytes(liblz4_stream(chunks_bytes)) == b''.join(c for c, _ in chunks)
                t_lib, t_enc_turns = best_times_in_turns(
                    [lambda: liblz4_stream(chunks_bytes),
                     lambda: chunked_encode(raw, codec=codec, itemsize=2)], 5)
                t_enc = min(t_enc, t_enc_turns)
                t_lib_block = best_time(lambda: [liblz4_compress(c) for c in chunks_bytes])
                row(case, 'encode vs liblz4 loop (ctypes)', t_enc, t_lib, 1.0)
                row(case, 'encode into out= vs liblz4 loop', t_enc_out, t_lib, 1.0)
                row(case, 'encode vs liblz4 into one block', t_enc, t_lib_block)
            t_peer_enc_join = best_time(lambda: b''.join([compress(c) for c in chunks_in]))
            t_peer_dec = best_time(lambda: [decompress(c, s) for c, s in chunks])
            t_peer_dec_join = best_time(lambda: b''.join([decompress(c, s) for c, s in chunks]))
            row(case, 'encode into out= vs peer chunks', t_enc_out, t_peer_enc, 0.9)
            row(case, 'encode vs peer chunks + join', t_enc, t_peer_enc_join, 0.9)
            row(case, 'encode vs peer chunks', t_enc, t_peer_enc)
            row(case, 'decode into out= vs peer chunks', t_dec_out, t_peer_dec, 0.95)
            row(case, 'decode vs peer chunks + join', t_dec, t_peer_dec_join, 0.95)
            row(case, 'decode vs peer chunks', t_dec, t_peer_dec)
    # Two threads against one, the same call otherwise: the reference is
    # our own single-threaded call.
    for name, codec in [('zstd', CHUNKED.CODEC.ZSTD), ('lz4', CHUNKED.CODEC.LZ4)]:
        stream = chunked_encode(raw, codec=codec, itemsize=2)
        assert chunked_encode(raw, codec=codec, itemsize=2, numthreads=2) == stream
        assert chunked_decode(stream, numthreads=2) == raw
        t_enc1, t_enc2, t_dec1, t_dec2 = best_times_in_turns(
            [lambda: chunked_encode(raw, codec=codec, itemsize=2),
             lambda: chunked_encode(raw, codec=codec, itemsize=2, numthreads=2),
             lambda: chunked_decode(stream),
             lambda: chunked_decode(stream, numthreads=2)], 5)
        row(name, 'encode numthreads=2 vs one thread', t_enc2, t_enc1, 1.8)
        row(name, 'decode numthreads=2 vs one thread', t_dec2, t_dec1, 1.7)
        if name == 'lz4':
            l_enc1, l_enc2, l_dec1, l_dec2 = best_times_in_turns(
                liblz4_halves(raw, stream), 5)
            row(name, 'liblz4 alone, two threads vs one: encode', l_enc2, l_enc1)
            row(name, 'liblz4 alone, two threads vs one: decode', l_dec2, l_dec1)
            notes.append('liblz4 alone: each of two threads compresses or decompresses '
                         'half of the chunks at fixed places in a new output, no stream '
                         "built; what two cores of this machine give LZ4 itself")
    print('64 MiB 16-bit image, 64 KiB chunks, zstd level 3; ratio = peer time / our time')
    print_table(('case', 'measure', 'ours MiB/s', 'ref MiB/s', 'ratio', 'target'), rows)
    for note in notes:
        print(note)


if __name__ == '__main__':
    main()
