/* vexlora._wavelet: HTJ2K (High-Throughput JPEG 2000) through OpenJPH.
 *
 * OpenJPH does all codestream work. This module maps NumPy array layouts to
 * codestream parameters, moves image lines between arrays and the library's
 * line buffers, and turns the library's C++ exceptions into Python ones.
 * Before OpenJPH reads a codestream, our own walk of it (j2k/codestream.h)
 * refuses what the library would not survive.
 *
 * Every library call runs inside a section that catches C++ exceptions into
 * a `vx::Failure` record while the interpreter lock is released; the
 * record becomes a Python exception once the lock is held again. The
 * codestream and memory file of a call are owned by a `session` object whose
 * destructor frees them, so every path (success, Python error, library
 * exception) releases them, except that a decode that went through leaves
 * its codestream object, restarted, to the next decode on its thread (see
 * take_codestream). With numthreads, the tiles of a tiled image are
 * coded by codestream objects of their own on threads made for the call
 * (see "Tiles on several threads").
 */
#include "_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <openjph/ojph_arch.h>
#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_message.h>
#include <openjph/ojph_params.h>
#include <openjph/ojph_version.h>

#include "_wavelet_doc.h"
#include "j2k/codestream.h"
#include "j2k/format.h"
#include "j2k/samples.h"
#include "j2k/tiles.h"

namespace {

using ojph::si32;
using ojph::ui32;
using ojph::ui8;

#define WAVELET_OPENJPH_VERSION                                                                    \
    (OPENJPH_VERSION_MAJOR * 10000 + OPENJPH_VERSION_MINOR * 100 + OPENJPH_VERSION_PATCH)

/* ------------------------------------------------------------------------ */
/* Library failures                                                         */
/* ------------------------------------------------------------------------ */

/* OpenJPH reports every error by throwing std::runtime_error (and memory
 * shortage by std::bad_alloc); vx::Failure records either while the lock is
 * released, with a copy of the library's text, and our own findings as
 * Htj2kError messages or ValueErrors. vx::raise_status, the frame's one
 * mapper from a failure to an exception, raises them: OpenJPH's message as
 * Htj2kError with the same text, chained to a RuntimeError that stands for
 * the library's exception. */

PyObject *Htj2kError = nullptr; /* set once at import */

/* Applied to the exceptions of the output helpers of vexlora._shared: a
 * RuntimeError that is not already an Htj2kError becomes one, with the
 * original as cause, as the library's failures are raised. */
void convert_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError) || PyErr_ExceptionMatches(Htj2kError)) {
        return;
    }
    PyObject *cause = PyErr_GetRaisedException();
    PyObject *text = PyObject_Str(cause);
    if (text == nullptr) {
        Py_DECREF(cause);
        return;
    }
    PyObject *exc = PyObject_CallOneArg(Htj2kError, text);
    Py_DECREF(text);
    if (exc == nullptr) {
        Py_DECREF(cause);
        return;
    }
    PyException_SetCause(exc, cause); /* steals cause */
    PyErr_SetRaisedException(exc);    /* steals exc */
}

/* Sets the exception of a failure found without the lock; returns null. */
PyObject *raise_failure(const vx::Failure &f) {
    return vx::raise_status(f, Htj2kError);
}

/* ------------------------------------------------------------------------ */
/* Sample conversion                                                        */
/* ------------------------------------------------------------------------ */

/* The element types, their conversion to and from line values, and the
 * windows of dense arrays are j2k's (j2k/samples.h). */
using vexlora::j2k::bit_depth_range;
using vexlora::j2k::dense_window;
using vexlora::j2k::line_in_range;
using vexlora::j2k::line_to_sample;
using vexlora::j2k::load_sample;
using vexlora::j2k::sample_range;
using vexlora::j2k::sample_to_line;
using vexlora::j2k::sample_type;
using vexlora::j2k::sample_type_of;
using vexlora::j2k::store_sample;
using vexlora::j2k::sub_window;
using vexlora::j2k::window;
using vexlora::j2k::with_sample_type;

constexpr ui32 integer_line_flags = ojph::line_buf::LFT_32BIT | ojph::line_buf::LFT_INTEGER;

inline bool is_integer_line(const ojph::line_buf *line) {
    return line != nullptr && line->i32 != nullptr && line->flags == integer_line_flags;
}

/* ------------------------------------------------------------------------ */
/* Encoder core                                                             */
/* ------------------------------------------------------------------------ */

/* Everything the encoder hands to OpenJPH, decided before the lock is
 * released. Zero sizes mean "leave the library's default". */
struct encoder_settings {
    ui32 width = 0;
    ui32 height = 0;
    ui32 samples = 0;
    ui32 bitspersample = 0;
    int itemsize = 0;
    bool is_planar = false;
    bool is_signed = false;
    bool is_float = false;
    bool is_reversible = false;
    Py_ssize_t nbytes = 0;
    unsigned numthreads = 1;
    ui32 origin_x = 0; /* nonzero only for a tile coded on its own */
    ui32 origin_y = 0;
    ui32 extra_bit = 0; /* coded with one more bit, see plan_no_decomposition */
    si32 bias = 0;      /* added to every sample when extra_bit is set */
    bool is_rgb = false;
    bool tlm_needed = false;
    bool at_resolutions = false;
    bool at_components = false;
    bool set_decompositions = false;
    ui32 resolutions = 0; /* as given; decompositions is resolved from it */
    ui32 decompositions = 0;
    ui32 tile_w = 0;
    ui32 tile_h = 0;
    ui32 block_w = 0;
    ui32 block_h = 0;
    float qfactor = 0.0f;
    float qstep = 0.0f;
    const char *profile = nullptr;    /* upper case, or null */
    const char *prog_order = nullptr; /* upper case, or null */
};

/* The decomposition count the library accepts for the image and tile size:
 * no more halvings than the smallest dimension allows. */
ui32 limit_decompositions(const encoder_settings &s) {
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
 * one guard bit and B magnitude bits. Returns false with a ValueError set
 * for what cannot be coded correctly this way. */
bool plan_no_decomposition(encoder_settings &s) {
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
        PyErr_Format(PyExc_ValueError,
                     "resolutions=%u leaves no wavelet decomposition, which OpenJPH codes "
                     "wrongly for %s",
                     s.resolutions, reason);
        return false;
    }
    s.extra_bit = 1;
    s.bias = s.is_signed ? 0 : static_cast<si32>(ui32(1) << (s.bitspersample - 1));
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
#if WAVELET_OPENJPH_VERSION < 3300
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

/* Codes the image (of s.height x s.width) at `at` into session.file; runs
 * without the interpreter lock. Returns false with `f` set on failure. */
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

/* ------------------------------------------------------------------------ */
/* Decoder core                                                             */
/* ------------------------------------------------------------------------ */

/* The decoding options, as the caller gave them. */
struct decode_request {
    int planar = -1; /* -1: the codestream's layout; else 0 or 1 */
    bool resilient = false;
    bool want_info = false;
    ui32 skip_data = 0;
    ui32 skip_recon = 0;
    unsigned numthreads = 1;
};

/* What the decoder reads back from the codestream headers. */
struct decoder_header {
    ui32 height = 0;
    ui32 width = 0;
    ui32 samples = 0;
    ui32 bit_depth = 0;
    bool is_signed = false;
    bool is_planar = false;
    bool is_rgb = false;
    bool is_float = false;
    /* The first component that differs from component 0 or is subsampled. */
    bool mismatch = false;
    ui32 bad_component = 0;
    ui32 bad_bit_depth = 0;
    bool bad_signed = false;
    ui32 bad_dy = 0;
    ui32 bad_dx = 0;
};

struct decoder_session {
    /* our walk of the codestream; `walked` when it found all tile-parts */
    vexlora::j2k::codestream_info layout;
    bool walked = false;
    /* the tiles go to threads of their own: create() is left for a retry */
    bool by_tiles = false;
    std::unique_ptr<ojph::mem_infile> file;
    std::unique_ptr<ojph::codestream> codestream;
};

bool decode_by_tiles(const decoder_session &session, const decode_request &r);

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
 * subsampling, since all are written into one array. */
void check_components(ojph::param_siz siz, decoder_header &h) {
    for (ui32 c = 0; c < h.samples; c++) {
        const ui32 depth = siz.get_bit_depth(c);
        const bool is_signed = siz.is_signed(c);
        const ojph::point ds = siz.get_downsampling(c);
        if (depth != h.bit_depth || is_signed != h.is_signed || ds.x != 1 || ds.y != 1) {
            h.mismatch = true;
            h.bad_component = c;
            h.bad_bit_depth = depth;
            h.bad_signed = is_signed;
            h.bad_dy = ds.y;
            h.bad_dx = ds.x;
            return;
        }
    }
}

/* Reads the headers and sets up the reader; runs without the interpreter
 * lock. `planar` is -1 to keep the library's line order. Returns false with
 * `f` set on failure. */
bool open_decoder(decoder_session &session, const void *data, size_t size, const decode_request &r,
                  decoder_header &h, vx::Failure &f) noexcept {
    const int planar = r.planar;
    const bool resilient = r.resilient;
    const ui32 skip_data = r.skip_data, skip_recon = r.skip_recon;
    const bool headers_only = r.want_info;
    /* Our own walk of the codestream first: OpenJPH aborts the process on
     * some malformed data and sets up every tile before reading any. */
    vexlora::j2k::check_options check;
    check.resilient = resilient;
    check.skip_data = skip_data;
    check.headers_only = headers_only;
    vexlora::j2k::codestream_info &layout = session.layout;
    const vexlora::j2k::check_result verdict =
        vexlora::j2k::check_codestream(static_cast<const ui8 *>(data), size, check, layout);
    if (verdict.outcome == vexlora::j2k::verdict::refused) {
        f.runtime(verdict.message.c_str());
        return false;
    }
    const bool malformed = verdict.outcome == vexlora::j2k::verdict::malformed;
    if (verdict.outcome == vexlora::j2k::verdict::ok) {
        size = layout.safe_length;
        session.walked = true;
    }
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
        check_components(siz, h);
        return true;
    } catch (...) {
        f.from_current_exception();
        return false;
    }
}

/* The array type for the decoded samples: 1, 2 or 4 bytes by bit depth. */
sample_type decoded_sample_type(const decoder_header &h) {
    const int itemsize = h.bit_depth <= 8 ? 1 : h.bit_depth <= 16 ? 2 : 4;
    return sample_type_of(itemsize, h.is_signed, h.is_float);
}

/* The values a decoded sample may take. Lossy decoding (and reconstruction
 * from skipped resolutions) can overshoot the range of the bit depth, by a
 * little; clamping keeps such samples at the nearest end instead of letting
 * them wrap around to the other when the low bits are stored. 32-bit samples
 * (and float32 bit patterns) fill the line's integers and pass unchanged. */
sample_range decoded_range(const decoder_header &h) {
    return bit_depth_range(h.bit_depth, h.is_signed);
}

/* Moves the decoded lines of an image of (height, width, samples) into the
 * array at `at`, at any byte alignment. The pull order follows the
 * library's line order; each line names its component. */
template <typename T>
bool _copy_from_codestream(uint8_t *dst, const window &at, ojph::codestream &cs, ui32 height,
                           ui32 width, ui32 samples, bool is_planar, const sample_range &range,
                           vx::Failure &f) {
    const si32 lo = range.lo, hi = range.hi;
    auto pull = [&](ui32 y) {
        ui32 k = 0;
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

/* Decodes all lines into `dst` and closes the codestream; runs without the
 * interpreter lock. */
bool decode_image(decoder_session &session, void *data, const window &at, const decoder_header &h,
                  vx::Failure &f) noexcept {
    try {
        ojph::codestream &cs = *session.codestream;
        if (session.by_tiles) {
            cs.create(); /* left for now by open_decoder */
        }
        uint8_t *dst = static_cast<uint8_t *>(data);
        const sample_range r = decoded_range(h);
        const bool ok = with_sample_type(decoded_sample_type(h), [&](auto sample) {
            using T = decltype(sample);
            return _copy_from_codestream<T>(dst, at, cs, h.height, h.width, h.samples, h.is_planar,
                                            r, f);
        });
        if (!ok) {
            return false;
        }
        cs.close();
        return true;
    } catch (...) {
        f.from_current_exception();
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
 * 3 ms of processor time to decode one 512 x 512 RGB tile), so the module
 * keeps no pool and no state between calls. Should anything fail, the call
 * is done again on one thread, so that the exception is that of the
 * single-threaded call; a failing decode may then leave in `out` tiles that
 * other threads finished beyond the point where the single-threaded call
 * stops. */

/* Whether a decode goes tile by tile: asked for, a raw codestream our walk
 * read completely, and tiles j2k can take apart. Resilient decoding stays
 * on one thread (what it recovers from damage is OpenJPH's business, tile
 * by tile or not). */
bool decode_by_tiles(const decoder_session &session, const decode_request &r) {
    return r.numthreads >= 2 && session.walked && !r.resilient &&
           vexlora::j2k::tiles_can_split(session.layout);
}

/* Decodes one tile into its place in `dst`. */
bool decode_tile(const uint8_t *data, const vexlora::j2k::codestream_info &cs,
                 const std::vector<const vexlora::j2k::tile_part *> &parts, uint32_t tile,
                 const decode_request &r, const decoder_header &whole, uint8_t *dst,
                 const window &all, vx::Failure &f) noexcept {
    try {
        std::vector<uint8_t> bytes;
        if (!vexlora::j2k::tile_codestream(data, cs, parts, tile, bytes)) {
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
        vexlora::j2k::tile_position(cs, tile, r.skip_recon, x, y);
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
        f.from_current_exception();
        return false;
    }
}

/* Decodes every tile on threads, or returns false. */
bool decode_tiles(const uint8_t *data, const decoder_session &session, const decode_request &r,
                  const decoder_header &h, uint8_t *dst, const window &all) noexcept {
    const vexlora::j2k::codestream_info &cs = session.layout;
    vexlora::j2k::tile_part_lists parts;
    if (!vexlora::j2k::group_tile_parts(cs, parts)) {
        return false;
    }
    return vexlora::j2k::run_tiles(parts.size(), r.numthreads, [&](size_t tile) {
        vx::Failure failure; /* the retry on one thread reports it */
        return decode_tile(data, cs, parts[tile], static_cast<uint32_t>(tile), r, h, dst, all,
                           failure);
    });
}

/* Whether an encode goes tile by tile: asked for, and more than one tile.
 * Profiles constrain the tile grid and stay on one thread. */
bool encode_by_tiles(const encoder_settings &s) {
    if (s.numthreads < 2 || s.tile_w == 0 || s.profile != nullptr) {
        return false;
    }
    return s.tile_w < s.width || s.tile_h < s.height;
}

/* Codes every tile on threads and joins them, or returns false. */
bool encode_tiles(const void *src, const encoder_settings &s, std::vector<uint8_t> &out) noexcept {
    try {
        const vexlora::j2k::tile_grid grid =
            vexlora::j2k::tile_grid::of(s.width, s.height, s.tile_w, s.tile_h);
        const window all = dense_window(s.height, s.width, s.samples, s.is_planar);
        std::vector<encoder_session> tiles(grid.count());
        const bool ok = vexlora::j2k::run_tiles(tiles.size(), s.numthreads, [&](size_t t) {
            const vexlora::j2k::tile_grid::rect tile = grid.tile(t);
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
        std::vector<vexlora::j2k::coded_tile> coded(tiles.size());
        for (size_t t = 0; t < tiles.size(); t++) {
            coded[t].data = tiles[t].file->get_data();
            coded[t].size = tiles[t].file->get_used_size();
        }
        return vexlora::j2k::join_tiles(coded.data(), coded.size(), s.width, s.height, out);
    } catch (...) {
        return false;
    }
}

/* ------------------------------------------------------------------------ */
/* Argument helpers                                                         */
/* ------------------------------------------------------------------------ */

/* An integer (through the index protocol) as an unsigned 32-bit value. */
bool as_uint32(PyObject *obj, ui32 *value) {
    vx::Ref index(PyNumber_Index(obj));
    if (!index) {
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
        return false;
    }
    /* v is -1 whenever overflow is set, so the sign comes from overflow */
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint32_t");
        return false;
    }
    if (overflow > 0 || v > 0xFFFFFFFFLL) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint32_t");
        return false;
    }
    *value = static_cast<ui32>(v);
    return true;
}

/* Unpacks an iterable of exactly two items into unsigned 32-bit values. */
bool unpack_uint32_pair(PyObject *obj, ui32 *first, ui32 *second) {
    vx::Ref iter(PyObject_GetIter(obj));
    if (!iter) {
        return false;
    }
    vx::Ref items[2];
    Py_ssize_t count = 0;
    for (; count < 2; count++) {
        items[count] = vx::Ref(PyIter_Next(iter.get()));
        if (!items[count]) {
            break;
        }
    }
    if (PyErr_Occurred()) {
        return false;
    }
    if (count < 2) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count,
                     count == 1 ? "" : "s");
        return false;
    }
    vx::Ref extra(PyIter_Next(iter.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    if (PyErr_Occurred()) {
        return false;
    }
    return as_uint32(items[0].get(), first) && as_uint32(items[1].get(), second);
}

/* The truth value of an optional argument; None counts as false. */
bool truth(PyObject *obj, bool *value) {
    const int t = obj == nullptr ? 0 : PyObject_IsTrue(obj);
    if (t < 0) {
        return false;
    }
    *value = t != 0;
    return true;
}

/* numthreads: None (without asking the shared helper) or a count the
 * shared helper resolves, 0 meaning every processor the process may use. */
bool parse_numthreads(PyObject *obj, unsigned *numthreads) {
    *numthreads = 1;
    if (obj == Py_None) {
        return true;
    }
    const uint8_t n = vx::shared.default_threads(obj);
    if (n == 0 && PyErr_Occurred()) {
        return false;
    }
    *numthreads = std::max<unsigned>(n, 1);
    return true;
}

/* obj.upper().encode(), kept alive in `holder` for the library call. */
bool upper_utf8(PyObject *obj, vx::Ref &holder) {
    vx::Ref upper(PyObject_CallMethod(obj, "upper", nullptr));
    if (!upper) {
        return false;
    }
    holder = vx::Ref(PyObject_CallMethod(upper.get(), "encode", nullptr));
    if (!holder) {
        return false;
    }
    if (!PyBytes_Check(holder.get())) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                     Py_TYPE(holder.get())->tp_name, "bytes");
        return false;
    }
    return true;
}

/* ------------------------------------------------------------------------ */
/* htj2k_init, htj2k_version, htj2k_check                                   */
/* ------------------------------------------------------------------------ */

PyObject *htj2k_init(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"verbose", nullptr};
    PyObject *verbose = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:htj2k_init", const_cast<char **>(kwlist),
                                     &verbose)) {
        return nullptr;
    }
    if (verbose == Py_None) {
        Py_RETURN_NONE;
    }
    vx::Ref number(PyNumber_Long(verbose));
    if (!number) {
        return nullptr;
    }
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(number.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (overflow != 0) {
        v = overflow > 0 ? 4 : 0;
    }
    const long level = std::min(std::max(4 - std::min(std::max(v, -8L), 8L), 0L), 4L);
    ojph::set_message_level(static_cast<ojph::OJPH_MSG_LEVEL>(level));
    Py_RETURN_NONE;
}

PyObject *htj2k_version(PyObject *, PyObject *) {
    return PyUnicode_FromFormat("openjph %d.%d.%d", OPENJPH_VERSION_MAJOR, OPENJPH_VERSION_MINOR,
                                OPENJPH_VERSION_PATCH);
}

PyObject *htj2k_check(PyObject *, PyObject *data) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "Argument 'data' must not be None");
        return nullptr;
    }
    vx::View view;
    if (!vx::readable_input(data, Py_None, view)) {
        return nullptr;
    }
    switch (vexlora::j2k::recognise(view.data(), static_cast<size_t>(view.size()))) {
    case vexlora::j2k::recognition::htj2k:
        Py_RETURN_TRUE;
    case vexlora::j2k::recognition::unknown:
        Py_RETURN_NONE;
    case vexlora::j2k::recognition::not_htj2k:
        break;
    }
    Py_RETURN_FALSE;
}

/* ------------------------------------------------------------------------ */
/* htj2k_encode                                                             */
/* ------------------------------------------------------------------------ */

/* The flag bits of a tilepart argument, checked against HTJ2K.TILEPART as
 * the module holds it at call time. */
bool parse_tilepart(PyObject *module, PyObject *tilepart, encoder_settings &s) {
    vx::Ref constants(PyObject_GetAttrString(module, "HTJ2K"));
    if (!constants) {
        return false;
    }
    vx::Ref flags_class(PyObject_GetAttrString(constants.get(), "TILEPART"));
    if (!flags_class) {
        return false;
    }
    vx::Ref value(vx::shared.enum_value(tilepart, flags_class.get()));
    if (!value) {
        return false;
    }
    vx::Ref one(PyLong_FromLong(1)), two(PyLong_FromLong(2));
    if (!one || !two) {
        return false;
    }
    vx::Ref resolutions(PyNumber_And(value.get(), one.get()));
    vx::Ref components(PyNumber_And(value.get(), two.get()));
    if (!resolutions || !components) {
        return false;
    }
    return truth(resolutions.get(), &s.at_resolutions) && truth(components.get(), &s.at_components);
}

/* level: a step size up to 1.0 (0 is lossless), a quality factor above. */
bool parse_level(PyObject *level, encoder_settings &s) {
    if (level == Py_None) {
        return true;
    }
    vx::Ref one(PyFloat_FromDouble(1.0));
    if (!one) {
        return false;
    }
    const int is_step = PyObject_RichCompareBool(level, one.get(), Py_LE);
    if (is_step < 0) {
        return false;
    }
    double value = 0.0;
    if (is_step) {
        if (!vx::default_double(level, 0.0, 0.0, 1.0, &value)) {
            return false;
        }
        s.qstep = static_cast<float>(value);
    } else {
        if (!vx::default_double(level, 0.0, 1.0, 100.0, &value)) {
            return false;
        }
        s.qfactor = static_cast<float>(value);
    }
    /* steps this small are lossless in effect and would only inflate the
     * codestream */
    if (static_cast<double>(s.qstep) < 1e-05) {
        s.qstep = 0.0f;
    }
    return true;
}

/* The image: a C-contiguous array whose layout the shared layout function
 * checks against bitspersample and planar. `array` keeps it alive. */
bool parse_image(PyObject *data, PyObject *bitspersample, PyObject *planar, PyObject *reversible,
                 PyObject *tlm, PyObject *out, vx::Ref &array, encoder_settings &s) {
    array = vx::Ref(vx::shared.array_input(data, out));
    if (!array) {
        return false;
    }
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(array.get());
    s.itemsize = static_cast<int>(PyArray_ITEMSIZE(arr));
    const char kind = PyArray_DESCR(arr)->kind;
    s.is_signed = kind == 'i';
    s.is_float = kind == 'f';
    /* these two truth values are taken before the layout is checked */
    if (!truth(reversible, &s.is_reversible) || !truth(tlm, &s.tlm_needed)) {
        return false;
    }
    vx_layout layout;
    const uint64_t mask = vx::shared.VX_SINT | vx::shared.VX_UINT | vx::shared.VX_FLOAT |
                          vx::shared.VX_SZ1 | vx::shared.VX_SZ2 | vx::shared.VX_SZ4 |
                          vx::shared.VX_GRAY | vx::shared.VX_RGB | vx::shared.VX_ALPHA |
                          vx::shared.VX_EXTRA | vx::shared.VX_PLANAR | vx::shared.VX_BPS;
    if (vx::shared.image_layout(mask, PyArray_NDIM(arr), PyArray_DIMS(arr),
                                reinterpret_cast<PyObject *>(PyArray_DESCR(arr)), Py_None,
                                bitspersample, planar, Py_None, Py_None, Py_None, &layout) < 0) {
        return false;
    }
    /* The codestream counts rows, columns and components in 32 bits. */
    if (layout.height > 0xFFFFFFFF || layout.width > 0xFFFFFFFF) {
        PyErr_Format(PyExc_ValueError, "image of height=%zd and width=%zd is too large",
                     layout.height, layout.width);
        return false;
    }
    /* JPEG 2000 allows at most 16384 components; OpenJPH writes more into
     * an invalid codestream, and slowly. */
    if (layout.samples > 16384) {
        PyErr_Format(PyExc_ValueError, "samples=%zd > 16384", layout.samples);
        return false;
    }
    s.height = static_cast<ui32>(layout.height);
    s.width = static_cast<ui32>(layout.width);
    s.samples = static_cast<ui32>(layout.samples);
    s.bitspersample = static_cast<ui32>(layout.bitspersample);
    s.is_planar = layout.planar != 0;
    s.nbytes = PyArray_NBYTES(arr);
    if (s.is_float) {
        if (s.itemsize != 4) {
            PyErr_SetString(PyExc_ValueError, "only float32 is supported");
            return false;
        }
        s.is_signed = true;
        if (s.bitspersample != 32) {
            PyErr_SetString(PyExc_ValueError, "float32 requires bitspersample=32");
            return false;
        }
    }
    return true;
}

/* resolutions: 1 to 33 levels, that is 0 to 32 decompositions. */
bool parse_resolutions(PyObject *resolutions, encoder_settings &s) {
    if (resolutions == Py_None) {
        return true;
    }
    long value = 0;
    if (!vx::default_long(resolutions, 6, 1, 33, &value)) {
        return false;
    }
    s.set_decompositions = true;
    s.resolutions = static_cast<ui32>(value);
    s.decompositions = static_cast<ui32>(value - 1);
    return true;
}

/* A (width, height) argument, both at least 1: ValueError "invalid
 * <name>=<value>" for a zero. */
bool unpack_size_pair(PyObject *obj, const char *name, ui32 *width, ui32 *height) {
    if (!unpack_uint32_pair(obj, width, height)) {
        return false;
    }
    if (*width == 0 || *height == 0) {
        PyErr_Format(PyExc_ValueError, "invalid %s=%R", name, obj);
        return false;
    }
    return true;
}

/* tile: (width, height), both at least 1. The library codes one tile of at
 * most 4 GB when none is given. */
bool parse_tile(PyObject *tile, encoder_settings &s) {
    if (tile == Py_None) {
        if (s.nbytes >= 4294967296LL) {
            PyErr_SetString(PyExc_ValueError, "single tile size must not exceed 4 GB");
            return false;
        }
        return true;
    }
    return unpack_size_pair(tile, "tile", &s.tile_w, &s.tile_h);
}

/* level and reversible: lossless unless a step or quality is given; float32
 * coded irreversibly needs a step of its own. */
bool parse_quantisation(PyObject *level, PyObject *reversible, encoder_settings &s) {
    if (!parse_level(level, s)) {
        return false;
    }
    if (reversible == Py_None) {
        s.is_reversible = s.qfactor == 0.0f && s.qstep == 0.0f;
    }
    if (s.is_float && s.qstep <= 0.0f && !s.is_reversible) {
        s.qstep = 6.103515625e-05f; /* 2**-14 */
    }
    return true;
}

/* rgb: the colour transform, for non-planar integer images of at least 3
 * samples; None means for 3 or 4 samples. */
bool parse_rgb(PyObject *rgb, encoder_settings &s) {
    if (s.samples < 2 || s.is_planar || s.is_float) {
        return true;
    }
    if (rgb == Py_None) {
        s.is_rgb = s.samples == 3 || s.samples == 4;
        return true;
    }
    bool want_rgb = false;
    if (!truth(rgb, &want_rgb)) {
        return false;
    }
    if (want_rgb) {
        s.is_rgb = true;
        if (s.samples <= 2) {
            PyErr_Format(PyExc_ValueError, "rgb requires at least 3 samples, got %u", s.samples);
            return false;
        }
    }
    return true;
}

/* profile and prog_order: names the library checks itself, upper-cased.
 * The holders keep the bytes alive until the library has copied them. */
bool parse_names(PyObject *profile, PyObject *prog_order, vx::Ref &profile_str,
                 vx::Ref &prog_order_str, encoder_settings &s) {
    if (profile != Py_None) {
        if (!upper_utf8(profile, profile_str)) {
            return false;
        }
        s.profile = PyBytes_AS_STRING(profile_str.get());
    }
    if (prog_order != Py_None) {
        if (!upper_utf8(prog_order, prog_order_str)) {
            return false;
        }
        s.prog_order = PyBytes_AS_STRING(prog_order_str.get());
    }
    return true;
}

/* block_size: (width, height), both at least 1; the library checks the
 * rest. */
bool parse_block_size(PyObject *block_size, encoder_settings &s) {
    if (block_size == Py_None) {
        return true;
    }
    return unpack_size_pair(block_size, "block_size", &s.block_w, &s.block_h);
}

/* Copies the finished codestream into the output the caller asked for: a
 * new bytes (or bytearray) of its size, or the caller's buffer. */
PyObject *return_codestream(PyObject *out_obj, const uint8_t *codestream, size_t used) {
    if (used > static_cast<size_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "codestream too large");
        return nullptr;
    }
    const Py_ssize_t out_len = static_cast<Py_ssize_t>(used);
    vx::OutputBuffer out;
    if (!out.parse(out_obj)) {
        convert_runtime_error();
        return nullptr;
    }
    if (!out.given() && out.requested() >= 0 && out.requested() < out_len) {
        PyErr_SetString(PyExc_ValueError, "output too small");
        return nullptr;
    }
    if (!out.reserve(out_len, vx::Given::inplace, codestream)) {
        convert_runtime_error();
        return nullptr;
    }
    if (out.given()) {
        if (out.capacity() < out_len) {
            PyErr_SetString(PyExc_ValueError, "output too small");
            return nullptr;
        }
        std::memcpy(out.data(), codestream, used);
    }
    return out.finish(out_len);
}

PyObject *htj2k_encode(PyObject *module, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {
        "",           "level", "rgb",      "planar",     "bitspersample", "tile",    "resolutions",
        "reversible", "tlm",   "tilepart", "block_size", "prog_order",    "profile", "numthreads",
        "out",        nullptr};
    PyObject *data, *level = Py_None, *rgb = Py_None, *planar = Py_None;
    PyObject *bitspersample = Py_None, *tile = Py_None, *resolutions = Py_None;
    PyObject *reversible = Py_None, *tlm = Py_None, *tilepart = Py_None;
    PyObject *block_size = Py_None, *prog_order = Py_None, *profile = Py_None;
    PyObject *numthreads = Py_None, *out_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "O|O$OOOOOOOOOOOOO:htj2k_encode", const_cast<char **>(kwlist), &data,
            &level, &rgb, &planar, &bitspersample, &tile, &resolutions, &reversible, &tlm,
            &tilepart, &block_size, &prog_order, &profile, &numthreads, &out_obj)) {
        return nullptr;
    }
    encoder_settings s;
    vx::Ref array, profile_str, prog_order_str;
    if (!parse_image(data, bitspersample, planar, reversible, tlm, out_obj, array, s) ||
        !parse_resolutions(resolutions, s) || !parse_tile(tile, s) ||
        (tilepart != Py_None && !parse_tilepart(module, tilepart, s)) ||
        !parse_quantisation(level, reversible, s) || !parse_rgb(rgb, s) ||
        !parse_names(profile, prog_order, profile_str, prog_order_str, s) ||
        !parse_block_size(block_size, s) || !plan_no_decomposition(s) ||
        !parse_numthreads(numthreads, &s.numthreads)) {
        return nullptr;
    }

    const void *src = PyArray_DATA(reinterpret_cast<PyArrayObject *>(array.get()));
    std::vector<uint8_t> joined;
    encoder_session session;
    vx::Failure failure;
    bool by_tiles = false, ok;
    {
        vx::NoGil nogil;
        by_tiles = encode_by_tiles(s) && encode_tiles(src, s, joined);
        ok = by_tiles ||
             encode_image(session, src, dense_window(s.height, s.width, s.samples, s.is_planar), s,
                          failure);
    }
    if (!ok) {
        return raise_failure(failure);
    }
    if (by_tiles) {
        return return_codestream(out_obj, joined.data(), joined.size());
    }
    return return_codestream(out_obj, session.file->get_data(), session.file->get_used_size());
}

/* ------------------------------------------------------------------------ */
/* htj2k_decode, htj2k_info                                                 */
/* ------------------------------------------------------------------------ */

/* skipres: None, one integer for both counts, or a pair. */
bool parse_skipres(PyObject *skipres, ui32 *skip_data, ui32 *skip_recon) {
    *skip_data = *skip_recon = 0;
    if (skipres == Py_None) {
        return true;
    }
    if (PyLong_Check(skipres) || PyArray_IsScalar(skipres, Integer)) {
        if (!as_uint32(skipres, skip_data)) {
            return false;
        }
        *skip_recon = *skip_data;
        return true;
    }
    return unpack_uint32_pair(skipres, skip_data, skip_recon);
}

/* The NumPy type number and dtype string of each sample type, in the
 * order of the enumeration. */
struct numpy_type {
    int number;
    const char *dtype;
};

const numpy_type numpy_types[] = {
    {NPY_INT8, "i1"},  {NPY_UINT8, "u1"},  {NPY_INT16, "i2"},   {NPY_UINT16, "u2"},
    {NPY_INT32, "i4"}, {NPY_UINT32, "u4"}, {NPY_FLOAT32, "f4"},
};

const numpy_type &decoded_numpy_type(const decoder_header &h) {
    return numpy_types[static_cast<int>(decoded_sample_type(h))];
}

/* Adds `value` (a new reference, stolen) to the dictionary. */
bool set_item(PyObject *dict, const char *key, PyObject *value) {
    vx::Ref v(value);
    return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

/* The part of the header dictionary that describes the codestream as
 * written, read from its parameter objects. */
PyObject *_wavelet_info(ojph::codestream &cs, const decoder_header &h, bool to_planar) {
    ojph::size tile, block;
    ojph::point extent, offset;
    ui32 decompositions = 0;
    bool reversible = false;
    std::string order;
    vx::Failure failure;
    try {
        ojph::param_siz siz = cs.access_siz();
        tile = siz.get_tile_size();
        extent = siz.get_image_extent();
        offset = siz.get_image_offset();
        ojph::param_cod cod = cs.access_cod();
        decompositions = cod.get_num_decompositions();
        reversible = cod.is_reversible();
        block = cod.get_block_dims();
        const char *name = cod.get_progression_order_as_string();
        order = name != nullptr ? name : "";
    } catch (...) {
        failure.from_current_exception();
        return raise_failure(failure);
    }
    const bool tiled = tile.w < extent.x - offset.x || tile.h < extent.y - offset.y;

    vx::Ref dict(PyDict_New());
    if (!dict || !set_item(dict.get(), "rgb", PyBool_FromLong(h.is_rgb)) ||
        !set_item(dict.get(), "planar",
                  h.samples < 2 ? Py_NewRef(Py_None) : PyBool_FromLong(to_planar)) ||
        !set_item(dict.get(), "tile",
                  tiled ? Py_BuildValue("(II)", tile.w, tile.h) : Py_NewRef(Py_None)) ||
        !set_item(dict.get(), "resolutions",
                  PyLong_FromUnsignedLongLong(uint64_t(decompositions) + 1)) ||
        !set_item(dict.get(), "reversible", PyBool_FromLong(reversible)) ||
        !set_item(dict.get(), "block_size", Py_BuildValue("(II)", block.w, block.h)) ||
        !set_item(dict.get(), "prog_order", PyUnicode_FromString(order.c_str()))) {
        return nullptr;
    }
    return dict.release();
}

PyObject *header_dictionary(decoder_session &session, const decoder_header &h, bool to_planar,
                            PyObject *shape) {
    vx::Ref dict(PyDict_New());
    if (!dict || !set_item(dict.get(), "_codec", PyUnicode_FromString("htj2k")) ||
        !set_item(dict.get(), "shape", Py_NewRef(shape)) ||
        !set_item(
            dict.get(), "dtype",
            reinterpret_cast<PyObject *>(PyArray_DescrFromType(decoded_numpy_type(h).number))) ||
        !set_item(dict.get(), "bitspersample", PyLong_FromUnsignedLong(h.bit_depth))) {
        return nullptr;
    }
    vx::Ref info(_wavelet_info(*session.codestream, h, to_planar));
    if (!info || PyDict_Update(dict.get(), info.get()) < 0) {
        return nullptr;
    }
    return dict.release();
}

/* planar, resilient, _info and skipres, in this order; `info` is null for
 * htj2k_info, which always wants the dictionary. */
bool parse_decode_options(PyObject *planar, PyObject *resilient, PyObject *info, PyObject *skipres,
                          decode_request &r) {
    if (planar != Py_None) {
        const int t = PyObject_IsTrue(planar);
        if (t < 0) {
            return false;
        }
        r.planar = t;
    }
    if (!truth(resilient, &r.resilient)) {
        return false;
    }
    r.want_info = true;
    if (info != nullptr && !truth(info, &r.want_info)) {
        return false;
    }
    return parse_skipres(skipres, &r.skip_data, &r.skip_recon);
}

/* The shape of the decoded array: samples first when to_planar. */
PyObject *decoded_shape(const decoder_header &h, bool to_planar) {
    if (h.samples == 1) {
        return Py_BuildValue("(II)", h.height, h.width);
    }
    if (to_planar) {
        return Py_BuildValue("(III)", h.samples, h.height, h.width);
    }
    return Py_BuildValue("(III)", h.height, h.width, h.samples);
}

/* The array to decode into: out as the caller gave it, or a new one. */
PyObject *decoded_array(PyObject *out_obj, PyObject *shape, const decoder_header &h) {
    vx::Ref dtype(PyUnicode_FromString(decoded_numpy_type(h).dtype));
    if (!dtype) {
        return nullptr;
    }
    vx::Ref result(vx::shared.create_array(out_obj, shape, dtype.get(), Py_None, 1));
    if (!result) {
        return nullptr;
    }
    if (!PyArray_Check(result.get())) {
        return PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                            Py_TYPE(result.get())->tp_name, "numpy.ndarray");
    }
    return result.release();
}

/* htj2k_decode and htj2k_info: the image, or with want_info the header
 * dictionary, of the codestream in `data`. */
PyObject *decode_codestream(PyObject *data, PyObject *out_obj, PyObject *planar, PyObject *skipres,
                            PyObject *resilient, PyObject *info, PyObject *numthreads) {
    /* Before the view, so that data=None, out=None says this too. */
    if (data == out_obj) {
        PyErr_SetString(PyExc_ValueError, "cannot transform in-place");
        return nullptr;
    }
    vx::View src;
    if (!vx::readable_input(data, out_obj, src)) {
        return nullptr;
    }
    decode_request r;
    if (!parse_decode_options(planar, resilient, info, skipres, r) ||
        !parse_numthreads(numthreads, &r.numthreads)) {
        return nullptr;
    }

    decoder_session session;
    decoder_header h;
    vx::Failure failure;
    bool ok;
    {
        vx::NoGil nogil;
        ok = open_decoder(session, src.data(), static_cast<size_t>(src.size()), r, h, failure);
    }
    if (!ok) {
        return raise_failure(failure);
    }
    if (h.mismatch) {
        return PyErr_Format(PyExc_ValueError,
                            "bit_depth=%u != %u, is_signed=%s != %s, or downsampling=(%u, %u) "
                            "!= (1, 1) for component %u",
                            h.bit_depth, h.bad_bit_depth, h.is_signed ? "True" : "False",
                            h.bad_signed ? "True" : "False", h.bad_dy, h.bad_dx, h.bad_component);
    }
    const bool to_planar = r.planar == -1 ? (h.is_rgb ? false : h.is_planar) : r.planar == 1;
    vx::Ref shape(decoded_shape(h, to_planar));
    if (!shape) {
        return nullptr;
    }
    if (h.bit_depth < 1 || h.bit_depth > 32) {
        return PyErr_Format(PyExc_ValueError, "bit_depth=%u not supported", h.bit_depth);
    }
    if (r.want_info) {
        PyObject *info = header_dictionary(session, h, to_planar, shape.get());
        if (info != nullptr) {
            keep_codestream(session, 0);
        }
        return info;
    }

    vx::Ref result(decoded_array(out_obj, shape.get(), h));
    if (!result) {
        return nullptr;
    }
    uint8_t *dst =
        static_cast<uint8_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(result.get())));
    const size_t dst_size =
        static_cast<size_t>(PyArray_NBYTES(reinterpret_cast<PyArrayObject *>(result.get())));
    {
        vx::NoGil nogil;
        // A new array is written whole. Several threads fault in the pages
        // of their own tiles at once, which one call here would do alone.
        if (out_obj == Py_None && r.numthreads <= 1)
            vx_prefault_decoded(dst, dst_size, static_cast<size_t>(src.size()));
        const window all = dense_window(h.height, h.width, h.samples, to_planar);
        ok = session.by_tiles && decode_tiles(src.data(), session, r, h, dst, all);
        if (!ok) {
            ok = decode_image(session, dst, all, h, failure);
        }
    }
    if (!ok) {
        return raise_failure(failure);
    }
    keep_codestream(session, dst_size);
    return result.release();
}

PyObject *htj2k_decode(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"",           "planar", "skipres", "resilient",
                                   "numthreads", "out",    "_info",   nullptr};
    PyObject *data, *planar = Py_None, *skipres = Py_None, *resilient = Py_False;
    PyObject *numthreads = Py_None, *out_obj = Py_None, *info = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOO:htj2k_decode",
                                     const_cast<char **>(kwlist), &data, &planar, &skipres,
                                     &resilient, &numthreads, &out_obj, &info)) {
        return nullptr;
    }
    return decode_codestream(data, out_obj, planar, skipres, resilient, info, numthreads);
}

PyObject *htj2k_info(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"", "planar", "skipres", "resilient", nullptr};
    PyObject *data, *planar = Py_None, *skipres = Py_None, *resilient = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:htj2k_info", const_cast<char **>(kwlist),
                                     &data, &planar, &skipres, &resilient)) {
        return nullptr;
    }
    return decode_codestream(data, Py_None, planar, skipres, resilient, nullptr, Py_None);
}

/* ------------------------------------------------------------------------ */
/* Module                                                                   */
/* ------------------------------------------------------------------------ */

const char module_doc[] = "HTJ2K (High-Throughput JPEG 2000) codec for the vexlora package.";

PyMethodDef htj2k_functions[] = {
    {"htj2k_init", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(htj2k_init)),
     METH_VARARGS | METH_KEYWORDS, htj2k_init_doc},
    {"htj2k_version", htj2k_version, METH_NOARGS, htj2k_version_doc},
    {"htj2k_check", htj2k_check, METH_O, htj2k_check_doc},
    {"htj2k_encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(htj2k_encode)),
     METH_VARARGS | METH_KEYWORDS, htj2k_encode_doc},
    {"htj2k_decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(htj2k_decode)),
     METH_VARARGS | METH_KEYWORDS, htj2k_decode_doc},
    {"htj2k_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(htj2k_info)),
     METH_VARARGS | METH_KEYWORDS, htj2k_info_doc},
    {nullptr, nullptr, 0, nullptr},
};

bool module_body(PyObject *module) {
    /* The library prints its diagnostics to stdout and stderr unless told
     * not to; the module reports through exceptions instead. */
    ojph::set_message_level(ojph::OJPH_MSG_NO_MSG);

    vx::Ref constants(vx::new_constants_class(module, "HTJ2K", "HTJ2K codec constants."));
    if (!constants ||
        !vx::add_nested_enum(module, constants.get(), "TILEPART", "IntFlag",
                             "HTJ2K tile parts divisions.",
                             {{"RESOLUTIONS", 1}, {"COMPONENTS", 2}}) ||
        PyModule_AddObjectRef(module, "HTJ2K", constants.get()) < 0) {
        return false;
    }
    Htj2kError = vx::new_exception_class(module, "Htj2kError", "HTJ2K codec exceptions.", nullptr);
    if (Htj2kError == nullptr || PyModule_AddObjectRef(module, "Htj2kError", Htj2kError) < 0) {
        return false;
    }
    return vx::add_functions(module, htj2k_functions);
}

const vx::ModuleInfo module_info = {"_wavelet", module_doc, module_body};

}  // namespace

VX_MODULE(_wavelet, module_info)
