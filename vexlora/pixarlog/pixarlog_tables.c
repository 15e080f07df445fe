/* The conversion tables between 11-bit tokens and 8-bit, 16-bit and float
 * samples.
 *
 * Token i stands for the linear value i * LINEAR_STEP below token 250 and
 * BASE * exp(i * STEP) from there on, so that token 1250 is exactly 1.0 and
 * the two segments meet at token 250. The constants are written as exact bit
 * patterns because they decide where the "from" tables switch tokens: the
 * linear step is one unit in the last place above what BASE * STEP * e
 * evaluates to in double arithmetic. */
#include <math.h>

#include "pixarlog_internal.h"

#define STEP 0x1.0624dd2f1a9fcp-8         /* 0.004 = 1/250 */
#define BASE 0x1.b993fe00d5376p-8         /* exp(-5) = 0.006737946999085467 */
#define LINEAR_STEP 0x1.334911eda5b18p-14 /* 7.326255555493673e-05 */
#define LINEAR_TOKENS 250

float pixarlog_token_float[PIXARLOG_TOKENS + 1];
uint16_t pixarlog_token_u16[PIXARLOG_TOKENS + 1];
uint8_t pixarlog_token_u8[PIXARLOG_TOKENS + 1];
uint16_t pixarlog_float_token[PIXARLOG_FLOAT_ENTRIES];
uint16_t pixarlog_u14_token[PIXARLOG_U14_ENTRIES];
uint16_t pixarlog_u8_token[256];

float pixarlog_log_gain;
float pixarlog_log_scale;
float pixarlog_float_scale;
int32_t pixarlog_tables_ready;

const int pixarlog_sample_bytes[6] = {1, 1, 2, 2, 2, 4};

/* The squared geometric mean of tokens j and j + 1: a linear value maps to
 * token j while its square does not exceed this. The product is taken in
 * float precision, as the tables have always been built. */
static double token_boundary(int j) {
    float product = pixarlog_token_float[j] * pixarlog_token_float[j + 1];
    return (double)product;
}

static void build_token_tables(void) {
    for (int i = 0; i < LINEAR_TOKENS; i++)
        pixarlog_token_float[i] = (float)(i * LINEAR_STEP);
    for (int i = LINEAR_TOKENS; i < PIXARLOG_TOKENS; i++)
        pixarlog_token_float[i] = (float)(exp(i * STEP) * BASE);
    pixarlog_token_float[PIXARLOG_TOKENS] = pixarlog_token_float[PIXARLOG_TOKENS - 1];

    for (int i = 0; i <= PIXARLOG_TOKENS; i++) {
        double v = pixarlog_token_float[i];
        pixarlog_token_u16[i] = (uint16_t)fmin(65535.0, v * 65535.0 + 0.5);
        pixarlog_token_u8[i] = (uint8_t)fmin(255.0, v * 255.0 + 0.5);
    }
}

static void build_float_table(void) {
    /* Advances at most one token per entry: consecutive entries are one
     * linear step apart, less than any token's width. */
    int j = 0;
    for (int i = 0; i < PIXARLOG_FLOAT_ENTRIES; i++) {
        double v = i * LINEAR_STEP;
        if (v * v > token_boundary(j))
            j++;
        pixarlog_float_token[i] = (uint16_t)j;
    }
}

static void build_integer_table(uint16_t *table, int entries) {
    double full_scale = entries - 1;
    int j = 0;
    for (int i = 0; i < entries; i++) {
        double v = i / full_scale;
        while (v * v > token_boundary(j))
            j++;
        table[i] = (uint16_t)j;
    }
}

void pixarlog_init(void) {
    if (pixarlog_tables_ready)
        return;
    pixarlog_log_gain = 250.0f;
    pixarlog_log_scale = 0x1.28d38ap+7f; /* 148.41316, the float nearest exp(5) */
    pixarlog_float_scale = 13650.0f;
    build_token_tables();
    build_float_table();
    build_integer_table(pixarlog_u14_token, PIXARLOG_U14_ENTRIES);
    build_integer_table(pixarlog_u8_token, 256);
    pixarlog_tables_ready = 1;
}
