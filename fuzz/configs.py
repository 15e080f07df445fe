"""Mutation fuzzing of the codec configurations that zarr stores carry.

    python3 fuzz/configs.py SEEDS FINDINGS SECONDS [RANDOM-SEED]

(`./run fuzz configs SECONDS` runs it with the seeds that fuzz/seeds.py
writes and tests/regressions/configs/ for the findings.)

A seed is a JSON case: {"config": a numcodecs configuration, "chunk": the
hex of a chunk that configuration encoded}. Each case mutates the
configuration (values replaced by other types, huge, negative and
fractional numbers, strings, lists; keys dropped or added) and the chunk
(bit flips, truncation, appended bytes), builds the codec through
numcodecs.get_codec and the zarr codec of the same name through from_dict,
and decodes the chunk. Allowed outcomes: a result, ValueError, TypeError
or the codec's error (a RuntimeError subclass). Findings, each written to
FINDINGS as crash-, timeout- or oom-<sha1 of the case>, are those of
fuzz/imread.py: any other exception; a MemoryError, or a result bigger
than 64 MiB and 4096 times the chunk (the chunk cannot justify it); the
worker dying; a case running longer than 10 s.
The exit status is 1 when there were findings.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402

ALLOWED = (ValueError, TypeError, RuntimeError)

VALUES = [None, True, False, 0, 1, -1, 2, 7, 8, 33, 64, 64.7, 1e300, float('nan'),
          float('inf'), -2 ** 63, 2 ** 28, 2 ** 31, 2 ** 32, 2 ** 64, 'false', 'true', '',
          'lz4', 'zstd', 'RPCL', 'imf', 'g3', 'uint8', 'uint16', 'int8', 'float32', 'float64',
          '<', '>', [], [0], [-1, -1], [0, 2 ** 28], [64.7, 64], [2 ** 40, 8], [1, 1],
          [4, 4], [1, 0, 16], [2, 2, 2, 2], {}, {'a': 1}]


def mutate_value(value, rnd):
    kind = rnd.randrange(5)
    if kind == 0:
        return rnd.choice(VALUES)
    if isinstance(value, bool) or kind == 1:
        return rnd.choice(VALUES)
    if isinstance(value, int | float):
        return rnd.choice([value * -1, value + 1, value - 1, value * 1000, value / 2,
                           float(value), str(value), [value]])
    if isinstance(value, list) and value:
        value = list(value)
        i = rnd.randrange(len(value))
        value[i] = mutate_value(value[i], rnd)
        if rnd.random() < 0.2:
            value.append(rnd.choice(VALUES))
        return value
    if isinstance(value, str):
        return rnd.choice([value.upper(), value[:-1], value + 'x', 0, [value]])
    return rnd.choice(VALUES)


def mutate_config(config, rnd):
    config = dict(config)
    for _ in range(rnd.choice([1, 1, 2, 3])):
        keys = [k for k in config if k != 'id']
        kind = rnd.randrange(6)
        if kind < 4 and keys:
            key = rnd.choice(keys)
            config[key] = mutate_value(config[key], rnd)
        elif kind == 4 and keys:
            config.pop(rnd.choice(keys), None)
        else:
            config[rnd.choice(['shape', 'dtype', 'level', 'tile', 'numthreads', 'bogus'])] = \
                rnd.choice(VALUES)
    return config


def mutate_chunk(chunk, rnd):
    if rnd.random() < 0.5:
        return chunk
    return mutate_bytes(chunk or b'\0', rnd)


def mutate(data, rnd):
    case = json.loads(data)
    config = mutate_config(case['config'], rnd) if rnd.random() < 0.9 else case['config']
    chunk = mutate_chunk(bytes.fromhex(case['chunk']), rnd)
    return json.dumps({'config': config, 'chunk': chunk.hex()}).encode()


def _decoded_size(result):
    import numpy

    return numpy.asarray(result).nbytes


def run_case(data):
    """Builds both codecs of the case in `data` and decodes its chunk;
    returns how many decoded and how many were refused. Raises what is
    not allowed."""
    import numcodecs
    import numpy

    case = json.loads(data)
    config, chunk = case['config'], bytes.fromhex(case['chunk'])
    read = refused = 0
    try:
        codec = numcodecs.get_codec(dict(config))
        result = codec.decode(numpy.frombuffer(chunk, numpy.uint8))
        read += 1
        size = _decoded_size(result)
        if size > max(64 << 20, 4096 * len(chunk)):
            raise MemoryError(f'oom: {size} bytes from a chunk of {len(chunk)}')
    except ALLOWED:
        refused += 1
    try:
        from zarr.registry import get_codec_class

        options = {k: v for k, v in config.items() if k != 'id'}
        cls = get_codec_class(str(config.get('id')))
        cls.from_dict({'name': cls.codec_name, 'configuration': options})
        read += 1
    except (ImportError, KeyError):
        pass
    except ALLOWED:
        refused += 1
    return read, refused


def mutate_bytes(data, rnd):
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


if __name__ == '__main__':
    sys.exit(driver.run(sys.argv[1:], __file__, run_case, mutate, 'configs', ('cases', 'built or decoded')))
