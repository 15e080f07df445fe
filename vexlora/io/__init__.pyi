import os
from typing import Any, BinaryIO, Literal

from numpy.typing import DTypeLike, NDArray
from typing_extensions import Buffer

__all__ = ['imread', 'iminfo']

_File = str | os.PathLike[str] | os.PathLike[bytes] | BinaryIO | Buffer

def imread(
    file: _File, /, *, page: int = 0, dtype: DTypeLike | None = None,
    numthreads: int | None = None, out: NDArray[Any] | None = None, trusted: bool = False,
    resilient: bool = False, ycbcr: Literal['rgb', 'raw'] = 'rgb',
) -> NDArray[Any]: ...
def iminfo(file: _File, /) -> list[dict[str, Any]]: ...
