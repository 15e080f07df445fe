/* Test and benchmark helper: libtiff's PixarLog codec (the reference) behind
 * a few flat functions that ctypes can call. Every image is written with
 * contiguous samples, one or more strips, compression 32909. */
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <tiffio.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static TIFF *create(const char *path, int width, int height, int samples, int bps, int isfloat,
                    int rowsperstrip, int bigendian) {
    TIFF *tif;
    TIFFSetWarningHandler(NULL);
    tif = TIFFOpen(path, bigendian ? "wb" : "wl");
    if (tif == NULL)
        return NULL;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, (uint16_t)samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, (uint16_t)bps);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                 (uint16_t)(isfloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, (uint16_t)PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 (uint16_t)(samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    if (samples == 4) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, (uint16_t)1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, (uint32_t)rowsperstrip);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, (uint16_t)COMPRESSION_PIXARLOG);
    return tif;
}

/* Writes `data` (height rows) through libtiff's encoder with sample format
 * `datafmt` and zlib `level`. Returns the seconds spent in
 * TIFFWriteEncodedStrip, or -1. */
double plt_write(const char *path, int width, int height, int samples, int bps, int isfloat,
                 int rowsperstrip, int bigendian, int datafmt, int level, const void *data) {
    TIFF *tif = create(path, width, height, samples, bps, isfloat, rowsperstrip, bigendian);
    int64_t rowbytes = (int64_t)width * samples * (bps / 8);
    double seconds = 0;
    if (tif == NULL)
        return -1;
    TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, datafmt);
    TIFFSetField(tif, TIFFTAG_PIXARLOGQUALITY, level);
    for (int row = 0, strip = 0; row < height; row += rowsperstrip, strip++) {
        int rows = height - row < rowsperstrip ? height - row : rowsperstrip;
        double t0 = now();
        tmsize_t ret =
            TIFFWriteEncodedStrip(tif, strip, (char *)data + row * rowbytes, rows * rowbytes);
        seconds += now() - t0;
        if (ret < 0) {
            TIFFClose(tif);
            return -1;
        }
    }
    TIFFClose(tif);
    return seconds;
}

/* Writes already encoded strips as they are. */
int plt_write_raw(const char *path, int width, int height, int samples, int bps, int isfloat,
                  int rowsperstrip, int bigendian, int nstrips, const void *const *strips,
                  const int64_t *sizes) {
    TIFF *tif = create(path, width, height, samples, bps, isfloat, rowsperstrip, bigendian);
    if (tif == NULL)
        return -1;
    for (int i = 0; i < nstrips; i++) {
        if (TIFFWriteRawStrip(tif, i, (void *)strips[i], sizes[i]) < 0) {
            TIFFClose(tif);
            return -1;
        }
    }
    TIFFClose(tif);
    return 0;
}

int plt_strips(const char *path) {
    TIFF *tif = TIFFOpen(path, "r");
    int n;
    if (tif == NULL)
        return -1;
    n = (int)TIFFNumberOfStrips(tif);
    TIFFClose(tif);
    return n;
}

/* The compressed bytes of one strip, or -1. */
int64_t plt_read_raw_strip(const char *path, int strip, void *buf, int64_t size) {
    TIFF *tif = TIFFOpen(path, "r");
    int64_t ret;
    if (tif == NULL)
        return -1;
    ret = TIFFReadRawStrip(tif, strip, buf, size);
    TIFFClose(tif);
    return ret;
}

/* Decodes strips first..first+count-1 with libtiff's decoder in sample format
 * `datafmt` into consecutive places of buf. Returns the seconds spent in
 * TIFFReadEncodedStrip, or -1 on failure. */
double plt_read_strips(const char *path, int first, int count, int datafmt, void *buf,
                       int64_t stripsize) {
    TIFF *tif;
    double seconds = 0;
    TIFFSetWarningHandler(NULL);
    TIFFSetErrorHandler(NULL);
    tif = TIFFOpen(path, "r");
    if (tif == NULL)
        return -1;
    TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, datafmt);
    for (int i = 0; i < count; i++) {
        double t0 = now();
        tmsize_t ret = TIFFReadEncodedStrip(tif, first + i, (char *)buf + i * stripsize, stripsize);
        seconds += now() - t0;
        if (ret < 0) {
            TIFFClose(tif);
            return -1;
        }
    }
    TIFFClose(tif);
    return seconds;
}
