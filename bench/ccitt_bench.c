/* Times the decoding of the first strip of a bi-level TIFF file (CCITT
 * compression 2, 3 or 4) by libtiff's TIFFReadEncodedStrip and by the ccitt
 * library, in one process, and checks that both give the same pixels.
 * Prints: pixels, then the best time in seconds of libtiff, of ccitt's
 * decoding pass and of ccitt's size pass. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <tiffio.h>

#include "ccitt.h"

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int64_t decode(int compression, const uint8_t *src, int64_t srcsize, uint8_t *dst,
                      int64_t dstsize, int64_t width, int t4options)
{
    switch (compression) {
    case COMPRESSION_CCITTRLE:
        return ccitt_rle_decode(src, srcsize, dst, dstsize, width);
    case COMPRESSION_CCITTFAX3:
        return ccitt_fax3_decode(src, srcsize, dst, dstsize, width, t4options);
    default:
        return ccitt_fax4_decode(src, srcsize, dst, dstsize, width);
    }
}

static int64_t decode_size(int compression, const uint8_t *src, int64_t srcsize, int64_t width,
                           int t4options)
{
    switch (compression) {
    case COMPRESSION_CCITTRLE:
        return ccitt_rle_decode_size(src, srcsize, width);
    case COMPRESSION_CCITTFAX3:
        return ccitt_fax3_decode_size(src, srcsize, width, t4options);
    default:
        return ccitt_fax4_decode_size(src, srcsize, width);
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: ccitt_bench FILE.tif REPETITIONS\n");
        return 2;
    }
    int reps = atoi(argv[2]);
    TIFF *tif = TIFFOpen(argv[1], "r");
    if (tif == NULL)
        return 1;
    uint32_t width = 0, rows = 0, t4options = 0;
    uint16_t compression = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    if (rows > height)
        rows = height;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &t4options);

    tmsize_t rawcap = (tmsize_t)TIFFRawStripSize(tif, 0);
    uint8_t *raw = malloc((size_t)rawcap);
    tmsize_t rawsize = TIFFReadRawStrip(tif, 0, raw, rawcap);
    tmsize_t packedsize = TIFFVStripSize(tif, rows);
    uint8_t *packed = malloc((size_t)packedsize);
    int64_t dstsize = (int64_t)width * rows;
    uint8_t *dst = malloc((size_t)dstsize);
    if (raw == NULL || packed == NULL || dst == NULL || rawsize <= 0)
        return 1;

    double best_tiff = 1e9, best_ours = 1e9, best_size = 1e9;
    for (int i = 0; i < reps; i++) {
        double t0 = now();
        if (TIFFReadEncodedStrip(tif, 0, packed, packedsize) != packedsize)
            return 1;
        double t1 = now();
        if (decode(compression, raw, rawsize, dst, dstsize, width, (int)t4options) != rows)
            return 1;
        double t2 = now();
        if (decode_size(compression, raw, rawsize, width, (int)t4options) < dstsize)
            return 1;
        double t3 = now();
        if (t1 - t0 < best_tiff)
            best_tiff = t1 - t0;
        if (t2 - t1 < best_ours)
            best_ours = t2 - t1;
        if (t3 - t2 < best_size)
            best_size = t3 - t2;
    }
    size_t rowbytes = (width + 7) / 8;
    for (uint32_t y = 0; y < rows; y++)
        for (uint32_t x = 0; x < width; x++) {
            int bit = (packed[y * rowbytes + x / 8] >> (7 - x % 8)) & 1;
            if (bit != dst[(size_t)y * width + x]) {
                fprintf(stderr, "pixel (%u, %u) differs\n", y, x);
                return 1;
            }
        }
    printf("%lld %.9f %.9f %.9f\n", (long long)dstsize, best_tiff, best_ours, best_size);
    TIFFClose(tif);
    return 0;
}
