"""The stubs match the built modules, and type checkers read them right."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import vexlora

pytest.importorskip('mypy')
if not hasattr(pytest.importorskip('typing_extensions'), 'Buffer'):
    pytest.skip('the stubs need typing_extensions 4.6 or newer (Buffer)', allow_module_level=True)
# The sanitizer build's package folder holds the modules and Python sources
# only; type checking is independent of how the modules were compiled.
pytestmark = pytest.mark.skipif(bool(os.environ.get('VEXLORA_SANITIZE')),
                                reason='stubs are checked in the release build')

PACKAGE_ROOT = pathlib.Path(vexlora.__file__).resolve().parent.parent


def run_mypy_tool(args, tmp_path):
    # Run in a scratch folder (mypy leaves its cache there); a source
    # checkout's package is found through MYPYPATH, an installed one where
    # mypy looks for installed packages.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if PACKAGE_ROOT.name not in ('site-packages', 'dist-packages'):
        env['MYPYPATH'] = str(PACKAGE_ROOT)
    proc = subprocess.run([sys.executable, '-m', *args],
                          cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    return proc.returncode, proc.stdout + proc.stderr


def test_package_is_marked_typed():
    assert (PACKAGE_ROOT / 'vexlora' / 'py.typed').exists()


def test_stubtest(tmp_path):
    # Third-party packages without type information (numcodecs, tqdm) are
    # not this package's to check.
    config = tmp_path / 'mypy.ini'
    config.write_text('[mypy]\nignore_missing_imports = True\n')
    code, output = run_mypy_tool(
        ['mypy.stubtest', 'vexlora', '--concise', '--mypy-config-file', str(config)], tmp_path)
    assert code == 0, output


USAGE = """
from typing import Any
import numpy
from numpy.typing import NDArray
from typing_extensions import assert_type
import vexlora
from vexlora import _slidepack

data = numpy.zeros((8, 8), numpy.uint16)
assert_type(vexlora.zstd1_encode(data), bytes)
assert_type(vexlora.zstd1_encode(data, 3, out=bytearray), bytearray)
assert_type(vexlora.zstd1_encode(data, out=1000), bytes)
buffer = bytearray(1000)
assert_type(vexlora.chunked_encode(data, out=buffer), bytearray | memoryview)
out: NDArray[numpy.uint8] = numpy.empty(8, numpy.uint8)
assert_type(vexlora.chunked_decode(b'', out=out), NDArray[numpy.uint8] | memoryview)
assert_type(vexlora.htj2k_encode(data, 90, tile=(256, 256)), bytes)
assert_type(vexlora.htj2k_decode(b''), NDArray[Any])
assert_type(vexlora.htj2k_info(b''), dict[str, Any])
assert_type(vexlora.ccittfax4_decode(b'', width=8), NDArray[numpy.uint8])
assert_type(vexlora.pixarlog_decode(b'', shape=(2, 2)), NDArray[Any])
assert_type(vexlora.zstd1_check(b''), bool | None)
assert_type(vexlora.CHUNKED.CODEC(1), _slidepack.CHUNKED.CODEC)
assert_type(vexlora.versions(), dict[str, str])
assert_type(vexlora.__version__, str)
vexlora.zstd1_encode('text')  # E: not a buffer
vexlora.htj2k_encode(data, tile=256)  # E: not a pair
"""


def test_stubs_type_calls(tmp_path):
    usage = tmp_path / 'usage.py'
    usage.write_text(textwrap.dedent(USAGE))
    code, output = run_mypy_tool(['mypy', '--strict', '--no-error-summary', str(usage)],
                                 tmp_path)
    errors = [line for line in output.splitlines() if ': error:' in line]
    lines = usage.read_text().splitlines()
    expected = {n + 1 for n, line in enumerate(lines) if '# E:' in line}
    found = {int(line.split(':')[1]) for line in errors}
    assert found == expected, output
