/* The stream codec: the raw codec's word sequence as one zlib stream.
 *
 * zlib counts its buffers in 32-bit unsigned ints, so input and output are
 * handed over in pieces of at most UINT_MAX bytes; buffers above 4 GiB then
 * pass through the same loop. */
#include <limits.h>
#include <stdlib.h>

#define ZLIB_CONST
#include <zlib.h>

#include "pixarlog_internal.h"
#include "../hugepages.h"

/* A buffer that zlib reads or fills piece by piece. */
typedef struct {
    size_t left; /* bytes not yet handed to zlib */
} piece_cursor;

static uInt next_piece(piece_cursor *cursor)
{
    uInt piece = cursor->left > UINT_MAX ? UINT_MAX : (uInt)cursor->left;
    cursor->left -= piece;
    return piece;
}

/* Inflates src into words until the stream ends, the input runs out or
 * `capacity` bytes are filled. Returns the bytes produced, or
 * PIXARLOG_ZLIB_ERROR. A stream that ends early is not an error here. */
static ssize_t inflate_words(const unsigned char *src, ssize_t srcsize, unsigned char *words,
                             ssize_t capacity)
{
    z_stream zs;
    piece_cursor in = {(size_t)srcsize}, out = {(size_t)capacity};
    ssize_t produced;

    memset(&zs, 0, sizeof(zs));
    if (inflateInit(&zs) != Z_OK)
        return PIXARLOG_ZLIB_ERROR;
    zs.next_in = src;
    zs.next_out = words;
    for (;;) {
        int ret;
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
    return produced;
}

ssize_t pixarlog_decode(const void *src, ssize_t srcsize, void *dst, ssize_t dstsize,
                        ssize_t width, ssize_t stride, int datafmt, int byteswap)
{
    ssize_t rowlen, capacity, produced, result;
    unsigned char *words;

    if (src == NULL || dst == NULL || srcsize <= 0 || dstsize <= 0 ||
        (unsigned)datafmt >= 6 || !pixarlog_valid_geometry(width, stride))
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
    if (capacity > PTRDIFF_MAX / 2)
        return PIXARLOG_MEMORY_ERROR;

    words = (unsigned char *)malloc((size_t)capacity * 2);
    /* written once, right after malloc */
    vx_advise_hugepages(words, (size_t)capacity * 2);
    if (words == NULL)
        return PIXARLOG_MEMORY_ERROR;
    produced = inflate_words(src, srcsize, words, capacity * 2);
    if (produced < 0) {
        free(words);
        return produced;
    }
    if (byteswap && produced >= 2)
        pixarlog_swap_words(words, produced / 2);
    result = pixarlog_decode_raw(words, produced & ~(ssize_t)1, dst, dstsize, width, stride,
                                 datafmt, 0);
    free(words);
    return result;
}

ssize_t pixarlog_encode(const void *src, ssize_t srcsize, void *dst, ssize_t dstsize,
                        ssize_t width, ssize_t stride, int datafmt, int level, int byteswap)
{
    z_stream zs;
    piece_cursor in, out = {(size_t)dstsize};
    ssize_t samples, wordsize, nbytes, written;
    unsigned char *words;
    int full = 0;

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
    nbytes = pixarlog_encode_raw(src, srcsize, words, wordsize, width, stride, datafmt,
                                 byteswap);
    if (nbytes < 0) {
        free(words);
        return nbytes;
    }

    memset(&zs, 0, sizeof(zs));
    if (deflateInit(&zs, level) != Z_OK) {
        free(words);
        return PIXARLOG_ZLIB_ERROR;
    }
    in.left = (size_t)nbytes;
    zs.next_in = words;
    zs.next_out = (unsigned char *)dst;
    for (;;) {
        int ret;
        if (zs.avail_in == 0 && in.left > 0)
            zs.avail_in = next_piece(&in);
        if (zs.avail_out == 0 && out.left > 0)
            zs.avail_out = next_piece(&out);
        ret = deflate(&zs, in.left == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (ret == Z_STREAM_ERROR) {
            deflateEnd(&zs);
            free(words);
            return PIXARLOG_ZLIB_ERROR;
        }
        if (ret == Z_STREAM_END)
            break;
        if (zs.avail_out == 0 && out.left == 0) {
            full = 1;
            break;
        }
    }
    written = dstsize - (ssize_t)out.left - (ssize_t)zs.avail_out;
    deflateEnd(&zs);
    free(words);
    return full ? PIXARLOG_OUTPUT_TOO_SMALL : written;
}
