// libFuzzer target: the ccitt decoders, each size pass and decoding pass,
// for the three TIFF schemes and PDF's CCITTFaxDecode, in both fill orders.
//
// Input: byte 0 chooses the decoder (bits 0-1: Modified Huffman, Group 3,
// Group 4, PDF; bit 2: fill order 2; bits 3-4: Group 3 t4options bits 1 and
// 4, or the PDF flags EndOfLine and EncodedByteAlign; bit 5: EndOfBlock);
// byte 1 the width (1 to 256); byte 2 the PDF K (as a signed byte, folded
// to -1..8); then the data.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ccitt.h"

static int64_t size_pass(int scheme, const uint8_t *src, int64_t n, int64_t width, int options,
                         int64_t k) {
    if (scheme == 3)
        return ccitt_fax_decode_size(src, n, width, k, options);
    return ccitt_decode_size(src, n, width, scheme + 2, options);
}

static int64_t decode_pass(int scheme, const uint8_t *src, int64_t n, uint8_t *dst, int64_t dstsize,
                           int64_t width, int options, int64_t k) {
    if (scheme == 3)
        return ccitt_fax_decode(src, n, dst, dstsize, width, k, options);
    return ccitt_decode(src, n, dst, dstsize, width, scheme + 2, options);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const int scheme = data[0] & 3;
    const int lsb = (data[0] & 4) ? CCITT_LSB_FIRST : 0;
    int options;
    if (scheme == 3)
        options = ((data[0] >> 3) & 3) | ((data[0] & 32) ? CCITT_ENDOFBLOCK : 0);
    else
        options = scheme == 1 ? ((data[0] & 8) ? 1 : 0) | ((data[0] & 16) ? 4 : 0) : 0;
    options |= lsb;
    const int64_t width = 1 + data[1];
    const int64_t k = (int8_t)data[2] < 0 ? -1 : data[2] % 9;
    const int64_t n = (int64_t)size - 3;
    /* A copy of its own, so that reads past the data's end are caught. */
    uint8_t *src = malloc(n > 0 ? (size_t)n : 1);
    if (src == NULL)
        return 0;
    memcpy(src, data + 3, (size_t)n);

    const int64_t bytes = size_pass(scheme, src, n, width, options, k);
    if (bytes >= 0 && bytes % width != 0)
        abort();
    /* The decoding pass into the size the size pass gave, and into a fixed
     * number of rows (the height given by the caller). */
    const int64_t fixed = 16 * width;
    const int64_t cap = bytes > fixed ? bytes : fixed;
    if (cap <= (int64_t)1 << 24) {
        uint8_t *dst = malloc((size_t)cap);
        if (dst != NULL) {
            if (bytes > 0) {
                int64_t rows = decode_pass(scheme, src, n, dst, bytes, width, options, k);
                if (rows > bytes / width)
                    abort();
            }
            int64_t rows = decode_pass(scheme, src, n, dst, fixed, width, options, k);
            if (rows > 16)
                abort();
            for (int64_t i = 0; i < fixed; i++)
                if (dst[i] > 1 && rows >= 0 && i < rows * width)
                    abort();
            free(dst);
        }
    }
    free(src);
    return 0;
}
