/* PixarLog: the logarithmic 11-bit sample coding of TIFF compression 32909.
 *
 * Every sample is converted to an 11-bit token (0 to 2047) on a companded
 * scale: linear from 0.0 to about 0.0183, then each token 1.004 times its
 * predecessor up to about 24.24, with token 1250 exactly 1.0 (full scale of
 * 8-bit and 16-bit samples). Along each row the tokens of every channel are
 * differenced modulo 2048 and stored as 16-bit words; the stream codec wraps
 * that word sequence in one zlib stream. Neither the word sequence nor the
 * stream records the geometry: the caller supplies width, samples per pixel
 * (`stride`) and sample format, and the height follows from buffer sizes.
 *
 * Call pixarlog_init() once, before any other function and not concurrently
 * with anything else. Afterwards all functions are reentrant: they keep no
 * state, read only the shared tables, and may run on any number of threads.
 *
 * Results: a byte count (>= 0) on success, otherwise a negative PIXARLOG_*
 * code. On failure the destination may have been partly written. The codes'
 * numbers are part of the exported interface and fixed; they differ from
 * the numbering the other vexlora libraries share (VX_* in status.h), into
 * which pixarlog_status_code() translates them. pixarlog_error_name() names
 * each code, pixarlog_status() makes the vx_status of a result. */
#ifndef VEXLORA_PIXARLOG_H
#define VEXLORA_PIXARLOG_H

#include <sys/types.h>

#include "../status.h"

#if defined(__GNUC__)
#define PIXARLOG_API __attribute__((visibility("default")))
#else
#define PIXARLOG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define PIXARLOG_VERSION "2026.11.11"

/* Result codes. PIXARLOG_ERROR is reserved and never returned. */
enum {
    PIXARLOG_OK = 0,
    PIXARLOG_ERROR = -1,
    PIXARLOG_MEMORY_ERROR = -2, /* a work buffer could not be allocated */
    PIXARLOG_VALUE_ERROR = -3,  /* an argument is invalid, or no whole row */
    PIXARLOG_OUTPUT_TOO_SMALL = -4,
    PIXARLOG_ZLIB_ERROR = -5 /* zlib refused the stream or its settings */
};

/* The library's name of a result code: "PIXARLOG_OK", "error",
 * "insufficient memory", "invalid value", "output too small" or "zlib
 * error"; NULL for any other value. The texts are static. */
PIXARLOG_API const char *pixarlog_error_name(int code);

/* The VX_* code of a result code: PIXARLOG_VALUE_ERROR is VX_VALUE_ERROR,
 * PIXARLOG_OUTPUT_TOO_SMALL VX_OUTPUT_TOO_SMALL, PIXARLOG_ZLIB_ERROR
 * VX_RUNTIME_ERROR, PIXARLOG_MEMORY_ERROR VX_MEMORY_ERROR, PIXARLOG_OK
 * VX_OK, any other VX_ERROR. */
PIXARLOG_API int pixarlog_status_code(int code);

/* The status of `result`, returned by `func` (a static name). A result of
 * zero or more is VX_OK. */
static inline vx_status pixarlog_status(const char *func, ssize_t result) {
    if (result >= 0)
        return vx_status_ok();
    const int code = result < -0x7fffffff ? PIXARLOG_ERROR : (int)result;
    return vx_status_make(pixarlog_status_code(code), func, pixarlog_error_name(code));
}

/* Image-side sample formats (`datafmt`), the same numbers as libtiff's
 * PIXARLOGDATAFMT_* values. Samples are in host byte order. */
enum {
    PIXARLOG_DATAFMT_8BIT = 0,       /* uint8; encode and decode */
    PIXARLOG_DATAFMT_8BITABGR = 1,   /* uint8, pixels of 3 or 4 channels written as
                                         4 bytes A, B, G, R (A = 0 for 3); decode only */
    PIXARLOG_DATAFMT_11BITLOG = 2,   /* the token itself as uint16; decode only */
    PIXARLOG_DATAFMT_12BITPICIO = 3, /* linear value * 2048 as int16, 0..3071; decode only */
    PIXARLOG_DATAFMT_16BIT = 4,      /* uint16; encode and decode */
    PIXARLOG_DATAFMT_FLOAT = 5       /* float32; encode and decode */
};

/* Builds the process-wide conversion tables; later calls return at once. */
PIXARLOG_API void pixarlog_init(void);

/* Decodes `srcsize` bytes of differenced token words (any alignment; words in
 * host order, or byte-swapped when `byteswap` is nonzero) into samples of
 * `datafmt` at `dst`, image rows of `width` pixels of `stride` samples each.
 * A trailing partial row of input is ignored; when `dst` holds fewer rows than
 * the input, only the rows that fit are decoded. Returns the bytes written
 * (whole rows). Fails with PIXARLOG_VALUE_ERROR for null pointers, sizes
 * <= 0, an odd `srcsize`, an unknown `datafmt`, width or stride <= 0, a row of
 * 2^31 samples or more, or input of less than one row; with
 * PIXARLOG_OUTPUT_TOO_SMALL when `dst` cannot hold one row; with
 * PIXARLOG_MEMORY_ERROR when the byte-swapping copy cannot be allocated. */
PIXARLOG_API ssize_t pixarlog_decode_raw(const void *src, ssize_t srcsize, void *dst,
                                         ssize_t dstsize, ssize_t width, ssize_t stride,
                                         int datafmt, int byteswap);

/* Encodes the whole rows of `srcsize` bytes of samples of `datafmt` (8BIT,
 * 16BIT or FLOAT) at `src` into differenced token words at `dst` (any
 * alignment), byte-swapped when `byteswap` is nonzero. Returns the bytes
 * written, 2 per sample of the whole rows. Fails with PIXARLOG_VALUE_ERROR for
 * invalid arguments or input of less than one row, and with
 * PIXARLOG_OUTPUT_TOO_SMALL when the words do not fit in `dstsize`. */
PIXARLOG_API ssize_t pixarlog_encode_raw(const void *src, ssize_t srcsize, void *dst,
                                         ssize_t dstsize, ssize_t width, ssize_t stride,
                                         int datafmt, int byteswap);

/* Decodes a zlib stream of token words into samples, as pixarlog_decode_raw
 * does with the inflated words. Inflates no more rows than `dst` can hold; a
 * stream that ends early yields the whole rows it holds. Fails with
 * PIXARLOG_VALUE_ERROR when `dst` cannot hold one row or the stream holds
 * less than one, and with PIXARLOG_ZLIB_ERROR for corrupt data (a complete
 * stream whose Adler-32 does not match included). Complete streams that fit
 * are inflated by libdeflate, the others by zlib; the result is the same. */
PIXARLOG_API ssize_t pixarlog_decode(const void *src, ssize_t srcsize, void *dst, ssize_t dstsize,
                                     ssize_t width, ssize_t stride, int datafmt, int byteswap);

/* Encodes samples as pixarlog_encode_raw does and compresses the words into
 * one zlib stream (through libdeflate) at `level`: -1 for the default, which
 * compresses at least as well as zlib's default level at the highest speed
 * measured; 0 for stored blocks; 1 to 9 for libdeflate's levels of those
 * numbers. Returns the stream's length. Fails with PIXARLOG_OUTPUT_TOO_SMALL
 * when the stream does not fit in `dstsize`, with PIXARLOG_ZLIB_ERROR for a
 * level outside -1 to 9, and with PIXARLOG_MEMORY_ERROR when the word buffer,
 * the compressor or, for a `dstsize` below libdeflate's bound, the work
 * buffer the stream is compressed into cannot be allocated. */
PIXARLOG_API ssize_t pixarlog_encode(const void *src, ssize_t srcsize, void *dst, ssize_t dstsize,
                                     ssize_t width, ssize_t stride, int datafmt, int level,
                                     int byteswap);

#ifdef __cplusplus
}
#endif

#endif /* VEXLORA_PIXARLOG_H */
