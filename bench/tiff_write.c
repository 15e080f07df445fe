/* libtiff's writer for bench_write.py: one page of chunky samples written
 * with a TIFFWriteEncodedStrip loop, as an application writes strips. */
#include <stdarg.h>
#include <stdint.h>

#include <tiffio.h>

static void quiet(const char *module, const char *fmt, va_list ap) {
    (void)module, (void)fmt, (void)ap;
}

void tiff_write_quiet(void) {
    TIFFSetWarningHandler(quiet);
    TIFFSetErrorHandler(quiet);
}

/* Writes the page to `path`; returns 0, or -1 when libtiff fails. */
int tiff_write_strips(const char *path, const uint8_t *data, uint32_t width, uint32_t height,
                      int samples, int bits, int sampleformat, int compression, int predictor,
                      uint32_t rowsperstrip) {
    TIFF *tif = TIFFOpen(path, "w");
    if (tif == NULL)
        return -1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sampleformat);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    if (predictor != 1)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsperstrip);
    const tmsize_t rowbytes = (tmsize_t)width * samples * (bits / 8);
    int result = 0;
    for (uint32_t row = 0, strip = 0; row < height && result == 0; row += rowsperstrip, strip++) {
        const uint32_t rows = height - row < rowsperstrip ? height - row : rowsperstrip;
        /* libtiff's predictor works in place on a copy it makes itself */
        if (TIFFWriteEncodedStrip(tif, strip, (void *)(data + (tmsize_t)row * rowbytes),
                                  rowbytes * rows) < 0)
            result = -1;
    }
    if (result == 0 && !TIFFWriteDirectory(tif))
        result = -1;
    TIFFClose(tif);
    return result;
}
