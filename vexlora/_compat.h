// Compile-time shims for the interpreters and NumPy releases vexlora builds
// for: CPython 3.11 through 3.14, NumPy 1.23 through 2.x.
//
// The modules are written against the newest C API they use; each shim below
// supplies one newer function for older headers with the same behaviour
// (same result, same exception and message), so that no code outside this
// header tests versions. For the C++ modules; include it after <Python.h>
// and <numpy/arrayobject.h>.
#ifndef VEXLORA_COMPAT_H
#define VEXLORA_COMPAT_H

#include <limits.h>

// ---------------------------------------------------------------------------
// CPython

#if PY_VERSION_HEX < 0x030C0000
// 3.12: the pending exception as one object (a normalised instance with its
// traceback attached), replacing the type/value/traceback triple.
static inline PyObject *PyErr_GetRaisedException(void) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == NULL)
        return NULL;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != NULL) {
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_DECREF(type);
    return value;
}

// Steals exc; NULL clears the pending exception.
static inline void PyErr_SetRaisedException(PyObject *exc) {
    if (exc == NULL) {
        PyErr_Restore(NULL, NULL, NULL);
        return;
    }
    PyObject *type = (PyObject *)Py_TYPE(exc);
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// 3.13: int conversion with the C int range check (what 3.11 and 3.12 call
// the private _PyLong_AsInt, with the same message).
static inline int PyLong_AsInt(PyObject *obj) {
    int overflow;
    long value = PyLong_AsLongAndOverflow(obj, &overflow);
    if (overflow || value > INT_MAX || value < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return -1;
    }
    return (int)value;
}
#endif

// ---------------------------------------------------------------------------
// NumPy

#if NPY_ABI_VERSION < 0x02000000
// NumPy 2 hides the descriptor's fields behind accessors and records the
// running NumPy's feature version for them; with NumPy 1 headers the module
// runs only on NumPy 1, where the fields are plain struct members.
#define PyDataType_ELSIZE(descr) ((descr)->elsize)
[[maybe_unused]] static int PyArray_RUNTIME_VERSION = 0;
#endif

#endif  // VEXLORA_COMPAT_H
