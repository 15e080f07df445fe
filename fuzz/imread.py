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

import hashlib
import os
import pathlib
import random
import resource
import select
import subprocess
import sys
import time

ALLOWED = (ValueError, IndexError, RuntimeError)
TIMEOUT = 10
# The worker's address space: a file of a few KiB that makes the layer
# allocate more than this is a finding (MemoryError), not a dead machine.
MEMORY_LIMIT = 4 << 30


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


def save(findings, kind, data):
    path = pathlib.Path(findings, f'{kind}-{hashlib.sha1(data).hexdigest()}')
    path.write_bytes(data)
    return path


def worker(seeds, findings, current, seed):
    """Runs cases until killed, one line on stdout per case."""
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    corpus = [p.read_bytes() for p in sorted(pathlib.Path(seeds).iterdir()) if p.is_file()]
    rnd = random.Random(seed)
    while True:
        data = mutate(rnd.choice(corpus), rnd)
        with open(current, 'wb') as fh:
            fh.write(data)
        try:
            read, refused = run_case(data)
        except Exception as exc:  # noqa: BLE001 - every other exception is a finding
            kind = 'oom' if isinstance(exc, MemoryError) else 'crash'
            path = save(findings, kind, data)
            message = f'{type(exc).__name__}: {str(exc)[:200]}'.replace('\n', ' ')
            print(f'finding {path.name} {message}', flush=True)
            continue
        print(f'ok {read} {refused}', flush=True)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    seeds, findings, seconds = argv[0], argv[1], float(argv[2])
    seed = int(argv[3]) if len(argv) > 3 else int(time.time())
    os.makedirs(findings, exist_ok=True)
    current = pathlib.Path(seeds).parent / 'imread-current'
    deadline = time.monotonic() + seconds
    cases = read = refused = restarts = 0
    found = {}
    while time.monotonic() < deadline:
        child = subprocess.Popen(
            [sys.executable, '-P', __file__, '--worker', seeds, findings, str(current),
             str(seed + restarts)], stdout=subprocess.PIPE)
        restarts += 1
        pending = b''
        while True:
            if b'\n' in pending:
                line, pending = pending.split(b'\n', 1)
                cases += 1
                word, *rest = line.decode().split(' ', 2)
                if word == 'ok':
                    read += int(rest[0])
                    refused += int(rest[1])
                else:
                    found[rest[0]] = rest[1]
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([child.stdout], [], [], min(TIMEOUT, left))
            if not ready:
                if left <= TIMEOUT:
                    continue  # the run ends first
                path = save(findings, 'timeout', current.read_bytes())
                found[path.name] = f'the case took more than {TIMEOUT} s'
                break
            chunk = os.read(child.stdout.fileno(), 1 << 16)
            if not chunk:  # the worker died
                status = child.wait()
                path = save(findings, 'crash', current.read_bytes())
                found[path.name] = f'the worker died (status {status})'
                break
            pending += chunk
        child.kill()
        child.wait()
        child.stdout.close()
    print(f'imread: {cases} mutated files in {seconds:g} s ({restarts} worker(s), random seed '
          f'{seed}): {read} pages read, {refused} refused, {len(found)} finding(s)')
    for name, what in sorted(found.items()):
        print(f'  {os.path.join(findings, name)}: {what}')
    return 1 if found else 0


if __name__ == '__main__':
    if sys.argv[1:2] == ['--worker']:
        import faulthandler
        faulthandler.enable()
        worker(*sys.argv[2:5], int(sys.argv[5]))
    sys.exit(main(sys.argv[1:]))
