// vexlora._faxbits: decoding of CCITT bi-level fax data (Modified Huffman,
// Group 3 and Group 4) into NumPy arrays, through the ccitt library, whose C
// functions this module also exports.
#include "_frame.hpp"

#include "ccitt/ccitt.h"

#include "_faxbits_doc.h"

namespace {

const char module_doc[] =
    "Codecs for the vexlora package using the ccitt library.\n"
    "\n"
    "- CCITTRLE (CCITT Modified Huffman RLE, TIFF Compression 2)\n"
    "- CCITTFAX3 (CCITT Group 3 Fax, T.4, TIFF Compression 3)\n"
    "- CCITTFAX4 (CCITT Group 4 Fax, T.6, TIFF Compression 4)\n"
    "\n";

PyObject *CcittError;

// ---------------------------------------------------------------------------
// CcittError

const char *result_name(long long code) {
    switch (code) {
    case CCITT_OK:
        return "CCITT_OK";
    case CCITT_ERROR:
        return "CCITT_ERROR";
    case CCITT_MEMORY_ERROR:
        return "CCITT_MEMORY_ERROR";
    case CCITT_RUNTIME_ERROR:
        return "CCITT_RUNTIME_ERROR";
    case CCITT_VALUE_ERROR:
        return "CCITT_VALUE_ERROR";
    case CCITT_INPUT_CORRUPT:
        return "CCITT_INPUT_CORRUPT";
    case CCITT_OUTPUT_TOO_SMALL:
        return "CCITT_OUTPUT_TOO_SMALL";
    default:
        return nullptr;
    }
}

PyObject *ccitterror_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"func", "err", nullptr};
    PyObject *func, *err;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__init__", const_cast<char **>(kwlist),
                                     &func, &err))
        return nullptr;
    vx::Ref text(PyObject_Str(func));
    if (!text)
        return nullptr;
    if (err == Py_None)
        return vx::exception_init_message(self,
                                          PyUnicode_FromFormat("%U returned NULL", text.get()));
    const char *name = nullptr;
    if (PyLong_Check(err)) {
        int overflow = 0;
        long long code = PyLong_AsLongLongAndOverflow(err, &overflow);
        if (code == -1 && PyErr_Occurred())
            return nullptr;
        if (overflow == 0)
            name = result_name(code);
    }
    if (name != nullptr)
        return vx::exception_init_message(
            self, PyUnicode_FromFormat("%U returned %s", text.get(), name));
    return vx::exception_init_message(
        self, PyUnicode_FromFormat("%U returned unknown error %R", text.get(), err));
}

PyMethodDef ccitterror_init_def = {
    "__init__", (PyCFunction)(void (*)(void))ccitterror_init, METH_VARARGS | METH_KEYWORDS,
    "__init__($self, func, err)\n--\n\nInitialize self."};

// ---------------------------------------------------------------------------
// Input view

// A read-only view of `data` as a one-dimensional, C-contiguous sequence of
// unsigned bytes. Other buffers are refused rather than reinterpreted.
bool byte_view(PyObject *data, vx::View &view) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "Argument 'data' must not be None");
        return false;
    }
    Py_buffer *buf = view.fill();
    if (PyObject_GetBuffer(data, buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        view.forget();
        return false;
    }
    if (buf->ndim != 1) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected 1, got %d)", buf->ndim);
        return false;
    }
    const char *format = buf->format != nullptr ? buf->format : "B";
    if (format[0] == '@' || format[0] == '=' || format[0] == '<' || format[0] == '>' ||
        format[0] == '!')
        format++;
    if (std::strcmp(format, "B") != 0 || buf->itemsize != 1) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer dtype mismatch, expected 'const uint8_t' but got '%s'",
                     buf->format != nullptr ? buf->format : "?");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// ccitt_version, ccitt_check, encoders

PyObject *ccitt_version(PyObject *, PyObject *) {
    return PyUnicode_FromString("ccitt " CCITT_VERSION);
}

PyObject *ccitt_check(PyObject *, PyObject *data) {
    vx::View view;
    if (!byte_view(data, view))
        return nullptr;
    // The schemes have no signature to recognise.
    Py_RETURN_NONE;
}

PyObject *not_implemented(PyObject *args, PyObject *kwargs, const char *format) {
    static const char *kwlist[] = {"", "level", "axis", "out", nullptr};
    PyObject *data, *level = Py_None, *axis = Py_None, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist), &data,
                                     &level, &axis, &out))
        return nullptr;
    // The format ends with ":<name>"; the message is the function's name.
    PyErr_SetString(PyExc_NotImplementedError, std::strchr(format, ':') + 1);
    return nullptr;
}

PyObject *ccittrle_encode(PyObject *, PyObject *args, PyObject *kwargs) {
    return not_implemented(args, kwargs, "O|O$OO:ccittrle_encode");
}

PyObject *ccittfax3_encode(PyObject *, PyObject *args, PyObject *kwargs) {
    return not_implemented(args, kwargs, "O|O$OO:ccittfax3_encode");
}

PyObject *ccittfax4_encode(PyObject *, PyObject *args, PyObject *kwargs) {
    return not_implemented(args, kwargs, "O|O$OO:ccittfax4_encode");
}

// ---------------------------------------------------------------------------
// Decoders

enum Scheme { RLE = 2, FAX3 = 3, FAX4 = 4 };

const char *family_name(Scheme scheme) {
    switch (scheme) {
    case RLE:
        return "ccitt_rle";
    case FAX3:
        return "ccitt_fax3";
    default:
        return "ccitt_fax4";
    }
}

int64_t decode_size(Scheme scheme, const uint8_t *src, int64_t srcsize, int64_t width,
                    int t4options) {
    switch (scheme) {
    case RLE:
        return ccitt_rle_decode_size(src, srcsize, width);
    case FAX3:
        return ccitt_fax3_decode_size(src, srcsize, width, t4options);
    default:
        return ccitt_fax4_decode_size(src, srcsize, width);
    }
}

int64_t decode(Scheme scheme, const uint8_t *src, int64_t srcsize, uint8_t *dst, int64_t dstsize,
               int64_t width, int t4options) {
    switch (scheme) {
    case RLE:
        return ccitt_rle_decode(src, srcsize, dst, dstsize, width);
    case FAX3:
        return ccitt_fax3_decode(src, srcsize, dst, dstsize, width, t4options);
    default:
        return ccitt_fax4_decode(src, srcsize, dst, dstsize, width);
    }
}

PyObject *raise_ccitt(Scheme scheme, const char *suffix, int64_t result) {
    return vx::raise_codec(CcittError, "(NL)",
                           PyUnicode_FromFormat("%s%s", family_name(scheme), suffix),
                           static_cast<long long>(result));
}

// An image dimension: a plain int (no __index__), 0 or less meaning none.
bool dimension(PyObject *obj, const char *funcname, const char *name, int64_t *value) {
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %.200s", funcname,
                     name, Py_TYPE(obj)->tp_name);
        return false;
    }
    long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred())
        return false;
    *value = v;
    return true;
}

PyObject *uint8_dtype() {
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
        if (*width < 1 && ndim > 1)
            *width = PyArray_DIM(a, ndim - 1);
        vx::Ref shape(PyObject_GetAttrString(out, "shape"));
        if (!shape)
            return nullptr;
        array.reset(vx::shared.create_array(out, shape.get(), dtype.get(), Py_None, 1));
    } else {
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
    if (*width < 1) {
        PyErr_SetString(PyExc_ValueError, "width required for 1D or buffer output");
        return nullptr;
    }
    const int64_t size = PyArray_SIZE(reinterpret_cast<PyArrayObject *>(array.get()));
    if (*height < 1)
        *height = size / *width;
    if (*height > INT64_MAX / *width || size != *height * *width) {
        PyErr_Format(PyExc_ValueError, "output size %lld != height=%lld * width=%lld",
                     static_cast<long long>(size), static_cast<long long>(*height),
                     static_cast<long long>(*width));
        return nullptr;
    }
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

// The decode driver common to the three decode functions.
PyObject *faxbits_decode(PyObject *data, int64_t height, int64_t width, int t4options,
                         Scheme scheme, PyObject *out) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_ValueError, "input data is None");
        return nullptr;
    }
    if (data == out) {
        PyErr_SetString(PyExc_ValueError, "cannot transform in-place");
        return nullptr;
    }
    vx::View src;
    if (!byte_view(data, src))
        return nullptr;
    const uint8_t *srcdata = src.data();
    const int64_t srcsize = src.size();

    vx::Ref array;
    if (out == Py_None) {
        if (width < 1) {
            PyErr_SetString(PyExc_ValueError, "width required if out is not given");
            return nullptr;
        }
        if (height < 1) {
            int64_t size;
            {
                vx::NoGil nogil;
                size = decode_size(scheme, srcdata, srcsize, width, t4options);
            }
            if (size < 0)
                return raise_ccitt(scheme, "_decode_size", size);
            height = size / width;
        }
        vx::Ref dtype(uint8_dtype());
        vx::Ref shape(Py_BuildValue("(LL)", static_cast<long long>(height),
                                    static_cast<long long>(width)));
        if (!dtype || !shape)
            return nullptr;
        array.reset(vx::shared.create_array(Py_None, shape.get(), dtype.get(), Py_None, 1));
    } else {
        array.reset(given_output(out, &height, &width));
    }
    if (!array)
        return nullptr;

    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(array.get());
    uint8_t *dst = static_cast<uint8_t *>(PyArray_DATA(a));
    const int64_t dstsize = PyArray_NBYTES(a);
    int64_t result;
    {
        vx::NoGil nogil;
        result = decode(scheme, srcdata, srcsize, dst, dstsize, width, t4options);
    }
    if (result < 0)
        return raise_ccitt(scheme, "_decode", result);
    return array.release();
}

PyObject *decode_function(PyObject *args, PyObject *kwargs, Scheme scheme, const char *funcname) {
    static const char *kwlist_fax3[] = {"", "height", "width", "t4options", "out", nullptr};
    static const char *kwlist[] = {"", "height", "width", "out", nullptr};
    PyObject *data, *height_obj = nullptr, *width_obj = nullptr, *out = Py_None;
    int t4options = 0;
    int ok;
    if (scheme == FAX3)
        ok = PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$iO:ccittfax3_decode",
                                         const_cast<char **>(kwlist_fax3), &data, &height_obj,
                                         &width_obj, &t4options, &out);
    else if (scheme == RLE)
        ok = PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$O:ccittrle_decode",
                                         const_cast<char **>(kwlist), &data, &height_obj,
                                         &width_obj, &out);
    else
        ok = PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$O:ccittfax4_decode",
                                         const_cast<char **>(kwlist), &data, &height_obj,
                                         &width_obj, &out);
    if (!ok)
        return nullptr;
    int64_t height = 0, width = 0;
    if (height_obj != nullptr && !dimension(height_obj, funcname, "height", &height))
        return nullptr;
    if (width_obj != nullptr && !dimension(width_obj, funcname, "width", &width))
        return nullptr;
    return faxbits_decode(data, height, width, t4options, scheme, out);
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

// ---------------------------------------------------------------------------
// Module body

#define KWFUNC(f) (PyCFunction)(void (*)(void))(f), METH_VARARGS | METH_KEYWORDS

// The function objects in three tables, so that the aliases of the version
// and check functions follow each of them in the module namespace, before the
// encoders and then the decoders.
PyMethodDef version_function[] = {
    {"ccitt_version", ccitt_version, METH_NOARGS,
     ccitt_version_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef check_function[] = {
    {"ccitt_check", ccitt_check, METH_O,
     ccitt_check_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef codec_functions[] = {
    {"ccittrle_encode", KWFUNC(ccittrle_encode),
     ccittrle_encode_doc},
    {"ccittfax3_encode", KWFUNC(ccittfax3_encode),
     ccittfax3_encode_doc},
    {"ccittfax4_encode", KWFUNC(ccittfax4_encode),
     ccittfax4_encode_doc},
    {"ccittrle_decode", KWFUNC(ccittrle_decode),
     ccittrle_decode_doc},
    {"ccittfax3_decode", KWFUNC(ccittfax3_decode),
     ccittfax3_decode_doc},
    {"ccittfax4_decode", KWFUNC(ccittfax4_decode),
     ccittfax4_decode_doc},
    {nullptr, nullptr, 0, nullptr},
};

#undef KWFUNC

// Binds the module attribute `name` also under each of `aliases`.
bool add_aliases(PyObject *module, const char *name, std::initializer_list<const char *> aliases) {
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

    if (!vx::add_object(module, "CCITT",
                        vx::new_constants_class(module, "CCITT", "CCITT codec constants.")) ||
        !add_aliases(module, "CCITT", {"CCITTRLE", "CCITTFAX3", "CCITTFAX4"}))
        return false;
    CcittError = vx::new_exception_class(module, "CcittError", "CCITT codec exceptions.",
                                         &ccitterror_init_def);
    if (CcittError == nullptr || PyModule_AddObjectRef(module, "CcittError", CcittError) < 0 ||
        !add_aliases(module, "CcittError", {"CcittrleError", "Ccittfax3Error", "Ccittfax4Error"}))
        return false;
    return vx::add_functions(module, version_function) &&
           add_aliases(module, "ccitt_version",
                       {"ccittrle_version", "ccittfax3_version", "ccittfax4_version"}) &&
           vx::add_functions(module, check_function) &&
           add_aliases(module, "ccitt_check",
                       {"ccittrle_check", "ccittfax3_check", "ccittfax4_check"}) &&
           vx::add_functions(module, codec_functions);
}

const vx::ModuleInfo module_info = {"_faxbits", module_doc, module_body};

}  // namespace

VX_MODULE(_faxbits, module_info)
