/* TIFF JPEG through libjpeg (see jpeg.h). libjpeg reports errors by calling
 * error_exit, which must not return: here it longjmps back to the function
 * that called into libjpeg, all of which live in this file and hold nothing
 * that needs freeing on the way out. */
#include "jpeg.h"

#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>

struct engine_jpeg {
    struct jpeg_decompress_struct d;
    struct jpeg_error_mgr err;
    jmp_buf jump;
    int ended; /* the data ended early (libjpeg's JWRN_JPEG_EOF) */
    char message[JMSG_LENGTH_MAX + 32];
};

static engine_jpeg *of(j_common_ptr cinfo) {
    return (engine_jpeg *)((char *)cinfo - offsetof(engine_jpeg, d));
}

static void fail(engine_jpeg *jpeg, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(jpeg->message, sizeof jpeg->message, format, args);
    va_end(args);
}

static void error_exit(j_common_ptr cinfo) {
    engine_jpeg *jpeg = of(cinfo);
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    fail(jpeg, "JPEG data: %s", text);
    longjmp(jpeg->jump, 1);
}

/* Warnings (corrupt entropy data that libjpeg gets past) are ignored, as
 * libtiff only passes them on; the data ending early is noted. */
static void emit_message(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
        of(cinfo)->ended = 1;
}

static void output_message(j_common_ptr cinfo) {
    (void)cinfo;
}

engine_jpeg *engine_jpeg_new(void) {
    /* (volatile: read after a longjmp) */
    engine_jpeg *volatile jpeg = calloc(1, sizeof *jpeg);
    if (jpeg == NULL)
        return NULL;
    jpeg->d.err = jpeg_std_error(&jpeg->err);
    jpeg->err.error_exit = error_exit;
    jpeg->err.emit_message = emit_message;
    jpeg->err.output_message = output_message;
    if (setjmp(jpeg->jump)) {
        free(jpeg); /* jpeg_create_decompress failed: nothing to destroy */
        return NULL;
    }
    jpeg_create_decompress(&jpeg->d);
    return jpeg;
}

void engine_jpeg_free(engine_jpeg *jpeg) {
    if (jpeg == NULL)
        return;
    jpeg_destroy_decompress(&jpeg->d);
    free(jpeg);
}

const char *engine_jpeg_message(const engine_jpeg *jpeg) {
    return jpeg->message;
}

int engine_jpeg_tables(engine_jpeg *jpeg, const uint8_t *tables, size_t size) {
    if (setjmp(jpeg->jump)) {
        jpeg_abort_decompress(&jpeg->d);
        return -1;
    }
    jpeg_mem_src(&jpeg->d, tables, (unsigned long)size);
    if (jpeg_read_header(&jpeg->d, FALSE) != JPEG_HEADER_TABLES_ONLY) {
        fail(jpeg, "%s", "JPEG data: Bogus JPEGTables field");
        jpeg_abort_decompress(&jpeg->d);
        return -1;
    }
    return 0;
}

/* 12-bit samples through libjpeg-turbo's jpeg12_ functions (3.0 and later;
 * older libraries decode 8-bit samples only). */
#if defined(LIBJPEG_TURBO_VERSION_NUMBER) && LIBJPEG_TURBO_VERSION_NUMBER >= 3000000
#define ENGINE_JPEG12 1
#else
#define ENGINE_JPEG12 0
#endif

/* What libjpeg is asked to make of the stream read: -1 with the message
 * set when it does not fit the block. Raw data units (h x v other than
 * 1 x 1) are checked against rows of units and units across. */
static int set_up(engine_jpeg *jpeg, uint64_t rows, uint64_t cols, unsigned samples, unsigned bits,
                  int rgb, unsigned h, unsigned v) {
    struct jpeg_decompress_struct *d = &jpeg->d;
    const int raw = h != 1 || v != 1;
    if (d->data_precision != (int)bits) {
        if (d->data_precision == 12 && !ENGINE_JPEG12)
            fail(jpeg, "JPEG data of %d-bit samples: only 8-bit samples are decoded",
                 d->data_precision);
        else
            fail(jpeg, "JPEG data of %d-bit samples, %u-bit expected", d->data_precision, bits);
        return -1;
    }
    if ((unsigned)d->num_components != (raw ? 3 : samples)) {
        fail(jpeg, "JPEG data of %d components, %u expected", d->num_components, raw ? 3 : samples);
        return -1;
    }
    /* (raw: the pixels the block's units cover) */
    const uint64_t width = raw ? cols * h : cols, height = raw ? rows * v : rows;
    if (d->image_width > width || (d->image_height > height && d->image_width != width)) {
        fail(jpeg,
             "JPEG strip/tile size exceeds expected dimensions, expected %llux%llu, "
             "got %ux%u",
             (unsigned long long)width, (unsigned long long)height, d->image_width,
             d->image_height);
        return -1;
    }
    if (raw) {
        const jpeg_component_info *c = d->comp_info;
        if (c[0].h_samp_factor != (int)h || c[0].v_samp_factor != (int)v ||
            c[1].h_samp_factor != 1 || c[1].v_samp_factor != 1 || c[2].h_samp_factor != 1 ||
            c[2].v_samp_factor != 1) {
            fail(jpeg,
                 "JPEG data sampled %d,%d %d,%d %d,%d: YCbCrSubsampling %u,%u needs "
                 "%u,%u 1,1 1,1",
                 c[0].h_samp_factor, c[0].v_samp_factor, c[1].h_samp_factor, c[1].v_samp_factor,
                 c[2].h_samp_factor, c[2].v_samp_factor, h, v, h, v);
            return -1;
        }
        d->raw_data_out = TRUE;
        d->jpeg_color_space = JCS_UNKNOWN;
        d->out_color_space = JCS_UNKNOWN;
        return 0;
    }
    if (rgb) {
        if (d->num_components != 3) {
            fail(jpeg, "JPEG data of %d components cannot be YCbCr", d->num_components);
            return -1;
        }
        d->jpeg_color_space = JCS_YCbCr;
        d->out_color_space = JCS_RGB;
        return 0;
    }
    for (int c = 0; c < d->num_components; c++)
        if (d->comp_info[c].h_samp_factor != d->max_h_samp_factor ||
            d->comp_info[c].v_samp_factor != d->max_v_samp_factor) {
            fail(jpeg, "%s",
                 "JPEG data with subsampled components is decoded only as YCbCr "
                 "(Photometric YCbCr, chunky)");
            return -1;
        }
    d->jpeg_color_space = JCS_UNKNOWN;
    d->out_color_space = JCS_UNKNOWN;
    return 0;
}

/* Rows of pixels: several rows a call (libjpeg hands over an upsampled row
 * group at once), 12-bit samples straight into the uint16 items. Returns
 * the rows decoded before the data ended. */
static uint64_t read_rows(engine_jpeg *jpeg, uint8_t *dst, size_t rowbytes, uint64_t height,
                          size_t used) {
    struct jpeg_decompress_struct *d = &jpeg->d;
    uint64_t done = 0;
    while (done < height) {
        JSAMPROW row[16];
        const uint64_t want = height - done < 16 ? height - done : 16;
        for (uint64_t r = 0; r < want; r++)
            row[r] = dst + (done + r) * rowbytes;
        JDIMENSION got;
#if ENGINE_JPEG12
        if (d->data_precision == 12)
            got = jpeg12_read_scanlines(d, (J12SAMPARRAY)row, (JDIMENSION)want);
        else
#endif
            got = jpeg_read_scanlines(d, row, (JDIMENSION)want);
        if (jpeg->ended || got == 0)
            break; /* rows made after the data ended are not the data's */
        if (used < rowbytes)
            for (JDIMENSION r = 0; r < got; r++)
                memset(row[r] + used, 0, rowbytes - used);
        done += got;
    }
    return done;
}

/* One row of data units from the raw component rows: for each unit, h
 * samples of each of the v Y rows, then Cb and Cr (libtiff's
 * JPEGCOLORMODE_RAW clumps). */
#define UNIT_ROW(name, T)                                                                          \
    static void name(T *const *y, const T *cb, const T *cr, unsigned h, unsigned v,                \
                     uint64_t units, T *out) {                                                     \
        const unsigned n = h * v;                                                                  \
        for (uint64_t u = 0; u < units; u++, out += n + 2) {                                       \
            for (unsigned r = 0; r < v; r++)                                                       \
                memcpy(out + r * h, y[r] + u * h, h * sizeof(T));                                  \
            out[n] = cb[u];                                                                        \
            out[n + 1] = cr[u];                                                                    \
        }                                                                                          \
    }
UNIT_ROW(unit_row8, JSAMPLE)
#if ENGINE_JPEG12
UNIT_ROW(unit_row12, J12SAMPLE)
#endif

/* Raw data units, an iMCU row (8 rows of units) a call. Returns the rows
 * of units decoded before the data ended. */
static uint64_t read_units(engine_jpeg *jpeg, uint8_t *dst, size_t rowbytes, uint64_t height,
                           unsigned h, unsigned v, size_t itemsize) {
    struct jpeg_decompress_struct *d = &jpeg->d;
    /* the components' rows for one call, freed by libjpeg with the image */
    JSAMPARRAY planes[3];
    for (int c = 0; c < 3; c++) {
        const jpeg_component_info *comp = &d->comp_info[c];
        planes[c] =
            (*d->mem->alloc_sarray)((j_common_ptr)d, JPOOL_IMAGE, comp->width_in_blocks * DCTSIZE,
                                    (JDIMENSION)comp->v_samp_factor * DCTSIZE);
    }
    /* (Cb's width: the units a row of the stream holds) */
    const uint64_t units = d->comp_info[1].downsampled_width;
    const size_t used = (size_t)units * (h * v + 2) * itemsize;
    uint64_t done = 0;
    while (done < height) {
        JDIMENSION got;
#if ENGINE_JPEG12
        if (d->data_precision == 12)
            got = jpeg12_read_raw_data(d, (J12SAMPIMAGE)planes, v * DCTSIZE);
        else
#endif
            got = jpeg_read_raw_data(d, planes, v * DCTSIZE);
        if (jpeg->ended || got == 0)
            break;
        for (unsigned r = 0; r < DCTSIZE && done < height; r++, done++) {
            uint8_t *out = dst + done * rowbytes;
#if ENGINE_JPEG12
            if (itemsize == 2)
                unit_row12((J12SAMPROW *)planes[0] + r * v, (J12SAMPROW)planes[1][r],
                           (J12SAMPROW)planes[2][r], h, v, units, (J12SAMPLE *)out);
            else
#endif
                unit_row8(planes[0] + r * v, planes[1][r], planes[2][r], h, v, units, out);
            if (used < rowbytes)
                memset(out + used, 0, rowbytes - used);
        }
    }
    return done;
}

/* Reads the header of the stream `src`; on failure, says why and returns
   -1. Errors of libjpeg longjmp to the caller's setjmp. */
static int read_header(engine_jpeg *jpeg, const uint8_t *src, size_t srcsize) {
    struct jpeg_decompress_struct *d = &jpeg->d;
    jpeg->ended = 0;
    jpeg_mem_src(d, src, (unsigned long)srcsize);
    if (jpeg_read_header(d, TRUE) != JPEG_HEADER_OK) {
        fail(jpeg, "%s", "JPEG data: no image in the stream");
        jpeg_abort_decompress(d);
        return -1;
    }
    return 0;
}

int64_t engine_jpeg_decode(engine_jpeg *jpeg, const uint8_t *src, size_t srcsize, uint8_t *dst,
                           size_t rowbytes, uint64_t rows, uint64_t cols, unsigned samples,
                           unsigned bits, int rgb, unsigned h, unsigned v) {
    struct jpeg_decompress_struct *d = &jpeg->d;
    /* (volatile: read after a longjmp) */
    volatile uint64_t done = 0;
    if (setjmp(jpeg->jump)) {
        jpeg_abort_decompress(d);
        return -1;
    }
    if (read_header(jpeg, src, srcsize) != 0)
        return -1;
    if (set_up(jpeg, rows, cols, samples, bits, rgb, h, v) != 0) {
        jpeg_abort_decompress(d);
        return -1;
    }
    jpeg_start_decompress(d);
    const size_t itemsize = bits > 8 ? 2 : 1;
    uint64_t expected;
    if (h != 1 || v != 1) {
        /* rows of units that hold the stream's rows */
        expected = (d->output_height + v - 1) / v;
        done = read_units(jpeg, dst, rowbytes, expected < rows ? expected : rows, h, v, itemsize);
    } else {
        expected = d->output_height;
        const size_t used = (size_t)d->output_width * (size_t)d->output_components * itemsize;
        done = read_rows(jpeg, dst, rowbytes, expected < rows ? expected : rows, used);
    }
    if (d->output_scanline >= d->output_height && !jpeg->ended)
        jpeg_finish_decompress(d);
    else
        jpeg_abort_decompress(d);
    return (int64_t)(done * rowbytes);
}

int64_t engine_jpeg_decode_image(engine_jpeg *jpeg, const uint8_t *src, size_t srcsize,
                                 uint8_t *dst, size_t rowbytes, uint64_t rows, uint64_t cols,
                                 unsigned samples) {
    struct jpeg_decompress_struct *d = &jpeg->d;
    /* (volatile: read after a longjmp) */
    volatile uint64_t done = 0;
    if (setjmp(jpeg->jump)) {
        jpeg_abort_decompress(d);
        return -1;
    }
    if (read_header(jpeg, src, srcsize) != 0)
        return -1;
    if (d->data_precision != 8 || (unsigned)d->num_components != samples ||
        (samples != 1 && samples != 3)) {
        fail(jpeg, "JPEG data of %d components of %d bits, %u of 8 bits expected",
             d->num_components, d->data_precision, samples);
        jpeg_abort_decompress(d);
        return -1;
    }
    if (d->image_width != cols || d->image_height != rows) {
        fail(jpeg, "JPEG data of %u x %u pixels, %llu x %llu expected", d->image_width,
             d->image_height, (unsigned long long)cols, (unsigned long long)rows);
        jpeg_abort_decompress(d);
        return -1;
    }
    if (samples == 3)
        d->out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(d);
    done = read_rows(jpeg, dst, rowbytes, rows, (size_t)cols * samples);
    if (d->output_scanline >= d->output_height && !jpeg->ended)
        jpeg_finish_decompress(d);
    else
        jpeg_abort_decompress(d);
    return (int64_t)(done * rowbytes);
}
