"""What the build made, and the C helpers the tests build themselves.

import_module() tells a module that this build left out on purpose (its
placeholder raises ImportError with the reason: the tests of it skip and
show that reason) from a module that is missing or broken (an error).

CCompiler is the one way the tests and benchmarks compile C (and C++, with
cxx=True): warnings are errors, and every output goes into one temporary
folder that is removed when the process ends. Tests get it through the `compile_c` fixture (conftest.py).
"""

import atexit
import ctypes
import functools
import importlib
import importlib.util
import os
import pathlib
import subprocess
import tempfile

import pytest

SUPPORT = pathlib.Path(__file__).resolve().parent
TESTS = SUPPORT.parent
ROOT = TESTS.parent

# Every extension module of the package.
MODULES = ('_shared', '_slidepack', '_faxbits', '_filmcurve', '_wavelet')


def left_out(name):
    """True if this build installed a placeholder for vexlora.<name>."""
    spec = importlib.util.find_spec(f'vexlora.{name}')
    return spec is not None and spec.origin is not None and spec.origin.endswith('.py')


def import_module(name):
    """vexlora.<name>; skips the test (or, at module level, the test module)
    when the build left the module out, with the placeholder's reason."""
    if left_out(name):
        try:
            return importlib.import_module(f'vexlora.{name}')
        except ImportError as exc:
            pytest.skip(str(exc), allow_module_level=True)
    return importlib.import_module(f'vexlora.{name}')


class CCompiler:
    """Compiles C sources into shared libraries or programs."""

    CC = os.environ.get('CC', 'gcc')
    CXX = os.environ.get('CXX', 'g++')
    FLAGS = ('-std=gnu11', '-O2', '-g', '-Wall', '-Wextra', '-Werror')
    CXXFLAGS = ('-std=c++17', '-O2', '-g', '-Wall', '-Wextra', '-Werror')

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix='vexlora-cc-')
        atexit.register(self._tmp.cleanup)

    def build(self, name, sources, *, shared=True, include=(), flags=(), libs=(), cxx=False):
        """Path of the shared library (lib<name>.so) or program built from
        sources (C++ ones with cxx); flags come after the defaults and so
        override them."""
        output = pathlib.Path(tempfile.mkdtemp(dir=self._tmp.name))
        output /= f'lib{name}.so' if shared else name
        compiler = (self.CXX, *self.CXXFLAGS) if cxx else (self.CC, *self.FLAGS)
        cmd = [*compiler, *(('-shared', '-fPIC') if shared else ()), *flags,
               *(f'-I{d}' for d in include), '-o', str(output), *map(str, sources), *libs]
        # The compiler runs without the sanitizer runtime that the tests'
        # interpreter may have preloaded.
        env = {k: v for k, v in os.environ.items() if k != 'LD_PRELOAD'}
        result = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if result.returncode != 0:
            raise RuntimeError(f'compiling {name} failed:\n{" ".join(cmd)}\n{result.stderr}')
        return output

    def library(self, name, sources, **kwargs):
        """The shared library built from sources, loaded with ctypes."""
        return ctypes.CDLL(str(self.build(name, sources, shared=True, **kwargs)))


@functools.lru_cache(maxsize=None)
def c_compiler():
    """The process's CCompiler."""
    return CCompiler()
