/* j2k/classic: classic JPEG 2000 codestreams (the block coder of ISO 15444-1,
 * as OpenJPEG, Grok, GDAL and ImageMagick write it) decoded through
 * OpenJPEG. HTJ2K codestreams go to htj2k.h (OpenJPH) instead. No OpenJPEG
 * type appears in this header.
 *
 * Input. A bare codestream (SOC, SIZ, ...): the file layer takes it out of
 * a JP2 file's "jp2c" box itself, so that no box is read here. OpenJPEG
 * reads it from memory, through callbacks over the caller's buffer (no
 * copy); the buffer must stay alive and unchanged during a call.
 *
 * What is decoded. Images whose components all have component 0's size,
 * precision and signedness and are not subsampled; anything else is
 * refused by `read_header` (VX_VALUE_ERROR, in words that name the
 * component and what differs) before a sample is decoded. `decode` writes
 * every sample of a dense, C-ordered array of (height, width) or (height,
 * width, samples) samples of `header::itemsize` bytes (1 up to 8 bits of
 * precision, 2 up to 16, 4 up to 31, the most OpenJPEG reads), signed when
 * the components are; the values are those OpenJPEG reconstructs, inside
 * the range of the precision (OpenJPEG clamps them), the multiple
 * component transform undone, as opj_decompress gives them.
 *
 * Damaged data. The codestream is read in OpenJPEG's strict mode unless
 * `resilient`: a codestream cut short or a tile-part that runs past the end
 * fails instead of decoding to zeros. Every failure is recorded as
 * VX_VALUE_ERROR with OpenJPEG's first error message (later ones are
 * consequences of it), or a text of our own when OpenJPEG gave none. An
 * allocation failure of ours is VX_MEMORY_ERROR. Nothing throws.
 *
 * Memory. OpenJPEG holds the whole image as 32-bit samples while it
 * decodes (4 bytes a sample, besides its tile buffers), then the samples
 * are copied into the destination. `read_header` gives the size before any
 * of it is allocated, so that the caller can refuse an image out of
 * proportion to its codestream (the file layer does). Every OpenJPEG
 * object (stream, codec, image, codestream description) is owned by a
 * holder and freed on every path.
 *
 * Threads. Reentrant: each call has its own OpenJPEG objects; calls on
 * other threads run in parallel. With numthreads of 2 or more, OpenJPEG
 * decodes code-blocks on a thread pool of its own, made for the call and
 * joined before it returns (the one place besides zstd1_encode where
 * threads are not ours: OpenJPEG schedules its code-blocks itself). With 1
 * everything runs on the calling thread, whatever OPJ_NUM_THREADS says.
 */
#ifndef VEXLORA_J2K_CLASSIC_H
#define VEXLORA_J2K_CLASSIC_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "status.h"

namespace vexlora {
namespace j2k {
namespace classic {

/* What the main header says. */
struct header {
    uint32_t height = 0;
    uint32_t width = 0;
    uint32_t samples = 0;
    uint32_t precision = 0; /* bits per sample, 1 to 31 */
    bool is_signed = false;
    unsigned itemsize = 0; /* bytes per decoded sample: 1, 2 or 4 */
    uint32_t tile_w = 0, tile_h = 0;
    uint32_t tiles = 0;       /* tiles across times tiles down */
    uint32_t resolutions = 0; /* of the first tile's first component */
    bool reversible = false;  /* the 5-3 wavelet */
    bool mct = false;         /* the multiple component transform is used */
    std::string prog_order;   /* for example "LRCP" */

    /* Bytes of the decoded array. */
    uint64_t nbytes() const noexcept { return uint64_t(height) * width * samples * itemsize; }
};

/* Whether the `size` bytes at `data` begin as a codestream (SOC, SIZ). */
bool is_codestream(const uint8_t *data, size_t size) noexcept;

/* Reads the main header of the codestream of `size` bytes at `data`. */
bool read_header(const uint8_t *data, size_t size, header &h, vx::Failure &f) noexcept;

/* Decodes the codestream into `dst` of `dstsize` bytes, which must be
 * h.nbytes() of the header read_header gave for the same bytes (else
 * VX_VALUE_ERROR before anything is decoded). Samples are written only
 * when the whole image decoded. */
bool decode(const uint8_t *data, size_t size, const header &h, uint8_t *dst, size_t dstsize,
            unsigned numthreads, bool resilient, vx::Failure &f) noexcept;

/* OpenJPEG's version, as the running library gives it ("2.5.3"). */
const char *openjpeg_version() noexcept;

}  // namespace classic
}  // namespace j2k
}  // namespace vexlora

#endif
