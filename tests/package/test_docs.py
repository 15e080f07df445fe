"""Every public function documents its parameters, result, errors and the
interpreter lock; the README's examples run."""
import inspect
import pathlib
import re
import subprocess
import sys
import os

import pytest

from support import build
import vexlora

ROOT = pathlib.Path(__file__).resolve().parents[2]


def public_functions():
    for name in vexlora.__all__:
        if name.startswith('_') or name in ('versions', 'imread', 'iminfo', 'imwrite'):
            continue
        try:
            obj = getattr(vexlora, name)
        except ImportError:  # a module the build left out
            continue
        if callable(obj) and not isinstance(obj, type) and obj.__name__ == name:
            yield name, obj


@pytest.mark.parametrize('name, func', list(public_functions()))
def test_function_docstring(name, func):
    doc = inspect.cleandoc(func.__doc__)  # Python functions' docstrings are indented
    parameters = [p for p in inspect.signature(func).parameters if not p.startswith('_')]
    for parameter in parameters:
        assert re.search(rf'^    {parameter}:$', doc, re.M), f'{name}: {parameter} undocumented'
    if name.endswith(('_encode', '_decode', '_info', '_check', '_version')):
        assert '\nReturns:\n' in doc, name
    if parameters:
        assert '\nRaises:\n' in doc, name
    if name.endswith(('_encode', '_decode')):
        assert 'interpreter lock is released' in doc, name


def readme_examples():
    text = (ROOT / 'README.md').read_text()
    return re.findall(r'^```python\n(.*?)^```$', text, re.S | re.M)


def test_readme_has_an_example_per_codec():
    code = '\n'.join(readme_examples())
    for codec in ('zstd1_', 'chunked_', 'ccittfax4_', 'pixarlog_', 'htj2k_',
                  'numcodecs.get_codec', 'vexlora.zarr'):
        assert codec in code, codec


@pytest.mark.parametrize('number', range(len(readme_examples())))
def test_readme_example_runs(number, tmp_path):
    code = readme_examples()[number]
    if 'ccittfax4_encode' in code:
        try:
            vexlora.ccittfax4_encode(__import__('numpy').zeros((1, 8), 'uint8'))
        except NotImplementedError:
            pytest.skip('this build has no CCITT encoders')
    if ('htj2k' in code or '.jph' in code) and build.left_out('_wavelet'):
        build.import_module('_wavelet')  # skips with the reason
    if 'zarr' in code:
        pytest.importorskip('zarr', minversion='3')
    if 'LocalCluster' in code or 'Client(' in code:
        pytest.skip('cluster examples are covered by the storage codec tests')
    if 'slide.czi' in code:
        (tmp_path / 'slide.czi').write_bytes(czi_slide())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, '-c', code], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr


def czi_slide():
    """A CZI file for the README's example: three scenes of 2 channels and 5
    Z planes, the first a mosaic of 512 x 512 tiles reaching (1512, 2512),
    the others with a pyramid layer of factor 2; a JPG thumbnail."""
    import io

    import numpy
    from PIL import Image

    from support import czi

    tile = numpy.arange(512 * 512, dtype='u2').reshape(512, 512)
    blocks = []
    for c in range(2):
        for z in range(5):
            for m, (x, y) in enumerate([(1000, 2000), (1000, 2500), (1500, 2500)]):
                blocks.append(dict(pixels=tile, x=x, y=y, m=m, dims={'S': 0, 'C': c, 'Z': z}))
            for s in (1, 2):
                blocks.append(dict(pixels=tile[:64, :64], x=5000 * s, y=0, m=0,
                                   dims={'S': s, 'C': c, 'Z': z}, compression=5))
                blocks.append(dict(pixels=tile[:32, :32], x=5000 * s, y=0, size=(64, 64),
                                   pyramid=1, dims={'S': s, 'C': c, 'Z': z}))
    thumbnail = io.BytesIO()
    Image.fromarray(tile[:64, :64].astype('u1')).save(thumbnail, format='JPEG')
    return czi.write(blocks, attachments=[('Thumbnail', 'JPG', thumbnail.getvalue())])
