/* The one- and two-dimensional row decoders that all three schemes use. */
#include <stdlib.h>

#include "ccitt_private.h"

/* Sets n pixels from x to `colour`. Text has many short runs, for which a
 * call to memset costs more than the bytes it writes; those are written with
 * four 8-byte stores instead (up to 32 rather than 16 bytes made decoding a
 * text page 6% faster, up to 64 no faster still). The stores may reach past
 * the run, but never past the row, and every decoder writes the row from
 * left to right up to its end, so the extra bytes are overwritten by the
 * runs that follow. */
static inline void put_run(uint8_t *row, int64_t x, int64_t n, int64_t width, unsigned colour) {
    if (n <= 32 && width - x >= 32) {
        uint64_t v = colour ? UINT64_C(0x0101010101010101) : 0;
        memcpy(row + x, &v, 8);
        memcpy(row + x + 8, &v, 8);
        memcpy(row + x + 16, &v, 8);
        memcpy(row + x + 24, &v, 8);
    } else {
        memset(row + x, (int)colour, (size_t)n);
    }
}

/* The row decoders keep the reader in a 64-bit copy of their own, loaded
 * eight bytes at a time where the input allows, and hand back the 32-bit
 * reader the other passes share. Against loading a byte at a time, this made
 * decoding a text page a few per cent faster (3-5%, near the noise). */
typedef struct wide_reader {
    uint64_t bits; /* nbits valid bits, left-aligned, zeros below */
    int nbits;     /* 0..63 */
    int lsb;
    const uint8_t *pos; /* next input byte not yet loaded */
    int64_t size;       /* input bytes not yet loaded */
} wide_reader;

static inline wide_reader wide_from(const ccitt_reader *r) {
    wide_reader w = {(uint64_t)r->bits << 32, r->nbits, r->lsb, r->pos, r->size};
    return w;
}

/* Back to the 32-bit reader. Bytes are loaded whole, so the last whole
 * bytes of the valid bits are the last bytes loaded: those that do not fit
 * in 32 bits go back to the input. */
static inline void wide_to(const wide_reader *w, ccitt_reader *r) {
    int nbits = w->nbits;
    int back = nbits > 32 ? (nbits - 25) >> 3 : 0;
    nbits -= 8 * back;
    r->bits = (uint32_t)((w->bits & ~(~UINT64_C(0) >> nbits)) >> 32);
    r->nbits = nbits;
    r->pos = w->pos - back;
    r->size = w->size + back;
}

/* Eight input bytes as a big-endian number, each byte's bits reversed first
 * for fill order 2. */
static inline uint64_t load_word(const uint8_t *p, int lsb) {
    uint64_t v;
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
#else
    v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
#endif
    if (lsb) {
        v = ((v >> 1) & UINT64_C(0x5555555555555555)) | ((v & UINT64_C(0x5555555555555555)) << 1);
        v = ((v >> 2) & UINT64_C(0x3333333333333333)) | ((v & UINT64_C(0x3333333333333333)) << 2);
        v = ((v >> 4) & UINT64_C(0x0f0f0f0f0f0f0f0f)) | ((v & UINT64_C(0x0f0f0f0f0f0f0f0f)) << 4);
    }
    return v;
}

/* Loads whole bytes until at least 56 bits are valid or the input ends.
 * Callers call it with nbits <= 55. */
static inline void wide_fill(wide_reader *w) {
    if (w->size >= 8) {
        const int n = (63 - w->nbits) >> 3;
        w->bits |= load_word(w->pos, w->lsb) >> w->nbits;
        w->nbits += 8 * n;
        w->pos += n;
        w->size -= n;
        /* The word's bytes after the n loaded ones stay unloaded: clear them. */
        w->bits &= ~(~UINT64_C(0) >> w->nbits);
        return;
    }
    while (w->nbits <= 55 && w->size > 0) {
        uint64_t byte = w->lsb ? ccitt_reverse[*w->pos] : *w->pos;
        w->bits |= byte << (56 - w->nbits);
        w->nbits += 8;
        w->pos++;
        w->size--;
    }
}

/* Consumes n <= nbits bits, n < 64. */
static inline void wide_skip(wide_reader *w, int n) {
    w->bits <<= n;
    w->nbits -= n;
}

/* ccitt_read_run on the wide reader. */
static inline int64_t wide_read_run(wide_reader *r, const uint16_t *lut, int64_t *total) {
    int64_t sum = 0;
    for (;;) {
        if (r->nbits <= 12)
            wide_fill(r);
        unsigned entry = lut[r->bits >> (64 - CCITT_LUT_BITS)];
        if (entry == 0) {
            *total = sum;
            return CCITT_RUN_NOCODE;
        }
        unsigned value = entry & 0xff;
        int length = (int)(entry >> 8);
        if (value == CCITT_LUT_EOL)
            return CCITT_RUN_EOL;
        if (length > r->nbits)
            return CCITT_RUN_SHORT;
        wide_skip(r, length);
        if (value < 64)
            return sum + value;
        if (sum < INT64_C(0x7ffffffffffff000))
            sum += (int64_t)(value - 63) * 64;
    }
}

int ccitt_changes_init(ccitt_changes *c, int64_t width, int64_t srcsize) {
    /* At least min(width, 8 * srcsize + 1), without overflowing. */
    int64_t most = srcsize < (width - 1) / 8 ? 8 * srcsize + 1 : width;
    c->ref = c->cur = NULL;
    if (most > (int64_t)(SIZE_MAX / sizeof(int64_t) / 2) - 3)
        return CCITT_MEMORY_ERROR;
    c->ref = malloc((size_t)(most + 3) * sizeof(int64_t));
    c->cur = malloc((size_t)(most + 3) * sizeof(int64_t));
    if (c->ref == NULL || c->cur == NULL) {
        ccitt_changes_free(c);
        return CCITT_MEMORY_ERROR;
    }
    c->ref[0] = c->ref[1] = c->ref[2] = width;
    c->cur[0] = c->cur[1] = c->cur[2] = width;
    return 0;
}

void ccitt_changes_free(ccitt_changes *c) {
    free(c->ref);
    free(c->cur);
    c->ref = c->cur = NULL;
}

/* Where a row decoder writes: the row's pixels and changing elements. The
 * size passes need only the changes, which the decoders note in any case
 * when a two-dimensional row may follow. */
typedef struct row_out {
    uint8_t *row;
    int64_t width;
    int64_t *change; /* the next changing element's place */
    unsigned pixel;  /* the colour of the last pixel written */
} row_out;

/* What a row decoder writes; constant in each of its instances. */
enum { OUT_PIXELS = 1, OUT_CHANGES = 2 };

/* Writes n pixels of `colour` from x, and notes a changing element at x
 * when the run is not empty and changes the colour. The store at `change`
 * is unconditional: the list always has room for it. */
static inline void out_run(row_out *o, int64_t x, int64_t n, unsigned colour, unsigned what) {
    if (what & OUT_PIXELS)
        put_run(o->row, x, n, o->width, colour);
    if (what & OUT_CHANGES) {
        const int changes = n > 0 && colour != o->pixel;
        *o->change = x;
        o->change += changes;
        o->pixel = n > 0 ? colour : o->pixel;
    }
}

/* Ends the list of changing elements. */
static inline void out_end(row_out *o) {
    o->change[0] = o->change[1] = o->change[2] = o->width;
}

static inline void decode_row_1d(ccitt_reader *reader, row_out *out, unsigned what) {
    wide_reader local = wide_from(reader), *r = &local;
    const int64_t width = out->width;
    int64_t x = 0;
    unsigned colour = 0;
    while (x < width) {
        int64_t total = 0;
        int64_t run = wide_read_run(r, colour ? ccitt_lut_black : ccitt_lut_white, &total);
        if (run < 0) {
            /* Make-up codes that exactly complete the row need no
             * terminating code to make sense of them. */
            if (run == CCITT_RUN_NOCODE && total > 0 && total == width - x) {
                out_run(out, x, total, colour, what);
                x = width;
            }
            break;
        }
        int64_t n = run < width - x ? run : width - x;
        out_run(out, x, n, colour, what);
        x += n;
        colour ^= 1;
    }
    if (x < width)
        out_run(out, x, width - x, 0, what);
    if (what & OUT_CHANGES)
        out_end(out);
    wide_to(r, reader);
}

void ccitt_decode_row_1d(ccitt_reader *reader, uint8_t *row, int64_t width, int64_t *changes) {
    row_out out = {row, width, changes, 0};
    if (row != NULL && changes != NULL)
        decode_row_1d(reader, &out, OUT_PIXELS | OUT_CHANGES);
    else if (row != NULL)
        decode_row_1d(reader, &out, OUT_PIXELS);
    else if (changes != NULL)
        decode_row_1d(reader, &out, OUT_CHANGES);
    else
        decode_row_1d(reader, &out, 0);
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

/* The row decoder proper, on the caller's local reader.
 *
 * a0 and the colour are those of T.4's decoding: a0 = -1 before the row's
 * first code. j is the first changing element of the reference row right of
 * a0; b1 is that one or the next, whichever has the colour opposite to a0's
 * (even places in the list change to black, odd ones to white). a0 never
 * moves left, so j only moves right, over each reference element once. */
static inline int decode_row_2d(wide_reader *r, row_out *out, const int64_t *ref,
                                unsigned what) {
    const int64_t width = out->width;
    int64_t a0 = -1, j = 0;
    unsigned colour = 0;
    while (a0 < width) {
        if (r->nbits <= 6)
            wide_fill(r);
        int64_t s = a0 < 0 ? 0 : a0;
        if (r->nbits == 0) {
            if (a0 < 0)
                return CCITT_VALUE_ERROR;
            out_run(out, s, width - s, 0, what);
            return 0;
        }
        const mode_code code = mode_codes[r->bits >> 57];
        const int length = code.length, offset = code.offset;
        const unsigned mode = code.mode;
        if (mode == MODE_INVALID)
            return CCITT_VALUE_ERROR;
        if (length > r->nbits) {
            /* The data ends inside this code. */
            out_run(out, s, width - s, 0, what);
            return 0;
        }
        wide_skip(r, length);
        /* The list ends in the width, and a0 < width, so this stops. */
        while (ref[j] <= a0)
            j++;
        const int64_t b = j + (int64_t)((j & 1) ^ colour);
        if (mode == MODE_VERTICAL) {
            int64_t a1 = ref[b] + offset;
            if (a1 < s)
                a1 = s;
            else if (a1 > width)
                a1 = width;
            out_run(out, s, a1 - s, colour, what);
            colour ^= 1;
            a0 = a1;
        } else if (mode == MODE_PASS) {
            /* b2; past the end of the reference row's changes, b1 and b2
             * are both the width (the list ends in three copies of it). */
            const int64_t b2 = ref[b + 1];
            out_run(out, s, b2 - s, colour, what);
            a0 = b2;
        } else {
            int64_t total;
            const uint16_t *lut1 = colour ? ccitt_lut_black : ccitt_lut_white;
            const uint16_t *lut2 = colour ? ccitt_lut_white : ccitt_lut_black;
            int64_t r1 = wide_read_run(r, lut1, &total);
            if (r1 < 0)
                return CCITT_VALUE_ERROR;
            int64_t r2 = wide_read_run(r, lut2, &total);
            if (r2 < 0)
                return CCITT_VALUE_ERROR;
            int64_t c1 = r1 < width - s ? r1 : width - s;
            out_run(out, s, c1, colour, what);
            int64_t c2 = r2 < width - s - c1 ? r2 : width - s - c1;
            out_run(out, s + c1, c2, colour ^ 1, what);
            a0 = s + c1 + c2;
        }
    }
    return 0;
}

int ccitt_decode_row_2d(ccitt_reader *reader, uint8_t *row, int64_t width, const int64_t *ref,
                        int64_t *changes) {
    /* Local copies: stores to the row could alias the caller's reader,
     * which would otherwise be reloaded after every run. */
    wide_reader local = wide_from(reader);
    row_out out = {row, width, changes, 0};
    int result = row != NULL ? decode_row_2d(&local, &out, ref, OUT_PIXELS | OUT_CHANGES)
                             : decode_row_2d(&local, &out, ref, OUT_CHANGES);
    out_end(&out);
    wide_to(&local, reader);
    return result;
}
