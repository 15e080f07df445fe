/* j2k: the HTJ2K decoder over OpenJPH (see htj2k.h).
 *
 * Before OpenJPH reads a codestream, our own walk of it (codestream.h)
 * refuses what the library would not survive. A decode that went through
 * leaves its codestream object, restarted, to the next decode on its thread
 * (see take_codestream).
 */
#include "htj2k.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openjph/ojph_arch.h>
#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_params.h>

#include "codestream.h"
#include "lines.h"
#include "tiles.h"

namespace vexlora {
namespace j2k {

using ojph::si32;
using ojph::ui32;
using ojph::ui8;

namespace {

/* The library objects and our walk of one decode. The codestream is
 * declared after the file so that it is destroyed first. */
struct decoder_session {
    /* our walk of the codestream; `walked` when it found all tile-parts */
    codestream_info layout;
    bool walked = false;
    /* the tiles go to threads of their own: create() is left for a retry */
    bool by_tiles = false;
    std::unique_ptr<ojph::mem_infile> file;
    std::unique_ptr<ojph::codestream> codestream;
};

bool decode_by_tiles(const decoder_session &session, const decode_request &r) noexcept;

/* Records the exception being handled (call only inside catch (...)), an
 * OpenJPH failure named by what was being read: the library's own text,
 * "ojph error" for every damaged codestream, says nothing of where. */
void record_failure(vx::Failure &f, const std::string &reading) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &e) {
        f.memory(e.what());
    } catch (const std::exception &e) {
        try {
            f.runtime((std::string(e.what()) + " while reading " + reading).c_str());
        } catch (...) {
            f.runtime(e.what());
        }
    } catch (...) {
        f.runtime("Unknown exception");
    }
}

/* OpenJPH sizes a codestream object's work memory when it reads the headers
 * and frees it with the object: about 3.5 MB for a 1024 x 1024 image. Freed
 * beside a fresh output array of the same order, that memory lifts the free
 * top of glibc's heap past its trim threshold, the heap goes back to the
 * system, and the next decode faults every page in again; on virtual
 * machines, where a fault costs about 12 us, that triples the time of
 * decoding chunks of a zarr store in a new process. So each thread keeps the
 * object of its last decode that went through, restarted (OpenJPH's way to
 * reuse one object and its memory for the next codestream), unless its image
 * was larger than `spare_limit` bytes. The spare holds no reference to any
 * data or file and goes with its thread. */
constexpr size_t spare_limit = size_t(16) << 20;
thread_local std::unique_ptr<ojph::codestream> spare_codestream;

std::unique_ptr<ojph::codestream> take_codestream() {
    if (spare_codestream) {
        return std::move(spare_codestream);
    }
    return std::unique_ptr<ojph::codestream>(new ojph::codestream());
}

/* After a decode (or header read) that went through, of `image_bytes`. */
void keep_codestream(decoder_session &session, size_t image_bytes) noexcept {
    if (!session.codestream || image_bytes > spare_limit) {
        return;
    }
    try {
        session.codestream->restart();
        spare_codestream = std::move(session.codestream);
    } catch (...) {
        /* not kept: the session frees it */
    }
}

/* The NLT marker the encoder writes for float32 data: type 3 on 32-bit
 * signed samples. */
bool has_float_transform(ojph::codestream &cs, const decoder_header &h) {
    if (!h.is_signed || h.bit_depth != 32) {
        return false;
    }
    ui8 nlt_bit_depth = 0, nlt_type = 0;
    bool nlt_signed = false;
    if (!cs.access_nlt().get_nonlinear_transform(0, nlt_bit_depth, nlt_signed, nlt_type)) {
        return false;
    }
    return nlt_type == ojph::param_nlt::OJPH_NLT_BINARY_COMPLEMENT_NLT;
}

/* Every component must have the depth and signedness of component 0 and no
 * subsampling, since all are written into one array; and that depth must
 * fit one. Returns false with a VX_VALUE_ERROR when they do not. */
bool check_components(ojph::param_siz siz, const decoder_header &h, vx::Failure &f) {
    char text[160];
    for (ui32 c = 0; c < h.samples; c++) {
        const ui32 depth = siz.get_bit_depth(c);
        const bool is_signed = siz.is_signed(c);
        const ojph::point ds = siz.get_downsampling(c);
        if (ds.x != 1 || ds.y != 1) {
            const char *scheme = ds.x == 2 && ds.y == 2   ? " (4:2:0)"
                                 : ds.x == 2 && ds.y == 1 ? " (4:2:2)"
                                 : ds.x == 1 && ds.y == 2 ? " (4:4:0)"
                                                          : "";
            std::snprintf(text, sizeof text,
                          "component %u is subsampled %u x %u (rows x columns)%s: images of "
                          "subsampled components are not decoded",
                          static_cast<unsigned>(c), static_cast<unsigned>(ds.y),
                          static_cast<unsigned>(ds.x), scheme);
            f.value(text);
            return false;
        }
        if (depth != h.bit_depth || is_signed != h.is_signed) {
            std::snprintf(text, sizeof text,
                          "component %u has %u-bit %s samples, component 0 %u-bit %s ones: "
                          "images of components of different sample types are not decoded",
                          static_cast<unsigned>(c), static_cast<unsigned>(depth),
                          is_signed ? "signed" : "unsigned", static_cast<unsigned>(h.bit_depth),
                          h.is_signed ? "signed" : "unsigned");
            f.value(text);
            return false;
        }
    }
    if (h.bit_depth < 1 || h.bit_depth > 32) {
        std::snprintf(text, sizeof text, "bit_depth=%u not supported",
                      static_cast<unsigned>(h.bit_depth));
        f.value(text);
        return false;
    }
    return true;
}

/* Reads the headers and sets up the reader. `planar` is -1 to keep the
 * library's line order. Returns false with `f` set on failure. */
bool open_decoder(decoder_session &session, const void *data, size_t size, const decode_request &r,
                  decoder_header &h, vx::Failure &f) noexcept {
    const int planar = r.planar;
    const bool resilient = r.resilient;
    const ui32 skip_data = r.skip_data, skip_recon = r.skip_recon;
    const bool headers_only = r.want_info;
    /* Our own walk of the codestream first: OpenJPH aborts the process on
     * some malformed data and sets up every tile before reading any. */
    check_options check;
    check.resilient = resilient;
    check.skip_data = skip_data;
    check.headers_only = headers_only;
    codestream_info &layout = session.layout;
    const check_result verdict =
        check_codestream(static_cast<const ui8 *>(data), size, check, layout);
    if (verdict.outcome == verdict::refused) {
        f.runtime(verdict.message.c_str());
        return false;
    }
    const bool malformed = verdict.outcome == verdict::malformed;
    if (verdict.outcome == verdict::ok) {
        size = layout.safe_length;
        session.walked = true;
    }
    const char *reading = "the codestream's main header";
    try {
        session.file.reset(new ojph::mem_infile());
        session.file->open(static_cast<const ui8 *>(data), size);
        session.codestream = take_codestream();
        ojph::codestream &cs = *session.codestream;
        if (resilient) {
            cs.enable_resilience();
        }
        cs.read_headers(session.file.get());
        cs.restrict_input_resolution(skip_data, skip_recon);
        if (malformed) {
            /* OpenJPH's reader accepted what ours did not: go no further. */
            f.runtime(verdict.message.c_str());
            return false;
        }
        h.is_rgb = cs.access_cod().is_using_color_transform();
        /* The colour transform needs the components row by row; the library
         * decides the line order then. */
        if (!h.is_rgb && planar != -1) {
            cs.set_planar(planar == 1);
        }
        session.by_tiles = !headers_only && decode_by_tiles(session, r);
        if (!headers_only && !session.by_tiles) {
            reading = "the tile-parts (their headers and packet headers)";
            cs.create();
        }
        ojph::param_siz siz = cs.access_siz();
        h.height = siz.get_recon_height(0);
        h.width = siz.get_recon_width(0);
        h.samples = siz.get_num_components();
        h.bit_depth = siz.get_bit_depth(0);
        h.is_signed = siz.is_signed(0);
        h.is_planar = cs.is_planar();
        h.is_float = has_float_transform(cs, h);
        return check_components(siz, h, f);
    } catch (...) {
        record_failure(f, reading);
        return false;
    }
}

/* The values a decoded sample may take. Lossy decoding (and reconstruction
 * from skipped resolutions) can overshoot the range of the bit depth, by a
 * little; clamping keeps such samples at the nearest end instead of letting
 * them wrap around to the other when the low bits are stored. 32-bit samples
 * (and float32 bit patterns) fill the line's integers and pass unchanged. */
sample_range decoded_range(const decoder_header &h) noexcept {
    return bit_depth_range(h.bit_depth, h.is_signed);
}

/* Moves the decoded lines of an image of (height, width, samples) into the
 * array at `at`, at any byte alignment. The pull order follows the
 * library's line order; each line names its component. */
template <typename T>
bool _copy_from_codestream(uint8_t *dst, const window &at, ojph::codestream &cs, ui32 height,
                           ui32 width, ui32 samples, bool is_planar, const sample_range &range,
                           vx::Failure &f, ui32 *row = nullptr) {
    const si32 lo = range.lo, hi = range.hi;
    auto pull = [&](ui32 y) {
        ui32 k = 0;
        if (row != nullptr) {
            *row = y; /* names the row should the library fail in it */
        }
        ojph::line_buf *line = cs.pull(k);
        if (!is_integer_line(line) || k >= samples) {
            f.message("unexpected line buffer");
            return false;
        }
        const size_t n = std::min(line->size, static_cast<size_t>(width));
        const size_t first = at.origin + k * at.plane + y * at.row;
        const si32 *s = line->i32;
        if (at.step == 1) {
            for (size_t x = 0; x < n; x++) {
                store_sample<T>(dst, first + x,
                                line_to_sample<T>(std::min(std::max(s[x], lo), hi)));
            }
        } else {
            for (size_t x = 0; x < n; x++) {
                store_sample<T>(dst, first + x * at.step,
                                line_to_sample<T>(std::min(std::max(s[x], lo), hi)));
            }
        }
        return true;
    };
    if (is_planar || samples == 1) {
        for (ui32 c = 0; c < samples; c++) {
            for (ui32 y = 0; y < height; y++) {
                if (!pull(y)) {
                    return false;
                }
            }
        }
    } else {
        for (ui32 y = 0; y < height; y++) {
            for (ui32 c = 0; c < samples; c++) {
                if (!pull(y)) {
                    return false;
                }
            }
        }
    }
    return true;
}

/* Decodes all lines into `dst` and closes the codestream. */
bool decode_image(decoder_session &session, void *data, const window &at, const decoder_header &h,
                  vx::Failure &f) noexcept {
    ui32 row = 0;
    bool pulling = false;
    try {
        ojph::codestream &cs = *session.codestream;
        if (session.by_tiles) {
            cs.create(); /* left for now by open_decoder */
        }
        uint8_t *dst = static_cast<uint8_t *>(data);
        const sample_range r = decoded_range(h);
        pulling = true;
        const bool ok = with_sample_type(decoded_sample_type(h), [&](auto sample) {
            using T = decltype(sample);
            return _copy_from_codestream<T>(dst, at, cs, h.height, h.width, h.samples, h.is_planar,
                                            r, f, &row);
        });
        if (!ok) {
            return false;
        }
        pulling = false;
        cs.close();
        return true;
    } catch (...) {
        record_failure(f, pulling
                              ? "the code-blocks of image row " + std::to_string(row)
                              : std::string("the tile-parts (their headers and packet headers)"));
        return false;
    }
}

/* ------------------------------------------------------------------------ */
/* Tiles on several threads                                                 */
/* ------------------------------------------------------------------------ */

/* With numthreads, each tile of a tiled image gets an OpenJPH codestream
 * object of its own, over a codestream of that tile alone (decoding) or
 * coding one joined with the others afterwards (encoding); j2k/tiles.h
 * makes and joins those codestreams and hands the tiles to threads, one
 * at a time and in order, the calling thread working too.
 *
 * Threads are made for each call and joined before it returns (135 us to
 * start and join one, measured on a loaded 2-core machine, against about
 * 3 ms of processor time to decode one 512 x 512 RGB tile), so j2k
 * keeps no pool and no state between calls. Should anything fail, the call
 * is done again on one thread, so that the exception is that of the
 * single-threaded call; a failing decode may then leave in the output tiles that
 * other threads finished beyond the point where the single-threaded call
 * stops. */

/* Whether a decode goes tile by tile: asked for, a raw codestream our walk
 * read completely, and tiles j2k can take apart. Resilient decoding stays
 * on one thread (what it recovers from damage is OpenJPH's business, tile
 * by tile or not). */
bool decode_by_tiles(const decoder_session &session, const decode_request &r) noexcept {
    return r.numthreads >= 2 && session.walked && !r.resilient && tiles_can_split(session.layout);
}

/* Decodes one tile into its place in `dst`. */
bool decode_tile(const uint8_t *data, const codestream_info &cs,
                 const std::vector<const tile_part *> &parts, uint32_t tile,
                 const decode_request &r, const decoder_header &whole, uint8_t *dst,
                 const window &all, vx::Failure &f) noexcept {
    try {
        std::vector<uint8_t> bytes;
        if (!tile_codestream(data, cs, parts, tile, bytes)) {
            f.message("tile-part length not as written");
            return false;
        }
        ojph::mem_infile file;
        file.open(bytes.data(), bytes.size());
        ojph::codestream codestream;
        codestream.read_headers(&file);
        codestream.restrict_input_resolution(r.skip_data, r.skip_recon);
        if (!whole.is_rgb && r.planar != -1) {
            codestream.set_planar(r.planar == 1);
        }
        codestream.create();
        ojph::param_siz siz = codestream.access_siz();
        decoder_header h = whole;
        h.height = siz.get_recon_height(0);
        h.width = siz.get_recon_width(0);
        h.is_planar = codestream.is_planar();
        /* where the tile's first sample is in the reduced image */
        uint64_t x = 0, y = 0;
        tile_position(cs, tile, r.skip_recon, x, y);
        if (siz.get_num_components() != whole.samples || x + h.width > whole.width ||
            y + h.height > whole.height) {
            f.message("tile outside the image");
            return false;
        }
        const window at = sub_window(all, static_cast<size_t>(y), static_cast<size_t>(x));
        const sample_range range = decoded_range(h);
        const bool ok = with_sample_type(decoded_sample_type(h), [&](auto sample) {
            using T = decltype(sample);
            return _copy_from_codestream<T>(dst, at, codestream, h.height, h.width, h.samples,
                                            h.is_planar, range, f);
        });
        if (ok) {
            codestream.close();
        }
        return ok;
    } catch (...) {
        record_failure(f, "tile " + std::to_string(tile));
        return false;
    }
}

/* Decodes every tile on threads, or returns false. */
bool decode_tiles(const uint8_t *data, const decoder_session &session, const decode_request &r,
                  const decoder_header &h, uint8_t *dst, const window &all) noexcept {
    const codestream_info &cs = session.layout;
    tile_part_lists parts;
    if (!group_tile_parts(cs, parts)) {
        return false;
    }
    return run_tiles(parts.size(), r.numthreads, [&](size_t tile) {
        vx::Failure failure; /* the retry on one thread reports it */
        return decode_tile(data, cs, parts[tile], static_cast<uint32_t>(tile), r, h, dst, all,
                           failure);
    });
}

}  // namespace

sample_type decoded_sample_type(const decoder_header &h) noexcept {
    const int itemsize = h.bit_depth <= 8 ? 1 : h.bit_depth <= 16 ? 2 : 4;
    return sample_type_of(itemsize, h.is_signed, h.is_float);
}

/* One decode: the session, and what open saw and was asked. */
struct decoder::state {
    decoder_session session;
    const uint8_t *data = nullptr;
    decode_request request;
    decoder_header header;
};

decoder::decoder() noexcept = default;
decoder::~decoder() = default;

bool decoder::open(const uint8_t *data, size_t size, const decode_request &r, decoder_header &h,
                   vx::Failure &f) noexcept {
    try {
        state_.reset(new state());
    } catch (...) {
        f.from_current_exception();
        return false;
    }
    state_->data = data;
    state_->request = r;
    if (!open_decoder(state_->session, data, size, r, state_->header, f)) {
        return false;
    }
    h = state_->header;
    return true;
}

bool decoder::describe(codestream_description &d, vx::Failure &f) noexcept {
    if (!state_ || !state_->session.codestream) {
        f.message("no codestream");
        return false;
    }
    try {
        ojph::codestream &cs = *state_->session.codestream;
        ojph::param_siz siz = cs.access_siz();
        const ojph::size tile = siz.get_tile_size();
        const ojph::point extent = siz.get_image_extent();
        const ojph::point offset = siz.get_image_offset();
        ojph::param_cod cod = cs.access_cod();
        const ui32 decompositions = cod.get_num_decompositions();
        const bool reversible = cod.is_reversible();
        const ojph::size block = cod.get_block_dims();
        const char *name = cod.get_progression_order_as_string();
        d.prog_order = name != nullptr ? name : "";
        d.tiled = tile.w < extent.x - offset.x || tile.h < extent.y - offset.y;
        d.tile_w = tile.w;
        d.tile_h = tile.h;
        d.decompositions = decompositions;
        d.reversible = reversible;
        d.block_w = block.w;
        d.block_h = block.h;
    } catch (...) {
        f.from_current_exception();
        return false;
    }
    keep_codestream(state_->session, 0);
    return true;
}

bool decoder::decode(uint8_t *dst, const window &all, vx::Failure &f) noexcept {
    if (!state_ || !state_->session.codestream) {
        f.message("no codestream");
        return false;
    }
    state &st = *state_;
    const decoder_header &h = st.header;
    bool ok = st.session.by_tiles && decode_tiles(st.data, st.session, st.request, h, dst, all);
    if (!ok) {
        ok = decode_image(st.session, dst, all, h, f);
    }
    if (!ok) {
        return false;
    }
    const size_t itemsize = h.bit_depth <= 8 ? 1 : h.bit_depth <= 16 ? 2 : 4;
    keep_codestream(st.session, size_t(h.height) * h.width * h.samples * itemsize);
    return true;
}

}  // namespace j2k
}  // namespace vexlora
