/* vexlora._wavelet: HTJ2K (High-Throughput JPEG 2000) through OpenJPH.
 *
 * OpenJPH does all codestream work. This module maps NumPy array layouts to
 * codestream parameters, moves image lines between arrays and the library's
 * line buffers, and turns the library's C++ exceptions into Python ones.
 *
 * Every library call runs inside a section that catches C++ exceptions into
 * a `library_failure` record while the interpreter lock is released; the
 * record becomes a Python exception once the lock is held again. The
 * codestream and memory file of a call are owned by a `session` object whose
 * destructor frees them, so every path (success, Python error, library
 * exception) releases them.
 */
#include "_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <openjph/ojph_arch.h>
#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_message.h>
#include <openjph/ojph_params.h>
#include <openjph/ojph_version.h>

#include "_wavelet_doc.h"
#include "j2k/codestream.h"

namespace {

using ojph::si32;
using ojph::ui32;
using ojph::ui8;

#define WAVELET_OPENJPH_VERSION                                                  \
    (OPENJPH_VERSION_MAJOR * 10000 + OPENJPH_VERSION_MINOR * 100 + OPENJPH_VERSION_PATCH)

/* ------------------------------------------------------------------------ */
/* Library failures                                                         */
/* ------------------------------------------------------------------------ */

/* What went wrong while the interpreter lock was released. The Python
 * exception is made from it only after the lock is taken back. */
enum class failure_kind {
    none,
    memory,      /* std::bad_alloc */
    type,        /* std::bad_cast, std::bad_typeid */
    value,       /* std::domain_error, std::invalid_argument */
    io,          /* std::ios_base::failure */
    index,       /* std::out_of_range */
    overflow,    /* std::overflow_error */
    arithmetic,  /* std::range_error, std::underflow_error */
    runtime,     /* any other std::exception: how OpenJPH reports errors */
    codec,       /* our own finding about the library's behaviour */
};

struct library_failure {
    failure_kind kind = failure_kind::none;
    std::string message;

    bool failed() const { return kind != failure_kind::none; }

    /* Never throws: a message that cannot be stored is dropped. */
    void set(failure_kind k, const char *text) noexcept
    {
        kind = k;
        try {
            message = text;
        }
        catch (...) {
            message.clear();
        }
    }
};

/* Records the exception being handled. Call only from a catch block. The
 * order matters: derived classes are tested before their bases (ios_base's
 * failure derives from system_error, a runtime_error). */
void record_current_exception(library_failure &f) noexcept
{
    try {
        throw;
    }
    catch (const std::bad_alloc &e) {
        f.set(failure_kind::memory, e.what());
    }
    catch (const std::bad_cast &e) {
        f.set(failure_kind::type, e.what());
    }
    catch (const std::bad_typeid &e) {
        f.set(failure_kind::type, e.what());
    }
    catch (const std::domain_error &e) {
        f.set(failure_kind::value, e.what());
    }
    catch (const std::invalid_argument &e) {
        f.set(failure_kind::value, e.what());
    }
    catch (const std::ios_base::failure &e) {
        f.set(failure_kind::io, e.what());
    }
    catch (const std::out_of_range &e) {
        f.set(failure_kind::index, e.what());
    }
    catch (const std::overflow_error &e) {
        f.set(failure_kind::overflow, e.what());
    }
    catch (const std::range_error &e) {
        f.set(failure_kind::arithmetic, e.what());
    }
    catch (const std::underflow_error &e) {
        f.set(failure_kind::arithmetic, e.what());
    }
    catch (const std::exception &e) {
        f.set(failure_kind::runtime, e.what());
    }
    catch (...) {
        f.set(failure_kind::runtime, "Unknown exception");
    }
}

PyObject *Htj2kError = nullptr; /* set once at import */

/* Sets the Python exception for a recorded failure. A library RuntimeError
 * reaches the caller as Htj2kError with the same text, chained to it. */
void raise_failure(const library_failure &f)
{
    const char *text = f.message.c_str();
    switch (f.kind) {
    case failure_kind::none:
        break;
    case failure_kind::memory:
        PyErr_SetString(PyExc_MemoryError, text);
        break;
    case failure_kind::type:
        PyErr_SetString(PyExc_TypeError, text);
        break;
    case failure_kind::value:
        PyErr_SetString(PyExc_ValueError, text);
        break;
    case failure_kind::io:
        PyErr_SetString(PyExc_OSError, text);
        break;
    case failure_kind::index:
        PyErr_SetString(PyExc_IndexError, text);
        break;
    case failure_kind::overflow:
        PyErr_SetString(PyExc_OverflowError, text);
        break;
    case failure_kind::arithmetic:
        PyErr_SetString(PyExc_ArithmeticError, text);
        break;
    case failure_kind::runtime:
        PyErr_SetString(PyExc_RuntimeError, text);
        break;
    case failure_kind::codec:
        PyErr_SetString(Htj2kError, text);
        break;
    }
}

/* Applied to whatever exception leaves a codec section: a RuntimeError that
 * is not already an Htj2kError becomes one, with the original as cause. */
void convert_runtime_error()
{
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

/* ------------------------------------------------------------------------ */
/* Sample conversion                                                        */
/* ------------------------------------------------------------------------ */

/* Integers are sign- or zero-extended by the conversion itself; float32
 * samples travel as their bit patterns (the codestream marks them with a
 * type 3 nonlinear transform). */
template <typename T>
inline si32 sample_to_line(T v)
{
    return static_cast<si32>(v);
}

template <>
inline si32 sample_to_line<uint32_t>(uint32_t v)
{
    si32 r;
    std::memcpy(&r, &v, sizeof r);
    return r;
}

template <>
inline si32 sample_to_line<float>(float v)
{
    si32 r;
    std::memcpy(&r, &v, sizeof r);
    return r;
}

/* The inverse keeps the low bits of a decoded sample, which the caller has
 * clamped to the range of the component's bit depth. */
template <typename T>
inline T line_to_sample(si32 v)
{
    using U = typename std::make_unsigned<T>::type;
    U bits = static_cast<U>(static_cast<uint32_t>(v));
    T r;
    std::memcpy(&r, &bits, sizeof r);
    return r;
}

template <>
inline float line_to_sample<float>(si32 v)
{
    float r;
    std::memcpy(&r, &v, sizeof r);
    return r;
}

/* The values a sample of `bits` bits may hold in a line's 32-bit integers;
 * 32 bits (and float32 bit patterns) take them all. */
struct sample_range {
    si32 lo;
    si32 hi;
};

sample_range bit_depth_range(ui32 bits, bool is_signed)
{
    if (bits >= 32 || bits == 0) {
        return {INT32_MIN, INT32_MAX};
    }
    if (is_signed) {
        const int64_t half = int64_t(1) << (bits - 1);
        return {static_cast<si32>(-half), static_cast<si32>(half - 1)};
    }
    return {0, static_cast<si32>((int64_t(1) << bits) - 1)};
}

/* Whether all of a line's samples lie in `range`. Written without early exit
 * so that the compiler can vectorise it. */
inline bool line_in_range(const si32 *v, size_t n, const sample_range &range)
{
    si32 lo = range.lo, hi = range.hi;
    for (size_t x = 0; x < n; x++) {
        lo = std::min(lo, v[x]);
        hi = std::max(hi, v[x]);
    }
    return lo == range.lo && hi == range.hi;
}

constexpr ui32 integer_line_flags = ojph::line_buf::LFT_32BIT | ojph::line_buf::LFT_INTEGER;

inline bool is_integer_line(const ojph::line_buf *line)
{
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
    bool is_rgb = false;
    bool tlm_needed = false;
    bool at_resolutions = false;
    bool at_components = false;
    bool set_decompositions = false;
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
ui32 limit_decompositions(const encoder_settings &s)
{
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

/* OpenJPH 0.32 declares param_qcd::set_qfactor(float); newer releases may
 * declare another argument type, to which the value is converted. */
#if WAVELET_OPENJPH_VERSION < 3300
void set_quality_factor(ojph::param_qcd qcd, float qfactor)
{
    qcd.set_qfactor(qfactor);
}
#else
template <typename A>
A qfactor_argument(void (ojph::param_qcd::*)(A));

void set_quality_factor(ojph::param_qcd qcd, float qfactor)
{
    using argument = decltype(qfactor_argument(&ojph::param_qcd::set_qfactor));
    qcd.set_qfactor(static_cast<argument>(qfactor));
}
#endif

/* Sets every codestream parameter, in the order the library expects them
 * (all before write_headers). Throws what the library throws. */
void configure_encoder(ojph::codestream &cs, const encoder_settings &s)
{
    cs.set_planar(s.is_planar);
    cs.set_tilepart_divisions(s.at_resolutions, s.at_components);
    cs.request_tlm_marker(s.tlm_needed);
    if (s.profile != nullptr) {
        cs.set_profile(s.profile);
    }

    ojph::param_siz siz = cs.access_siz();
    siz.set_image_extent(ojph::point(s.width, s.height));
    if (s.tile_w != 0 && s.tile_h != 0) {
        siz.set_tile_size(ojph::size(s.tile_w, s.tile_h));
    }
    siz.set_num_components(s.samples);
    for (ui32 c = 0; c < s.samples; c++) {
        siz.set_component(c, ojph::point(1, 1), s.bitspersample, s.is_signed);
    }

    ojph::param_cod cod = cs.access_cod();
    cod.set_reversible(s.is_reversible);
    if (s.set_decompositions) {
        cod.set_num_decomposition(limit_decompositions(s));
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
        }
        else if (s.qstep > 0.0f) {
            cs.access_qcd().set_irrev_quant(s.qstep);
        }
    }
    if (s.is_float) {
        cs.access_nlt().set_nonlinear_transform(
            ojph::param_nlt::ALL_COMPS, ojph::param_nlt::OJPH_NLT_BINARY_COMPLEMENT_NLT);
    }
}

/* A sample outside the range of the bit depth makes the library's block
 * coder abort the process (lossy) or code garbage (lossless). */
void set_range_failure(library_failure &f, const sample_range &range, ui32 bits) noexcept
{
    char text[96];
    std::snprintf(text, sizeof text, "samples not in [%d, %d] for bitspersample=%u",
                  static_cast<int>(range.lo), static_cast<int>(range.hi),
                  static_cast<unsigned>(bits));
    f.set(failure_kind::value, text);
}

/* Feeds the image to the library line by line. The library asks for lines
 * component by component when the codestream is planar (as set_planar
 * configured it) and row by row otherwise. Each line is checked against the
 * range of `bits` before the library sees it, unless the type holds no
 * other values. Returns false with `f` set when a line cannot be handed
 * over. */
template <typename T>
bool _copy_to_codestream(const T *src, ojph::codestream &cs, ui32 height, ui32 width,
                        ui32 samples, bool is_planar, ui32 bits, library_failure &f)
{
    const bool check = bits < 8 * sizeof(T);
    const sample_range range = bit_depth_range(bits, std::is_signed<T>::value);
    ui32 component = 0;
    ojph::line_buf *line = cs.exchange(nullptr, component);
    if (!is_integer_line(line)) {
        f.set(failure_kind::codec, "unexpected line buffer");
        return false;
    }
    if (is_planar || samples == 1) {
        for (ui32 c = 0; c < samples; c++) {
            for (ui32 y = 0; y < height; y++) {
                if (line == nullptr) {
                    f.set(failure_kind::codec, "unexpected line buffer");
                    return false;
                }
                const size_t n = std::min(line->size, static_cast<size_t>(width));
                si32 *dst = line->i32;
                for (size_t x = 0; x < n; x++) {
                    dst[x] = sample_to_line<T>(src[x]);
                }
                if (check && !line_in_range(dst, n, range)) {
                    set_range_failure(f, range, bits);
                    return false;
                }
                line = cs.exchange(line, component);
                src += width;
            }
        }
    }
    else {
        for (ui32 y = 0; y < height; y++) {
            for (ui32 k = 0; k < samples; k++) {
                if (line == nullptr) {
                    f.set(failure_kind::codec, "unexpected line buffer");
                    return false;
                }
                const size_t n = std::min(line->size, static_cast<size_t>(width));
                si32 *dst = line->i32;
                const T *s = src + k;
                for (size_t x = 0; x < n; x++) {
                    dst[x] = sample_to_line<T>(s[x * samples]);
                }
                if (check && !line_in_range(dst, n, range)) {
                    set_range_failure(f, range, bits);
                    return false;
                }
                line = cs.exchange(line, component);
            }
            src += static_cast<size_t>(width) * samples;
        }
    }
    return true;
}

bool exchange_lines(const void *src, ojph::codestream &cs, const encoder_settings &s,
                    library_failure &f)
{
    const ui32 h = s.height, w = s.width, n = s.samples;
    const bool p = s.is_planar;
    const ui32 b = s.bitspersample;
    switch (s.itemsize) {
    case 1:
        return s.is_signed
                   ? _copy_to_codestream(static_cast<const int8_t *>(src), cs, h, w, n, p, b, f)
                   : _copy_to_codestream(static_cast<const uint8_t *>(src), cs, h, w, n, p, b, f);
    case 2:
        return s.is_signed
                   ? _copy_to_codestream(static_cast<const int16_t *>(src), cs, h, w, n, p, b, f)
                   : _copy_to_codestream(static_cast<const uint16_t *>(src), cs, h, w, n, p, b, f);
    default:
        if (s.is_float) {
            return _copy_to_codestream(static_cast<const float *>(src), cs, h, w, n, p, b, f);
        }
        return s.is_signed
                   ? _copy_to_codestream(static_cast<const int32_t *>(src), cs, h, w, n, p, b, f)
                   : _copy_to_codestream(static_cast<const uint32_t *>(src), cs, h, w, n, p, b, f);
    }
}

/* The library objects of one encoding call. The codestream is declared
 * after the file so that it is destroyed first. */
struct encoder_session {
    std::unique_ptr<ojph::mem_outfile> file;
    std::unique_ptr<ojph::codestream> codestream;
};

/* Codes the whole image into session.file; runs without the interpreter
 * lock. Returns false with `f` set on failure. */
bool encode_image(encoder_session &session, const void *src, const encoder_settings &s,
                  library_failure &f) noexcept
{
    try {
        session.file.reset(new ojph::mem_outfile());
        session.file->open(0x10000, false);
        session.codestream.reset(new ojph::codestream());
        ojph::codestream &cs = *session.codestream;
        configure_encoder(cs, s);
        cs.write_headers(session.file.get(), nullptr, 0);
        if (!exchange_lines(src, cs, s, f)) {
            return false;
        }
        cs.flush();
        cs.close();
        return true;
    }
    catch (...) {
        record_current_exception(f);
        return false;
    }
}

/* ------------------------------------------------------------------------ */
/* Decoder core                                                             */
/* ------------------------------------------------------------------------ */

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
    std::unique_ptr<ojph::mem_infile> file;
    std::unique_ptr<ojph::codestream> codestream;
};

/* The NLT marker the encoder writes for float32 data: type 3 on 32-bit
 * signed samples. */
bool has_float_transform(ojph::codestream &cs, const decoder_header &h)
{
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
void check_components(ojph::param_siz siz, decoder_header &h)
{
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
bool open_decoder(decoder_session &session, const void *data, size_t size, int planar,
                  bool resilient, ui32 skip_data, ui32 skip_recon, decoder_header &h,
                  library_failure &f, bool headers_only = false) noexcept
{
    /* Our own walk of the codestream first: OpenJPH aborts the process on
     * some malformed data and sets up every tile before reading any. */
    vexlora::j2k::check_options check;
    check.resilient = resilient;
    check.skip_data = skip_data;
    check.headers_only = headers_only;
    vexlora::j2k::codestream_info layout;
    const vexlora::j2k::check_result verdict = vexlora::j2k::check_codestream(
        static_cast<const ui8 *>(data), size, check, layout);
    if (verdict.outcome == vexlora::j2k::verdict::refused) {
        f.set(failure_kind::runtime, verdict.message.c_str());
        return false;
    }
    const bool malformed = verdict.outcome == vexlora::j2k::verdict::malformed;
    if (verdict.outcome == vexlora::j2k::verdict::ok) {
        size = layout.safe_length;
    }
    try {
        session.file.reset(new ojph::mem_infile());
        session.file->open(static_cast<const ui8 *>(data), size);
        session.codestream.reset(new ojph::codestream());
        ojph::codestream &cs = *session.codestream;
        if (resilient) {
            cs.enable_resilience();
        }
        cs.read_headers(session.file.get());
        cs.restrict_input_resolution(skip_data, skip_recon);
        if (malformed) {
            /* OpenJPH's reader accepted what ours did not: go no further. */
            f.set(failure_kind::runtime, verdict.message.c_str());
            return false;
        }
        h.is_rgb = cs.access_cod().is_using_color_transform();
        /* The colour transform needs the components row by row; the library
         * decides the line order then. */
        if (!h.is_rgb && planar != -1) {
            cs.set_planar(planar == 1);
        }
        if (!headers_only) {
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
    }
    catch (...) {
        record_current_exception(f);
        return false;
    }
}

/* The values a decoded sample may take. Lossy decoding (and reconstruction
 * from skipped resolutions) can overshoot the range of the bit depth, by a
 * little; clamping keeps such samples at the nearest end instead of letting
 * them wrap around to the other when the low bits are stored. 32-bit samples
 * (and float32 bit patterns) fill the line's integers and pass unchanged. */
sample_range decoded_range(const decoder_header &h)
{
    return bit_depth_range(h.bit_depth, h.is_signed);
}

/* Moves decoded lines into the array, which is one dense C-order block of
 * (height, width), (samples, height, width) when to_planar, or (height,
 * width, samples). The pull order follows the library's line order. */
template <typename T>
bool _copy_from_codestream(T *dst, ojph::codestream &cs, ui32 height, ui32 width, ui32 samples,
                          bool is_planar, bool to_planar, const sample_range &range,
                          library_failure &f)
{
    const si32 lo = range.lo, hi = range.hi;
    auto convert = [lo, hi](si32 v) { return line_to_sample<T>(std::min(std::max(v, lo), hi)); };
    const size_t w = width;
    const size_t plane = static_cast<size_t>(height) * w;
    ui32 k = 0;
    auto next_line = [&]() -> ojph::line_buf * {
        ojph::line_buf *line = cs.pull(k);
        if (!is_integer_line(line) || k >= samples) {
            f.set(failure_kind::codec, "unexpected line buffer");
            return nullptr;
        }
        return line;
    };

    if (samples == 1 || (is_planar && to_planar)) {
        /* lines arrive in the array's own order */
        T *row = dst;
        for (ui32 c = 0; c < samples; c++) {
            for (ui32 y = 0; y < height; y++) {
                ojph::line_buf *line = next_line();
                if (line == nullptr) {
                    return false;
                }
                const size_t n = std::min(line->size, w);
                const si32 *s = line->i32;
                for (size_t x = 0; x < n; x++) {
                    row[x] = convert(s[x]);
                }
                row += w;
            }
        }
    }
    else if (is_planar) {
        /* planes from the library into interleaved samples */
        for (ui32 c = 0; c < samples; c++) {
            for (ui32 y = 0; y < height; y++) {
                ojph::line_buf *line = next_line();
                if (line == nullptr) {
                    return false;
                }
                const size_t n = std::min(line->size, w);
                const si32 *s = line->i32;
                T *d = dst + y * w * samples + k;
                for (size_t x = 0; x < n; x++) {
                    d[x * samples] = convert(s[x]);
                }
            }
        }
    }
    else {
        for (ui32 y = 0; y < height; y++) {
            for (ui32 c = 0; c < samples; c++) {
                ojph::line_buf *line = next_line();
                if (line == nullptr) {
                    return false;
                }
                const size_t n = std::min(line->size, w);
                const si32 *s = line->i32;
                if (to_planar) {
                    T *d = dst + k * plane + y * w;
                    for (size_t x = 0; x < n; x++) {
                        d[x] = convert(s[x]);
                    }
                }
                else {
                    T *d = dst + y * w * samples + k;
                    for (size_t x = 0; x < n; x++) {
                        d[x * samples] = convert(s[x]);
                    }
                }
            }
        }
    }
    return true;
}

/* Decodes all lines into `dst` and closes the codestream; runs without the
 * interpreter lock. */
bool decode_image(decoder_session &session, void *dst, const decoder_header &h, bool to_planar,
                  library_failure &f) noexcept
{
    try {
        ojph::codestream &cs = *session.codestream;
        const ui32 y = h.height, x = h.width, n = h.samples;
        const bool p = h.is_planar;
        const sample_range r = decoded_range(h);
        bool ok;
        if (h.bit_depth <= 8) {
            ok = h.is_signed ? _copy_from_codestream(static_cast<int8_t *>(dst), cs, y, x, n, p,
                                                    to_planar, r, f)
                             : _copy_from_codestream(static_cast<uint8_t *>(dst), cs, y, x, n, p,
                                                    to_planar, r, f);
        }
        else if (h.bit_depth <= 16) {
            ok = h.is_signed ? _copy_from_codestream(static_cast<int16_t *>(dst), cs, y, x, n, p,
                                                    to_planar, r, f)
                             : _copy_from_codestream(static_cast<uint16_t *>(dst), cs, y, x, n, p,
                                                    to_planar, r, f);
        }
        else if (h.is_float) {
            ok = _copy_from_codestream(static_cast<float *>(dst), cs, y, x, n, p, to_planar, r, f);
        }
        else {
            ok = h.is_signed ? _copy_from_codestream(static_cast<int32_t *>(dst), cs, y, x, n, p,
                                                    to_planar, r, f)
                             : _copy_from_codestream(static_cast<uint32_t *>(dst), cs, y, x, n, p,
                                                    to_planar, r, f);
        }
        if (!ok) {
            return false;
        }
        cs.close();
        return true;
    }
    catch (...) {
        record_current_exception(f);
        return false;
    }
}

/* ------------------------------------------------------------------------ */
/* Argument helpers                                                         */
/* ------------------------------------------------------------------------ */

/* An integer (through the index protocol) as an unsigned 32-bit value. */
bool as_uint32(PyObject *obj, ui32 *value)
{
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
bool unpack_uint32_pair(PyObject *obj, ui32 *first, ui32 *second)
{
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
bool truth(PyObject *obj, bool *value)
{
    const int t = obj == nullptr ? 0 : PyObject_IsTrue(obj);
    if (t < 0) {
        return false;
    }
    *value = t != 0;
    return true;
}

/* obj.upper().encode(), kept alive in `holder` for the library call. */
bool upper_utf8(PyObject *obj, vx::Ref &holder)
{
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

PyObject *htj2k_init(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"verbose", nullptr};
    PyObject *verbose = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:htj2k_init",
                                     const_cast<char **>(kwlist), &verbose)) {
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

PyObject *htj2k_version(PyObject *, PyObject *)
{
    return PyUnicode_FromFormat("openjph %d.%d.%d", OPENJPH_VERSION_MAJOR,
                                OPENJPH_VERSION_MINOR, OPENJPH_VERSION_PATCH);
}

uint32_t read_be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

PyObject *htj2k_check(PyObject *, PyObject *data)
{
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "Argument 'data' must not be None");
        return nullptr;
    }
    vx::View view;
    if (!vx::readable_input(data, Py_None, view)) {
        return nullptr;
    }
    const uint8_t *p = view.data();
    const Py_ssize_t size = view.size();
    static const char jp2_signature[12] = {'\x00', '\x00', '\x00', '\x0c', 'j',    'P',
                                           ' ',    ' ',    '\r',   '\n',   '\x87', '\n'};
    static const char soc_siz[4] = {'\xff', '\x4f', '\xff', '\x51'};

    if (vx::_startswith(view, jp2_signature, 12)) {
        if (size < 24 || std::memcmp(p + 16, "ftyp", 4) != 0) {
            Py_RETURN_FALSE;
        }
        /* brand, minor version and compatibility list alike */
        const uint64_t box_end = 12 + uint64_t(read_be32(p + 12));
        const uint64_t end = std::min(box_end, uint64_t(size));
        for (uint64_t offset = 20; offset + 3 < end; offset += 4) {
            if (std::memcmp(p + offset, "jph ", 4) == 0) {
                Py_RETURN_TRUE;
            }
        }
        Py_RETURN_FALSE;
    }
    if (vx::_startswith(view, soc_siz, 4)) {
        if (size < 6) {
            Py_RETURN_NONE;
        }
        const Py_ssize_t lsiz = (Py_ssize_t(p[4]) << 8) | p[5];
        if (size < lsiz + 6) {
            Py_RETURN_NONE;
        }
        /* HTJ2K codestreams carry the CAP marker right after SIZ */
        if (p[4 + lsiz] == 0xFF) {
            if (p[5 + lsiz] == 0x50) {
                Py_RETURN_TRUE;
            }
            Py_RETURN_FALSE;
        }
        Py_RETURN_FALSE;
    }
    Py_RETURN_FALSE;
}

/* ------------------------------------------------------------------------ */
/* htj2k_encode                                                             */
/* ------------------------------------------------------------------------ */

/* The flag bits of a tilepart argument, checked against HTJ2K.TILEPART as
 * the module holds it at call time. */
bool parse_tilepart(PyObject *module, PyObject *tilepart, encoder_settings &s)
{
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
bool parse_level(PyObject *level, encoder_settings &s)
{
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
    }
    else {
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

PyObject *htj2k_encode(PyObject *module, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"",           "level",      "rgb",        "planar",
                                   "bitspersample", "tile",    "resolutions", "reversible",
                                   "tlm",        "tilepart",   "block_size", "prog_order",
                                   "profile",    "out",        nullptr};
    PyObject *data, *level = Py_None, *rgb = Py_None, *planar = Py_None;
    PyObject *bitspersample = Py_None, *tile = Py_None, *resolutions = Py_None;
    PyObject *reversible = Py_None, *tlm = Py_None, *tilepart = Py_None;
    PyObject *block_size = Py_None, *prog_order = Py_None, *profile = Py_None;
    PyObject *out_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOOOOOOOOO:htj2k_encode",
                                     const_cast<char **>(kwlist), &data, &level, &rgb, &planar,
                                     &bitspersample, &tile, &resolutions, &reversible, &tlm,
                                     &tilepart, &block_size, &prog_order, &profile, &out_obj)) {
        return nullptr;
    }

    vx::Ref array(vx::shared.array_input(data, out_obj));
    if (!array) {
        return nullptr;
    }
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(array.get());
    const Py_ssize_t nbytes = PyArray_NBYTES(arr);
    encoder_settings s;
    s.itemsize = static_cast<int>(PyArray_ITEMSIZE(arr));
    const char kind = PyArray_DESCR(arr)->kind;
    s.is_signed = kind == 'i';
    s.is_float = kind == 'f';
    if (!truth(reversible, &s.is_reversible) || !truth(tlm, &s.tlm_needed)) {
        return nullptr;
    }

    vx_layout layout;
    const uint64_t mask = vx::shared.VX_SINT | vx::shared.VX_UINT | vx::shared.VX_FLOAT |
                          vx::shared.VX_SZ1 | vx::shared.VX_SZ2 | vx::shared.VX_SZ4 |
                          vx::shared.VX_GRAY | vx::shared.VX_RGB | vx::shared.VX_ALPHA |
                          vx::shared.VX_EXTRA | vx::shared.VX_PLANAR | vx::shared.VX_BPS;
    if (vx::shared.image_layout(mask, PyArray_NDIM(arr), PyArray_DIMS(arr),
                                reinterpret_cast<PyObject *>(PyArray_DESCR(arr)), Py_None,
                                bitspersample, planar, Py_None, Py_None, Py_None, &layout) < 0) {
        return nullptr;
    }
    /* The codestream counts rows, columns and components in 32 bits. */
    if (layout.height > 0xFFFFFFFF || layout.width > 0xFFFFFFFF) {
        return PyErr_Format(PyExc_ValueError, "image of height=%zd and width=%zd is too large",
                            layout.height, layout.width);
    }
    /* JPEG 2000 allows at most 16384 components; OpenJPH writes more into
     * an invalid codestream, and slowly. */
    if (layout.samples > 16384) {
        return PyErr_Format(PyExc_ValueError, "samples=%zd > 16384", layout.samples);
    }
    s.height = static_cast<ui32>(layout.height);
    s.width = static_cast<ui32>(layout.width);
    s.samples = static_cast<ui32>(layout.samples);
    s.bitspersample = static_cast<ui32>(layout.bitspersample);
    s.is_planar = layout.planar != 0;

    if (s.is_float) {
        if (s.itemsize != 4) {
            PyErr_SetString(PyExc_ValueError, "only float32 is supported");
            return nullptr;
        }
        s.is_signed = true;
        if (s.bitspersample != 32) {
            PyErr_SetString(PyExc_ValueError, "float32 requires bitspersample=32");
            return nullptr;
        }
    }
    if (resolutions != Py_None) {
        long value = 0;
        if (!vx::default_long(resolutions, 6, 1, 33, &value)) {
            return nullptr;
        }
        s.set_decompositions = true;
        s.decompositions = static_cast<ui32>(value - 1);
    }
    if (tile == Py_None) {
        if (nbytes >= 4294967296LL) {
            PyErr_SetString(PyExc_ValueError, "single tile size must not exceed 4 GB");
            return nullptr;
        }
    }
    else {
        if (!unpack_uint32_pair(tile, &s.tile_w, &s.tile_h)) {
            return nullptr;
        }
        if (s.tile_w == 0 || s.tile_h == 0) {
            return PyErr_Format(PyExc_ValueError, "invalid tile=%R", tile);
        }
    }
    if (tilepart != Py_None && !parse_tilepart(module, tilepart, s)) {
        return nullptr;
    }
    if (!parse_level(level, s)) {
        return nullptr;
    }
    if (reversible == Py_None) {
        s.is_reversible = s.qfactor == 0.0f && s.qstep == 0.0f;
    }
    if (s.is_float && s.qstep <= 0.0f && !s.is_reversible) {
        s.qstep = 6.103515625e-05f; /* 2**-14 */
    }
    if (s.samples >= 2 && !s.is_planar && !s.is_float) {
        if (rgb == Py_None) {
            s.is_rgb = s.samples == 3 || s.samples == 4;
        }
        else {
            bool want_rgb = false;
            if (!truth(rgb, &want_rgb)) {
                return nullptr;
            }
            if (want_rgb) {
                s.is_rgb = true;
                if (s.samples <= 2) {
                    return PyErr_Format(PyExc_ValueError,
                                        "rgb requires at least 3 samples, got %u", s.samples);
                }
            }
        }
    }
    vx::Ref profile_str, prog_order_str;
    if (profile != Py_None) {
        if (!upper_utf8(profile, profile_str)) {
            return nullptr;
        }
        s.profile = PyBytes_AS_STRING(profile_str.get());
    }
    if (prog_order != Py_None) {
        if (!upper_utf8(prog_order, prog_order_str)) {
            return nullptr;
        }
        s.prog_order = PyBytes_AS_STRING(prog_order_str.get());
    }
    if (block_size != Py_None) {
        if (!unpack_uint32_pair(block_size, &s.block_w, &s.block_h)) {
            return nullptr;
        }
        if (s.block_w == 0 || s.block_h == 0) {
            return PyErr_Format(PyExc_ValueError, "invalid block_size=%R", block_size);
        }
    }

    encoder_session session;
    library_failure failure;
    bool ok;
    {
        vx::NoGil nogil;
        ok = encode_image(session, PyArray_DATA(arr), s, failure);
    }
    if (!ok) {
        raise_failure(failure);
        convert_runtime_error();
        return nullptr;
    }

    const size_t used = session.file->get_used_size();
    if (used > static_cast<size_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "codestream too large");
        return nullptr;
    }
    const Py_ssize_t out_len = static_cast<Py_ssize_t>(used);
    vx::Output out;
    if (!out.parse(out_obj)) {
        convert_runtime_error();
        return nullptr;
    }
    Py_ssize_t capacity = out_len;
    if (!out.object) {
        if (out.size >= 0 && out.size < out_len) {
            PyErr_SetString(PyExc_ValueError, "output too small");
            return nullptr;
        }
        if (!out.create(out_len, session.file->get_data())) {
            convert_runtime_error();
            return nullptr;
        }
    }
    else {
        vx::View view;
        uint8_t *dst = nullptr;
        if (!out.writable(view, &dst, &capacity)) {
            convert_runtime_error();
            return nullptr;
        }
        if (capacity < out_len) {
            PyErr_SetString(PyExc_ValueError, "output too small");
            return nullptr;
        }
        std::memcpy(dst, session.file->get_data(), used);
    }
    session.file->close();
    return out.finish(capacity, out_len);
}

/* ------------------------------------------------------------------------ */
/* htj2k_decode, htj2k_info                                                 */
/* ------------------------------------------------------------------------ */

/* skipres: None, one integer for both counts, or a pair. */
bool parse_skipres(PyObject *skipres, ui32 *skip_data, ui32 *skip_recon)
{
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

int decoded_type_number(const decoder_header &h)
{
    if (h.bit_depth <= 8) {
        return h.is_signed ? NPY_INT8 : NPY_UINT8;
    }
    if (h.bit_depth <= 16) {
        return h.is_signed ? NPY_INT16 : NPY_UINT16;
    }
    if (h.is_float) {
        return NPY_FLOAT32;
    }
    return h.is_signed ? NPY_INT32 : NPY_UINT32;
}

const char *decoded_dtype_string(const decoder_header &h)
{
    if (h.bit_depth <= 8) {
        return h.is_signed ? "i1" : "u1";
    }
    if (h.bit_depth <= 16) {
        return h.is_signed ? "i2" : "u2";
    }
    if (h.is_float) {
        return "f4";
    }
    return h.is_signed ? "i4" : "u4";
}

/* Adds `value` (a new reference, stolen) to the dictionary. */
bool set_item(PyObject *dict, const char *key, PyObject *value)
{
    vx::Ref v(value);
    return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

/* The part of the header dictionary that describes the codestream as
 * written, read from its parameter objects. */
PyObject *_wavelet_info(ojph::codestream &cs, const decoder_header &h, bool to_planar)
{
    ojph::size tile, block;
    ojph::point extent, offset;
    ui32 decompositions = 0;
    bool reversible = false;
    std::string order;
    library_failure failure;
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
    }
    catch (...) {
        record_current_exception(failure);
        raise_failure(failure);
        return nullptr;
    }
    const bool tiled = tile.w < extent.x - offset.x || tile.h < extent.y - offset.y;

    vx::Ref dict(PyDict_New());
    if (!dict ||
        !set_item(dict.get(), "rgb", PyBool_FromLong(h.is_rgb)) ||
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
                            PyObject *shape)
{
    vx::Ref dict(PyDict_New());
    if (!dict ||
        !set_item(dict.get(), "_codec", PyUnicode_FromString("htj2k")) ||
        !set_item(dict.get(), "shape", Py_NewRef(shape)) ||
        !set_item(dict.get(), "dtype",
                  reinterpret_cast<PyObject *>(PyArray_DescrFromType(decoded_type_number(h)))) ||
        !set_item(dict.get(), "bitspersample", PyLong_FromUnsignedLong(h.bit_depth))) {
        return nullptr;
    }
    vx::Ref info(_wavelet_info(*session.codestream, h, to_planar));
    if (!info || PyDict_Update(dict.get(), info.get()) < 0) {
        return nullptr;
    }
    return dict.release();
}

PyObject *htj2k_decode(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"", "planar", "skipres", "resilient", "out", "_info", nullptr};
    PyObject *data, *planar = Py_None, *skipres = Py_None, *resilient = Py_False;
    PyObject *out_obj = Py_None, *info_obj = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOO:htj2k_decode",
                                     const_cast<char **>(kwlist), &data, &planar, &skipres,
                                     &resilient, &out_obj, &info_obj)) {
        return nullptr;
    }
    /* Before the view, so that data=None, out=None says this too. */
    if (data == out_obj) {
        PyErr_SetString(PyExc_ValueError, "cannot transform in-place");
        return nullptr;
    }
    vx::View src;
    if (!vx::readable_input(data, out_obj, src)) {
        return nullptr;
    }
    int planar_ = -1;
    if (planar != Py_None) {
        const int t = PyObject_IsTrue(planar);
        if (t < 0) {
            return nullptr;
        }
        planar_ = t;
    }
    bool is_resilient = false, want_info = false;
    if (!truth(resilient, &is_resilient) || !truth(info_obj, &want_info)) {
        return nullptr;
    }
    ui32 skip_data = 0, skip_recon = 0;
    if (!parse_skipres(skipres, &skip_data, &skip_recon)) {
        return nullptr;
    }

    decoder_session session;
    decoder_header h;
    library_failure failure;
    bool ok;
    {
        vx::NoGil nogil;
        ok = open_decoder(session, src.data(), static_cast<size_t>(src.size()), planar_,
                          is_resilient, skip_data, skip_recon, h, failure, want_info);
    }
    if (!ok) {
        raise_failure(failure);
        convert_runtime_error();
        return nullptr;
    }
    if (h.mismatch) {
        return PyErr_Format(PyExc_ValueError,
                            "bit_depth=%u != %u, is_signed=%s != %s, or downsampling=(%u, %u) "
                            "!= (1, 1) for component %u",
                            h.bit_depth, h.bad_bit_depth, h.is_signed ? "True" : "False",
                            h.bad_signed ? "True" : "False", h.bad_dy, h.bad_dx,
                            h.bad_component);
    }

    bool to_planar = planar_ == -1 ? (h.is_rgb ? false : h.is_planar) : planar_ == 1;
    vx::Ref shape;
    if (h.samples == 1) {
        shape = vx::Ref(Py_BuildValue("(II)", h.height, h.width));
    }
    else if (to_planar) {
        shape = vx::Ref(Py_BuildValue("(III)", h.samples, h.height, h.width));
    }
    else {
        shape = vx::Ref(Py_BuildValue("(III)", h.height, h.width, h.samples));
    }
    if (!shape) {
        return nullptr;
    }
    if (h.bit_depth < 1 || h.bit_depth > 32) {
        return PyErr_Format(PyExc_ValueError, "bit_depth=%u not supported", h.bit_depth);
    }
    if (want_info) {
        return header_dictionary(session, h, to_planar, shape.get());
    }

    vx::Ref dtype(PyUnicode_FromString(decoded_dtype_string(h)));
    if (!dtype) {
        return nullptr;
    }
    vx::Ref result(vx::shared.create_array(out_obj, shape.get(), dtype.get(), Py_None, 1));
    if (!result) {
        return nullptr;
    }
    if (!PyArray_Check(result.get())) {
        return PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                            Py_TYPE(result.get())->tp_name, "numpy.ndarray");
    }
    void *dst = PyArray_DATA(reinterpret_cast<PyArrayObject *>(result.get()));
    {
        vx::NoGil nogil;
        ok = decode_image(session, dst, h, to_planar, failure);
    }
    if (!ok) {
        raise_failure(failure);
        convert_runtime_error();
        return nullptr;
    }
    return result.release();
}

PyObject *htj2k_info(PyObject *module, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"", "planar", "skipres", "resilient", nullptr};
    PyObject *data, *planar = Py_None, *skipres = Py_None, *resilient = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:htj2k_info",
                                     const_cast<char **>(kwlist), &data, &planar, &skipres,
                                     &resilient)) {
        return nullptr;
    }
    vx::Ref decode(PyObject_GetAttrString(module, "htj2k_decode"));
    if (!decode) {
        return nullptr;
    }
    vx::Ref call_args(PyTuple_Pack(1, data));
    vx::Ref call_kwargs(Py_BuildValue("{sOsOsOsO}", "planar", planar, "skipres", skipres,
                                      "resilient", resilient, "_info", Py_True));
    if (!call_args || !call_kwargs) {
        return nullptr;
    }
    return PyObject_Call(decode.get(), call_args.get(), call_kwargs.get());
}

/* ------------------------------------------------------------------------ */
/* Module                                                                   */
/* ------------------------------------------------------------------------ */

const char module_doc[] = "HTJ2K (High-Throughput JPEG 2000) codec for the vexlora package.";

PyMethodDef htj2k_functions[] = {
    {"htj2k_init", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(htj2k_init)),
     METH_VARARGS | METH_KEYWORDS,
     htj2k_init_doc},
    {"htj2k_version", htj2k_version, METH_NOARGS,
     htj2k_version_doc},
    {"htj2k_check", htj2k_check, METH_O,
     htj2k_check_doc},
    {"htj2k_encode",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(htj2k_encode)),
     METH_VARARGS | METH_KEYWORDS, htj2k_encode_doc},
    {"htj2k_decode",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(htj2k_decode)),
     METH_VARARGS | METH_KEYWORDS, htj2k_decode_doc},
    {"htj2k_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(htj2k_info)),
     METH_VARARGS | METH_KEYWORDS, htj2k_info_doc},
    {nullptr, nullptr, 0, nullptr},
};

bool module_body(PyObject *module)
{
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
    Htj2kError = vx::new_exception_class(module, "Htj2kError", "HTJ2K codec exceptions.",
                                         nullptr);
    if (Htj2kError == nullptr || PyModule_AddObjectRef(module, "Htj2kError", Htj2kError) < 0) {
        return false;
    }
    return vx::add_functions(module, htj2k_functions);
}

const vx::ModuleInfo module_info = {"_wavelet", module_doc, module_body};

} // namespace

VX_MODULE(_wavelet, module_info)
