/* ccitt: decoding and encoding of CCITT bi-level fax data.
 *
 * Three schemes, as TIFF stores them:
 *   - Modified Huffman run lengths with byte-aligned rows (TIFF compression 2),
 *   - Group 3, ITU-T T.4, one- or two-dimensional (TIFF compression 3),
 *   - Group 4, ITU-T T.6 (TIFF compression 4),
 * and the variants of PDF's and PostScript's CCITTFaxDecode filter
 * (ccitt_fax_decode*). Input is read most significant bit first (TIFF fill
 * order 1) unless CCITT_LSB_FIRST is given. Decoded output is one byte per
 * pixel, 0 for white and 1 for black, rows of `width` bytes one after another
 * without gaps. The encoders (at the end) take such rows, with any non-zero
 * item black.
 *
 * Every scheme has two passes:
 *   - a size pass, `*_decode_size`, which returns the number of output bytes
 *     (rows * width) that the data fills, without writing any output, so that
 *     the caller can size its buffer; it counts only rows that decode cleanly;
 *   - a decoding pass, `*_decode`, which writes at most dstsize / width whole
 *     rows into `dst` and returns the number of rows written. Rows of `dst`
 *     after the last one written keep their contents (Group 4: see below).
 *
 * Result codes: a count (zero or more) on success, otherwise one of the
 * negative CCITT_* codes below. The decoders return only CCITT_MEMORY_ERROR
 * (a row buffer could not be allocated) and CCITT_VALUE_ERROR (bad arguments
 * and undecodable data alike). Bad arguments are reported before anything is
 * read, written or allocated. The numbers are part of the exported interface
 * and fixed; they are those of every vexlora library (VX_* in status.h).
 * ccitt_error_name() names each code, ccitt_status() makes the vx_status of
 * a result.
 *
 * Group 3 data: zero fill bits may stand before any EOL code, whatever
 * t4options says (T.4 allows them, and libtiff reads them so). The size pass
 * ends at RTC (a second EOL code directly after a row's EOL code), which is
 * not counted as rows; the decoding pass decodes its EOL codes as white rows
 * if dst has room for them.
 *
 * Damaged data:
 *   - Modified Huffman and one-dimensional Group 3 rows never fail to decode:
 *     an undecodable code ends its row in white.
 *   - A two-dimensional row fails on an unknown mode code (EOL and extension
 *     codes included) or an unreadable run in horizontal mode. Group 3 then
 *     fails the whole call; Group 4 fails only when the first row fails, and
 *     otherwise returns the rows before the failing one and sets every later
 *     row of `dst` to white.
 *   - Running out of input inside a row ends that row in white.
 *
 * Group 4 size pass, two choices of this library:
 *   - Data without EOFB whose last row ends exactly at the end of the input
 *     (no bit left over) is complete: the size pass reports rows * width,
 *     like the decoding pass, which decodes such data in full.
 *   - Data that ends inside the first mode code of a row (for example the bits
 *     01 or 00001 as the last bits) would make every further row a white row
 *     that consumes no input. The size pass stops at the first row that
 *     consumes no input and reports the rows counted before it (or
 *     CCITT_VALUE_ERROR when there are none), so it ends on every input. The
 *     decoding pass writes such rows white until `dst` is full.
 *
 * Memory: the Modified Huffman passes allocate nothing; the other size passes
 * allocate at most two rows of `width` bytes and the decoding passes at most
 * one, all freed before they return.
 *
 * The encoders allocate two rows of changing positions (16 * (width + 3)
 * bytes) and nothing else.
 *
 * Threads: the code tables are process-wide and built by ccitt_lut_init,
 * which every entry point calls first if the tables are not ready yet. Call it
 * once before decoding on several threads; after that, all functions are
 * reentrant and may run concurrently.
 */
#ifndef CCITT_H
#define CCITT_H

#include <stdint.h>

#include "../status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The entry points stay visible from a module built with hidden visibility. */
#if defined(__GNUC__)
#define CCITT_API __attribute__((visibility("default")))
#else
#define CCITT_API
#endif

#define CCITT_VERSION "2026.11.11"

#define CCITT_OK 0
#define CCITT_ERROR -1
#define CCITT_MEMORY_ERROR -2
#define CCITT_RUNTIME_ERROR -3
#define CCITT_VALUE_ERROR -4
#define CCITT_INPUT_CORRUPT -5
#define CCITT_OUTPUT_TOO_SMALL -6

/* The name of a result code, "CCITT_OK" to "CCITT_OUTPUT_TOO_SMALL" (the
 * name of its constant above), or NULL for any other value. The texts are
 * static. */
CCITT_API const char *ccitt_error_name(int64_t code);

/* The status of `result`, returned by `func` (a static name): its code is
 * the result's own (the numbering is shared), its text ccitt_error_name's
 * (NULL for a code the library has no name for). A result of zero or more
 * is VX_OK. */
static inline vx_status ccitt_status(const char *func, int64_t result) {
    if (result >= 0)
        return vx_status_ok();
    return vx_status_make(result < INT32_MIN ? VX_ERROR : (int)result, func,
                          ccitt_error_name(result));
}

/* Bits of the TIFF T4Options field; all other bits (uncompressed mode
 * included) are ignored. Decoding accepts fill bits with or without
 * CCITT_T4_FILLBITS; encoding writes them only with it. */
#define CCITT_T4_2D 1       /* rows carry a 1D/2D tag bit after their EOL */
#define CCITT_T4_FILLBITS 4 /* zero bits before each EOL code end it on a byte boundary */

/* Option bit of ccitt_decode*, ccitt_fax_decode*: each input byte holds its
 * first bit in the least significant place (TIFF fill order 2). Bytes are
 * reversed as they are read; the input is not copied. */
#define CCITT_LSB_FIRST 0x10000

/* Flags of ccitt_fax_decode*, the parameters of PDF's CCITTFaxDecode. */
#define CCITT_ENDOFLINE 1  /* EndOfLine: rows have EOL codes */
#define CCITT_BYTEALIGN 2  /* EncodedByteAlign */
#define CCITT_ENDOFBLOCK 4 /* EndOfBlock */

/* Builds the process-wide code tables. Not thread-safe: it clears the tables
 * before filling them, so it must not run while another thread decodes. */
CCITT_API void ccitt_lut_init(void);

/* Modified Huffman (TIFF compression 2): every row starts on a byte boundary;
 * an EOL code on the boundary after a row is skipped. The size pass fails
 * with CCITT_VALUE_ERROR when src is NULL, srcsize < 0, width < 1, no
 * complete row decodes, or the size overflows. The decoding pass fails when
 * src or dst is NULL, srcsize or dstsize < 0, or width is not in 1..dstsize. */
CCITT_API int64_t ccitt_rle_decode_size(const uint8_t *src, int64_t srcsize, int64_t width);
CCITT_API int64_t ccitt_rle_decode(const uint8_t *src, int64_t srcsize, uint8_t *dst,
                                   int64_t dstsize, int64_t width);

/* Group 3 (TIFF compression 3), with the TIFF T4Options in t4options. Data
 * before the first EOL code (searched within 2 * width bits) is skipped. The
 * size pass counts rows only while each is followed by an EOL code; the
 * decoding pass also decodes rows that follow each other without one. */
CCITT_API int64_t ccitt_fax3_decode_size(const uint8_t *src, int64_t srcsize, int64_t width,
                                         int t4options);
CCITT_API int64_t ccitt_fax3_decode(const uint8_t *src, int64_t srcsize, uint8_t *dst,
                                    int64_t dstsize, int64_t width, int t4options);

/* Group 4 (TIFF compression 4): every row two-dimensional, the first against
 * a white row. Decoding stops at EOFB or at the end of the input. */
CCITT_API int64_t ccitt_fax4_decode_size(const uint8_t *src, int64_t srcsize, int64_t width);
CCITT_API int64_t ccitt_fax4_decode(const uint8_t *src, int64_t srcsize, uint8_t *dst,
                                    int64_t dstsize, int64_t width);

/* The three schemes above by TIFF compression number (2, 3 or 4), with
 * `options` the t4options of Group 3, or-ed with CCITT_LSB_FIRST for fill
 * order 2. Same results as the functions above on the same bits. */
CCITT_API int64_t ccitt_decode_size(const uint8_t *src, int64_t srcsize, int64_t width,
                                    int compression, int options);
CCITT_API int64_t ccitt_decode(const uint8_t *src, int64_t srcsize, uint8_t *dst, int64_t dstsize,
                               int64_t width, int compression, int options);

/* PDF's CCITTFaxDecode: k < 0 Group 4, k = 0 one-dimensional, k > 0 mixed
 * (at most k - 1 two-dimensional rows after each one-dimensional one);
 * `flags` of CCITT_ENDOFLINE, CCITT_BYTEALIGN, CCITT_ENDOFBLOCK and
 * CCITT_LSB_FIRST (others: CCITT_VALUE_ERROR).
 *   - EOL codes are accepted before any row, after any zero fill bits,
 *     whether or not CCITT_ENDOFLINE is given. With k > 0, a tag bit follows
 *     each EOL code (1: one-dimensional row); rows without an EOL code have
 *     no tag and every k-th is one-dimensional, as Ghostscript writes them.
 *   - CCITT_BYTEALIGN: with CCITT_ENDOFLINE, fill bits stand before each EOL
 *     code so that it ends on a byte boundary; without, each row starts on a
 *     byte boundary; a row without its EOL code is aligned in either case.
 *   - EOFB, RTC or any two EOL codes in a row end the data with or without
 *     CCITT_ENDOFBLOCK, as do the end of the input and a row that the input
 *     ends in before its first code is complete.
 * The size pass returns rows * width for the rows before the end (see
 * above), or CCITT_VALUE_ERROR when there are none or the first row fails.
 * The decoding pass writes those rows, at most dstsize / width of them, and
 * sets the rest of the dstsize / width rows to white; it returns the rows
 * decoded. A two-dimensional row that fails to decode ends the data, like
 * Group 4 above (CCITT_VALUE_ERROR when it is the first); undecodable
 * one-dimensional codes end their row in white. */
CCITT_API int64_t ccitt_fax_decode_size(const uint8_t *src, int64_t srcsize, int64_t width,
                                        int64_t k, int flags);
CCITT_API int64_t ccitt_fax_decode(const uint8_t *src, int64_t srcsize, uint8_t *dst,
                                   int64_t dstsize, int64_t width, int64_t k, int flags);

/* Encoders. `src` holds `height` rows of `width` items of `itemsize` (1, 2,
 * 4 or 8) bytes, any non-zero item a black pixel. They write into dst and
 * return the bytes written, or CCITT_VALUE_ERROR (bad arguments),
 * CCITT_MEMORY_ERROR (a work buffer of 16 * (width + 3) bytes) or
 * CCITT_OUTPUT_TOO_SMALL (dstsize is less than the data needs; the bytes in
 * dst are then incomplete). ccitt_encode_bound gives a dstsize that always
 * suffices (about one byte per pixel), or CCITT_VALUE_ERROR.
 *
 * The output is the strip that libtiff 4 writes for the same rows as one
 * strip (with its default FillOrder 1):
 *   - ccitt_rle_encode: Modified Huffman, each row padded to a byte
 *     boundary; no EOL codes.
 *   - ccitt_fax3_encode: an EOL code before every row (with its tag bit in
 *     two-dimensional coding, after fill bits if t4options has
 *     CCITT_T4_FILLBITS), one one-dimensional row then k - 1
 *     two-dimensional ones (libtiff's k is 4 above 150 dpi vertical
 *     resolution, else 2). No RTC: libtiff's strips have none (it writes
 *     one after the strip data when it closes the file, outside the strip's
 *     byte count), and decoders stop at the end of the strip anyway. Raw
 *     Group 3 files and fax protocols end with RTC, which the caller
 *     appends where it is wanted.
 *   - ccitt_fax4_encode: every row two-dimensional, EOFB at the end. */
CCITT_API int64_t ccitt_encode_bound(int64_t height, int64_t width);
CCITT_API int64_t ccitt_rle_encode(const void *src, int64_t height, int64_t width, int itemsize,
                                   uint8_t *dst, int64_t dstsize);
CCITT_API int64_t ccitt_fax3_encode(const void *src, int64_t height, int64_t width, int itemsize,
                                    uint8_t *dst, int64_t dstsize, int t4options, int64_t k);
CCITT_API int64_t ccitt_fax4_encode(const void *src, int64_t height, int64_t width, int itemsize,
                                    uint8_t *dst, int64_t dstsize);

#ifdef __cplusplus
}
#endif

#endif /* CCITT_H */
