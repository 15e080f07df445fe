import os
from typing import Any, BinaryIO, Literal, Sequence

from numpy.typing import ArrayLike, DTypeLike, NDArray
from typing_extensions import Buffer

__all__ = ['imread', 'iminfo', 'imwrite']

_File = str | os.PathLike[str] | os.PathLike[bytes] | BinaryIO | Buffer

def imread(
    file: _File, /, *, page: int = 0, dtype: DTypeLike | None = None,
    numthreads: int | None = None, out: NDArray[Any] | None = None, trusted: bool = False,
    resilient: bool = False, ycbcr: Literal['rgb', 'raw'] = 'rgb',
) -> NDArray[Any]: ...
def iminfo(file: _File, /) -> list[dict[str, Any]]: ...
def imwrite(
    file: str | bytes | os.PathLike[str] | os.PathLike[bytes] | BinaryIO,
    data: ArrayLike | Sequence[ArrayLike], /, *,
    codec: Literal['none', 'ccittrle', 'ccittfax3', 'ccittfax4', 'pixarlog', 'deflate',
                   'zstd', 'lzw', 'packbits', 'htj2k', 'jph'] | None = None,
    level: float | None = None, tile: tuple[int, int] | None = None,
    rowsperstrip: int | None = None, predictor: Literal[1, 2, 3] | None = None,
    photometric: str | int | None = None, planar: bool = False, pages: bool = False,
    resolution: int | None = None,
    bigtiff: bool | None = None, overwrite: bool = False, numthreads: int | None = None,
) -> None: ...
