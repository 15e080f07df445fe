/* libtiff's side of the imread tests and benchmarks: writes TIFF pages of any
 * layout with libtiff's own encoders and reads pages back with libtiff's own
 * decoders, so imread can be compared with the reference on the same files.
 *
 * Pixel buffers hold the samples as libtiff hands them over: rows of
 * ceil(width * samples * bitspersample / 8) bytes, one image (chunky) or one
 * image per sample (planar), native byte order. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <tiffio.h>

static void quiet(const char *module, const char *fmt, va_list ap) {
    (void)module;
    (void)fmt;
    (void)ap;
}

void th_quiet(void) {
    TIFFSetWarningHandler(quiet);
    TIFFSetErrorHandler(quiet);
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct geometry {
    int64_t rowbytes;   /* bytes of one row of one chunk-plane of the image */
    int64_t planebytes; /* bytes of one plane (planar) or the image (chunky) */
    int64_t pixelbits;  /* bits of one pixel of one plane */
    int planes;
};

static struct geometry geometry_of(uint32_t width, uint32_t height, int spp, int bps, int planar) {
    struct geometry g;
    int samples = planar == PLANARCONFIG_SEPARATE ? 1 : spp;
    g.rowbytes = ((int64_t)width * samples * bps + 7) / 8;
    g.planebytes = g.rowbytes * height;
    g.pixelbits = (int64_t)samples * bps;
    g.planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
    return g;
}

/* Copies a tile between an image plane and a tile buffer (to_tile: plane ->
 * tile); edge tiles are zero-padded on the way in and cropped on the way out.
 * Packed samples: tiles are multiples of 16 pixels wide, so a tile's rows
 * start on a byte of the image's; a row cut at the image's edge copies its
 * last, partial byte whole. */
static void tile_copy(uint8_t *plane, uint8_t *tile, struct geometry g, uint32_t width,
                      uint32_t height, uint32_t x0, uint32_t y0, uint32_t tw, uint32_t tl,
                      int to_tile) {
    uint32_t cols = x0 + tw > width ? width - x0 : tw;
    uint32_t rows = y0 + tl > height ? height - y0 : tl;
    int64_t tilerow = ((int64_t)tw * g.pixelbits + 7) / 8;
    int64_t bytes = ((int64_t)cols * g.pixelbits + 7) / 8;
    if (to_tile)
        memset(tile, 0, (size_t)tilerow * tl);
    for (uint32_t r = 0; r < rows; r++) {
        uint8_t *img = plane + (int64_t)(y0 + r) * g.rowbytes + (int64_t)x0 * g.pixelbits / 8;
        uint8_t *t = tile + (int64_t)r * tilerow;
        if (to_tile)
            memcpy(t, img, bytes);
        else
            memcpy(img, t, bytes);
    }
}

/* Writes one page (mode "w", "wl", "wb", "w8", "w8b", ... or "a" to add a
 * page). tilewidth 0 writes strips of rowsperstrip rows. pixarlogfmt >= 0
 * sets the PixarLog data format; level >= 0 the codec's level. Returns 0 or -1. */
int th_write(const char *path, const char *mode, const uint8_t *data, uint32_t width,
             uint32_t height, int spp, int bps, int sampleformat, int photometric, int planar,
             int compression, int predictor, uint32_t rowsperstrip, uint32_t tilewidth,
             uint32_t tilelength, int fillorder, int faxoptions, int pixarlogfmt) {
    TIFF *tif = TIFFOpen(path, mode);
    struct geometry g = geometry_of(width, height, spp, bps, planar);
    int result = 0;
    if (tif == NULL)
        return -1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, (uint16_t)spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, (uint16_t)bps);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, (uint16_t)sampleformat);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, (uint16_t)photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, (uint16_t)planar);
    TIFFSetField(tif, TIFFTAG_FILLORDER, (uint16_t)fillorder);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, (uint16_t)compression);
    if (spp == 4 || spp == 2) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, (uint16_t)1, &extra);
    }
    if (predictor > 1)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, (uint16_t)predictor);
    if (compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, (uint32_t)faxoptions);
    if (compression == COMPRESSION_PIXARLOG && pixarlogfmt >= 0)
        TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, pixarlogfmt);
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (tilewidth) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tilewidth);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tilelength);
        tmsize_t tilesize = ((int64_t)tilewidth * g.pixelbits + 7) / 8 * tilelength;
        uint8_t *tile = malloc((size_t)tilesize);
        if (tile == NULL) {
            TIFFClose(tif);
            return -1;
        }
        for (int p = 0; p < g.planes && result == 0; p++)
            for (uint32_t y = 0; y < height && result == 0; y += tilelength)
                for (uint32_t x = 0; x < width && result == 0; x += tilewidth) {
                    tile_copy((uint8_t *)data + p * g.planebytes, tile, g, width, height, x, y,
                              tilewidth, tilelength, 1);
                    if (TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, (uint16_t)p), tile,
                                             tilesize) < 0)
                        result = -1;
                }
        free(tile);
    } else {
        uint32_t perplane = (height + rowsperstrip - 1) / rowsperstrip;
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsperstrip);
        for (int p = 0; p < g.planes && result == 0; p++)
            for (uint32_t s = 0; s < perplane && result == 0; s++) {
                uint32_t y = s * rowsperstrip;
                uint32_t rows = height - y < rowsperstrip ? height - y : rowsperstrip;
                if (TIFFWriteEncodedStrip(tif, p * perplane + s,
                                          (uint8_t *)data + p * g.planebytes + y * g.rowbytes,
                                          rows * g.rowbytes) < 0)
                    result = -1;
            }
    }
    if (result == 0 && !TIFFWriteDirectory(tif))
        result = -1;
    TIFFClose(tif);
    return result;
}

/* Decodes page `page` with libtiff into buf (layout as th_write takes it; the
 * PixarLog data format pixarlogfmt >= 0 is set first; JPEG coded YCbCr is
 * read as RGB, or as stored with jpegraw). Returns the seconds spent
 * decoding, or -1. */
double th_read(const char *path, int page, int pixarlogfmt, uint8_t *buf, int64_t bufsize,
               int jpegraw) {
    TIFF *tif = TIFFOpen(path, "r");
    uint32_t width = 0, height = 0, tw = 0, tl = 0, rps = 0;
    uint16_t spp = 1, bps = 1, planar = 1, compression = 1;
    double seconds = -1;
    if (tif == NULL)
        return -1;
    if (!TIFFSetDirectory(tif, (tdir_t)page))
        goto done;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_PIXARLOG && pixarlogfmt >= 0)
        TIFFSetField(tif, TIFFTAG_PIXARLOGDATAFMT, pixarlogfmt);
    if (compression == COMPRESSION_JPEG) {
        uint16_t photometric = 0;
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        if (photometric == PHOTOMETRIC_YCBCR && !jpegraw)
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    struct geometry g = geometry_of(width, height, spp, bps, planar);
    if (g.planebytes * g.planes > bufsize)
        goto done;
    double t0 = now();
    if (TIFFIsTiled(tif)) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
        tmsize_t size = TIFFTileSize(tif);
        uint8_t *tile = malloc(size);
        if (tile == NULL)
            goto done;
        for (int p = 0; p < g.planes; p++)
            for (uint32_t y = 0; y < height; y += tl)
                for (uint32_t x = 0; x < width; x += tw) {
                    if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, (uint16_t)p), tile,
                                            size) < 0) {
                        free(tile);
                        goto done;
                    }
                    tile_copy(buf + p * g.planebytes, tile, g, width, height, x, y, tw, tl, 0);
                }
        free(tile);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        if (rps > height)
            rps = height;
        uint32_t perplane = (height + rps - 1) / rps;
        for (int p = 0; p < g.planes; p++)
            for (uint32_t s = 0; s < perplane; s++) {
                uint32_t y = s * rps;
                uint32_t rows = height - y < rps ? height - y : rps;
                if (TIFFReadEncodedStrip(tif, p * perplane + s,
                                         buf + p * g.planebytes + y * g.rowbytes,
                                         rows * g.rowbytes) < 0)
                    goto done;
            }
    }
    seconds = now() - t0;
done:
    TIFFClose(tif);
    return seconds;
}

/* Decodes every strip or tile of page `page` with TIFFReadEncodedStrip or
 * TIFFReadEncodedTile into buf, one after another (JPEG coded YCbCr as
 * stored with jpegraw, as RGB without); sizes[i] is the bytes of segment i
 * (at most n of them). Returns the number of segments, or -1. */
int th_read_segments(const char *path, int page, uint8_t *buf, int64_t bufsize, int64_t *sizes,
                     int n, int jpegraw) {
    TIFF *tif = TIFFOpen(path, "r");
    uint16_t compression = 1, photometric = 0;
    int result = -1;
    if (tif == NULL)
        return -1;
    if (!TIFFSetDirectory(tif, (tdir_t)page))
        goto done;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, jpegraw ? JPEGCOLORMODE_RAW : JPEGCOLORMODE_RGB);
    const int tiled = TIFFIsTiled(tif);
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if ((int64_t)count > n)
        goto done;
    for (uint32_t i = 0; i < count; i++) {
        const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
        if (size > bufsize)
            goto done;
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, i, buf, size)
                                   : TIFFReadEncodedStrip(tif, i, buf, size);
        if (got < 0)
            goto done;
        sizes[i] = got;
        buf += got;
        bufsize -= got;
    }
    result = (int)count;
done:
    TIFFClose(tif);
    return result;
}

/* Decodes every page of a file with libtiff into buf (each page's size given
 * by th_read's layout, pages one after another, none larger than pagesize).
 * Returns the seconds spent decoding, or -1. */
double th_read_all(const char *path, int pages, uint8_t *buf, int64_t pagesize) {
    double total = 0;
    for (int i = 0; i < pages; i++) {
        double s = th_read(path, i, -1, buf, pagesize, 0);
        if (s < 0)
            return -1;
        total += s;
    }
    return total;
}

/* Writes one page (mode as th_write) from n strips or tiles given whole, as
 * TIFFWriteEncodedStrip or TIFFWriteEncodedTile takes them: segment i is
 * sizes[i] bytes of data, after those before it. subh > 0 sets
 * YCbCrSubsampling; luma and refbw (or null) YCbCrCoefficients and
 * ReferenceBlackWhite; jpegrgb JPEGCOLORMODE_RGB (RGB pixels that libtiff
 * converts and subsamples). Returns 0 or -1. */
int th_write_segments(const char *path, const char *mode, const uint8_t *data,
                      const int64_t *sizes, int n, uint32_t width, uint32_t height, int spp,
                      int bps, int photometric, int planar, int compression, int predictor,
                      uint32_t rowsperstrip, uint32_t tilewidth, uint32_t tilelength, int subh,
                      int subv, const float *luma, const float *refbw, int jpegrgb) {
    TIFF *tif = TIFFOpen(path, mode);
    int result = 0;
    if (tif == NULL)
        return -1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, (uint16_t)spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, (uint16_t)bps);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, (uint16_t)photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, (uint16_t)planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, (uint16_t)compression);
    if (predictor > 1)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, (uint16_t)predictor);
    if (subh > 0)
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, (uint16_t)subh, (uint16_t)subv);
    if (luma != NULL)
        TIFFSetField(tif, TIFFTAG_YCBCRCOEFFICIENTS, luma);
    if (refbw != NULL)
        TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, refbw);
    if (jpegrgb)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (tilewidth) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tilewidth);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tilelength);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsperstrip);
    }
    for (int i = 0; i < n && result == 0; i++) {
        tmsize_t r = tilewidth ? TIFFWriteEncodedTile(tif, (uint32_t)i, (void *)data, sizes[i])
                               : TIFFWriteEncodedStrip(tif, (uint32_t)i, (void *)data, sizes[i]);
        if (r < 0)
            result = -1;
        data += sizes[i];
    }
    if (result == 0 && !TIFFWriteDirectory(tif))
        result = -1;
    TIFFClose(tif);
    return result;
}

/* Page `page` as TIFFReadRGBAImage gives it, top row first, into rgb
 * (width x height x 3 bytes: its alpha is dropped). Returns 0 or -1. */
int th_read_rgba(const char *path, int page, uint8_t *rgb, int64_t size) {
    TIFF *tif = TIFFOpen(path, "r");
    uint32_t width = 0, height = 0;
    int result = -1;
    if (tif == NULL)
        return -1;
    if (TIFFSetDirectory(tif, (tdir_t)page)) {
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        uint32_t *raster = NULL;
        if ((int64_t)width * height * 3 <= size)
            raster = malloc((size_t)width * height * 4);
        if (raster != NULL &&
            TIFFReadRGBAImageOriented(tif, width, height, raster, ORIENTATION_TOPLEFT, 1)) {
            for (size_t i = 0; i < (size_t)width * height; i++) {
                rgb[3 * i] = (uint8_t)TIFFGetR(raster[i]);
                rgb[3 * i + 1] = (uint8_t)TIFFGetG(raster[i]);
                rgb[3 * i + 2] = (uint8_t)TIFFGetB(raster[i]);
            }
            result = 0;
        }
        free(raster);
    }
    TIFFClose(tif);
    return result;
}
