/* One entry point for the three TIFF schemes, with the fill order as an
 * option, and the names of the result codes. */
#include "ccitt_private.h"

/* Maps each of the seven CCITT_* codes to its constant's name; any other value, counts of zero or
   more included except 0 itself, gives NULL. */
CCITT_API const char *ccitt_error_name(int64_t code) {
    switch (code) {
    case CCITT_OK:
        return "CCITT_OK";
    case CCITT_ERROR:
        return "CCITT_ERROR";
    case CCITT_MEMORY_ERROR:
        return "CCITT_MEMORY_ERROR";
    case CCITT_RUNTIME_ERROR:
        return "CCITT_RUNTIME_ERROR";
    case CCITT_VALUE_ERROR:
        return "CCITT_VALUE_ERROR";
    case CCITT_INPUT_CORRUPT:
        return "CCITT_INPUT_CORRUPT";
    case CCITT_OUTPUT_TOO_SMALL:
        return "CCITT_OUTPUT_TOO_SMALL";
    default:
        return NULL;
    }
}

/* The codes are those of every vexlora library. */
_Static_assert(CCITT_ERROR == VX_ERROR && CCITT_MEMORY_ERROR == VX_MEMORY_ERROR &&
                   CCITT_RUNTIME_ERROR == VX_RUNTIME_ERROR && CCITT_VALUE_ERROR == VX_VALUE_ERROR &&
                   CCITT_INPUT_CORRUPT == VX_INPUT_CORRUPT &&
                   CCITT_OUTPUT_TOO_SMALL == VX_OUTPUT_TOO_SMALL,
               "the ccitt codes are the shared ones");

/* Chooses the size pass by TIFF compression number; any number other than 2, 3 or 4 returns
   CCITT_VALUE_ERROR before src is read. */
CCITT_API int64_t ccitt_decode_size(const uint8_t *src, int64_t srcsize, int64_t width,
                                    int compression, int options) {
    /* The fill-order bit is turned into the separate lsb flag that every scheme takes. */
    const int lsb = (options & CCITT_LSB_FIRST) != 0;
    switch (compression) {
    case 2:
        return ccitt_rle_size_impl(src, srcsize, width, lsb);
    case 3:
        /* The fill-order bit is cleared so only T4Options bits reach Group 3: options 0x10001
           gives lsb 1 and t4options 1 (two-dimensional). */
        return ccitt_fax3_size_impl(src, srcsize, width, options & ~CCITT_LSB_FIRST, lsb);
    case 4:
        return ccitt_fax4_size_impl(src, srcsize, width, lsb);
    default:
        return CCITT_VALUE_ERROR;
    }
}

/* Dispatches like ccitt_decode_size, so passing both the same compression and options sizes dst
   for exactly these rows. */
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
