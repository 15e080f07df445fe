"""The ccitt library's unit program (ccitt_unit.c beside this file), built
with the library's sources."""

import os
import subprocess

from support.build import ROOT

HERE = os.path.dirname(os.path.abspath(__file__))


def test_unit_program(compile_c):
    """Code tables, bit reader and run reading, checked from C."""
    src = os.path.join(ROOT, 'vexlora', 'ccitt')
    sources = [os.path.join(src, f) for f in sorted(os.listdir(src)) if f.endswith('.c')]
    exe = compile_c.build(
        'ccitt_unit', [os.path.join(HERE, 'ccitt_unit.c'), *sources], shared=False,
        include=[src], flags=['-std=c11', '-O1', '-fsanitize=address,undefined',
                              '-fno-sanitize-recover=undefined'])
    env = {k: v for k, v in os.environ.items() if k != 'LD_PRELOAD'}
    result = subprocess.run([exe], capture_output=True, text=True, env=env)
    assert result.stdout == 'ok\n', result.stdout + result.stderr
    assert result.returncode == 0
