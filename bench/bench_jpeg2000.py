"""Classic JPEG 2000 (the block coder of ISO 15444-1) through vexlora against
libopenjp2 called directly.

Both sides decode the same codestream with the same library, OpenJPEG, in
this process: vexlora through `vexlora._engine.j2k_decode` (what imread
calls: a stream over the bytes in memory, header, decode, then the samples
copied into a NumPy array), the peer through ctypes with the library's own
file stream over a copy on /dev/shm (opj_read_header, opj_decode,
opj_end_decompress; no copy out). Both read in strict mode. The image is a
2048 x 2048 RGB 8-bit frame coded losslessly by opj_compress, untiled and in
512 x 512 tiles. Wall-clock times, the best of interleaved runs; the rows on
two threads need both cores free to show their ratio.
"""
import ctypes
import ctypes.util
import os
import pathlib
import sys
import tempfile

import numpy as np

from benchutil import best_times_in_turns, print_table

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / 'tests'))
from support import htj2k as tools  # noqa: E402
from vexlora._engine import j2k_decode  # noqa: E402

ROUNDS = 5


def openjp2():
    lib = ctypes.CDLL(ctypes.util.find_library('openjp2') or 'libopenjp2.so.7')
    p, b = ctypes.c_void_p, ctypes.c_int
    lib.opj_stream_create_default_file_stream.restype = p
    lib.opj_stream_create_default_file_stream.argtypes = [ctypes.c_char_p, b]
    lib.opj_create_decompress.restype = p
    lib.opj_create_decompress.argtypes = [b]
    lib.opj_set_default_decoder_parameters.argtypes = [p]
    lib.opj_setup_decoder.argtypes = [p, p]
    lib.opj_decoder_set_strict_mode.argtypes = [p, b]
    lib.opj_codec_set_threads.argtypes = [p, b]
    lib.opj_read_header.argtypes = [p, p, ctypes.POINTER(p)]
    lib.opj_decode.argtypes = [p, p, p]
    lib.opj_end_decompress.argtypes = [p, p]
    lib.opj_image_destroy.argtypes = [p]
    lib.opj_stream_destroy.argtypes = [p]
    lib.opj_destroy_codec.argtypes = [p]
    return lib


def peer_decode(lib, path, threads):
    """libopenjp2's decode of a codestream file, as opj_decompress does it."""
    stream = lib.opj_stream_create_default_file_stream(path.encode(), 1)
    codec = lib.opj_create_decompress(0)  # OPJ_CODEC_J2K
    params = ctypes.create_string_buffer(1 << 16)  # larger than opj_dparameters_t
    lib.opj_set_default_decoder_parameters(params)
    image = ctypes.c_void_p()
    try:
        ok = (lib.opj_setup_decoder(codec, params)
              and lib.opj_decoder_set_strict_mode(codec, 1)
              and lib.opj_codec_set_threads(codec, threads if threads > 1 else 0)
              and lib.opj_read_header(stream, codec, ctypes.byref(image))
              and lib.opj_decode(codec, stream, image)
              and lib.opj_end_decompress(codec, stream))
        if not ok:
            raise RuntimeError('libopenjp2 failed')
    finally:
        if image:
            lib.opj_image_destroy(image)
        lib.opj_destroy_codec(codec)
        lib.opj_stream_destroy(stream)


def main():
    lib = openjp2()
    image = tools.natural_image(2048, 2048, 3, np.uint8)
    rows = []
    workdir = '/dev/shm' if os.path.isdir('/dev/shm') else None
    with tempfile.TemporaryDirectory(dir=workdir) as tmp:
        src = os.path.join(tmp, 'x.ppm')
        tools.write_pnm(src, image)
        for name, options in (('untiled', []), ('tiles 512', ['-t', '512,512'])):
            path = os.path.join(tmp, 'x.j2k')
            tools.run('opj_compress', '-i', src, '-o', path, *options)
            data = pathlib.Path(path).read_bytes()
            assert (j2k_decode(data) == image).all()
            for threads in (1, 2):
                ours, peer = best_times_in_turns(
                    [lambda: j2k_decode(data, numthreads=threads),
                     lambda: peer_decode(lib, path, threads)], ROUNDS)
                rows.append([f'{name}, {threads} thread{"s" * (threads > 1)}',
                             f'{ours * 1e3:.0f}', f'{peer * 1e3:.0f}', f'{peer / ours:.2f}',
                             '>= 1.0'])
            if name != 'untiled':
                one, two = best_times_in_turns(
                    [lambda: j2k_decode(data, numthreads=1),
                     lambda: j2k_decode(data, numthreads=2)], ROUNDS)
                peer_one = best_times_in_turns([lambda: peer_decode(lib, path, 1)], ROUNDS)[0]
                rows.append([f'{name}, 2 threads vs libopenjp2 on 1', f'{two * 1e3:.0f}',
                             f'{peer_one * 1e3:.0f}', f'{peer_one / two:.2f}', '>= 1.7 (2 CPUs)'])
                rows.append([f'{name}, ours 2 threads vs 1', f'{two * 1e3:.0f}',
                             f'{one * 1e3:.0f}', f'{one / two:.2f}', '>= 1.7 (2 CPUs)'])
    print(f'classic JPEG 2000 decode, {image.shape[1]} x {image.shape[0]} RGB 8-bit lossless')
    print_table(['case', 'vexlora ms', 'libopenjp2 ms', 'ratio', 'target'], rows)


if __name__ == '__main__':
    main()
