"""PixarLog codec (vexlora._filmcurve)."""

from typing import Any, ClassVar, Final, Literal, TypeVar, overload

from numpy.typing import DTypeLike, NDArray
from typing_extensions import Buffer

_B = TypeVar('_B', bound=Buffer)
_NewBytes = int | type[bytes] | None
_ByteOrder = Literal['<', '>', '='] | None

Z_BEST_COMPRESSION: Final[int]
Z_DEFAULT_COMPRESSION: Final[int]

class PIXARLOG:
    available: ClassVar[bool]

class PixarlogError(RuntimeError):
    def __init__(self, func: object, err: int) -> None: ...

def pixarlog_version() -> str: ...
def pixarlog_check(data: Buffer, /) -> Literal[False] | None: ...
@overload
def pixarlog_encode(
    data: NDArray[Any], /, level: int | None = None, *, deflate: bool = True,
    byteorder: _ByteOrder = None, out: type[bytearray],
) -> bytearray: ...
@overload
def pixarlog_encode(
    data: NDArray[Any], /, level: int | None = None, *, deflate: bool = True,
    byteorder: _ByteOrder = None, out: _NewBytes = None,
) -> bytes: ...
@overload
def pixarlog_encode(
    data: NDArray[Any], /, level: int | None = None, *, deflate: bool = True,
    byteorder: _ByteOrder = None, out: _B,
) -> _B | memoryview: ...
def pixarlog_decode(
    data: Buffer | None, /, *, shape: tuple[int, int] | tuple[int, int, int] | None = None,
    dtype: DTypeLike | None = None, deflate: bool = True, byteorder: _ByteOrder = None,
    out: NDArray[Any] | None = None,
) -> NDArray[Any]: ...
