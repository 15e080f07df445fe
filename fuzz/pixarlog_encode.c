/* libFuzzer target: PixarLog encoding at the default level, whose 8-bit and
 * 16-bit words go through the library's own deflate compressor. Every
 * stream must inflate (through zlib, an independent inflater) to exactly
 * the words pixarlog_encode_raw gives, and must fit an output of exactly
 * its own size but not one byte less. The compressor also gets the input
 * bytes as they are, words or not.
 *
 * Input: two bytes of options, then the samples (whole rows are used).
 *   byte 0: bit 0 16-bit samples (else 8-bit), bits 1-2 stride - 1
 *   byte 1: width - 1 (1 to 256 pixels) */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include "pixarlog.h"
#include "pixarlog_internal.h"

/* Room enough for any stream of n bytes: stored blocks and the zlib frame. */
static size_t room_for(size_t n) {
    return n + n / 1000 + 64;
}

/* The stream inflates to `words` exactly, or the process aborts. */
static void check_inflates_to(const unsigned char *stream, size_t size, const unsigned char *words,
                              size_t nwords) {
    unsigned char *back = (unsigned char *)malloc(nwords + 1);
    uLongf got = nwords + 1;
    if (back == NULL)
        return;
    if (uncompress(back, &got, stream, size) != Z_OK || got != nwords ||
        memcmp(back, words, nwords) != 0)
        abort();
    free(back);
}

/* The compressor on its own, over the input bytes, with outputs of exactly
 * the stream's size and one byte less. */
static void deflate_bytes(const unsigned char *data, size_t size) {
    size_t room = room_for(size), written;
    unsigned char *out = (unsigned char *)malloc(room);
    if (out == NULL)
        return;
    written = pixarlog_deflate_zlib(data, size, out, room);
    if (written == 0 || written == PIXARLOG_DEFLATE_NO_MEMORY) {
        free(out);
        return;
    }
    check_inflates_to(out, written, data, size);
    unsigned char *exact = (unsigned char *)malloc(written);
    if (exact != NULL) {
        if (pixarlog_deflate_zlib(data, size, exact, written) != written)
            abort();
        if (pixarlog_deflate_zlib(data, size, exact, written - 1) != 0)
            abort();
        free(exact);
    }
    free(out);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int ready;
    if (!ready) {
        pixarlog_init();
        ready = 1;
    }
    if (size < 2)
        return 0;
    const int sixteen = data[0] & 1;
    const ssize_t stride = ((data[0] >> 1) & 3) + 1;
    const ssize_t width = (ssize_t)data[1] + 1;
    const int datafmt = sixteen ? PIXARLOG_DATAFMT_16BIT : PIXARLOG_DATAFMT_8BIT;
    data += 2, size -= 2;
    deflate_bytes(data, size);

    const size_t sample = sixteen ? 2 : 1;
    const size_t row = (size_t)width * (size_t)stride * sample;
    const size_t rows = size / row;
    if (rows == 0)
        return 0;
    const size_t nwords = rows * (size_t)width * (size_t)stride * 2;
    unsigned char *words = (unsigned char *)malloc(nwords);
    unsigned char *stream = (unsigned char *)malloc(room_for(nwords));
    if (words != NULL && stream != NULL &&
        pixarlog_encode_raw(data, (ssize_t)(rows * row), words, (ssize_t)nwords, width, stride,
                            datafmt, 0) == (ssize_t)nwords) {
        const ssize_t got = pixarlog_encode(data, (ssize_t)(rows * row), stream,
                                            (ssize_t)room_for(nwords), width, stride, datafmt, -1,
                                            0);
        if (got <= 0)
            abort();
        check_inflates_to(stream, (size_t)got, words, nwords);
    }
    free(words);
    free(stream);
    return 0;
}
