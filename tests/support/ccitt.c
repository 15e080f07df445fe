/* libtiff's side of the CCITT tests: writes bi-level TIFF files with libtiff's
 * own fax encoders and decodes their strips with libtiff's own decoders.
 * Pixels are one byte each, 1 for black (MinIsWhite, so libtiff's 1 bits). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>

static void quiet(const char *module, const char *fmt, va_list ap) {
    (void)module;
    (void)fmt;
    (void)ap;
}

void ch_quiet(void) {
    TIFFSetWarningHandler(quiet);
    TIFFSetErrorHandler(quiet);
}

/* compression 2, 3 or 4; t4options only for 3. Returns 0 or -1. */
int ch_write(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height,
             int compression, uint32_t t4options, uint32_t rowsperstrip) {
    TIFF *tif = TIFFOpen(path, "w");
    if (tif == NULL)
        return -1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsperstrip);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, t4options);
    size_t rowbytes = (width + 7) / 8;
    uint8_t *line = malloc(rowbytes);
    int result = line != NULL ? 0 : -1;
    for (uint32_t y = 0; result == 0 && y < height; y++) {
        memset(line, 0, rowbytes);
        const uint8_t *p = pixels + (size_t)y * width;
        for (uint32_t x = 0; x < width; x++)
            if (p[x])
                line[x >> 3] |= (uint8_t)(0x80 >> (x & 7));
        if (TIFFWriteScanline(tif, line, y, 0) < 0)
            result = -1;
    }
    free(line);
    TIFFClose(tif);
    return result;
}

int ch_nstrips(const char *path) {
    TIFF *tif = TIFFOpen(path, "r");
    if (tif == NULL)
        return -1;
    int n = (int)TIFFNumberOfStrips(tif);
    TIFFClose(tif);
    return n;
}

/* Copies strip `strip` raw into `raw` (its size into *rawsize) and decoded by
 * libtiff into `packed` (bits, rows padded to bytes). Returns the decoded
 * size or -1. */
long ch_strip(const char *path, uint32_t strip, uint8_t *raw, long rawcap, long *rawsize,
              uint8_t *packed, long packedcap) {
    TIFF *tif = TIFFOpen(path, "r");
    if (tif == NULL)
        return -1;
    *rawsize = (long)TIFFReadRawStrip(tif, strip, raw, rawcap);
    long n = (long)TIFFReadEncodedStrip(tif, strip, packed, packedcap);
    TIFFClose(tif);
    return *rawsize < 0 ? -1 : n;
}
