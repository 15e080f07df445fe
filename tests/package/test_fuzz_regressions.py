"""Replays every input that ever crashed a fuzz target (tests/regressions/
TARGET/, written by `./run fuzz`) through the Python API. Each target's
inputs run in a child process, so that a crash fails the test instead of
ending the test run."""

import os
import subprocess
import sys

import pytest

from support import build

HERE = os.path.dirname(os.path.abspath(__file__))
REGRESSIONS = os.path.join(os.path.dirname(HERE), 'regressions')
REPLAY_HELPER = os.path.join(os.path.dirname(HERE), 'support', 'engine_fuzz_replay.py')
SETTINGS_REPLAY = os.path.join(os.path.dirname(HERE), 'support', 'htj2k_settings_replay.py')
IMREAD_FUZZ = os.path.join(os.path.dirname(os.path.dirname(HERE)), 'fuzz', 'imread.py')
CONFIGS_FUZZ = os.path.join(os.path.dirname(os.path.dirname(HERE)), 'fuzz', 'configs.py')

# target -> (module, the exceptions a call may raise, calls on `data`).
# Every call must return or raise one of the exceptions; nothing else.
REPLAY = {
    # The option bytes of fuzz/ccitt_*.c become the arguments.
    'ccitt_decode': (
        'vexlora._faxbits',
        'm.CcittError, ValueError',
        ['m.ccittfax4_decode(data[3:], width=1 + data[1])',
         'm.ccittfax3_decode(data[3:], width=1 + data[1], t4options=data[0] >> 3 & 5)',
         'm.ccittrle_decode(data[3:], 16, 1 + data[1], fillorder=2)',
         'm.ccittfax_decode(data[3:], k=(data[2] % 9 if data[2] < 128 else -1), '
         'columns=1 + data[1], endofline=bool(data[0] & 8), encodedbytealign=bool(data[0] & 16))'],
    ),
    'ccitt_encode': (
        'vexlora._faxbits',
        'm.CcittError, ValueError',
        ['m.ccittfax4_encode(__import__("numpy").frombuffer(data, "u1")[2:]'
         '[:len(data) - 2 - (len(data) - 2) % (1 + data[1])].reshape(-1, 1 + data[1]))'],
    ),
    'htj2k_check': (
        'vexlora._wavelet',
        'm.Htj2kError, ValueError, MemoryError',
        ['m.htj2k_info(data)', 'm.htj2k_info(data, resilient=True)',
         'm.htj2k_info(data, skipres=1)'],
    ),
    'htj2k_decode': (
        'vexlora._wavelet',
        'm.Htj2kError, ValueError, MemoryError',
        ['m.htj2k_decode(data)', 'm.htj2k_decode(data, resilient=True)',
         'm.htj2k_decode(data, resilient=True, skipres=1)'],
    ),
    # The settings bytes and samples of fuzz/htj2k_settings.cpp as
    # htj2k_encode's arguments (tests/support/htj2k_settings_replay.py).
    'htj2k_settings': (
        'vexlora._wavelet',
        'm.Htj2kError, ValueError',
        [f'__import__("runpy").run_path({SETTINGS_REPLAY!r})["run"](data)'],
    ),
    # The CZI decode targets read an options byte first: bits 0-1 itemsize
    # - 1, bits 2-3 samples (1, 3, 4, 1), bit 4 a second thread.
    'czi_zstd1_decode': (
        'vexlora._slidepack',
        'm.Zstd1Error, ValueError, MemoryError',
        ['m.zstd1_decode(data[1:], itemsize=1 + (data[:1] or b"\\0")[0] % 4, '
         'samples=(1, 3, 4, 1)[(data[:1] or b"\\0")[0] >> 2 & 3])',
         'm.zstd1_check(data[1:])'],
    ),
    'czi_chunked_decode': (
        'vexlora._slidepack',
        'm.ChunkedError, ValueError, MemoryError',
        ['m.chunked_decode(data[1:], itemsize=1 + (data[:1] or b"\\0")[0] % 4, '
         'samples=(1, 3, 4, 1)[(data[:1] or b"\\0")[0] >> 2 & 3], numthreads=2)',
         'm.chunked_decode(data[1:])', 'm.chunked_check(data[1:])'],
    ),
    'czi_chunked_header': (
        'vexlora._slidepack',
        'm.ChunkedError, ValueError, MemoryError',
        ['m.chunked_check(data)', 'm.chunked_decode(data)'],
    ),
    # Four option bytes: datafmt/byteswap/raw, width - 1, stride - 1, rows - 1.
    # The module decodes 8-bit, 16-bit and float only: formats map onto those.
    'pixarlog_decode': (
        'vexlora._filmcurve',
        'm.PixarlogError, ValueError, MemoryError',
        ['m.pixarlog_decode(data[4:], deflate=not (data[:1] or b"\\0")[0] & 16, '
         'shape=(1 + (data[3:4] or b"\\0")[0], 1 + (data[1:2] or b"\\0")[0], '
         '1 + (data[2:3] or b"\\0")[0] % 8), '
         'dtype=("u1", "u1", "u2", "u2", "u2", "f4")[(data[:1] or b"\\0")[0] % 8 % 6])'],
    ),
    # Two option bytes: bit 0 16-bit samples, bits 1-2 stride - 1; width - 1.
    # The whole rows of samples are encoded at the default level and decoded.
    # The layout and segment bytes of fuzz/engine_segments.cpp become the
    # arguments of decode_segments; tiff_directories walks the whole input.
    'engine_segments': (
        'vexlora._engine',
        'ValueError, RuntimeError, MemoryError, OSError',
        [f'__import__("runpy").run_path({REPLAY_HELPER!r})["segments"](data)'],
    ),
    'tiff_directories': (
        'vexlora._engine',
        'ValueError',
        [f'__import__("runpy").run_path({REPLAY_HELPER!r})["directories"](data)'],
    ),
    # the CZI container: the directories, then the segment of every subblock
    'czi_directory': (
        'vexlora._engine',
        'ValueError',
        ['__import__("numpy").asarray(m.czi_subblock_data(data, '
         '__import__("numpy").ascontiguousarray(m.czi_directory(data)[1]["position"])))'],
    ),
    'jp2_boxes': (
        'vexlora._engine',
        'ValueError',
        ['m.jp2_boxes(data)'],
    ),
    'j2k_classic': (
        'vexlora._engine',
        'ValueError, MemoryError',
        ['m.j2k_info(data)', 'm.j2k_decode(data) if __import__("numpy").prod('
         'm.j2k_info(data)["shape"]) <= 1 << 20 else None',
         'm.j2k_decode(data, resilient=True, numthreads=2) if __import__("numpy").prod('
         'm.j2k_info(data)["shape"]) <= 1 << 20 else None'],
    ),
    # A TIFF page through the walk to the engine: what imread does with it.
    'tiff_pages': (
        'vexlora.io',
        'ValueError, IndexError, RuntimeError',
        [f'__import__("runpy").run_path({IMREAD_FUZZ!r})["run_case"](data)'],
    ),
    # fuzz/imread.py's case: iminfo, then imread of every page; a result
    # out of all proportion to the file raises MemoryError.
    'imread': (
        'vexlora.io',
        # (ImportError: a JPEG 2000 file where vexlora._wavelet was not built)
        'ValueError, IndexError, RuntimeError, ImportError',
        [f'__import__("runpy").run_path({IMREAD_FUZZ!r})["run_case"](data)'],
    ),
    # fuzz/configs.py's case: a codec configuration and a chunk, built
    # through numcodecs and zarr and decoded; a result out of all proportion
    # to the chunk raises MemoryError.
    'configs': (
        'vexlora.numcodecs',
        'ValueError, TypeError, RuntimeError',
        [f'__import__("runpy").run_path({CONFIGS_FUZZ!r})["run_case"](data)'],
    ),
    'pixarlog_encode': (
        'vexlora._filmcurve',
        'm.PixarlogError, ValueError, MemoryError',
        ['(lambda width, stride, dtype: (lambda img: m.pixarlog_decode('
         'm.pixarlog_encode(img), shape=img.shape, dtype=img.dtype))('
         '__import__("numpy").frombuffer(data[2:][:len(data[2:]) // (width * stride * '
         'dtype.itemsize) * (width * stride * dtype.itemsize)], dtype)'
         '.reshape(-1, width, stride)))('
         '1 + (data[1:2] or b"\\0")[0], 1 + ((data[:1] or b"\\0")[0] >> 1 & 3), '
         '__import__("numpy").dtype("u2" if (data[:1] or b"\\0")[0] & 1 else "u1"))'],
    ),
}

# Targets whose inputs are hostile files or configurations: each call must
# end within this many seconds and grow the peak memory by at most this
# many bytes (generous bounds for a loaded machine; bench_hostile measures
# the real figures).
BOUNDED = {
    'imread': (2.0, 64 << 20),
    'tiff_pages': (2.0, 64 << 20),
    'jp2_boxes': (1.0, 16 << 20),
    'configs': (2.0, 64 << 20),
}

SCRIPT = r'''
import importlib, resource, sys, time
module, errors = sys.argv[1], sys.argv[2]
split = sys.argv.index('--')
calls, paths = sys.argv[3:split], sys.argv[split + 1:]
m = importlib.import_module(module)
errors = eval('(' + errors + ',)')
for warm, path in [(True, paths[0])] + [(False, p) for p in paths]:
    with open(path, 'rb') as fh:
        data = fh.read()
    for call in calls:
        if warm:  # the first calls import and set up what the others use
            try:
                eval(call)
            except errors:
                pass
            continue
        print(path, call, flush=True)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.perf_counter()
        try:
            eval(call)
        except errors:
            pass
        seconds = time.perf_counter() - start
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) * 1024
        print('cost', seconds, grown, flush=True)
print('done')
'''


def targets():
    if not os.path.isdir(REGRESSIONS):
        return []
    return sorted(
        name for name in os.listdir(REGRESSIONS)
        if os.path.isdir(os.path.join(REGRESSIONS, name))
    )


def test_every_target_has_a_replay():
    missing = [name for name in targets() if name not in REPLAY]
    assert not missing, f'no REPLAY row for {missing}'


@pytest.mark.parametrize('target', targets())
def test_replay(target):
    if target not in REPLAY:
        pytest.skip('no replay row (see test_every_target_has_a_replay)')
    folder = os.path.join(REGRESSIONS, target)
    paths = sorted(
        os.path.join(folder, name) for name in os.listdir(folder)
        if not name.startswith('.')
    )
    if not paths:
        pytest.skip('no inputs')
    module, errors, calls = REPLAY[target]
    build.import_module(module.split('.')[1])  # skips a module the build left out
    result = subprocess.run(
        [sys.executable, '-c', SCRIPT, module, errors, *calls, '--', *paths],
        capture_output=True, text=True, timeout=600,
    )
    lines = result.stdout.strip().splitlines()
    last = lines[-1:] or ['']
    assert result.returncode == 0 and last == ['done'], (
        f'died at: {last[0]}\n{result.stderr[-2000:]}'
    )
    if target in BOUNDED:
        # what a hostile file may cost: a refusal or a small result, not
        # seconds and gigabytes (the peak is the process's, once warm)
        seconds_max, bytes_max = BOUNDED[target]
        costly = [f'{what}: {cost}' for what, cost in zip(lines[0::2], lines[1::2])
                  if float(cost.split()[1]) > seconds_max or int(cost.split()[2]) > bytes_max]
        assert not costly, costly
