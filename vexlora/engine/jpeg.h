/* TIFF JPEG (compression 7) decoding through libjpeg, as libtiff's
 * tif_jpeg.c decodes it with JPEGCOLORMODE_RGB.
 *
 * One decompressor per thread, reused over the strips and tiles it decodes.
 * The JPEGTables of a page (an abbreviated stream of quantisation and
 * Huffman tables only) are read into it first, as libtiff reads them with
 * jpeg_read_header(FALSE); each strip or tile is then an abbreviated
 * stream of its own that may rely on them.
 *
 * A stream coded YCbCr (Photometric YCbCr, chunky) is decoded to RGB with
 * libjpeg's upsampling and colour conversion (rgb != 0); any other stream
 * is decoded without colour conversion (libjpeg's JCS_UNKNOWN), one sample
 * per component, and its components must not be subsampled, but when read
 * raw: a stream of YCbCr subsampled h x v (other than 1 x 1; Cb and Cr 1 x
 * 1) is read with jpeg_read_raw_data into data units as libtiff's
 * JPEGCOLORMODE_RAW gives them, each h x v Y samples (row by row), then Cb
 * and Cr, a row of units covering v rows of pixels.
 *
 * Samples are 8-bit (uint8) or, with libjpeg-turbo 3.0 and later, 12-bit
 * (native uint16, 0 to 4095: the values libtiff packs 12 bits at a time).
 *
 * Contract:
 *   - Bounds: reads only src[0, srcsize); writes only rows x rowbytes bytes
 *     of dst. A stream wider than `cols` or of another number of components
 *     than `samples` fails; one narrower leaves the rest of each row zero;
 *     rows past `rows` are not decoded (libtiff cuts a last strip so).
 *     Raw units: rows and cols count units, the stream's width and height
 *     are checked against cols x h and rows x v; a stream's units across
 *     are those of Cb, the units of its padded rows included.
 *   - Damaged data: libjpeg's errors fail with its message (error_exit is
 *     replaced by a longjmp confined to jpeg.c); its warnings are ignored,
 *     as libtiff only passes them on, but for the data ending early: the
 *     rows decoded before that are the result (short data).
 *   - A stream of another precision than `bits` fails.
 *   - Memory: libjpeg's own, freed by engine_jpeg_free. No state shared
 *     between decompressors.
 */
#ifndef VEXLORA_ENGINE_JPEG_H
#define VEXLORA_ENGINE_JPEG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct engine_jpeg engine_jpeg;

/* A new decompressor, or null when memory is short. */
engine_jpeg *engine_jpeg_new(void);
void engine_jpeg_free(engine_jpeg *jpeg);

/* Reads the tables-only stream `tables`; 0, or -1 with the message set. */
int engine_jpeg_tables(engine_jpeg *jpeg, const uint8_t *tables, size_t size);

/* Decodes one strip or tile into dst (rows of rowbytes bytes, each
 * cols x samples items of bits 8 (uint8) or 12 (uint16) at its start;
 * raw units: h x v + 2 samples a unit). rgb: YCbCr to RGB; h, v: the data
 * units read raw when not 1, 1. Returns the bytes of dst that hold decoded
 * rows (fewer than rows x rowbytes when the data ends early), or -1 with
 * the message set. */
int64_t engine_jpeg_decode(engine_jpeg *jpeg, const uint8_t *src, size_t srcsize, uint8_t *dst,
                           size_t rowbytes, uint64_t rows, uint64_t cols, unsigned samples,
                           unsigned bits, int rgb, unsigned h, unsigned v);

/* Decodes a complete JPEG stream (a CZI "jpg" subblock: its own tables,
 * 8-bit samples) of exactly rows x cols pixels into dst (rows of rowbytes
 * bytes): 1 component as it is, 3 components colour-converted as the
 * stream's markers say (JFIF: YCbCr) and written B, G, R, the order CZI
 * stores Bgr24 pixels in. Returns the bytes of dst that hold decoded rows
 * (fewer when the data ends early), or -1 with the message set. */
int64_t engine_jpeg_decode_image(engine_jpeg *jpeg, const uint8_t *src, size_t srcsize,
                                 uint8_t *dst, size_t rowbytes, uint64_t rows, uint64_t cols,
                                 unsigned samples);

/* The message of the last failure. */
const char *engine_jpeg_message(const engine_jpeg *jpeg);

#ifdef __cplusplus
}
#endif

#endif
