"""HTJ2K codec (vexlora._wavelet)."""

import enum
from typing import Any, ClassVar, Literal, TypeVar, overload

from numpy.typing import NDArray
from typing_extensions import Buffer

_B = TypeVar('_B', bound=Buffer)
_NewBytes = int | type[bytes] | None
_Pair = tuple[int, int]

class HTJ2K:
    available: ClassVar[bool]

    class TILEPART(enum.IntFlag):
        RESOLUTIONS = 1
        COMPONENTS = 2

class Htj2kError(RuntimeError): ...

def htj2k_init(*, verbose: int | None = None) -> None: ...
def htj2k_version() -> str: ...
def htj2k_check(data: Buffer, /) -> bool | None: ...
@overload
def htj2k_encode(
    data: NDArray[Any], /, level: float | None = None, *, rgb: bool | None = None,
    planar: bool | None = None, bitspersample: int | None = None, tile: _Pair | None = None,
    resolutions: int | None = None, reversible: bool | None = None, tlm: bool | None = None,
    tilepart: HTJ2K.TILEPART | int | None = None, block_size: _Pair | None = None,
    prog_order: str | None = None, profile: str | None = None,
    numthreads: int | None = None, out: type[bytearray],
) -> bytearray: ...
@overload
def htj2k_encode(
    data: NDArray[Any], /, level: float | None = None, *, rgb: bool | None = None,
    planar: bool | None = None, bitspersample: int | None = None, tile: _Pair | None = None,
    resolutions: int | None = None, reversible: bool | None = None, tlm: bool | None = None,
    tilepart: HTJ2K.TILEPART | int | None = None, block_size: _Pair | None = None,
    prog_order: str | None = None, profile: str | None = None,
    numthreads: int | None = None, out: _NewBytes = None,
) -> bytes: ...
@overload
def htj2k_encode(
    data: NDArray[Any], /, level: float | None = None, *, rgb: bool | None = None,
    planar: bool | None = None, bitspersample: int | None = None, tile: _Pair | None = None,
    resolutions: int | None = None, reversible: bool | None = None, tlm: bool | None = None,
    tilepart: HTJ2K.TILEPART | int | None = None, block_size: _Pair | None = None,
    prog_order: str | None = None, profile: str | None = None,
    numthreads: int | None = None, out: _B,
) -> _B | memoryview: ...
@overload
def htj2k_decode(
    data: Buffer, /, *, planar: bool | None = None, skipres: int | _Pair | None = None,
    resilient: bool = False, numthreads: int | None = None,
    out: NDArray[Any] | Buffer | None = None,
    _info: Literal[False] = False,
) -> NDArray[Any]: ...
@overload
def htj2k_decode(
    data: Buffer, /, *, planar: bool | None = None, skipres: int | _Pair | None = None,
    resilient: bool = False, numthreads: int | None = None,
    out: NDArray[Any] | Buffer | None = None, _info: Literal[True],
) -> dict[str, Any]: ...
def htj2k_info(
    data: Buffer, /, *, planar: bool | None = None, skipres: int | _Pair | None = None,
    resilient: bool = False,
) -> dict[str, Any]: ...
