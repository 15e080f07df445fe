"""Carl Zeiss Image ZSTD1 and CHUNKED codecs (vexlora._slidepack)."""

import enum
from typing import ClassVar, Literal, TypeVar, overload

from typing_extensions import Buffer

_B = TypeVar('_B', bound=Buffer)
# Where encoded or decoded bytes go: None or a size for a new bytes object.
_NewBytes = int | type[bytes] | None

class ZSTD1:
    available: ClassVar[bool]

class Zstd1Error(RuntimeError):
    def __init__(self, func: object, msg: object = '', err: int = 0) -> None: ...

def zstd1_version() -> str: ...
def zstd1_check(data: Buffer, /) -> bool | None: ...
@overload
def zstd1_encode(
    data: Buffer, /, level: int | None = None, *, itemsize: int = 1, hilo: bool = False,
    numthreads: int | None = None, out: type[bytearray],
) -> bytearray: ...
@overload
def zstd1_encode(
    data: Buffer, /, level: int | None = None, *, itemsize: int = 1, hilo: bool = False,
    numthreads: int | None = None, out: _NewBytes = None,
) -> bytes: ...
@overload
def zstd1_encode(
    data: Buffer, /, level: int | None = None, *, itemsize: int = 1, hilo: bool = False,
    numthreads: int | None = None, out: _B,
) -> _B | memoryview: ...
@overload
def zstd1_decode(
    data: Buffer, /, *, itemsize: int = 1, samples: Literal[1, 3, 4] = 1,
    out: type[bytearray],
) -> bytearray: ...
@overload
def zstd1_decode(
    data: Buffer, /, *, itemsize: int = 1, samples: Literal[1, 3, 4] = 1, out: _NewBytes = None,
) -> bytes: ...
@overload
def zstd1_decode(
    data: Buffer, /, *, itemsize: int = 1, samples: Literal[1, 3, 4] = 1, out: _B,
) -> _B | memoryview: ...

class CHUNKED:
    available: ClassVar[bool]

    class CODEC(enum.IntEnum):
        ZSTD = 0
        LZ4 = 1

class ChunkedError(RuntimeError):
    def __init__(self, func: object, msg: object = '') -> None: ...

def chunked_version() -> str: ...
def chunked_check(data: Buffer, /) -> bool | None: ...
@overload
def chunked_encode(
    data: Buffer, /, level: int | None = None, *, codec: CHUNKED.CODEC | int | str | None = None,
    chunksize: int | None = None, itemsize: int = 1, hilo: bool = False,
    numthreads: int | None = None, out: type[bytearray],
) -> bytearray: ...
@overload
def chunked_encode(
    data: Buffer, /, level: int | None = None, *, codec: CHUNKED.CODEC | int | str | None = None,
    chunksize: int | None = None, itemsize: int = 1, hilo: bool = False,
    numthreads: int | None = None, out: _NewBytes = None,
) -> bytes: ...
@overload
def chunked_encode(
    data: Buffer, /, level: int | None = None, *, codec: CHUNKED.CODEC | int | str | None = None,
    chunksize: int | None = None, itemsize: int = 1, hilo: bool = False,
    numthreads: int | None = None, out: _B,
) -> _B | memoryview: ...
@overload
def chunked_decode(
    data: Buffer, /, *, itemsize: int = 1, samples: Literal[1, 3, 4] = 1,
    numthreads: int | None = None,
    out: type[bytearray],
) -> bytearray: ...
@overload
def chunked_decode(
    data: Buffer, /, *, itemsize: int = 1, samples: Literal[1, 3, 4] = 1,
    numthreads: int | None = None, out: _NewBytes = None,
) -> bytes: ...
@overload
def chunked_decode(
    data: Buffer, /, *, itemsize: int = 1, samples: Literal[1, 3, 4] = 1,
    numthreads: int | None = None, out: _B,
) -> _B | memoryview: ...
