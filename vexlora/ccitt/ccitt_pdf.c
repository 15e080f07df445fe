/* The CCITTFaxDecode filter of PDF and PostScript: Group 3 one-dimensional,
 * mixed or Group 4 coding chosen by K, with optional EOL codes, optional byte
 * alignment of the rows and an optional EOFB or RTC at the end. */
#include <stdlib.h>

#include "ccitt_private.h"

enum { LINE_1D, LINE_2D, LINE_END };

typedef struct pdf_decoder {
    ccitt_reader r;
    int64_t k;
    int64_t k_left; /* two-dimensional rows before the next 1D row (K > 0) */
    int endofline;
    int bytealign;
} pdf_decoder;

static void pdf_init(pdf_decoder *d, const uint8_t *src, int64_t srcsize, int64_t k, int flags) {
    ccitt_reader_init(&d->r, src, srcsize);
    d->r.lsb = (flags & CCITT_LSB_FIRST) != 0;
    d->k = k;
    d->k_left = 0;
    d->endofline = (flags & CCITT_ENDOFLINE) != 0;
    d->bytealign = (flags & CCITT_BYTEALIGN) != 0;
}

/* Reads what stands before a row: alignment, EOL codes and the tag bit, and
 * tells how the row is coded, or LINE_END at EOFB or RTC (two EOL codes in a
 * row) or when no input is left.
 *
 * EOL codes are accepted whether EndOfLine asks for them or not, each after
 * any number of zero fill bits. With EncodedByteAlign, encoders put the fill
 * bits before the EOL code so that it ends on a byte boundary when rows have
 * EOL codes, and before the row itself otherwise (Ghostscript's
 * /CCITTFaxEncode does both); a row without its EOL code is aligned either
 * way. With K > 0, a tag bit follows each EOL code (1: one-dimensional);
 * rows without an EOL code have no tag bit and are one-dimensional every K
 * rows, as Ghostscript writes and reads them. */
static int pdf_row_start(pdf_decoder *d) {
    ccitt_reader *r = &d->r;
    if (d->bytealign && !d->endofline)
        ccitt_reader_align(r);
    int eols = 0, tag = 0;
    for (;;) {
        ccitt_reader saved = *r;
        if (!ccitt_find_eol(r)) {
            *r = saved;
            break;
        }
        eols++;
        if (d->k > 0) {
            if (r->nbits == 0)
                ccitt_reader_fill(r, 1);
            if (r->nbits == 0)
                break;
            tag = (int)(r->bits >> 31);
            ccitt_reader_skip(r, 1);
        }
    }
    if (eols >= 2)
        return LINE_END;
    if (eols == 0 && d->bytealign && d->endofline)
        ccitt_reader_align(r);
    if (r->nbits == 0) {
        ccitt_reader_fill(r, 1);
        if (r->nbits == 0)
            return LINE_END;
    }
    if (d->k < 0)
        return LINE_2D;
    if (d->k == 0)
        return LINE_1D;
    const int onedim = eols > 0 ? tag : d->k_left <= 0;
    d->k_left = onedim ? d->k - 1 : d->k_left - 1;
    return onedim ? LINE_1D : LINE_2D;
}

/* Bits consumed so far. */
static inline int64_t pdf_consumed(const pdf_decoder *d, const uint8_t *src) {
    return (int64_t)(d->r.pos - src) * 8 - d->r.nbits;
}

enum { ROW_OK, ROW_EMPTY, ROW_FAILED, ROW_END };

/* Decodes the next row into `row` (NULL in the size pass) against the
 * reference row's changing elements; the caller moves on to the next row's.
 * ROW_EMPTY: the row consumed no input (the data ends inside its first
 * code), so nothing follows. */
static int pdf_decode_row(pdf_decoder *d, const uint8_t *src, uint8_t *row, int64_t width,
                          ccitt_changes *changes) {
    const int line = pdf_row_start(d);
    if (line == LINE_END)
        return ROW_END;
    const int64_t start = pdf_consumed(d, src);
    if (line == LINE_1D)
        ccitt_decode_row_1d(&d->r, row, width, d->k != 0 ? changes->cur : NULL);
    else if (ccitt_decode_row_2d(&d->r, row, width, changes->ref, changes->cur) < 0)
        return ROW_FAILED;
    return pdf_consumed(d, src) == start ? ROW_EMPTY : ROW_OK;
}

static int pdf_args_valid(int64_t width, int flags) {
    return width >= 1 &&
           (flags & ~(CCITT_ENDOFLINE | CCITT_BYTEALIGN | CCITT_ENDOFBLOCK | CCITT_LSB_FIRST)) == 0;
}

CCITT_API int64_t ccitt_fax_decode_size(const uint8_t *src, int64_t srcsize, int64_t width,
                                        int64_t k, int flags) {
    if (src == NULL || srcsize < 0 || !pdf_args_valid(width, flags))
        return CCITT_VALUE_ERROR;
    ccitt_lut_ensure();

    /* Only the rows' changing elements are decoded, not their pixels. */
    ccitt_changes changes;
    if (ccitt_changes_init(&changes, width, srcsize) < 0)
        return CCITT_MEMORY_ERROR;
    pdf_decoder d;
    pdf_init(&d, src, srcsize, k, flags);
    int64_t rows = 0;
    while (pdf_decode_row(&d, src, NULL, width, &changes) == ROW_OK) {
        ccitt_changes_next(&changes);
        rows++;
    }
    ccitt_changes_free(&changes);
    return ccitt_size_result(rows, width);
}

CCITT_API int64_t ccitt_fax_decode(const uint8_t *src, int64_t srcsize, uint8_t *dst,
                                   int64_t dstsize, int64_t width, int64_t k, int flags) {
    if (!ccitt_decode_args_valid(src, srcsize, dst, dstsize, width) ||
        !pdf_args_valid(width, flags))
        return CCITT_VALUE_ERROR;
    ccitt_lut_ensure();

    ccitt_changes changes;
    if (ccitt_changes_init(&changes, width, srcsize) < 0)
        return CCITT_MEMORY_ERROR;
    pdf_decoder d;
    pdf_init(&d, src, srcsize, k, flags);
    const int64_t rows_max = dstsize / width;
    int64_t rows = 0;
    while (rows < rows_max) {
        uint8_t *row = dst + rows * width;
        const int status = pdf_decode_row(&d, src, row, width, &changes);
        if (status == ROW_FAILED && rows == 0) {
            ccitt_changes_free(&changes);
            return CCITT_VALUE_ERROR;
        }
        if (status != ROW_OK)
            break;
        ccitt_changes_next(&changes);
        rows++;
    }
    /* The page has rows_max rows: those the data does not reach are white. */
    memset(dst + rows * width, 0, (size_t)((rows_max - rows) * width));
    ccitt_changes_free(&changes);
    return rows;
}
