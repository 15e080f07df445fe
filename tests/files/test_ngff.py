"""The NGFF validator of the tests (support.ngff): the schemas' own test
suites and examples, and stores it must refuse."""

import json

import numpy
import pytest

pytest.importorskip('jsonschema')
zarr = pytest.importorskip('zarr', minversion='3')

from support import ngff  # noqa: E402


def suite_cases():
    """(id, schema name, attributes, valid) of tests/*_suite.json and of
    examples/ (valid, with the schema their .config.json names)."""
    cases = []
    if not ngff.NGFF.is_dir():
        return cases
    for path in sorted((ngff.NGFF / 'tests').glob('*_suite.json')):
        suite = json.loads(path.read_text())
        schema = suite['schema']['id'].rsplit('/', 1)[1].removesuffix('.schema')
        for test in suite['tests']:
            cases.append((f'{schema}:{test["formerly"]}', schema, test['data'], test['valid']))
    for config in sorted((ngff.NGFF / 'examples').glob('*/.config.json')):
        schema = json.loads(config.read_text())['schema'].rsplit('/', 1)[1]
        for path in sorted(p for p in config.parent.glob('*.json') if p != config):
            text = ''.join(line for line in path.read_text().splitlines(True)
                           if not line.lstrip().startswith('//'))
            cases.append((f'example:{config.parent.name}/{path.name}',
                          schema.removesuffix('.schema'), json.loads(text)['attributes'], True))
    return cases


CASES = suite_cases()


@pytest.mark.skipif(not CASES, reason='no NGFF schemas beside the checkout')
@pytest.mark.parametrize('schema,attributes,valid', [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_schema_suites(schema, attributes, valid):
    # the checks beyond the schema catch what it lets through (a well path
    # of column before row): every invalid case fails
    if valid:
        ngff.check_attributes(attributes, schema)
        if isinstance(attributes.get('ome'), dict):  # the schema chosen by the keys too
            ngff.check_attributes(attributes, strict=schema.startswith('strict_'))
    else:
        with pytest.raises(AssertionError):
            ngff.check_attributes(attributes, schema)


def test_no_network():
    # a reference outside the local files is refused, not fetched
    from jsonschema import Draft202012Validator
    validator = Draft202012Validator({'$ref': 'https://example.org/x.schema'},
                                     registry=ngff._registry())
    with pytest.raises(Exception, match='Unresolvable: https://example.org/x.schema'):
        validator.validate({})


@pytest.fixture
def store(tmp_path):
    """A valid store: a bioformats2raw layout of two czyx images of two
    levels (data-free arrays: only metadata matters here)."""
    root = tmp_path / 's.ome.zarr'
    zarr.create_group(store=root, zarr_format=3,
                      attributes={'ome': {'version': '0.5', 'bioformats2raw.layout': 3}})
    for k in range(2):
        ome = {'version': '0.5', 'multiscales': [{
            'name': f'{k}', 'type': 'mean', 'metadata': {},
            'axes': [{'name': 'c', 'type': 'channel'}] + [
                {'name': a, 'type': 'space', 'unit': 'micrometer'} for a in 'zyx'],
            'datasets': [{'path': str(n), 'coordinateTransformations': [
                {'type': 'scale', 'scale': [1, 1, 2 ** n, 2 ** n]},
                {'type': 'translation', 'translation': [0, 0, 0, 0]}]} for n in range(2)]}]}
        zarr.create_group(store=root / str(k), zarr_format=3, attributes={'ome': ome})
        for n in range(2):
            zarr.create_array(store=root / str(k), name=str(n), shape=(2, 3, 32 >> n, 32 >> n),
                              dtype=numpy.uint8, dimension_names=list('czyx'))
    return root


def edit(path, change):
    meta = json.loads(path.read_text())
    change(meta)
    path.write_text(json.dumps(meta))


def multiscale(meta):
    return meta['attributes']['ome']['multiscales'][0]


# what is broken: where, how, a piece of the message
BROKEN = {
    'version 0.4': ('0', lambda m: m['attributes']['ome'].update(version='0.4'), 'not valid'),
    'zarr format 2': ('0/1', lambda m: m.update(zarr_format=2), 'zarr_format is 2'),
    'dimension names': ('0/0', lambda m: m.update(dimension_names=list('tzyx')),
                        'dimension_names'),
    'no dimension names': ('0/0', lambda m: m.pop('dimension_names'), 'dimension_names'),
    'dimensions': ('0/0', lambda m: m.update(shape=[2, 32, 32]), 'for 4 axes'),
    'level grows': ('1/1', lambda m: m.update(shape=[2, 3, 16, 64]), 'is larger than level 0'),
    'missing path': ('1', lambda m: multiscale(m)['datasets'][1].update(path='7'),
                     "no zarr.json at"),
    'path out': ('1', lambda m: multiscale(m)['datasets'][1].update(path='../../0/0'),
                 'leaves the store'),
    'scale length': ('0', lambda m: multiscale(m)['datasets'][0]['coordinateTransformations'][0]
                     .update(scale=[1, 1, 1]), 'scale has 3 values for 4 axes'),
    'translation first': ('0', lambda m: multiscale(m)['datasets'][0]
                          ['coordinateTransformations'].reverse(), 'must be one scale'),
    'axes order': ('0', lambda m: multiscale(m)['axes'].append(multiscale(m)['axes'].pop(0)),
                   'axes not in the order'),
    'axis names': ('0', lambda m: multiscale(m)['axes'][1].update(name='y', unit='nanometer'),
                   'names repeat'),
    'group for array': ('0/0', lambda m: m.update(node_type='group'), 'not a array'),
    'series gap': ('1', lambda m: m.update(attributes={}), None),
    'strict': ('0', lambda m: multiscale(m).pop('type'), 'strict_image.schema'),
}


@pytest.mark.parametrize('case', list(BROKEN))
def test_broken_stores(store, case):
    assert ngff.validate(store, strict=True) == 3
    where, change, message = BROKEN[case]
    edit(store / where / 'zarr.json', change)
    if case == 'series gap':  # group 1 is no image: 0 alone is fine, then 2 is a gap
        ngff.validate(store)
        (store / '1').rename(store / '2')
        edit(store / '2' / 'zarr.json', lambda m: m.update(
            attributes=json.loads((store / '0' / 'zarr.json').read_text())['attributes']))
        message = r'not numbered 0 to 1: \[0, 2\]'
    with pytest.raises(AssertionError, match=message) as error:
        ngff.validate(store, strict=True)
    if case != 'series gap':
        assert f"'{where.split('/')[0]}" in str(error.value)  # names the group


def test_stores_that_are_not(tmp_path, store):
    with pytest.raises(AssertionError, match='no zarr.json'):
        ngff.validate(tmp_path / 'nothing')
    edit(store / 'zarr.json', lambda m: m.update(attributes={}))
    with pytest.raises(AssertionError, match="attributes hold no 'ome'"):
        ngff.validate(store)


def test_plate_wells_and_labels(tmp_path):
    root = tmp_path / 'plate.zarr'
    plate = {'columns': [{'name': '1'}, {'name': '2'}], 'rows': [{'name': 'A'}],
             'wells': [{'path': 'A/2', 'rowIndex': 0, 'columnIndex': 1}]}
    zarr.create_group(store=root, zarr_format=3,
                      attributes={'ome': {'version': '0.5', 'plate': plate}})
    zarr.create_group(store=root / 'A' / '2', zarr_format=3, attributes={
        'ome': {'version': '0.5', 'well': {'images': [{'path': '0'}]}}})
    axes = [{'name': 'y', 'type': 'space'}, {'name': 'x', 'type': 'space'}]
    datasets = [{'path': '0', 'coordinateTransformations': [{'type': 'scale', 'scale': [1, 1]}]}]
    field = root / 'A' / '2' / '0'
    for group, extra in [(field, {}), (field / 'labels' / 'cells',
                                       {'image-label': {'colors': [{'label-value': 1}]}})]:
        zarr.create_group(store=group, zarr_format=3, attributes={'ome': {
            'version': '0.5', 'multiscales': [{'axes': axes, 'datasets': datasets}], **extra}})
        zarr.create_array(store=group, name='0', shape=(8, 8), dtype='uint16',
                          dimension_names=['y', 'x'])
    zarr.create_group(store=field / 'labels', zarr_format=3,
                      attributes={'ome': {'version': '0.5', 'labels': ['cells']}})
    assert ngff.validate(root) == 5
    edit(field / 'labels' / 'cells' / '0' / 'zarr.json', lambda m: m.update(data_type='float32'))
    with pytest.raises(AssertionError, match='label image of data_type'):
        ngff.validate(root)
    edit(field / 'labels' / 'cells' / '0' / 'zarr.json', lambda m: m.update(data_type='uint8'))
    edit(root / 'zarr.json', lambda m: m['attributes']['ome']['plate']['wells'][0].update(
        columnIndex=0))
    with pytest.raises(AssertionError, match="well path 'A/2' is not row/column 'A/1'"):
        ngff.validate(root)
