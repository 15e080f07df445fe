"""TIFF LZW written by hand: code sequences packed as libtiff reads them, in
the usual form (most significant bit first, the width growing one code
early) or the old one (least significant bit first, growing on time), which
libtiff still reads but no longer writes."""

CLEAR, EOI = 256, 257


def codes(data, *, clear_at=4094):
    """The LZW codes of `data`: a clear, the codes, a clear whenever the next
    free code reaches `clear_at`, and the end code."""
    out = [CLEAR]
    table = {bytes([i]): i for i in range(256)}
    free = 258
    current = b''
    for byte in data:
        longer = current + bytes([byte])
        if longer in table:
            current = longer
            continue
        out.append(table[current])
        table[longer] = free
        free += 1
        current = bytes([byte])
        if free >= clear_at:
            out.append(CLEAR)
            table = {bytes([i]): i for i in range(256)}
            free = 258
    if current:
        out.append(table[current])
    out.append(EOI)
    return out


def pack(sequence, *, old_style=False):
    """The bytes of a code sequence, each code as wide as the decoder expects
    it (9 bits after a clear; one bit more each time the table reaches the
    next power of two, one code early unless `old_style`)."""
    width, free, first = 9, 258, True
    acc = count = 0
    out = bytearray()
    for code in sequence:
        if old_style:
            acc |= code << count
            count += width
            while count >= 8:
                out.append(acc & 255)
                acc >>= 8
                count -= 8
        else:
            acc = acc << width | code
            count += width
            while count >= 8:
                out.append(acc >> (count - 8) & 255)
                count -= 8
            acc &= (1 << count) - 1
        if code == CLEAR:
            width, free, first = 9, 258, True
        elif code == EOI:
            pass
        elif first:
            first = False
        else:
            free += 1
            if free >= (1 << width) - (0 if old_style else 1) and width < 12:
                width += 1
    if count:
        out.append(acc & 255 if old_style else acc << (8 - count) & 255)
    return bytes(out)


def encode(data, *, old_style=False):
    """`data` LZW-coded as a TIFF strip."""
    return pack(codes(bytes(data)), old_style=old_style)
