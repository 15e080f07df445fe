/* Internals of the ccitt library shared by its sources: code tables, the bit
 * reader and the row decoders. Not part of the public interface. */
#ifndef CCITT_PRIVATE_H
#define CCITT_PRIVATE_H

#include <stdint.h>
#include <string.h>

#include "ccitt.h"

/* One run-length code of ITU-T T.4. `code` holds the code's bits left-aligned
 * in 16 bits, the rest zero. */
typedef struct ccitt_code {
    uint16_t code;
    uint8_t length;
    uint8_t reserved;
    uint16_t run;
} ccitt_code;

extern const ccitt_code ccitt_white_terminating[64];
extern const ccitt_code ccitt_white_makeup[27];
extern const ccitt_code ccitt_black_terminating[64];
extern const ccitt_code ccitt_black_makeup[27];
extern const ccitt_code ccitt_extended_makeup[13];

/* Lookup tables indexed by the next 13 bits of input. An entry is zero when no
 * code is a prefix of those bits, else (length << 8) | value, with value
 * 0..63 a terminating run, 64..103 a make-up run of (value - 63) * 64 pixels,
 * CCITT_LUT_EOL the end-of-line code. */
#define CCITT_LUT_BITS 13
#define CCITT_LUT_SIZE (1 << CCITT_LUT_BITS)
#define CCITT_LUT_EOL 105
#define CCITT_LUT_EOL_ENTRY ((12 << 8) | CCITT_LUT_EOL)

extern uint16_t ccitt_lut_white[CCITT_LUT_SIZE];
extern uint16_t ccitt_lut_black[CCITT_LUT_SIZE];
extern uint8_t ccitt_lut_ready;

/* Every byte with its bits in reverse order, for input whose bytes hold their
 * first bit in the least significant place (TIFF fill order 2). */
extern uint8_t ccitt_reverse[256];

/* Bit reader over the caller's input. `bits` holds `nbits` valid bits
 * left-aligned (the next input bit is the most significant one), with zeros
 * below them, so a table lookup near the end of the input sees zero bits. */
typedef struct ccitt_reader {
    const uint8_t *pos; /* next input byte not yet loaded */
    int64_t size;       /* input bytes not yet loaded */
    uint32_t bits;
    int32_t nbits; /* 0..32 */
    int32_t lsb;   /* bytes are read through ccitt_reverse */
} ccitt_reader;

static inline void ccitt_reader_init(ccitt_reader *r, const uint8_t *src, int64_t srcsize) {
    r->pos = src;
    r->size = srcsize;
    r->bits = 0;
    r->nbits = 0;
    r->lsb = 0;
}

/* Loads whole bytes until `need` bits are valid or the input ends. Callers
 * only call it with nbits < need <= 25, so no byte is shifted out. */
static inline void ccitt_reader_fill(ccitt_reader *r, int need) {
    /* Reversing each byte as it is loaded reads fill order 2 without a
     * copy of the input; the branch is the same for the whole input. */
    while (r->nbits < need && r->size > 0) {
        uint32_t byte = r->lsb ? ccitt_reverse[*r->pos] : *r->pos;
        r->bits |= byte << (24 - r->nbits);
        r->nbits += 8;
        r->pos++;
        r->size--;
    }
}

/* Consumes n <= nbits bits. */
static inline void ccitt_reader_skip(ccitt_reader *r, int n) {
    /* A 32-bit shift by 32 is undefined; n is at most 25 in practice. */
    r->bits = n < 32 ? r->bits << n : 0;
    r->nbits -= n;
}

/* Drops the rest of the partly consumed input byte. Bytes are loaded whole,
 * so this puts the next bit on a byte boundary of the input. */
static inline void ccitt_reader_align(ccitt_reader *r) {
    int d = r->nbits & 7;
    if (d > 0)
        ccitt_reader_skip(r, d);
}

/* True when the next 12 bits are the end-of-line code 000000000001. Bits
 * below the valid ones are zero, so a shorter tail never matches. */
static inline int ccitt_reader_eol(const ccitt_reader *r) {
    return (r->bits >> 20) == 1;
}

/* Consumes zero fill bits and the EOL code after them, if the next bits are
 * such. T.4 allows fill bits before every EOL code, and libtiff accepts them
 * whatever T4Options says, so this does too: at least 11 zero bits followed
 * by a one bit are an EOL code, never the start of a row, whose codes have at
 * most 7 leading zero bits. Returns 0 when there is none; the reader may then
 * have consumed zero bits. */
static inline int ccitt_find_eol(ccitt_reader *r) {
    for (;;) {
        if (r->nbits <= 12)
            ccitt_reader_fill(r, 13);
        if (r->nbits < 12 || (r->bits >> 31))
            return 0;
        if (ccitt_reader_eol(r)) {
            ccitt_reader_skip(r, 12);
            return 1;
        }
        ccitt_reader_skip(r, 1);
    }
}

static inline void ccitt_lut_ensure(void) {
    if (!ccitt_lut_ready)
        ccitt_lut_init();
}

/* Outcomes of ccitt_read_run other than a run length (which is >= 0). */
#define CCITT_RUN_NOCODE -1 /* no code matches; *total holds the make-up sum */
#define CCITT_RUN_SHORT -2  /* the code is longer than the bits left */
#define CCITT_RUN_EOL -3    /* an end-of-line code, left unconsumed */

/* Reads one run of the colour that `lut` belongs to: any make-up codes, then
 * a terminating code. Make-up codes read before a failure stay consumed; the
 * failing code does not. The sum saturates rather than overflows; decoders
 * clip every run to the rest of the row anyway. Inline, so that the row
 * decoders keep their reader in registers. */
static inline int64_t ccitt_read_run(ccitt_reader *r, const uint16_t *lut, int64_t *total) {
    int64_t sum = 0;
    for (;;) {
        if (r->nbits <= 12)
            ccitt_reader_fill(r, 13);
        unsigned entry = lut[r->bits >> (32 - CCITT_LUT_BITS)];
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
        ccitt_reader_skip(r, length);
        if (value < 64)
            return sum + value;
        if (sum < INT64_C(0x7ffffffffffff000))
            sum += (int64_t)(value - 63) * 64;
    }
}

/* The changing elements of two rows: the positions where a row's colour
 * differs from the pixel before it (left of a row is white), in increasing
 * order, each list ended by at least three copies of the row's width. The
 * two-dimensional decoder finds b1 and b2 in the reference row's list, a
 * step or two per code, instead of scanning its pixels: that scan took
 * about half the time of decoding a Group 4 text page, which is now 1.6
 * times as fast.
 *
 * A row's changes are at most its width, and at most one more than the bits
 * its codes take (every run that a row decoder writes comes from a code of
 * at least one bit, except the white rest of a row whose data ends), so
 * ccitt_changes_init's min(width, 8 * srcsize + 1) places plus the three
 * ends hold any row's list, whatever the data. */
typedef struct ccitt_changes {
    int64_t *ref; /* the reference row's: before the first row, a white row */
    int64_t *cur; /* the row being decoded */
} ccitt_changes;

int ccitt_changes_init(ccitt_changes *c, int64_t width, int64_t srcsize);
void ccitt_changes_free(ccitt_changes *c);

/* After a row: it becomes the reference of the next. */
static inline void ccitt_changes_next(ccitt_changes *c) {
    int64_t *t = c->ref;
    c->ref = c->cur;
    c->cur = t;
}

/* Decodes a one-dimensional row into `row`; `changes`, when not NULL,
 * receives its changing elements. With `row` NULL (in the size passes), the
 * row's pixels are not written. */
void ccitt_decode_row_1d(ccitt_reader *r, uint8_t *row, int64_t width, int64_t *changes);

/* Decodes a two-dimensional row into `row` (NULL: only the changes) against
 * the reference row's changing elements `ref`; `changes` receives the row's
 * own. Returns 0, or
 * CCITT_VALUE_ERROR for an invalid mode or run code, or no input at all (the
 * row and `changes` are then undefined). */
int ccitt_decode_row_2d(ccitt_reader *r, uint8_t *row, int64_t width, const int64_t *ref,
                        int64_t *changes);

/* The passes of the three TIFF schemes with the fill order as a flag; the
 * exported functions of the same names without "_impl" read fill order 1. */
int64_t ccitt_rle_size_impl(const uint8_t *src, int64_t srcsize, int64_t width, int lsb);
int64_t ccitt_rle_decode_impl(const uint8_t *src, int64_t srcsize, uint8_t *dst, int64_t dstsize,
                              int64_t width, int lsb);
int64_t ccitt_fax3_size_impl(const uint8_t *src, int64_t srcsize, int64_t width, int t4options,
                             int lsb);
int64_t ccitt_fax3_decode_impl(const uint8_t *src, int64_t srcsize, uint8_t *dst, int64_t dstsize,
                               int64_t width, int t4options, int lsb);
int64_t ccitt_fax4_size_impl(const uint8_t *src, int64_t srcsize, int64_t width, int lsb);
int64_t ccitt_fax4_decode_impl(const uint8_t *src, int64_t srcsize, uint8_t *dst, int64_t dstsize,
                               int64_t width, int lsb);

/* rows * width, or CCITT_VALUE_ERROR when rows is 0 or the product overflows. */
static inline int64_t ccitt_size_result(int64_t rows, int64_t width) {
    if (rows <= 0 || rows > INT64_MAX / width)
        return CCITT_VALUE_ERROR;
    return rows * width;
}

/* The arguments every decoding pass requires: input to read and an output
 * that holds at least one row. */
static inline int ccitt_decode_args_valid(const uint8_t *src, int64_t srcsize, const uint8_t *dst,
                                          int64_t dstsize, int64_t width) {
    return src != NULL && dst != NULL && srcsize >= 0 && dstsize >= 0 && width >= 1 &&
           width <= dstsize;
}

#endif /* CCITT_PRIVATE_H */
