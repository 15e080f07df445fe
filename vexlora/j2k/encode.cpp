/* j2k: the HTJ2K encoder over OpenJPH (see htj2k.h). */
#include "htj2k.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <type_traits>
#include <vector>

#include <openjph/ojph_arch.h>
#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_message.h>
#include <openjph/ojph_params.h>
#include <openjph/ojph_version.h>

#include "bytes.h"
#include "lines.h"
#include "tiles.h"

namespace vexlora {
namespace j2k {

using ojph::si32;
using ojph::ui32;
using ojph::ui8;

#define J2K_OPENJPH_VERSION                                                                        \
    (OPENJPH_VERSION_MAJOR * 10000 + OPENJPH_VERSION_MINOR * 100 + OPENJPH_VERSION_PATCH)

library_version openjph_version() noexcept {
    return {OPENJPH_VERSION_MAJOR, OPENJPH_VERSION_MINOR, OPENJPH_VERSION_PATCH};
}

void set_message_level(int level) noexcept {
    ojph::set_message_level(static_cast<ojph::OJPH_MSG_LEVEL>(level));
}

namespace {

/* The decomposition count the library accepts for the image and tile size:
 * no more halvings than the smallest dimension allows. */
ui32 limit_decompositions(const encoder_settings &s) noexcept {
    ui32 min_dim = std::min(s.width, s.height);
    if (s.tile_w != 0 && s.tile_h != 0) {
        min_dim = std::min(min_dim, std::min(s.tile_w, s.tile_h));
    }
    ui32 max_decomp = 0;
    while (min_dim >= 2) {
        min_dim /= 2;
        max_decomp++;
    }
    return std::min(s.decompositions, max_decomp);
}

/* OpenJPH 0.32 (and ojph_compress -num_decomps 0) codes images without a
 * wavelet decomposition wrongly unless the colour transform covers them: it
 * gives the code-blocks one magnitude bit too few (B - 1 instead of B for B
 * bits), so the lowest sample value, whose level-shifted magnitude is
 * 2**(B - 1), decodes as the middle of the range (losslessly), and lossy
 * steps can make its block coder abort the process. OpenJPEG reads those
 * codestreams the same way, so the codestream itself is wrong.
 *
 * Lossless images of up to 30 bits are coded correctly by declaring one bit
 * more to the library, which then allows B magnitude bits, and feeding the
 * samples so that its level shift for B + 1 bits (2**B) has the effect of
 * the one for B bits (2**(B - 1)); patch_bit_depths then writes the true
 * depth into SIZ. The result is the codestream a correct encoder writes:
 * one guard bit and B magnitude bits. Returns false with a VX_VALUE_ERROR
 * for what cannot be coded correctly this way. */
bool plan_no_decomposition(encoder_settings &s, vx::Failure &f) noexcept {
    if (!s.set_decompositions) {
        return true;
    }
    /* decided once for the image, so that tiles coded apart agree */
    s.decompositions = limit_decompositions(s);
    if (s.decompositions != 0) {
        return true;
    }
    if (s.is_rgb && s.is_reversible) {
        return true; /* the colour transform's extra bit covers all components */
    }
    const char *reason = nullptr;
    if (!s.is_reversible) {
        reason = "lossy coding";
    } else if (s.bitspersample > 30) {
        /* 31 coded bits of unsigned samples come back wrong from OpenJPH */
        reason = "samples of more than 30 bits";
    }
    if (reason != nullptr) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "resolutions=%u leaves no wavelet decomposition, which OpenJPH codes "
                      "wrongly for %s",
                      static_cast<unsigned>(s.resolutions), reason);
        f.value(text);
        return false;
    }
    /* One-bit samples declared as two bits still make the library's block
     * coder abort the process (the one magnitude bit it then allows is in
     * use in a block of -1s): they are declared as three bits, which
     * allows two. */
    s.extra_bit = s.bitspersample == 1 ? 2 : 1;
    /* the library's level shift for the declared bits, 2**(B + extra - 1),
     * less the bias, is the one for B bits, 2**(B - 1) */
    s.bias = s.is_signed ? 0
                         : static_cast<si32>((ui32(1) << (s.bitspersample + s.extra_bit - 1)) -
                                             (ui32(1) << (s.bitspersample - 1)));
    return true;
}

/* Writes the true bit depth of every component into the SIZ segment, which
 * OpenJPH writes right after SOC: 2 + 2 bytes of markers, Lsiz, Rsiz, eight
 * 32-bit sizes and Csiz, then Ssiz, XRsiz, YRsiz per component. */
void patch_bit_depths(ojph::mem_outfile &file, const encoder_settings &s, vx::Failure &f) {
    constexpr size_t first_ssiz = 4 + 2 + 2 + 8 * 4 + 2;
    const size_t end = first_ssiz + 3 * static_cast<size_t>(s.samples);
    const ui8 sign = s.is_signed ? 0x80 : 0x00;
    const ui8 *data = file.get_data();
    if (file.get_used_size() < end || data[0] != 0xFF || data[1] != 0x4F || data[2] != 0xFF ||
        data[3] != 0x51) {
        f.message("unexpected codestream layout");
        return;
    }
    const ui8 coded = static_cast<ui8>(sign | (s.bitspersample + s.extra_bit - 1));
    const ui8 wanted = static_cast<ui8>(sign | (s.bitspersample - 1));
    const ojph::si64 used = static_cast<ojph::si64>(file.get_used_size());
    for (size_t at = first_ssiz; at < end; at += 3) {
        if (data[at] != coded) {
            f.message("unexpected codestream layout");
            return;
        }
        file.seek(static_cast<ojph::si64>(at), ojph::outfile_base::OJPH_SEEK_SET);
        file.write(&wanted, 1);
        data = file.get_data();
    }
    file.seek(used, ojph::outfile_base::OJPH_SEEK_SET);
}

/* OpenJPH 0.32 declares param_qcd::set_qfactor(float); newer releases may
 * declare another argument type, to which the value is converted. */
#if J2K_OPENJPH_VERSION < 3300
void set_quality_factor(ojph::param_qcd qcd, float qfactor) {
    qcd.set_qfactor(qfactor);
}
#else
template <typename A>
A qfactor_argument(void (ojph::param_qcd::*)(A));

void set_quality_factor(ojph::param_qcd qcd, float qfactor) {
    using argument = decltype(qfactor_argument(&ojph::param_qcd::set_qfactor));
    qcd.set_qfactor(static_cast<argument>(qfactor));
}
#endif

/* Sets every codestream parameter, in the order the library expects them
 * (all before write_headers). Throws what the library throws. */
void configure_encoder(ojph::codestream &cs, const encoder_settings &s) {
    cs.set_planar(s.is_planar);
    cs.set_tilepart_divisions(s.at_resolutions, s.at_components);
    cs.request_tlm_marker(s.tlm_needed);
    if (s.profile != nullptr) {
        cs.set_profile(s.profile);
    }

    ojph::param_siz siz = cs.access_siz();
    siz.set_image_extent(ojph::point(s.origin_x + s.width, s.origin_y + s.height));
    if (s.origin_x != 0 || s.origin_y != 0) {
        /* one tile of a larger image, at its place on the reference grid */
        siz.set_image_offset(ojph::point(s.origin_x, s.origin_y));
        siz.set_tile_offset(ojph::point(s.origin_x, s.origin_y));
    }
    if (s.tile_w != 0 && s.tile_h != 0) {
        siz.set_tile_size(ojph::size(s.tile_w, s.tile_h));
    }
    siz.set_num_components(s.samples);
    for (ui32 c = 0; c < s.samples; c++) {
        siz.set_component(c, ojph::point(1, 1), s.bitspersample + s.extra_bit, s.is_signed);
    }

    ojph::param_cod cod = cs.access_cod();
    cod.set_reversible(s.is_reversible);
    if (s.set_decompositions) {
        cod.set_num_decomposition(s.decompositions);
    }
    if (s.block_w != 0 && s.block_h != 0) {
        cod.set_block_dims(s.block_w, s.block_h);
    }
    if (s.is_rgb) {
        cod.set_color_transform(true);
    }
    if (s.prog_order != nullptr) {
        cod.set_progression_order(s.prog_order);
    }

    if (!s.is_reversible) {
        if (s.qfactor > 0.0f) {
            set_quality_factor(cs.access_qcd(), s.qfactor);
        } else if (s.qstep > 0.0f) {
            cs.access_qcd().set_irrev_quant(s.qstep);
        }
    }
    if (s.is_float) {
        cs.access_nlt().set_nonlinear_transform(ojph::param_nlt::ALL_COMPS,
                                                ojph::param_nlt::OJPH_NLT_BINARY_COMPLEMENT_NLT);
    }
}

/* Whether a main header's QCD or QCC segments give a subband exactly one
 * magnitude bit (guard bits + exponent - 1 == 1). OpenJPH's block coder
 * codes every code-block with a nonzero coefficient from its top bit plane
 * down, and asserts that at least one bit plane is missing above it: in such
 * a subband any coefficient that survives quantisation aborts the process
 * (ojph_compress -qfactor 20 aborts on a random black and white image so).
 * A subband of no magnitude bits codes nothing and is harmless. */
bool has_one_bit_subband(const ui8 *data, size_t size, ui32 components) noexcept {
    size_t pos = 2; /* after SOC */
    while (pos + 4 <= size) {
        const uint32_t marker = get_be16(data + pos);
        const size_t length = get_be16(data + pos + 2);
        if (marker == 0xFF90 || length < 2 || pos + 2 + length > size) {
            break; /* SOT: the main header ends */
        }
        const ui8 *body = data + pos + 4;
        size_t n = length - 2;
        if (marker == 0xFF5D) { /* QCC: the component index first */
            const size_t index = components < 257 ? 1 : 2;
            body += index;
            n = n > index ? n - index : 0;
        }
        if ((marker == 0xFF5C || marker == 0xFF5D) && n >= 1) {
            const ui32 guard = body[0] >> 5, style = body[0] & 0x1f;
            if (style == 0) {
                for (size_t i = 1; i < n; i++) {
                    if (guard + (body[i] >> 3) == 2) {
                        return true;
                    }
                }
            } else {
                for (size_t i = 1; i + 1 < n; i += 2) {
                    if (guard + (get_be16(body + i) >> 11) == 2) {
                        return true;
                    }
                }
            }
        }
        pos += 2 + length;
    }
    return false;
}

/* Whether the library would give the image a subband of one magnitude bit
 * (see has_one_bit_subband): the main header written for the settings,
 * without any samples. Throws what the library throws. */
bool one_bit_subband(const encoder_settings &s) {
    ojph::mem_outfile file;
    file.open(0x1000, false);
    ojph::codestream cs;
    configure_encoder(cs, s);
    cs.write_headers(&file, nullptr, 0);
    return has_one_bit_subband(file.get_data(), static_cast<size_t>(file.get_used_size()),
                               s.samples);
}

/* Lossy settings that would give a subband one magnitude bit are made finer
 * until none has: the quality factor raised a unit at a time (to 100 at
 * most), or the step cut by a tenth at a time. Returns false with a
 * VX_VALUE_ERROR when no such setting is found. */
bool avoid_one_bit_subbands(encoder_settings &s, vx::Failure &f) noexcept {
    try {
        for (int tries = 0; tries < 200 && one_bit_subband(s); tries++) {
            if (s.is_reversible || (s.qfactor <= 0.0f && s.qstep <= 0.0f) ||
                (s.qfactor > 0.0f && s.qfactor >= 100.0f) ||
                (s.qfactor <= 0.0f && s.qstep < 1e-05f)) {
                f.value("these settings give a subband one magnitude bit, which OpenJPH cannot "
                        "code");
                return false;
            }
            if (s.qfactor > 0.0f) {
                s.qfactor = std::min(100.0f, std::floor(s.qfactor) + 1.0f);
            } else {
                s.qstep *= 0.9f;
            }
        }
        return true;
    } catch (...) {
        f.from_current_exception();
        return false;
    }
}

/* A sample outside the range of the bit depth makes the library's block
 * coder abort the process (lossy) or code garbage (lossless). */
void set_range_failure(vx::Failure &f, const sample_range &range, ui32 bits) noexcept {
    char text[96];
    std::snprintf(text, sizeof text, "samples not in [%d, %d] for bitspersample=%u",
                  static_cast<int>(range.lo), static_cast<int>(range.hi),
                  static_cast<unsigned>(bits));
    f.value(text);
}

/* Feeds an image of (height, width, samples) at `at` to the library line
 * by line. The library asks for lines component by component when the
 * codestream is planar (as set_planar configured it) and row by row
 * otherwise. Each line is checked against the range of `bits` before the
 * library sees it, unless the type holds no other values; `bias` is added
 * to every sample after the check (see plan_no_decomposition). Returns
 * false with `f` set when a line cannot be handed over. */
template <typename T>
bool _copy_to_codestream(const uint8_t *src, const window &at, ojph::codestream &cs, ui32 height,
                         ui32 width, ui32 samples, bool is_planar, ui32 bits, si32 bias,
                         vx::Failure &f) {
    const bool check = bits < 8 * sizeof(T);
    const sample_range range = bit_depth_range(bits, std::is_signed<T>::value);
    ui32 component = 0;
    ojph::line_buf *line = cs.exchange(nullptr, component);
    if (!is_integer_line(line)) {
        f.message("unexpected line buffer");
        return false;
    }
    auto fill = [&](ui32 c, ui32 y) {
        if (line == nullptr) {
            f.message("unexpected line buffer");
            return false;
        }
        const size_t n = std::min(line->size, static_cast<size_t>(width));
        const size_t first = at.origin + c * at.plane + y * at.row;
        si32 *dst = line->i32;
        if (at.step == 1) {
            for (size_t x = 0; x < n; x++) {
                dst[x] = sample_to_line<T>(load_sample<T>(src, first + x));
            }
        } else {
            for (size_t x = 0; x < n; x++) {
                dst[x] = sample_to_line<T>(load_sample<T>(src, first + x * at.step));
            }
        }
        if (check && !line_in_range(dst, n, range)) {
            set_range_failure(f, range, bits);
            return false;
        }
        if (bias != 0) {
            /* unsigned: a 30-bit sample plus 2**29 stays below 2**31; the
             * sum is formed unsigned all the same */
            for (size_t x = 0; x < n; x++) {
                dst[x] = static_cast<si32>(static_cast<uint32_t>(dst[x]) + uint32_t(bias));
            }
        }
        line = cs.exchange(line, component);
        return true;
    };
    if (is_planar || samples == 1) {
        for (ui32 c = 0; c < samples; c++) {
            for (ui32 y = 0; y < height; y++) {
                if (!fill(c, y)) {
                    return false;
                }
            }
        }
    } else {
        for (ui32 y = 0; y < height; y++) {
            for (ui32 c = 0; c < samples; c++) {
                if (!fill(c, y)) {
                    return false;
                }
            }
        }
    }
    return true;
}

bool exchange_lines(const void *data, const window &at, ojph::codestream &cs,
                    const encoder_settings &s, vx::Failure &f) {
    const uint8_t *src = static_cast<const uint8_t *>(data);
    const sample_type type = sample_type_of(s.itemsize, s.is_signed, s.is_float);
    return with_sample_type(type, [&](auto sample) {
        using T = decltype(sample);
        return _copy_to_codestream<T>(src, at, cs, s.height, s.width, s.samples, s.is_planar,
                                      s.bitspersample, s.bias, f);
    });
}

/* The library objects of one encoding call. The codestream is declared
 * after the file so that it is destroyed first. */
struct encoder_session {
    std::unique_ptr<ojph::mem_outfile> file;
    std::unique_ptr<ojph::codestream> codestream;
};

/* Codes the image (of s.height x s.width) at `at` into session.file.
 * Returns false with `f` set on failure. */
bool encode_image(encoder_session &session, const void *src, const window &at,
                  const encoder_settings &s, vx::Failure &f) noexcept {
    try {
        session.file.reset(new ojph::mem_outfile());
        session.file->open(0x10000, false);
        session.codestream.reset(new ojph::codestream());
        ojph::codestream &cs = *session.codestream;
        configure_encoder(cs, s);
        cs.write_headers(session.file.get(), nullptr, 0);
        if (!exchange_lines(src, at, cs, s, f)) {
            return false;
        }
        cs.flush();
        if (s.extra_bit != 0) {
            patch_bit_depths(*session.file, s, f);
            if (f) {
                return false;
            }
        }
        cs.close();
        return true;
    } catch (...) {
        f.from_current_exception();
        return false;
    }
}

/* With numthreads, each tile of a tiled image is coded by an OpenJPH
 * codestream object of its own, as a codestream of that tile alone at its
 * place on the reference grid, and j2k/tiles.h joins them (decode.cpp says
 * why threads are made per call). */

/* Whether an encode goes tile by tile: asked for, and more than one tile.
 * Profiles constrain the tile grid and stay on one thread. */
bool encode_by_tiles(const encoder_settings &s) noexcept {
    if (s.numthreads < 2 || s.tile_w == 0 || s.profile != nullptr) {
        return false;
    }
    return s.tile_w < s.width || s.tile_h < s.height;
}

/* Codes every tile on threads and joins them, or returns false. */
bool encode_tiles(const void *src, const encoder_settings &s, std::vector<uint8_t> &out) noexcept {
    try {
        const tile_grid grid = tile_grid::of(s.width, s.height, s.tile_w, s.tile_h);
        const window all = dense_window(s.height, s.width, s.samples, s.is_planar);
        std::vector<encoder_session> tiles(grid.count());
        const bool ok = run_tiles(tiles.size(), s.numthreads, [&](size_t t) {
            const tile_grid::rect tile = grid.tile(t);
            encoder_settings ts = s;
            ts.origin_x = tile.x;
            ts.origin_y = tile.y;
            ts.width = tile.w;
            ts.height = tile.h;
            const window at = sub_window(all, ts.origin_y, ts.origin_x);
            vx::Failure failure; /* the retry on one thread reports it */
            return encode_image(tiles[t], src, at, ts, failure);
        });
        if (!ok) {
            return false;
        }
        std::vector<coded_tile> coded(tiles.size());
        for (size_t t = 0; t < tiles.size(); t++) {
            coded[t].data = tiles[t].file->get_data();
            coded[t].size = tiles[t].file->get_used_size();
        }
        return join_tiles(coded.data(), coded.size(), s.width, s.height, out);
    } catch (...) {
        return false;
    }
}

}  // namespace

bool plan_encoding(encoder_settings &s, vx::Failure &f) noexcept {
    return plan_no_decomposition(s, f) && avoid_one_bit_subbands(s, f);
}

/* The codestream of one image: OpenJPH's memory file, or the tiles'
 * codestreams joined. */
struct encoded::state {
    encoder_session session;
    std::vector<uint8_t> joined;
    bool by_tiles = false;
};

encoded::encoded() noexcept = default;
encoded::~encoded() = default;

const uint8_t *encoded::data() const noexcept {
    if (!state_) {
        return nullptr;
    }
    if (state_->by_tiles) {
        return state_->joined.data();
    }
    return state_->session.file ? state_->session.file->get_data() : nullptr;
}

size_t encoded::size() const noexcept {
    if (!state_) {
        return 0;
    }
    if (state_->by_tiles) {
        return state_->joined.size();
    }
    return state_->session.file ? state_->session.file->get_used_size() : 0;
}

bool encode(const void *src, const encoder_settings &s, encoded &out, vx::Failure &f) noexcept {
    try {
        out.state_.reset(new encoded::state());
    } catch (...) {
        f.from_current_exception();
        return false;
    }
    encoded::state &st = *out.state_;
    st.by_tiles = encode_by_tiles(s) && encode_tiles(src, s, st.joined);
    return st.by_tiles ||
           encode_image(st.session, src, dense_window(s.height, s.width, s.samples, s.is_planar), s,
                        f);
}

}  // namespace j2k
}  // namespace vexlora
