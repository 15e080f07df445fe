/* The raw codec: rows of samples to rows of differenced token words and
 * back, without compression.
 *
 * Words and samples are loaded and stored through memcpy, which compiles to
 * plain moves and makes every buffer alignment valid; only byte-swapped input
 * words need a working copy on decoding. The row loops are written once per
 * sample format and stride class and specialised by inlining, because the
 * per-sample work is a table lookup that a call or a switch would dominate.
 * The names of the result codes, which both codecs return, are at the end. */
#include <math.h>
#include <stdlib.h>

#include "pixarlog_internal.h"

/* Forcing inlining matters here: if the compiler kept decode_row or encode_row out of line, the
   datafmt switch would run once per sample instead of being folded away in each wrapper. */
#define ALWAYS_INLINE inline __attribute__((always_inline))

/* Reads the i-th 16-bit word in host byte order, with i counted in words rather than bytes. The
   callers mask the result to 11 bits, so a word's top five bits are ignored: 0xF805 & 0x7FF gives
   5. */
static ALWAYS_INLINE unsigned load_word(const unsigned char *words, ssize_t i) {
    uint16_t w;
    memcpy(&w, words + 2 * i, 2);
    return w;
}

/* Keeps only the low 16 bits of value. Every caller passes a token or difference already masked
   below 2048. */
static ALWAYS_INLINE void store_word(unsigned char *words, ssize_t i, unsigned value) {
    uint16_t w = (uint16_t)value;
    memcpy(words + 2 * i, &w, 2);
}

/* ---- decoding ---------------------------------------------------------- */

static ALWAYS_INLINE void store_sample(unsigned char *row, ssize_t i, unsigned token, int datafmt) {
    /* datafmt is a constant in each inlined copy, so this switch folds to one case. A format with
       no case, such as 8BITABGR, stores nothing, which is why the ABGR fallback decodes through
       decode_rows_u8 with DATAFMT_8BIT. */
    switch (datafmt) {
    case PIXARLOG_DATAFMT_8BIT:
        row[i] = pixarlog_token_u8[token];
        break;
    case PIXARLOG_DATAFMT_11BITLOG:
        /* The 11-bit log format writes the token itself, with no table. */
        store_word(row, i, token);
        break;
    case PIXARLOG_DATAFMT_12BITPICIO: {
        /* Scales the token's float value by 2048 and caps it at 3071 before converting to int16.
           For example, 1.0 becomes 2048, and 1.6 gives 3276.8, which is capped to 3071; the
           conversion truncates toward zero. */
        float v = fminf(pixarlog_token_float[token] * 2048.0f, 3071.0f);
        int16_t s = (int16_t)v;
        memcpy(row + 2 * i, &s, 2);
        break;
    }
    case PIXARLOG_DATAFMT_16BIT:
        memcpy(row + 2 * i, &pixarlog_token_u16[token], 2);
        break;
    case PIXARLOG_DATAFMT_FLOAT:
        memcpy(row + 4 * i, &pixarlog_token_float[token], 4);
        break;
    }
}

/* Accumulates one row of words into tokens and stores their samples. The
 * tokens of a channel form a running sum modulo 2048, restarted each row. */
static ALWAYS_INLINE void decode_row(const unsigned char *w, unsigned char *row, ssize_t width,
                                     ssize_t stride, int datafmt) {
    /* The first word of each channel is an absolute token and each later word is added to it
       modulo 2048. For example, words 100, 5, 2045 give tokens 100, 105 and (105+2045)&2047 = 102. */
    const unsigned mask = PIXARLOG_TOKEN_MASK;
    if (stride == 1) {
        unsigned t = load_word(w, 0) & mask;
        store_sample(row, 0, t, datafmt);
        for (ssize_t k = 1; k < width; k++) {
            t = (t + load_word(w, k)) & mask;
            store_sample(row, k, t, datafmt);
        }
    } else if (stride == 3) {
        unsigned t0 = load_word(w, 0) & mask;
        unsigned t1 = load_word(w, 1) & mask;
        unsigned t2 = load_word(w, 2) & mask;
        store_sample(row, 0, t0, datafmt);
        store_sample(row, 1, t1, datafmt);
        store_sample(row, 2, t2, datafmt);
        for (ssize_t i = 3; i < width * 3; i += 3) {
            t0 = (t0 + load_word(w, i)) & mask;
            t1 = (t1 + load_word(w, i + 1)) & mask;
            t2 = (t2 + load_word(w, i + 2)) & mask;
            store_sample(row, i, t0, datafmt);
            store_sample(row, i + 1, t1, datafmt);
            store_sample(row, i + 2, t2, datafmt);
        }
    } else if (stride == 4) {
        unsigned t0 = load_word(w, 0) & mask;
        unsigned t1 = load_word(w, 1) & mask;
        unsigned t2 = load_word(w, 2) & mask;
        unsigned t3 = load_word(w, 3) & mask;
        store_sample(row, 0, t0, datafmt);
        store_sample(row, 1, t1, datafmt);
        store_sample(row, 2, t2, datafmt);
        store_sample(row, 3, t3, datafmt);
        for (ssize_t i = 4; i < width * 4; i += 4) {
            t0 = (t0 + load_word(w, i)) & mask;
            t1 = (t1 + load_word(w, i + 1)) & mask;
            t2 = (t2 + load_word(w, i + 2)) & mask;
            t3 = (t3 + load_word(w, i + 3)) & mask;
            store_sample(row, i, t0, datafmt);
            store_sample(row, i + 1, t1, datafmt);
            store_sample(row, i + 2, t2, datafmt);
            store_sample(row, i + 3, t3, datafmt);
        }
    } else {
        /* Channel by channel: the stride may be too large for a token array
         * on the stack. */
        for (ssize_t c = 0; c < stride; c++) {
            unsigned t = load_word(w, c) & mask;
            store_sample(row, c, t, datafmt);
            /* Steps through one channel's words across the interleaved row. width*stride is below
               2^31 because pixarlog_valid_geometry checked it. */
            for (ssize_t i = c + stride; i < width * stride; i += stride) {
                t = (t + load_word(w, i)) & mask;
                store_sample(row, i, t, datafmt);
            }
        }
    }
}

/* Input rows are rowlen words packed back to back, while output rows start rowsize bytes apart.
   Each row's decoding starts afresh, with nothing carried over from the previous row. */
static ALWAYS_INLINE void decode_rows(const unsigned char *words, unsigned char *dst, ssize_t rows,
                                      ssize_t width, ssize_t stride, ssize_t rowsize, int datafmt) {
    ssize_t rowlen = width * stride;
    for (ssize_t r = 0; r < rows; r++)
        decode_row(words + 2 * r * rowlen, dst + r * rowsize, width, stride, datafmt);
}

/* Each wrapper passes a constant datafmt, so each gets its own copy of the row loops specialised
   for that format. */
static void decode_rows_u8(const unsigned char *words, unsigned char *dst, ssize_t rows,
                           ssize_t width, ssize_t stride, ssize_t rowsize) {
    decode_rows(words, dst, rows, width, stride, rowsize, PIXARLOG_DATAFMT_8BIT);
}

static void decode_rows_token(const unsigned char *words, unsigned char *dst, ssize_t rows,
                              ssize_t width, ssize_t stride, ssize_t rowsize) {
    decode_rows(words, dst, rows, width, stride, rowsize, PIXARLOG_DATAFMT_11BITLOG);
}

static void decode_rows_picio(const unsigned char *words, unsigned char *dst, ssize_t rows,
                              ssize_t width, ssize_t stride, ssize_t rowsize) {
    decode_rows(words, dst, rows, width, stride, rowsize, PIXARLOG_DATAFMT_12BITPICIO);
}

static void decode_rows_u16(const unsigned char *words, unsigned char *dst, ssize_t rows,
                            ssize_t width, ssize_t stride, ssize_t rowsize) {
    decode_rows(words, dst, rows, width, stride, rowsize, PIXARLOG_DATAFMT_16BIT);
}

static void decode_rows_float(const unsigned char *words, unsigned char *dst, ssize_t rows,
                              ssize_t width, ssize_t stride, ssize_t rowsize) {
    decode_rows(words, dst, rows, width, stride, rowsize, PIXARLOG_DATAFMT_FLOAT);
}

/* 8-bit samples with each pixel of 3 or 4 channels written as 4 bytes in
 * reverse channel order, a zero byte standing in for the missing alpha. */
static void decode_rows_abgr(const unsigned char *words, unsigned char *dst, ssize_t rows,
                             ssize_t width, ssize_t stride) {
    /* The tokens start at zero for each row, so adding the row's first words reproduces the
       absolute first tokens, as decode_row does. */
    const unsigned mask = PIXARLOG_TOKEN_MASK;
    const uint8_t *u8 = pixarlog_token_u8;
    ssize_t rowlen = width * stride;
    for (ssize_t r = 0; r < rows; r++) {
        const unsigned char *w = words + 2 * r * rowlen;
        /* Output rows are width*4 bytes apart whatever the stride, which matches the rowsize that
           pixarlog_decode_raw computes for ABGR. */
        unsigned char *op = dst + r * width * 4;
        unsigned t0 = 0, t1 = 0, t2 = 0, t3 = 0;
        for (ssize_t k = 0; k < width; k++, w += 2 * stride, op += 4) {
            t0 = (t0 + load_word(w, 0)) & mask;
            t1 = (t1 + load_word(w, 1)) & mask;
            t2 = (t2 + load_word(w, 2)) & mask;
            if (stride == 4) {
                t3 = (t3 + load_word(w, 3)) & mask;
                /* Channel 3 goes to the first byte. With stride 3 that byte is zero, so channels
                   0,1,2 come out as the bytes 0, c2, c1, c0. */
                op[0] = u8[t3];
            } else {
                op[0] = 0;
            }
            op[1] = u8[t2];
            op[2] = u8[t1];
            op[3] = u8[t0];
        }
    }
}

/* Returns the number of bytes written, rows*rowsize, or a result code. */
ssize_t pixarlog_decode_raw(const void *src, ssize_t srcsize, void *dst, ssize_t dstsize,
                            ssize_t width, ssize_t stride, int datafmt, int byteswap) {
    const unsigned char *words = (const unsigned char *)src;
    unsigned char *swapped = NULL;
    ssize_t rowlen, rows, rowsize, fit;
    int abgr;

    if (src == NULL || dst == NULL)
        return PIXARLOG_VALUE_ERROR;
    /* srcsize must be even because the input is whole 16-bit words. Casting datafmt to unsigned
       rejects negative values in the same test. */
    if (srcsize <= 0 || dstsize <= 0 || (srcsize & 1) || (unsigned)datafmt >= 6)
        return PIXARLOG_VALUE_ERROR;
    if (!pixarlog_valid_geometry(width, stride))
        return PIXARLOG_VALUE_ERROR;

    rowlen = width * stride;
    /* Only whole rows are decoded and trailing words are ignored. For example, width 10 and stride
       3 give rowlen 30; srcsize 130 bytes is 65 words, so 2 rows are decoded and 5 words are left
       over. */
    rows = (srcsize / 2) / rowlen;
    if (rows == 0)
        return PIXARLOG_VALUE_ERROR;
    /* 8BITABGR with any stride other than 3 or 4 falls back to plain 8-bit rows of one byte per
       sample. */
    abgr = datafmt == PIXARLOG_DATAFMT_8BITABGR && (stride == 3 || stride == 4);
    rowsize = abgr ? width * 4 : rowlen * pixarlog_sample_bytes[datafmt];
    /* When dst is too small, decoding is cut short to the whole rows that fit rather than failing;
       only a dst smaller than one row is an error. For example, rowsize 30 and dstsize 70 give 2
       rows. */
    fit = dstsize / rowsize;
    if (fit < rows) {
        if (fit < 1)
            return PIXARLOG_OUTPUT_TOO_SMALL;
        rows = fit;
    }

    /* Only the rows that will be decoded are copied and swapped, into a private buffer, so src is
       left unchanged. */
    if (byteswap) {
        ssize_t nbytes = rows * rowlen * 2;
        swapped = (unsigned char *)malloc((size_t)nbytes);
        if (swapped == NULL)
            return PIXARLOG_MEMORY_ERROR;
        memcpy(swapped, words, (size_t)nbytes);
        pixarlog_swap_words(swapped, nbytes / 2);
        words = swapped;
    }

    switch (datafmt) {
    case PIXARLOG_DATAFMT_8BIT:
        decode_rows_u8(words, dst, rows, width, stride, rowsize);
        break;
    case PIXARLOG_DATAFMT_8BITABGR:
        if (abgr)
            decode_rows_abgr(words, dst, rows, width, stride);
        else
            decode_rows_u8(words, dst, rows, width, stride, rowsize);
        break;
    case PIXARLOG_DATAFMT_11BITLOG:
        decode_rows_token(words, dst, rows, width, stride, rowsize);
        break;
    case PIXARLOG_DATAFMT_12BITPICIO:
        decode_rows_picio(words, dst, rows, width, stride, rowsize);
        break;
    case PIXARLOG_DATAFMT_16BIT:
        decode_rows_u16(words, dst, rows, width, stride, rowsize);
        break;
    default:
        decode_rows_float(words, dst, rows, width, stride, rowsize);
        break;
    }
    /* swapped is still NULL when no swap was asked for, and free(NULL) does nothing. */
    free(swapped);
    return rows * rowsize;
}

/* ---- encoding ---------------------------------------------------------- */

/* Float samples below 2.0 go through the table; above it the token is the
 * logarithm itself. Negative values and NaN are clamped to token 0. */
static ALWAYS_INLINE unsigned float_token(float v) {
    /* Written as !(v >= 0) so that NaN, which fails every comparison, is also sent to token 0. */
    if (!(v >= 0.0f))
        return 0;
    if (v < 2.0f)
        return pixarlog_float_token[(int)(v * pixarlog_float_scale)];
    /* Values above 24.2 saturate to the largest token, 2047. */
    if (v > 24.2f)
        return PIXARLOG_TOKENS - 1;
    /* Adding 0.5 before truncating rounds the logarithm to the nearest token. */
    return (unsigned)(pixarlog_log_gain * log(v * pixarlog_log_scale) + 0.5);
}

/* 16-bit samples drop their low two bits to index the 14-bit table; 0xFFFF >> 2 is 16383, its last
   entry. The default case serves FLOAT only, since pixarlog_encode_raw rejects every other format. */
static ALWAYS_INLINE unsigned sample_token(const unsigned char *row, ssize_t i, int datafmt) {
    switch (datafmt) {
    case PIXARLOG_DATAFMT_8BIT:
        return pixarlog_u8_token[row[i]];
    case PIXARLOG_DATAFMT_16BIT: {
        uint16_t s;
        memcpy(&s, row + 2 * i, 2);
        return pixarlog_u14_token[s >> 2];
    }
    default: {
        float v;
        memcpy(&v, row + 4 * i, 4);
        return float_token(v);
    }
    }
}

/* The inverse of decode_row: the first token of each channel is stored as is and each later one as
   the difference from its predecessor, modulo 2048. Tokens 100, 105, 102 give words 100, 5 and
   (102-105)&2047 = 2045, which decode back to the same tokens. */
static ALWAYS_INLINE void encode_row(const unsigned char *row, unsigned char *w, ssize_t width,
                                     ssize_t stride, int datafmt) {
    const unsigned mask = PIXARLOG_TOKEN_MASK;
    if (stride == 1) {
        unsigned prev = sample_token(row, 0, datafmt);
        store_word(w, 0, prev);
        for (ssize_t k = 1; k < width; k++) {
            unsigned t = sample_token(row, k, datafmt);
            /* The unsigned subtraction wraps when t < prev, and the mask then keeps the 11-bit
               difference that decoding adds back. */
            store_word(w, k, (t - prev) & mask);
            prev = t;
        }
    } else if (stride == 3) {
        unsigned p0 = sample_token(row, 0, datafmt);
        unsigned p1 = sample_token(row, 1, datafmt);
        unsigned p2 = sample_token(row, 2, datafmt);
        store_word(w, 0, p0);
        store_word(w, 1, p1);
        store_word(w, 2, p2);
        for (ssize_t i = 3; i < width * 3; i += 3) {
            unsigned t0 = sample_token(row, i, datafmt);
            unsigned t1 = sample_token(row, i + 1, datafmt);
            unsigned t2 = sample_token(row, i + 2, datafmt);
            store_word(w, i, (t0 - p0) & mask);
            store_word(w, i + 1, (t1 - p1) & mask);
            store_word(w, i + 2, (t2 - p2) & mask);
            p0 = t0;
            p1 = t1;
            p2 = t2;
        }
    } else if (stride == 4) {
        unsigned p0 = sample_token(row, 0, datafmt);
        unsigned p1 = sample_token(row, 1, datafmt);
        unsigned p2 = sample_token(row, 2, datafmt);
        unsigned p3 = sample_token(row, 3, datafmt);
        store_word(w, 0, p0);
        store_word(w, 1, p1);
        store_word(w, 2, p2);
        store_word(w, 3, p3);
        for (ssize_t i = 4; i < width * 4; i += 4) {
            unsigned t0 = sample_token(row, i, datafmt);
            unsigned t1 = sample_token(row, i + 1, datafmt);
            unsigned t2 = sample_token(row, i + 2, datafmt);
            unsigned t3 = sample_token(row, i + 3, datafmt);
            store_word(w, i, (t0 - p0) & mask);
            store_word(w, i + 1, (t1 - p1) & mask);
            store_word(w, i + 2, (t2 - p2) & mask);
            store_word(w, i + 3, (t3 - p3) & mask);
            p0 = t0;
            p1 = t1;
            p2 = t2;
            p3 = t3;
        }
    } else {
        /* Channel by channel, as in decoding, so that any stride needs no per-channel state array. */
        for (ssize_t c = 0; c < stride; c++) {
            unsigned prev = sample_token(row, c, datafmt);
            store_word(w, c, prev);
            for (ssize_t i = c + stride; i < width * stride; i += stride) {
                unsigned t = sample_token(row, i, datafmt);
                store_word(w, i, (t - prev) & mask);
                prev = t;
            }
        }
    }
}

/* The input is read as packed rows of rowsize bytes, with no separate row pitch, unlike the output
   of decoding. */
static ALWAYS_INLINE void encode_rows(const unsigned char *src, unsigned char *words, ssize_t rows,
                                      ssize_t width, ssize_t stride, int datafmt) {
    ssize_t rowlen = width * stride;
    ssize_t rowsize = rowlen * pixarlog_sample_bytes[datafmt];
    for (ssize_t r = 0; r < rows; r++)
        encode_row(src + r * rowsize, words + 2 * r * rowlen, width, stride, datafmt);
}

static void encode_rows_u8(const unsigned char *src, unsigned char *words, ssize_t rows,
                           ssize_t width, ssize_t stride) {
    encode_rows(src, words, rows, width, stride, PIXARLOG_DATAFMT_8BIT);
}

static void encode_rows_u16(const unsigned char *src, unsigned char *words, ssize_t rows,
                            ssize_t width, ssize_t stride) {
    encode_rows(src, words, rows, width, stride, PIXARLOG_DATAFMT_16BIT);
}

static void encode_rows_float(const unsigned char *src, unsigned char *words, ssize_t rows,
                              ssize_t width, ssize_t stride) {
    encode_rows(src, words, rows, width, stride, PIXARLOG_DATAFMT_FLOAT);
}

/* Returns the number of bytes written, rows*rowlen*2, or a result code. Only 8-bit, 16-bit and
   float samples can be encoded. */
ssize_t pixarlog_encode_raw(const void *src, ssize_t srcsize, void *dst, ssize_t dstsize,
                            ssize_t width, ssize_t stride, int datafmt, int byteswap) {
    ssize_t rowlen, rows, outsize;

    if (src == NULL || dst == NULL || srcsize <= 0 || dstsize <= 0)
        return PIXARLOG_VALUE_ERROR;
    if (datafmt != PIXARLOG_DATAFMT_8BIT && datafmt != PIXARLOG_DATAFMT_16BIT &&
        datafmt != PIXARLOG_DATAFMT_FLOAT)
        return PIXARLOG_VALUE_ERROR;
    if (!pixarlog_valid_geometry(width, stride))
        return PIXARLOG_VALUE_ERROR;

    rowlen = width * stride;
    /* Only whole rows of samples are encoded and trailing bytes are ignored. The word output is
       always two bytes per sample, whatever the input width. */
    rows = (srcsize / pixarlog_sample_bytes[datafmt]) / rowlen;
    if (rows == 0)
        return PIXARLOG_VALUE_ERROR;
    /* Compared before multiplying: a srcsize near the ssize_t limit makes
     * rows * rowlen * 2 wrap and would pass a small dst. */
    if (rows > dstsize / 2 / rowlen)
        return PIXARLOG_OUTPUT_TOO_SMALL;
    outsize = rows * rowlen * 2;

    switch (datafmt) {
    case PIXARLOG_DATAFMT_8BIT:
        encode_rows_u8(src, dst, rows, width, stride);
        break;
    case PIXARLOG_DATAFMT_16BIT:
        encode_rows_u16(src, dst, rows, width, stride);
        break;
    default:
        encode_rows_float(src, dst, rows, width, stride);
        break;
    }
    /* The swap happens in place on dst after every row has been differenced in host order, so the
       word values that encode_row computed are unaffected. */
    if (byteswap)
        pixarlog_swap_words(dst, outsize / 2);
    return outsize;
}

/* ------------------------------------------------------------------------ */
/* Result codes */

const char *pixarlog_error_name(int code) {
    /* Returns a fixed string for each known code and NULL for any other, so a caller must check
       the result before printing it. */
    switch (code) {
    case PIXARLOG_OK:
        return "PIXARLOG_OK";
    case PIXARLOG_ERROR:
        return "error";
    case PIXARLOG_MEMORY_ERROR:
        return "insufficient memory";
    case PIXARLOG_VALUE_ERROR:
        return "invalid value";
    case PIXARLOG_OUTPUT_TOO_SMALL:
        return "output too small";
    case PIXARLOG_ZLIB_ERROR:
        return "zlib error";
    default:
        return NULL;
    }
}

/* Maps this library's result codes to the VX_ status codes. A zlib failure becomes a runtime
   error, and PIXARLOG_ERROR or any unknown code becomes VX_ERROR. */
int pixarlog_status_code(int code) {
    switch (code) {
    case PIXARLOG_OK:
        return VX_OK;
    case PIXARLOG_MEMORY_ERROR:
        return VX_MEMORY_ERROR;
    case PIXARLOG_VALUE_ERROR:
        return VX_VALUE_ERROR;
    case PIXARLOG_OUTPUT_TOO_SMALL:
        return VX_OUTPUT_TOO_SMALL;
    case PIXARLOG_ZLIB_ERROR:
        return VX_RUNTIME_ERROR;
    default:
        return VX_ERROR;
    }
}
