"""The NGFF 0.5 JSON schemas (../shared/reference/ngff-0.5 beside the
checkout) as the judge of OME-Zarr stores on disk.

`validate(path)` walks a store: every node's zarr.json must be zarr format 3;
each group whose attributes hold 'ome' is checked against the schema of what
it holds (image for 'multiscales', label for 'image-label' too, bf2raw for
'bioformats2raw.layout', plate, well, ome for 'series'), with the schemas'
references resolved from the local files only, and then for what the
schemas cannot see but the format's text requires: the arrays a multiscales
names exist, have as many dimensions as it has axes and name them alike,
levels do not grow, axes come in type order, scale and translation fit the
axes; wells, series and labels point at groups that exist. A failure raises
AssertionError naming the group and what failed.

`check_attributes(attributes)` makes the checks of one group's attributes
that need no other node (the schema's and those of axes, transformations
and plate wells): the test suites of the schemas run through it.
"""

import functools
import json
import os
import pathlib

from support.build import ROOT

NGFF = ROOT.parent / 'shared' / 'reference' / 'ngff-0.5'
SCHEMAS = NGFF / 'schemas'
_BASE = 'https://ngff.openmicroscopy.org/0.5/schemas/'

# the schema of each key an 'ome' object may hold, plain and strict
_KINDS = {
    'multiscales': ('image', 'strict_image'),
    'image-label': ('label', 'strict_label'),
    'bioformats2raw.layout': ('bf2raw', 'bf2raw'),
    'plate': ('plate', 'strict_plate'),
    'well': ('well', 'strict_well'),
    'series': ('ome', 'ome'),
}
_INTEGERS = {'int8', 'int16', 'int32', 'int64', 'uint8', 'uint16', 'uint32', 'uint64'}


@functools.cache
def _registry():
    from referencing import Registry, Resource
    from referencing.jsonschema import DRAFT202012
    resources = []
    for path in sorted(SCHEMAS.glob('*.schema')):
        contents = json.loads(path.read_text())
        # the strict schemas name no draft: they are read as 2020-12
        resources.append((contents['$id'], Resource.from_contents(
            contents, default_specification=DRAFT202012)))

    def refuse(uri):  # nothing is fetched
        raise LookupError(f'{uri} is not among the local NGFF schemas')
    return Registry(retrieve=refuse).with_resources(resources)


@functools.cache
def validator(name):
    """A Draft 2020-12 validator of the schema `name` ('image',
    'strict_plate', ...), resolving references among the local files."""
    from jsonschema import Draft202012Validator
    schema = _registry().contents(_BASE + name + '.schema')
    return Draft202012Validator(schema, registry=_registry())


def schemas_for(ome, strict=False):
    """The names of the schemas a group's 'ome' object answers to."""
    return [_KINDS[key][strict] for key in _KINDS if key in ome]


def check_attributes(attributes, schema=None, *, strict=False, where='attributes'):
    """Checks a group's attributes against `schema` (a name; None: the
    schemas of the keys its 'ome' holds), then what the schemas leave
    out. Raises AssertionError naming `where`."""
    ome = attributes.get('ome') if isinstance(attributes, dict) else None
    if schema is None:
        _check(isinstance(ome, dict), where, "no 'ome' object in the attributes")
        names = schemas_for(ome, strict)
        _check(names or 'labels' in ome, where,
               f"'ome' holds none of {sorted(_KINDS) + ['labels']} (keys {sorted(ome)})")
    else:
        names = [schema]
    for name in names:
        errors = sorted(validator(name).iter_errors(attributes), key=lambda e: list(e.path))
        if errors:
            first = errors[0]
            at = '/'.join(str(p) for p in first.absolute_path) or '(top)'
            raise AssertionError(f'{where}: not valid against {name}.schema at {at}: '
                                 f'{first.message}' + (f' (and {len(errors) - 1} more)'
                                                       if len(errors) > 1 else ''))
    if not isinstance(ome, dict):
        return
    _check(ome.get('version') == '0.5', where, f"'ome' version is {ome.get('version')!r}, "
           "not '0.5'")
    for k, multiscale in enumerate(ome.get('multiscales', ())):
        _check_multiscale(multiscale, f'{where}: multiscales[{k}]')
    if 'plate' in ome:
        _check_plate(ome['plate'], f'{where}: plate')
    if 'well' in ome:
        paths = [image['path'] for image in ome['well']['images']]
        _check(len(set(paths)) == len(paths), where, f'well image paths repeat: {paths}')
    if 'labels' in ome:
        labels = ome['labels']
        _check(isinstance(labels, list) and all(isinstance(p, str) for p in labels), where,
               f"'labels' is not a list of paths: {labels!r}")


def _check(condition, where, message):
    if not condition:
        raise AssertionError(f'{where}: {message}')


def _check_multiscale(multiscale, where):
    axes = multiscale['axes']
    names = [axis['name'] for axis in axes]
    _check(len(set(names)) == len(names), where, f'axis names repeat: {names}')
    # time first, then one channel or custom axis, then 2 or 3 space axes
    ranks = [{'time': 0, 'space': 2}.get(axis.get('type'), 1) for axis in axes]
    _check(ranks == sorted(ranks), where, f'axes not in the order time, channel or custom, '
           f'space: {[axis.get("type") for axis in axes]}')
    _check(ranks.count(0) <= 1 and ranks.count(1) <= 1, where,
           f'more than one time or channel/custom axis: {[a.get("type") for a in axes]}')
    _check_transformations(multiscale.get('coordinateTransformations'), len(axes),
                           f'{where}: coordinateTransformations', optional=True)
    for k, dataset in enumerate(multiscale['datasets']):
        _check_transformations(dataset['coordinateTransformations'], len(axes),
                               f'{where}: datasets[{k}] ({dataset["path"]!r}) '
                               'coordinateTransformations')


def _check_transformations(transforms, naxes, where, optional=False):
    if transforms is None and optional:
        return
    kinds = [t.get('type') for t in transforms]
    _check(kinds in (['scale'], ['scale', 'translation']), where,
           f'must be one scale, optionally followed by one translation, not {kinds}')
    for t in transforms:
        values = t[t['type']]
        _check(len(values) == naxes, where,
               f'{t["type"]} has {len(values)} values for {naxes} axes')


def _check_plate(plate, where):
    rows = [row['name'] for row in plate['rows']]
    columns = [column['name'] for column in plate['columns']]
    _check(len(set(rows)) == len(rows) and len(set(columns)) == len(columns), where,
           f'row or column names repeat: {rows}, {columns}')
    for well in plate['wells']:
        r, c = well['rowIndex'], well['columnIndex']
        _check(r < len(rows) and c < len(columns), where,
               f'well {well["path"]!r}: rowIndex {r} or columnIndex {c} past the '
               f'{len(rows)} rows and {len(columns)} columns')
        expected = f'{rows[r]}/{columns[c]}'
        _check(well['path'] == expected, where, f'well path {well["path"]!r} is not row/column '
               f'{expected!r} of its rowIndex and columnIndex')
    ids = [a['id'] for a in plate.get('acquisitions', ())]
    _check(len(set(ids)) == len(ids), where, f'acquisition ids repeat: {ids}')


# --- stores on disk -----------------------------------------------------------------------


def _node(path, where, kind=None):
    """The zarr.json of the node at `path`, checked for zarr format 3 and,
    if given, its node_type `kind`."""
    meta = path / 'zarr.json'
    _check(meta.is_file(), where, f'no zarr.json at {path}')
    try:
        node = json.loads(meta.read_text())
    except ValueError as exc:
        raise AssertionError(f'{where}: {meta} is not JSON: {exc}') from None
    _check(node.get('zarr_format') == 3, where,
           f'zarr_format is {node.get("zarr_format")!r}, not 3')
    _check(node.get('node_type') in ('group', 'array'), where,
           f'node_type is {node.get("node_type")!r}')
    if kind is not None:
        _check(node['node_type'] == kind, where, f'{path.name!r} is a zarr {node["node_type"]}, '
               f'not a {kind}')
    return node


def _child(root, group, relative):
    """The directory of `relative` (a path in the store, with '/'), from
    the group at `group`, not leaving the store."""
    target = pathlib.Path(os.path.normpath(group / relative))
    inside = target == root or root in target.parents
    return target if inside else None


def validate(path, *, strict=False):
    """Checks the OME-Zarr store at `path` (see the module's text): the
    group at its root must hold 'ome'. `strict` uses the strict schemas
    (multiscales with name, type and metadata; labels with colours;
    plates with names). Returns the number of groups holding 'ome'."""
    root = pathlib.Path(path).resolve()
    nodes = {}
    for folder, dirs, files in os.walk(root):
        here = pathlib.Path(folder)
        if 'zarr.json' not in files:
            continue
        rel = here.relative_to(root).as_posix()
        node = _node(here, f'{root.name}: {rel!r}' if rel != '.' else f'{root.name}: the root')
        nodes[here] = node
        if node['node_type'] == 'array':
            dirs.clear()  # chunks and shards below
    _check(root in nodes, str(root), 'not a zarr store: no zarr.json')
    _check('ome' in nodes[root].get('attributes', {}), str(root),
           "the root group's attributes hold no 'ome'")
    found = 0
    for here, node in nodes.items():
        attributes = node.get('attributes') or {}
        if node['node_type'] != 'group' or 'ome' not in attributes:
            continue
        rel = here.relative_to(root).as_posix()
        where = f'{root.name}: group {rel!r}' if rel != '.' else f'{root.name}: root group'
        check_attributes(attributes, strict=strict, where=where)
        ome = attributes['ome']
        for k, multiscale in enumerate(ome.get('multiscales', ())):
            _check_levels(root, here, multiscale, ome, f'{where}: multiscales[{k}]')
        if 'bioformats2raw.layout' in ome and 'plate' not in ome:
            _check_series(root, here, nodes, where)
        if 'plate' in ome:
            for well in ome['plate']['wells']:
                _check_group(root, here, well['path'], 'well', f'{where}: plate well')
        if 'well' in ome:
            for image in ome['well']['images']:
                _check_group(root, here, image['path'], 'multiscales', f'{where}: well image')
        for label in ome.get('labels', ()):
            target = _check_group(root, here, label, 'multiscales', f'{where}: labels')
            parent = nodes.get(here.parent, {}).get('attributes', {}).get('ome', {})
            image = parent.get('multiscales')
            label_ms = nodes[target]['attributes']['ome']['multiscales']
            if image:
                _check(len(label_ms[0]['datasets']) == len(image[0]['datasets']), where,
                       f'label {label!r} has {len(label_ms[0]["datasets"])} levels, its '
                       f'image {len(image[0]["datasets"])}')
        found += 1
    return found


def _check_group(root, group, relative, key, where):
    target = _child(root, group, relative)
    _check(target is not None, where, f'{relative!r} leaves the store')
    node = _node(target, f'{where} {relative!r}', 'group')
    _check(key in (node.get('attributes') or {}).get('ome', {}), where,
           f"{relative!r} holds no 'ome' {key!r}")
    return target


def _check_levels(root, group, multiscale, ome, where):
    axes = multiscale['axes']
    names = [axis['name'] for axis in axes]
    label = 'image-label' in ome
    shapes = []
    for k, dataset in enumerate(multiscale['datasets']):
        at = f'{where}: datasets[{k}] {dataset["path"]!r}'
        target = _child(root, group, dataset['path'])
        _check(target is not None, at, 'the path leaves the store')
        node = _node(target, at, 'array')
        shape = node.get('shape')
        _check(isinstance(shape, list) and len(shape) == len(axes), at,
               f'the array has shape {shape} for {len(axes)} axes {names}')
        _check(node.get('dimension_names') == names, at,
               f'dimension_names {node.get("dimension_names")} are not the axes {names}')
        if label:
            _check(node.get('data_type') in _INTEGERS, at,
                   f'a label image of data_type {node.get("data_type")!r}, not an integer')
        shapes.append(shape)
    for k in range(1, len(shapes)):
        _check(all(a >= b for a, b in zip(shapes[k - 1], shapes[k])), where,
               f'level {k} of shape {shapes[k]} is larger than level {k - 1} {shapes[k - 1]}'
               ' along some axis')


def _check_series(root, group, nodes, where):
    """The images of a bioformats2raw layout: those 'series' names in OME/,
    else groups 0, 1, ... numbered without a gap."""
    ome_group = nodes.get(group / 'OME', {}).get('attributes', {}).get('ome', {})
    if 'series' in ome_group:
        for name in ome_group['series']:
            _check_group(root, group, name, 'multiscales', f'{where}: OME series')
        return
    numbered = sorted(int(p.name) for p in nodes if p.parent == group and p.name.isdigit()
                      and 'multiscales' in nodes[p].get('attributes', {}).get('ome', {}))
    _check(numbered, where, 'a bioformats2raw layout without images in groups 0, 1, ...')
    _check(numbered == list(range(len(numbered))), where,
           f'image groups are not numbered 0 to {len(numbered) - 1}: {numbered}')
