"""Environments for subprocesses in which vexlora's entry points resolve."""
import importlib.metadata
import os
import subprocess
import sys
import textwrap
import tomllib

from .build import ROOT

GROUPS = ('numcodecs.codecs', 'zarr.codecs')


def installed():
    """Whether the vexlora on sys.path comes with its entry points."""
    eps = importlib.metadata.entry_points()
    return all(eps.select(group=group, name='vexlora_htj2k') for group in GROUPS)


def declared_entry_points():
    with open(ROOT / 'pyproject.toml', 'rb') as f:
        project = tomllib.load(f)['project']
    return {group: project.get('entry-points', {}).get(group, {}) for group in GROUPS}


def make_env(tmp_path):
    """Return environment variables for a subprocess that finds vexlora's
    entry points: those of the installed package, or else a dist-info made
    from pyproject.toml beside a source checkout, as an install makes it.
    None when pyproject.toml declares none."""
    paths = [p for p in sys.path if p]
    if not installed():
        declared = declared_entry_points()
        if not all(declared.values()):
            return None
        version = tomllib.loads((ROOT / 'pyproject.toml').read_text())['project']['version']
        info = tmp_path / f'vexlora-{version}.dist-info'
        info.mkdir(parents=True, exist_ok=True)
        (info / 'METADATA').write_text(
            f'Metadata-Version: 2.1\nName: vexlora\nVersion: {version}\n')
        lines = []
        for group, entries in declared.items():
            lines.append(f'[{group}]')
            lines += [f'{name} = {target}' for name, target in entries.items()]
            lines.append('')
        (info / 'entry_points.txt').write_text('\n'.join(lines))
        paths.append(str(tmp_path))
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths))


def run(code, env, timeout=300):
    """Run `code` with `env` in a fresh interpreter; return its stdout."""
    proc = subprocess.run([sys.executable, '-c', textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout
