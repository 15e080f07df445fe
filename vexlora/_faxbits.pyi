"""CCITT fax codecs (vexlora._faxbits)."""

from typing import Any, ClassVar, TypeVar, overload

import numpy
from numpy.typing import NDArray
from typing_extensions import Buffer

_B = TypeVar('_B', bound=Buffer)
_NewBytes = int | type[bytes] | None

class CCITT:
    available: ClassVar[bool]

CCITTRLE = CCITT
CCITTFAX3 = CCITT
CCITTFAX4 = CCITT

class CcittError(RuntimeError):
    def __init__(self, func: object, err: int | None) -> None: ...

CcittrleError = CcittError
Ccittfax3Error = CcittError
Ccittfax4Error = CcittError

def ccitt_version() -> str: ...

ccittrle_version = ccitt_version
ccittfax3_version = ccitt_version
ccittfax4_version = ccitt_version

def ccitt_check(data: Buffer, /) -> bool | None: ...

ccittrle_check = ccitt_check
ccittfax3_check = ccitt_check
ccittfax4_check = ccitt_check

@overload
def ccittrle_encode(
    data: NDArray[Any], /, level: None = None, *, axis: None = None, out: type[bytearray],
) -> bytearray: ...
@overload
def ccittrle_encode(
    data: NDArray[Any], /, level: None = None, *, axis: None = None, out: _NewBytes = None,
) -> bytes: ...
@overload
def ccittrle_encode(
    data: NDArray[Any], /, level: None = None, *, axis: None = None, out: _B,
) -> _B | memoryview: ...
@overload
def ccittfax3_encode(
    data: NDArray[Any], /, level: int | None = None, *, t4options: int = 0, axis: None = None, out: type[bytearray],
) -> bytearray: ...
@overload
def ccittfax3_encode(
    data: NDArray[Any], /, level: int | None = None, *, t4options: int = 0, axis: None = None, out: _NewBytes = None,
) -> bytes: ...
@overload
def ccittfax3_encode(
    data: NDArray[Any], /, level: int | None = None, *, t4options: int = 0, axis: None = None, out: _B,
) -> _B | memoryview: ...
@overload
def ccittfax4_encode(
    data: NDArray[Any], /, level: None = None, *, axis: None = None, out: type[bytearray],
) -> bytearray: ...
@overload
def ccittfax4_encode(
    data: NDArray[Any], /, level: None = None, *, axis: None = None, out: _NewBytes = None,
) -> bytes: ...
@overload
def ccittfax4_encode(
    data: NDArray[Any], /, level: None = None, *, axis: None = None, out: _B,
) -> _B | memoryview: ...
def ccittrle_decode(
    data: Buffer, /, height: int = 0, width: int = 0, *, fillorder: int = 1,
    out: Buffer | None = None,
) -> NDArray[numpy.uint8]: ...
def ccittfax3_decode(
    data: Buffer, /, height: int = 0, width: int = 0, *, t4options: int = 0, fillorder: int = 1,
    out: Buffer | None = None,
) -> NDArray[numpy.uint8]: ...
def ccittfax4_decode(
    data: Buffer, /, height: int = 0, width: int = 0, *, fillorder: int = 1,
    out: Buffer | None = None,
) -> NDArray[numpy.uint8]: ...
def ccittfax_decode(
    data: Buffer, /, *, k: int = 0, columns: int = 1728, rows: int = 0, endofline: bool = False,
    encodedbytealign: bool = False, endofblock: bool = True, fillorder: int = 1,
    out: Buffer | None = None,
) -> NDArray[numpy.uint8]: ...
