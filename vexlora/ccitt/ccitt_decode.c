/* One entry point for the three TIFF schemes, with the fill order as an
 * option. */
#include "ccitt_private.h"

CCITT_API int64_t ccitt_decode_size(const uint8_t *src, int64_t srcsize, int64_t width,
                                    int compression, int options) {
    const int lsb = (options & CCITT_LSB_FIRST) != 0;
    switch (compression) {
    case 2:
        return ccitt_rle_size_impl(src, srcsize, width, lsb);
    case 3:
        return ccitt_fax3_size_impl(src, srcsize, width, options & ~CCITT_LSB_FIRST, lsb);
    case 4:
        return ccitt_fax4_size_impl(src, srcsize, width, lsb);
    default:
        return CCITT_VALUE_ERROR;
    }
}

CCITT_API int64_t ccitt_decode(const uint8_t *src, int64_t srcsize, uint8_t *dst, int64_t dstsize,
                               int64_t width, int compression, int options) {
    const int lsb = (options & CCITT_LSB_FIRST) != 0;
    switch (compression) {
    case 2:
        return ccitt_rle_decode_impl(src, srcsize, dst, dstsize, width, lsb);
    case 3:
        return ccitt_fax3_decode_impl(src, srcsize, dst, dstsize, width, options & ~CCITT_LSB_FIRST,
                                      lsb);
    case 4:
        return ccitt_fax4_decode_impl(src, srcsize, dst, dstsize, width, lsb);
    default:
        return CCITT_VALUE_ERROR;
    }
}
