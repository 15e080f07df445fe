// vexlora._shared: input views, output buffers and arrays, argument helpers.
//
// The codec modules bind the C functions below through the capsules of the
// dict `_C_API` (see _shared.h for the contract of each). The same functions
// are reachable from Python under their names, for tests and for callers
// that want the same argument conventions.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <numpy/arrayobject.h>

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "_compat.h"
#include "_shared.h"

namespace {

// An owned reference, released on scope exit.
struct Ref {
    // The owned reference, or null when empty or after release(); the destructor drops whatever is
    // still held here.
    PyObject *p;
    explicit Ref(PyObject *owned = nullptr) : p(owned) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p); }
    // Hands ownership to the caller and empties the Ref, so the destructor no longer decrements
    // it; used wherever a held object becomes the return value.
    PyObject *release() {
        PyObject *q = p;
        p = nullptr;
        return q;
    }
    explicit operator bool() const { return p != nullptr; }
};

// On success the caller owns two things: a new reference to data, and the filled view, which it
// must free with PyBuffer_Release. On failure the view is not filled and only the exception is
// set. None is refused before the buffer request so that it gets this message rather than the
// buffer protocol's generic one. The out parameter is ignored.
PyObject *readable_input(PyObject *data, PyObject * /*out*/, Py_buffer *view) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "Argument 'data' must not be None");
        return nullptr;
    }
    // PyBUF_SIMPLE: one contiguous block of bytes, whatever the exporter's
    // item format; a non-contiguous exporter refuses with BufferError.
    if (PyObject_GetBuffer(data, view, PyBUF_SIMPLE) < 0)
        return nullptr;
    return Py_NewRef(data);
}

// Returns a new C-contiguous ndarray reference for any input NumPy can convert. PyArray_FromAny
// hands back the input array itself when it already satisfies the flag, and a contiguous copy
// otherwise. A null dtype keeps the input's own dtype.
PyObject *array_input(PyObject *data, PyObject * /*out*/) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "Argument 'data' must not be None");
        return nullptr;
    }
    if (PyArray_Check(data))
        return PyArray_FromAny(data, nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS, nullptr);
    if (PyBytes_Check(data) || PyByteArray_Check(data)) {
        // NumPy turns bytes into a string scalar; a memoryview gives uint8.
        Ref view(PyMemoryView_FromObject(data));
        // Creating the memoryview fails for bytes-like objects whose buffer cannot be exported.
        if (!view)
            return nullptr;
        // Example: b'abc' becomes a 1-D uint8 array of 3 items rather than a 0-D string scalar.
        // The Ref drops this function's reference to the memoryview on return.
        return PyArray_FromAny(view.p, nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS, nullptr);
    }
    return PyArray_FromAny(data, nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS, nullptr);
}

// Requests a writable buffer, so read-only exporters and objects without a buffer fail with the
// buffer protocol's own error. On success the caller owns a new reference to out and must release
// the view.
PyObject *inplace_input(PyObject *out, Py_buffer *view) {
    if (PyObject_GetBuffer(out, view, PyBUF_WRITABLE) < 0)
        return nullptr;
    return Py_NewRef(out);
}

// Returns the tuple (out or None, size, outgiven, outtype). A size of -1 means no size was
// requested. Examples: None gives (None, -1, False, bytes); 4096 gives (None, 4096, False, bytes);
// bytearray, the type itself, gives (None, -1, False, bytearray); an instance bytearray(100) gives
// (that object, 100, True, bytearray).
PyObject *parse_output(PyObject *out) {
    if (out == Py_None)
        return Py_BuildValue("(OnOO)", Py_None, (Py_ssize_t)-1, Py_False, &PyBytes_Type);
    if (PyLong_Check(out)) {
        Py_ssize_t n = PyLong_AsSsize_t(out);
        // -1 together with a set error means the int did not fit in Py_ssize_t or could not be
        // converted.
        if (n == -1 && PyErr_Occurred())
            return nullptr;
        if (n < 0) {
            PyErr_Format(PyExc_ValueError, "out=%zd < 0", n);
            return nullptr;
        }
        return Py_BuildValue("(OnOO)", Py_None, n, Py_False, &PyBytes_Type);
    }
    // These compare against the type objects themselves, so a requested output type is told apart
    // from an output instance.
    if (out == (PyObject *)&PyBytes_Type || out == (PyObject *)&PyByteArray_Type)
        return Py_BuildValue("(OnOO)", Py_None, (Py_ssize_t)-1, Py_False, out);
    if (PyObject_CheckBuffer(out)) {
        // Writability is checked where the output is written, with the
        // buffer protocol's own error for a read-only object.
        Py_buffer view;
        if (PyObject_GetBuffer(out, &view, PyBUF_SIMPLE) < 0)
            return nullptr;
        // Only the byte length is kept. The view is released at once, so the object is not left
        // exported after this call.
        Py_ssize_t n = view.len;
        PyBuffer_Release(&view);
        return Py_BuildValue("(OnOO)", out, n, Py_True, Py_TYPE(out));
    }
    // Every other object, including a type other than bytes or bytearray, is refused here.
    PyErr_Format(PyExc_TypeError, "out type not supported: %.200s", Py_TYPE(out)->tp_name);
    return nullptr;
}

// Allocates an uninitialised bytes or bytearray of exactly size bytes; a null or None outtype
// means bytes. When copy is non-null, the first size bytes are copied from it, so copy must hold
// at least that many (py_create_output checks this). A size of 0 yields an empty object.
PyObject *create_output(PyObject *outtype, Py_ssize_t size, const void *copy) {
    if (size < 0) {
        PyErr_Format(PyExc_ValueError, "output size=%zd < 0", size);
        return nullptr;
    }
    PyObject *out;
    if (outtype == (PyObject *)&PyByteArray_Type) {
        out = PyByteArray_FromStringAndSize(nullptr, size);
        if (out != nullptr)
            vx_advise_hugepages(PyByteArray_AS_STRING(out), static_cast<size_t>(size));
    } else if (outtype == nullptr || outtype == Py_None || outtype == (PyObject *)&PyBytes_Type) {
        out = PyBytes_FromStringAndSize(nullptr, size);
        if (out != nullptr)
            vx_advise_hugepages(PyBytes_AS_STRING(out), static_cast<size_t>(size));
    } else {
        PyErr_Format(PyExc_TypeError, "output type not supported: %.200R", outtype);
        return nullptr;
    }
    // The copy runs after either branch; PyByteArray_Check selects the matching data pointer,
    // because bytes and bytearray keep their storage at different places.
    if (out != nullptr && copy != nullptr)
        std::memcpy(PyByteArray_Check(out) ? PyByteArray_AS_STRING(out) : PyBytes_AS_STRING(out),
                    copy, static_cast<size_t>(size));
    return out;
}

// Steals the reference to out: Ref owns it from the first line, so every error path releases it.
// used must lie in [0, size], otherwise SystemError is raised.
PyObject *return_output(PyObject *out, Py_ssize_t size, Py_ssize_t used, int outgiven) {
    Ref owned(out);
    if (used < 0 || used > size) {
        PyErr_Format(PyExc_SystemError, "output used=%zd not in [0, %zd]", used, size);
        return nullptr;
    }
    // For a caller's object, nothing is resized. A shorter result is a byte memoryview over its
    // first used bytes. Example: bytearray(100) with used=60 gives a 60-byte memoryview sharing
    // that bytearray's memory.
    if (outgiven) {
        if (used == size)
            return owned.release();
        Ref view(PyMemoryView_FromObject(out));
        if (!view)
            return nullptr;
        // A multi-dimensional or non-byte view is cast to flat unsigned bytes so the slice counts
        // bytes. Example: a float64 array of 10 items with used=24 becomes a 24-byte slice, not a
        // 24-item one. The cast raises for a non-contiguous buffer.
        if (PyMemoryView_GET_BUFFER(view.p)->ndim != 1 ||
            PyMemoryView_GET_BUFFER(view.p)->itemsize != 1) {
            Ref cast(PyObject_CallMethod(view.p, "cast", "s", "B"));
            if (!cast)
                return nullptr;
            Py_SETREF(view.p, cast.release());
        }
        return PySequence_GetSlice(view.p, 0, used);
    }
    // From here on, out was allocated by create_output, so it can be shrunk or replaced freely.
    if (used == size)
        return owned.release();
    // Only an exact bytearray is resized in place; subclasses fall through to the memoryview path
    // at the end.
    if (PyByteArray_CheckExact(out)) {
        if (PyByteArray_Resize(out, used) < 0)
            return nullptr;
        return owned.release();
    }
    // A reference count of 1 means only this function holds the object. On failure _PyBytes_Resize
    // frees the object and nulls p, which is why ownership was released from the Ref first.
    if (PyBytes_CheckExact(out) && Py_REFCNT(out) == 1) {
        // Shrinking a bytes object that nobody else has seen reallocates
        // in place instead of copying the whole output.
        PyObject *p = owned.release();
        if (_PyBytes_Resize(&p, used) < 0)
            return nullptr;
        return p;
    }
    // A bytes object that is shared or a subclass is copied instead. The Ref then drops the
    // original.
    if (PyBytes_Check(out))
        return PyBytes_FromStringAndSize(PyBytes_AS_STRING(out), used);
    Ref view(PyMemoryView_FromObject(out));
    return view ? PySequence_GetSlice(view.p, 0, used) : nullptr;
}

// dims from a shape sequence; number of dimensions or -1.
int parse_shape(PyObject *shape, int maxdim, Py_ssize_t *dims) {
    // dims must have room for maxdim entries and is partly written when an error occurs. An empty
    // sequence gives 0 dimensions. A non-sequence raises TypeError with the message given here.
    Ref seq(PySequence_Fast(shape, "shape must be a sequence of ints"));
    if (!seq)
        return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.p);
    if (n > maxdim) {
        PyErr_Format(PyExc_ValueError, "shape has %zd dimensions, more than %d", n, maxdim);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        // Items convert through __index__, so floats are refused. Passing OverflowError makes
        // values beyond Py_ssize_t raise instead of being clipped.
        Py_ssize_t v = PyNumber_AsSsize_t(PySequence_Fast_GET_ITEM(seq.p, i), PyExc_OverflowError);
        if (v == -1 && PyErr_Occurred())
            return -1;
        if (v < 0) {
            PyErr_Format(PyExc_ValueError, "negative dimension %zd in shape", v);
            return -1;
        }
        dims[i] = v;
    }
    // n is at most maxdim, an int, so this cast cannot truncate.
    return static_cast<int>(n);
}

// Accepts anything NumPy's dtype converter does, such as a type, a string or a dtype, and returns
// a new descriptor reference; on failure NumPy's exception is left set.
PyObject *as_dtype(PyObject *dtype) {
    PyArray_Descr *descr = nullptr;
    if (!PyArray_DescrConverter(dtype, &descr))
        return nullptr;
    return reinterpret_cast<PyObject *>(descr);
}

// An ndarray `out` to write a result of `nd` dims and dtype `descr` into.
PyObject *array_from_ndarray(PyObject *out, int nd, npy_intp *dims, PyArray_Descr *descr) {
    // Returns out itself when the shape already matches. Otherwise it returns a reshaped view
    // sharing out's memory; this is always a view because out is C-contiguous. Example: out of
    // shape (6,) with dims (2, 3) gives a (2, 3) view. descr is only read, not stolen.
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(out);
    if (!PyArray_ISWRITEABLE(arr)) {
        PyErr_SetString(PyExc_ValueError, "output array is not writable");
        return nullptr;
    }
    if (!PyArray_IS_C_CONTIGUOUS(arr)) {
        PyErr_SetString(PyExc_ValueError, "output array is not C-contiguous");
        return nullptr;
    }
    if (!PyArray_EquivTypes(PyArray_DESCR(arr), descr)) {
        PyErr_Format(PyExc_ValueError, "output array has dtype %R, not %R",
                     (PyObject *)PyArray_DESCR(arr), (PyObject *)descr);
        return nullptr;
    }
    // The product of dims, which is 1 for nd == 0. A mismatch in element count is refused even
    // when the byte size would fit.
    npy_intp size = PyArray_MultiplyList(dims, nd);
    if (PyArray_SIZE(arr) != size) {
        PyErr_Format(PyExc_ValueError, "output array has %zd elements, not %zd",
                     (Py_ssize_t)PyArray_SIZE(arr), (Py_ssize_t)size);
        return nullptr;
    }
    if (PyArray_NDIM(arr) == nd && PyArray_CompareLists(PyArray_DIMS(arr), dims, nd))
        return Py_NewRef(out);
    PyArray_Dims newshape = {dims, nd};
    return PyArray_Newshape(arr, &newshape, NPY_CORDER);
}

// Returns a new array of shape and dtype. With out None or null it is freshly allocated,
// zero-filled when zero is set, uninitialised otherwise. A given ndarray is checked and possibly
// reshaped. Any other writable, C-contiguous buffer of exactly the right byte length is wrapped
// without copying.
PyObject *create_array(PyObject *out, PyObject *shape, PyObject *dtype, PyObject *strides,
                       int zero) {
    npy_intp dims[NPY_MAXDIMS];
    int nd = parse_shape(shape, NPY_MAXDIMS, dims);
    if (nd < 0)
        return nullptr;
    if (strides != nullptr && strides != Py_None) {
        PyErr_SetString(PyExc_ValueError,
                        "output arrays are always C-contiguous: strides must be None");
        return nullptr;
    }
    PyArray_Descr *descr = nullptr;
    if (!PyArray_DescrConverter(dtype, &descr))
        return nullptr;
    // Holds the converter's new descriptor reference, so every exit path below releases it.
    Ref descr_ref(reinterpret_cast<PyObject *>(descr));

    if (out == nullptr || out == Py_None) {
        // PyArray_Zeros and PyArray_Empty consume a descriptor reference even when they fail. The
        // extra one keeps descr_ref's release balanced.
        Py_INCREF(descr);  // the constructors steal a reference
        return zero ? PyArray_Zeros(nd, dims, descr, 0) : PyArray_Empty(nd, dims, descr, 0);
    }
    if (PyArray_Check(out))
        return array_from_ndarray(out, nd, dims, descr);
    if (!PyObject_CheckBuffer(out)) {
        PyErr_Format(PyExc_TypeError,
                     "output must be None, a numpy.ndarray or a writable buffer, not %.200s",
                     Py_TYPE(out)->tp_name);
        return nullptr;
    }
    // A memoryview gives access to the exporter's readonly flag, contiguity and length without
    // holding a raw Py_buffer.
    Ref view(PyMemoryView_FromObject(out));
    if (!view)
        return nullptr;
    Py_buffer *buf = PyMemoryView_GET_BUFFER(view.p);
    if (buf->readonly) {
        PyErr_SetString(PyExc_ValueError, "output buffer is not writable");
        return nullptr;
    }
    if (!PyBuffer_IsContiguous(buf, 'C')) {
        PyErr_SetString(PyExc_ValueError, "output buffer is not C-contiguous");
        return nullptr;
    }
    // Example: shape (2, 3) with float32 needs 2*3*4 = 24 bytes. A 32-byte buffer is refused too,
    // not just a shorter one.
    npy_intp nbytes = PyArray_MultiplyList(dims, nd) * PyDataType_ELSIZE(descr);
    if (buf->len != nbytes) {
        PyErr_Format(PyExc_ValueError, "output buffer has %zd bytes, not %zd", buf->len,
                     (Py_ssize_t)nbytes);
        return nullptr;
    }
    // PyArray_NewFromDescr steals a descriptor reference, so one is added here to keep descr_ref's
    // release valid.
    Py_INCREF(descr);
    PyObject *arr = PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, nullptr, buf->buf,
                                         NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE, nullptr);
    if (arr == nullptr)
        return nullptr;
    // The memoryview keeps the caller's buffer exported while the array lives.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(arr), view.release()) < 0) {
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

// A real number from value: int (through __index__) or float.
PyObject *as_number(PyObject *value) {
    // int, float and their subclasses, bool included, are returned as they are. __index__ objects
    // become int, and objects with only __float__ become float.
    if (PyLong_Check(value) || PyFloat_Check(value))
        return Py_NewRef(value);
    if (PyIndex_Check(value))
        return PyNumber_Index(value);
    if (Py_TYPE(value)->tp_as_number != nullptr &&
        Py_TYPE(value)->tp_as_number->nb_float != nullptr)
        return PyNumber_Float(value);
    PyErr_Format(PyExc_TypeError, "expected a number, not %.200s", Py_TYPE(value)->tp_name);
    return nullptr;
}

PyObject *default_value(PyObject *value, PyObject *deflt, PyObject *lo, PyObject *hi) {
    // The default is returned untouched: it is neither converted nor clamped.
    if (value == Py_None)
        return Py_NewRef(deflt);
    Ref number(as_number(value));
    if (!number)
        return nullptr;
    // NaN is refused because both comparisons below are false for it, so it would otherwise pass
    // through unclamped.
    if (PyFloat_Check(number.p) && std::isnan(PyFloat_AS_DOUBLE(number.p))) {
        PyErr_SetString(PyExc_ValueError, "value must not be NaN");
        return nullptr;
    }
    // The bound objects themselves are returned when clamping. Example: lo=1, hi=22 and value 30.5
    // gives the int 22; a value of 0 gives 1.
    int below = PyObject_RichCompareBool(number.p, lo, Py_LT);
    if (below < 0)
        return nullptr;
    if (below)
        return Py_NewRef(lo);
    int above = PyObject_RichCompareBool(number.p, hi, Py_GT);
    if (above < 0)
        return nullptr;
    if (above)
        return Py_NewRef(hi);
    return number.release();
}

// "ZSTD (0), LZ4 (1)" for the error messages of enum_value.
PyObject *enum_members_text(PyObject *enumclass) {
    // Lists every entry of __members__, aliases included, in that mapping's order, as name
    // followed by str(value).
    Ref members(PyObject_GetAttrString(enumclass, "__members__"));
    if (!members)
        return nullptr;
    Ref items(PyMapping_Items(members.p));
    if (!items)
        return nullptr;
    Ref parts(PyList_New(0));
    if (!parts)
        return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.p); i++) {
        PyObject *item = PyList_GET_ITEM(items.p, i);
        Ref value(PyObject_GetAttrString(PyTuple_GET_ITEM(item, 1), "value"));
        if (!value)
            return nullptr;
        Ref text(PyUnicode_FromFormat("%U (%S)", PyTuple_GET_ITEM(item, 0), value.p));
        if (!text || PyList_Append(parts.p, text.p) < 0)
            return nullptr;
    }
    Ref sep(PyUnicode_FromString(", "));
    return sep ? PyUnicode_Join(sep.p, parts.p) : nullptr;
}

PyObject *enum_error(PyObject *value, PyObject *enumclass) {
    // Always returns null so callers can write return enum_error(...). If building the message
    // fails, the exception from that attempt stays set instead of the ValueError.
    Ref text(enum_members_text(enumclass));
    Ref qualname(PyObject_GetAttrString(enumclass, "__qualname__"));
    if (text && qualname)
        PyErr_Format(PyExc_ValueError, "%R is not a valid %U; valid values: %U", value, qualname.p,
                     text.p);
    return nullptr;
}

// The member whose name matches `name` case-insensitively, or NULL (no error).
PyObject *enum_by_name(PyObject *name, PyObject *enumclass) {
    // Each step runs only when the previous one succeeded, so a failure anywhere leaves items null
    // with the error set. Callers tell failure from no match by PyErr_Occurred(). Example: ' zstd
    // ' strips and upper-cases to 'ZSTD', matching a member named Zstd.
    Ref members(PyObject_GetAttrString(enumclass, "__members__"));
    Ref wanted(members ? PyObject_CallMethod(name, "strip", nullptr) : nullptr);
    Ref upper(wanted ? PyObject_CallMethod(wanted.p, "upper", nullptr) : nullptr);
    Ref items(upper ? PyMapping_Items(members.p) : nullptr);
    if (!items)
        return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.p); i++) {
        PyObject *item = PyList_GET_ITEM(items.p, i);
        Ref key(PyObject_CallMethod(PyTuple_GET_ITEM(item, 0), "upper", nullptr));
        if (!key)
            return nullptr;
        int eq = PyObject_RichCompareBool(key.p, upper.p, Py_EQ);
        if (eq < 0)
            return nullptr;
        // The first match in __members__ order wins. The member is borrowed from the items list,
        // hence the new reference.
        if (eq)
            return Py_NewRef(PyTuple_GET_ITEM(item, 1));
    }
    return nullptr;
}

PyObject *enum_value(PyObject *value, PyObject *enumclass) {
    // Checks run in order: a member instance is returned as is; a str is looked up by name; an int
    // other than bool is looked up by value; anything else raises ValueError listing the valid
    // members.
    int inst = PyObject_IsInstance(value, enumclass);
    if (inst < 0)
        return nullptr;
    if (inst)
        return Py_NewRef(value);
    // Importing enum on each call is cheap after the first, because the module is cached in
    // sys.modules. Flag decides whether '|' names and bit masks apply.
    Ref flag_module(PyImport_ImportModule("enum"));
    Ref flag_class(flag_module ? PyObject_GetAttrString(flag_module.p, "Flag") : nullptr);
    if (!flag_class)
        return nullptr;
    int is_flag = PyObject_IsSubclass(enumclass, flag_class.p);
    if (is_flag < 0)
        return nullptr;

    if (PyUnicode_Check(value)) {
        // A name, or for flags names joined with '|'.
        if (is_flag) {
            Ref bar(PyUnicode_FromString("|"));
            // A maxsplit of -1 splits at every bar. An empty part, as in 'A|', strips to '' and
            // matches no member, so the whole value is refused.
            Ref names(bar ? PyUnicode_Split(value, bar.p, -1) : nullptr);
            if (!names)
                return nullptr;
            Ref result;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.p); i++) {
                Ref member(enum_by_name(PyList_GET_ITEM(names.p, i), enumclass));
                if (!member)
                    return PyErr_Occurred() ? nullptr : enum_error(value, enumclass);
                if (!result) {
                    result.p = member.release();
                } else {
                    Ref both(PyNumber_Or(result.p, member.p));
                    if (!both)
                        return nullptr;
                    Py_SETREF(result.p, both.release());
                }
            }
            // Splitting a str always yields at least one part, so result holds a member here.
            return result.release();
        }
        Ref member(enum_by_name(value, enumclass));
        if (!member)
            return PyErr_Occurred() ? nullptr : enum_error(value, enumclass);
        return member.release();
    }
    // bool supports __index__ but is excluded, so True is not taken as the member with value 1.
    if (PyIndex_Check(value) && !PyBool_Check(value)) {
        Ref number(PyNumber_Index(value));
        if (!number)
            return nullptr;
        if (is_flag) {
            // Flag classes that keep unknown bits would accept any int.
            long long all = 0;
            Ref members(PyObject_GetAttrString(enumclass, "__members__"));
            Ref values(members ? PyMapping_Values(members.p) : nullptr);
            if (!values)
                return nullptr;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.p); i++) {
                long long bits = PyLong_AsLongLong(PyList_GET_ITEM(values.p, i));
                if (bits == -1 && PyErr_Occurred())
                    return nullptr;
                all |= bits;
            }
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(number.p, &overflow);
            if (v == -1 && PyErr_Occurred())
                return nullptr;
            if (overflow || v < 0 || (v & ~all) != 0)
                return enum_error(value, enumclass);
        }
        // Calling the class looks the member up by value. Its ValueError is replaced by the
        // message listing valid members, and any other exception passes through unchanged.
        PyObject *member = PyObject_CallOneArg(enumclass, number.p);
        if (member == nullptr && PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return enum_error(value, enumclass);
        }
        return member;
    }
    return enum_error(value, enumclass);
}

// The number of processors this process may run on (its affinity mask),
// at least 1.
Py_ssize_t usable_processors() {
    // With pid 0, sched_getaffinity reports the calling thread's mask. If that call fails, the
    // count of online processors is used, and a -1 from sysconf is raised to 1 by the clamp.
    cpu_set_t set;
    Py_ssize_t n;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        n = CPU_COUNT(&set);
    else
        n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n;
}

// Returns 0 only with an exception set, since every success path yields at least 1. None means a
// single thread; 0 means every usable processor. Example with 8 usable processors: 3 gives 3,
// while 0 and 100 both give 8. More than 255 usable processors are capped at 255 to fit the
// uint8_t.
uint8_t default_threads(PyObject *numthreads) {
    if (numthreads == Py_None)
        return 1;
    // True is not a thread count, though it converts to 1.
    if (PyBool_Check(numthreads)) {
        PyErr_Format(PyExc_TypeError, "numthreads=%R is not an integer", numthreads);
        return 0;
    }
    Py_ssize_t n = PyNumber_AsSsize_t(numthreads, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred())
        return 0;
    if (n < 0) {
        PyErr_Format(PyExc_ValueError, "numthreads=%zd < 0", n);
        return 0;
    }
    // More threads than processors only add start-up cost and memory (a
    // made-up numthreads=100000 would start as many threads as the work
    // has batches), so every count is capped at the processors usable.
    const Py_ssize_t usable = usable_processors();
    if (n == 0 || n > usable)
        n = usable;
    return static_cast<uint8_t>(n > 255 ? 255 : n);
}

// The capability bits of _image_layout masks, as exported below.
namespace layout_bits {
// Each VX_CONSTANTS entry becomes a uint64_t constant here, for the mask tests below; the same
// list is given static storage further down for the capsules.
#define VX_LAYOUT_BIT(name, value) constexpr uint64_t name = (value);
VX_CONSTANTS(VX_LAYOUT_BIT)
#undef VX_LAYOUT_BIT
}  // namespace layout_bits

// The name NumPy gives a dtype of this kind and size, for messages.
const char *layout_dtype_name(char kind, int itemsize) {
    // kind is a numpy dtype.kind letter. Sizes without a fixed NumPy name fall back to a generic
    // word, for example ('u', 3) gives 'unsigned integer'.
    switch (kind) {
    case 'u':
        return itemsize == 1   ? "uint8"
               : itemsize == 2 ? "uint16"
               : itemsize == 4 ? "uint32"
               : itemsize == 8 ? "uint64"
                               : "unsigned integer";
    case 'i':
        return itemsize == 1   ? "int8"
               : itemsize == 2 ? "int16"
               : itemsize == 4 ? "int32"
               : itemsize == 8 ? "int64"
                               : "signed integer";
    case 'f':
        return itemsize == 2   ? "float16"
               : itemsize == 4 ? "float32"
               : itemsize == 8 ? "float64"
                               : "floating point";
    case 'c':
        return "complex";
    case 'b':
        return "bool";
    default:
        return "non-numeric";
    }
}

uint64_t layout_size_bit(int itemsize) {
    // Any other size, including the 0 that layout_read_dtype stores for odd sizes, returns 0, so
    // the mask test in image_layout fails.
    switch (itemsize) {
    case 1:
        return layout_bits::VX_SZ1;
    case 2:
        return layout_bits::VX_SZ2;
    case 4:
        return layout_bits::VX_SZ4;
    case 8:
        return layout_bits::VX_SZ8;
    case 16:
        return layout_bits::VX_SZ16;
    default:
        return 0;
    }
}

uint64_t layout_kind_bit(char kind) {
    // Other kinds, such as strings or objects, return 0 and are refused as unsupported.
    switch (kind) {
    case 'u':
        return layout_bits::VX_UINT;
    case 'i':
        return layout_bits::VX_SINT;
    case 'f':
        return layout_bits::VX_FLOAT;
    case 'c':
        return layout_bits::VX_COMPLEX;
    case 'b':
        return layout_bits::VX_BOOL;
    default:
        return 0;
    }
}

// Kind, item size and byte order of a numpy.dtype, read through its Python
// attributes.
bool layout_read_dtype(PyObject *dtype, char *kind, int *itemsize, bool *isnative) {
    // Reads the values only through attributes, so any object with kind, itemsize and isnative
    // works. On each failure it returns false with an exception set.
    Ref k(PyObject_GetAttrString(dtype, "kind"));
    if (!k)
        return false;
    const char *text = PyUnicode_Check(k.p) ? PyUnicode_AsUTF8(k.p) : nullptr;
    // The second byte must end the string, so kind must be exactly one UTF-8 byte.
    if (text == nullptr || text[0] == '\0' || text[1] != '\0') {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "dtype.kind must be a single character");
        return false;
    }
    *kind = text[0];
    Ref size(PyObject_GetAttrString(dtype, "itemsize"));
    if (!size)
        return false;
    const long n = PyLong_AsLong(size.p);
    if (n == -1 && PyErr_Occurred())
        return false;
    *itemsize = n > 0 && n <= 64 ? static_cast<int>(n) : 0;
    Ref native(PyObject_GetAttrString(dtype, "isnative"));
    if (!native)
        return false;
    const int t = PyObject_IsTrue(native.p);
    *isnative = t == 1;
    return t >= 0;
}

// Whether `samples` components per pixel fit the pixel layouts of `mask`:
// grey, grey with alpha, RGB, RGBA, or any count with extra samples.
bool layout_samples_supported(uint64_t mask, Py_ssize_t samples) {
    // VX_EXTRA permits any count from 1 to VX_MAXSAMPLES, whatever the grey, RGB and alpha bits
    // say.
    if (mask & layout_bits::VX_EXTRA)
        return samples >= 1 && samples <= static_cast<Py_ssize_t>(layout_bits::VX_MAXSAMPLES);
    switch (samples) {
    case 1:
        return (mask & layout_bits::VX_GRAY) != 0;
    case 2:
        // Example: a mask with VX_GRAY and VX_ALPHA but not VX_RGB accepts 1 or 2 samples and
        // refuses 3.
        return (mask & layout_bits::VX_GRAY) && (mask & layout_bits::VX_ALPHA);
    case 3:
        return (mask & layout_bits::VX_RGB) != 0;
    case 4:
        return (mask & layout_bits::VX_RGB) && (mask & layout_bits::VX_ALPHA);
    default:
        return false;
    }
}

// Samples are last in a 3-D array, or first when `planar` is true; a 2-D
// array is one sample. The photometric, extra-sample and colour-map
// arguments are for codecs that describe colour; none uses them yet.
int image_layout(uint64_t mask, int ndim, const Py_ssize_t *shape, PyObject *dtype,
                 PyObject * /*photometric*/, PyObject *bitspersample, PyObject *planar,
                 PyObject * /*extrasamples*/, PyObject * /*colormap*/, PyObject * /*reserved*/,
                 vx_layout *layout) {
    // Checks run in this order: dtype kind, item size, byte order, planar, dimensions, emptiness,
    // samples and bits per sample. The layout is written only once every check has passed, so it
    // is untouched when -1 is returned with an exception set.
    char kind = 0;
    int itemsize = 0;
    bool isnative = false;
    if (!layout_read_dtype(dtype, &kind, &itemsize, &isnative))
        return -1;
    const char *name = layout_dtype_name(kind, itemsize);
    if (!(mask & layout_kind_bit(kind))) {
        PyErr_Format(PyExc_ValueError, "dtype=%s not supported", name);
        return -1;
    }
    if (!(mask & layout_size_bit(itemsize))) {
        // The narrower message is used only when the mask allows 4-byte items. Example: float64
        // against a mask of VX_FLOAT and VX_SZ4 gives 'only float32 is supported'.
        if (kind == 'f' && (mask & layout_bits::VX_SZ4))
            PyErr_SetString(PyExc_ValueError, "only float32 is supported");
        else
            PyErr_Format(PyExc_ValueError, "dtype=%s not supported", name);
        return -1;
    }
    // One-byte items have no byte order to swap, so they pass regardless of isnative.
    if (!isnative && itemsize > 1) {
        PyErr_Format(PyExc_ValueError, "dtype=%s in non-native byte order not supported", name);
        return -1;
    }

    int is_planar = 0;
    // None counts as not planar. Other values go by truthiness, and an error from that test
    // propagates.
    if (planar != Py_None && (is_planar = PyObject_IsTrue(planar)) < 0)
        return -1;
    Py_ssize_t height, width, samples;
    if (ndim == 2) {
        height = shape[0];
        width = shape[1];
        samples = 1;
        // A 2-D array is always treated as contiguous, single-sample data, whatever planar says.
        is_planar = 0;
    } else if (ndim == 3) {
        if (is_planar && !(mask & layout_bits::VX_PLANAR)) {
            PyErr_SetString(PyExc_ValueError, "planar=True not supported");
            return -1;
        }
        // Example: planar shape (3, 480, 640) and contiguous shape (480, 640, 3) both give 3
        // samples, height 480 and width 640.
        samples = is_planar ? shape[0] : shape[2];
        height = is_planar ? shape[1] : shape[0];
        width = is_planar ? shape[2] : shape[1];
    } else {
        PyErr_Format(PyExc_ValueError, "ndim=%d not supported, expected 2 or 3", ndim);
        return -1;
    }
    if (height < 1 || width < 1) {
        PyErr_Format(PyExc_ValueError, "image of height=%zd and width=%zd is empty", height, width);
        return -1;
    }
    if (!layout_samples_supported(mask, samples)) {
        PyErr_Format(PyExc_ValueError, "samples=%zd not supported", samples);
        return -1;
    }

    // The default is the full item width, for example 16 for uint16. Example: with VX_BPS in the
    // mask, bitspersample=12 on uint16 passes, but 17 fails the range check. Without VX_BPS only
    // 16 is accepted.
    const int maxbits = 8 * itemsize;
    long bits = maxbits;
    if (bitspersample != Py_None) {
        bits = PyLong_AsLong(bitspersample);
        if (bits == -1 && PyErr_Occurred())
            return -1;
        if (bits != maxbits && !(mask & layout_bits::VX_BPS)) {
            PyErr_Format(PyExc_ValueError, "bitspersample=%ld not supported, must be %d", bits,
                         maxbits);
            return -1;
        }
        if (bits < 1 || bits > maxbits) {
            PyErr_Format(PyExc_ValueError, "bitspersample=%ld not in range [1, %d] of %s", bits,
                         maxbits, name);
            return -1;
        }
    }

    layout->height = height;
    layout->width = width;
    layout->samples = samples;
    layout->bitspersample = static_cast<int>(bits);
    layout->planar = is_planar;
    layout->itemsize = itemsize;
    layout->kind = kind;
    return 0;
}

int check_range(const char *name, Py_ssize_t value, Py_ssize_t lo, Py_ssize_t hi) {
    // Both ends are inclusive. Example: name 'level' with value 30 in [1, 22] raises 'level=30 not
    // in [1, 22]'.
    if (value >= lo && value <= hi)
        return 0;
    PyErr_Format(PyExc_ValueError, "%s=%zd not in [%zd, %zd]", name, value, lo, hi);
    return -1;
}

Py_ssize_t buffer_size(PyObject *obj) {
    // Returns the byte length, or -1 with an exception set. The view is released at once so the
    // object does not stay exported.
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0)
        return -1;
    Py_ssize_t n = view.len;
    PyBuffer_Release(&view);
    return n;
}

PyObject *writable_array(PyObject *obj) {
    // Applies the same writable and contiguity checks as array_from_ndarray, but without dtype or
    // shape checks, and returns a new reference to obj itself.
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_ValueError, "expected a numpy.ndarray, not %.200s",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(obj);
    if (!PyArray_ISWRITEABLE(arr)) {
        PyErr_SetString(PyExc_ValueError, "array is not writable");
        return nullptr;
    }
    if (!PyArray_IS_C_CONTIGUOUS(arr)) {
        PyErr_SetString(PyExc_ValueError, "array is not C-contiguous");
        return nullptr;
    }
    return Py_NewRef(obj);
}

// ---------------------------------------------------------------------------
// Python-level entries

PyObject *py_log_warning(PyObject *, PyObject *args, PyObject *kwargs) {
    // The logger is looked up on each call. args and kwargs go straight to Logger.warning, so
    // %-style arguments are formatted by logging.
    Ref logging(PyImport_ImportModule("logging"));
    Ref logger(logging ? PyObject_CallMethod(logging.p, "getLogger", "s", "vexlora") : nullptr);
    Ref warning(logger ? PyObject_GetAttrString(logger.p, "warning") : nullptr);
    if (!warning)
        return nullptr;
    Ref result(PyObject_Call(warning.p, args, kwargs));
    if (!result)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *py_parse_output(PyObject *, PyObject *out) {
    // METH_O passes the single argument directly, so the output request is parsed exactly as the C
    // entry would parse it.
    return parse_output(out);
}

PyObject *py_create_array(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"out", "shape", "dtype", "strides", "zero", nullptr};
    PyObject *out, *shape, *dtype, *strides = Py_None;
    // From Python, zero defaults to true. The p format converts the argument by truthiness.
    int zero = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|Op:_create_array",
                                     const_cast<char **>(kwlist), &out, &shape, &dtype, &strides,
                                     &zero))
        return nullptr;
    return create_array(out, shape, dtype, strides, zero);
}

PyObject *py_default_value(PyObject *, PyObject *args) {
    PyObject *value, *deflt, *lo, *hi;
    if (!PyArg_ParseTuple(args, "OOOO:_default_value", &value, &deflt, &lo, &hi))
        return nullptr;
    return default_value(value, deflt, lo, hi);
}

PyObject *py_enum_value(PyObject *, PyObject *args) {
    PyObject *value, *enumclass;
    if (!PyArg_ParseTuple(args, "OO:_enum_value", &value, &enumclass))
        return nullptr;
    return enum_value(value, enumclass);
}

PyObject *py_default_threads(PyObject *, PyObject *numthreads) {
    uint8_t n = default_threads(numthreads);
    // default_threads returns 0 only on error, but PyErr_Occurred is the test its contract gives.
    if (PyErr_Occurred())
        return nullptr;
    return PyLong_FromLong(n);
}

PyObject *py_create_output(PyObject *, PyObject *args) {
    PyObject *outtype;
    Py_ssize_t size;
    // A zeroed Py_buffer leaves copy.obj null when the optional argument is omitted. That lets the
    // code below tell 'no copy' apart and release the view only when one was filled.
    Py_buffer copy = {};
    copy.obj = nullptr;
    if (!PyArg_ParseTuple(args, "On|y*:_create_output", &outtype, &size, &copy))
        return nullptr;
    PyObject *result = nullptr;
    // A short copy is refused so that the memcpy in create_output never reads past it. From a
    // longer copy, only the first size bytes are used.
    if (copy.obj != nullptr && copy.len < size)
        PyErr_SetString(PyExc_ValueError, "copy is shorter than size");
    else
        result = create_output(outtype, size, copy.obj != nullptr ? copy.buf : nullptr);
    if (copy.obj != nullptr)
        PyBuffer_Release(&copy);
    return result;
}

PyObject *py_return_output(PyObject *, PyObject *args) {
    PyObject *out;
    Py_ssize_t size, used;
    int outgiven;
    if (!PyArg_ParseTuple(args, "Onnp:_return_output", &out, &size, &used, &outgiven))
        return nullptr;
    // return_output steals its out argument, while the argument tuple only lends it, hence the new
    // reference.
    return return_output(Py_NewRef(out), size, used, outgiven);
}

// The Python names match the capsule names, so tests exercise the same functions with the same
// argument conventions.
PyMethodDef methods[] = {
    {"_log_warning", (PyCFunction)(void (*)(void))py_log_warning, METH_VARARGS | METH_KEYWORDS,
     "Log a warning through logging.getLogger('vexlora')."},
    {"_parse_output", py_parse_output, METH_O,
     "Return (out or None, size, outgiven, outtype) for an output request."},
    {"_create_output", py_create_output, METH_VARARGS,
     "Return a new bytes or bytearray of a size, optionally a copy of bytes."},
    {"_return_output", py_return_output, METH_VARARGS,
     "Return the first used bytes of an output object."},
    {"_create_array", (PyCFunction)(void (*)(void))py_create_array, METH_VARARGS | METH_KEYWORDS,
     "Return an output array of shape and dtype, over out's memory when given."},
    {"_default_value", py_default_value, METH_VARARGS,
     "Return default when value is None, else value clamped to [lo, hi]."},
    {"_enum_value", py_enum_value, METH_VARARGS,
     "Return the member of an enumeration that value names."},
    {"_default_threads", py_default_threads, METH_O,
     "Return the number of threads to use for a numthreads argument."},
    {nullptr, nullptr, 0, nullptr},
};

// Gives each constant static storage, so its capsule can point at an address that stays valid
// while the module is loaded.
#define VX_CONSTANT_STORAGE(name, value) const uint64_t name##_value = (value);
VX_CONSTANTS(VX_CONSTANT_STORAGE)
#undef VX_CONSTANT_STORAGE

bool add_capsule(PyObject *table, const char *name, const void *pointer, const char *signature) {
    // The capsule has no destructor because it points at a function or a static constant, neither
    // of which it owns. The signature becomes the capsule name, which PyCapsule_GetPointer
    // compares against the name the importing module passes.
    Ref capsule(PyCapsule_New(const_cast<void *>(pointer), signature, nullptr));
    return capsule && PyDict_SetItemString(table, name, capsule.p) == 0;
}

int exec_shared(PyObject *module) {
    // NumPy's C API table must be loaded before any PyArray call, including those made later by
    // the capsule functions.
    if (_import_array() < 0)
        return -1;
    Ref table(PyDict_New());
    if (!table)
        return -1;
    struct Entry {
        const char *name;
        const void *pointer;
        const char *signature;
    };
    const Entry entries[] = {
        {"_readable_input", (const void *)readable_input, VX_SIG_READABLE_INPUT},
        {"_array_input", (const void *)array_input, VX_SIG_ARRAY_INPUT},
        {"_inplace_input", (const void *)inplace_input, VX_SIG_INPLACE_INPUT},
        {"_parse_output", (const void *)parse_output, VX_SIG_PARSE_OUTPUT},
        {"_create_output", (const void *)create_output, VX_SIG_CREATE_OUTPUT},
        {"_return_output", (const void *)return_output, VX_SIG_RETURN_OUTPUT},
        {"_create_array", (const void *)create_array, VX_SIG_CREATE_ARRAY},
        {"_default_value", (const void *)default_value, VX_SIG_DEFAULT_VALUE},
        {"_enum_value", (const void *)enum_value, VX_SIG_ENUM_VALUE},
        {"_default_threads", (const void *)default_threads, VX_SIG_DEFAULT_THREADS},
        {"_image_layout", (const void *)image_layout, VX_SIG_IMAGE_LAYOUT},
        {"_parse_shape", (const void *)parse_shape, VX_SIG_PARSE_SHAPE},
        {"_as_dtype", (const void *)as_dtype, VX_SIG_AS_DTYPE},
        {"_check_range", (const void *)check_range, VX_SIG_CHECK_RANGE},
        {"_buffer_size", (const void *)buffer_size, VX_SIG_BUFFER_SIZE},
        {"_writable_array", (const void *)writable_array, VX_SIG_WRITABLE_ARRAY},
#define VX_CONSTANT_ENTRY(name, value) {#name, &name##_value, VX_SIG_CONSTANT},
        VX_CONSTANTS(VX_CONSTANT_ENTRY)
#undef VX_CONSTANT_ENTRY
    };
    // Any failed insertion aborts exec_shared, so the module import fails instead of leaving a
    // partial table.
    for (const Entry &e : entries)
        if (!add_capsule(table.p, e.name, e.pointer, e.signature))
            return -1;
#define VX_CONSTANT_ATTR(name, value)                                                              \
    {                                                                                              \
        Ref v(PyLong_FromUnsignedLongLong(name##_value));                                          \
        if (!v || PyModule_AddObjectRef(module, #name, v.p) < 0)                                   \
            return -1;                                                                             \
    }
    // The same constants are also module attributes as Python ints. _C_API is added last, only
    // after everything else succeeded.
    VX_CONSTANTS(VX_CONSTANT_ATTR)
#undef VX_CONSTANT_ATTR
    return PyModule_AddObjectRef(module, "_C_API", table.p);
}

// Multi-phase initialisation: Python creates the module from the definition, then runs exec_shared
// on it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_shared)},
    {0, nullptr},
};

// An m_size of 0 means there is no per-module state; the capsule table lives in the module dict
// and the constants in static storage.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_shared",
    "Helpers shared by the vexlora codec modules: input views, outputs, arrays, arguments.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__shared(void) {
    // Returns the definition only; creating the module and running the exec slot are left to the
    // import machinery.
    return PyModuleDef_Init(&definition);
}
