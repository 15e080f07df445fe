"""The package's top level: lazy re-exports, __all__, versions."""
import importlib
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import types

import pytest

from support import build
import vexlora

CODEC_MODULES = ['_slidepack', '_faxbits', '_filmcurve', '_wavelet']


def module_public_names(module):
    return [k for k, v in vars(module).items()
            if not k.startswith('_') and not isinstance(v, types.ModuleType)]


def run_python(code, **env):
    """Run `code` in a fresh interpreter with the test's sys.path."""
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **env)
    proc = subprocess.run([sys.executable, '-c', textwrap.dedent(code)], env=environ,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize('name', CODEC_MODULES)
def test_reexports_every_public_name(name):
    module = build.import_module(name)
    names = module_public_names(module)
    assert names
    for public in names:
        assert public in vexlora.__all__
        assert getattr(vexlora, public) is getattr(module, public)


def test_all_and_dir_list_exactly_the_public_names():
    expected = {'__version__', 'versions', 'imread', 'iminfo', 'imwrite', 'CziReader',
                'to_ome_zarr'}
    built = [name for name in CODEC_MODULES if not build.left_out(name)]
    for name in built:
        expected.update(module_public_names(importlib.import_module(f'vexlora.{name}')))
    if len(built) < len(CODEC_MODULES):
        # The names of a module the build left out stay listed (they raise
        # its ImportError when used), but cannot be collected from it.
        assert expected <= set(vexlora.__all__)
        return
    assert set(vexlora.__all__) == expected
    assert len(vexlora.__all__) == len(expected)
    assert sorted(dir(vexlora)) == sorted(expected)


def test_aliases_are_the_same_objects():
    assert vexlora.ccittfax4_decode is vexlora.ccittfax4_decode
    assert vexlora.CCITTFAX4 is vexlora.CCITT
    assert vexlora.Ccittfax3Error is vexlora.CcittError
    assert vexlora.ccittrle_version is vexlora.ccitt_version


def test_unknown_name():
    with pytest.raises(AttributeError, match="has no attribute 'nonesuch'"):
        vexlora.nonesuch
    assert not hasattr(vexlora, 'zstd1_nonesuch')


def test_import_loads_only_what_is_used():
    out = run_python("""
        import sys, json
        import vexlora
        first = sorted(m for m in sys.modules if m.startswith('vexlora'))
        vexlora.zstd1_encode
        from vexlora import pixarlog_decode
        second = sorted(m for m in sys.modules if m.startswith('vexlora'))
        print(json.dumps([first, second]))
    """)
    first, second = json.loads(out)
    assert first == ['vexlora']
    assert 'vexlora._wavelet' not in second and 'vexlora._faxbits' not in second
    assert {'vexlora._slidepack', 'vexlora._filmcurve'} <= set(second)


def test_a_module_that_fails_to_import_fails_only_its_names(tmp_path):
    # A shadowing vexlora/_wavelet.py that raises like a missing library.
    package = tmp_path / 'vexlora'
    package.mkdir()
    (package / '_wavelet.py').write_text(
        "raise ImportError('libopenjph.so.0.32: cannot open shared object file')\n")
    out = run_python(f"""
        import vexlora
        vexlora.__path__.insert(0, {str(package)!r})
        assert vexlora.zstd1_decode(vexlora.zstd1_encode(b'abc')) == b'abc'
        try:
            from vexlora import htj2k_encode
        except ImportError as exc:
            print(exc)
            print(repr(exc.__cause__))
        else:
            raise SystemExit('no ImportError')
        versions = vexlora.versions()
        print(versions['vexlora._wavelet'])
        assert 'openjph' not in versions and 'libzstd' in versions
    """)
    lines = out.splitlines()
    assert lines[0].startswith('cannot use vexlora.htj2k_encode: vexlora._wavelet failed')
    assert 'libopenjph.so.0.32' in lines[0] and 'libopenjph.so.0.32' in lines[1]
    assert lines[2].startswith('unavailable: ') and 'libopenjph' in lines[2]


def test_version():
    assert isinstance(vexlora.__version__, str)
    from importlib import metadata

    try:
        assert vexlora.__version__ == metadata.version('vexlora')
    except metadata.PackageNotFoundError:
        import tomllib

        with open(os.path.join(os.path.dirname(__file__), '..', '..', 'pyproject.toml'), 'rb') as f:
            assert vexlora.__version__ == tomllib.load(f)['project']['version']


def test_versions():
    import ctypes
    import zlib

    from vexlora import _slidepack

    versions = vexlora.versions()
    assert versions['vexlora'] == vexlora.__version__
    keys = ['numpy', 'libzstd', 'liblz4', 'zlib', 'libdeflate', 'ccitt', 'pixarlog', 'chunked']
    if not build.left_out('_wavelet'):
        from vexlora import _wavelet
        keys.append('openjph')
        assert _wavelet.htj2k_version() == 'openjph ' + versions['openjph']
    for key in keys:
        assert versions[key][0].isdigit(), (key, versions[key])
    assert _slidepack.zstd1_version() == 'zstd ' + versions['libzstd']
    assert versions['zlib'] == zlib.ZLIB_RUNTIME_VERSION
    lz4 = ctypes.CDLL('liblz4.so.1')
    lz4.LZ4_versionString.restype = ctypes.c_char_p
    assert versions['liblz4'] == lz4.LZ4_versionString().decode()
    # libdeflate: the version of the header the module was built with
    header = pathlib.Path('/usr/include/libdeflate.h').read_text()
    built = re.search(r'#define LIBDEFLATE_VERSION_STRING\s+"([^"]+)"', header).group(1)
    assert versions['libdeflate'] == built
    json.dumps(versions)
