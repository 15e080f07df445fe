"""Installs the built package into the running (virtual) environment.

Usage: <venv>/bin/python3 tools/install.py CHECKOUT BUILD

`cmake --install` copies the modules and Python files into site-packages;
this script adds the distribution metadata that pip would write from
pyproject.toml (METADATA, entry_points.txt, RECORD) and the console scripts,
so that importlib.metadata, entry point groups and scripts see the package
exactly as after `pip install`. It needs no build backend (Debian 12 has no
scikit-build-core) and keeps the build incremental: a pip install would
build the package afresh each time. Files of the previous install that are
gone from this one are removed.
"""

import base64
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tomllib


def metadata_text(project):
    lines = [
        'Metadata-Version: 2.1',
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if 'description' in project:
        lines.append(f"Summary: {project['description']}")
    if 'requires-python' in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f'Requires-Dist: {dep}' for dep in project.get('dependencies', [])]
    for extra, deps in project.get('optional-dependencies', {}).items():
        lines.append(f'Provides-Extra: {extra}')
        lines += [f'Requires-Dist: {dep}; extra == "{extra}"' for dep in deps]
    return '\n'.join(lines) + '\n'


def entry_points(project):
    groups = dict(project.get('entry-points', {}))
    if project.get('scripts'):
        groups['console_scripts'] = project['scripts']
    if project.get('gui-scripts'):
        groups['gui_scripts'] = project['gui-scripts']
    return groups


def entry_points_text(groups):
    parts = []
    for group, entries in groups.items():
        parts.append(f'[{group}]\n' + ''.join(f'{k} = {v}\n' for k, v in entries.items()))
    return '\n'.join(parts)


def script_text(target):
    module, _, attr = target.partition(':')
    return (f'#!{sys.executable}\n'
            'import sys\n'
            f'from {module} import {attr.split(".")[0]}\n'
            f'sys.exit({attr}())\n')


def record_line(path, site):
    data = path.read_bytes()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()
    return f'{os.path.relpath(path, site)},sha256={digest},{len(data)}'


def previous_files(distinfo, site):
    record = distinfo / 'RECORD'
    if not record.exists():
        return set()
    return {os.path.normpath(os.path.join(site, line.split(',')[0]))
            for line in record.read_text().splitlines() if line}


def main():
    checkout, build = map(pathlib.Path, sys.argv[1:3])
    project = tomllib.loads((checkout / 'pyproject.toml').read_text())['project']
    site = pathlib.Path(sysconfig.get_path('platlib'))
    scripts = pathlib.Path(sysconfig.get_path('scripts'))
    name = project['name'].replace('-', '_')
    distinfo = site / f"{name}-{project['version']}.dist-info"
    old = set()
    for stale in site.glob(f'{name}-*.dist-info'):
        old |= previous_files(stale, site)
        shutil.rmtree(stale)

    subprocess.run(['cmake', '--install', str(build), '--prefix', str(site)],
                   check=True, stdout=subprocess.DEVNULL)
    manifest = (build / 'install_manifest.txt').read_text().split()
    files = [pathlib.Path(p) for p in manifest]

    groups = entry_points(project)
    for script, target in {**groups.get('console_scripts', {}),
                           **groups.get('gui_scripts', {})}.items():
        path = scripts / script
        path.write_text(script_text(target))
        path.chmod(0o755)
        files.append(path)

    distinfo.mkdir()
    contents = {
        'METADATA': metadata_text(project),
        'entry_points.txt': entry_points_text(groups),
        'INSTALLER': 'vexlora tools/install.py\n',
        'top_level.txt': f'{name}\n',
    }
    for filename, text in contents.items():
        (distinfo / filename).write_text(text)
        files.append(distinfo / filename)
    record = [record_line(p, site) for p in files]
    record.append(f"{os.path.relpath(distinfo / 'RECORD', site)},,")
    (distinfo / 'RECORD').write_text('\n'.join(record) + '\n')

    current = {os.path.normpath(p) for p in files} | {str(distinfo / 'RECORD')}
    for path in sorted(old - current):
        if os.path.isfile(path):
            os.remove(path)


if __name__ == '__main__':
    main()
