/* j2k: HTJ2K encoding and decoding over OpenJPH.
 *
 * OpenJPH does the codestream work; this layer decides the library's
 * parameters, moves image lines between dense arrays (j2k/samples.h) and
 * the library's line buffers, works around what OpenJPH 0.32 gets wrong,
 * runs our own walk of a codestream (codestream.h) before OpenJPH reads it,
 * and codes the tiles of a tiled image on several threads (tiles.h) when
 * asked to. No OpenJPH type appears in this header.
 *
 * Requests. The encoder takes an `encoder_settings`, resolved from the
 * caller's arguments and completed by `plan_encoding`, and the samples of
 * an image of (height, width), (height, width, samples) or, when
 * `is_planar`, (samples, height, width), dense and C-ordered, of the type
 * that itemsize, is_signed and is_float name (j2k/samples.h), at any byte
 * alignment. The decoder takes the codestream's bytes (a raw codestream or
 * a JPH file, which OpenJPH reads) and a `decode_request`.
 *
 * What is written. `encode` writes one bare codestream, owned by an
 * `encoded`, until the `encoded` is destroyed. `decoder::decode` writes
 * every sample of an array of the decoded shape and sample type
 * (`decoded_sample_type`) at the `window` given: dense_window(height, width,
 * samples, to_planar) of the header `open` read; the values of a
 * reconstruction that overshoots the range of the bit depth are clamped to
 * it, float32 data comes back as its bit patterns.
 *
 * Threading. Nothing here needs the caller's interpreter lock or any other
 * lock; objects are used by one thread at a time, and calls on separate
 * objects run in parallel. With `numthreads` of 2 or more, the tiles of a
 * tiled image are coded on threads made for the call and joined before it
 * returns; should any tile fail, the whole image is coded again on the
 * calling thread, so that the failure reported is that of one thread (a
 * failing decode may then leave tiles beyond it written). Process-wide
 * state: OpenJPH's message level (`set_message_level`), and one spare
 * OpenJPH codestream object per thread that decoded (see decode.cpp).
 *
 * Memory. The encoder grows its codestream in memory as OpenJPH writes it
 * (and, by tiles, one codestream per tile before they are joined); the
 * decoder reads its input in place, with no copy (by tiles: a copy of each
 * tile's bytes while it is decoded) and decodes lines straight into the
 * destination. OpenJPH's objects are owned here and freed by the
 * destructors of `encoded` and `decoder`, on every path.
 *
 * Failures. Every function that can fail returns false and records the
 * failure in a vx::Failure (status.h): OpenJPH's exceptions are caught here
 * and recorded with the library's own text followed by what was being read
 * ("ojph error while reading tile 3"; VX_RUNTIME_ERROR, or
 * VX_MEMORY_ERROR for std::bad_alloc), our walk's refusals as
 * VX_RUNTIME_ERROR too, our own findings in the data as VX_ERROR (the
 * codec's exception), and what the caller may not ask for as
 * VX_VALUE_ERROR. No exception leaves these functions.
 */
#ifndef VEXLORA_J2K_HTJ2K_H
#define VEXLORA_J2K_HTJ2K_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "samples.h"
#include "status.h"

namespace vexlora {
namespace j2k {

/* OpenJPH's version, as its headers give it. */
struct library_version {
    int major, minor, patch;
};
library_version openjph_version() noexcept;

/* OpenJPH's message level, process-wide and without a lock: 0 prints every
 * message, 1 information and above, 2 warnings and above, 3 errors, 4
 * nothing. */
void set_message_level(int level) noexcept;

/* ------------------------------------------------------------------------ */
/* Encoder                                                                  */
/* ------------------------------------------------------------------------ */

/* Everything the encoder hands to OpenJPH. Zero sizes mean "leave the
 * library's default". */
struct encoder_settings {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t samples = 0;
    uint32_t bitspersample = 0;
    int itemsize = 0;
    bool is_planar = false;
    bool is_signed = false;
    bool is_float = false;
    bool is_reversible = false;
    unsigned numthreads = 1;
    uint32_t origin_x = 0; /* nonzero only for a tile coded on its own */
    uint32_t origin_y = 0;
    uint32_t extra_bit = 0; /* coded with this many more bits (1 or 2), set by plan_encoding */
    int32_t bias = 0;       /* added to every sample when extra_bit is set */
    bool is_rgb = false;
    bool tlm_needed = false;
    bool at_resolutions = false;
    bool at_components = false;
    bool set_decompositions = false;
    uint32_t resolutions = 0; /* as given; decompositions is resolved from it */
    uint32_t decompositions = 0;
    uint32_t tile_w = 0;
    uint32_t tile_h = 0;
    uint32_t block_w = 0;
    uint32_t block_h = 0;
    float qfactor = 0.0f;
    float qstep = 0.0f;
    const char *profile = nullptr;    /* upper case, or null; read by encode */
    const char *prog_order = nullptr; /* upper case, or null; read by encode */
};

/* Completes the settings once they are all known: limits the decomposition
 * count to what the image and tile size allow, plans the coding of images
 * without a wavelet decomposition, which OpenJPH gets wrong, and makes
 * lossy quantisation that would leave a subband one magnitude bit (on which
 * OpenJPH's block coder aborts the process) finer: the quality factor is
 * raised or the step cut until none is left so (see encode.cpp). Returns
 * false with a VX_VALUE_ERROR for what it cannot code correctly. Call once
 * per image, before `encode`. */
bool plan_encoding(encoder_settings &s, vx::Failure &f) noexcept;

/* A codestream the encoder wrote. */
class encoded {
  public:
    encoded() noexcept;
    ~encoded();
    encoded(const encoded &) = delete;
    encoded &operator=(const encoded &) = delete;

    const uint8_t *data() const noexcept;
    size_t size() const noexcept;

    struct state;

  private:
    std::unique_ptr<state> state_;
    friend bool encode(const void *, const encoder_settings &, encoded &, vx::Failure &) noexcept;
};

/* Codes the image at `src` (see Requests) into `out`. Samples outside the
 * range of bitspersample are a VX_VALUE_ERROR ("samples not in [lo, hi] for
 * bitspersample=B"), found before the library sees them. */
bool encode(const void *src, const encoder_settings &s, encoded &out, vx::Failure &f) noexcept;

/* ------------------------------------------------------------------------ */
/* Decoder                                                                  */
/* ------------------------------------------------------------------------ */

/* The decoding options, as the caller gave them. */
struct decode_request {
    int planar = -1; /* -1: the codestream's line order; else 0 or 1 */
    bool resilient = false;
    bool want_info = false; /* read the headers only: describe, not decode */
    uint32_t skip_data = 0;
    uint32_t skip_recon = 0;
    unsigned numthreads = 1;
};

/* What the decoder reads back from the codestream headers. Height and
 * width are those of component 0 at the reconstructed resolution. */
struct decoder_header {
    uint32_t height = 0;
    uint32_t width = 0;
    uint32_t samples = 0;
    uint32_t bit_depth = 0; /* 1 to 32 once open succeeded */
    bool is_signed = false;
    bool is_planar = false; /* the library's line order, after set_planar */
    bool is_rgb = false;    /* the colour transform is used */
    bool is_float = false;  /* 32-bit signed with the type 3 NLT marker */
};

/* The codestream as written (not as reduced by skip_recon). */
struct codestream_description {
    bool tiled = false; /* more than one tile */
    uint32_t tile_w = 0, tile_h = 0;
    uint32_t decompositions = 0;
    bool reversible = false;
    uint32_t block_w = 0, block_h = 0;
    std::string prog_order; /* for example "LRCP" */
};

/* The sample type of the decoded array: 1, 2 or 4 bytes by bit depth,
 * float32 for is_float. */
sample_type decoded_sample_type(const decoder_header &h) noexcept;

/* One decode: open, then describe (want_info) or decode (else), once. */
class decoder {
  public:
    decoder() noexcept;
    ~decoder();
    decoder(const decoder &) = delete;
    decoder &operator=(const decoder &) = delete;

    /* Walks the codestream of `size` bytes at `data`, which must stay
     * alive and unchanged until the decoder is destroyed, reads its
     * headers and sets up the reader. Fills `h`. Besides OpenJPH's
     * failures and our walk's refusals, VX_VALUE_ERROR for subsampled
     * components ("component 1 is subsampled 2 x 2 (rows x columns)
     * (4:2:0): images of subsampled components are not decoded"), for
     * components of other sample types than component 0's and for a bit
     * depth outside 1 to 32 ("bit_depth=38 not supported"). */
    bool open(const uint8_t *data, size_t size, const decode_request &r, decoder_header &h,
              vx::Failure &f) noexcept;

    /* After open with want_info: the codestream's parameters. */
    bool describe(codestream_description &d, vx::Failure &f) noexcept;

    /* After open without want_info: decodes every line into the array at
     * `dst`, at `all` (see What is written), and closes the codestream. */
    bool decode(uint8_t *dst, const window &all, vx::Failure &f) noexcept;

    struct state;

  private:
    std::unique_ptr<state> state_;
};

}  // namespace j2k
}  // namespace vexlora

#endif
