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

/* What libjpeg is asked to make of the stream read: -1 with the message
 * set when it does not fit the block. */
static int set_up(engine_jpeg *jpeg, uint64_t rows, uint64_t cols, unsigned samples, int rgb) {
    struct jpeg_decompress_struct *d = &jpeg->d;
    if (d->data_precision != 8) {
        fail(jpeg, "JPEG data of %d-bit samples: only 8-bit samples are decoded",
             d->data_precision);
        return -1;
    }
    if ((unsigned)d->num_components != samples) {
        fail(jpeg, "JPEG data of %d components, %u expected", d->num_components, samples);
        return -1;
    }
    if (d->image_width > cols || (d->image_height > rows && d->image_width != cols)) {
        fail(jpeg,
             "JPEG strip/tile size exceeds expected dimensions, expected %llux%llu, "
             "got %ux%u",
             (unsigned long long)cols, (unsigned long long)rows, d->image_width, d->image_height);
        return -1;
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

int64_t engine_jpeg_decode(engine_jpeg *jpeg, const uint8_t *src, size_t srcsize, uint8_t *dst,
                           size_t rowbytes, uint64_t rows, uint64_t cols, unsigned samples,
                           int rgb) {
    struct jpeg_decompress_struct *d = &jpeg->d;
    /* (volatile: read after a longjmp) */
    volatile uint64_t done = 0;
    if (setjmp(jpeg->jump)) {
        jpeg_abort_decompress(d);
        return -1;
    }
    jpeg->ended = 0;
    jpeg_mem_src(d, src, (unsigned long)srcsize);
    if (jpeg_read_header(d, TRUE) != JPEG_HEADER_OK) {
        fail(jpeg, "%s", "JPEG data: no image in the stream");
        jpeg_abort_decompress(d);
        return -1;
    }
    if (set_up(jpeg, rows, cols, samples, rgb) != 0) {
        jpeg_abort_decompress(d);
        return -1;
    }
    jpeg_start_decompress(d);
    const uint64_t height = d->output_height < rows ? d->output_height : rows;
    const size_t used = (size_t)d->output_width * (size_t)d->output_components;
    while (done < height) {
        /* several rows a call: libjpeg hands over an upsampled row group
         * at once */
        JSAMPROW row[16];
        const uint64_t want = height - done < 16 ? height - done : 16;
        for (uint64_t r = 0; r < want; r++)
            row[r] = dst + (done + r) * rowbytes;
        const JDIMENSION got = jpeg_read_scanlines(d, row, (JDIMENSION)want);
        if (jpeg->ended || got == 0)
            break; /* rows made after the data ended are not the data's */
        if (used < rowbytes)
            for (JDIMENSION r = 0; r < got; r++)
                memset(row[r] + used, 0, rowbytes - used);
        done += got;
    }
    if (done == d->output_height && !jpeg->ended)
        jpeg_finish_decompress(d);
    else
        jpeg_abort_decompress(d);
    return (int64_t)(done * rowbytes);
}
