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


def _config_shape(shape: Sequence[int] | None) -> list[int] | None:
    return None if shape is None else [int(n) for n in shape]


def _config_dtype(dtype: Any) -> str | None:
    return None if dtype is None else numpy.dtype(dtype).str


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
        data = data.astype(dtype)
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


def _chunked_codec(codec: Any) -> str | None:
    if codec is None:
        return None
    if isinstance(codec, str):
        name = codec.lower()
    else:
        from ._slidepack import CHUNKED

        name = CHUNKED.CODEC(int(codec)).name.lower()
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
        self.level = None if level is None else int(level)
        self.itemsize = int(itemsize)
        self.hilo = bool(hilo)
        self.numthreads = None if numthreads is None else int(numthreads)
        if self.itemsize < 1:
            raise ValueError(f'itemsize={self.itemsize} < 1')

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
        self.level = None if level is None else int(level)
        self.codec = _chunked_codec(codec)
        self.chunksize = None if chunksize is None else int(chunksize)
        self.itemsize = int(itemsize)
        self.hilo = bool(hilo)
        self.numthreads = None if numthreads is None else int(numthreads)
        if self.itemsize < 1:
            raise ValueError(f'itemsize={self.itemsize} < 1')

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
    key = scheme.lower() if isinstance(scheme, str) else scheme
    name = aliases.get(key, key)
    if name not in _CCITT_SCHEMES:
        raise ValueError(f'scheme={scheme!r} not in {_CCITT_SCHEMES}')
    return name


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
        self.shape = _config_shape(shape)
        if self.shape is not None and len(_image_shape(self.shape)) != 2:
            raise ValueError(f'shape {self.shape} is not (height, width)')
        self.scheme = _ccitt_scheme(scheme)
        self.t4options = int(t4options)
        self.fillorder = int(fillorder)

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
        decoded = self._function('decode')(_bytes_view(buf), height, width, **self._options())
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
        self.level = None if level is None else int(level)
        self.shape = _config_shape(shape)
        if self.shape is not None:
            _image_shape(self.shape)
        self.dtype = _config_dtype(dtype)
        self.deflate = bool(deflate)
        self.byteorder = byteorder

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
        decoded = pixarlog_decode(_bytes_view(buf), shape=_image_shape(shape),  # type: ignore[arg-type]
                                  dtype=dtype or 'uint16', deflate=self.deflate,
                                  byteorder=self.byteorder)  # type: ignore[arg-type]
        return _into(decoded, out)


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
        self.level = level
        self.rgb = rgb
        self.planar = planar
        self.bitspersample = bitspersample
        self.tile = None if tile is None else [int(n) for n in tile]
        self.resolutions = resolutions
        self.reversible = reversible
        self.tlm = tlm
        self.tilepart = None if tilepart is None else int(tilepart)
        self.block_size = None if block_size is None else [int(n) for n in block_size]
        self.prog_order = prog_order
        self.profile = profile
        self.numthreads = numthreads
        self.shape = _config_shape(shape)
        self.dtype = _config_dtype(dtype)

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

        decoded = htj2k_decode(_bytes_view(buf),
                               **_keywords(planar=self.planar, numthreads=self.numthreads))
        if self.dtype is not None and decoded.dtype != numpy.dtype(self.dtype):
            decoded = decoded.astype(self.dtype)
        if self.shape is not None:
            decoded = decoded.reshape(self.shape)
        return _into(decoded, out)


for _cls in (Zstd1, Chunked, Ccitt, Pixarlog, Htj2k):
    register_codec(_cls)
del _cls
