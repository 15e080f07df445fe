/* j2k: a check of HTJ2K codestreams, run before OpenJPH sees them.
 *
 * OpenJPH (0.32, built with assertions) ends the process on some malformed
 * codestreams, and sets up every tile of a codestream before it reads any
 * data, so that a few hundred bytes can claim gigabytes. `check_codestream`
 * walks a codestream the way OpenJPH's reader does (the same marker search,
 * the same segment lengths, the same packet-header bits) without decoding
 * it, and refuses the conditions under which OpenJPH would abort, hang or
 * allocate out of proportion to the image, and, unless resilient, a
 * tile-part whose Psot runs past the end of the data (which OpenJPH would
 * decode as if its bytes were there, without an error). It refuses nothing
 * else: what OpenJPH reports by an exception of its own is left to OpenJPH.
 *
 * What is walked: the main header (SIZ, COD, COC, QCD, QCC, NLT and the
 * segments OpenJPH skips), every tile-part header (SOT up to SOD), and, for
 * decoding, the packets of every tile-part in progression order: SOP and EPH
 * markers, the tag trees for inclusion and zero bit-planes, pass counts,
 * segment lengths, and the start of every HT cleanup segment.
 *
 * Bound on the work (decoding, `options.headers_only == false`):
 * OpenJPH allocates for every tile, component, resolution and subband
 * before decoding: a line buffer per subband and resolution, and per
 * subband one code-block buffer of the nominal code-block size for every
 * code-block column. The check computes that allocation the same way and
 * refuses a codestream when it exceeds
 *
 *     256 MiB + 128 * (bytes of the decoded image in tiles that have data)
 *
 * A tile "has data" when at least one of its tile-parts is present. Tiles
 * without data cost OpenJPH time (about 0.2 ms per tile-component
 * resolution): their tile-component resolutions may number at most 2048, or
 * 4 times those of the tiles with data, whichever is more. Real
 * files stay far below it: an 8K x 8K image in 64 x 64 tiles with 33
 * resolutions needs about 80 times its own size (OpenJPH's nominal buffers
 * for tiny subbands), a single-tile image a fraction of it. A few hundred
 * bytes that declare thousands of tiles without their data are refused.
 *
 * Reading a packet header costs time for every code-block of its precinct,
 * included or not. The packet headers of a codestream may list at most
 * 4 Mi code-blocks plus 1024 for every byte of the data; real files list
 * far fewer (an 8K x 8K RGB image of 64 x 64 code-blocks about 65,000),
 * while a few hundred bytes of headers over huge precincts list billions.
 *
 * Thread safety: no global state; all functions are reentrant.
 * Exceptions: none escape (failure to allocate is reported as a refusal).
 */
#ifndef VEXLORA_J2K_CODESTREAM_H
#define VEXLORA_J2K_CODESTREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlora {
namespace j2k {

/* Where a tile-part is in the codestream, in bytes from its start. */
struct tile_part {
    uint32_t tile = 0;      /* Isot: tile index, row-major */
    uint32_t index = 0;     /* TPsot: tile-part index within the tile */
    uint32_t count = 0;     /* TNsot: tile-parts of the tile, 0 if not said */
    size_t offset = 0;      /* of the SOT marker (FF 90) */
    size_t length = 0;      /* from the SOT marker to the end of the tile-part,
                                 Psot as written, clipped to the data (a Psot of
                                 0 runs to the end of the data) */
    size_t data_offset = 0; /* of the first byte after the SOD marker */
};

struct component_info {
    uint32_t bit_depth = 0; /* 1 to 38 */
    bool is_signed = false;
    uint32_t dx = 1, dy = 1; /* subsampling */
};

/* The coding style of one component (COD, or its COC). */
struct coding_style {
    uint32_t decompositions = 0;
    uint32_t log_block_w = 0, log_block_h = 0; /* code-block size, log2 */
    bool reversible = false;                   /* 5/3 wavelet (else 9/7) */
    bool has_precincts = false;
    uint8_t precincts[33] = {}; /* PPx | PPy << 4 per resolution when set */
    uint32_t log_precinct_w(uint32_t resolution) const;
    uint32_t log_precinct_h(uint32_t resolution) const;
};

/* The quantization of one component (QCD, or its QCC). */
struct quantization {
    uint32_t style = 0;          /* Sqcd & 0x1F: 0 reversible, 2 expounded */
    uint32_t guard_bits = 0;     /* Sqcd >> 5 */
    std::vector<uint16_t> steps; /* per subband: exponent << 11 | mantissa */
    /* Kmax for subband `band` (0 LL, 1 HL, 2 LH, 3 HH) of resolution `res`. */
    uint32_t kmax(uint32_t res, uint32_t band) const;
};

struct codestream_info {
    /* SIZ */
    uint32_t extent_x = 0, extent_y = 0; /* Xsiz, Ysiz */
    uint32_t offset_x = 0, offset_y = 0; /* XOsiz, YOsiz */
    uint32_t tile_w = 0, tile_h = 0;     /* XTsiz, YTsiz */
    uint32_t tile_x0 = 0, tile_y0 = 0;   /* XTOsiz, YTOsiz */
    uint32_t tiles_across = 0, tiles_down = 0;
    std::vector<component_info> components;
    /* COD */
    uint32_t progression = 0; /* 0 LRCP, 1 RLCP, 2 RPCL, 3 PCRL, 4 CPRL */
    uint32_t layers = 0;
    bool colour_transform = false;
    bool uses_sop = false, uses_eph = false;
    std::vector<coding_style> styles; /* per component */
    std::vector<quantization> quants; /* per component */

    /* Bytes from SOC up to the first SOT marker: the main header. */
    size_t main_header_length = 0;
    /* Every tile-part found, in codestream order. */
    std::vector<tile_part> tile_parts;

    /* Decoding only: OpenJPH's allocation for the tile structure as
     * computed by the check, and the bound it was compared with. */
    uint64_t expected_allocation = 0;
    uint64_t allowed_allocation = 0;

    /* Resilient decoding: how many bytes from the start OpenJPH may be
     * given. Equal to the size of the data unless a tile-part holds a
     * condition that OpenJPH would not survive; then it ends where that
     * tile-part starts (its SOT marker), the last safe point. */
    size_t safe_length = 0;
};

enum class verdict {
    ok,        /* OpenJPH may read the data (the first safe_length bytes) */
    malformed, /* the main header is malformed in a way OpenJPH's own
                  header reader reports; `message` says what the check
                  found, for when OpenJPH does not */
    refused,   /* OpenJPH must not see the data; `message` says why */
};

struct check_options {
    bool resilient = false;    /* as OpenJPH's enable_resilience() */
    uint32_t skip_data = 0;    /* resolutions not read, as OpenJPH's
                                   restrict_input_resolution(); the data
                                   is then also walked with every
                                   resolution read, and the stricter
                                   answer kept */
    bool headers_only = false; /* for a caller that lets OpenJPH read
                                   the headers only: no allocation bound;
                                   the packet walk stops quietly after
                                   about 64 code-blocks per byte of data;
                                   errors that OpenJPH would report while
                                   reading tile-parts give `malformed` */
};

struct check_result {
    verdict outcome = verdict::ok;
    std::string message; /* what is wrong and where, for malformed/refused */
};

/* Checks `size` bytes at `data` (a raw codestream starting at SOC). Fills
 * `info` as far as the walk got (tile_parts and main_header_length are
 * complete whenever the outcome is ok). */
check_result check_codestream(const uint8_t *data, size_t size, const check_options &options,
                              codestream_info &info) noexcept;

}  // namespace j2k
}  // namespace vexlora

#endif
