/* Modified Huffman run lengths with byte-aligned rows (TIFF compression 2). */
#include "ccitt_private.h"

/* After a row: skip an EOL code that starts on the next byte boundary. */
static void rle_skip_eol(ccitt_reader *r) {
    /* Rows begin on byte boundaries, so the rest of the current byte is dropped before looking for
       an EOL code; the alignment stays even when no EOL follows. */
    ccitt_reader_align(r);
    /* The copy restores the reader when the next 12 bits are no EOL code, so the next row's first
       code is not consumed. */
    ccitt_reader saved = *r;
    if (r->nbits <= 11)
        ccitt_reader_fill(r, 12);
    /* Fewer than 12 valid bits at the input's end are never taken as an EOL code. */
    if (r->nbits >= 12 && ccitt_reader_eol(r))
        ccitt_reader_skip(r, 12);
    else
        *r = saved;
}

int64_t ccitt_rle_size_impl(const uint8_t *src, int64_t srcsize, int64_t width, int lsb) {
    if (src == NULL || srcsize < 0 || width < 1)
        return CCITT_VALUE_ERROR;
    ccitt_lut_ensure();

    ccitt_reader r;
    ccitt_reader_init(&r, src, srcsize);
    r.lsb = lsb;
    int64_t rows = 0;
    for (;;) {
        /* Count only rows whose codes all decode. */
        int64_t x = 0;
        unsigned colour = 0;
        while (x < width) {
            int64_t total;
            int64_t run = ccitt_read_run(&r, colour ? ccitt_lut_black : ccitt_lut_white, &total);
            /* Any failure (no code, too few bits, an EOL) drops the whole row: only rows whose
               codes all decode are counted. */
            if (run < 0)
                return ccitt_size_result(rows, width);
            /* Runs are clipped to the row: with width 10, x 7 and a run of 5, x becomes 10, not
               12. */
            x = run >= width - x ? width : x + run;
            colour ^= 1;
        }
        rle_skip_eol(&r);
        rows++;
        if (r.nbits == 0) {
            ccitt_reader_fill(&r, 1);
            if (r.nbits == 0)
                break;
        }
    }
    return ccitt_size_result(rows, width);
}

int64_t ccitt_rle_decode_impl(const uint8_t *src, int64_t srcsize, uint8_t *dst, int64_t dstsize,
                              int64_t width, int lsb) {
    if (!ccitt_decode_args_valid(src, srcsize, dst, dstsize, width))
        return CCITT_VALUE_ERROR;
    ccitt_lut_ensure();

    ccitt_reader r;
    ccitt_reader_init(&r, src, srcsize);
    r.lsb = lsb;
    /* Only whole rows fit: with dstsize 25 and width 10, two rows are decoded. */
    const int64_t rows_max = dstsize / width;
    int64_t rows = 0;
    while (rows < rows_max) {
        /* Bits left from a byte already loaded still start a row; the loop ends only when no bits
           remain. */
        if (r.nbits == 0) {
            if (r.size == 0)
                break;
            ccitt_reader_fill(&r, 1);
        }
        /* Undecodable codes end the row in white; the next row starts on
         * the following byte boundary. */
        ccitt_decode_row_1d(&r, dst + rows * width, width, NULL);
        rle_skip_eol(&r);
        rows++;
    }
    /* Rows of dst past this count keep their contents. */
    return rows;
}

CCITT_API int64_t ccitt_rle_decode_size(const uint8_t *src, int64_t srcsize, int64_t width) {
    return ccitt_rle_size_impl(src, srcsize, width, 0);
}

CCITT_API int64_t ccitt_rle_decode(const uint8_t *src, int64_t srcsize, uint8_t *dst,
                                   int64_t dstsize, int64_t width) {
    return ccitt_rle_decode_impl(src, srcsize, dst, dstsize, width, 0);
}
