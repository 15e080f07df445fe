/* ccitt: decoding of CCITT bi-level fax data.
 *
 * Three schemes, as TIFF stores them:
 *   - Modified Huffman run lengths with byte-aligned rows (TIFF compression 2),
 *   - Group 3, ITU-T T.4, one- or two-dimensional (TIFF compression 3),
 *   - Group 4, ITU-T T.6 (TIFF compression 4).
 * Input is read most significant bit first (TIFF fill order 1). Output is one
 * byte per pixel, 0 for white and 1 for black, rows of `width` bytes one
 * after another without gaps. There is no encoder.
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
 * read, written or allocated.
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
 * Threads: the code tables are process-wide and built by ccitt_lut_init,
 * which every entry point calls first if the tables are not ready yet. Call it
 * once before decoding on several threads; after that, all functions are
 * reentrant and may run concurrently.
 */
#ifndef CCITT_H
#define CCITT_H

#include <stdint.h>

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

/* Bits of the TIFF T4Options field that Group 3 decoding honours; all other
 * bits (uncompressed mode included) are ignored. */
#define CCITT_T4_2D 1        /* rows carry a 1D/2D tag bit after their EOL */
#define CCITT_T4_FILLBITS 4  /* zero bits may stand before each EOL code */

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

#ifdef __cplusplus
}
#endif

#endif /* CCITT_H */
