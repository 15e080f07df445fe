/* The one- and two-dimensional row decoders that all three schemes use. */
#include "ccitt_private.h"

/* Sets n pixels from x to `colour`. Text has many short runs, for which a
 * call to memset costs more than the bytes it writes; those are written with
 * two 8-byte stores instead. The stores may reach past the run, but never
 * past the row, and every decoder writes the row from left to right up to its
 * end, so the extra bytes are overwritten by the runs that follow. */
static inline void put_run(uint8_t *row, int64_t x, int64_t n, int64_t width, unsigned colour) {
    if (n <= 16 && width - x >= 16) {
        uint64_t v = colour ? UINT64_C(0x0101010101010101) : 0;
        memcpy(row + x, &v, 8);
        memcpy(row + x + 8, &v, 8);
    } else {
        memset(row + x, (int)colour, (size_t)n);
    }
}

/* The first position q >= p with ref[q] == v (0 or 1), or `width`. The
 * reference row holds only 0 and 1, so after flipping the bytes that differ
 * from v to 0 and those equal to v to 1, the lowest set byte of a word is the
 * first match. Most runs of text are short, so the first word is tested on
 * its own before long runs are skipped 32 bytes at a time. (Should the row
 * hold other values, the result still lies in [p, width].) */
static inline int64_t find_pixel(const uint8_t *ref, int64_t p, int64_t width, unsigned v) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t flip = v ? 0 : UINT64_C(0x0101010101010101);
    uint64_t w[4];
    if (width - p >= 8) {
        memcpy(w, ref + p, 8);
        w[0] ^= flip;
        if (w[0])
            return p + (__builtin_ctzll(w[0]) >> 3);
        p += 8;
        while (width - p >= 32) {
            memcpy(w, ref + p, 32);
            if ((w[0] ^ flip) | (w[1] ^ flip) | (w[2] ^ flip) | (w[3] ^ flip))
                break;
            p += 32;
        }
        while (width - p >= 8) {
            memcpy(w, ref + p, 8);
            w[0] ^= flip;
            if (w[0])
                return p + (__builtin_ctzll(w[0]) >> 3);
            p += 8;
        }
    }
#endif
    while (p < width && ref[p] != v)
        p++;
    return p;
}

/* b1: the first changing element of the reference row right of a0 whose
 * colour is opposite to `colour`. */
static inline int64_t find_b1(const uint8_t *ref, int64_t a0, int64_t width, unsigned colour) {
    int64_t p = a0 + 1;
    if (p >= width)
        return width;
    unsigned prev = a0 < 0 ? 0 : ref[a0];
    if (prev != colour)
        p = find_pixel(ref, p, width, colour);
    return find_pixel(ref, p, width, colour ^ 1);
}

void ccitt_decode_row_1d(ccitt_reader *reader, uint8_t *row, int64_t width) {
    /* A local copy: stores to the row could alias the caller's reader, which
     * would otherwise be reloaded after every run. */
    ccitt_reader local = *reader, *r = &local;
    int64_t x = 0;
    unsigned colour = 0;
    while (x < width) {
        int64_t total = 0;
        int64_t run = ccitt_read_run(r, colour ? ccitt_lut_black : ccitt_lut_white, &total);
        if (run < 0) {
            /* Make-up codes that exactly complete the row need no
             * terminating code to make sense of them. */
            if (run == CCITT_RUN_NOCODE && total > 0 && total == width - x) {
                memset(row + x, (int)colour, (size_t)total);
                *reader = local;
                return;
            }
            break;
        }
        int64_t n = run < width - x ? run : width - x;
        put_run(row, x, n, width, colour);
        x += n;
        colour ^= 1;
    }
    if (x < width)
        memset(row + x, 0, (size_t)(width - x));
    *reader = local;
}

enum mode { MODE_INVALID, MODE_PASS, MODE_HORIZONTAL, MODE_VERTICAL };

/* The two-dimensional mode codes of T.4 by their first 7 bits: mode, code
 * length and, for vertical modes, the offset a1 - b1. Patterns that begin
 * with six zero bits (extension codes, EOL) are invalid. */
typedef struct mode_code {
    uint8_t mode;
    uint8_t length;
    int8_t offset;
} mode_code;

/* clang-format off */
static const mode_code mode_codes[128] = {
    /* 0000000, 0000001: invalid; 0000010: VL3; 0000011: VR3 */
    {MODE_INVALID, 0, 0}, {MODE_INVALID, 0, 0}, {MODE_VERTICAL, 7, -3}, {MODE_VERTICAL, 7, 3},
    /* 000010x: VL2; 000011x: VR2 */
    {MODE_VERTICAL, 6, -2}, {MODE_VERTICAL, 6, -2}, {MODE_VERTICAL, 6, 2}, {MODE_VERTICAL, 6, 2},
    /* 0001xxx: pass */
    {MODE_PASS, 4, 0}, {MODE_PASS, 4, 0}, {MODE_PASS, 4, 0}, {MODE_PASS, 4, 0},
    {MODE_PASS, 4, 0}, {MODE_PASS, 4, 0}, {MODE_PASS, 4, 0}, {MODE_PASS, 4, 0},
    /* 001xxxx: horizontal */
    {MODE_HORIZONTAL, 3, 0}, {MODE_HORIZONTAL, 3, 0},
    {MODE_HORIZONTAL, 3, 0}, {MODE_HORIZONTAL, 3, 0},
    {MODE_HORIZONTAL, 3, 0}, {MODE_HORIZONTAL, 3, 0},
    {MODE_HORIZONTAL, 3, 0}, {MODE_HORIZONTAL, 3, 0},
    {MODE_HORIZONTAL, 3, 0}, {MODE_HORIZONTAL, 3, 0},
    {MODE_HORIZONTAL, 3, 0}, {MODE_HORIZONTAL, 3, 0},
    {MODE_HORIZONTAL, 3, 0}, {MODE_HORIZONTAL, 3, 0},
    {MODE_HORIZONTAL, 3, 0}, {MODE_HORIZONTAL, 3, 0},
    /* 010xxxx: VL1 */
    {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1},
    {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1},
    {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1},
    {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1}, {MODE_VERTICAL, 3, -1},
    /* 011xxxx: VR1 */
    {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1},
    {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1},
    {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1},
    {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1}, {MODE_VERTICAL, 3, 1},
    /* 1xxxxxx: V0 */
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
    {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0}, {MODE_VERTICAL, 1, 0},
};
/* clang-format on */

/* The row decoder proper, on a reader that the caller copies back. */
static inline int decode_row_2d(ccitt_reader *r, uint8_t *row, const uint8_t *ref, int64_t width) {
    int64_t a0 = -1;
    unsigned colour = 0;
    while (a0 < width) {
        /* A mode code needs at most 7 bits; loading up to 25 at once
         * saves refills for the codes that follow. Only the bits and the
         * end of the input matter, not how far ahead bytes are loaded. */
        if (r->nbits <= 6)
            ccitt_reader_fill(r, 25);
        if (r->nbits == 0) {
            if (a0 < 0)
                return CCITT_VALUE_ERROR;
            memset(row + a0, 0, (size_t)(width - a0));
            return 0;
        }
        const mode_code code = mode_codes[r->bits >> 25];
        const int length = code.length, offset = code.offset;
        const unsigned mode = code.mode;
        if (mode == MODE_INVALID)
            return CCITT_VALUE_ERROR;
        int64_t s = a0 < 0 ? 0 : a0;
        if (length > r->nbits) {
            /* The data ends inside this code. */
            memset(row + s, 0, (size_t)(width - s));
            return 0;
        }
        ccitt_reader_skip(r, length);
        if (mode == MODE_VERTICAL) {
            int64_t a1 = find_b1(ref, a0, width, colour) + offset;
            if (a1 < s)
                a1 = s;
            else if (a1 > width)
                a1 = width;
            put_run(row, s, a1 - s, width, colour);
            colour ^= 1;
            a0 = a1;
        } else if (mode == MODE_PASS) {
            int64_t b1 = find_b1(ref, a0, width, colour);
            int64_t e = b1 < width ? find_pixel(ref, b1 + 1, width, colour) : width;
            put_run(row, s, e - s, width, colour);
            a0 = e;
        } else {
            int64_t total;
            const uint16_t *lut1 = colour ? ccitt_lut_black : ccitt_lut_white;
            const uint16_t *lut2 = colour ? ccitt_lut_white : ccitt_lut_black;
            int64_t r1 = ccitt_read_run(r, lut1, &total);
            if (r1 < 0)
                return CCITT_VALUE_ERROR;
            int64_t r2 = ccitt_read_run(r, lut2, &total);
            if (r2 < 0)
                return CCITT_VALUE_ERROR;
            int64_t c1 = r1 < width - s ? r1 : width - s;
            put_run(row, s, c1, width, colour);
            int64_t c2 = r2 < width - s - c1 ? r2 : width - s - c1;
            put_run(row, s + c1, c2, width, colour ^ 1);
            a0 = s + c1 + c2;
        }
    }
    return 0;
}

int ccitt_decode_row_2d(ccitt_reader *reader, uint8_t *row, const uint8_t *ref, int64_t width) {
    /* A local copy, as in ccitt_decode_row_1d. */
    ccitt_reader local = *reader;
    int result = decode_row_2d(&local, row, ref, width);
    *reader = local;
    return result;
}
