// vexlora._filmcurve: PixarLog (TIFF compression 32909) for NumPy images.
//
// The codec work is done by the PixarLog library in pixarlog/, which this
// module links statically and whose C functions it exports. This file only
// checks arguments, picks the sample format from the dtype and the word
// byte order from `byteorder`, and raises the library's failures, which the
// library names itself, as PixarlogError.
#include "_frame.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include "pixarlog.h"

#include "_filmcurve_doc.h"

namespace {

// The module docstring, given to module_info together with module_body.
const char module_doc[] =
    "PixarLog codec for the vexlora package.\n"
    "\n"
    "PixarLog is a lossless (for 8-bit) / slightly lossy (for 16-bit and float)\n"
    "logarithmic compression scheme developed by Pixar for TIFF images.\n"
    "\n";

// This holds the exception class that module_body creates. Both encode and decode raise their
// library failures through it.
PyObject *PixarlogError;

// ---------------------------------------------------------------------------
// Helpers

// Whether the words of the encoded data are byte-swapped relative to the
// host: `byteorder` names the order of the words, not of any array.
bool byteswap_flag(PyObject *byteorder, int *byteswap) {
    *byteswap = 0;
    // *byteswap was cleared first, so None and "=" both leave the words in host order.
    if (byteorder == Py_None)
        return true;
    if (PyUnicode_Check(byteorder)) {
        if (PyUnicode_CompareWithASCIIString(byteorder, "=") == 0)
            return true;
        if (PyUnicode_CompareWithASCIIString(byteorder, "<") == 0 ||
            PyUnicode_CompareWithASCIIString(byteorder, ">") == 0) {
            // "<" or ">" is turned into a uint16 dtype spec such as "<u2". NumPy then reports
            // whether that order is the host's. On a little-endian host, "<" gives 0 and ">" gives
            // 1.
            vx::Ref spec(PyUnicode_FromFormat("%Uu2", byteorder));
            if (!spec)
                return false;
            vx::Ref dtype(vx::shared.as_dtype(spec.get()));
            if (!dtype)
                return false;
            *byteswap =
                PyDataType_ISNOTSWAPPED(reinterpret_cast<PyArray_Descr *>(dtype.get())) ? 0 : 1;
            return true;
        }
    }
    // Any other value raises ValueError, including other strings and non-strings.
    PyErr_Format(PyExc_ValueError, "invalid byteorder=%R", byteorder);
    return false;
}

// 1 when `dtype` equals numpy.dtype(typenum), 0 when not, -1 on error.
int dtype_is(PyObject *dtype, int typenum) {
    vx::Ref ref(reinterpret_cast<PyObject *>(PyArray_DescrFromType(typenum)));
    if (!ref)
        return -1;
    // This is a rich equality test against a fresh descriptor, not a type-number test, so any
    // object NumPy compares equal is accepted.
    return PyObject_RichCompareBool(dtype, ref.get(), Py_EQ);
}

// The sample format of a dtype, tested in the order of `typenums`; -1 when
// none matches, -2 on error.
int datafmt_of(PyObject *dtype, std::initializer_list<int> typenums) {
    for (int typenum : typenums) {
        int same = dtype_is(dtype, typenum);
        if (same < 0)
            return -2;
        if (same)
            return typenum == NPY_UINT8    ? PIXARLOG_DATAFMT_8BIT
                   : typenum == NPY_UINT16 ? PIXARLOG_DATAFMT_16BIT
                                           : PIXARLOG_DATAFMT_FLOAT;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// PixarlogError

// "<func> returned '<text>'", the library's name of the code err, quoted;
// an err that is no known code gives 'unknown error <repr(err)>'.
PyObject *pixarlogerror_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"func", "err", nullptr};
    PyObject *func, *err;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__init__", const_cast<char **>(kwlist),
                                     &func, &err))
        return nullptr;
    const char *known = nullptr;
    // error_name returns below 0 on a Python error, 0 when err is no known code, and above 0 with
    // known set to the library's name.
    const int found =
        vx::error_name(err, pixarlog_error_name, PIXARLOG_ZLIB_ERROR, PIXARLOG_OK, &known);
    if (found < 0)
        return nullptr;
    vx::Ref text(found ? PyUnicode_FromString(known) : vx::unknown_error(err));
    vx::Ref name(PyObject_Str(func));
    if (!text || !name)
        return nullptr;
    return vx::exception_init_message(
        self, vx::returned_message(name.get(), text.get(), vx::Detail::repr));
}

PyMethodDef pixarlogerror_init_def = {"__init__", (PyCFunction)(void (*)(void))pixarlogerror_init,
                                      METH_VARARGS | METH_KEYWORDS,
                                      "__init__($self, func, err)\n--\n\nInitialize self."};

// ---------------------------------------------------------------------------
// pixarlog_version, pixarlog_check

PyObject *pixarlog_version_py(PyObject *, PyObject *) {
    return PyUnicode_FromString("pixarlog " PIXARLOG_VERSION);
}

// PixarLog data carries no signature: anything of two bytes or more may be.
PyObject *pixarlog_check_py(PyObject *, PyObject *data) {
    vx::View view;
    if (!vx::byte_view(data, view, vx::Access::read, vx::IfNone::refuse))
        return nullptr;
    // Fewer than two bytes, including empty data, cannot be PixarLog, so the answer is a definite
    // False. Longer data gives None, since there is no signature to check.
    if (view.size() < 2)
        Py_RETURN_FALSE;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// pixarlog_encode

PyObject *pixarlog_encode_py(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"", "level", "deflate", "byteorder", "out", nullptr};
    PyObject *data, *level_obj = Py_None, *byteorder = Py_None, *out_obj = Py_None;
    int deflate = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$pOO:pixarlog_encode",
                                     const_cast<char **>(kwlist), &data, &level_obj, &deflate,
                                     &byteorder, &out_obj))
        return nullptr;

    vx::Ref src(vx::shared.array_input(data, out_obj));
    if (!src)
        return nullptr;
    PyArrayObject *array = reinterpret_cast<PyArrayObject *>(src.get());
    const Py_ssize_t srcsize = PyArray_NBYTES(array);

    int byteswap;
    if (!byteswap_flag(byteorder, &byteswap))
        return nullptr;
    long level = Z_DEFAULT_COMPRESSION;
    // None gives Z_DEFAULT_COMPRESSION. Any other level must lie between -1 and
    // Z_BEST_COMPRESSION.
    if (!vx::default_long(level_obj, Z_DEFAULT_COMPRESSION, -1, Z_BEST_COMPRESSION, &level))
        return nullptr;

    Py_ssize_t stride;
    // A 2-D array has one sample per pixel. In 3-D, the last axis gives the samples per pixel. For
    // example, shape (64, 32, 3) gives width 32 and stride 3.
    if (PyArray_NDIM(array) == 2)
        stride = 1;
    else if (PyArray_NDIM(array) == 3)
        stride = PyArray_DIM(array, 2);
    else
        return PyErr_Format(PyExc_ValueError, "data must be a 2D or 3D array");
    const Py_ssize_t width = PyArray_DIM(array, 1);

    PyObject *dtype = reinterpret_cast<PyObject *>(PyArray_DESCR(array));
    // The dtype decides the sample format the library encodes from. Anything but uint8, uint16 or
    // float32 is refused.
    const int datafmt = datafmt_of(dtype, {NPY_UINT8, NPY_UINT16, NPY_FLOAT32});
    if (datafmt == -2)
        return nullptr;
    if (datafmt < 0)
        return PyErr_Format(PyExc_ValueError, "dtype %R not in {uint8, uint16, float32}", dtype);

    // An unaligned input is replaced by an aligned C-order copy with the same byte count, so
    // srcsize stays right.
    if (!PyArray_ISALIGNED(array)) {
        src.reset(PyArray_NewCopy(array, NPY_CORDER));
        if (!src)
            return nullptr;
        array = reinterpret_cast<PyArrayObject *>(src.get());
    }

    vx::OutputBuffer out;
    if (!out.parse(out_obj))
        return nullptr;
    Py_ssize_t dstsize = out.requested();
    if (dstsize < 0) {
        // Two bytes per sample, plus zlib's worst-case overhead.
        dstsize = srcsize * 2 / PyArray_ITEMSIZE(array);
        if (deflate)
            dstsize += (dstsize >> 12) + (dstsize >> 14) + (dstsize >> 25) + 13;
    }
    // A caller's output is viewed writable, so a read-only buffer is refused
    // by its exporter instead of being written behind its back.
    if (!out.reserve(dstsize, vx::Given::bytes))
        return nullptr;

    // The status is computed inside the GIL-free block. It is raised only after the GIL is back.
    vx_status status = vx_status_ok();
    ssize_t ret;
    {
        vx::NoGil nogil;
        const void *samples = PyArray_DATA(array);
        if (deflate)
            ret = pixarlog_encode(samples, srcsize, out.data(), out.capacity(), width, stride,
                                  datafmt, static_cast<int>(level), byteswap);
        else
            ret = pixarlog_encode_raw(samples, srcsize, out.data(), out.capacity(), width, stride,
                                      datafmt, byteswap);
        status = pixarlog_status(deflate ? "pixarlog_encode" : "pixarlog_encode_raw", ret);
    }
    if (status.code != VX_OK)
        return vx::raise_status(status, PixarlogError);
    // ret is the number of encoded bytes written. finish trims the output to that length.
    return out.finish(static_cast<Py_ssize_t>(ret));
}

// ---------------------------------------------------------------------------
// pixarlog_decode

PyObject *pixarlog_decode_py(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"", "shape", "dtype", "deflate", "byteorder", "out", nullptr};
    PyObject *data, *shape = Py_None, *dtype = Py_None, *byteorder = Py_None, *out_obj = Py_None;
    int deflate = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOpOO:pixarlog_decode",
                                     const_cast<char **>(kwlist), &data, &shape, &dtype, &deflate,
                                     &byteorder, &out_obj))
        return nullptr;

    vx::View src;
    // Unlike the fax decoders, None data is read as empty input here.
    if (!vx::byte_view(data, src, vx::Access::read, vx::IfNone::empty))
        return nullptr;
    int byteswap;
    if (!byteswap_flag(byteorder, &byteswap))
        return nullptr;
    if (out_obj == data)
        return PyErr_Format(PyExc_ValueError, "cannot transform in-place");

    vx::Ref shape_ref = vx::Ref::borrow(shape), dtype_ref = vx::Ref::borrow(dtype);
    // When out is an array, a missing shape or dtype is taken from it. An explicit argument always
    // wins.
    if (PyArray_Check(out_obj)) {
        PyArrayObject *given = reinterpret_cast<PyArrayObject *>(out_obj);
        if (shape == Py_None)
            shape_ref.reset(PyArray_IntTupleFromIntp(PyArray_NDIM(given), PyArray_DIMS(given)));
        if (shape_ref && dtype == Py_None)
            dtype_ref = vx::Ref::borrow(reinterpret_cast<PyObject *>(PyArray_DESCR(given)));
        // shape_ref is null only if building the tuple from out's dimensions failed.
        if (!shape_ref)
            return nullptr;
    }

    vx::Ref outdtype;
    int datafmt;
    // With no dtype from the caller or out, the output is uint16 in the 16-bit format.
    if (dtype_ref.get() == Py_None) {
        outdtype.reset(reinterpret_cast<PyObject *>(PyArray_DescrFromType(NPY_UINT16)));
        datafmt = PIXARLOG_DATAFMT_16BIT;
        if (!outdtype)
            return nullptr;
    } else {
        outdtype.reset(vx::shared.as_dtype(dtype_ref.get()));
        if (!outdtype)
            return nullptr;
        datafmt = datafmt_of(outdtype.get(), {NPY_UINT8, NPY_FLOAT32, NPY_UINT16});
        if (datafmt == -2)
            return nullptr;
        if (datafmt < 0)
            return PyErr_Format(PyExc_ValueError, "dtype=%R not in {uint8, uint16, float32}",
                                outdtype.get());
    }

    // Without out, the shape must be given.
    if (shape_ref.get() == Py_None)
        return PyErr_Format(PyExc_TypeError, "shape is required");
    // Any sequence is accepted as a shape, e.g. a list [h, w].
    vx::Ref shape_tuple(PySequence_Tuple(shape_ref.get()));
    if (!shape_tuple)
        return nullptr;
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape_tuple.get());
    if (ndim != 2 && ndim != 3)
        return PyErr_Format(PyExc_ValueError,
                            "shape must be 2D (height, width) or 3D (height, width, channels)");
    // Items 1 and, for 3-D, 2 of the shape give the width and the samples per pixel. These are
    // passed to the decoder as in encode.
    const Py_ssize_t width =
        PyNumber_AsSsize_t(PyTuple_GET_ITEM(shape_tuple.get(), 1), PyExc_OverflowError);
    if (width == -1 && PyErr_Occurred())
        return nullptr;
    Py_ssize_t stride = 1;
    if (ndim == 3) {
        stride = PyNumber_AsSsize_t(PyTuple_GET_ITEM(shape_tuple.get(), 2), PyExc_OverflowError);
        if (stride == -1 && PyErr_Occurred())
            return nullptr;
    }

    vx::Ref out(vx::shared.create_array(out_obj, shape_tuple.get(), outdtype.get(), Py_None, 0));
    if (!out)
        return nullptr;
    PyArrayObject *array = reinterpret_cast<PyArrayObject *>(out.get());
    PyObject *made = reinterpret_cast<PyObject *>(PyArray_DESCR(array));
    // The array actually made must have the requested dtype. For example, a uint8 out with
    // dtype=uint16 is refused.
    int same = PyObject_RichCompareBool(made, outdtype.get(), Py_EQ);
    if (same < 0)
        return nullptr;
    if (!same)
        return PyErr_Format(PyExc_ValueError, "invalid output dtype %S", made);
    // The decoder writes samples in place, so an unaligned output array is refused rather than
    // copied.
    if (!PyArray_ISALIGNED(array))
        return PyErr_Format(PyExc_ValueError, "output array is not aligned");
    const Py_ssize_t dstsize = PyArray_NBYTES(array);

    vx_status status = vx_status_ok();
    {
        vx::NoGil nogil;
        uint8_t *dst = static_cast<uint8_t *>(PyArray_DATA(array));
        if (out_obj == Py_None)  // a new array of the caller's shape, written whole
            vx_prefault(dst, static_cast<size_t>(dstsize));
        ssize_t ret;
        if (deflate)
            ret = pixarlog_decode(src.data(), src.size(), dst, dstsize, width, stride, datafmt,
                                  byteswap);
        else
            ret = pixarlog_decode_raw(src.data(), src.size(), dst, dstsize, width, stride, datafmt,
                                      byteswap);
        // Rows the data did not supply are zero.
        if (ret < 0)
            status = pixarlog_status(deflate ? "pixarlog_decode" : "pixarlog_decode_raw", ret);
        else if (ret < dstsize)
            std::memset(dst + ret, 0, static_cast<size_t>(dstsize - ret));
    }
    if (status.code != VX_OK)
        return vx::raise_status(status, PixarlogError);
    return out.release();
}

// ---------------------------------------------------------------------------
// Module body

PyMethodDef pixarlog_functions[] = {
    {"pixarlog_version", pixarlog_version_py, METH_NOARGS, pixarlog_version_doc},
    {"pixarlog_check", pixarlog_check_py, METH_O, pixarlog_check_doc},
    {"pixarlog_encode", (PyCFunction)(void (*)(void))pixarlog_encode_py,
     METH_VARARGS | METH_KEYWORDS, pixarlog_encode_doc},
    {"pixarlog_decode", (PyCFunction)(void (*)(void))pixarlog_decode_py,
     METH_VARARGS | METH_KEYWORDS, pixarlog_decode_doc},
    {nullptr, nullptr, 0, nullptr},
};

// from zlib import Z_BEST_COMPRESSION, Z_DEFAULT_COMPRESSION
bool import_zlib_constants(PyObject *module) {
    // zlib's Python module is imported so that its two level constants appear as attributes of
    // this module.
    vx::Ref zlib_module(PyImport_ImportModule("zlib"));
    if (!zlib_module)
        return false;
    for (const char *name : {"Z_BEST_COMPRESSION", "Z_DEFAULT_COMPRESSION"}) {
        if (!vx::add_object(module, name, PyObject_GetAttrString(zlib_module.get(), name)))
            return false;
    }
    return true;
}

bool module_body(PyObject *module) {
    if (!import_zlib_constants(module))
        return false;
    // pixarlog_init runs before any function is added, so no codec call can come first.
    pixarlog_init();
    // libdeflate has no run-time version query: vexlora.versions() reports
    // the version of the header the module was built with.
    if (PyModule_AddStringConstant(module, "_libdeflate_version", LIBDEFLATE_VERSION_STRING) < 0)
        return false;
    if (!vx::add_object(module, "PIXARLOG",
                        vx::new_constants_class(module, "PIXARLOG", "PixarLog codec constants.")))
        return false;
    // Any class left from an earlier module_body is released before a new one replaces it.
    Py_XDECREF(PixarlogError);
    PixarlogError = vx::new_exception_class(module, "PixarlogError", "PixarLog codec exceptions.",
                                            &pixarlogerror_init_def);
    if (PixarlogError == nullptr ||
        PyModule_AddObjectRef(module, "PixarlogError", PixarlogError) < 0)
        return false;
    return vx::add_functions(module, pixarlog_functions);
}

// The module is named "_filmcurve". module_body runs when the module is created.
const vx::ModuleInfo module_info = {"_filmcurve", module_doc, module_body};

}  // namespace

// VX_MODULE builds the module's init entry point from module_info.
VX_MODULE(_filmcurve, module_info)
