"""The driver of the Python layer's mutation fuzzers (fuzz/imread.py,
fuzz/configs.py): a worker process runs mutated cases until killed, one
line on stdout per case, writing each input to a file before it tries it;
this process watches it, keeps what kills it or takes longer than TIMEOUT
seconds, and starts a new worker after a death. A target module calls

    run(sys.argv[1:], __file__, run_case, mutate, name, (cases, results))

run_case(data) returns (results, refused) or raises a finding; mutate(data,
rnd) returns a mutated input.
"""

import faulthandler
import hashlib
import os
import pathlib
import random
import resource
import select
import subprocess
import sys
import time

TIMEOUT = 10
# The worker's address space: an input of a few KiB that makes the layer
# allocate more than this is a finding (MemoryError), not a dead machine.
MEMORY_LIMIT = 4 << 30


def save(findings, kind, data):
    path = pathlib.Path(findings, f'{kind}-{hashlib.sha1(data).hexdigest()}')
    path.write_bytes(data)
    return path


def worker(seeds, findings, current, seed, run_case, mutate):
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


def main(argv, script, run_case, mutate, name, words):
    if len(argv) < 3:
        sys.exit(sys.modules['__main__'].__doc__)
    seeds, findings, seconds = argv[0], argv[1], float(argv[2])
    seed = int(argv[3]) if len(argv) > 3 else int(time.time())
    os.makedirs(findings, exist_ok=True)
    current = pathlib.Path(seeds).parent / f'{name}-current'
    deadline = time.monotonic() + seconds
    cases = read = refused = restarts = 0
    found = {}
    while time.monotonic() < deadline:
        child = subprocess.Popen(
            [sys.executable, '-P', script, '--worker', seeds, findings, str(current),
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
    print(f'{name}: {cases} mutated {words[0]} in {seconds:g} s ({restarts} worker(s), random '
          f'seed {seed}): {read} {words[1]}, {refused} refused, {len(found)} finding(s)')
    for name, what in sorted(found.items()):
        print(f'  {os.path.join(findings, name)}: {what}')
    return 1 if found else 0



def run(argv, script, run_case, mutate, name, words):
    """The worker when argv starts with --worker, else the watching run;
    returns the exit status."""
    if argv[:1] == ['--worker']:
        faulthandler.enable()
        worker(*argv[1:4], int(argv[4]), run_case, mutate)
    return main(argv, script, run_case, mutate, name, words)
