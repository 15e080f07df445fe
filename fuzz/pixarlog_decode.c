/* libFuzzer target: the PixarLog library's decoders, raw and stream, in
 * every sample format, into an output of exactly the size asked for (so
 * AddressSanitizer sees any write past it).
 *
 * Input: four bytes of options, then the data.
 *   byte 0: bits 0-2 datafmt (mod 6), bit 3 byteswap, bit 4 raw (no zlib)
 *   byte 1: width - 1 (1 to 256 pixels)
 *   byte 2: stride - 1, mod 8 (1 to 8 samples per pixel)
 *   byte 3: rows of the output - 1 (1 to 256) */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pixarlog.h"

/* Output bytes per pixel, as the decoders lay them out. */
static size_t pixel_bytes(int datafmt, size_t stride) {
    static const size_t sample_bytes[6] = {1, 1, 2, 2, 2, 4};
    if (datafmt == PIXARLOG_DATAFMT_8BITABGR && (stride == 3 || stride == 4))
        return 4;
    return sample_bytes[datafmt] * stride;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int ready;
    int datafmt, byteswap, raw;
    size_t width, stride, rows, dstsize;
    unsigned char *dst;
    ssize_t ret;

    if (!ready) {
        pixarlog_init();
        ready = 1;
    }
    if (size < 4)
        return 0;
    datafmt = (data[0] & 7) % 6;
    byteswap = (data[0] >> 3) & 1;
    raw = (data[0] >> 4) & 1;
    width = (size_t)data[1] + 1;
    stride = (size_t)(data[2] & 7) + 1;
    rows = (size_t)data[3] + 1;
    data += 4, size -= 4;

    dstsize = rows * width * pixel_bytes(datafmt, stride);
    dst = (unsigned char *)malloc(dstsize);
    if (dst == NULL)
        return 0;
    if (raw)
        ret = pixarlog_decode_raw(size ? data : dst, (ssize_t)size, dst, (ssize_t)dstsize,
                                  (ssize_t)width, (ssize_t)stride, datafmt, byteswap);
    else
        ret = pixarlog_decode(size ? data : dst, (ssize_t)size, dst, (ssize_t)dstsize,
                              (ssize_t)width, (ssize_t)stride, datafmt, byteswap);
    /* A result is a negative code or whole rows within the output. */
    if (ret > (ssize_t)dstsize || ret < PIXARLOG_ZLIB_ERROR ||
        (ret > 0 && (size_t)ret % (width * pixel_bytes(datafmt, stride)) != 0))
        abort();
    free(dst);
    return 0;
}
