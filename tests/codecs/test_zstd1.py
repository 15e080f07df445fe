"""ZSTD1: header forms, hi/lo packing, BGR swap, streaming, peers and errors."""
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import zstandard

from vexlora._slidepack import Zstd1Error, zstd1_check, zstd1_decode, zstd1_encode, zstd1_version

MAGIC = b'\x28\xb5\x2f\xfd'


def image_bytes(n, seed=0):
    """n bytes of a smooth 16-bit signal with noise (compressible, not trivial)."""
    rng = np.random.default_rng(seed)
    count = (n + 1) // 2
    signal = 2000 + 800 * np.sin(np.arange(count) / 300.0) + rng.normal(0, 20, count)
    return signal.astype('<u2').tobytes()[:n]


def packed(data, stride):
    m = len(data) // stride
    body = np.frombuffer(data[:m * stride], np.uint8).reshape(m, stride).T.tobytes()
    return body + data[m * stride:]


def test_version():
    assert zstd1_version().startswith('zstd 1.')


@pytest.mark.parametrize('n', [0, 1, 2, 3, 999, 100_000])
@pytest.mark.parametrize('itemsize, hilo', [(1, False), (1, True), (2, False), (2, True),
                                            (3, True), (4, True)])
def test_round_trip(n, itemsize, hilo):
    data = image_bytes(n)
    if hilo and n % itemsize:
        data = data[:n - n % itemsize]
    encoded = zstd1_encode(data, itemsize=itemsize, hilo=hilo)
    packing = hilo and itemsize > 1
    assert encoded[:3 if packing else 1] == (b'\x03\x01\x01' if packing else b'\x01')
    assert encoded[3 if packing else 1:][:4] == MAGIC
    assert zstd1_check(encoded) is True
    decoded = zstd1_decode(encoded, itemsize=itemsize if packing else 1)
    assert type(decoded) is bytes and decoded == data


def test_hilo_stride_beyond_empty_data():
    # With no whole item there are no planes to walk, however large the
    # stride; an itemsize near 2**62 must not loop over them one by one.
    huge = 2 ** 62
    encoded = zstd1_encode(b'', itemsize=huge, hilo=True)
    assert encoded[:3] == b'\x03\x01\x01'
    assert zstd1_decode(encoded, itemsize=huge) == b''
    frame = zstandard.ZstdCompressor(write_content_size=False).compress(b'')
    assert zstandard.get_frame_parameters(frame).content_size == zstandard.CONTENTSIZE_UNKNOWN
    assert zstd1_decode(b'\x03\x01\x01' + frame, itemsize=huge) == b''


def test_hilo_frame_holds_planes():
    data = image_bytes(10_001)[:10_000]
    encoded = zstd1_encode(data, level=1, itemsize=2, hilo=True)
    assert zstandard.ZstdDecompressor().decompress(encoded[3:]) == packed(data, 2)
    with pytest.raises(ValueError, match='^hilo encoded data require itemsize > 1$'):
        zstd1_decode(encoded)


def test_empty_input():
    encoded = zstd1_encode(b'', level=1)
    assert encoded[:1] == b'\x01'
    assert zstandard.ZstdDecompressor().decompress(encoded[1:]) == b''
    assert zstd1_decode(encoded) == b''


@pytest.mark.parametrize('header, unpack', [
    (b'\x01', False),
    (b'\x03\x01\x01', True),
    (b'\x03\x01\x00', False),
    (b'\x03\x01\x03', True),         # only bit 0 counts
    (b'\x05\x01\x00\x01\x01', True),  # the last type-1 chunk wins
    (b'\x05\x01\x01\x01\x00', False),
    (b'\x03\x02\x01', False),         # another chunk type ends the list
    (b'\x05\x02\x01\x01\x01', False),
    (b'\x04\x01\x01\x07', True),      # trailing header bytes are skipped
])
def test_header_chunks(header, unpack):
    data = image_bytes(4000)
    body = packed(data, 2) if unpack else data
    stream = header + zstandard.ZstdCompressor().compress(body)
    assert zstd1_decode(stream, itemsize=2) == data


@pytest.mark.parametrize('data, expected', [
    (b'', False),
    (b'\x01', False),
    (MAGIC + b'\x00', None),
    (b'\x01' + MAGIC, True),
    (b'\x03\x01\x01' + MAGIC, True),
    (b'\x01' + MAGIC[:3], False),
    (b'\x00' + MAGIC, False),
    (b'\x02\x01' + MAGIC, True),
    (b'\x03\x01' + MAGIC, False),
    (bytearray(b'\x01' + MAGIC), True),
    (np.frombuffer(b'\x01' + MAGIC, np.uint8), True),
])
def test_check(data, expected):
    assert zstd1_check(data) is expected


def test_check_none():
    with pytest.raises(TypeError, match="^Argument 'data' must not be None$"):
        zstd1_check(None)


def test_plain_zstd_stream():
    data = image_bytes(50_000)
    frame = zstandard.ZstdCompressor(level=5).compress(data)
    assert zstd1_check(frame) is None
    assert zstd1_decode(frame) == data


@pytest.mark.parametrize('itemsize, samples, pixel, expected', [
    (1, 3, b'BGR', b'RGB'),
    (1, 4, b'BGRA', b'RGB\xff'),
    (2, 3, b'bbggrr', b'rrggbb'),
    (2, 4, b'bbggrraa', b'rrggbbaa'),
    (1, 1, b'BGR', b'BGR'),
])
def test_bgr_swap(itemsize, samples, pixel, expected):
    encoded = zstd1_encode(pixel * 5)
    assert zstd1_decode(encoded, itemsize=itemsize, samples=samples) == expected * 5


def test_bgr_swap_after_unpacking():
    rng = np.random.default_rng(1)
    image = rng.integers(0, 65535, (20, 3), dtype='<u2')
    encoded = zstd1_encode(image.tobytes(), itemsize=2, hilo=True)
    decoded = np.frombuffer(zstd1_decode(encoded, itemsize=2, samples=3), '<u2').reshape(20, 3)
    np.testing.assert_array_equal(decoded, image[:, ::-1])


@pytest.mark.parametrize('frames', [1, 3])
@pytest.mark.parametrize('hilo', [False, True])
def test_streaming_decoder(frames, hilo):
    data = image_bytes(300_001)[:300_000]
    body = packed(data, 2) if hilo else data
    cctx = zstandard.ZstdCompressor(write_content_size=False)
    step = -(-len(body) // frames)
    stream = b''.join(cctx.compress(body[i:i + step]) for i in range(0, len(body), step))
    header = b'\x03\x01\x01' if hilo else b'\x01'
    assert zstandard.get_frame_parameters(stream).content_size == zstandard.CONTENTSIZE_UNKNOWN
    assert zstd1_decode(header + stream, itemsize=2) == data
    assert zstd1_decode(header + stream, itemsize=2, out=bytearray) == bytearray(data)
    swapped = zstd1_decode(header + stream[:], itemsize=2, samples=4)
    assert len(swapped) == len(data)


def test_streaming_decoder_truncated():
    data = image_bytes(200_000)
    stream = zstandard.ZstdCompressor(write_content_size=False).compress(data)
    with pytest.raises(Zstd1Error, match="^ZSTD_decompressStream returned 'truncated input'$"):
        zstd1_decode(b'\x01' + stream[:len(stream) // 2])


def test_mixed_frames_with_and_without_content_size():
    a, b = image_bytes(5000, seed=1), image_bytes(7000, seed=2)
    stream = (zstandard.ZstdCompressor().compress(a)
              + zstandard.ZstdCompressor(write_content_size=False).compress(b))
    assert zstd1_decode(b'\x01' + stream) == a + b


@pytest.mark.parametrize('numthreads', [0, 2, 4])
def test_worker_threads(numthreads):
    data = image_bytes(3_000_000)
    encoded = zstd1_encode(data, 3, numthreads=numthreads)
    assert zstd1_decode(encoded) == data
    assert zstandard.ZstdDecompressor().decompressobj().decompress(encoded[1:]) == data


@pytest.mark.parametrize('level', [None, -5, 1, 19, 22, 100])
def test_levels_are_passed_on(level):
    data = image_bytes(20_000)
    assert zstd1_decode(zstd1_encode(data, level)) == data


class TestOutputs:
    data = image_bytes(10_000)

    def test_bytearray_type(self):
        encoded = zstd1_encode(self.data, out=bytearray)
        assert type(encoded) is bytearray
        assert type(zstd1_decode(encoded, out=bytearray)) is bytearray

    def test_given_buffers(self):
        encoded = zstd1_encode(self.data)
        out = bytearray(len(self.data))
        assert zstd1_decode(encoded, out=out) is out and out == self.data
        big = np.zeros(len(self.data) + 10, np.uint8)
        view = zstd1_decode(encoded, out=big)
        assert isinstance(view, memoryview) and view.nbytes == len(self.data)
        assert big[:len(self.data)].tobytes() == self.data
        dst = bytearray(len(encoded) + 100)
        view = zstd1_encode(self.data, out=dst)
        assert bytes(view) == encoded

    def test_sizes(self):
        encoded = zstd1_encode(self.data)
        assert zstd1_decode(encoded, out=len(self.data) + 5) == self.data
        with pytest.raises(Zstd1Error, match="^ZSTD_decompress returned 'Destination buffer is too small'$"):
            zstd1_decode(encoded, out=10)
        # a requested size below header + 64 is raised to that minimum
        assert zstd1_decode(zstd1_encode(b'x' * 1000, out=1)) == b'x' * 1000
        with pytest.raises(Zstd1Error, match='^ZSTD_compress returned'):
            zstd1_encode(self.data, out=70)

    def test_read_only_output_is_never_written(self):
        encoded = zstd1_encode(self.data)
        out = bytes(len(self.data))
        with pytest.raises(BufferError):
            zstd1_decode(encoded, out=out)
        with pytest.raises(BufferError):
            zstd1_encode(self.data, out=out)
        assert out == bytes(len(self.data))

    def test_in_place_refused(self):
        encoded = bytearray(zstd1_encode(self.data))
        with pytest.raises(ValueError, match='^cannot transform in-place$'):
            zstd1_decode(encoded, out=encoded)

    def test_output_too_small_for_header(self):
        with pytest.raises(ValueError, match=r'^output too small dstsize=2 < 3$'):
            zstd1_encode(b'ab', itemsize=2, hilo=True, out=bytearray(2))


FRAME = zstandard.ZstdCompressor().compress(b'abcdefgh' * 10)


@pytest.mark.parametrize('call, exc, message', [
    (lambda: zstd1_encode(b'ab', itemsize=0), ValueError, 'itemsize=0 < 1'),
    (lambda: zstd1_encode(b'abc', itemsize=2, hilo=True), ValueError,
     'data size not a multiple of itemsize'),
    (lambda: zstd1_encode(b'abc', numthreads=-1), ValueError, 'numthreads=-1 < 0'),
    (lambda: zstd1_decode(b'\x01'), ValueError, 'srcsize=1 < 2'),
    (lambda: zstd1_decode(b'\x01' + FRAME, itemsize=0), ValueError, 'itemsize=0 < 1'),
    (lambda: zstd1_decode(b'\x01' + FRAME, samples=2), ValueError, r'samples=2 not in \{1, 3, 4\}'),
    (lambda: zstd1_decode(b'\x00' + FRAME), ValueError, 'header_size=0 < 1'),
    (lambda: zstd1_decode(b'\x09abc'), ValueError, 'header_size=9 >= srcsize=4'),
    (lambda: zstd1_decode(b'\x02\x01' + FRAME), ValueError, 'truncated chunk type 1'),
    (lambda: zstd1_decode(b'\x01' + FRAME, itemsize=3, samples=3), ValueError,
     r'decompressed size not a multiple of samples\*itemsize'),
    (lambda: zstd1_decode(b'\x01' + FRAME, itemsize=2 ** 62, samples=4), ValueError,
     r'decompressed size not a multiple of samples\*itemsize'),
    (lambda: zstd1_decode(b'\x03\x01\x01' + FRAME, itemsize=3), ValueError,
     'decompressed size not a multiple of itemsize'),
    (lambda: zstd1_decode(b'\x01garbage!'), Zstd1Error,
     "ZSTD_getFrameContentSize returned 'ZSTD_CONTENTSIZE_ERROR'"),
    (lambda: zstd1_decode(b'\x01' + FRAME[:-3]), Zstd1Error,
     "ZSTD_getFrameContentSize returned 'ZSTD_CONTENTSIZE_ERROR'"),
    (lambda: zstd1_decode(b'\x01' + FRAME[:-3], out=200), Zstd1Error,
     "ZSTD_decompress returned '.+'"),
])
def test_errors(call, exc, message):
    with pytest.raises(exc, match='^' + message + '$'):
        call()


def test_corrupt_frames_fail_cleanly():
    data = image_bytes(20_000)
    encoded = bytearray(zstd1_encode(data, 1))
    rng = np.random.default_rng(3)
    for _ in range(300):
        damaged = bytearray(encoded)
        for pos in rng.integers(1, len(damaged), 3):
            damaged[pos] ^= 1 << int(rng.integers(8))
        cut = int(rng.integers(2, len(damaged) + 1))
        try:
            result = zstd1_decode(bytes(damaged[:cut]))
        except (Zstd1Error, ValueError):
            continue
        assert isinstance(result, bytes)


@pytest.mark.parametrize('args, message', [
    (('f', 'x'), "f returned 'x'"),
    (('f', ''), "f returned 'No error detected'"),
    (('ZSTD_decompress', '', 2 ** 64 - 70), "ZSTD_decompress returned 'Destination buffer is too small'"),
    ((3, 'detail'), "3 returned 'detail'"),
])
def test_exception_messages(args, message):
    exc = Zstd1Error(*args)
    assert isinstance(exc, RuntimeError)
    assert str(exc) == message and exc.args == (message,)


def test_exception_rejects_negative_error_code():
    with pytest.raises(OverflowError):
        Zstd1Error('f', err=-1)
    assert str(Zstd1Error(func='g', msg='m')) == "g returned 'm'"


# --- the zstd command-line tool as an independent peer ---------------------

needs_zstd = pytest.mark.skipif(shutil.which('zstd') is None, reason='zstd tool not found')


@needs_zstd
@pytest.mark.parametrize('args, from_pipe', [(['-3'], False), (['-19'], False), (['-1'], True),
                                             (['--long', '-5'], True)])
def test_frames_from_zstd_tool(tmp_path, args, from_pipe):
    data = image_bytes(400_000)
    if from_pipe:  # a frame written from a pipe carries no content size
        frame = subprocess.run(['zstd', '-q', '-c', *args], input=data, capture_output=True,
                               check=True).stdout
    else:
        path = tmp_path / 'raw'
        path.write_bytes(data)
        subprocess.run(['zstd', '-q', *args, str(path), '-o', str(tmp_path / 'raw.zst')],
                       check=True)
        frame = (tmp_path / 'raw.zst').read_bytes()
    size = zstandard.get_frame_parameters(frame).content_size
    assert (size == zstandard.CONTENTSIZE_UNKNOWN) == from_pipe
    assert zstd1_decode(frame) == data
    assert zstd1_decode(b'\x01' + frame) == data


@needs_zstd
@pytest.mark.parametrize('kwargs', [{}, {'level': 15}, {'numthreads': 2},
                                    {'itemsize': 2, 'hilo': True}])
def test_zstd_tool_reads_our_frames(kwargs):
    data = image_bytes(500_000)
    encoded = zstd1_encode(data, **kwargs)
    header = encoded[0]
    result = subprocess.run(['zstd', '-q', '-d', '-c'], input=encoded[header:],
                            capture_output=True, check=True).stdout
    assert result == (packed(data, 2) if kwargs.get('hilo') else data)


def test_decoding_releases_the_interpreter_lock():
    data = image_bytes(32 << 20)
    encoded = zstd1_encode(data, 1)
    counter = [0]
    running = threading.Event()
    stop = threading.Event()

    def spin():
        running.set()
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)  # hands the lock back at once

    # A thread waiting for the lock asks its holder to let go only after the
    # switch interval. With the interval far beyond the call, the spinner can
    # advance between the two reads of its counter only if the call itself
    # releases the lock: not because the interpreter switches threads as the
    # call returns. On a loaded machine the spinner may get no processor
    # during one call, so a few calls are allowed.
    interval = sys.getswitchinterval()
    spinner = threading.Thread(target=spin)
    sys.setswitchinterval(100)
    spinner.start()
    try:
        assert running.wait(10)
        for _ in range(20):
            before = counter[0]
            zstd1_decode(encoded)
            if counter[0] > before:
                break
        else:
            pytest.fail('the other thread never advanced during a decode')
    finally:
        stop.set()
        spinner.join()
        sys.setswitchinterval(interval)


def test_two_threads_decode_at_once():
    datas = [image_bytes(4 << 20, seed=s) for s in range(4)]
    encoded = [zstd1_encode(d, 1) for d in datas]
    results = [None] * 4

    def work(i):
        for _ in range(3):
            results[i] = zstd1_decode(encoded[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == datas
