"""The read engine of the file layer (vexlora._engine)."""

from typing import Any, Literal, Sequence

from numpy.typing import NDArray
from typing_extensions import Buffer

_Codec = Literal['none', 'ccittrle', 'ccittfax3', 'ccittfax4', 'deflate', 'zstd', 'pixarlog',
                 'zstd1', 'chunked', 'lzw', 'packbits', 'jpeg', 'lzma', 'webp', 'lerc', 'jpg',
                 'jpgxr']

def decode_segments(
    source: Buffer | int, segments: NDArray[Any], out: NDArray[Any], /, *, codec: _Codec,
    bitspersample: int, byteorder: Literal['<', '>'] = '<', predictor: int = 1,
    fillorder: int = 1, t4options: int = 0, planar: bool = False, bgr: bool = False,
    numthreads: int | None = None, where: str = 'in segment {}',
    new: bool = False, resilient: bool = False, tables: Buffer | None = None,
    ycbcr: bool = False, subsampling: tuple[int, int] = (1, 1),
    coefficients: tuple[float, float, float] = (0.299, 0.587, 0.114),
    reference: tuple[float, float, float, float, float, float] = (0, 255, 128, 255, 128, 255),
    lercwrap: int = 0, ordered: bool = False,
) -> NDArray[Any]: ...

def encode_segments(
    image: NDArray[Any], /, *, codec: Literal['none', 'deflate', 'zstd', 'lzw', 'packbits'],
    level: int | None = None, predictor: int = 1, rowsperstrip: int | None = None,
    tile: tuple[int, int] | None = None, planar: bool = False,
    numthreads: int | None = None) -> tuple[NDArray[Any], NDArray[Any]]: ...

def tiff_directories(
    source: Buffer | int, /, *, page: int | None = None, at: Sequence[int] | None = None,
) -> tuple[Literal['<', '>'], bool, list[tuple[int, NDArray[Any]]]]: ...

def jp2_boxes(
    source: Buffer | int, start: int = 0, end: int | None = None, /, *,
    until: bytes | None = None,
) -> list[tuple[bytes, int, int, int]]: ...

def j2k_info(data: Buffer, /) -> dict[str, Any]: ...

def j2k_decode(
    data: Buffer, /, *, numthreads: int | None = None, resilient: bool = False,
    out: NDArray[Any] | Buffer | None = None,
) -> NDArray[Any]: ...

_CziSource = Buffer | int | tuple[int, tuple[tuple[int, bytes], ...]]

def czi_directory(
    source: _CziSource, /,
) -> tuple[dict[str, Any], NDArray[Any], NDArray[Any], str]: ...

def czi_subblock_data(
    source: _CziSource, positions: NDArray[Any], /, *, names: NDArray[Any] | None = None,
) -> NDArray[Any]: ...
