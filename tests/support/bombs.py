"""Small hostile files for imread: each declares an image its data cannot
fill. `python3 tests/support/bombs.py DIR` writes them to DIR (they live in
tests/regressions/imread/, where the fuzz replay and the bomb tests read
them, and bench/bench_hostile.py times them)."""

import struct
import sys
import zlib


def tiff(entries, data, order='<'):
    """A classic TIFF: the header, `data` at offset 8, then one directory
    of {tag: (type, [values])} (types 3, 4, 11, 12), values out of line
    after it."""
    ifd = 8 + len(data)
    out = bytearray((b'II' if order == '<' else b'MM') + struct.pack(order + 'HI', 42, ifd))
    out += data + struct.pack(order + 'H', len(entries))
    extra = bytearray()
    extra_at = ifd + 2 + 12 * len(entries) + 4
    for tag in sorted(entries):
        kind, values = entries[tag]
        raw = struct.pack(order + {3: 'H', 4: 'I', 11: 'f', 12: 'd'}[kind] * len(values),
                          *values)
        if len(raw) <= 4:
            out += struct.pack(order + 'HHI', tag, kind, len(values)) + raw.ljust(4, b'\0')
        else:
            out += struct.pack(order + 'HHII', tag, kind, len(values), extra_at + len(extra))
            extra += raw
    return bytes(out + struct.pack(order + 'I', 0) + extra)


def bigtiff(entries, data):
    """A little-endian BigTIFF with `data` at offset 16 and one directory of
    {tag: (type, [values])}, every value held in its entry (8 bytes)."""
    ifd = 16 + len(data)
    out = bytearray(b'II' + struct.pack('<HHHQ', 43, 8, 0, ifd) + data)
    out += struct.pack('<Q', len(entries))
    fmt = {3: 'H', 4: 'I', 16: 'Q'}
    for tag in sorted(entries):
        kind, values = entries[tag]
        raw = struct.pack('<' + fmt[kind] * len(values), *values)
        assert len(raw) <= 8
        out += struct.pack('<HHQ', tag, kind, len(values)) + raw.ljust(8, b'\0')
    return bytes(out + struct.pack('<Q', 0))


def page(width, height, data, compression, bps=8, tags=()):
    entries = {256: (4, [width]), 257: (4, [height]), 258: (3, [bps]),
               259: (3, [compression]), 262: (3, [0 if bps == 1 else 1]), 273: (4, [8]),
               277: (3, [1]), 278: (4, [height]), 279: (4, [len(data)])}
    entries.update(dict(tags))
    return tiff(entries, data)


def fax_wide():
    """Group 4, 16 rows declared 2**27 pixels wide, from two bytes."""
    return page(1 << 27, 16, b'\xff\xff', 4, bps=1)


def fax_strip():
    """Group 4 strips of 64 rows of 65536 pixels: a plausible page in all
    (one strip holds enough bytes), but strip 1 has one byte for 4 MiB."""
    big = bytes(8200)
    return page(65536, 128, big + b'\0', 4, bps=1,
                tags={278: (4, [64]), 273: (4, [8, 8 + len(big)]), 279: (4, [len(big), 1])})


def shared_strips():
    """256 Deflate strips of 4 MiB of zeros, every one the same 4 KiB."""
    rows, width = 256, 16384
    stream = zlib.compress(bytes(rows * width), 9)
    n = 256
    return page(width, rows * n, stream, 8,
                tags={278: (4, [rows]), 273: (4, [8] * n), 279: (4, [len(stream)] * n)})


def huge_tile():
    """A 16 x 16 image in one 32768 x 32768 Deflate tile of 11 bytes."""
    stream = zlib.compress(bytes(256))
    entries = {256: (4, [16]), 257: (4, [16]), 258: (3, [8]), 259: (3, [8]),
               262: (3, [1]), 277: (3, [1]), 322: (4, [32768]), 323: (4, [32768]),
               324: (4, [8]), 325: (4, [len(stream)])}
    return tiff(entries, stream)


def bigtiff_wrap():
    """BigTIFF: a strip at offset 16 whose byte count (2**64 - 8) wraps a
    64-bit sum, on a 20000 x 20000 page."""
    entries = {256: (4, [20000]), 257: (4, [20000]), 258: (3, [8]), 259: (3, [1]),
               262: (3, [1]), 273: (16, [16]), 277: (3, [1]), 278: (4, [20000]),
               279: (16, [(1 << 64) - 8])}
    return bigtiff(entries, b'\0' * 8)


def float_inf():
    """ImageWidth stored as the float infinity."""
    return page(8, 8, bytes(64), 1, tags={256: (11, [float('inf')])})


def j2k_declared():
    """An HTJ2K codestream of an 8 x 8 image whose SIZ declares 65535 x
    65535 in one tile."""
    import numpy
    from vexlora import htj2k_encode
    stream = bytearray(htj2k_encode(numpy.zeros((8, 8), numpy.uint8)))
    assert stream[2:4] == b'\xff\x51'
    stream[8:16] = struct.pack('>II', 65535, 65535)  # Xsiz, Ysiz
    stream[24:32] = struct.pack('>II', 65535, 65535)  # XTsiz, YTsiz
    return bytes(stream)


# file name -> builder, the error imread raises, text the message holds
BOMBS = {
    'bomb-fax-wide.tif': (fax_wide, ValueError, 'cannot come from 2 bytes of ccittfax4'),
    'bomb-fax-strip.tif': (fax_strip, ValueError, 'strip 1 of page 0'),
    'bomb-shared-strips.tif': (shared_strips, ValueError, 'cannot come from'),
    'bomb-huge-tile.tif': (huge_tile, ValueError, 'tile 0 of page 0'),
    'bomb-bigtiff-wrap.tif': (bigtiff_wrap, ValueError, 'StripByteCounts[0]=18446744073709551608'),
    'bomb-float-inf.tif': (float_inf, ValueError, 'TIFF tag 256 has the value inf'),
    'bomb-j2k-declared.j2c': (j2k_declared, ValueError, 'cannot come from a codestream'),
}


if __name__ == '__main__':
    import pathlib
    folder = pathlib.Path(sys.argv[1])
    for name, (make, _, _) in BOMBS.items():
        data = make()
        (folder / name).write_bytes(data)
        print(name, len(data))
