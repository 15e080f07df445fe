/* The stream codec: the raw codec's word sequence as one zlib stream.
 *
 * Whole streams go through libdeflate, which on PixarLog's 16-bit token
 * words inflates about 2-3x and deflates several times faster than zlib
 * (zlib's lazy matcher walks long hash chains on these few distinct byte
 * pairs and manages 4-9 MiB/s at its default level); the default level of
 * 8-bit and 16-bit words has a compressor of its own (pixarlog_deflate.c).
 * libdeflate works on
 * whole buffers only, so zlib's streaming inflate stays for what needs it:
 * a stream longer than the output, cut short, or damaged, where the rows
 * decoded so far or the exact zlib error are wanted.
 *
 * zlib counts its buffers in 32-bit unsigned ints, so input and output are
 * handed over in pieces of at most UINT_MAX bytes; buffers above 4 GiB then
 * pass through the same loop. */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <libdeflate.h>

#define ZLIB_CONST
#include <zlib.h>

#include "pixarlog_internal.h"
#include "../pages.h"

/* A buffer that zlib reads or fills piece by piece. */
typedef struct {
    size_t left; /* bytes not yet handed to zlib */
} piece_cursor;

static uInt next_piece(piece_cursor *cursor) {
    uInt piece = cursor->left > UINT_MAX ? UINT_MAX : (uInt)cursor->left;
    cursor->left -= piece;
    return piece;
}

/* Inflates src into words until the stream ends, the input runs out or
 * `capacity` bytes are filled. Returns the bytes produced, or
 * PIXARLOG_ZLIB_ERROR. A stream that ends early is not an error here.
 * `corrupt` says that libdeflate, reading the whole stream, found it damaged
 * within `capacity` bytes of output: a stop on a full output with input left
 * over is then that damage (zlib stopped just short of seeing it), while
 * running out of input is a stream cut short, whose whole rows count. */
static ssize_t inflate_words(const unsigned char *src, ssize_t srcsize, unsigned char *words,
                             ssize_t capacity, int corrupt) {
    z_stream zs;
    piece_cursor in = {(size_t)srcsize}, out = {(size_t)capacity};
    ssize_t produced;
    int ret;

    memset(&zs, 0, sizeof(zs));
    if (inflateInit(&zs) != Z_OK)
        return PIXARLOG_ZLIB_ERROR;
    zs.next_in = src;
    zs.next_out = words;
    for (;;) {
        if (zs.avail_in == 0 && in.left > 0)
            zs.avail_in = next_piece(&in);
        if (zs.avail_out == 0 && out.left > 0)
            zs.avail_out = next_piece(&out);
        ret = inflate(&zs, Z_NO_FLUSH);
        if (ret == Z_STREAM_END || ret == Z_BUF_ERROR)
            break;
        if (ret != Z_OK) {
            inflateEnd(&zs);
            return PIXARLOG_ZLIB_ERROR;
        }
        /* All input consumed ends the loop only if zlib still had output
         * room: with a full output piece and more of the buffer left, it
         * may hold inflated data it has not written yet (outputs over
         * 4 GiB). Another call then writes it or reports Z_BUF_ERROR. */
        if (zs.avail_in == 0 && in.left == 0 && zs.avail_out != 0)
            break;
        if (zs.avail_out == 0 && out.left == 0)
            break;
    }
    produced = capacity - (ssize_t)out.left - (ssize_t)zs.avail_out;
    inflateEnd(&zs);
    if (corrupt && ret != Z_STREAM_END && (zs.avail_in != 0 || in.left != 0))
        return PIXARLOG_ZLIB_ERROR;
    return produced;
}

#define INFLATE_STREAMING (-100)
#define INFLATE_CORRUPT (-101)

/* Inflates a whole stream that fits in `capacity` bytes with libdeflate,
 * which checks the Adler-32 trailer as zlib does. Returns the bytes
 * produced, PIXARLOG_MEMORY_ERROR, or one of two answers that leave the
 * verdict to zlib's streaming inflate: INFLATE_STREAMING when the stream
 * does not fit (only its first rows are wanted) or declares a window below
 * 32 KiB (zlib then refuses distances beyond the declared window, which
 * libdeflate does not look at); INFLATE_CORRUPT when it is damaged or cut
 * short (zlib yields the rows inflated before a cut, or its own verdict).
 * Bytes after the stream's end are ignored, as by zlib. */
static ssize_t inflate_whole(const unsigned char *src, ssize_t srcsize, unsigned char *words,
                             ssize_t capacity) {
    struct libdeflate_decompressor *d;
    enum libdeflate_result ret;
    size_t used_in, produced;

    if (srcsize < 2 || (src[0] >> 4) != 7)
        return INFLATE_STREAMING;
    d = libdeflate_alloc_decompressor();
    if (d == NULL)
        return PIXARLOG_MEMORY_ERROR;
    ret = libdeflate_zlib_decompress_ex(d, src, (size_t)srcsize, words, (size_t)capacity, &used_in,
                                        &produced);
    libdeflate_free_decompressor(d);
    if (ret == LIBDEFLATE_SUCCESS)
        return (ssize_t)produced;
    return ret == LIBDEFLATE_BAD_DATA ? INFLATE_CORRUPT : INFLATE_STREAMING;
}

ssize_t pixarlog_decode(const void *src, ssize_t srcsize, void *dst, ssize_t dstsize, ssize_t width,
                        ssize_t stride, int datafmt, int byteswap) {
    ssize_t rowlen, capacity, produced, result;
    unsigned char *words;

    if (src == NULL || dst == NULL || srcsize <= 0 || dstsize <= 0 || (unsigned)datafmt >= 6 ||
        !pixarlog_valid_geometry(width, stride))
        return PIXARLOG_VALUE_ERROR;

    /* Inflate only as many rows as dst can take: an output smaller than the
     * stream bounds the work. */
    rowlen = width * stride;
    if (datafmt == PIXARLOG_DATAFMT_8BITABGR && stride == 3)
        capacity = (dstsize / 4) * 3;
    else
        capacity = dstsize / pixarlog_sample_bytes[datafmt];
    capacity -= capacity % rowlen;
    if (capacity == 0)
        return PIXARLOG_VALUE_ERROR;
    /* One row more than dst holds lets libdeflate read a stream that damage
     * made a little longer to its end and catch it by its Adler-32 (a byte
     * flipped in the middle of a 4 KB strip made it one byte longer), while
     * a stream of many more rows still costs no more than what fits. */
    if (capacity > PTRDIFF_MAX / 2 - rowlen)
        return PIXARLOG_MEMORY_ERROR;

    words = (unsigned char *)malloc((size_t)(capacity + rowlen) * 2);
    /* written once, right after malloc */
    vx_advise_hugepages(words, (size_t)(capacity + rowlen) * 2);
    if (words == NULL)
        return PIXARLOG_MEMORY_ERROR;
    produced = inflate_whole(src, srcsize, words, (capacity + rowlen) * 2);
    if (produced == INFLATE_STREAMING || produced == INFLATE_CORRUPT)
        produced = inflate_words(src, srcsize, words, capacity * 2, produced == INFLATE_CORRUPT);
    if (produced < 0) {
        free(words);
        return produced;
    }
    if (produced > capacity * 2)
        produced = capacity * 2;
    if (byteswap && produced >= 2)
        pixarlog_swap_words(words, produced / 2);
    result =
        pixarlog_decode_raw(words, produced & ~(ssize_t)1, dst, dstsize, width, stride, datafmt, 0);
    free(words);
    return result;
}

/* zlib's default level (-1) is a fixed choice by sample format, the
 * fastest found whose streams were no larger than zlib's default ones on
 * smooth 4096 x 4096 RGB test images in strips of 64 rows (size and speed
 * relative to zlib's level 6, deflate alone):
 *
 *   format   libdeflate 1   libdeflate 6   libdeflate 7   pixarlog_deflate_zlib
 *   8-bit    1.050  23.7x   1.012  4.2x    0.996  1.6x    0.991  4.0x
 *   16-bit   1.034  43.0x   1.004  4.6x    0.991  1.9x    0.987  3.8x
 *   float    0.991  13.6x   0.987  4.2x    0.986  3.1x    0.964  2.8x
 *
 * Float tokens spread over more of the log scale and leave few matches to
 * find, so libdeflate's level 1 already matches zlib there, faster than
 * anything else; 8-bit and 16-bit words go to the compressor of
 * pixarlog_deflate.c, which chooses its short matches by cost. */
static int default_uses_libdeflate(int datafmt) { return datafmt == PIXARLOG_DATAFMT_FLOAT; }

#define DEFAULT_FLOAT_LEVEL 1


/* Compresses `n` bytes at `in` into one zlib stream at `out`, returning its
 * length, or 0 when it does not fit in `avail` bytes, whatever the version of
 * libdeflate. libdeflate 1.14 (Debian 12) returns 0 unless the output has 8
 * to 9 bytes beyond the stream (its bit writer keeps a word of end padding;
 * measured at levels 1 to 12 on 200 B to 1 MB inputs, stored blocks need
 * none), so a stream exactly as long as the output was refused there; 1.23
 * needs no room beyond the stream. An output smaller than the bound therefore
 * gets the stream through a work buffer of the bound's size, whose pages are
 * touched only as far as the stream reaches; the copy costs far less than the
 * compression. Outputs at least as large as the bound are written directly. */
static size_t compress_fitting(struct libdeflate_compressor *c, const unsigned char *in, size_t n,
                               unsigned char *out, size_t avail) {
    size_t bound = libdeflate_zlib_compress_bound(c, n);
    unsigned char *work;
    size_t written;

    if (avail >= bound)
        return libdeflate_zlib_compress(c, in, n, out, avail);
    work = (unsigned char *)malloc(bound);
    if (work == NULL)
        return PIXARLOG_DEFLATE_NO_MEMORY;
    written = libdeflate_zlib_compress(c, in, n, work, bound);
    if (written > avail)
        written = 0;
    if (written > 0)
        memcpy(out, work, written);
    free(work);
    return written;
}

/* Compresses `nbytes` of words into one zlib stream at `dst`. `level` is
 * zlib's: -1 selects the default above; 0 gives stored blocks; 1 to 9 select
 * libdeflate's level of that number, which on these words compresses at
 * least about as well as zlib's at several times its speed. Other levels
 * fail with PIXARLOG_ZLIB_ERROR, as zlib's deflateInit refuses them. */
static ssize_t deflate_words(const unsigned char *words, ssize_t nbytes, unsigned char *dst,
                             ssize_t dstsize, int level, int datafmt) {
    struct libdeflate_compressor *c;
    size_t written;

    if (level < -1 || level > 9)
        return PIXARLOG_ZLIB_ERROR;
    if (level == -1 && !default_uses_libdeflate(datafmt)) {
        written = pixarlog_deflate_zlib(words, (size_t)nbytes, dst, (size_t)dstsize);
    } else {
        c = libdeflate_alloc_compressor(level == -1 ? DEFAULT_FLOAT_LEVEL : level);
        if (c == NULL)
            return PIXARLOG_MEMORY_ERROR;
        written = compress_fitting(c, words, (size_t)nbytes, dst, (size_t)dstsize);
        libdeflate_free_compressor(c);
    }
    if (written == PIXARLOG_DEFLATE_NO_MEMORY)
        return PIXARLOG_MEMORY_ERROR;
    return written == 0 ? PIXARLOG_OUTPUT_TOO_SMALL : (ssize_t)written;
}

ssize_t pixarlog_encode(const void *src, ssize_t srcsize, void *dst, ssize_t dstsize, ssize_t width,
                        ssize_t stride, int datafmt, int level, int byteswap) {
    ssize_t samples, wordsize, nbytes, written;
    unsigned char *words;

    if (dst == NULL || dstsize <= 0 || (unsigned)datafmt >= 6)
        return PIXARLOG_VALUE_ERROR;
    samples = srcsize / pixarlog_sample_bytes[datafmt];
    if (samples <= 0)
        return PIXARLOG_VALUE_ERROR;
    if (samples > PTRDIFF_MAX / 2)
        return PIXARLOG_MEMORY_ERROR;
    wordsize = samples * 2;

    words = (unsigned char *)malloc((size_t)wordsize);
    vx_advise_hugepages(words, (size_t)wordsize);
    if (words == NULL)
        return PIXARLOG_MEMORY_ERROR;
    nbytes = pixarlog_encode_raw(src, srcsize, words, wordsize, width, stride, datafmt, byteswap);
    if (nbytes < 0) {
        free(words);
        return nbytes;
    }

    written = deflate_words(words, nbytes, (unsigned char *)dst, dstsize, level, datafmt);
    free(words);
    return written;
}
