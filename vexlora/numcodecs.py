"""numcodecs codecs for the vexlora codecs.

=============  ==================  =========================================
Class          codec id            decoding needs beyond the bytes
=============  ==================  =========================================
``Zstd1``      ``vexlora_zstd1``   ``itemsize`` for hi/lo packed data
``Chunked``    ``vexlora_chunked`` nothing
``Ccitt``      ``vexlora_ccitt``   ``shape`` (height, width); ``scheme``
``Pixarlog``   ``vexlora_pixarlog`` ``shape`` and ``dtype``
``Htj2k``      ``vexlora_htj2k``   nothing (``shape``/``dtype`` optional)
=============  ==================  =========================================

The codecs are registered through the ``numcodecs.codecs`` entry point
group, so ``numcodecs.get_codec({'id': 'vexlora_htj2k'})`` works without
importing vexlora first, and zarr (format 2) stores written with them open
anywhere vexlora is installed.

Configuration keys are the constructor parameters; ``shape`` is a list and
``dtype`` a NumPy dtype string in the configuration, for example
``{'id': 'vexlora_pixarlog', 'shape': [512, 512, 3], 'dtype': 'uint16'}``.
Image codecs take the shape of an N-dimensional chunk as an image after
dropping leading dimensions of length 1: ``(1, 1, 1024, 1024)`` is a
1024 x 1024 image; a 3-dimensional image is (height, width, samples).

All codec work releases the interpreter lock, so the codecs scale with
threads (zarr's and dask's thread pools).
"""

from __future__ import annotations

import sys
from collections.abc import Sequence
from typing import Any

import numpy
from numcodecs.abc import Codec  # type: ignore[import-untyped]
from numcodecs.compat import (  # type: ignore[import-untyped]
    ensure_contiguous_ndarray,
    ndarray_copy,
)
from numcodecs.registry import register_codec  # type: ignore[import-untyped]

__all__ = ['Zstd1', 'Chunked', 'Ccitt', 'Pixarlog', 'Htj2k']


def _bytes_view(buf: Any) -> numpy.ndarray:
    """Return the bytes of a contiguous buffer-like object as a flat uint8
    array, without copying."""
    return ensure_contiguous_ndarray(buf).reshape(-1).view(numpy.uint8)


def _image_shape(shape: Sequence[int], what: str = 'image') -> tuple[int, ...]:
    """Drop leading dimensions of length 1 until at most 3 remain."""
    shape = tuple(int(n) for n in shape)
    while len(shape) > 2 and shape[0] == 1:
        shape = shape[1:]
    if len(shape) not in (2, 3):
        raise ValueError(
            f'{what} shape {shape} is not (height, width) or (height, width, samples)')
    return shape


def _as_image(buf: Any, shape: list[int] | None, dtype: str | None) -> numpy.ndarray:
    """View `buf` as the image to encode: `shape` and `dtype` from the
    configuration when given, else the array's own."""
    if isinstance(buf, numpy.ndarray):
        buf = numpy.ascontiguousarray(buf)
    if shape is not None or not isinstance(buf, numpy.ndarray):
        data = ensure_contiguous_ndarray(buf)
        if dtype is not None:
            data = data.reshape(-1).view(numpy.uint8).view(dtype)
        if shape is not None:
            data = data.reshape(_image_shape(shape))
        return data
    data = buf
    if dtype is not None and data.dtype != numpy.dtype(dtype):
        with numpy.errstate(invalid='ignore'):  # NaN and the like are refused below
            cast = data.astype(dtype)
        # a value the configured dtype cannot hold is refused, not truncated
        if (not numpy.can_cast(data.dtype, cast.dtype, 'safe')
                and not numpy.array_equal(cast, data, equal_nan=data.dtype.kind in 'fc')):
            raise ValueError(f'the {data.dtype} data holds values that dtype='
                             f'{str(cast.dtype)!r} cannot hold')
        data = cast
    return data.reshape(_image_shape(data.shape))


def _into(decoded: Any, out: Any) -> Any:
    """Return `decoded`, copied into `out` when one is given (numcodecs'
    convention: `out` must have exactly the size of the decoded data)."""
    if out is None:
        return decoded
    return ndarray_copy(decoded, out)


def _keywords(**kwargs: Any) -> dict[str, Any]:
    """Leave out options that are None, so that functions without a
    parameter (of an older build) still work at their defaults."""
    return {k: v for k, v in kwargs.items() if v is not None}


# Configurations come from stores that anyone may write, so every value is
# checked for its type and range when a codec is made, before it reaches a
# decoder: a string "false" is not a truth value, 64.7 is not a row count.
# The errors name the codec and the key:
# "vexlora_ccitt: shape=[-1, 64]: every dimension must be a positive integer".

# CCITT rows are at most this many pixels wide, as the TIFF reader's limit
# (vexlora.io): a config's width is read before any data.
_MAX_FAX_WIDTH = 1 << 16
# The Zstandard levels libzstd knows (ZSTD_minCLevel() to ZSTD_maxCLevel()).
_ZSTD_LEVELS = (-(1 << 17), 22)
# Item sizes beyond this are not sample sizes.
_MAX_ITEMSIZE = 1 << 16
# JPEG 2000's progression orders, in the order of their codestream values.
_PROG_ORDERS = ('LRCP', 'RLCP', 'RPCL', 'PCRL', 'CPRL')
_PROFILES = ('IMF', 'BROADCAST')
# Samples a byte of PixarLog data may give: deflate's largest expansion.
_PIXARLOG_EXPANSION = 1032


def _invalid(codec: str, key: str, value: Any, reason: str) -> ValueError:
    return ValueError(f'{codec}: {key}={value!r}: {reason}')


def _is_int(value: Any) -> bool:
    return isinstance(value, int | numpy.integer) and not isinstance(value, bool | numpy.bool_)


def _check_int(codec: str, key: str, value: Any, lo: int, hi: int | None = None,
               optional: bool = True) -> int | None:
    """`value` as an int from `lo` to `hi`, or None when `optional`."""
    if value is None and optional:
        return None
    if not _is_int(value):
        raise _invalid(codec, key, value, 'not an integer')
    if value < lo or (hi is not None and value > hi):
        reason = f'not in {lo} to {hi}' if hi is not None else f'< {lo}'
        raise _invalid(codec, key, value, reason)
    return int(value)


def _check_bool(codec: str, key: str, value: Any, optional: bool = False) -> bool | None:
    """`value` as a bool: True, False, or the 0 and 1 that earlier versions
    stored as they were given; never a string or another number."""
    if value is None and optional:
        return None
    if isinstance(value, bool | numpy.bool_):
        return bool(value)
    if _is_int(value) and value in (0, 1):
        return bool(value)
    raise _invalid(codec, key, value, 'not a bool')


def _check_pair(codec: str, key: str, value: Any, hi: int) -> list[int] | None:
    """A (width, height) option: two integers from 1 to `hi`."""
    if value is None:
        return None
    if (isinstance(value, str | bytes) or not isinstance(value, Sequence | numpy.ndarray)
            or len(value) != 2 or not all(_is_int(n) and 1 <= n <= hi for n in value)):
        raise _invalid(codec, key, _plain(value), f'not two integers from 1 to {hi}')
    return [int(n) for n in value]


def _plain(value: Any) -> Any:
    # Tuples show as lists in messages, as in the stored configuration.
    return list(value) if isinstance(value, tuple) else value


def _check_shape(codec: str, value: Any, lowest: tuple[int, ...] = ()) -> list[int] | None:
    """A shape: integers of at least 1 (or those of `lowest`, by position)."""
    if value is None:
        return None
    if (isinstance(value, str | bytes) or not isinstance(value, Sequence | numpy.ndarray)
            or len(value) == 0):
        raise _invalid(codec, 'shape', _plain(value), 'not a sequence of dimensions')
    for i, n in enumerate(value):
        least = lowest[i] if i < len(lowest) else 1
        if not _is_int(n) or n < least:
            what = 'a positive integer' if least == 1 else f'an integer of at least {least}'
            raise _invalid(codec, 'shape', _plain(value), f'every dimension must be {what}')
    return [int(n) for n in value]


def _check_dtype(codec: str, dtype: Any, allowed: Any) -> str | None:
    """A NumPy dtype string for a dtype `allowed(dtype)` accepts."""
    if dtype is None:
        return None
    try:
        parsed = numpy.dtype(dtype)
    except (TypeError, ValueError):
        raise _invalid(codec, 'dtype', dtype, 'not a NumPy dtype') from None
    if not allowed(parsed):
        raise _invalid(codec, 'dtype', dtype, f'{codec} cannot code {parsed}')
    return parsed.str


def _htj2k_dtype(dtype: numpy.dtype) -> bool:
    return (dtype.kind in 'iu' and dtype.itemsize <= 4) or dtype.newbyteorder('=') == numpy.float32


def _pixarlog_dtype(dtype: numpy.dtype) -> bool:
    return dtype.newbyteorder('=') in (numpy.uint8, numpy.uint16, numpy.float32)


def _check_numthreads(codec: str, value: Any) -> int | None:
    # Counts above the processors are capped where they are used; beyond
    # Py_ssize_t they are no counts at all.
    return _check_int(codec, 'numthreads', value, 0, sys.maxsize)


def _check_choice(codec: str, key: str, value: Any, names: tuple[str, ...]) -> str | None:
    if value is None:
        return None
    if isinstance(value, str) and value.upper() in names:
        return value
    raise _invalid(codec, key, value, f'not one of {", ".join(names)}')


def _check_prog_order(value: Any) -> str | None:
    # Its codestream value (0 LRCP to 4 CPRL) names a progression order too.
    if _is_int(value) and 0 <= value < len(_PROG_ORDERS):
        return _PROG_ORDERS[value]
    return _check_choice('vexlora_htj2k', 'prog_order', value, _PROG_ORDERS)


def _check_level_number(codec: str, value: Any, hi: float) -> float | int | None:
    if value is None:
        return None
    if not (_is_int(value) or isinstance(value, float | numpy.floating)):
        raise _invalid(codec, 'level', value, 'not a number')
    if not 0 <= value <= hi:  # NaN fails this too
        raise _invalid(codec, 'level', value, f'not in 0 to {hi:g}')
    return value if _is_int(value) else float(value)


def _check_byteorder(codec: str, value: Any) -> str | None:
    if value is None or (isinstance(value, str) and value in ('=', '<', '>')):
        return value
    raise _invalid(codec, 'byteorder', value, "not one of None, '=', '<', '>'")


def _check_tilepart(codec: str, value: Any) -> int | None:
    # HTJ2K.TILEPART flags: 1 at resolutions, 2 at components.
    return _check_int(codec, 'tilepart', value, 0, 3)


def _check_block_size(codec: str, value: Any) -> list[int] | None:
    # JPEG 2000 code-blocks: powers of two from 4 to 1024, of at most 4096
    # samples.
    pair = _check_pair(codec, 'block_size', value, 1024)
    if pair is not None and (any(n < 4 or n & (n - 1) for n in pair) or pair[0] * pair[1] > 4096):
        raise _invalid(codec, 'block_size', _plain(value),
                       'not powers of two from 4 to 1024 of at most 4096 samples')
    return pair


def _check_htj2k_options(codec: str, options: dict[str, Any]) -> dict[str, Any]:
    """The encoder options of the HTJ2K codecs, checked."""
    checked = dict(options)
    checked['level'] = _check_level_number(codec, options['level'], 100.0)
    for name in ('rgb', 'planar', 'reversible', 'tlm'):
        checked[name] = _check_bool(codec, name, options[name], optional=True)
    checked['bitspersample'] = _check_int(codec, 'bitspersample', options['bitspersample'], 1, 32)
    checked['tile'] = _check_pair(codec, 'tile', options['tile'], (1 << 32) - 1)
    checked['resolutions'] = _check_int(codec, 'resolutions', options['resolutions'], 1, 33)
    checked['tilepart'] = _check_tilepart(codec, options['tilepart'])
    checked['block_size'] = _check_block_size(codec, options['block_size'])
    checked['prog_order'] = _check_prog_order(options['prog_order'])
    checked['profile'] = _check_choice(codec, 'profile', options['profile'], _PROFILES)
    checked['numthreads'] = _check_numthreads(codec, options['numthreads'])
    return checked


def _check_codec_level(codec: str, value: Any, lo: int, hi: int) -> int | None:
    return _check_int(codec, 'level', value, lo, hi)


def _check_itemsize(codec: str, value: Any, optional: bool = False) -> int | None:
    if value is None and optional:
        return None
    if not _is_int(value):
        raise _invalid(codec, 'itemsize', value, 'not an integer')
    if value < 1:
        raise ValueError(f'itemsize={value} < 1')
    return _check_int(codec, 'itemsize', value, 1, _MAX_ITEMSIZE)


def _check_chunksize(codec: str, value: Any) -> int | None:
    return _check_int(codec, 'chunksize', value, 1, (1 << 29) - 1)


def _chunked_codec(codec: Any) -> str | None:
    if codec is None:
        return None
    if isinstance(codec, str):
        name = codec.lower()
    elif _is_int(codec) and codec in (0, 1):
        from ._slidepack import CHUNKED

        name = CHUNKED.CODEC(int(codec)).name.lower()
    else:
        name = codec
    if name not in ('zstd', 'lz4'):
        raise ValueError(f"codec={codec!r} not in {{'zstd', 'lz4'}}")
    return name


class Zstd1(Codec):
    """ZSTD1 codec (Zeiss CZI compression type 6).

    Parameters are those of :func:`vexlora.zstd1_encode`. Decoding hi/lo
    packed data needs `itemsize`, so set it to the item size of the data
    (2 for 16-bit samples) together with ``hilo=True``.
    """

    codec_id = 'vexlora_zstd1'

    def __init__(self, level: int | None = None, itemsize: int = 1, hilo: bool = False,
                 numthreads: int | None = None) -> None:
        name = self.codec_id
        self.level = _check_codec_level(name, level, *_ZSTD_LEVELS)
        self.itemsize = _check_itemsize(name, itemsize)
        self.hilo = _check_bool(name, 'hilo', hilo)
        self.numthreads = _check_numthreads(name, numthreads)

    def encode(self, buf: Any) -> bytes:
        from ._slidepack import zstd1_encode

        return zstd1_encode(_bytes_view(buf), self.level, itemsize=self.itemsize,
                            hilo=self.hilo, numthreads=self.numthreads)

    def decode(self, buf: Any, out: Any = None) -> Any:
        from ._slidepack import zstd1_decode

        return _into(zstd1_decode(_bytes_view(buf), itemsize=self.itemsize), out)


class Chunked(Codec):
    """CHUNKED codec (Zeiss CZI compression mode 7).

    Parameters are those of :func:`vexlora.chunked_encode`; `codec` is
    'zstd' (default) or 'lz4' in the configuration. `numthreads` spreads
    the chunks of one call over threads (where the build supports it).
    Decoding needs nothing but the bytes.
    """

    codec_id = 'vexlora_chunked'

    def __init__(self, level: int | None = None, codec: str | int | None = None,
                 chunksize: int | None = None, itemsize: int = 1, hilo: bool = False,
                 numthreads: int | None = None) -> None:
        name = self.codec_id
        self.level = _check_codec_level(name, level, 0, 22)
        self.codec = _chunked_codec(codec)
        self.chunksize = _check_chunksize(name, chunksize)
        self.itemsize = _check_itemsize(name, itemsize)
        self.hilo = _check_bool(name, 'hilo', hilo)
        self.numthreads = _check_numthreads(name, numthreads)

    def _codec_value(self) -> int | None:
        if self.codec is None:
            return None
        from ._slidepack import CHUNKED

        return CHUNKED.CODEC[self.codec.upper()]

    def encode(self, buf: Any) -> bytes:
        from ._slidepack import chunked_encode

        return chunked_encode(
            _bytes_view(buf), self.level, codec=self._codec_value(), chunksize=self.chunksize,
            itemsize=self.itemsize, hilo=self.hilo, **_keywords(numthreads=self.numthreads))

    def decode(self, buf: Any, out: Any = None) -> Any:
        from ._slidepack import chunked_decode

        return _into(chunked_decode(_bytes_view(buf), **_keywords(numthreads=self.numthreads)),
                     out)


_CCITT_SCHEMES = ('ccittfax4', 'ccittfax3', 'ccittrle')


def _ccitt_scheme(scheme: Any) -> str:
    aliases = {4: 'ccittfax4', 3: 'ccittfax3', 2: 'ccittrle', 'g4': 'ccittfax4',
               'g3': 'ccittfax3', 'fax4': 'ccittfax4', 'fax3': 'ccittfax3', 'rle': 'ccittrle'}
    if scheme is None:
        return 'ccittfax4'
    if isinstance(scheme, str):
        key = scheme.lower()
    elif _is_int(scheme):
        key = int(scheme)
    else:  # 4.0 and True would find the aliases of 4 and 1
        raise ValueError(f'scheme={scheme!r} not in {_CCITT_SCHEMES}')
    name = aliases.get(key, key)
    if name not in _CCITT_SCHEMES:
        raise ValueError(f'scheme={scheme!r} not in {_CCITT_SCHEMES}')
    return name


def _ccitt_shape(shape: Any) -> list[int] | None:
    """A fax image's (height, width): a height of 0 reads the rows the data
    holds; the width is bounded, since the decoder's rows are made of it."""
    # Height 0 is allowed, in leading unit dimensions too.
    checked = _check_shape('vexlora_ccitt', shape, lowest=(0,) * len(shape or ()))
    if checked is None:
        return None
    if len(_image_shape(checked)) != 2:
        raise ValueError(f'shape {checked} is not (height, width)')
    if not 1 <= checked[-1] <= _MAX_FAX_WIDTH:
        raise _invalid('vexlora_ccitt', 'shape', _plain(shape),
                       f'the width must be from 1 to {_MAX_FAX_WIDTH}')
    return checked


def _t4options(codec: str, value: Any) -> int:
    return _check_int(codec, 't4options', value, 0, 7, False)  # type: ignore[return-value]


class Ccitt(Codec):
    """CCITT fax codec for bi-level images (0 white, non-zero black).

    Parameters
    ----------
    shape : (height, width)
        The image size. Decoding needs the width; a height of 0 decodes as
        many rows as the data holds.
    scheme : str
        'ccittfax4' (Group 4, TIFF compression 4, default), 'ccittfax3'
        (Group 3, compression 3) or 'ccittrle' (Modified Huffman,
        compression 2); 4, 3, 2, 'g4', 'g3' and 'rle' are accepted too.
    t4options : int
        Group 3 options as TIFF's T4Options (1 two-dimensional, 4 fill
        bits); 0 by default.
    fillorder : int
        1 (default) most significant bit first, 2 least significant first,
        as TIFF's FillOrder, where the build supports it.

    Decoded images are uint8 arrays of 0 (white) and 1 (black).
    """

    codec_id = 'vexlora_ccitt'

    def __init__(self, shape: Sequence[int] | None = None, scheme: str | int | None = None,
                 t4options: int = 0, fillorder: int = 1) -> None:
        self.shape = _ccitt_shape(shape)
        self.scheme = _ccitt_scheme(scheme)
        self.t4options = _t4options(self.codec_id, t4options)
        self.fillorder = _check_int(self.codec_id, 'fillorder', fillorder, 1, 2, False)

    def _function(self, operation: str):
        from . import _faxbits

        return getattr(_faxbits, f'{self.scheme}_{operation}')

    def _options(self) -> dict[str, Any]:
        # Only non-default options reach the functions, so builds whose
        # functions lack a parameter still work at its default.
        options: dict[str, Any] = {}
        if self.scheme == 'ccittfax3' and self.t4options:
            options['t4options'] = self.t4options
        if self.fillorder != 1:
            options['fillorder'] = self.fillorder
        return options

    def encode(self, buf: Any) -> bytes:
        image = _as_image(buf, self.shape, None)
        if image.ndim != 2:
            raise ValueError(f'image shape {image.shape} is not (height, width)')
        options = self._options()
        options.pop('fillorder', None)
        return self._function('encode')(image, **options)

    def decode(self, buf: Any, out: Any = None) -> Any:
        height = width = 0
        if self.shape is not None:
            height, width = _image_shape(self.shape)
        elif isinstance(out, numpy.ndarray) and out.ndim >= 2:
            height, width = out.shape[-2:]
        if width < 1:
            raise ValueError('the Ccitt codec needs shape=(height, width) to decode')
        data = _bytes_view(buf)
        # The output is made before decoding: a shape the data cannot fill
        # (every row takes at least one bit) is refused before it is made.
        if width > _MAX_FAX_WIDTH:
            raise _invalid(self.codec_id, 'shape', [height, width],
                           f'the width must be from 1 to {_MAX_FAX_WIDTH}')
        if height > 8 * data.nbytes:
            raise _invalid(self.codec_id, 'shape', [height, width],
                           f'{height} rows cannot come from {data.nbytes} bytes')
        decoded = self._function('decode')(data, height, width, **self._options())
        return _into(decoded, out)


class Pixarlog(Codec):
    """PixarLog codec (TIFF compression 32909) for uint8, uint16 and float32.

    Parameters
    ----------
    level : int
        zlib compression level, None for the default.
    shape : sequence of int
        Image shape, (height, width) or (height, width, samples); needed to
        decode.
    dtype : str
        'uint8', 'uint16' (default) or 'float32'; what decoding returns.
    deflate : bool
        Compress the 16-bit words (True, default) or store them raw.
    byteorder : str
        Byte order of the 16-bit words in the data: None or '=' native,
        '<' or '>'.

    PixarLog is lossless for uint8 only; uint16 and float32 samples come
    back close to, not equal to, the originals.
    """

    codec_id = 'vexlora_pixarlog'

    def __init__(self, level: int | None = None, shape: Sequence[int] | None = None,
                 dtype: Any = None, deflate: bool = True, byteorder: str | None = None) -> None:
        name = self.codec_id
        self.level = _check_codec_level(name, level, -1, 9)
        self.shape = _check_shape(name, shape)
        if self.shape is not None:
            _image_shape(self.shape)
        self.dtype = _check_dtype(name, dtype, _pixarlog_dtype)
        self.deflate = _check_bool(name, 'deflate', deflate)
        self.byteorder = _check_byteorder(name, byteorder)

    def encode(self, buf: Any) -> bytes:
        from ._filmcurve import pixarlog_encode

        image = _as_image(buf, self.shape, self.dtype)
        return pixarlog_encode(image, self.level, deflate=self.deflate,
                               byteorder=self.byteorder)  # type: ignore[arg-type]

    def decode(self, buf: Any, out: Any = None) -> Any:
        from ._filmcurve import pixarlog_decode

        shape = self.shape
        dtype = self.dtype
        if shape is None and isinstance(out, numpy.ndarray):
            shape = list(out.shape)
            dtype = dtype or out.dtype.str
        if shape is None:
            raise ValueError('the Pixarlog codec needs shape to decode')
        data = _bytes_view(buf)
        # Samples are 16-bit words in a zlib stream, which expands at most
        # 1032 times: a shape of more samples than that is not this data's.
        samples = numpy.prod(shape, dtype=object)
        if samples > _PIXARLOG_EXPANSION * data.nbytes:
            raise _invalid(self.codec_id, 'shape', _plain(shape),
                           f'{samples} samples cannot come from {data.nbytes} bytes')
        decoded = pixarlog_decode(data, shape=_image_shape(shape),  # type: ignore[arg-type]
                                  dtype=dtype or 'uint16', deflate=self.deflate,
                                  byteorder=self.byteorder)  # type: ignore[arg-type]
        return _into(decoded, out)


def _htj2k_fits(codec: str, data: Any, dtype: numpy.dtype) -> None:
    """Refuses a `dtype` that cannot hold the samples of the codestream in
    `data` (a cast would cut them silently), naming the precision."""
    from ._wavelet import htj2k_info

    info = htj2k_info(data)
    stored = numpy.dtype(info['dtype'])
    bits = int(info['bitspersample'])
    if stored.kind == 'f':
        fits = dtype.kind == 'f' and dtype.itemsize >= stored.itemsize
        what = f'{stored.itemsize * 8}-bit float'
    else:
        signed = stored.kind == 'i'
        if dtype.kind == 'f':
            fits = numpy.finfo(dtype).nmant + 1 >= bits
        elif dtype.kind == 'i':
            fits = dtype.itemsize * 8 - (not signed) >= bits
        else:
            fits = dtype.kind in 'u' and not signed and dtype.itemsize * 8 >= bits
        what = f'{bits}-bit {"signed" if signed else "unsigned"}'
    if not fits:
        raise ValueError(f'{codec}: dtype={dtype.name!r} cannot hold the codestream\'s '
                         f'{what} samples')


class Htj2k(Codec):
    """HTJ2K (High-Throughput JPEG 2000) codec.

    Parameters are those of :func:`vexlora.htj2k_encode` (``level`` None or
    0 is lossless), plus `numthreads` for tiled images (where the build
    supports it), and optionally the `shape` and `dtype` of the image when
    `encode` is given a flat buffer. Decoding needs nothing but the bytes;
    the result has the dtype of the codestream (uint8, uint16, ...), or
    `dtype` when set.
    """

    codec_id = 'vexlora_htj2k'

    _OPTIONS = ('level', 'rgb', 'planar', 'bitspersample', 'tile', 'resolutions',
                'reversible', 'tlm', 'tilepart', 'block_size', 'prog_order', 'profile',
                'numthreads')

    def __init__(self, level: float | None = None, *, rgb: bool | None = None,
                 planar: bool | None = None, bitspersample: int | None = None,
                 tile: Sequence[int] | None = None, resolutions: int | None = None,
                 reversible: bool | None = None, tlm: bool | None = None,
                 tilepart: int | None = None, block_size: Sequence[int] | None = None,
                 prog_order: str | None = None, profile: str | None = None,
                 numthreads: int | None = None, shape: Sequence[int] | None = None,
                 dtype: Any = None) -> None:
        options = _check_htj2k_options(self.codec_id, dict(
            level=level, rgb=rgb, planar=planar, bitspersample=bitspersample, tile=tile,
            resolutions=resolutions, reversible=reversible, tlm=tlm, tilepart=tilepart,
            block_size=block_size, prog_order=prog_order, profile=profile,
            numthreads=numthreads))
        for name, value in options.items():
            setattr(self, name, value)
        self.shape = _check_shape(self.codec_id, shape)
        if self.shape is not None:
            _image_shape(self.shape)
        self.dtype = _check_dtype(self.codec_id, dtype, _htj2k_dtype)

    def encode(self, buf: Any) -> bytes:
        from ._wavelet import htj2k_encode

        image = _as_image(buf, self.shape, self.dtype)
        options = _keywords(**{name: getattr(self, name) for name in self._OPTIONS})
        for name in ('tile', 'block_size'):
            if name in options:
                options[name] = tuple(options[name])
        level = options.pop('level', None)
        return htj2k_encode(image, level, **options)

    def decode(self, buf: Any, out: Any = None) -> Any:
        from ._wavelet import htj2k_decode

        data = _bytes_view(buf)
        if self.dtype is not None:
            _htj2k_fits(self.codec_id, data, numpy.dtype(self.dtype))
        decoded = htj2k_decode(data, **_keywords(planar=self.planar, numthreads=self.numthreads))
        if self.dtype is not None and decoded.dtype != numpy.dtype(self.dtype):
            decoded = decoded.astype(self.dtype)
        if self.shape is not None:
            decoded = decoded.reshape(self.shape)
        return _into(decoded, out)


for _cls in (Zstd1, Chunked, Ccitt, Pixarlog, Htj2k):
    register_codec(_cls)
del _cls
