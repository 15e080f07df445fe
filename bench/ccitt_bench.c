/* Times the decoding of the first strip of a bi-level TIFF file (CCITT
 * compression 2, 3 or 4) by libtiff's TIFFReadEncodedStrip and by the ccitt
 * library, in one process, and checks that both give the same pixels.
 * Prints: pixels, then the best time in seconds of libtiff, of ccitt's
 * decoding pass, of ccitt's size pass and of ccitt_fax_decode (PDF's filter
 * with the parameters that describe the strip).
 *
 * With --encode, times the encoding of that strip's page instead: libtiff's
 * TIFFWriteEncodedStrip into a new file in the same coding (OUTPUT), against
 * the ccitt encoder, and checks that both write the same bytes. Prints:
 * pixels, the best time of libtiff and of ccitt. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <tiffio.h>

#include "ccitt.h"

/* Monotonic clock in seconds as a double, so the difference of two calls times the step between
   them even if the wall clock is changed meanwhile. */
static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

/* Chooses the ccitt decoder for the TIFF compression value; any value other than RLE or Fax3 goes
   to the Group 4 decoder. main treats the result as the number of decoded rows. */
static int64_t decode(int compression, const uint8_t *src, int64_t srcsize, uint8_t *dst,
                      int64_t dstsize, int64_t width, int t4options) {
    switch (compression) {
    case COMPRESSION_CCITTRLE:
        return ccitt_rle_decode(src, srcsize, dst, dstsize, width);
    case COMPRESSION_CCITTFAX3:
        return ccitt_fax3_decode(src, srcsize, dst, dstsize, width, t4options);
    default:
        return ccitt_fax4_decode(src, srcsize, dst, dstsize, width);
    }
}

/* Size pass of the same three decoders; main requires a result of at least width * rows, the
   one-byte-per-pixel size of the strip. */
static int64_t decode_size(int compression, const uint8_t *src, int64_t srcsize, int64_t width,
                           int t4options) {
    switch (compression) {
    case COMPRESSION_CCITTRLE:
        return ccitt_rle_decode_size(src, srcsize, width);
    case COMPRESSION_CCITTFAX3:
        return ccitt_fax3_decode_size(src, srcsize, width, t4options);
    default:
        return ccitt_fax4_decode_size(src, srcsize, width);
    }
}

/* PDF's parameters for what TIFF stores with compression and t4options. */
static int64_t fax_decode(int compression, const uint8_t *src, int64_t srcsize, uint8_t *dst,
                          int64_t dstsize, int64_t width, int t4options) {
    /* Group 4 maps to PDF's K = -1 with no flags, and RLE to K = 0 with byte alignment. */
    if (compression == COMPRESSION_CCITTFAX4)
        return ccitt_fax_decode(src, srcsize, dst, dstsize, width, -1, 0);
    if (compression == COMPRESSION_CCITTRLE)
        return ccitt_fax_decode(src, srcsize, dst, dstsize, width, 0, CCITT_BYTEALIGN);
    /* Group 3 data in TIFF carries end-of-line codes; the fill-bits option, which pads each EOL to
       a byte boundary, becomes PDF's byte alignment. */
    int flags = CCITT_ENDOFLINE | ((t4options & CCITT_T4_FILLBITS) ? CCITT_BYTEALIGN : 0);
    /* Bit 0 of t4options (2-D coding) gives a positive K (4), PDF's mixed one- and two-dimensional
       mode; without it K is 0, one-dimensional only. */
    return ccitt_fax_decode(src, srcsize, dst, dstsize, width, (t4options & 1) ? 4 : 0, flags);
}

/* The 1 passed to each encoder is the size of a pixel item in bytes, matching the
   one-byte-per-pixel page that bench_encode builds; Group 3 also gets K = 4. */
static int64_t encode(int compression, const uint8_t *page, int64_t rows, int64_t width,
                      uint8_t *dst, int64_t dstsize, int t4options) {
    switch (compression) {
    case COMPRESSION_CCITTRLE:
        return ccitt_rle_encode(page, rows, width, 1, dst, dstsize);
    case COMPRESSION_CCITTFAX3:
        return ccitt_fax3_encode(page, rows, width, 1, dst, dstsize, t4options, 4);
    default:
        return ccitt_fax4_encode(page, rows, width, 1, dst, dstsize);
    }
}

/* libtiff's encoder: the packed page as one strip of a new file. */
static TIFF *open_like(const char *path, uint32_t width, uint32_t rows, uint16_t compression,
                       uint32_t t4options) {
    /* ROWSPERSTRIP equal to the page height makes strip 0 the whole page. PHOTOMETRIC_MINISWHITE
       makes a 1 bit black, the same sense the ccitt encoder gets from those bits. */
    TIFF *out = TIFFOpen(path, "w");
    if (out == NULL)
        return NULL;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(out, TIFFTAG_YRESOLUTION, 200.0);
    TIFFSetField(out, TIFFTAG_XRESOLUTION, 200.0);
    TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    /* GROUP3OPTIONS only applies to Group 3, so it is set only for that coding. */
    if (compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, t4options);
    return out;
}

/* Reads strip 0 as the whole page: TIFFReadEncodedStrip must return the packed size of all image
   rows, so a file with several strips fails here with exit status 1. */
static int bench_encode(TIFF *tif, const char *outpath, int reps) {
    uint32_t width = 0, rows = 0, t4options = 0;
    uint16_t compression = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rows);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &t4options);
    tmsize_t packedsize = TIFFVStripSize(tif, rows);
    uint8_t *packed = malloc((size_t)packedsize);
    uint8_t *page = malloc((size_t)width * rows);
    int64_t cap = ccitt_encode_bound(rows, width);
    uint8_t *ours = malloc((size_t)cap);
    if (packed == NULL || page == NULL || ours == NULL ||
        TIFFReadEncodedStrip(tif, 0, packed, packedsize) != packedsize)
        return 1;
    /* Rows are padded to whole bytes, with the leftmost pixel in bit 7; for width 10 a row takes 2
       bytes, and x = 9 reads bit 6 of the second byte. */
    size_t rowbytes = (width + 7) / 8;
    for (uint32_t y = 0; y < rows; y++)
        for (uint32_t x = 0; x < width; x++)
            page[(size_t)y * width + x] = (packed[y * rowbytes + x / 8] >> (7 - x % 8)) & 1;

    double best_tiff = 1e9, best_ours = 1e9;
    int64_t n = 0;
    /* Each repetition opens a new file at outpath, because a strip is written once per handle.
       Only TIFFWriteEncodedStrip is timed; TIFFClose, which writes the file out, is not. */
    for (int i = 0; i < reps; i++) {
        TIFF *out = open_like(outpath, width, rows, compression, t4options);
        if (out == NULL)
            return 1;
        double t0 = now();
        if (TIFFWriteEncodedStrip(out, 0, packed, packedsize) < 0)
            return 1;
        double t1 = now();
        TIFFClose(out);
        double t2 = now();
        n = encode(compression, page, rows, width, ours, cap, (int)t4options);
        double t3 = now();
        if (n < 0)
            return 1;
        if (t1 - t0 < best_tiff)
            best_tiff = t1 - t0;
        if (t3 - t2 < best_ours)
            best_ours = t3 - t2;
    }
    /* The same bytes as libtiff's strip. */
    TIFF *check = TIFFOpen(outpath, "r");
    if (check == NULL)
        return 1;
    /* The file left holds the last repetition's strip; its raw bytes must number exactly n and
       equal the ccitt output. */
    tmsize_t rawcap = (tmsize_t)TIFFRawStripSize(check, 0);
    uint8_t *raw = malloc((size_t)rawcap);
    if (raw == NULL || TIFFReadRawStrip(check, 0, raw, rawcap) != n ||
        memcmp(raw, ours, (size_t)n)) {
        fprintf(stderr, "encoded strips differ\n");
        return 1;
    }
    TIFFClose(check);
    printf("%lld %.9f %.9f\n", (long long)width * rows, best_tiff, best_ours);
    return 0;
}

int main(int argc, char **argv) {
    /* The encode mode needs exactly five arguments; any other count falls through to the decode
       usage check. */
    if (argc == 5 && strcmp(argv[1], "--encode") == 0) {
        TIFF *tif = TIFFOpen(argv[2], "r");
        if (tif == NULL)
            return 1;
        return bench_encode(tif, argv[3], atoi(argv[4]));
    }
    if (argc != 3) {
        fprintf(stderr, "usage: ccitt_bench FILE.tif REPETITIONS\n"
                        "       ccitt_bench --encode FILE.tif OUTPUT.tif REPETITIONS\n");
        return 2;
    }
    int reps = atoi(argv[2]);
    TIFF *tif = TIFFOpen(argv[1], "r");
    if (tif == NULL)
        return 1;
    uint32_t width = 0, rows = 0, t4options = 0;
    uint16_t compression = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    /* A file with one strip may report more rows per strip than the image has, so rows is capped
       at the image length to give strip 0's true height, e.g. 2200 for a 2200-row page. */
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    if (rows > height)
        rows = height;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &t4options);

    /* The compressed strip is read once; each ccitt pass decodes these same bytes, while libtiff's
       timed span includes its own reading of the strip. */
    tmsize_t rawcap = (tmsize_t)TIFFRawStripSize(tif, 0);
    uint8_t *raw = malloc((size_t)rawcap);
    tmsize_t rawsize = TIFFReadRawStrip(tif, 0, raw, rawcap);
    tmsize_t packedsize = TIFFVStripSize(tif, rows);
    uint8_t *packed = malloc((size_t)packedsize);
    int64_t dstsize = (int64_t)width * rows;
    uint8_t *dst = malloc((size_t)dstsize);
    if (raw == NULL || packed == NULL || dst == NULL || rawsize <= 0)
        return 1;

    double best_tiff = 1e9, best_ours = 1e9, best_size = 1e9, best_fax = 1e9;
    uint8_t *pdf = malloc((size_t)dstsize);
    if (pdf == NULL)
        return 1;
    /* Within each repetition decode must run before fax_decode, whose output is compared byte for
       byte with dst; any mismatch or short row count ends the run with status 1. */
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
        if (fax_decode(compression, raw, rawsize, pdf, dstsize, width, (int)t4options) != rows ||
            memcmp(pdf, dst, (size_t)dstsize) != 0)
            return 1;
        double t4 = now();
        if (t4 - t3 < best_fax)
            best_fax = t4 - t3;
        if (t1 - t0 < best_tiff)
            best_tiff = t1 - t0;
        if (t2 - t1 < best_ours)
            best_ours = t2 - t1;
        if (t3 - t2 < best_size)
            best_size = t3 - t2;
    }
    /* After timing, libtiff's packed bits are compared with ccitt's one-byte-per-pixel page, bit 7
       being the leftmost pixel; the message gives the row first, then the column. */
    size_t rowbytes = (width + 7) / 8;
    for (uint32_t y = 0; y < rows; y++)
        for (uint32_t x = 0; x < width; x++) {
            int bit = (packed[y * rowbytes + x / 8] >> (7 - x % 8)) & 1;
            if (bit != dst[(size_t)y * width + x]) {
                fprintf(stderr, "pixel (%u, %u) differs\n", y, x);
                return 1;
            }
        }
    /* Prints the pixel count, then the best times of libtiff, ccitt's decoding pass, its size pass
       and ccitt_fax_decode. */
    printf("%lld %.9f %.9f %.9f %.9f\n", (long long)dstsize, best_tiff, best_ours, best_size,
           best_fax);
    TIFFClose(tif);
    return 0;
}
