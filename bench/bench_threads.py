"""Calls from several Python threads, and outputs kept by the caller.

Two threads each decoding one input against one thread decoding both, for
every codec: the codec functions release the interpreter lock while they
work, so on two cores the pair should take little more than one call.

Then a loop that decodes 2 MiB chunks into fresh outputs and keeps them all
(as a reader filling a list of tiles does) against the same loop decoding
into one reused buffer: keeping every output may cost one first touch of the
new memory (timed as numpy.ones of the same sizes), and nothing more.
"""
import os
import sys
import threading

import numpy as np
from benchutil import best_times_in_turns, print_table
from images import smooth_image
from vexlora import _faxbits, _filmcurve, _slidepack, _wavelet

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'tests'))

MIB = 1 << 20


def fax_page():
    """A G4 strip of an A4 300 dpi text page, as libtiff writes it."""
    from support import ccitt as ccitt_support

    page = ccitt_support.text_page(2480, 3508)
    encode = getattr(_faxbits, 'ccittfax4_encode', None)
    try:
        data = encode(page)
    except (TypeError, NotImplementedError):
        data = ccitt_support.libtiff_strips(page, 4)[0][0]
    return lambda: _faxbits.ccittfax4_decode(data, 3508, 2480)


def cases():
    """(codec, decode call of a few tens of milliseconds)."""
    image = smooth_image(2048, 2048, np.uint16)
    raw = image.tobytes()
    zstd1 = _slidepack.zstd1_encode(raw, 3, itemsize=2, hilo=True)
    chunked = _slidepack.chunked_encode(raw, codec='zstd', itemsize=2, hilo=True)
    rgb = smooth_image(1024, 1024, np.uint16, samples=3)
    pixarlog = _filmcurve.pixarlog_encode(rgb)
    htj2k = _wavelet.htj2k_encode(image)
    return [
        ('zstd1_decode', lambda: _slidepack.zstd1_decode(zstd1, itemsize=2)),
        ('chunked_decode', lambda: _slidepack.chunked_decode(chunked)),
        ('ccittfax4_decode', fax_page()),
        ('pixarlog_decode',
         lambda: _filmcurve.pixarlog_decode(pixarlog, shape=rgb.shape, dtype=np.uint16)),
        ('htj2k_decode', lambda: _wavelet.htj2k_decode(htj2k)),
    ]


# Each thread decodes its input this many times, so that starting a thread
# (about 0.1 ms) and a moment's stall of one core of the virtual machine
# stay small beside the work.
CALLS = 8


def repeated(call):
    for _ in range(CALLS):
        call()


def both_in_one_thread(call):
    repeated(call)
    repeated(call)


def one_each_in_two_threads(call):
    threads = [threading.Thread(target=repeated, args=(call,)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def threads_table():
    rows = []
    for name, call in cases():
        serial, parallel = best_times_in_turns(
            [lambda: both_in_one_thread(call), lambda: one_each_in_two_threads(call)], 7)
        rows.append((name, f'{serial * 1e3:.1f}', f'{parallel * 1e3:.1f}',
                     f'{serial / parallel:.2f}', f'>= 1.6 ({os.cpu_count()} CPUs)'))
    print(f'two inputs decoded {CALLS} times each: one thread doing both against '
          'two threads doing one each')
    print_table(('decoder', 'one thread ms', 'two threads ms', 'ratio', 'target'), rows)


def keep_outputs_table(count=64):
    """count x 2 MiB chunks, kept or decoded into one reused buffer."""
    chunk = smooth_image(1024, 1024, np.uint16).tobytes()  # 2 MiB
    zstd1 = _slidepack.zstd1_encode(chunk, 3, itemsize=2, hilo=True)
    chunked = _slidepack.chunked_encode(chunk, codec='lz4', itemsize=2, hilo=True)
    reused = bytearray(len(chunk))

    def touch():
        return [np.ones(len(chunk), np.uint8) for _ in range(count)]

    cases = []
    for name, decode, data in (('zstd1_decode', _slidepack.zstd1_decode, zstd1),
                               ('chunked_decode', _slidepack.chunked_decode, chunked)):
        kwargs = {'itemsize': 2} if decode is _slidepack.zstd1_decode else {}

        def keep(decode=decode, data=data, kwargs=kwargs):
            return [decode(data, **kwargs) for _ in range(count)]

        def reuse(decode=decode, data=data, kwargs=kwargs):
            for _ in range(count):
                decode(data, out=reused, **kwargs)

        cases.append((name, keep, reuse))

    # In turns, after one round untimed: what a first touch costs changes as
    # the process's heap grows and shrinks (the first round of 64 new arrays
    # faults in about a quarter fewer pages than every later one), so the
    # touch is timed beside the loops, in the same state.
    touch()
    for _, keep, reuse in cases:
        keep()
        reuse()
    first_touch, *times = best_times_in_turns(
        [touch] + [f for _, keep, reuse in cases for f in (keep, reuse)], 7)
    rows = []
    for (name, _, _), t_keep, t_reuse in zip(cases, times[0::2], times[1::2]):
        budget = t_reuse + first_touch
        rows.append((name, f'{t_keep * 1e3:.1f}', f'{t_reuse * 1e3:.1f}',
                     f'{first_touch * 1e3:.1f}', f'{budget / t_keep:.2f}', '>= 1.0'))
    print(f'{count} decodes of 2 MiB: outputs kept against one reused buffer; '
          'ratio = (reused + first touch) / kept')
    print_table(('decoder', 'kept ms', 'reused ms', 'first touch ms', 'ratio', 'target'),
                rows)


def main():
    threads_table()
    print()
    keep_outputs_table()


if __name__ == '__main__':
    main()
