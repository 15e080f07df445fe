// The frame that every vexlora codec module is built on.
//
// A module is one translation unit that includes this header once, fills a
// vx::ModuleInfo and expands VX_MODULE(name, info). The frame provides:
//   - multi-phase initialisation with the create and exec slots, one module
//     object per process, bound to the first interpreter that imports it;
//   - binding of NumPy's C API and of the helpers of vexlora._shared;
//   - creation of constants classes, nested enumerations and exception
//     classes;
//   - RAII holders for references, buffer views, heap buffers and the
//     released interpreter lock;
//   - the middle layer between a Python function and its codec: byte views
//     of inputs (byte_view, readable_input), the output buffer of a call
//     (OutputBuffer), and the one mapper from a library's failure (a
//     vx_status of status.h, or the vx::Failure found without the lock)
//     to a Python exception (raise_status). Its section starts with a
//     short example of their use.
//
// Module state lives in process-wide statics of the including translation
// unit: the codec modules cannot be re-initialised or used from a second
// interpreter, so there is exactly one of each per process.
#ifndef VEXLORA_FRAME_HPP
#define VEXLORA_FRAME_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <numpy/arrayobject.h>

#include "_compat.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

#include "_shared.h"
#include "status.h"

namespace vx {

// ---------------------------------------------------------------------------
// RAII holders

// An owned (strong) reference; null means "none".
class Ref {
  public:
    Ref() noexcept : p_(nullptr) {}
    explicit Ref(PyObject *owned) noexcept : p_(owned) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept {
        if (this != &o) {
            reset(o.p_);
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(PyObject *owned = nullptr) noexcept {
        PyObject *old = p_;
        p_ = owned;
        Py_XDECREF(old);
    }

  private:
    PyObject *p_;
};

// A buffer view that is released when it goes out of scope.
class View {
  public:
    View() noexcept { std::memset(&buf_, 0, sizeof(buf_)); }
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    ~View() { release(); }

    // For the functions that fill a Py_buffer; marks the view as held.
    Py_buffer *fill() noexcept {
        release();
        held_ = true;
        return &buf_;
    }
    // After a failed fill: nothing was exported, nothing to release.
    void forget() noexcept { held_ = false; }
    void release() noexcept {
        if (held_) {
            PyBuffer_Release(&buf_);
            held_ = false;
        }
    }
    bool held() const noexcept { return held_; }
    uint8_t *data() const noexcept { return static_cast<uint8_t *>(buf_.buf); }
    Py_ssize_t size() const noexcept { return buf_.len; }

  private:
    Py_buffer buf_;
    bool held_ = false;
};

// A work buffer from the C heap, usable without the interpreter lock.
template <typename T = uint8_t>
class HeapBuffer {
  public:
    HeapBuffer() noexcept = default;
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;
    ~HeapBuffer() { std::free(p_); }

    // Returns false when the allocation fails; counts are in elements.
    bool allocate(size_t count) noexcept {
        std::free(p_);
        p_ = nullptr;
        if (count > SIZE_MAX / sizeof(T))
            return false;
        p_ = static_cast<T *>(std::malloc(count ? count * sizeof(T) : 1));
        vx_advise_hugepages(p_, count * sizeof(T));
        return p_ != nullptr;
    }
    void reset() noexcept {
        std::free(p_);
        p_ = nullptr;
    }
    T *get() const noexcept { return p_; }

  private:
    T *p_ = nullptr;
};

// Releases the interpreter lock for its lifetime (or until reacquire()).
class NoGil {
  public:
    NoGil() noexcept : state_(PyEval_SaveThread()) {}
    NoGil(const NoGil &) = delete;
    NoGil &operator=(const NoGil &) = delete;
    ~NoGil() { reacquire(); }
    void reacquire() noexcept {
        if (state_ != nullptr) {
            PyEval_RestoreThread(state_);
            state_ = nullptr;
        }
    }

  private:
    PyThreadState *state_;
};

// ---------------------------------------------------------------------------
// The helpers of vexlora._shared, bound by name at exec time.

struct SharedApi {
    vx_readable_input_t readable_input;
    vx_array_input_t array_input;
    vx_inplace_input_t inplace_input;
    vx_parse_output_t parse_output;
    vx_create_output_t create_output;
    vx_return_output_t return_output;
    vx_create_array_t create_array;
    vx_default_value_t default_value;
    vx_enum_value_t enum_value;
    vx_default_threads_t default_threads;
    vx_image_layout_t image_layout;
    vx_parse_shape_t parse_shape;
    vx_as_dtype_t as_dtype;
    vx_check_range_t check_range;
    vx_buffer_size_t buffer_size;
    vx_writable_array_t writable_array;
#define VX_CONSTANT_FIELD(name, value) uint64_t name;
    VX_CONSTANTS(VX_CONSTANT_FIELD)
#undef VX_CONSTANT_FIELD
};

static SharedApi shared;

// ===========================================================================
// The middle layer: inputs, outputs and failures of a codec function
//
// How to use, for a function that turns bytes into bytes:
//
//     PyObject *thing_encode(PyObject *, PyObject *args, PyObject *kwargs) {
//         ... parse arguments ...
//         vx::View src;
//         if (!vx::byte_view(data, src, vx::Access::read, vx::IfNone::refuse))
//             return nullptr;                 // or vx::readable_input(data, out_obj, src)
//         vx::OutputBuffer out;
//         if (!out.parse(out_obj))
//             return nullptr;
//         const Py_ssize_t size = out.requested() >= 0 ? out.requested() : bound;
//         if (!out.reserve(size))             // creates it, or views the caller's
//             return nullptr;
//         vx::Failure failure;
//         Py_ssize_t used;
//         {
//             vx::NoGil nogil;                // no Python object is touched here
//             used = thing_encode(src.data(), src.size(), out.data(), out.capacity());
//             if (used < 0)
//                 failure.status(thing_status("thing_encode", used));
//         }                                   // the library names its failure
//         if (failure)
//             return vx::raise_status(failure, ThingError);
//         return out.finish(used);            // releases the view, then _return_output
//     }
//
// Decoders that write into an array use vx::shared.create_array and the
// array's data directly; they still take their input through byte_view or
// readable_input and report through Failure.
//
// Every helper here is called with the interpreter lock held, except the
// accessors named "lock-free" below, which read only C data captured before
// the lock was released.

// ---------------------------------------------------------------------------
// Inputs

// The read-only byte view of an input, through _readable_input: any object
// exporting one contiguous buffer, whatever its item format or shape. None
// raises TypeError "Argument 'data' must not be None". `view` is held
// (released by its destructor) only when true is returned.
inline bool readable_input(PyObject *data, PyObject *out, View &view) {
    Ref held(shared.readable_input(data, out, view.fill()));
    if (!held) {
        view.forget();
        return false;
    }
    return true;
}

enum class Access { read, write };
enum class IfNone { refuse, empty };

// The strict byte view: a one-dimensional, C-contiguous buffer of unsigned
// bytes (item format "B", with or without a byte-order prefix), read-only
// or writable as `access` says. The messages are the same for every module:
//   - None with IfNone::refuse: TypeError "Argument 'data' must not be None";
//     with IfNone::empty a zero-length view (callers let the codec refuse it);
//   - a non-contiguous or read-only (for Access::write) buffer: the
//     exporter's own error (BufferError, or ValueError from NumPy);
//   - ndim != 1: ValueError "Buffer has wrong number of dimensions (expected
//     1, got N)";
//   - another item type: ValueError "Buffer dtype mismatch, expected
//     'unsigned char' but got format 'F'".
// The view is held from the moment the exporter filled it, so its
// destructor releases it on every path. The data may be read (and, for
// Access::write, written) with the lock released while the View lives.
inline bool byte_view(PyObject *obj, View &view, Access access, IfNone if_none) {
    static char empty[1] = {0};
    if (obj == Py_None) {
        if (if_none == IfNone::refuse) {
            PyErr_SetString(PyExc_TypeError, "Argument 'data' must not be None");
            return false;
        }
        PyBuffer_FillInfo(view.fill(), nullptr, empty, 0, access == Access::read, PyBUF_SIMPLE);
        return true;
    }
    const int flags =
        PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (access == Access::write ? PyBUF_WRITABLE : 0);
    Py_buffer *buf = view.fill();
    if (PyObject_GetBuffer(obj, buf, flags) < 0) {
        view.forget();
        return false;
    }
    if (buf->ndim != 1) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)",
                     buf->ndim);
        return false;
    }
    // A null format means unsigned bytes; a byte-order prefix changes
    // nothing for one-byte items.
    const char *format = buf->format != nullptr ? buf->format : "B";
    if (*format != '\0' && std::strchr("@=<>!", *format) != nullptr)
        format++;
    if (std::strcmp(format, "B") != 0 || buf->itemsize != 1) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer dtype mismatch, expected 'unsigned char' but got format '%s'",
                     buf->format);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Outputs

namespace detail {

// Unpacks the 4-tuple of _parse_output (object or None, size, given, type).
inline bool parse_output(PyObject *out, Ref &object, Py_ssize_t &size, bool &given, Ref &type) {
    Ref t(shared.parse_output(out));
    if (!t)
        return false;
    PyObject *o = PyTuple_GET_ITEM(t.get(), 0);
    size = PyLong_AsSsize_t(PyTuple_GET_ITEM(t.get(), 1));
    if (size == -1 && PyErr_Occurred())
        return false;
    given = PyObject_IsTrue(PyTuple_GET_ITEM(t.get(), 2)) == 1;
    object = Ref::borrow(o == Py_None ? nullptr : o);
    type = Ref::borrow(PyTuple_GET_ITEM(t.get(), 3));
    return true;
}

// The memory of a bytes or bytearray made by _create_output, which nobody
// else has seen yet and which is therefore ours to fill.
inline bool created_output_memory(PyObject *o, uint8_t **data, Py_ssize_t *size) {
    if (PyByteArray_Check(o)) {
        *data = reinterpret_cast<uint8_t *>(PyByteArray_AS_STRING(o));
        *size = PyByteArray_GET_SIZE(o);
        return true;
    }
    if (PyBytes_Check(o)) {
        *data = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(o));
        *size = PyBytes_GET_SIZE(o);
        return true;
    }
    PyErr_SetString(PyExc_SystemError, "output is neither bytes nor bytearray");
    return false;
}

}  // namespace detail

// How reserve() views an output that the caller gave.
enum class Given {
    inplace,  // any writable contiguous buffer, through _inplace_input
    bytes,    // the strict byte view above (byte_view, Access::write)
};

// The byte output of one call: the caller's `out` resolved by
// _parse_output, the object written into and the writable view of it.
//
// Owns: a reference to the output object (the caller's, or one it made
// through _create_output) and, after reserve(), the view of a caller's
// buffer. Both are released by the destructor on error paths; finish()
// hands the object to _return_output.
//
// Calls into vexlora._shared, in this order and only these: _parse_output
// (parse); _create_output (reserve, when the caller gave no object) or
// _inplace_input (reserve with Given::inplace, when the caller gave one);
// _return_output (finish). Created outputs are filled directly: nobody else
// has seen them yet.
//
// The lock may be released between reserve() and finish(): data() and
// capacity() are lock-free, and the memory stays valid because the object
// (and the view of a caller's buffer) is held. finish() and everything else
// need the lock.
class OutputBuffer {
  public:
    OutputBuffer() noexcept = default;
    OutputBuffer(const OutputBuffer &) = delete;
    OutputBuffer &operator=(const OutputBuffer &) = delete;

    // Resolves `out`: None, a byte count, bytes/bytearray as a type, or a
    // writable buffer. Raises what _parse_output raises.
    bool parse(PyObject *out) {
        return detail::parse_output(out, object_, requested_, given_, type_);
    }

    // True when the caller gave the object to write into.
    bool given() const noexcept { return given_; }
    // The size the caller asked for (an int `out`, or the size of a given
    // buffer); negative when none was asked.
    Py_ssize_t requested() const noexcept { return requested_; }
    // bytes or bytearray: the type of outputs this call creates.
    PyObject *type() const noexcept { return type_.get(); }

    // Makes the output writable: creates one of `size` bytes when the caller
    // gave none (holding a copy of `copy` when not null), else views the
    // caller's buffer as `given` says (`size` is then not used: compare
    // capacity() with what the codec needs).
    bool reserve(Py_ssize_t size, Given given = Given::inplace, const void *copy = nullptr) {
        if (given_)
            return view_given(given);
        object_.reset(shared.create_output(type_.get(), size, copy));
        return object_ && detail::created_output_memory(object_.get(), &data_, &capacity_);
    }

    uint8_t *data() const noexcept { return data_; }            // lock-free
    Py_ssize_t capacity() const noexcept { return capacity_; }  // lock-free

    // The function result for `used` bytes written: releases the view first
    // (a bytearray with an export cannot be resized), then _return_output
    // shrinks a created output or slices a given one.
    PyObject *finish(Py_ssize_t used) {
        view_.release();
        return shared.return_output(object_.release(), capacity_, used, given_ ? 1 : 0);
    }

    // For outputs whose size is known only after the work (streams): a new
    // object of type() holding a copy of `size` bytes, returned as the
    // result itself, without reserve() or _return_output.
    PyObject *fresh(Py_ssize_t size, const void *copy) {
        return shared.create_output(type_.get(), size, copy);
    }

  private:
    bool view_given(Given given) {
        if (given == Given::bytes) {
            if (!byte_view(object_.get(), view_, Access::write, IfNone::empty))
                return false;
        } else {
            Ref held(shared.inplace_input(object_.get(), view_.fill()));
            if (!held) {
                view_.forget();
                return false;
            }
        }
        data_ = view_.data();
        capacity_ = view_.size();
        return true;
    }

    Ref object_;  // the output object, null until known
    Ref type_;    // bytes or bytearray
    View view_;   // held only for a caller's buffer
    uint8_t *data_ = nullptr;
    Py_ssize_t capacity_ = 0;
    Py_ssize_t requested_ = -1;
    bool given_ = false;
};

// ---------------------------------------------------------------------------
// Failures: from a library's status to a Python exception
//
// Libraries report failures as a vx_status (status.h): a VX_* code, the
// function that failed and a text the library gives (ccitt_error_name,
// pixarlog_error_name, czi::Error, vx::Failure for OpenJPH's exceptions).
// raise_status is the one place where a status becomes an exception; the
// exception classes' own __init__ build their messages with the same
// helpers, so that a message is the same whether the module raises it or
// Python code calls the class.

// How a codec's exception class shows a library's text after " returned ":
// as the bare name (CcittError: "ccitt_fax4_decode returned
// CCITT_VALUE_ERROR") or as repr() of it (the other classes:
// "pixarlog_decode returned 'invalid value'").
enum class Detail { name, repr };

// "<func> returned <detail>", `func` the text of the function's name;
// `detail` shown as `form` says. A new reference, or null with an
// exception set.
inline PyObject *returned_message(PyObject *func, PyObject *detail, Detail form) {
    return form == Detail::name ? PyUnicode_FromFormat("%U returned %U", func, detail)
                                : PyUnicode_FromFormat("%U returned %R", func, detail);
}

// The detail of a code that a library has no name for: "unknown error "
// and repr(err).
inline PyObject *unknown_error(PyObject *err) {
    return PyUnicode_FromFormat("unknown error %R", err);
}

// An instance of `exc_class` whose message is `message` (a new reference,
// stolen), made as the class's __init__ makes it: args is the one-element
// tuple of the message, passed to RuntimeError's __init__. Classes with an
// __init__ of (func, err) build the same message from their arguments; the
// module, which has the message already, makes the instance directly.
inline PyObject *new_exception(PyObject *exc_class, PyObject *message) {
    if (message == nullptr)
        return nullptr;
    Ref msg(message);
    Ref args(PyTuple_Pack(1, msg.get()));
    if (!args)
        return nullptr;
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(exc_class);
    Ref exc(type->tp_new(type, args.get(), nullptr));
    if (!exc || reinterpret_cast<PyTypeObject *>(PyExc_RuntimeError)
                        ->tp_init(exc.get(), args.get(), nullptr) < 0)
        return nullptr;
    return exc.release();
}

// Sets `exc` (a new reference, stolen) as the exception being raised, with
// `cause` (a new reference, stolen, may be null) as its __cause__.
inline PyObject *set_exception(PyObject *exc, PyObject *cause = nullptr) {
    if (exc == nullptr) {
        Py_XDECREF(cause);
        return nullptr;
    }
    if (cause != nullptr)
        PyException_SetCause(exc, cause);
    PyErr_SetRaisedException(exc);
    return nullptr;
}

// The class of a codec's failed allocations: a subclass of both
// `exc_class` and MemoryError, "<Name>MemoryError" for "<Name>Error", in the codec's
// module, so that `except MemoryError` and `except <Name>Error` both catch
// them. Made on first use, once per class; a borrowed reference, or null
// with an exception set.
inline PyObject *memory_error_class(PyObject *exc_class) {
    static PyObject *made[4][2];  // (codec class, its memory class); a module has one or two
    static PyObject *suffix = PyUnicode_InternFromString("Error");  // kept, as the classes
    if (suffix == nullptr)
        return nullptr;
    for (auto &pair : made)
        if (pair[0] == exc_class)
            return pair[1];
    Ref modname(PyObject_GetAttrString(exc_class, "__module__"));
    Ref name(PyObject_GetAttrString(exc_class, "__name__"));
    if (!modname || !name)
        return nullptr;
    // PixarlogError -> PixarlogMemoryError
    const Py_ssize_t length = PyUnicode_GetLength(name.get());
    const Py_ssize_t stem =
        PyUnicode_Tailmatch(name.get(), suffix, 0, length, 1) == 1 ? length - 5 : length;
    Ref base(PyUnicode_Substring(name.get(), 0, stem));
    Ref qualname(base ? PyUnicode_FromFormat("%UMemoryError", base.get()) : nullptr);
    if (!qualname)
        return nullptr;
    Ref ns(Py_BuildValue("{sOsO}", "__module__", modname.get(), "__qualname__", qualname.get()));
    if (!ns)
        return nullptr;
    PyObject *cls = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "O(OO)O",
                                          qualname.get(), exc_class, PyExc_MemoryError, ns.get());
    if (cls == nullptr)
        return nullptr;
    for (auto &pair : made)
        if (pair[0] == nullptr) {
            Py_INCREF(exc_class);
            pair[0] = exc_class, pair[1] = cls;  // kept for the life of the process
            return cls;
        }
    return cls;  // more classes than places: a new one each time (leaked, as the others)
}

// Raises the exception for a failure; always returns null. The rules
// (status.h states them for the libraries):
//   - a status with `func` is that library function's result: the codec's
//     `exc_class`, "<func> returned <text>" (`text` shown as `form` says;
//     a status without a text gives "unknown error <code>"), whatever the
//     code; a VX_MEMORY_ERROR status (a failed allocation) raises it as
//     the class memory_error_class() makes, also a MemoryError;
//   - otherwise VX_MEMORY_ERROR raises MemoryError(text); VX_VALUE_ERROR
//     ValueError(text); VX_RUNTIME_ERROR, the exception of a C++ library
//     underneath, exc_class(text) chained from RuntimeError(text), which
//     stands for the library's own exception; any other code
//     exc_class(text).
inline PyObject *raise_status(const vx_status &s, PyObject *exc_class, Detail form = Detail::repr) {
    const char *text = s.text != nullptr ? s.text : "";
    if (s.func != nullptr) {
        Ref func(PyUnicode_FromString(s.func));
        if (!func)
            return nullptr;
        Ref detail(s.text != nullptr ? PyUnicode_FromString(s.text)
                                     : PyUnicode_FromFormat("unknown error %d", s.code));
        if (!detail)
            return nullptr;
        PyObject *cls = s.code == VX_MEMORY_ERROR ? memory_error_class(exc_class) : exc_class;
        if (cls == nullptr)
            return nullptr;
        return set_exception(
            new_exception(cls, returned_message(func.get(), detail.get(), form)));
    }
    switch (s.code) {
    case VX_OK:
        PyErr_SetString(PyExc_SystemError, "no failure was recorded");
        return nullptr;
    case VX_MEMORY_ERROR:
        PyErr_SetString(PyExc_MemoryError, text);
        return nullptr;
    case VX_VALUE_ERROR:
        PyErr_SetString(PyExc_ValueError, text);
        return nullptr;
    case VX_RUNTIME_ERROR: {
        Ref cause(PyObject_CallFunction(PyExc_RuntimeError, "s", text));
        if (!cause)
            return nullptr;
        return set_exception(new_exception(exc_class, PyUnicode_FromString(text)), cause.release());
    }
    default:
        return set_exception(new_exception(exc_class, PyUnicode_FromString(text)));
    }
}

inline PyObject *raise_status(const Failure &failure, PyObject *exc_class,
                              Detail form = Detail::repr) {
    return raise_status(failure.get(), exc_class, form);
}

// The name a library gives `err`, a Python object, for an exception
// class's __init__: `name(code)` for the codes from `lo` to `hi` that
// have one, matched as a dict keyed by those codes would match `err` (any
// object equal to a code and hashing like it, such as True, -3.0 or
// numpy.int64(-3), finds it; an unhashable one raises TypeError). Returns
// 1 and sets *text, 0 when no code matches, -1 on error.
inline int error_name(PyObject *err, const char *(*name)(int), int lo, int hi, const char **text) {
    const Py_hash_t hash = PyObject_Hash(err);
    if (hash == -1 && PyErr_Occurred())
        return -1;
    for (int code = hi; code >= lo; code--) {
        const char *known = name(code);
        if (known == nullptr)
            continue;
        Ref key(PyLong_FromLong(code));
        if (!key)
            return -1;
        if (PyObject_Hash(key.get()) != hash)
            continue;
        const int same = PyObject_RichCompareBool(key.get(), err, Py_EQ);
        if (same < 0)
            return -1;
        if (same) {
            *text = known;
            return 1;
        }
    }
    return 0;
}
// ---------------------------------------------------------------------------
// Notes on exceptions

// Adds the note that make() returns (a new reference to a str, or null) to
// the exception being raised, which tracebacks then show below the message;
// the message itself stays as callers may match it. The note is made while
// that exception is held aside, so a note that cannot be made (or added)
// leaves the exception as it was. Always returns null.
template <typename Make>
PyObject *add_note(Make make) {
    PyObject *exc = PyErr_GetRaisedException();
    if (exc != nullptr) {
        Ref note(make());
        if (note)
            Ref done(PyObject_CallMethod(exc, "add_note", "O", note.get()));
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Small helpers for module code

// True when the view holds at least len(prefix) bytes and starts with them.
inline bool _startswith(const View &view, const char *prefix, Py_ssize_t n) noexcept {
    return view.size() >= n && std::memcmp(view.data(), prefix, static_cast<size_t>(n)) == 0;
}

// _default_value with C bounds, as a C long (integers) or double.
inline bool default_long(PyObject *value, long deflt, long lo, long hi, long *result) {
    Ref d(PyLong_FromLong(deflt)), l(PyLong_FromLong(lo)), h(PyLong_FromLong(hi));
    if (!d || !l || !h)
        return false;
    Ref v(shared.default_value(value, d.get(), l.get(), h.get()));
    if (!v)
        return false;
    *result = PyLong_AsLong(v.get());
    return !(*result == -1 && PyErr_Occurred());
}

inline bool default_double(PyObject *value, double deflt, double lo, double hi, double *result) {
    Ref d(PyFloat_FromDouble(deflt)), l(PyFloat_FromDouble(lo)), h(PyFloat_FromDouble(hi));
    if (!d || !l || !h)
        return false;
    Ref v(shared.default_value(value, d.get(), l.get(), h.get()));
    if (!v)
        return false;
    *result = PyFloat_AsDouble(v.get());
    return !(*result == -1.0 && PyErr_Occurred());
}

// ---------------------------------------------------------------------------
// Classes

// A plain constants class: class NAME: __doc__ = doc; available = True.
// `extra` is a sequence of (name, new reference) attributes, stolen.
inline PyObject *new_constants_class(
    PyObject *module, const char *name, const char *doc,
    std::initializer_list<std::pair<const char *, PyObject *>> extra = {}) {
    Ref ns(PyDict_New());
    bool ok = static_cast<bool>(ns);
    for (auto &kv : extra) {
        Ref value(kv.second);
        if (ok && (!value || PyDict_SetItemString(ns.get(), kv.first, value.get()) < 0))
            ok = false;
    }
    if (!ok)
        return nullptr;
    Ref modname(PyObject_GetAttrString(module, "__name__"));
    if (!modname || PyDict_SetItemString(ns.get(), "__module__", modname.get()) < 0)
        return nullptr;
    Ref qualname(PyUnicode_FromString(name)), docstr(PyUnicode_FromString(doc));
    if (!qualname || !docstr ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", docstr.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "available", Py_True) < 0)
        return nullptr;
    return PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()O", name,
                                 ns.get());
}

struct EnumMember {
    const char *name;
    long value;
};

// A nested enumeration OUTER.NAME, a subclass of enum.<base> (IntEnum or
// IntFlag), stored as an attribute of the outer class.
inline bool add_nested_enum(PyObject *module, PyObject *outer, const char *name, const char *base,
                            const char *doc, std::initializer_list<EnumMember> members) {
    Ref enum_module(PyImport_ImportModule("enum"));
    if (!enum_module)
        return false;
    Ref enum_base(PyObject_GetAttrString(enum_module.get(), base));
    Ref items(PyList_New(0));
    if (!enum_base || !items)
        return false;
    for (const EnumMember &m : members) {
        Ref item(Py_BuildValue("(sl)", m.name, m.value));
        if (!item || PyList_Append(items.get(), item.get()) < 0)
            return false;
    }
    Ref modname(PyObject_GetAttrString(module, "__name__"));
    Ref outer_name(PyObject_GetAttrString(outer, "__qualname__"));
    if (!modname || !outer_name)
        return false;
    Ref qualname(PyUnicode_FromFormat("%U.%s", outer_name.get(), name));
    Ref args(Py_BuildValue("(sO)", name, items.get()));
    Ref kwargs(Py_BuildValue("{sOsO}", "module", modname.get(), "qualname", qualname.get()));
    if (!qualname || !args || !kwargs)
        return false;
    Ref cls(PyObject_Call(enum_base.get(), args.get(), kwargs.get()));
    if (!cls)
        return false;
    Ref docstr(PyUnicode_FromString(doc));
    if (!docstr || PyObject_SetAttrString(cls.get(), "__doc__", docstr.get()) < 0)
        return false;
    return PyObject_SetAttrString(outer, name, cls.get()) == 0;
}

// An exception class NAME(RuntimeError) with docstring `doc`, and, when
// `init` is given, that C function as its __init__.
inline PyObject *new_exception_class(PyObject *module, const char *name, const char *doc,
                                     PyMethodDef *init) {
    Ref modname(PyObject_GetAttrString(module, "__name__"));
    if (!modname)
        return nullptr;
    Ref ns(Py_BuildValue("{sOssss}", "__module__", modname.get(), "__qualname__", name, "__doc__",
                         doc));
    if (!ns)
        return nullptr;
    Ref cls(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O)O", name,
                                  PyExc_RuntimeError, ns.get()));
    if (!cls)
        return nullptr;
    if (init != nullptr) {
        Ref method(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.get()), init));
        if (!method || PyObject_SetAttrString(cls.get(), "__init__", method.get()) < 0)
            return nullptr;
    }
    return cls.release();
}

// Passes the finished message (a new reference, stolen) to
// RuntimeError.__init__, as super().__init__(message) does for the exception
// classes above, whose only base is RuntimeError.
inline PyObject *exception_init_message(PyObject *self, PyObject *message) {
    if (message == nullptr)
        return nullptr;
    Ref msg(message);
    Ref args(PyTuple_Pack(1, msg.get()));
    if (!args)
        return nullptr;
    if (reinterpret_cast<PyTypeObject *>(PyExc_RuntimeError)->tp_init(self, args.get(), nullptr) <
        0)
        return nullptr;
    Py_RETURN_NONE;
}

// Stores `obj` (a new reference, stolen) as module attribute `name`.
inline bool add_object(PyObject *module, const char *name, PyObject *obj) {
    if (obj == nullptr)
        return false;
    Ref o(obj);
    return PyModule_AddObjectRef(module, name, o.get()) == 0;
}

// ---------------------------------------------------------------------------
// Module definition and initialisation

struct ModuleInfo {
    const char *name;  // short name, for example "_slidepack"
    const char *doc;   // module docstring
    // The module's own part of the module body: set-up, classes, functions,
    // in their order. Returns false with an exception set on failure.
    bool (*body)(PyObject *module);
};

namespace detail {

static const ModuleInfo *info;
static int64_t interpreter_id = -1;
static PyObject *module_object;  // strong; the one module of the process
static bool executed;

inline PyObject *fullname() {
    return PyUnicode_FromFormat("vexlora.%s", info->name);
}

// Copies one attribute of the import spec to the module, skipping a
// missing one.
inline bool copy_spec_attr(PyObject *spec, PyObject *module, const char *from, const char *to,
                           bool skip_none) {
    Ref value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return true;
        }
        return false;
    }
    if (skip_none && value.get() == Py_None)
        return true;
    return PyObject_SetAttrString(module, to, value.get()) == 0;
}

inline PyObject *create(PyObject *spec, PyModuleDef *) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1)
        return nullptr;
    if (interpreter_id == -1) {
        interpreter_id = id;
    } else if (interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (module_object != nullptr)
        return Py_NewRef(module_object);

    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    Ref module(PyModule_NewObject(name.get()));
    if (!module || !copy_spec_attr(spec, module.get(), "loader", "__loader__", false) ||
        !copy_spec_attr(spec, module.get(), "origin", "__file__", false) ||
        !copy_spec_attr(spec, module.get(), "parent", "__package__", false) ||
        !copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true))
        return nullptr;
    return module.release();
}

// NumPy's C API table, with the checks NumPy's own import_array makes.
inline bool bind_numpy() {
    Ref numpy(PyImport_ImportModule("numpy._core._multiarray_umath"));
    if (!numpy && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        numpy = Ref(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    if (!numpy)
        return false;
    Ref capsule(PyObject_GetAttrString(numpy.get(), "_ARRAY_API"));
    if (!capsule)
        return false;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return false;
    }
    PyArray_API = static_cast<void **>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (PyArray_API == nullptr) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return false;
    }
    if (PyArray_GetNDArrayCVersion() > NPY_ABI_VERSION) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     static_cast<int>(NPY_ABI_VERSION),
                     static_cast<int>(PyArray_GetNDArrayCVersion()));
        return false;
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    if (PyArray_RUNTIME_VERSION < NPY_1_23_API_VERSION) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against NumPy C-API version 0x%x (NumPy 1.23) but the "
                     "running NumPy has C-API version 0x%x",
                     static_cast<int>(NPY_1_23_API_VERSION), PyArray_RUNTIME_VERSION);
        return false;
    }
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError, "NumPy reports a host that is not little-endian");
        return false;
    }
    return true;
}

// Looks up one entry of vexlora._shared._C_API with its exact signature.
inline void *bind_entry(PyObject *table, const char *name, const char *signature) {
    PyObject *capsule = PyDict_GetItemString(table, name);  // borrowed
    void *p = capsule != nullptr && PyCapsule_IsValid(capsule, signature)
                  ? PyCapsule_GetPointer(capsule, signature)
                  : nullptr;
    if (p == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError,
                     "vexlora._shared does not export %s with the signature \"%s\"", name,
                     signature);
    }
    return p;
}

inline bool bind_shared() {
    Ref shared_module(PyImport_ImportModule("vexlora._shared"));
    if (!shared_module)
        return false;
    Ref table(PyObject_GetAttrString(shared_module.get(), "_C_API"));
    if (!table)
        return false;
    if (!PyDict_Check(table.get())) {
        PyErr_SetString(PyExc_ImportError, "vexlora._shared._C_API is not a dict");
        return false;
    }
    PyObject *t = table.get();
    void *p;
#define VX_BIND(field, name, sig)                                                                  \
    if ((p = bind_entry(t, name, sig)) == nullptr)                                                 \
        return false;                                                                              \
    shared.field = reinterpret_cast<decltype(shared.field)>(p);
    VX_BIND(readable_input, "_readable_input", VX_SIG_READABLE_INPUT)
    VX_BIND(array_input, "_array_input", VX_SIG_ARRAY_INPUT)
    VX_BIND(inplace_input, "_inplace_input", VX_SIG_INPLACE_INPUT)
    VX_BIND(parse_output, "_parse_output", VX_SIG_PARSE_OUTPUT)
    VX_BIND(create_output, "_create_output", VX_SIG_CREATE_OUTPUT)
    VX_BIND(return_output, "_return_output", VX_SIG_RETURN_OUTPUT)
    VX_BIND(create_array, "_create_array", VX_SIG_CREATE_ARRAY)
    VX_BIND(default_value, "_default_value", VX_SIG_DEFAULT_VALUE)
    VX_BIND(enum_value, "_enum_value", VX_SIG_ENUM_VALUE)
    VX_BIND(default_threads, "_default_threads", VX_SIG_DEFAULT_THREADS)
    VX_BIND(image_layout, "_image_layout", VX_SIG_IMAGE_LAYOUT)
    VX_BIND(parse_shape, "_parse_shape", VX_SIG_PARSE_SHAPE)
    VX_BIND(as_dtype, "_as_dtype", VX_SIG_AS_DTYPE)
    VX_BIND(check_range, "_check_range", VX_SIG_CHECK_RANGE)
    VX_BIND(buffer_size, "_buffer_size", VX_SIG_BUFFER_SIZE)
    VX_BIND(writable_array, "_writable_array", VX_SIG_WRITABLE_ARRAY)
#undef VX_BIND
#define VX_BIND_CONSTANT(name, value)                                                              \
    if ((p = bind_entry(t, #name, VX_SIG_CONSTANT)) == nullptr)                                    \
        return false;                                                                              \
    shared.name = *static_cast<const uint64_t *>(p);
    VX_CONSTANTS(VX_BIND_CONSTANT)
#undef VX_BIND_CONSTANT
    return true;
}

// The common start of every module body: import enum; import numpy;
// from ._shared import _log_warning.
inline bool body_prelude(PyObject *module) {
    if (!add_object(module, "enum", PyImport_ImportModule("enum")))
        return false;
    if (!add_object(module, "numpy", PyImport_ImportModule("numpy")))
        return false;
    Ref globals = Ref::borrow(PyModule_GetDict(module));
    Ref fromlist(Py_BuildValue("(s)", "_log_warning"));
    if (!fromlist)
        return false;
    Ref shared_module(
        PyImport_ImportModuleLevel("_shared", globals.get(), nullptr, fromlist.get(), 1));
    if (!shared_module)
        return false;
    return add_object(module, "_log_warning",
                      PyObject_GetAttrString(shared_module.get(), "_log_warning"));
}

// Adds the traceback entry "init vexlora.<name>" to the pending exception.
inline void add_init_traceback(PyObject *module) {
    Ref name(PyUnicode_FromFormat("init vexlora.%s", info->name));
    if (!name)
        return;
    // Frames are built with no exception pending, then the entry is added.
    PyObject *exc = PyErr_GetRaisedException();
    PyCodeObject *code = PyCode_NewEmpty(info->name, PyUnicode_AsUTF8(name.get()), 0);
    PyFrameObject *frame =
        code ? PyFrame_New(PyThreadState_Get(), code, PyModule_GetDict(module), nullptr) : nullptr;
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
    Py_XDECREF(code);
}

inline int exec(PyObject *module) {
    if (executed && module_object != nullptr) {
        if (module_object == module)
            return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     info->name);
        return -1;
    }
    module_object = Py_NewRef(module);
    bool ok = false;
    do {
        PyObject *builtins_module = PyImport_ImportModule("builtins");
        if (!add_object(module, "__builtins__", builtins_module))
            break;
        unsigned long major = (Py_Version >> 24) & 0xff, minor = (Py_Version >> 16) & 0xff;
        if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
            Ref full(fullname());
            if (!full || PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                          "compile time Python version %d.%d of module '%.100s' "
                                          "%s runtime version %d.%d",
                                          PY_MAJOR_VERSION, PY_MINOR_VERSION,
                                          PyUnicode_AsUTF8(full.get()), "does not match",
                                          static_cast<int>(major), static_cast<int>(minor)) < 0)
                break;
        }
        if (!bind_numpy()) {
            PyObject *cause = PyErr_GetRaisedException();
            PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
            PyObject *exc = PyErr_GetRaisedException();
            PyException_SetCause(exc, cause);
            PyErr_SetRaisedException(exc);
            break;
        }
        Ref full(fullname());
        PyObject *modules = PyImport_GetModuleDict();  // borrowed
        if (!full)
            break;
        int present = PyDict_Contains(modules, full.get());
        if (present < 0 || (present == 0 && PyDict_SetItem(modules, full.get(), module) < 0))
            break;
        if (!bind_shared())
            break;
        if (!body_prelude(module) || !info->body(module))
            break;
        ok = true;
    } while (false);
    if (ok) {
        executed = true;
        return 0;
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "init vexlora.%s", info->name);
    }
    add_init_traceback(module);
    Py_CLEAR(module_object);
    return -1;
}

static PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create)},
    {Py_mod_exec, reinterpret_cast<void *>(exec)},
    {0, nullptr},
};

static PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name, the short name, from the ModuleInfo (set by init below)
    nullptr,  // m_doc, from the ModuleInfo: the import machinery sets it as
              // __doc__ once the create slot has returned the module
    0,        // m_size: no per-module state, everything is in the statics above
    nullptr,  // m_methods: none here; the body adds them (add_functions)
    slots,
    nullptr,
    nullptr,
    nullptr,
};

inline PyObject *init(const ModuleInfo *module_info) {
    info = module_info;
    definition.m_name = module_info->name;
    definition.m_doc = module_info->doc;
    return PyModuleDef_Init(&definition);
}

}  // namespace detail

// Adds the function objects in `defs` as module attributes: built-in
// functions bound to the module, whose __module__ is the module's __name__
// (its full name, from the import spec). The docstring is not touched here.
inline bool add_functions(PyObject *module, PyMethodDef *defs) {
    return PyModule_AddFunctions(module, defs) == 0;
}

}  // namespace vx

// Defines PyInit_<name> for a module described by a vx::ModuleInfo.
#define VX_MODULE(name, module_info)                                                               \
    PyMODINIT_FUNC PyInit_##name(void) {                                                           \
        return vx::detail::init(&(module_info));                                                   \
    }

#endif  // VEXLORA_FRAME_HPP
