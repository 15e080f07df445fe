/* Checks of the CCITT library's internals (code tables, bit reader, run
 * reading), compiled with the library's sources by
 * tests/libraries/test_ccitt_unit.py.
 * Prints one line per failed check and exits non-zero if any failed. */
#include <stdio.h>

#include "ccitt_private.h"

static int failures;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            printf("%s:%d: %s\n", __FILE__, __LINE__, #cond);                                      \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static int count_entries(const uint16_t *lut, uint16_t entry) {
    int n = 0;
    for (int i = 0; i < CCITT_LUT_SIZE; i++)
        n += lut[i] == entry;
    return n;
}

/* Every code's 13-bit patterns hold its entry: no two codes overlap. */
static void check_codes(const uint16_t *lut, const ccitt_code *codes, int count, int first) {
    for (int i = 0; i < count; i++) {
        int value = first < 0 ? codes[i].run : first + i;
        uint16_t entry = (uint16_t)((codes[i].length << 8) | value);
        int start = codes[i].code >> 3;
        for (int j = 0; j < 1 << (13 - codes[i].length); j++)
            CHECK(lut[start + j] == entry);
        CHECK(value < 64 || (value - 63) * 64 == codes[i].run);
    }
}

static ccitt_reader reader(const uint8_t *data, int64_t size) {
    ccitt_reader r;
    ccitt_reader_init(&r, data, size);
    return r;
}

int main(void) {
    ccitt_lut_init();
    CHECK(ccitt_lut_ready == 1);

    const uint16_t *luts[2] = {ccitt_lut_white, ccitt_lut_black};
    for (int i = 0; i < 2; i++) {
        const uint16_t *lut = luts[i];
        CHECK(lut[0] == 0 && lut[1] == 0);
        CHECK(lut[2] == 0x0c69 && lut[3] == 0x0c69);
        CHECK(lut[0x0020] == 0x0b5b); /* 00000001000: 1792 */
        CHECK(count_entries(lut, 0x0b5b) == 4);
        check_codes(lut, ccitt_extended_makeup, 13, 91);
    }
    check_codes(ccitt_lut_white, ccitt_white_terminating, 64, -1);
    check_codes(ccitt_lut_white, ccitt_white_makeup, 27, 64);
    check_codes(ccitt_lut_black, ccitt_black_terminating, 64, -1);
    check_codes(ccitt_lut_black, ccitt_black_makeup, 27, 64);
    CHECK(ccitt_lut_white[0x35 << 5] == 0x0800);                /* 00110101: white 0 */
    CHECK(ccitt_lut_black[0x37 << 3] == 0x0a00);                /* 0000110111: black 0 */
    CHECK(count_entries(ccitt_lut_black, (13 << 8) | 71) == 1); /* black 512 */
    CHECK(count_entries(ccitt_lut_black, 0x0202) == 2048);      /* black 2 */
    CHECK(count_entries(ccitt_lut_black, 0x0203) == 2048);      /* black 3 */

    /* Rebuilding gives the same tables. */
    static uint16_t copy[CCITT_LUT_SIZE];
    memcpy(copy, ccitt_lut_black, sizeof(copy));
    ccitt_lut_init();
    CHECK(memcmp(copy, ccitt_lut_black, sizeof(copy)) == 0);

    int64_t total = -1;
    { /* Two valid bits 11 in the black table: a run of 2. */
        ccitt_reader r = reader((const uint8_t *)"", 0);
        r.bits = 0xc0000000u;
        r.nbits = 2;
        CHECK(ccitt_read_run(&r, ccitt_lut_black, &total) == 2);
        CHECK(r.nbits == 0);
    }
    { /* 13 valid bits: align drops 5; 16: nothing. */
        ccitt_reader r = reader((const uint8_t *)"", 0);
        r.bits = 0xfff80000u;
        r.nbits = 13;
        ccitt_reader_align(&r);
        CHECK(r.nbits == 8 && r.bits == 0xff000000u);
        r.bits = 0xffff0000u;
        r.nbits = 16;
        ccitt_reader_align(&r);
        CHECK(r.nbits == 16 && r.bits == 0xffff0000u);
    }
    { /* White make-up 64 (11011) then EOL: make-up consumed, EOL not. */
        const uint8_t data[] = {0xd8, 0x00, 0x80}; /* 11011 000000000001 0.. */
        ccitt_reader r = reader(data, 3);
        CHECK(ccitt_read_run(&r, ccitt_lut_white, &total) == CCITT_RUN_EOL);
        CHECK(ccitt_reader_eol(&r));
        CHECK(r.nbits == 19 && r.size == 0);
    }
    {                                              /* White 64 + 2560 + 5: one run of 2629. */
        const uint8_t data[] = {0xd8, 0x0f, 0xe0}; /* 11011 000000011111 1100 */
        ccitt_reader r = reader(data, 3);
        CHECK(ccitt_read_run(&r, ccitt_lut_white, &total) == 2629);
        CHECK(r.nbits == 3);
    }
    { /* Black make-up 64 then zero bits: no code, with the total. */
        const uint8_t data[] = {0x03, 0xc0, 0x00}; /* 0000001111 000000 */
        ccitt_reader r = reader(data, 3);
        CHECK(ccitt_read_run(&r, ccitt_lut_black, &total) == CCITT_RUN_NOCODE);
        CHECK(total == 64);
    }
    { /* 000111 with 5 valid bits: 00011 is short of white 1. */
        ccitt_reader r = reader((const uint8_t *)"", 0);
        r.bits = 0x18000000u;
        r.nbits = 5;
        CHECK(ccitt_read_run(&r, ccitt_lut_white, &total) == CCITT_RUN_SHORT);
        CHECK(r.nbits == 5);
    }
    if (failures == 0)
        printf("ok\n");
    return failures != 0;
}
