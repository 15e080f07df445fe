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
 * is decoded without colour conversion (libjpeg's JCS_UNKNOWN), one byte
 * per component, and its components must not be subsampled.
 *
 * Contract:
 *   - Bounds: reads only src[0, srcsize); writes only rows x rowbytes bytes
 *     of dst. A stream wider than `cols` or of another number of components
 *     than `samples` fails; one narrower leaves the rest of each row zero;
 *     rows past `rows` are not decoded (libtiff cuts a last strip so).
 *   - Damaged data: libjpeg's errors fail with its message (error_exit is
 *     replaced by a longjmp confined to jpeg.c); its warnings are ignored,
 *     as libtiff only passes them on, but for the data ending early: the
 *     rows decoded before that are the result (short data).
 *   - Only 8-bit streams (libjpeg's data_precision 8).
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
 * cols x samples bytes at its start). Returns the bytes of dst that hold
 * decoded rows (fewer than rows x rowbytes when the data ends early), or
 * -1 with the message set. */
int64_t engine_jpeg_decode(engine_jpeg *jpeg, const uint8_t *src, size_t srcsize, uint8_t *dst,
                           size_t rowbytes, uint64_t rows, uint64_t cols, unsigned samples,
                           int rgb);

/* The message of the last failure. */
const char *engine_jpeg_message(const engine_jpeg *jpeg);

#ifdef __cplusplus
}
#endif

#endif
