import os

import pytest

import vexlora
from support.build import c_compiler


def pytest_report_header(config):
    mode = 'sanitizers' if os.environ.get('VEXLORA_SANITIZE') else 'release build'
    return f'vexlora from {os.path.dirname(vexlora.__file__)} ({mode})'


@pytest.fixture(scope='session')
def compile_c():
    """Compiles C helpers with warnings as errors (see support.build.CCompiler);
    their files are removed when the test run ends."""
    return c_compiler()


@pytest.fixture
def peak_memory_growth():
    """A function that calls func() and returns by how many bytes the
    process's resident set peaked above its level before the call."""
    def status(key):
        with open('/proc/self/status') as f:
            for line in f:
                if line.startswith(key + ':'):
                    return int(line.split()[1]) * 1024
        raise KeyError(key)

    def measure(func):
        with open('/proc/self/clear_refs', 'w') as f:  # resets VmHWM to VmRSS
            f.write('5')
        before = status('VmRSS')
        func()
        return status('VmHWM') - before
    return measure
