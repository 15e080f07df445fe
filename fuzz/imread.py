"""Mutation fuzzing of the file layer: imread and iminfo on damaged files.

    python3 fuzz/imread.py SEEDS FINDINGS SECONDS [RANDOM-SEED]

(`./run fuzz imread SECONDS` runs it with the seeds that fuzz/seeds.py
writes and tests/regressions/imread/ for the findings.)

Each case takes one of the seed files (TIFF, BigTIFF and HTJ2K files of
every kind imread reads), mutates it (bit flips, random bytes, 16/32-bit
extreme values, truncation, appended bytes, zeroed runs) and calls iminfo,
then imread on every page. Allowed outcomes: a result, ValueError,
IndexError, or a codec error (a RuntimeError subclass). Findings, each
written to FINDINGS as crash-, timeout- or oom-<sha1 of the input>:
  - any other exception (crash-), and a result array bigger than 64 MiB
    and 4096 times the file (oom-), found by the worker itself;
  - the worker process dying (crash-) or a case running longer than 10 s
    (timeout-), found by this process, which runs the cases in a worker
    that writes each input to a file before trying it, and starts a new
    worker after a death.
The exit status is 1 when there were findings.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402

ALLOWED = (ValueError, IndexError, RuntimeError)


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
    """Reads every page of `data`; returns how many read and how many
    raised an allowed error. Raises what is not allowed."""
    from vexlora import iminfo, imread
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
            raise MemoryError(f'oom: {image.nbytes} bytes from a file of {len(data)}')
    return read, refused


if __name__ == '__main__':
    sys.exit(driver.run(sys.argv[1:], __file__, run_case, mutate, 'imread', ('files', 'pages read')))
