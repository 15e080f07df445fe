"""numcodecs codecs for the vexlora codecs."""

from abc import ABCMeta
from collections.abc import Sequence
from typing import Any, ClassVar, Literal

from numcodecs.abc import Codec  # type: ignore[import-untyped]
from numpy.typing import DTypeLike, NDArray
from typing_extensions import Buffer

__all__ = ['Zstd1', 'Chunked', 'Ccitt', 'Pixarlog', 'Htj2k']

# Helpers that vexlora.zarr shares.
def _image_shape(shape: Sequence[int], what: str = 'image') -> tuple[int, ...]: ...
def _ccitt_scheme(scheme: Any) -> Literal['ccittfax4', 'ccittfax3', 'ccittrle']: ...
def _chunked_codec(codec: Any) -> Literal['zstd', 'lz4'] | None: ...
_ZSTD_LEVELS: tuple[int, int]
def _check_int(codec: str, key: str, value: Any, lo: int, hi: int | None = None,
               optional: bool = True) -> int | None: ...
def _check_bool(codec: str, key: str, value: Any, optional: bool = False) -> bool | None: ...
def _check_codec_level(codec: str, value: Any, lo: int, hi: int) -> int | None: ...
def _check_itemsize(codec: str, value: Any, optional: bool = False) -> int | None: ...
def _check_chunksize(codec: str, value: Any) -> int | None: ...
def _check_numthreads(codec: str, value: Any) -> int | None: ...
def _check_byteorder(codec: str, value: Any) -> str | None: ...
def _check_htj2k_options(codec: str, options: dict[str, Any]) -> dict[str, Any]: ...
def _t4options(codec: str, value: Any) -> int: ...

class Zstd1(Codec, metaclass=ABCMeta):
    codec_id: ClassVar[str]
    level: int | None
    itemsize: int
    hilo: bool
    numthreads: int | None
    def __init__(
        self, level: int | None = None, itemsize: int = 1, hilo: bool = False,
        numthreads: int | None = None,
    ) -> None: ...
    def encode(self, buf: Buffer) -> bytes: ...
    def decode(self, buf: Buffer, out: Buffer | None = None) -> Any: ...

class Chunked(Codec, metaclass=ABCMeta):
    codec_id: ClassVar[str]
    level: int | None
    codec: Literal['zstd', 'lz4'] | None
    chunksize: int | None
    itemsize: int
    hilo: bool
    numthreads: int | None
    def __init__(
        self, level: int | None = None, codec: str | int | None = None,
        chunksize: int | None = None, itemsize: int = 1, hilo: bool = False,
        numthreads: int | None = None,
    ) -> None: ...
    def encode(self, buf: Buffer) -> bytes: ...
    def decode(self, buf: Buffer, out: Buffer | None = None) -> Any: ...

class Ccitt(Codec, metaclass=ABCMeta):
    codec_id: ClassVar[str]
    shape: list[int] | None
    scheme: Literal['ccittfax4', 'ccittfax3', 'ccittrle']
    t4options: int
    fillorder: int
    def __init__(
        self, shape: Sequence[int] | None = None, scheme: str | int | None = None,
        t4options: int = 0, fillorder: int = 1,
    ) -> None: ...
    def encode(self, buf: Buffer) -> bytes: ...
    def decode(self, buf: Buffer, out: Buffer | None = None) -> Any: ...

class Pixarlog(Codec, metaclass=ABCMeta):
    codec_id: ClassVar[str]
    level: int | None
    shape: list[int] | None
    dtype: str | None
    deflate: bool
    byteorder: str | None
    def __init__(
        self, level: int | None = None, shape: Sequence[int] | None = None,
        dtype: DTypeLike | None = None, deflate: bool = True, byteorder: str | None = None,
    ) -> None: ...
    def encode(self, buf: Buffer) -> bytes: ...
    def decode(self, buf: Buffer, out: Buffer | None = None) -> NDArray[Any]: ...

class Htj2k(Codec, metaclass=ABCMeta):
    codec_id: ClassVar[str]
    level: float | None
    rgb: bool | None
    planar: bool | None
    bitspersample: int | None
    tile: list[int] | None
    resolutions: int | None
    reversible: bool | None
    tlm: bool | None
    tilepart: int | None
    block_size: list[int] | None
    prog_order: str | None
    profile: str | None
    numthreads: int | None
    shape: list[int] | None
    dtype: str | None
    def __init__(
        self, level: float | None = None, *, rgb: bool | None = None,
        planar: bool | None = None, bitspersample: int | None = None,
        tile: Sequence[int] | None = None, resolutions: int | None = None,
        reversible: bool | None = None, tlm: bool | None = None, tilepart: int | None = None,
        block_size: Sequence[int] | None = None, prog_order: str | None = None,
        profile: str | None = None, numthreads: int | None = None,
        shape: Sequence[int] | None = None, dtype: DTypeLike | None = None,
    ) -> None: ...
    def encode(self, buf: Buffer) -> bytes: ...
    def decode(self, buf: Buffer, out: Buffer | None = None) -> NDArray[Any]: ...
