"""zarr (format 3) codecs for the vexlora codecs.

==============  ====================  ==============================
Class           codec name            kind
==============  ====================  ==============================
``Htj2k``       ``vexlora_htj2k``     array to bytes (``serializer``)
``Ccitt``       ``vexlora_ccitt``     array to bytes (``serializer``)
``Pixarlog``    ``vexlora_pixarlog``  array to bytes (``serializer``)
``Zstd1``       ``vexlora_zstd1``     bytes to bytes (``compressors``)
``Chunked``     ``vexlora_chunked``   bytes to bytes (``compressors``)
==============  ====================  ==============================

The array-to-bytes codecs see each chunk's shape and dtype, so their
configuration holds only encoder options. A chunk is coded as an image after
dropping leading dimensions of length 1 (chunks of (1, 1024, 1024) are
1024 x 1024 images); three remaining dimensions are (height, width,
samples). For example::

    import zarr, vexlora.zarr
    z = zarr.create_array('cells.zarr', shape=(8, 4096, 4096), dtype='uint16',
                          chunks=(1, 1024, 1024), serializer=vexlora.zarr.Htj2k(),
                          compressors=None)

The codecs are registered through the ``zarr.codecs`` entry point group:
stores written with them open in any process where vexlora is installed,
dask.distributed workers included, without importing vexlora first.

zarr runs codecs on its thread pool and the vexlora functions release the
interpreter lock, so chunks decode in parallel.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from dataclasses import fields as _dataclass_fields
from typing import Any, ClassVar, Self

import numpy
from zarr.abc.codec import ArrayBytesCodec, BytesBytesCodec
from zarr.core.array_spec import ArraySpec
from zarr.core.buffer import Buffer, NDBuffer
from zarr.core.common import parse_named_configuration
from zarr.registry import register_codec

from . import numcodecs as _nc

__all__ = ['Htj2k', 'Ccitt', 'Pixarlog', 'Zstd1', 'Chunked']


def _frozen(value: Any) -> Any:
    # Lists from JSON become tuples, so that codecs stay hashable.
    if isinstance(value, list | tuple):
        return tuple(_frozen(v) for v in value)
    return value


def _json(value: Any) -> Any:
    if isinstance(value, tuple):
        return [_json(v) for v in value]
    return value


def fields(codec: Any) -> Any:
    return _dataclass_fields(codec)


def _numpy_dtype(dtype: Any) -> numpy.dtype:
    # zarr 3.0 hands codecs NumPy dtypes, later versions (3.4 on Debian
    # unstable) zarr's own dtype objects (ZDType), which know their NumPy dtype.
    to_native_dtype = getattr(dtype, 'to_native_dtype', None)
    if to_native_dtype is not None:
        return numpy.dtype(to_native_dtype())
    return numpy.dtype(dtype)


class _Options:
    """Configuration handling shared by the codecs: every dataclass field is
    an option, None meaning the codec's default (left out of the stored
    configuration)."""

    codec_name: ClassVar[str]

    def _set(self, **options: Any) -> None:
        for name, value in options.items():
            object.__setattr__(self, name, _frozen(value))

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Self:
        _, configuration = parse_named_configuration(
            data, cls.codec_name, require_configuration=False)
        return cls(**(configuration or {}))

    def to_dict(self) -> dict[str, Any]:
        configuration = {f.name: _json(getattr(self, f.name)) for f in fields(self)
                         if getattr(self, f.name) is not None}
        return {'name': self.codec_name, 'configuration': configuration}

    def _options(self) -> dict[str, Any]:
        return {f.name: _json(getattr(self, f.name)) for f in fields(self)}

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError


class _ImageCodec(_Options, ArrayBytesCodec):
    """An array-to-bytes codec that codes each chunk as one image."""

    is_fixed_size = False

    def _numcodec(self, chunk_spec: ArraySpec) -> Any:
        raise NotImplementedError

    def _check_dtype(self, dtype: numpy.dtype) -> None:
        pass

    # dtype and chunk_grid are Any: zarr 3.0 passes a NumPy dtype and a
    # ChunkGrid, later versions a ZDType and chunk grid metadata, and an
    # override must accept what its base class declares.
    def validate(self, *, shape: tuple[int, ...], dtype: Any, chunk_grid: Any) -> None:
        self._check_dtype(_numpy_dtype(dtype))
        chunk_shape = getattr(chunk_grid, 'chunk_shape', None)
        if chunk_shape is not None:
            _nc._image_shape(chunk_shape, 'chunk')

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        codec = self._numcodec(chunk_spec)
        image = chunk_array.as_numpy_array().reshape(_nc._image_shape(chunk_spec.shape))
        encoded = await asyncio.to_thread(codec.encode, image)
        return chunk_spec.prototype.buffer.from_bytes(encoded)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        codec = self._numcodec(chunk_spec)
        decoded = await asyncio.to_thread(codec.decode, chunk_bytes.as_numpy_array())
        decoded = numpy.asarray(decoded)
        dtype = _numpy_dtype(chunk_spec.dtype)
        if decoded.dtype != dtype:
            decoded = decoded.astype(dtype)
        return chunk_spec.prototype.nd_buffer.from_numpy_array(
            decoded.reshape(chunk_spec.shape))


@dataclass(frozen=True)
class Htj2k(_ImageCodec):
    """HTJ2K array-to-bytes codec: options of :func:`vexlora.htj2k_encode`
    (``level`` None or 0 codes losslessly) and `numthreads` for tiled
    chunks. Chunks of integers of up to 32 bits or float32."""

    codec_name: ClassVar[str] = 'vexlora_htj2k'

    level: float | None = None
    rgb: bool | None = None
    planar: bool | None = None
    bitspersample: int | None = None
    tile: tuple[int, int] | None = None
    resolutions: int | None = None
    reversible: bool | None = None
    tlm: bool | None = None
    tilepart: int | None = None
    block_size: tuple[int, int] | None = None
    prog_order: str | None = None
    profile: str | None = None
    numthreads: int | None = None

    def __init__(self, *, level: float | None = None, rgb: bool | None = None,
                 planar: bool | None = None, bitspersample: int | None = None,
                 tile: Any = None, resolutions: int | None = None,
                 reversible: bool | None = None, tlm: bool | None = None,
                 tilepart: int | None = None, block_size: Any = None,
                 prog_order: str | None = None, profile: str | None = None,
                 numthreads: int | None = None) -> None:
        self._set(**_nc._check_htj2k_options(self.codec_name, dict(
            level=level, rgb=rgb, planar=planar, bitspersample=bitspersample, tile=tile,
            resolutions=resolutions, reversible=reversible, tlm=tlm, tilepart=tilepart,
            block_size=block_size, prog_order=prog_order, profile=profile,
            numthreads=numthreads)))

    def _check_dtype(self, dtype: numpy.dtype) -> None:
        if not ((dtype.kind in 'iu' and dtype.itemsize <= 4) or dtype == numpy.float32):
            raise ValueError(f'vexlora_htj2k cannot code dtype {dtype}')

    def _numcodec(self, chunk_spec: ArraySpec) -> Any:
        # The chunk's dtype, so that a codestream of wider samples than the
        # array's is refused instead of cut to fit.
        return _nc.Htj2k(**self._options(), dtype=_numpy_dtype(chunk_spec.dtype))


@dataclass(frozen=True)
class Ccitt(_ImageCodec):
    """CCITT fax array-to-bytes codec for bi-level chunks (bool or
    integers; non-zero is black) of (height, width)."""

    codec_name: ClassVar[str] = 'vexlora_ccitt'

    scheme: str = 'ccittfax4'
    t4options: int = 0
    fillorder: int = 1

    def __init__(self, *, scheme: str | int | None = None, t4options: int = 0,
                 fillorder: int = 1) -> None:
        name = self.codec_name
        self._set(scheme=_nc._ccitt_scheme(scheme), t4options=_nc._t4options(name, t4options),
                  fillorder=_nc._check_int(name, 'fillorder', fillorder, 1, 2, False))

    def _check_dtype(self, dtype: numpy.dtype) -> None:
        if dtype.kind not in 'biu':
            raise ValueError(f'vexlora_ccitt cannot code dtype {dtype}')

    def validate(self, *, shape: tuple[int, ...], dtype: Any, chunk_grid: Any) -> None:
        super().validate(shape=shape, dtype=dtype, chunk_grid=chunk_grid)
        chunk_shape = getattr(chunk_grid, 'chunk_shape', None)
        if chunk_shape is not None and len(_nc._image_shape(chunk_shape, 'chunk')) != 2:
            raise ValueError(f'vexlora_ccitt needs 2-dimensional chunks, not {chunk_shape}')

    def _numcodec(self, chunk_spec: ArraySpec) -> Any:
        return _nc.Ccitt(shape=_nc._image_shape(chunk_spec.shape), **self._options())


@dataclass(frozen=True)
class Pixarlog(_ImageCodec):
    """PixarLog array-to-bytes codec for uint8, uint16 and float32 chunks
    (lossless for uint8 only)."""

    codec_name: ClassVar[str] = 'vexlora_pixarlog'

    level: int | None = None
    deflate: bool = True
    byteorder: str | None = None

    def __init__(self, *, level: int | None = None, deflate: bool = True,
                 byteorder: str | None = None) -> None:
        name = self.codec_name
        self._set(level=_nc._check_codec_level(name, level, -1, 9),
                  deflate=_nc._check_bool(name, 'deflate', deflate),
                  byteorder=_nc._check_byteorder(name, byteorder))

    def _check_dtype(self, dtype: numpy.dtype) -> None:
        if dtype.newbyteorder('=') not in (numpy.uint8, numpy.uint16, numpy.float32):
            raise ValueError(f'vexlora_pixarlog cannot code dtype {dtype}')

    def _numcodec(self, chunk_spec: ArraySpec) -> Any:
        return _nc.Pixarlog(shape=_nc._image_shape(chunk_spec.shape),
                            dtype=_numpy_dtype(chunk_spec.dtype).newbyteorder('='),
                            **self._options())


class _BytesCodec(_Options, BytesBytesCodec):
    is_fixed_size = False

    def evolve_from_array_spec(self, array_spec: ArraySpec) -> Self:
        # The item size of the array's dtype, unless set: hi/lo packing
        # needs it, and storing it keeps the chunks decodable on their own.
        if getattr(self, 'itemsize') is None:
            options = self._options()
            options['itemsize'] = _numpy_dtype(array_spec.dtype).itemsize
            return type(self)(**options)
        return self

    def _numcodec(self, chunk_spec: ArraySpec) -> Any:
        raise NotImplementedError

    async def _encode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> Buffer | None:
        codec = self._numcodec(chunk_spec)
        encoded = await asyncio.to_thread(codec.encode, chunk_bytes.as_numpy_array())
        return chunk_spec.prototype.buffer.from_bytes(encoded)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> Buffer:
        codec = self._numcodec(chunk_spec)
        decoded = await asyncio.to_thread(codec.decode, chunk_bytes.as_numpy_array())
        return chunk_spec.prototype.buffer.from_bytes(decoded)

    def _itemsize(self, chunk_spec: ArraySpec) -> int:
        itemsize = getattr(self, 'itemsize')
        return _numpy_dtype(chunk_spec.dtype).itemsize if itemsize is None else itemsize


@dataclass(frozen=True)
class Zstd1(_BytesCodec):
    """ZSTD1 bytes-to-bytes codec (Zeiss CZI compression type 6): options
    of :func:`vexlora.zstd1_encode`; `itemsize` defaults to the array's."""

    codec_name: ClassVar[str] = 'vexlora_zstd1'

    level: int | None = None
    itemsize: int | None = None
    hilo: bool = False
    numthreads: int | None = None

    def __init__(self, *, level: int | None = None, itemsize: int | None = None,
                 hilo: bool = False, numthreads: int | None = None) -> None:
        name = self.codec_name
        self._set(level=_nc._check_codec_level(name, level, *_nc._ZSTD_LEVELS),
                  itemsize=_nc._check_itemsize(name, itemsize, optional=True),
                  hilo=_nc._check_bool(name, 'hilo', hilo),
                  numthreads=_nc._check_numthreads(name, numthreads))

    def _numcodec(self, chunk_spec: ArraySpec) -> Any:
        return _nc.Zstd1(level=self.level, itemsize=self._itemsize(chunk_spec), hilo=self.hilo,
                         numthreads=self.numthreads)


@dataclass(frozen=True)
class Chunked(_BytesCodec):
    """CHUNKED bytes-to-bytes codec (Zeiss CZI compression mode 7): options
    of :func:`vexlora.chunked_encode` (`codec` 'zstd' or 'lz4');
    `itemsize` defaults to the array's."""

    codec_name: ClassVar[str] = 'vexlora_chunked'

    level: int | None = None
    codec: str | None = None
    chunksize: int | None = None
    itemsize: int | None = None
    hilo: bool = False
    numthreads: int | None = None

    def __init__(self, *, level: int | None = None, codec: str | int | None = None,
                 chunksize: int | None = None, itemsize: int | None = None,
                 hilo: bool = False, numthreads: int | None = None) -> None:
        name = self.codec_name
        self._set(level=_nc._check_codec_level(name, level, 0, 22),
                  codec=_nc._chunked_codec(codec),
                  chunksize=_nc._check_chunksize(name, chunksize),
                  itemsize=_nc._check_itemsize(name, itemsize, optional=True),
                  hilo=_nc._check_bool(name, 'hilo', hilo),
                  numthreads=_nc._check_numthreads(name, numthreads))

    def _numcodec(self, chunk_spec: ArraySpec) -> Any:
        return _nc.Chunked(level=self.level, codec=self.codec, chunksize=self.chunksize,
                           itemsize=self._itemsize(chunk_spec), hilo=self.hilo,
                           numthreads=self.numthreads)


for _cls in (Htj2k, Ccitt, Pixarlog, Zstd1, Chunked):
    register_codec(_cls.codec_name, _cls)
del _cls
