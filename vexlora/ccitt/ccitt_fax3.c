/* Group 3, ITU-T T.4, one- and two-dimensional (TIFF compression 3). */
#include <stdlib.h>

#include "ccitt_private.h"

/* Positions the reader after the first EOL code. Encoders may put a few
 * bits before it, so it is searched within 2 * width bit positions; data
 * without one is decoded from its first bit. */
static void fax3_seek_eol(ccitt_reader *r, int64_t width, int fillbits)
{
    const ccitt_reader start = *r;
    if (fillbits) {
        for (;;) {
            if (r->nbits <= 12)
                ccitt_reader_fill(r, 13);
            if (r->nbits < 12 || (r->bits >> 31))
                break;
            if (ccitt_reader_eol(r)) {
                ccitt_reader_skip(r, 12);
                return;
            }
            ccitt_reader_skip(r, 1);
        }
    } else if (r->size >= 2) {
        ccitt_reader_fill(r, 12);
        if (ccitt_reader_eol(r)) {
            ccitt_reader_skip(r, 12);
            return;
        }
    }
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

/* Consumes the EOL code after a row, with any zero fill bits before it when
 * `fillbits` is set. Returns 0 when there is none; the reader may then have
 * consumed fill bits. */
static int fax3_find_eol(ccitt_reader *r, int fillbits)
{
    if (fillbits) {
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
    if (r->nbits <= 11)
        ccitt_reader_fill(r, 12);
    if (r->nbits < 12 || !ccitt_reader_eol(r))
        return 0;
    ccitt_reader_skip(r, 12);
    return 1;
}

enum { ROW_DONE, ROW_END_OF_DATA, ROW_FAILED };

/* Decodes one row into `row`, after its tag bit with two-dimensional coding.
 * The caller refreshes the reference row. */
static int fax3_decode_row(ccitt_reader *r, uint8_t *row, const uint8_t *ref, int64_t width,
                           int twod)
{
    if (r->nbits == 0) {
        if (r->size == 0)
            return ROW_END_OF_DATA;
        ccitt_reader_fill(r, 1);
    }
    if (twod) {
        unsigned onedim = r->bits >> 31;
        ccitt_reader_skip(r, 1);
        if (!onedim)
            return ccitt_decode_row_2d(r, row, ref, width) < 0 ? ROW_FAILED : ROW_DONE;
    }
    ccitt_decode_row_1d(r, row, width);
    return ROW_DONE;
}

CCITT_API int64_t ccitt_fax3_decode_size(const uint8_t *src, int64_t srcsize, int64_t width,
                                         int t4options)
{
    if (src == NULL || srcsize < 0 || width < 1)
        return CCITT_VALUE_ERROR;
    ccitt_lut_ensure();
    const int twod = (t4options & CCITT_T4_2D) != 0;
    const int fillbits = (t4options & CCITT_T4_FILLBITS) != 0;

    uint8_t *scratch = calloc((size_t)width, 1);
    uint8_t *ref = twod ? calloc((size_t)width, 1) : NULL;
    if (scratch == NULL || (twod && ref == NULL)) {
        free(scratch);
        free(ref);
        return CCITT_MEMORY_ERROR;
    }

    ccitt_reader r;
    ccitt_reader_init(&r, src, srcsize);
    fax3_seek_eol(&r, width, fillbits);
    int64_t rows = 0;
    for (;;) {
        if (fax3_decode_row(&r, scratch, ref, width, twod) != ROW_DONE)
            break;
        if (twod) {
            /* The row just decoded is the next reference: swap, not copy. */
            uint8_t *t = ref;
            ref = scratch;
            scratch = t;
        }
        rows++;
        if (!fax3_find_eol(&r, fillbits))
            break;
    }
    free(scratch);
    free(ref);
    return ccitt_size_result(rows, width);
}

CCITT_API int64_t ccitt_fax3_decode(const uint8_t *src, int64_t srcsize, uint8_t *dst,
                                    int64_t dstsize, int64_t width, int t4options)
{
    if (!ccitt_decode_args_valid(src, srcsize, dst, dstsize, width))
        return CCITT_VALUE_ERROR;
    ccitt_lut_ensure();
    const int twod = (t4options & CCITT_T4_2D) != 0;
    const int fillbits = (t4options & CCITT_T4_FILLBITS) != 0;

    /* With two-dimensional coding: the white reference of the first row;
     * every later row is decoded against the row before it in dst. */
    uint8_t *white = NULL;
    if (twod) {
        white = calloc((size_t)width, 1);
        if (white == NULL)
            return CCITT_MEMORY_ERROR;
    }
    const uint8_t *ref = white;

    ccitt_reader r;
    ccitt_reader_init(&r, src, srcsize);
    fax3_seek_eol(&r, width, fillbits);
    const int64_t rows_max = dstsize / width;
    int64_t rows = 0;
    while (rows < rows_max) {
        uint8_t *row = dst + rows * width;
        int status = fax3_decode_row(&r, row, ref, width, twod);
        if (status == ROW_END_OF_DATA)
            break;
        if (status == ROW_FAILED) {
            free(white);
            return CCITT_VALUE_ERROR;
        }
        ref = row;
        /* Rows may also follow each other without an EOL code; then the zero
         * bits that the search skipped belong to the next row. */
        ccitt_reader saved = r;
        if (!fax3_find_eol(&r, fillbits))
            r = saved;
        rows++;
    }
    free(white);
    return rows;
}
