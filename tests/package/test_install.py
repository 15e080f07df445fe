"""The package as installed by ./run build: files, metadata and entry points."""
import importlib.machinery
import importlib.metadata
import importlib.util
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tomllib

import pytest

from support import build
import vexlora

PROJECT = tomllib.loads((build.ROOT / 'pyproject.toml').read_text())['project']
SITE = pathlib.Path(sysconfig.get_path('platlib'))
PACKAGE = pathlib.Path(vexlora.__file__).parent


@pytest.mark.parametrize('cwd', ['/', build.ROOT], ids=['elsewhere', 'checkout'])
def test_tests_see_the_installed_package(cwd):
    """In the checkout too, whose vexlora/ (the sources) `python3 -c` would
    find first but for PYTHONSAFEPATH (set by ./run)."""
    assert PACKAGE == SITE / 'vexlora'
    code = 'import vexlora; print(vexlora.__file__)'
    result = subprocess.run([sys.executable, '-c', code], cwd=cwd, capture_output=True,
                            text=True, check=True)
    assert pathlib.Path(result.stdout.strip()).parent == PACKAGE


def test_source_tree_holds_no_modules():
    """Builds write their modules into the build folder only."""
    found = [p for suffix in importlib.machinery.EXTENSION_SUFFIXES
             for p in (build.ROOT / 'vexlora').rglob('*' + suffix)]
    assert not found, f'build products in the source tree (left by an older build?): {found}'


def test_python_files_installed():
    """New .py, .pyi and py.typed files of the source tree are installed too."""
    source = build.ROOT / 'vexlora'
    files = [p for pattern in ('*.py', '*.pyi', 'py.typed') for p in source.rglob(pattern)]
    assert files
    for path in files:
        installed = PACKAGE / path.relative_to(source)
        assert installed.read_bytes() == path.read_bytes(), installed


@pytest.mark.parametrize('name', build.MODULES)
def test_extension_module_installed(name):
    spec = importlib.util.find_spec(f'vexlora.{name}')
    assert spec is not None and pathlib.Path(spec.origin).parent == PACKAGE


def test_metadata():
    dist = importlib.metadata.distribution('vexlora')
    assert dist.version == PROJECT['version']
    assert dist.metadata['Requires-Python'] == PROJECT['requires-python']
    assert dist.requires == PROJECT['dependencies']
    assert dist.read_text('RECORD')


def test_entry_points():
    expected = {(group, name, value) for group, entries in PROJECT['entry-points'].items()
                for name, value in entries.items()}
    expected |= {('console_scripts', name, value)
                 for name, value in PROJECT.get('scripts', {}).items()}
    assert expected
    found = {(e.group, e.name, e.value) for e in importlib.metadata.distribution(
        'vexlora').entry_points}
    assert found == expected
    for name in PROJECT.get('scripts', {}):
        script = shutil.which(name)
        assert script and pathlib.Path(script).parent == pathlib.Path(
            sysconfig.get_path('scripts'))
