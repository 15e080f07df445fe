import os

import pytest

import vexlora
from buildtools import c_compiler


def pytest_report_header(config):
    mode = 'sanitizers' if os.environ.get('VEXLORA_SANITIZE') else 'release build'
    return f'vexlora from {os.path.dirname(vexlora.__file__)} ({mode})'


@pytest.fixture(scope='session')
def compile_c():
    """Compiles C helpers with warnings as errors (see buildtools.CCompiler);
    their files are removed when the test run ends."""
    return c_compiler()
