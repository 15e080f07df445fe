"""Image codecs for TIFF, CZI and JPEG 2000 pixel data.

The codecs live in extension modules: vexlora._slidepack (ZSTD1 and CHUNKED),
vexlora._faxbits (CCITT fax), vexlora._filmcurve (PixarLog) and
vexlora._wavelet (HTJ2K). Their public names are available here as well,
for example ``vexlora.htj2k_encode``; each module is imported the first time
one of its names is used, so that using one codec does not load the
libraries of the others (OpenJPH in particular).

Every encode and decode function releases the interpreter lock while it
works: calls from several threads run in parallel.

numcodecs and zarr codecs are in vexlora.numcodecs and vexlora.zarr.
"""

from __future__ import annotations

import importlib

# Public names by module. A lookup table rather than an import of each
# module, so that `import vexlora` loads no codec library; a test keeps it
# equal to the names the modules actually define.
_MODULE_NAMES: dict[str, tuple[str, ...]] = {
    '_slidepack': (
        'ZSTD1', 'Zstd1Error', 'zstd1_version', 'zstd1_check', 'zstd1_encode', 'zstd1_decode',
        'CHUNKED', 'ChunkedError', 'chunked_version', 'chunked_check', 'chunked_encode',
        'chunked_decode',
    ),
    '_faxbits': (
        'CCITT', 'CCITTRLE', 'CCITTFAX3', 'CCITTFAX4',
        'CcittError', 'CcittrleError', 'Ccittfax3Error', 'Ccittfax4Error',
        'ccitt_version', 'ccittrle_version', 'ccittfax3_version', 'ccittfax4_version',
        'ccitt_check', 'ccittrle_check', 'ccittfax3_check', 'ccittfax4_check',
        'ccittrle_encode', 'ccittfax3_encode', 'ccittfax4_encode',
        'ccittrle_decode', 'ccittfax3_decode', 'ccittfax4_decode', 'ccittfax_decode',
    ),
    '_filmcurve': (
        'Z_BEST_COMPRESSION', 'Z_DEFAULT_COMPRESSION', 'PIXARLOG', 'PixarlogError',
        'pixarlog_version', 'pixarlog_check', 'pixarlog_encode', 'pixarlog_decode',
    ),
    '_wavelet': (
        'HTJ2K', 'Htj2kError', 'htj2k_init', 'htj2k_version', 'htj2k_check', 'htj2k_encode',
        'htj2k_decode', 'htj2k_info',
    ),
    # the file layer, a Python package
    'io': ('imread', 'iminfo', 'imwrite', 'CziReader', 'to_ome_zarr'),
}

_NAME_MODULE: dict[str, str] = {
    name: module for module, names in _MODULE_NAMES.items() for name in names
}

__all__ = sorted(['__version__', 'versions', *_NAME_MODULE])


def __getattr__(name: str) -> object:
    if name == '__version__':
        value: object = _package_version()
    else:
        module_name = _NAME_MODULE.get(name)
        if module_name is None:
            raise AttributeError(f'module {__name__!r} has no attribute {name!r}')
        module = _import(module_name, name)
        try:
            value = getattr(module, name)
        except AttributeError:
            raise AttributeError(
                f'module {__name__!r} has no attribute {name!r} '
                f'(not defined by {module.__name__} of this build)') from None
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return list(__all__)


def _import(module_name: str, name: str):
    try:
        return importlib.import_module(f'{__name__}.{module_name}')
    except ImportError as exc:
        # Only this module's names fail; the reason (a missing library, say)
        # is the cause, shown in the traceback.
        raise ImportError(
            f'cannot use vexlora.{name}: vexlora.{module_name} failed to import: {exc}',
            name=f'{__name__}.{module_name}') from exc


def _package_version() -> str:
    from importlib import metadata

    try:
        return metadata.version(__name__)
    except metadata.PackageNotFoundError:
        pass
    # Not installed (a source checkout, or a build folder inside one, on
    # sys.path): the project file of the checkout names the version.
    import pathlib
    import tomllib

    for folder in pathlib.Path(__file__).resolve().parents[1:4]:
        try:
            with (folder / 'pyproject.toml').open('rb') as f:
                project = tomllib.load(f).get('project', {})
        except (OSError, ValueError):
            continue
        if project.get('name') == __name__ and 'version' in project:
            return str(project['version'])
    return '0+unknown'


def versions() -> dict[str, str]:
    """Return the versions of vexlora and of every library it uses.

    Keys are 'vexlora', 'numpy' and, for each codec module that imports,
    the libraries linked into it: 'libzstd' and 'liblz4' (ZSTD1, CHUNKED),
    'ccitt' (fax), 'pixarlog', 'zlib' and 'libdeflate' when linked
    (PixarLog), and 'openjph' (HTJ2K). Library versions are those of the
    libraries loaded at run time where the library can tell (libzstd,
    liblz4, zlib), else those the module was built against (libdeflate,
    which has no run-time query). A module that
    fails to import is listed under its own name with the reason, for
    example {'vexlora._wavelet': 'unavailable: ...'}.
    """
    import numpy

    result = {'vexlora': _package_version(), 'numpy': numpy.__version__}
    for module_name, probe in [('_slidepack', _slidepack_versions),
                               ('_faxbits', _faxbits_versions),
                               ('_filmcurve', _filmcurve_versions),
                               ('_wavelet', _wavelet_versions)]:
        try:
            module = importlib.import_module(f'{__name__}.{module_name}')
        except ImportError as exc:
            result[f'{__name__}.{module_name}'] = f'unavailable: {exc}'
            continue
        result.update(probe(module))
    return result


def _c_string(module, symbol: str) -> str | None:
    """Return what the C function `symbol` without arguments returns, looked
    up in the shared object of `module` and the libraries it links."""
    import ctypes

    try:
        function = getattr(ctypes.CDLL(module.__file__), symbol)
    except (OSError, AttributeError, TypeError):
        return None
    function.restype = ctypes.c_char_p
    function.argtypes = []
    value = function()
    return value.decode() if value else None


def _after_name(text: str) -> str:
    # 'zstd 1.5.7' -> '1.5.7'
    return text.split(' ', 1)[-1]


def _slidepack_versions(module) -> dict[str, str]:
    zstd = _c_string(module, 'ZSTD_versionString') or _after_name(module.zstd1_version())
    lz4 = _c_string(module, 'LZ4_versionString') or 'unknown'
    return {'libzstd': zstd, 'liblz4': lz4, 'chunked': _after_name(module.chunked_version())}


def _faxbits_versions(module) -> dict[str, str]:
    return {'ccitt': _after_name(module.ccitt_version())}


def _filmcurve_versions(module) -> dict[str, str]:
    result = {'pixarlog': _after_name(module.pixarlog_version())}
    zlib_version = _c_string(module, 'zlibVersion')
    if zlib_version is None:
        import zlib

        zlib_version = zlib.ZLIB_RUNTIME_VERSION
    result['zlib'] = zlib_version
    # libdeflate has no run-time version query; the module records the
    # version of the header it was built with.
    libdeflate = getattr(module, '_libdeflate_version', None)
    if libdeflate is not None:
        result['libdeflate'] = libdeflate
    return result


def _wavelet_versions(module) -> dict[str, str]:
    return {'openjph': _after_name(module.htj2k_version())}

