// libFuzzer target: the ccitt encoders, checked by decoding what they write.
//
// Input: byte 0 chooses the encoder (bits 0-1: Modified Huffman, Group 3,
// Group 4; bits 2-3: t4options bits 1 and 4; bits 4-6: K - 1; bit 7: items
// of 2 bytes); byte 1 the width (1 to 256); then the pixels, row by row,
// any non-zero item black. A short last row is dropped.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ccitt.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const int scheme = data[0] % 3;
    const int t4options = ((data[0] & 4) ? 1 : 0) | ((data[0] & 8) ? 4 : 0);
    const int64_t k = 1 + ((data[0] >> 4) & 7);
    const int itemsize = (data[0] & 128) ? 2 : 1;
    const int64_t width = 1 + data[1];
    const int64_t height = (int64_t)(size - 2) / (width * itemsize);
    const uint8_t *pixels = data + 2;

    const int64_t cap = ccitt_encode_bound(height, width);
    uint8_t *dst = malloc((size_t)cap + 1);
    uint8_t *page = malloc((size_t)(height * width) + 1);
    if (cap < 0 || dst == NULL || page == NULL)
        abort();
    int64_t n;
    if (scheme == 0)
        n = ccitt_rle_encode(pixels, height, width, itemsize, dst, cap);
    else if (scheme == 1)
        n = ccitt_fax3_encode(pixels, height, width, itemsize, dst, cap, t4options, k);
    else
        n = ccitt_fax4_encode(pixels, height, width, itemsize, dst, cap);
    if (n < 0 || n > cap)
        abort();
    /* Too small an output is refused, not overrun. */
    if (n > 0) {
        int64_t short_n;
        if (scheme == 0)
            short_n = ccitt_rle_encode(pixels, height, width, itemsize, dst, n - 1);
        else if (scheme == 1)
            short_n = ccitt_fax3_encode(pixels, height, width, itemsize, dst, n - 1, t4options, k);
        else
            short_n = ccitt_fax4_encode(pixels, height, width, itemsize, dst, n - 1);
        if (short_n != CCITT_OUTPUT_TOO_SMALL)
            abort();
        if (scheme == 0)
            n = ccitt_rle_encode(pixels, height, width, itemsize, dst, cap);
        else if (scheme == 1)
            n = ccitt_fax3_encode(pixels, height, width, itemsize, dst, cap, t4options, k);
        else
            n = ccitt_fax4_encode(pixels, height, width, itemsize, dst, cap);
    }
    if (height > 0) {
        const int compression = scheme + 2;
        int64_t rows = ccitt_decode(dst, n, page, height * width, width, compression,
                                    scheme == 1 ? t4options : 0);
        if (rows != height)
            abort();
        for (int64_t i = 0; i < height * width; i++) {
            int black = itemsize == 1 ? pixels[i] != 0 : (pixels[2 * i] | pixels[2 * i + 1]) != 0;
            if (page[i] != black)
                abort();
        }
    }
    free(dst);
    free(page);
    return 0;
}
