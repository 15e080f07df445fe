"""The module frame: import rules, classes, exceptions and function objects."""
import importlib
import inspect
import subprocess
import sys
import textwrap

import pytest

from support import build
import vexlora
from vexlora import _slidepack

CODEC_MODULES = ['_slidepack', '_faxbits', '_filmcurve', '_wavelet']


# A codec module that was built must import: a missing one is an error, not a
# skip. Only a module the build left out on purpose skips, with the reason.
@pytest.fixture(params=CODEC_MODULES, ids=lambda name: f'vexlora.{name}')
def module(request):
    return build.import_module(request.param)


def test_import_again_gives_the_same_module(module):
    name = module.__name__
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
    finally:
        sys.modules[name] = module
    assert again is module


def test_module_attributes(module):
    import enum

    import numpy
    from vexlora import _shared
    assert module.enum is enum
    assert module.numpy is numpy
    assert module._log_warning is _shared._log_warning
    assert module.__builtins__ is __builtins__ or module.__builtins__.__name__ == 'builtins'
    assert module.__package__ == 'vexlora'
    assert module.__file__ and module.__loader__ is not None
    assert sys.modules[module.__name__] is module


def public_objects(module):
    return [v for k, v in vars(module).items()
            if not k.startswith('_') and k not in ('enum', 'numpy')]


def test_constants_and_exception_classes(module):
    classes = [c for c in public_objects(module) if isinstance(c, type)]
    assert classes
    for cls in classes:
        assert cls.__module__ == module.__name__
        if issubclass(cls, Exception):
            assert cls.__bases__ == (RuntimeError,)
            assert cls.__doc__.endswith(' codec exceptions.')
        else:
            assert type(cls) is type and cls.__bases__ == (object,)
            assert cls.available is True
            assert cls.__doc__.endswith(' codec constants.')


def test_function_objects(module):
    functions = [f for f in public_objects(module) if callable(f) and not isinstance(f, type)]
    assert functions
    for func in functions:
        assert func.__module__ == module.__name__
        assert func.__qualname__ == func.__name__
        assert func.__doc__ and not func.__doc__.startswith(func.__name__ + '(')
        inspect.signature(func)  # introspectable


SUBINTERPRETER = """
import sys
sys.path[:0] = PATH
import vexlora._slidepack
try:
    import _interpreters
    iid = _interpreters.create('legacy')
except ModuleNotFoundError:  # CPython 3.11 and 3.12
    import _xxsubinterpreters as _interpreters
    iid = _interpreters.create(isolated=False)
_interpreters.run_string(iid, '''
import sys
sys.path[:0] = PATH
try:
    import vexlora._slidepack
except ImportError as exc:
    print('ImportError:', exc)
''')
_interpreters.destroy(iid)
"""


def test_subinterpreter_import_refused():
    code = SUBINTERPRETER.replace('PATH', repr(sys.path))
    result = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        'ImportError: Interpreter change detected - this module can only be loaded into one '
        'interpreter per process.')


def test_missing_shared_entry_fails_import():
    # A _shared whose table lacks an entry must fail the import, naming it.
    code = textwrap.dedent(f'''
        import sys
        sys.path[:0] = {sys.path!r}
        import vexlora._shared as shared
        del shared._C_API['_enum_value']
        try:
            import vexlora._slidepack
        except ImportError as exc:
            print(type(exc).__name__, exc)
            print(any('init vexlora._slidepack' in line for line in
                      __import__('traceback').format_exception(exc)))
            print('vexlora._slidepack' in sys.modules)
    ''')
    result = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith('ImportError') and '_enum_value' in lines[0]
    assert lines[1:] == ['True', 'False']


def test_slidepack_names_and_order():
    names = [k for k in vars(_slidepack) if not k.startswith('__')]
    assert names[:5] == ['enum', 'numpy', '_log_warning', 'ZSTD1', 'Zstd1Error']
    assert names[5:9] == ['zstd1_version', 'zstd1_check', 'zstd1_encode', 'zstd1_decode']
    assert _slidepack.ZSTD1.__qualname__ == 'ZSTD1'
    assert _slidepack.ZSTD1.__doc__ == 'ZSTD1 codec constants.'
    assert _slidepack.Zstd1Error.__doc__ == 'ZSTD1 codec exceptions.'
    assert _slidepack.__doc__.startswith(
        'Carl Zeiss Image ZSTD1 and CHUNKED codecs for the vexlora package.\n\n')
    assert _slidepack.__doc__.endswith('  streams (ZSTD1) or empty data (CHUNKED).\n\n')
    assert _slidepack.__doc__.splitlines()[6].startswith('See https://')


@pytest.mark.parametrize('call, message', [
    (lambda: _slidepack.zstd1_encode(data=b''), 'at least 1 positional argument'),
    (lambda: _slidepack.zstd1_encode(b'', 1, 1), 'at most 2 positional arguments'),
    (lambda: _slidepack.zstd1_encode(b'', 1, level=2), 'given by name'),
    # CPython's own argument parser; before 3.13 it says "... is an invalid
    # keyword argument for ...".
    (lambda: _slidepack.zstd1_encode(b'', bogus=1),
     'unexpected keyword argument|is an invalid keyword argument'),
    (lambda: _slidepack.zstd1_decode(b'', 2), 'at most 1 positional argument'),
    (lambda: _slidepack.zstd1_check(), 'takes exactly one argument'),
    (lambda: _slidepack.zstd1_version(1), 'takes no arguments'),
    (lambda: _slidepack.zstd1_encode(b'', itemsize='2'), 'integer'),
])
def test_argument_errors_use_cpython_wording(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_package_docstring():
    assert 'vexlora._slidepack' in vexlora.__doc__
