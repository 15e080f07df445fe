import os
from typing import Any, BinaryIO, Literal, Sequence

from numpy.typing import ArrayLike, DTypeLike, NDArray
from typing_extensions import Buffer

__all__ = ['imread', 'iminfo', 'imwrite', 'CziReader', 'to_ome_zarr']

_File = str | os.PathLike[str] | os.PathLike[bytes] | BinaryIO | Buffer

def imread(
    file: _File, /, *, page: int = 0, level: int = 0,
    region: tuple[int, int, int, int] | None = None, dtype: DTypeLike | None = None,
    numthreads: int | None = None, out: NDArray[Any] | None = None, trusted: bool = False,
    resilient: bool = False, ycbcr: Literal['rgb', 'raw'] = 'rgb', lazy: bool = False,
) -> Any: ...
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

def to_ome_zarr(
    source: str | os.PathLike[str], store: str | os.PathLike[str], /, *,
    codec: Literal['htj2k', 'htj2k-lossy', 'zstd1', 'chunked', 'zstd', 'none'] = 'htj2k',
    level: float | None = None, chunks: int | tuple[int, int] | None = None,
    shards: int | tuple[int, int] | None = None, scales: int | None = None,
    scene: int | None = None, numthreads: int | None = None, client: Any = None,
    overwrite: bool = False, progress: bool = False, indices: dict[str, int] | None = None,
) -> str: ...

class CziReader:
    header: dict[str, Any]
    dims: str
    sizes: dict[str, int]
    shape: tuple[int, ...]
    bbox: tuple[int, int, int, int]
    def __init__(self, file: _File) -> None: ...
    @classmethod
    def over(cls, source: Any) -> CziReader: ...
    def close(self) -> None: ...
    def __enter__(self) -> CziReader: ...
    def __exit__(self, *exc: object) -> None: ...
    @property
    def pixel_type(self) -> str: ...
    @property
    def dtype(self) -> Any: ...
    @property
    def scenes(self) -> dict[int, tuple[int, int, int, int]]: ...
    @property
    def compressions(self) -> list[str]: ...
    @property
    def subblocks(self) -> NDArray[Any]: ...
    @property
    def subblock_dims(self) -> str: ...
    def subblock(self, i: int) -> dict[str, Any]: ...
    @property
    def metadata(self) -> str | None: ...
    def read_subblock(
        self, i: int, *, bgr: bool = False, out: NDArray[Any] | None = None
    ) -> NDArray[Any]: ...
    def plane_subblocks(
        self, *, scene: int | None = None, region: tuple[int, int, int, int] | None = None,
        pyramid: bool = False, **indices: int,
    ) -> tuple[NDArray[Any], tuple[int, int, int, int]]: ...
    def read(
        self, *, scene: int | None = None, region: tuple[int, int, int, int] | None = None,
        level: int = 0, out: NDArray[Any] | None = None, numthreads: int | None = None,
        background: Any = 0,
        bgr: bool = False, **indices: int,
    ) -> NDArray[Any]: ...
    def planes(self, scene: int | None = None) -> list[tuple[str, tuple[int, int]]]: ...
    def imread(
        self, *, level: int = 0, region: tuple[int, int, int, int] | None = None,
        numthreads: int | None = None, out: NDArray[Any] | None = None, bgr: bool = False,
        trusted: bool = False,
    ) -> NDArray[Any]: ...
    def check_claim(self, scene: int | None, nbytes: int) -> None: ...
    GAP: int
    def to_dask(
        self, *, scene: int | None = None, chunks: int | tuple[int, int] | None = None,
        bgr: bool = False, level: int = 0, **indices: int,
    ) -> Any: ...
    def info(self) -> dict[str, Any]: ...
    @property
    def levels(self) -> dict[int | None, dict[int, float]]: ...
    @property
    def attachments(self) -> list[dict[str, Any]]: ...
    def read_attachment(
        self, name: str | int, *, raw: bool = False, bgr: bool = False
    ) -> NDArray[Any] | bytes: ...
    @property
    def scaling(self) -> dict[str, float]: ...
    @property
    def channel_names(self) -> list[str]: ...
