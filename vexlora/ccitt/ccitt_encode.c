/* Encoders for the three TIFF schemes. They write the bits that libtiff's
 * encoders write for the same page (see ccitt.h for where they differ), so
 * every choice below follows libtiff's: the order of make-up codes, the
 * colour of the runs of horizontal mode, where b1 is looked for, the fill
 * bits before EOL codes and the tag bits of the RTC. */
#include <stdlib.h>

#include "ccitt_private.h"

/* Bit writer: `acc` holds `n` (< 32) pending bits in its top bits; whole
 * 32-bit words go out as soon as they are complete. Output that does not fit
 * sets `full` and is dropped. */
typedef struct writer {
    uint8_t *pos;
    uint8_t *end;
    uint64_t acc;
    int n;
    int full;
} writer;

static inline void put_bits(writer *w, uint32_t code, int length) {
    w->acc |= (uint64_t)code << (64 - w->n - length);
    w->n += length;
    if (w->n >= 32) {
        if (w->end - w->pos >= 4) {
            const uint32_t v = (uint32_t)(w->acc >> 32);
            w->pos[0] = (uint8_t)(v >> 24);
            w->pos[1] = (uint8_t)(v >> 16);
            w->pos[2] = (uint8_t)(v >> 8);
            w->pos[3] = (uint8_t)v;
            w->pos += 4;
        } else {
            w->full = 1;
        }
        w->acc <<= 32;
        w->n -= 32;
    }
}

static inline void put_code(writer *w, const ccitt_code *c) {
    put_bits(w, (uint32_t)c->code >> (16 - c->length), c->length);
}

/* Zero bits up to the next byte boundary. */
static inline void put_align(writer *w) {
    const int pad = -w->n & 7;
    if (pad > 0)
        put_bits(w, 0, pad);
}

/* Writes out the pending bits, the last byte padded with zeros. */
static void put_flush(writer *w) {
    put_align(w);
    for (int i = 0; i < w->n; i += 8) {
        if (w->pos == w->end) {
            w->full = 1;
            break;
        }
        *w->pos++ = (uint8_t)(w->acc >> (56 - i));
    }
    w->acc = 0;
    w->n = 0;
}

/* One run: make-up codes of 2560 while 2624 or more pixels are left (as
 * libtiff does, so that a run of 2560..2623 ends with the make-up code of its
 * own multiple of 64), then at most one more make-up code and the
 * terminating code. */
static inline void put_run(writer *w, int64_t span, unsigned colour) {
    const ccitt_code *term = colour ? ccitt_black_terminating : ccitt_white_terminating;
    const ccitt_code *makeup = colour ? ccitt_black_makeup : ccitt_white_makeup;
    while (span >= 2624) {
        put_code(w, &ccitt_extended_makeup[12]);
        span -= 2560;
    }
    if (span >= 64) {
        const int64_t m = span >> 6;
        put_code(w, m <= 27 ? &makeup[m - 1] : &ccitt_extended_makeup[m - 28]);
        span -= m << 6;
    }
    put_code(w, &term[span]);
}

/* The end-of-line code, with libtiff's fill bits (T4Options bit 4: as many
 * zero bits as make the EOL code end on a byte boundary) and, with
 * two-dimensional coding, the tag bit of the row that follows. */
static void put_eol(writer *w, int fillbits, int tag) {
    if (fillbits) {
        const int free_bits = 8 - (w->n & 7);
        if (free_bits != 4)
            put_bits(w, 0, free_bits > 4 ? free_bits - 4 : free_bits + 4);
    }
    if (tag < 0)
        put_bits(w, 1, 12);
    else
        put_bits(w, (1u << 1) | (unsigned)tag, 13);
}

/* ---------------------------------------------------------------------------
 * Changing elements of a row */

/* The first position q >= p with row[q] != 0, or width; bytes. */
static inline int64_t next_set(const uint8_t *row, int64_t p, int64_t width) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (width - p >= 8) {
        uint64_t v;
        memcpy(&v, row + p, 8);
        if (v)
            return p + (__builtin_ctzll(v) >> 3);
        p += 8;
    }
#endif
    while (p < width && row[p] == 0)
        p++;
    return p;
}

/* The first position q >= p with row[q] == 0, or width; bytes. */
static inline int64_t next_clear(const uint8_t *row, int64_t p, int64_t width) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t ones = UINT64_C(0x0101010101010101), highs = UINT64_C(0x8080808080808080);
    while (width - p >= 8) {
        uint64_t v;
        memcpy(&v, row + p, 8);
        /* The lowest flagged byte is the first zero byte; borrows can only
         * flag bytes above a zero byte. */
        const uint64_t zero = (v - ones) & ~v & highs;
        if (zero)
            return p + (__builtin_ctzll(zero) >> 3);
        p += 8;
    }
#endif
    while (p < width && row[p] != 0)
        p++;
    return p;
}

static inline int item_set(const uint8_t *p, int itemsize) {
    switch (itemsize) {
    case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        return v != 0;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v != 0;
    }
    case 8: {
        uint64_t v;
        memcpy(&v, p, 8);
        return v != 0;
    }
    default:
        return *p != 0;
    }
}

/* Fills c with the positions where the row changes colour, starting from
 * white (c[0] is the first black pixel), followed by three copies of width
 * as sentinels for the searches of the encoders. Items of itemsize bytes,
 * any non-zero item black. */
static void row_changes(const uint8_t *row, int64_t width, int itemsize, int64_t *c) {
    int64_t n = 0;
    if (itemsize == 1) {
        int64_t x = 0;
        for (;;) {
            x = next_set(row, x, width);
            if (x >= width)
                break;
            c[n++] = x;
            x = next_clear(row, x, width);
            if (x >= width)
                break;
            c[n++] = x;
        }
    } else {
        int colour = 0;
        for (int64_t x = 0; x < width; x++) {
            if (item_set(row + x * itemsize, itemsize) != colour) {
                c[n++] = x;
                colour ^= 1;
            }
        }
    }
    c[n] = c[n + 1] = c[n + 2] = width;
}

/* ---------------------------------------------------------------------------
 * Rows */

static void encode_row_1d(writer *w, const int64_t *a, int64_t width) {
    int64_t x = 0;
    for (int64_t i = 0;; i++) {
        const int64_t next = a[i];
        put_run(w, next - x, (unsigned)(i & 1));
        x = next;
        if (x >= width)
            break;
    }
}

/* Two-dimensional coding of the row with changes `a` against the reference
 * row with changes `b`. b1 is the first change of the reference row right of
 * a0 to the colour opposite to a0's (c[j] with even j changes to black). */
static void encode_row_2d(writer *w, const int64_t *a, const int64_t *b, int64_t width) {
    static const uint8_t vcode[7] = {0x02, 0x02, 0x02, 0x1, 0x3, 0x3, 0x3};
    static const uint8_t vlength[7] = {7, 6, 3, 1, 3, 6, 7};
    int64_t a0 = 0, ia = 0, ib = 0;
    unsigned colour = 0;
    int64_t a1 = a[0], b1 = b[0], b2 = b[1];
    for (;;) {
        if (b2 >= a1) {
            const int64_t d = a1 - b1;
            if (d < -3 || d > 3) {
                const int64_t a2 = a[ia + 1];
                put_bits(w, 1, 3);
                put_run(w, a1 - a0, colour);
                put_run(w, a2 - a1, colour ^ 1);
                a0 = a2;
                ia += 2;
            } else {
                put_bits(w, vcode[d + 3], vlength[d + 3]);
                a0 = a1;
                colour ^= 1;
                ia += 1;
            }
        } else {
            put_bits(w, 1, 4);
            a0 = b2;
        }
        if (a0 >= width)
            break;
        while (a[ia] <= a0)
            ia++;
        a1 = a[ia];
        /* ib, the first change right of a0, only moves forward; b1 may be
         * the change after it, which a later colour may not skip. */
        while (b[ib] <= a0)
            ib++;
        const int64_t jb = ib + ((unsigned)(ib & 1) != colour);
        b1 = b[jb];
        b2 = b[jb + 1];
    }
}

/* ---------------------------------------------------------------------------
 * Entry points */

enum { SCHEME_RLE, SCHEME_FAX3, SCHEME_FAX4 };

static int encode_args_valid(const void *src, int64_t height, int64_t width, int itemsize,
                             const uint8_t *dst, int64_t dstsize) {
    return src != NULL && dst != NULL && height >= 0 && width >= 1 && dstsize >= 0 &&
           (itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8) &&
           width <= INT64_MAX / 8 / itemsize &&
           (height == 0 || width * itemsize <= INT64_MAX / height);
}

static int64_t encode(int scheme, const uint8_t *src, int64_t height, int64_t width, int itemsize,
                      uint8_t *dst, int64_t dstsize, int t4options, int64_t k) {
    ccitt_lut_ensure();
    const int twod = scheme == SCHEME_FAX3 && (t4options & CCITT_T4_2D) != 0;
    const int fillbits = scheme == SCHEME_FAX3 && (t4options & CCITT_T4_FILLBITS) != 0;
    if ((size_t)width > SIZE_MAX / sizeof(int64_t) / 2 - 3)
        return CCITT_MEMORY_ERROR;
    int64_t *changes = malloc(2 * ((size_t)width + 3) * sizeof(int64_t));
    if (changes == NULL)
        return CCITT_MEMORY_ERROR;
    int64_t *cur = changes, *ref = changes + width + 3;
    ref[0] = ref[1] = ref[2] = width; /* the white row before the first */

    writer w = {dst, dst + dstsize, 0, 0, 0};
    const size_t stride = (size_t)width * (size_t)itemsize;
    /* libtiff's Group 3 state: whether the next row is one-dimensional, and
     * how many two-dimensional rows may still follow. */
    int tag_1d = 1;
    int64_t k_left = k - 1;
    for (int64_t y = 0; y < height && !w.full; y++) {
        row_changes(src + (size_t)y * stride, width, itemsize, cur);
        if (scheme == SCHEME_RLE) {
            encode_row_1d(&w, cur, width);
            put_align(&w);
            continue;
        }
        if (scheme == SCHEME_FAX4) {
            encode_row_2d(&w, cur, ref, width);
        } else if (!twod) {
            put_eol(&w, fillbits, -1);
            encode_row_1d(&w, cur, width);
            continue;
        } else {
            put_eol(&w, fillbits, tag_1d);
            if (tag_1d) {
                encode_row_1d(&w, cur, width);
                tag_1d = 0;
            } else {
                encode_row_2d(&w, cur, ref, width);
                k_left--;
            }
            if (k_left <= 0) {
                tag_1d = 1;
                k_left = k - 1;
            }
        }
        int64_t *t = ref;
        ref = cur;
        cur = t;
    }
    if (scheme == SCHEME_FAX4) {
        put_bits(&w, 1, 12); /* EOFB */
        put_bits(&w, 1, 12);
    }
    /* Group 3: no RTC, as in libtiff's strips. */
    put_flush(&w);
    free(changes);
    if (w.full)
        return CCITT_OUTPUT_TOO_SMALL;
    return (int64_t)(w.pos - dst);
}

CCITT_API int64_t ccitt_encode_bound(int64_t height, int64_t width) {
    if (height < 0 || width < 1)
        return CCITT_VALUE_ERROR;
    /* A row takes at most 7 bits per pixel (a vertical code per pixel) plus
     * a few codes that cover no pixel, its EOL code, tag and fill bits;
     * the data ends with at most 6 EOL codes with tag bits and a padded
     * byte. */
    if (width > INT64_MAX - 16)
        return CCITT_VALUE_ERROR;
    const int64_t row = width + 16;
    if (height > 0 && row > (INT64_MAX - 64) / height)
        return CCITT_VALUE_ERROR;
    return height * row + 64;
}

CCITT_API int64_t ccitt_rle_encode(const void *src, int64_t height, int64_t width, int itemsize,
                                   uint8_t *dst, int64_t dstsize) {
    if (!encode_args_valid(src, height, width, itemsize, dst, dstsize))
        return CCITT_VALUE_ERROR;
    return encode(SCHEME_RLE, src, height, width, itemsize, dst, dstsize, 0, 0);
}

CCITT_API int64_t ccitt_fax3_encode(const void *src, int64_t height, int64_t width, int itemsize,
                                    uint8_t *dst, int64_t dstsize, int t4options, int64_t k) {
    if (!encode_args_valid(src, height, width, itemsize, dst, dstsize) || k < 1)
        return CCITT_VALUE_ERROR;
    return encode(SCHEME_FAX3, src, height, width, itemsize, dst, dstsize, t4options, k);
}

CCITT_API int64_t ccitt_fax4_encode(const void *src, int64_t height, int64_t width, int itemsize,
                                    uint8_t *dst, int64_t dstsize) {
    if (!encode_args_valid(src, height, width, itemsize, dst, dstsize))
        return CCITT_VALUE_ERROR;
    return encode(SCHEME_FAX4, src, height, width, itemsize, dst, dstsize, 0, 0);
}
