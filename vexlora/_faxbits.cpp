// vexlora._faxbits: decoding of CCITT bi-level fax data (Modified Huffman,
// Group 3 and Group 4) into NumPy arrays, through the ccitt library, whose C
// functions this module also exports.
#include "_frame.hpp"

#include <cstdio>

#include "ccitt/ccitt.h"

#include "_faxbits_doc.h"

namespace {

const char module_doc[] = "Codecs for the vexlora package using the ccitt library.\n"
                          "\n"
                          "- CCITTRLE (CCITT Modified Huffman RLE, TIFF Compression 2)\n"
                          "- CCITTFAX3 (CCITT Group 3 Fax, T.4, TIFF Compression 3)\n"
                          "- CCITTFAX4 (CCITT Group 4 Fax, T.6, TIFF Compression 4)\n"
                          "\n";

// The exception class that raise_result raises. It stays null until module_body creates it, so no
// codec function may raise before the module is initialised.
PyObject *CcittError;

// ---------------------------------------------------------------------------
// CcittError

// "<func> returned <name>", the library's name of the code err; None gives
// "NULL", an err that is no code of the library "unknown error <repr>".
PyObject *ccitterror_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"func", "err", nullptr};
    PyObject *func, *err;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__init__", const_cast<char **>(kwlist),
                                     &func, &err))
        return nullptr;
    // The func part of the message is str(func), so any object is accepted, not only a function
    // name.
    vx::Ref text(PyObject_Str(func));
    if (!text)
        return nullptr;
    const char *name = nullptr;
    if (err == Py_None) {
        name = "NULL";
    } else if (PyLong_Check(err)) {
        int overflow = 0;
        // An int outside the long long range sets overflow and returns -1 without raising. It then
        // keeps name null. So does an err that is neither None nor an int. Either way the detail
        // comes from unknown_error below.
        long long code = PyLong_AsLongLongAndOverflow(err, &overflow);
        if (code == -1 && PyErr_Occurred())
            return nullptr;
        if (overflow == 0)
            name = ccitt_error_name(code);
    }
    // The library's name is used when the lookup found one. Otherwise unknown_error formats err
    // itself, e.g. for err="x" or err=2**70.
    vx::Ref detail(name != nullptr ? PyUnicode_FromString(name) : vx::unknown_error(err));
    if (!detail)
        return nullptr;
    return vx::exception_init_message(
        self, vx::returned_message(text.get(), detail.get(), vx::Detail::name));
}

// Raises CcittError for `result`, returned by `func`.
PyObject *raise_result(const char *func, int64_t result) {
    // ccitt_status pairs the function name with its result code. raise_status then turns a failing
    // status into CcittError, with the code shown by its library name. Callers return this value
    // directly as their failure result.
    return vx::raise_status(ccitt_status(func, result), CcittError, vx::Detail::name);
}

// The cast through void(*)(void) lets a function taking keywords sit in a PyCFunction slot.
// METH_KEYWORDS tells CPython to call it with (self, args, kwargs).
PyMethodDef ccitterror_init_def = {"__init__", (PyCFunction)(void (*)(void))ccitterror_init,
                                   METH_VARARGS | METH_KEYWORDS,
                                   "__init__($self, func, err)\n--\n\nInitialize self."};

// ---------------------------------------------------------------------------
// Input view

// The input of every function: the frame's strict byte view, None refused.
bool byte_view(PyObject *data, vx::View &view) {
    // The input is read only and never written. Passing None fails here even though the decode
    // driver also rejects None before calling.
    return vx::byte_view(data, view, vx::Access::read, vx::IfNone::refuse);
}

// ---------------------------------------------------------------------------
// ccitt_version, ccitt_check, encoders

PyObject *ccitt_version(PyObject *, PyObject *) {
    // The string literal joins at compile time with the CCITT_VERSION macro, so the result is
    // "ccitt " followed by the version the module was built against.
    return PyUnicode_FromString("ccitt " CCITT_VERSION);
}

// The argument is still turned into a byte view, so an object without the buffer protocol, or
// None, raises instead of returning None.
PyObject *ccitt_check(PyObject *, PyObject *data) {
    vx::View view;
    if (!byte_view(data, view))
        return nullptr;
    // The schemes have no signature to recognise.
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Schemes

enum Scheme { PDF = 0, RLE = 2, FAX3 = 3, FAX4 = 4 };

// What a decoder needs besides input, output and width.
struct Coding {
    // RLE, FAX3 and FAX4 equal the TIFF compression numbers listed in module_doc. They are passed
    // unchanged as the scheme argument of ccitt_decode and ccitt_decode_size. PDF, which is 0,
    // never reaches those calls.
    Scheme scheme;
    // This is handed to the Group 3 functions. On the fill order 2 path, its CCITT_LSB_FIRST bit
    // is cleared first, so bit order comes only from fillorder.
    int t4options = 0;  // Group 3
    // Only 1 or 2 reach the decoders, because check_fillorder runs before faxbits_decode. A value
    // of 2 adds CCITT_LSB_FIRST to the library options.
    int fillorder = 1;  // 1 or 2
    // This is the K parameter of the PDF filter. It is handed to ccitt_fax_decode as given, with
    // no range check here.
    int64_t k = 0;      // PDF
    // These flags are ORed with CCITT_LSB_FIRST on fill order 2 before reaching
    // ccitt_fax_decode_size and ccitt_fax_decode.
    int flags = 0;      // PDF: CCITT_ENDOFLINE, ...
};

// This gives the prefix of the library function names used in error messages. For example, FAX3
// with suffix "_decode_size" gives "ccitt_fax3_decode_size". PDF falls to the default branch,
// "ccitt_fax".
const char *family_name(Scheme scheme) {
    switch (scheme) {
    case RLE:
        return "ccitt_rle";
    case FAX3:
        return "ccitt_fax3";
    case FAX4:
        return "ccitt_fax4";
    default:
        return "ccitt_fax";
    }
}

// Fill order 1 of the TIFF schemes goes through their own functions, as it
// always has; fill order 2 through the common entry point with the option.
int64_t decode_size(const Coding &c, const uint8_t *src, int64_t srcsize, int64_t width) {
    const int lsb = c.fillorder == 2 ? CCITT_LSB_FIRST : 0;
    // PDF always takes the general fax entry point, whatever the fill order. Its flags carry every
    // option.
    if (c.scheme == PDF)
        return ccitt_fax_decode_size(src, srcsize, width, c.k, c.flags | lsb);
    // On fill order 2, non-Group 3 schemes get options of just the LSB bit. Group 3 keeps its
    // t4options with the LSB bit forced to come from fillorder alone.
    if (lsb)
        return ccitt_decode_size(src, srcsize, width, c.scheme,
                                 (c.scheme == FAX3 ? c.t4options & ~CCITT_LSB_FIRST : 0) | lsb);
    switch (c.scheme) {
    case RLE:
        return ccitt_rle_decode_size(src, srcsize, width);
    case FAX3:
        return ccitt_fax3_decode_size(src, srcsize, width, c.t4options);
    // PDF returned above, so this branch only ever serves FAX4.
    default:
        return ccitt_fax4_decode_size(src, srcsize, width);
    }
}

// The branches mirror decode_size one for one. The size pass and the decoding pass must take the
// same function and options, or the height found may not fit what decode writes. Only the sign of
// the result is used: negative means a library error.
int64_t decode(const Coding &c, const uint8_t *src, int64_t srcsize, uint8_t *dst, int64_t dstsize,
               int64_t width) {
    const int lsb = c.fillorder == 2 ? CCITT_LSB_FIRST : 0;
    if (c.scheme == PDF)
        return ccitt_fax_decode(src, srcsize, dst, dstsize, width, c.k, c.flags | lsb);
    if (lsb)
        return ccitt_decode(src, srcsize, dst, dstsize, width, c.scheme,
                            (c.scheme == FAX3 ? c.t4options & ~CCITT_LSB_FIRST : 0) | lsb);
    switch (c.scheme) {
    case RLE:
        return ccitt_rle_decode(src, srcsize, dst, dstsize, width);
    case FAX3:
        return ccitt_fax3_decode(src, srcsize, dst, dstsize, width, c.t4options);
    default:
        return ccitt_fax4_decode(src, srcsize, dst, dstsize, width);
    }
}

PyObject *raise_decode(Scheme scheme, const char *suffix, int64_t result) {
    // The longest name built here is "ccitt_fax3_decode_size", 22 characters, which fits well
    // within the buffer. snprintf would cut a longer one rather than overrun it.
    char func[48];
    std::snprintf(func, sizeof(func), "%s%s", family_name(scheme), suffix);
    return raise_result(func, result);
}

// Says why a decoding or size pass found no row.
PyObject *note_no_row(int64_t srcsize, int64_t width) {
    // Empty input gets its own short note, since no width or option could make it decode.
    if (srcsize == 0)
        return vx::add_note([] { return PyUnicode_FromString("the input data is empty"); });
    // The lambda captures width and srcsize by reference. add_note is given a callable that builds
    // the note text. The return value of add_note is what callers return as their failure result.
    return vx::add_note([&] {
        return PyUnicode_FromFormat(
            "no row of width=%lld decodes from the %lld bytes of input: the data ends before "
            "the first row is complete, or the codes of the first row do not add up to %lld "
            "pixels (wrong width, scheme, options or fill order, or damaged data)",
            static_cast<long long>(width), static_cast<long long>(srcsize),
            static_cast<long long>(width));
    });
}

// ---------------------------------------------------------------------------
// Encoders

// level and axis are kept for the interface that all codecs share; only
// two-dimensional Group 3 coding has a setting that level can mean.
bool refuse_option(PyObject *value, const char *name, const char *funcname) {
    if (value == Py_None)
        return true;
    vx::Ref text(PyObject_Repr(value));
    if (text)
        PyErr_Format(PyExc_ValueError, "%s=%U not supported by %s (None only)", name, text.get(),
                     funcname);
    return false;
}

// The pixels of an encoder: a 2-D C-contiguous array of bool or integers.
PyObject *pixel_input(PyObject *data, PyObject *out) {
    // The None check comes first, so its message does not depend on what array_input would do with
    // None.
    if (data == Py_None) {
        PyErr_SetString(PyExc_ValueError, "input data is None");
        return nullptr;
    }
    // out is handed along with the data, so the input conversion can take the caller's output into
    // account.
    vx::Ref array(vx::shared.array_input(data, out));
    if (!array)
        return nullptr;
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(array.get());
    if (PyArray_NDIM(a) != 2) {
        PyErr_Format(PyExc_ValueError, "data must be a 2D array (height, width), not %dD",
                     PyArray_NDIM(a));
        return nullptr;
    }
    const char kind = PyArray_DESCR(a)->kind;
    const npy_intp itemsize = PyArray_ITEMSIZE(a);
    // The dtype kind must be bool, signed or unsigned integer, with an item size of 1, 2, 4 or 8
    // bytes. That item size is later passed to the encoder as itemsize, so other sizes never reach
    // the library.
    if ((kind != 'b' && kind != 'i' && kind != 'u') ||
        (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8)) {
        PyErr_Format(PyExc_ValueError, "data dtype %R is not bool or integer",
                     reinterpret_cast<PyObject *>(PyArray_DESCR(a)));
        return nullptr;
    }
    // Only the width must be at least 1. A height of 0, e.g. shape (0, 8), is not refused here.
    if (PyArray_DIM(a, 1) < 1) {
        PyErr_Format(PyExc_ValueError, "width=%zd < 1", static_cast<Py_ssize_t>(PyArray_DIM(a, 1)));
        return nullptr;
    }
    return array.release();
}

// t4options and k are used only by the FAX3 branch. The RLE and FAX4 callers pass 0 for both.
PyObject *encode_function(Scheme scheme, const char *func, PyObject *data, PyObject *out_obj,
                          int t4options, int64_t k) {
    vx::Ref array(pixel_input(data, out_obj));
    if (!array)
        return nullptr;
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(array.get());
    const void *src = PyArray_DATA(a);
    const int64_t height = PyArray_DIM(a, 0), width = PyArray_DIM(a, 1);
    const int itemsize = static_cast<int>(PyArray_ITEMSIZE(a));

    vx::OutputBuffer out;
    if (!out.parse(out_obj))
        return nullptr;
    // A negative request means the caller gave no size. The buffer is then sized from
    // ccitt_encode_bound for height by width pixels.
    Py_ssize_t dstsize = out.requested();
    if (dstsize < 0) {
        int64_t bound = ccitt_encode_bound(height, width);
        // A bound too large for Py_ssize_t is mapped to CCITT_VALUE_ERROR. It is then raised
        // through the same path as a negative bound from the library.
        if (bound > PY_SSIZE_T_MAX)
            bound = CCITT_VALUE_ERROR;
        if (bound < 0)
            return raise_result("ccitt_encode_bound", bound);
        dstsize = static_cast<Py_ssize_t>(bound);
    }
    if (!out.reserve(dstsize))
        return nullptr;
    uint8_t *dst = out.data();
    // The encoder is limited to capacity, which is what the reserved buffer actually holds, not to
    // dstsize.
    const Py_ssize_t capacity = out.capacity();

    int64_t result;
    {
        // While the GIL is released, no Python API is called. src stays valid because the array
        // reference is held outside this block.
        vx::NoGil nogil;
        switch (scheme) {
        case RLE:
            result = ccitt_rle_encode(src, height, width, itemsize, dst, capacity);
            break;
        case FAX3:
            result = ccitt_fax3_encode(src, height, width, itemsize, dst, capacity, t4options, k);
            break;
        default:
            result = ccitt_fax4_encode(src, height, width, itemsize, dst, capacity);
            break;
        }
    }
    if (result < 0) {
        raise_result(func, result);
        // Only an output-too-small failure gets a note, giving the capacity that was tried, e.g.
        // "the output of 100 bytes is too small for the data".
        if (result == CCITT_OUTPUT_TOO_SMALL)
            vx::add_note([&] {
                return PyUnicode_FromFormat("the output of %zd bytes is too small for the data",
                                            capacity);
            });
        return nullptr;
    }
    // A non-negative result is the number of encoded bytes written. finish trims the output to
    // that length.
    return out.finish(static_cast<Py_ssize_t>(result));
}

PyObject *ccittrle_encode(PyObject *, PyObject *args, PyObject *kwargs) {
    // The empty first name makes data positional-only. In "O|O$OO", level may be positional or
    // keyword, and axis and out are keyword-only.
    static const char *kwlist[] = {"", "level", "axis", "out", nullptr};
    PyObject *data, *level = Py_None, *axis = Py_None, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OO:ccittrle_encode",
                                     const_cast<char **>(kwlist), &data, &level, &axis, &out))
        return nullptr;
    if (!refuse_option(level, "level", "ccittrle_encode") ||
        !refuse_option(axis, "axis", "ccittrle_encode"))
        return nullptr;
    return encode_function(RLE, "ccitt_rle_encode", data, out, 0, 0);
}

PyObject *ccittfax3_encode(PyObject *, PyObject *args, PyObject *kwargs) {
    // t4options is a keyword-only C int with default 0. It is passed unchecked to
    // ccitt_fax3_encode.
    static const char *kwlist[] = {"", "level", "t4options", "axis", "out", nullptr};
    PyObject *data, *level = Py_None, *axis = Py_None, *out = Py_None;
    int t4options = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$iOO:ccittfax3_encode",
                                     const_cast<char **>(kwlist), &data, &level, &t4options, &axis,
                                     &out))
        return nullptr;
    if (!refuse_option(axis, "axis", "ccittfax3_encode"))
        return nullptr;
    // level: with two-dimensional coding, the rows from one one-dimensional
    // row to the next (the K of T.4); libtiff uses 4 above 150 dpi, else 2.
    long long k = 4;
    if (level != Py_None) {
        // Only int (including bool) is accepted here. For example, level=True gives k=1, and
        // level=2.0 raises TypeError.
        if (!PyLong_Check(level))
            return PyErr_Format(PyExc_TypeError, "level must be int or None, not %.200s",
                                Py_TYPE(level)->tp_name);
        k = PyLong_AsLongLong(level);
        if (k == -1 && PyErr_Occurred())
            return nullptr;
        // The lower bound is checked here. An int too large for long long raises OverflowError in
        // PyLong_AsLongLong, above.
        if (k < 1)
            return PyErr_Format(PyExc_ValueError, "level=%lld < 1", k);
    }
    return encode_function(FAX3, "ccitt_fax3_encode", data, out, t4options, k);
}

PyObject *ccittfax4_encode(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"", "level", "axis", "out", nullptr};
    PyObject *data, *level = Py_None, *axis = Py_None, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OO:ccittfax4_encode",
                                     const_cast<char **>(kwlist), &data, &level, &axis, &out))
        return nullptr;
    if (!refuse_option(level, "level", "ccittfax4_encode") ||
        !refuse_option(axis, "axis", "ccittfax4_encode"))
        return nullptr;
    return encode_function(FAX4, "ccitt_fax4_encode", data, out, 0, 0);
}

// ---------------------------------------------------------------------------
// Decoders

// An image dimension: a plain int (no __index__), 0 or less meaning none.
bool dimension(PyObject *obj, const char *funcname, const char *name, int64_t *value) {
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %.200s", funcname, name,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred())
        return false;
    *value = v;
    return true;
}

bool check_fillorder(int fillorder) {
    if (fillorder == 1 || fillorder == 2)
        return true;
    PyErr_Format(PyExc_ValueError, "invalid fillorder=%d (1 or 2)", fillorder);
    return false;
}

PyObject *uint8_dtype() {
    // This returns a new reference to the uint8 descriptor. Callers hold it in a Ref.
    return reinterpret_cast<PyObject *>(PyArray_DescrFromType(NPY_UINT8));
}

// The array that the decoder writes, of shape (height, width), made from the
// caller's `out` (not None). Fills in the dimensions that are not given.
PyObject *given_output(PyObject *out, int64_t *height, int64_t *width) {
    vx::Ref dtype(uint8_dtype());
    if (!dtype)
        return nullptr;
    vx::Ref array;
    if (PyArray_Check(out)) {
        PyArrayObject *a = reinterpret_cast<PyArrayObject *>(out);
        const int ndim = PyArray_NDIM(a);
        // The width is read from the array's last axis only when the caller gave none and the
        // array has at least 2 dimensions. For example, an out of shape (10, 1728) gives width
        // 1728.
        if (*width < 1 && ndim > 1)
            *width = PyArray_DIM(a, ndim - 1);
        vx::Ref shape(PyObject_GetAttrString(out, "shape"));
        if (!shape)
            return nullptr;
        // The array keeps its own shape. Its dtype must end up uint8, one byte per pixel.
        array.reset(vx::shared.create_array(out, shape.get(), dtype.get(), Py_None, 1));
    } else {
        // A non-array buffer is viewed once only to read its byte length, which becomes a 1-D
        // shape. The view is dropped before the array is made over the buffer.
        vx::Ref view(PyMemoryView_FromObject(out));
        if (!view)
            return nullptr;
        vx::Ref shape(Py_BuildValue("(n)", PyMemoryView_GET_BUFFER(view.get())->len));
        view.reset();
        if (!shape)
            return nullptr;
        array.reset(vx::shared.create_array(out, shape.get(), dtype.get(), Py_None, 1));
    }
    if (!array)
        return nullptr;
    // A 1-D array or plain buffer carries no row length. Unless width was passed, the output
    // cannot be split into rows.
    if (*width < 1) {
        PyErr_SetString(PyExc_ValueError, "width required for 1D or buffer output");
        return vx::add_note([&] {
            return PyUnicode_FromFormat("width=%lld: pass the number of pixels in a row, 1 or more",
                                        static_cast<long long>(*width));
        });
    }
    const int64_t size = PyArray_SIZE(reinterpret_cast<PyArrayObject *>(array.get()));
    // An unknown height is the number of whole rows that fit. For example, size 1000 and width 300
    // gives height 3. Then 3*300=900 differs from 1000, and the check below raises.
    if (*height < 1)
        *height = size / *width;
    // The division test stops height*width from overflowing int64 before the comparison.
    if (*height > INT64_MAX / *width || size != *height * *width) {
        PyErr_Format(PyExc_ValueError, "output size %lld != height=%lld * width=%lld",
                     static_cast<long long>(size), static_cast<long long>(*height),
                     static_cast<long long>(*width));
        return nullptr;
    }
    // The reshape to (height, width) lets the decoder write rows at width bytes apart. The result
    // must be an ndarray, because its data pointer is used directly.
    vx::Ref reshaped(PyObject_CallMethod(array.get(), "reshape", "((LL))",
                                         static_cast<long long>(*height),
                                         static_cast<long long>(*width)));
    if (!reshaped)
        return nullptr;
    if (!PyArray_Check(reshaped.get())) {
        PyErr_Format(PyExc_TypeError, "reshaped output is %.200s, not numpy.ndarray",
                     Py_TYPE(reshaped.get())->tp_name);
        return nullptr;
    }
    return reshaped.release();
}

// The decode driver common to the decode functions.
PyObject *faxbits_decode(PyObject *data, int64_t height, int64_t width, const Coding &coding,
                         PyObject *out) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_ValueError, "input data is None");
        return nullptr;
    }
    // Decoding into the buffer being read is refused outright.
    if (data == out) {
        PyErr_SetString(PyExc_ValueError, "cannot transform in-place");
        return nullptr;
    }
    // The source view is held until return, so srcdata stays valid while the GIL is released.
    vx::View src;
    if (!byte_view(data, src))
        return nullptr;
    const uint8_t *srcdata = src.data();
    const int64_t srcsize = src.size();

    vx::Ref array;
    if (out == Py_None) {
        // Without out, nothing else supplies the row length, so width must be 1 or more.
        if (width < 1) {
            PyErr_SetString(PyExc_ValueError, "width required if out is not given");
            return vx::add_note([&] {
                return PyUnicode_FromFormat(
                    "width=%lld: pass the number of pixels in a row, 1 or more",
                    static_cast<long long>(width));
            });
        }
        // An unknown height is found by a separate size pass over the whole input. For example, a
        // result of 5184 bytes with width 1728 gives height 3.
        if (height < 1) {
            int64_t size;
            {
                vx::NoGil nogil;
                size = decode_size(coding, srcdata, srcsize, width);
            }
            if (size < 0) {
                raise_decode(coding.scheme, "_decode_size", size);
                // Only CCITT_VALUE_ERROR gets the explanatory note. Other negative codes leave
                // just the CcittError raised by raise_decode.
                return size == CCITT_VALUE_ERROR ? note_no_row(srcsize, width) : nullptr;
            }
            height = size / width;
        }
        vx::Ref dtype(uint8_dtype());
        vx::Ref shape(
            Py_BuildValue("(LL)", static_cast<long long>(height), static_cast<long long>(width)));
        if (!dtype || !shape)
            return nullptr;
        // A new uint8 array of (height, width) is made. It is written row by row by decode.
        array.reset(vx::shared.create_array(Py_None, shape.get(), dtype.get(), Py_None, 1));
    } else {
        array.reset(given_output(out, &height, &width));
    }
    if (!array)
        return nullptr;

    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(array.get());
    uint8_t *dst = static_cast<uint8_t *>(PyArray_DATA(a));
    // The decoder is bounded by the output's byte size, height*width. So a given height caps how
    // many rows are decoded.
    const int64_t dstsize = PyArray_NBYTES(a);
    int64_t result;
    {
        vx::NoGil nogil;
        // Only a freshly made array is prefaulted. A caller's out may be larger than what the data
        // fills.
        if (out == Py_None)  // a new array, whose every row is written
            vx_prefault(dst, static_cast<size_t>(dstsize));
        result = decode(coding, srcdata, srcsize, dst, dstsize, width);
    }
    if (result < 0) {
        raise_decode(coding.scheme, "_decode", result);
        // The note is added only when the output has room for at least one row, e.g. dstsize of
        // 1728 or more for width 1728.
        if (result == CCITT_VALUE_ERROR && dstsize >= width)
            return note_no_row(srcsize, width);
        return nullptr;
    }
    return array.release();
}

PyObject *decode_function(PyObject *args, PyObject *kwargs, Scheme scheme, const char *funcname) {
    // Only Group 3 takes t4options, so it has its own keyword list and format. The other schemes
    // share the shorter one.
    static const char *kwlist_fax3[] = {"",          "height", "width", "t4options",
                                        "fillorder", "out",    nullptr};
    static const char *kwlist[] = {"", "height", "width", "fillorder", "out", nullptr};
    // height_obj and width_obj stay null when not passed. height and width then remain 0, meaning
    // unknown.
    PyObject *data, *height_obj = nullptr, *width_obj = nullptr, *out = Py_None;
    Coding coding{scheme};
    int ok;
    if (scheme == FAX3)
        ok = PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$iiO:ccittfax3_decode",
                                         const_cast<char **>(kwlist_fax3), &data, &height_obj,
                                         &width_obj, &coding.t4options, &coding.fillorder, &out);
    else if (scheme == RLE)
        ok = PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$iO:ccittrle_decode",
                                         const_cast<char **>(kwlist), &data, &height_obj,
                                         &width_obj, &coding.fillorder, &out);
    else
        ok = PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$iO:ccittfax4_decode",
                                         const_cast<char **>(kwlist), &data, &height_obj,
                                         &width_obj, &coding.fillorder, &out);
    if (!ok)
        return nullptr;
    // For example, ccittfax4_decode(data, 0, 1728) leaves height 0, so faxbits_decode runs the
    // size pass to find it.
    int64_t height = 0, width = 0;
    if (height_obj != nullptr && !dimension(height_obj, funcname, "height", &height))
        return nullptr;
    if (width_obj != nullptr && !dimension(width_obj, funcname, "width", &width))
        return nullptr;
    if (!check_fillorder(coding.fillorder))
        return nullptr;
    return faxbits_decode(data, height, width, coding, out);
}

PyObject *ccittrle_decode(PyObject *, PyObject *args, PyObject *kwargs) {
    return decode_function(args, kwargs, RLE, "ccittrle_decode");
}

PyObject *ccittfax3_decode(PyObject *, PyObject *args, PyObject *kwargs) {
    return decode_function(args, kwargs, FAX3, "ccittfax3_decode");
}

PyObject *ccittfax4_decode(PyObject *, PyObject *args, PyObject *kwargs) {
    return decode_function(args, kwargs, FAX4, "ccittfax4_decode");
}

// PDF's and PostScript's CCITTFaxDecode filter, with its parameters under
// their names in lower case and its defaults. BlackIs1 is not a parameter:
// the output is 1 for black like that of the other decoders.
PyObject *ccittfax_decode(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {
        "",           "k",         "columns", "rows", "endofline", "encodedbytealign",
        "endofblock", "fillorder", "out",     nullptr};
    PyObject *data, *out = Py_None;
    // The defaults are those of the filter. rows=0 leaves the height unknown, so faxbits_decode
    // counts the rows with a size pass.
    long long k = 0, columns = 1728, rows = 0;
    int endofline = 0, bytealign = 0, endofblock = 1;
    Coding coding{PDF};
    // The "|$" makes every parameter after data keyword-only. The three "p" boolean flags take the
    // truth value of any object.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$LLLpppiO:ccittfax_decode",
                                     const_cast<char **>(kwlist), &data, &k, &columns, &rows,
                                     &endofline, &bytealign, &endofblock, &coding.fillorder, &out))
        return nullptr;
    if (columns < 1)
        return PyErr_Format(PyExc_ValueError, "columns=%lld < 1", columns);
    // rows=0 is allowed and means unknown. Only negatives are refused, since faxbits_decode would
    // otherwise treat them like 0.
    if (rows < 0)
        return PyErr_Format(PyExc_ValueError, "rows=%lld < 0", rows);
    if (!check_fillorder(coding.fillorder))
        return nullptr;
    coding.k = k;
    // Each true boolean adds its library flag. For example, endofline=True with the defaults gives
    // CCITT_ENDOFLINE | CCITT_ENDOFBLOCK.
    coding.flags = (endofline ? CCITT_ENDOFLINE : 0) | (bytealign ? CCITT_BYTEALIGN : 0) |
                   (endofblock ? CCITT_ENDOFBLOCK : 0);
    return faxbits_decode(data, rows, columns, coding, out);
}

// ---------------------------------------------------------------------------
// Module body

#define KWFUNC(f) (PyCFunction)(void (*)(void))(f), METH_VARARGS | METH_KEYWORDS

// The function objects in three tables, so that the aliases of the version
// and check functions follow each of them in the module namespace, before the
// encoders and then the decoders.
PyMethodDef version_function[] = {
    {"ccitt_version", ccitt_version, METH_NOARGS, ccitt_version_doc},
    {nullptr, nullptr, 0, nullptr},
};

// ccitt_check is METH_O: it takes exactly one positional argument and no keywords.
PyMethodDef check_function[] = {
    {"ccitt_check", ccitt_check, METH_O, ccitt_check_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Every encoder and decoder takes keywords. The docstrings come from _faxbits_doc.h, except
// ccittfax_decode_doc, which that header does not define.
PyMethodDef codec_functions[] = {
    {"ccittrle_encode", KWFUNC(ccittrle_encode), ccittrle_encode_doc},
    {"ccittfax3_encode", KWFUNC(ccittfax3_encode), ccittfax3_encode_doc},
    {"ccittfax4_encode", KWFUNC(ccittfax4_encode), ccittfax4_encode_doc},
    {"ccittrle_decode", KWFUNC(ccittrle_decode), ccittrle_decode_doc},
    {"ccittfax3_decode", KWFUNC(ccittfax3_decode), ccittfax3_decode_doc},
    {"ccittfax4_decode", KWFUNC(ccittfax4_decode), ccittfax4_decode_doc},
    {"ccittfax_decode", KWFUNC(ccittfax_decode), ccittfax_decode_doc},
    {nullptr, nullptr, 0, nullptr},
};

#undef KWFUNC

// Binds the module attribute `name` also under each of `aliases`.
bool add_aliases(PyObject *module, const char *name, std::initializer_list<const char *> aliases) {
    // The attribute is looked up on the module, so name must already be added. Each alias binds
    // the same object, not a copy.
    vx::Ref obj(PyObject_GetAttrString(module, name));
    if (!obj)
        return false;
    for (const char *alias : aliases)
        if (PyModule_AddObjectRef(module, alias, obj.get()) < 0)
            return false;
    return true;
}

bool module_body(PyObject *module) {
    // The code tables are built once, before any decoder can run.
    ccitt_lut_init();

    // One constants class serves all three schemes. The three aliases name the same class.
    if (!vx::add_object(module, "CCITT",
                        vx::new_constants_class(module, "CCITT", "CCITT codec constants.")) ||
        !add_aliases(module, "CCITT", {"CCITTRLE", "CCITTFAX3", "CCITTFAX4"}))
        return false;
    // The class is kept in the CcittError global, which raise_result uses. It is added under its
    // own name and three aliases.
    CcittError = vx::new_exception_class(module, "CcittError", "CCITT codec exceptions.",
                                         &ccitterror_init_def);
    if (CcittError == nullptr || PyModule_AddObjectRef(module, "CcittError", CcittError) < 0 ||
        !add_aliases(module, "CcittError", {"CcittrleError", "Ccittfax3Error", "Ccittfax4Error"}))
        return false;
    // The && chain stops at the first failure. The adds happen in order: version, its aliases,
    // check, its aliases, then the codec functions.
    return vx::add_functions(module, version_function) &&
           add_aliases(module, "ccitt_version",
                       {"ccittrle_version", "ccittfax3_version", "ccittfax4_version"}) &&
           vx::add_functions(module, check_function) &&
           add_aliases(module, "ccitt_check",
                       {"ccittrle_check", "ccittfax3_check", "ccittfax4_check"}) &&
           vx::add_functions(module, codec_functions);
}

// The module is named "_faxbits". module_body runs when the module is created.
const vx::ModuleInfo module_info = {"_faxbits", module_doc, module_body};

}  // namespace

// VX_MODULE builds the module's init entry point from module_info.
VX_MODULE(_faxbits, module_info)
