/* vexlora._wavelet: HTJ2K (High-Throughput JPEG 2000) through OpenJPH.
 *
 * The binding of j2k's encoder and decoder (j2k/htj2k.h), which do all
 * work with OpenJPH and report their failures, OpenJPH's exceptions
 * included, in a `vx::Failure`. This module parses the arguments, creates
 * the outputs through vexlora._shared, releases the interpreter lock
 * around the calls into j2k, and raises the recorded failure once the
 * lock is held again. j2k's objects free OpenJPH's on every path, from
 * their destructors, which run with the lock held.
 */
#include "_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "_wavelet_doc.h"
#include "j2k/format.h"
#include "j2k/htj2k.h"

namespace {

/* ------------------------------------------------------------------------ */
/* Library failures                                                         */
/* ------------------------------------------------------------------------ */

/* OpenJPH reports every error by throwing std::runtime_error (and memory
 * shortage by std::bad_alloc); j2k records either in a vx::Failure, with a
 * copy of the library's text, and its own findings as Htj2kError messages
 * or ValueErrors. vx::raise_status, the frame's one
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
/* The codec                                                                */
/* ------------------------------------------------------------------------ */

/* The encoder and decoder over OpenJPH are j2k's (j2k/htj2k.h); this
 * module parses the arguments for them, runs them with the interpreter lock
 * released, and makes the Python objects of their results. */
using vexlora::j2k::codestream_description;
using vexlora::j2k::decode_request;
using vexlora::j2k::decoder_header;
using vexlora::j2k::dense_window;
using vexlora::j2k::encoder_settings;
using vexlora::j2k::window;
using ui32 = uint32_t;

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
    vexlora::j2k::set_message_level(static_cast<int>(level));
    Py_RETURN_NONE;
}

PyObject *htj2k_version(PyObject *, PyObject *) {
    const vexlora::j2k::library_version v = vexlora::j2k::openjph_version();
    return PyUnicode_FromFormat("openjph %d.%d.%d", v.major, v.minor, v.patch);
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
                 PyObject *tlm, PyObject *out, vx::Ref &array, Py_ssize_t &nbytes,
                 encoder_settings &s) {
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
    nbytes = PyArray_NBYTES(arr);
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
bool parse_tile(PyObject *tile, Py_ssize_t nbytes, encoder_settings &s) {
    if (tile == Py_None) {
        if (nbytes >= 4294967296LL) {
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
    Py_ssize_t nbytes = 0;
    vx::Failure failure;
    if (!parse_image(data, bitspersample, planar, reversible, tlm, out_obj, array, nbytes, s) ||
        !parse_resolutions(resolutions, s) || !parse_tile(tile, nbytes, s) ||
        (tilepart != Py_None && !parse_tilepart(module, tilepart, s)) ||
        !parse_quantisation(level, reversible, s) || !parse_rgb(rgb, s) ||
        !parse_names(profile, prog_order, profile_str, prog_order_str, s) ||
        !parse_block_size(block_size, s)) {
        return nullptr;
    }
    if (!vexlora::j2k::plan_encoding(s, failure)) {
        return raise_failure(failure);
    }
    if (!parse_numthreads(numthreads, &s.numthreads)) {
        return nullptr;
    }

    const void *src = PyArray_DATA(reinterpret_cast<PyArrayObject *>(array.get()));
    vexlora::j2k::encoded codestream;
    bool ok;
    {
        vx::NoGil nogil;
        ok = vexlora::j2k::encode(src, s, codestream, failure);
    }
    if (!ok) {
        return raise_failure(failure);
    }
    return return_codestream(out_obj, codestream.data(), codestream.size());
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
    return numpy_types[static_cast<int>(vexlora::j2k::decoded_sample_type(h))];
}

/* Adds `value` (a new reference, stolen) to the dictionary. */
bool set_item(PyObject *dict, const char *key, PyObject *value) {
    vx::Ref v(value);
    return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

/* The part of the header dictionary that describes the codestream as
 * written, read from its parameter objects. */
PyObject *_wavelet_info(vexlora::j2k::decoder &decoder, const decoder_header &h, bool to_planar) {
    codestream_description d;
    vx::Failure failure;
    if (!decoder.describe(d, failure)) {
        return raise_failure(failure);
    }
    vx::Ref dict(PyDict_New());
    if (!dict || !set_item(dict.get(), "rgb", PyBool_FromLong(h.is_rgb)) ||
        !set_item(dict.get(), "planar",
                  h.samples < 2 ? Py_NewRef(Py_None) : PyBool_FromLong(to_planar)) ||
        !set_item(dict.get(), "tile",
                  d.tiled ? Py_BuildValue("(II)", d.tile_w, d.tile_h) : Py_NewRef(Py_None)) ||
        !set_item(dict.get(), "resolutions",
                  PyLong_FromUnsignedLongLong(uint64_t(d.decompositions) + 1)) ||
        !set_item(dict.get(), "reversible", PyBool_FromLong(d.reversible)) ||
        !set_item(dict.get(), "block_size", Py_BuildValue("(II)", d.block_w, d.block_h)) ||
        !set_item(dict.get(), "prog_order", PyUnicode_FromString(d.prog_order.c_str()))) {
        return nullptr;
    }
    return dict.release();
}

PyObject *header_dictionary(vexlora::j2k::decoder &decoder, const decoder_header &h, bool to_planar,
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
    vx::Ref info(_wavelet_info(decoder, h, to_planar));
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

    /* Components unlike component 0, or of more than 32 bits, are
     * ValueErrors of open. */
    vexlora::j2k::decoder decoder;
    decoder_header h;
    vx::Failure failure;
    bool ok;
    {
        vx::NoGil nogil;
        ok = decoder.open(src.data(), static_cast<size_t>(src.size()), r, h, failure);
    }
    if (!ok) {
        return raise_failure(failure);
    }
    const bool to_planar = r.planar == -1 ? (h.is_rgb ? false : h.is_planar) : r.planar == 1;
    vx::Ref shape(decoded_shape(h, to_planar));
    if (!shape) {
        return nullptr;
    }
    if (r.want_info) {
        return header_dictionary(decoder, h, to_planar, shape.get());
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
        ok = decoder.decode(dst, dense_window(h.height, h.width, h.samples, to_planar), failure);
    }
    if (!ok) {
        return raise_failure(failure);
    }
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
    vexlora::j2k::set_message_level(4);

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
