/* Group 3, ITU-T T.4, one- and two-dimensional (TIFF compression 3). */
#include <stdlib.h>

#include "ccitt_private.h"

/* Positions the reader after the first EOL code. Encoders may put a few
 * bits before it, so it is searched within 2 * width bit positions; data
 * without one is decoded from its first bit. */
static void fax3_seek_eol(ccitt_reader *r, int64_t width) {
    const ccitt_reader start = *r;
    if (ccitt_find_eol(r))
        return;
    *r = start;
    const int64_t limit = width > INT64_MAX / 2 ? INT64_MAX : 2 * width;
    for (int64_t i = 0; i < limit; i++) {
        if (r->nbits <= 11)
            ccitt_reader_fill(r, 12);
        if (r->nbits < 12)
            break;
        if (ccitt_reader_eol(r)) {
            ccitt_reader_skip(r, 12);
            return;
        }
        ccitt_reader_skip(r, 1);
    }
    *r = start;
}

/* True when the reader, just after a row's EOL code, stands at the second EOL
 * code of an RTC (return to control: six EOL codes, each with its tag bit in
 * two-dimensional coding), which ends the data. Consumes nothing. */
static int fax3_at_rtc(const ccitt_reader *r, int twod) {
    ccitt_reader peek = *r;
    if (twod) {
        if (peek.nbits == 0)
            ccitt_reader_fill(&peek, 1);
        if (peek.nbits == 0)
            return 0;
        ccitt_reader_skip(&peek, 1);
    }
    return ccitt_find_eol(&peek);
}

enum { ROW_DONE, ROW_END_OF_DATA, ROW_FAILED };

/* Decodes one row into `row` (NULL in the size pass), after its tag bit with
 * two-dimensional coding (then with `changes`, else NULL). The caller moves
 * on to the next row's changes. */
static int fax3_decode_row(ccitt_reader *r, uint8_t *row, int64_t width, ccitt_changes *changes) {
    const int twod = changes != NULL;
    if (r->nbits == 0) {
        if (r->size == 0)
            return ROW_END_OF_DATA;
        ccitt_reader_fill(r, 1);
    }
    if (twod) {
        unsigned onedim = r->bits >> 31;
        ccitt_reader_skip(r, 1);
        if (!onedim)
            return ccitt_decode_row_2d(r, row, width, changes->ref, changes->cur) < 0 ? ROW_FAILED
                                                                                      : ROW_DONE;
        ccitt_decode_row_1d(r, row, width, changes->cur);
        return ROW_DONE;
    }
    ccitt_decode_row_1d(r, row, width, NULL);
    return ROW_DONE;
}

int64_t ccitt_fax3_size_impl(const uint8_t *src, int64_t srcsize, int64_t width, int t4options,
                             int lsb) {
    if (src == NULL || srcsize < 0 || width < 1)
        return CCITT_VALUE_ERROR;
    ccitt_lut_ensure();
    const int twod = (t4options & CCITT_T4_2D) != 0;

    /* Only the rows' changing elements are decoded, not their pixels. */
    ccitt_changes changes = {NULL, NULL};
    if (twod && ccitt_changes_init(&changes, width, srcsize) < 0)
        return CCITT_MEMORY_ERROR;

    ccitt_reader r;
    ccitt_reader_init(&r, src, srcsize);
    r.lsb = lsb;
    fax3_seek_eol(&r, width);
    int64_t rows = 0;
    for (;;) {
        if (fax3_decode_row(&r, NULL, width, twod ? &changes : NULL) != ROW_DONE)
            break;
        ccitt_changes_next(&changes);
        rows++;
        if (!ccitt_find_eol(&r) || fax3_at_rtc(&r, twod))
            break;
    }
    ccitt_changes_free(&changes);
    return ccitt_size_result(rows, width);
}

int64_t ccitt_fax3_decode_impl(const uint8_t *src, int64_t srcsize, uint8_t *dst, int64_t dstsize,
                               int64_t width, int t4options, int lsb) {
    if (!ccitt_decode_args_valid(src, srcsize, dst, dstsize, width))
        return CCITT_VALUE_ERROR;
    ccitt_lut_ensure();
    const int twod = (t4options & CCITT_T4_2D) != 0;

    /* With two-dimensional coding, each row is decoded against the
     * changing elements of the row before it (a white row before the
     * first). */
    ccitt_changes changes = {NULL, NULL};
    if (twod && ccitt_changes_init(&changes, width, srcsize) < 0)
        return CCITT_MEMORY_ERROR;

    ccitt_reader r;
    ccitt_reader_init(&r, src, srcsize);
    r.lsb = lsb;
    fax3_seek_eol(&r, width);
    const int64_t rows_max = dstsize / width;
    int64_t rows = 0;
    while (rows < rows_max) {
        uint8_t *row = dst + rows * width;
        int status = fax3_decode_row(&r, row, width, twod ? &changes : NULL);
        if (status == ROW_END_OF_DATA)
            break;
        if (status == ROW_FAILED) {
            ccitt_changes_free(&changes);
            return CCITT_VALUE_ERROR;
        }
        ccitt_changes_next(&changes);
        /* Rows may also follow each other without an EOL code; then the zero
         * bits that the search skipped belong to the next row. */
        ccitt_reader saved = r;
        if (!ccitt_find_eol(&r))
            r = saved;
        rows++;
    }
    ccitt_changes_free(&changes);
    return rows;
}

CCITT_API int64_t ccitt_fax3_decode_size(const uint8_t *src, int64_t srcsize, int64_t width,
                                         int t4options) {
    return ccitt_fax3_size_impl(src, srcsize, width, t4options, 0);
}

CCITT_API int64_t ccitt_fax3_decode(const uint8_t *src, int64_t srcsize, uint8_t *dst,
                                    int64_t dstsize, int64_t width, int t4options) {
    return ccitt_fax3_decode_impl(src, srcsize, dst, dstsize, width, t4options, 0);
}
