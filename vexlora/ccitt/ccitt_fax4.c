/* Group 4, ITU-T T.6 (TIFF compression 4). */
#include <stdlib.h>

#include "ccitt_private.h"

/* Bits consumed so far. */
static inline int64_t consumed(const ccitt_reader *r, const uint8_t *src) {
    return (int64_t)(r->pos - src) * 8 - r->nbits;
}

int64_t ccitt_fax4_size_impl(const uint8_t *src, int64_t srcsize, int64_t width, int lsb) {
    if (src == NULL || srcsize < 0 || width < 1)
        return CCITT_VALUE_ERROR;
    ccitt_lut_ensure();

    /* Only the rows' changing elements are decoded, not their pixels. */
    ccitt_changes changes;
    if (ccitt_changes_init(&changes, width, srcsize) < 0)
        return CCITT_MEMORY_ERROR;

    ccitt_reader r;
    ccitt_reader_init(&r, src, srcsize);
    r.lsb = lsb;
    int64_t rows = 0;
    for (;;) {
        /* Ends at EOFB, at trailing zero bits and at the end of the input
         * (no bit for a row's first mode code; data used up to its last bit
         * thus counts all its rows). */
        const int64_t start = consumed(&r, src);
        if (ccitt_decode_row_2d(&r, NULL, width, changes.ref, changes.cur) < 0)
            break;
        /* Data that ends inside a row's first mode code gives white rows that
         * consume nothing, without end: such a row is not counted. */
        if (consumed(&r, src) == start)
            break;
        ccitt_changes_next(&changes);
        rows++;
    }
    ccitt_changes_free(&changes);
    return ccitt_size_result(rows, width);
}

int64_t ccitt_fax4_decode_impl(const uint8_t *src, int64_t srcsize, uint8_t *dst, int64_t dstsize,
                               int64_t width, int lsb) {
    if (!ccitt_decode_args_valid(src, srcsize, dst, dstsize, width))
        return CCITT_VALUE_ERROR;
    ccitt_lut_ensure();

    ccitt_changes changes;
    if (ccitt_changes_init(&changes, width, srcsize) < 0)
        return CCITT_MEMORY_ERROR;

    ccitt_reader r;
    ccitt_reader_init(&r, src, srcsize);
    r.lsb = lsb;
    const int64_t rows_max = dstsize / width;
    int64_t rows = 0;
    while (rows < rows_max) {
        if (r.nbits == 0) {
            if (r.size == 0)
                break;
            ccitt_reader_fill(&r, 1);
        }
        uint8_t *row = dst + rows * width;
        if (ccitt_decode_row_2d(&r, row, width, changes.ref, changes.cur) < 0) {
            if (rows == 0) {
                ccitt_changes_free(&changes);
                return CCITT_VALUE_ERROR;
            }
            /* EOFB or damage: what follows is white, not stale contents. */
            memset(row, 0, (size_t)((rows_max - rows) * width));
            break;
        }
        ccitt_changes_next(&changes);
        rows++;
    }
    ccitt_changes_free(&changes);
    return rows;
}

CCITT_API int64_t ccitt_fax4_decode_size(const uint8_t *src, int64_t srcsize, int64_t width) {
    return ccitt_fax4_size_impl(src, srcsize, width, 0);
}

CCITT_API int64_t ccitt_fax4_decode(const uint8_t *src, int64_t srcsize, uint8_t *dst,
                                    int64_t dstsize, int64_t width) {
    return ccitt_fax4_decode_impl(src, srcsize, dst, dstsize, width, 0);
}
