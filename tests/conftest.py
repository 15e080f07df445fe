import os

import vexlora


def pytest_report_header(config):
    mode = 'sanitizers' if os.environ.get('VEXLORA_SANITIZE') else 'release build'
    return f'vexlora from {os.path.dirname(vexlora.__file__)} ({mode})'
