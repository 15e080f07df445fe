/* Tables and helpers shared by the PixarLog library's sources; not part of
 * the public interface. */
#ifndef VEXLORA_PIXARLOG_INTERNAL_H
#define VEXLORA_PIXARLOG_INTERNAL_H

#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "pixarlog.h"

#define PIXARLOG_TOKENS 2048
#define PIXARLOG_TOKEN_MASK 0x7FF
#define PIXARLOG_FLOAT_ENTRIES 27300
#define PIXARLOG_U14_ENTRIES 16384

/* Token to sample; entry 2048 repeats entry 2047 as a guard. */
extern float pixarlog_token_float[PIXARLOG_TOKENS + 1];
extern uint16_t pixarlog_token_u16[PIXARLOG_TOKENS + 1];
extern uint8_t pixarlog_token_u8[PIXARLOG_TOKENS + 1];
/* Sample to token. */
extern uint16_t pixarlog_float_token[PIXARLOG_FLOAT_ENTRIES];
extern uint16_t pixarlog_u14_token[PIXARLOG_U14_ENTRIES];
extern uint16_t pixarlog_u8_token[256];

extern float pixarlog_log_gain;
extern float pixarlog_log_scale;
extern float pixarlog_float_scale;
extern int32_t pixarlog_tables_ready;

/* Bytes per image-side sample, indexed by datafmt (0..5). */
extern const int pixarlog_sample_bytes[6];

/* Whether width and stride make a valid row: both positive and their product
 * below 2^31, so row arithmetic never overflows. */
static inline int pixarlog_valid_geometry(ssize_t width, ssize_t stride) {
    ssize_t limit;
    if (width <= 0 || stride <= 0)
        return 0;
    limit = width <= INT32_MAX ? INT32_MAX / width : 0;
    return stride <= limit;
}

/* Swaps the two bytes of each of `count` words, which may be misaligned. */
static inline void pixarlog_swap_words(void *words, ssize_t count) {
    unsigned char *p = (unsigned char *)words;
    for (ssize_t i = 0; i < count; i++, p += 2) {
        unsigned char t = p[0];
        p[0] = p[1];
        p[1] = t;
    }
}

/* pixarlog_deflate_zlib()'s result when its work memory cannot be had. */
#define PIXARLOG_DEFLATE_NO_MEMORY ((size_t)-1)

/* Compresses `n` bytes of token words at `in` into one zlib stream at
 * `out`, returning its length, 0 when it does not fit in `avail` bytes, or
 * PIXARLOG_DEFLATE_NO_MEMORY. Never writes beyond `avail` bytes. */
size_t pixarlog_deflate_zlib(const unsigned char *in, size_t n, unsigned char *out, size_t avail);

#endif /* VEXLORA_PIXARLOG_INTERNAL_H */
