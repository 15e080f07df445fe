/* vexlora._shared: the helpers that every codec module binds at import.
 *
 * vexlora._shared exports the functions and constants below by name, in the
 * dict `vexlora._shared._C_API`. Each entry is a capsule whose name is the C
 * signature (or type) of the entry, spelled exactly as the VX_SIG_* strings
 * here. A module binds every entry with PyCapsule_GetPointer(capsule, sig), so
 * a module built against a different signature fails to import with an
 * ImportError that names the entry, instead of calling through a wrong type.
 *
 * Conventions. Every function returning PyObject* returns a new reference, or
 * NULL with an exception set. All must be called with the interpreter lock
 * held. Py_buffer views filled here are released by the caller with
 * PyBuffer_Release (also after a failure, when the function says so).
 */
#ifndef VEXLORA_SHARED_H
#define VEXLORA_SHARED_H

#include <Python.h>
#include <stdint.h>

#include "pages.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What _image_layout decides about an array that is to be encoded. */
typedef struct vx_layout {
    Py_ssize_t height;
    Py_ssize_t width;
    Py_ssize_t samples; /* components per pixel, 1 for a 2-D array */
    int bitspersample;  /* significant bits, 1 .. 8 * itemsize */
    int planar;         /* 1: samples are the first dimension */
    int itemsize;       /* bytes per sample: 1, 2, 4 or 8 */
    char kind;          /* dtype kind: 'u', 'i' or 'f' */
} vx_layout;

/* _readable_input(data, out, view): a read-only, contiguous, one-dimensional
 * view of unsigned bytes over any object exporting a buffer. `out` is the
 * caller's output request; it is not inspected. Returns a new reference to
 * `data` and fills `view` (release it when done), or NULL with TypeError when
 * data is None or exports no buffer, BufferError when the buffer is not
 * contiguous. `view` needs no release after a failure. */
typedef PyObject *(*vx_readable_input_t)(PyObject *data, PyObject *out, Py_buffer *view);
#define VX_SIG_READABLE_INPUT "PyObject *(PyObject *, PyObject *, Py_buffer *)"

/* _array_input(data, out): a C-contiguous ndarray over data; data itself
 * when it already is one, else a new array (a copy only where NumPy needs
 * one). `out` is not inspected. */
typedef PyObject *(*vx_array_input_t)(PyObject *data, PyObject *out);
#define VX_SIG_ARRAY_INPUT "PyObject *(PyObject *, PyObject *)"

/* _inplace_input(out, view): a writable, contiguous byte view of `out`. A
 * read-only object (bytes) is refused with the buffer protocol's own
 * BufferError and is never written. Returns a new reference to `out`. */
typedef PyObject *(*vx_inplace_input_t)(PyObject *out, Py_buffer *view);
#define VX_SIG_INPLACE_INPUT "PyObject *(PyObject *, Py_buffer *)"

/* _parse_output(out): the 4-tuple (object or None, size, outgiven, outtype):
 *   None                  -> (None, -1, False, bytes)
 *   int n >= 0            -> (None, n, False, bytes)
 *   the type bytes or bytearray -> (None, -1, False, that type)
 *   a writable buffer     -> (out, its size in bytes, True, type(out))
 * A negative int raises ValueError, anything else TypeError naming its type. */
typedef PyObject *(*vx_parse_output_t)(PyObject *out);
#define VX_SIG_PARSE_OUTPUT "PyObject *(PyObject *)"

/* _create_output(outtype, size, copy): a new bytes or bytearray (outtype) of
 * `size` bytes, holding a copy of `copy` when it is not NULL (which then
 * points to at least `size` bytes). Contents are undefined otherwise. */
typedef PyObject *(*vx_create_output_t)(PyObject *outtype, Py_ssize_t size, const void *copy);
#define VX_SIG_CREATE_OUTPUT "PyObject *(PyObject *, Py_ssize_t, const void *)"

/* _return_output(out, size, used, outgiven): the function result. Steals the
 * reference to `out`. A created output (outgiven 0) of `size` bytes is
 * shrunk in place to `used` bytes; a given one is returned as itself when
 * `used` equals `size`, else as a memoryview of its first `used` bytes. */
typedef PyObject *(*vx_return_output_t)(PyObject *out, Py_ssize_t size, Py_ssize_t used,
                                        int outgiven);
#define VX_SIG_RETURN_OUTPUT "PyObject *(PyObject *, Py_ssize_t, Py_ssize_t, int)"

/* _create_array(out, shape, dtype, strides, zero): an output array.
 *   out None     -> a new C-contiguous array of shape and dtype, zero-filled
 *                   when `zero` is non-zero. `strides` must be None.
 *   an ndarray   -> must be writable, C-contiguous, of that dtype and element
 *                   count (ValueError otherwise); returned as a view of that
 *                   shape over the same memory.
 *   a writable buffer of exactly the array's size in bytes -> an array over
 *                   its memory (ValueError on a size mismatch).
 *   anything else -> TypeError.
 * `dtype` is anything numpy.dtype() accepts; `shape` a tuple of ints. */
typedef PyObject *(*vx_create_array_t)(PyObject *out, PyObject *shape, PyObject *dtype,
                                       PyObject *strides, int zero);
#define VX_SIG_CREATE_ARRAY "PyObject *(PyObject *, PyObject *, PyObject *, PyObject *, int)"

/* _default_value(value, default, lo, hi): `default` when value is None,
 * else value clamped to [lo, hi]. value must be a real number (int, float,
 * or an object with __index__ or __float__), else TypeError; NaN raises
 * ValueError. The result keeps value's type (int or float). */
typedef PyObject *(*vx_default_value_t)(PyObject *value, PyObject *deflt, PyObject *lo,
                                        PyObject *hi);
#define VX_SIG_DEFAULT_VALUE "PyObject *(PyObject *, PyObject *, PyObject *, PyObject *)"

/* _enum_value(value, enumclass): a member of the enum.Enum subclass: a
 * member itself, its integer value or its name (case-insensitive). For an
 * enum.Flag class any combination of member values (or names joined with
 * '|') is accepted. Anything else raises ValueError listing the members. */
typedef PyObject *(*vx_enum_value_t)(PyObject *value, PyObject *enumclass);
#define VX_SIG_ENUM_VALUE "PyObject *(PyObject *, PyObject *)"

/* _default_threads(numthreads): None or 1 -> 1; 0 -> the number of CPUs
 * this process may run on; n > 1 -> n capped at that number (and at 255);
 * negative -> ValueError; bool, float, str -> TypeError.
 * Returns 0 with an exception set on failure (test PyErr_Occurred). */
typedef uint8_t (*vx_default_threads_t)(PyObject *numthreads);
#define VX_SIG_DEFAULT_THREADS "uint8_t (PyObject *)"

/* _image_layout(mask, ndim, shape, dtype, photometric, bitspersample,
 * planar, extrasamples, colormap, reserved, layout): decides the layout of an
 * image array to encode. `mask` is an OR of VX_* capabilities that the codec
 * supports; arguments the codec does not use are None. Returns 0, or -1 with
 * ValueError saying why the array cannot be coded. */
typedef int (*vx_image_layout_t)(uint64_t mask, int ndim, const Py_ssize_t *shape, PyObject *dtype,
                                 PyObject *photometric, PyObject *bitspersample, PyObject *planar,
                                 PyObject *extrasamples, PyObject *colormap, PyObject *reserved,
                                 vx_layout *layout);
#define VX_SIG_IMAGE_LAYOUT                                                                        \
    "int (uint64_t, int, const Py_ssize_t *, PyObject *, PyObject *, PyObject *, "                 \
    "PyObject *, PyObject *, PyObject *, PyObject *, vx_layout *)"

/* _parse_shape(shape, maxdim, dims): a sequence of non-negative ints into
 * dims[0..maxdim); returns the number of dimensions, or -1. */
typedef int (*vx_parse_shape_t)(PyObject *shape, int maxdim, Py_ssize_t *dims);
#define VX_SIG_PARSE_SHAPE "int (PyObject *, int, Py_ssize_t *)"

/* _as_dtype(dtype): numpy.dtype(dtype), a new reference. */
typedef PyObject *(*vx_as_dtype_t)(PyObject *dtype);
#define VX_SIG_AS_DTYPE "PyObject *(PyObject *)"

/* _check_range(name, value, lo, hi): 0 when lo <= value <= hi, else -1 with
 * ValueError "<name>=<value> not in [lo, hi]". */
typedef int (*vx_check_range_t)(const char *name, Py_ssize_t value, Py_ssize_t lo, Py_ssize_t hi);
#define VX_SIG_CHECK_RANGE "int (const char *, Py_ssize_t, Py_ssize_t, Py_ssize_t)"

/* _buffer_size(obj): the size in bytes of obj's buffer, or -1. */
typedef Py_ssize_t (*vx_buffer_size_t)(PyObject *obj);
#define VX_SIG_BUFFER_SIZE "Py_ssize_t (PyObject *)"

/* _writable_array(obj): obj when it is a writable, C-contiguous ndarray,
 * else NULL with ValueError saying which property is missing. */
typedef PyObject *(*vx_writable_array_t)(PyObject *obj);
#define VX_SIG_WRITABLE_ARRAY "PyObject *(PyObject *)"

/* Constants, each exported as a capsule named VX_SIG_CONSTANT pointing to a
 * `const uint64_t`. Bits 0..23 are capabilities for _image_layout masks. */
#define VX_SIG_CONSTANT "const uint64_t"

/* clang-format off */
#define VX_CONSTANTS(X)                                                         \
    /* sample kinds */                                                         \
    X(VX_UINT, 1ULL << 0) X(VX_SINT, 1ULL << 1) X(VX_FLOAT, 1ULL << 2)         \
    X(VX_COMPLEX, 1ULL << 3) X(VX_BOOL, 1ULL << 4)                             \
    /* sample sizes in bytes */                                                \
    X(VX_SZ1, 1ULL << 5) X(VX_SZ2, 1ULL << 6) X(VX_SZ4, 1ULL << 7)             \
    X(VX_SZ8, 1ULL << 8) X(VX_SZ16, 1ULL << 9)                                 \
    /* pixel layouts */                                                        \
    X(VX_GRAY, 1ULL << 10) X(VX_RGB, 1ULL << 11) X(VX_ALPHA, 1ULL << 12)       \
    X(VX_EXTRA, 1ULL << 13) X(VX_PLANAR, 1ULL << 14) X(VX_BPS, 1ULL << 15)     \
    X(VX_PALETTE, 1ULL << 16) X(VX_CMYK, 1ULL << 17) X(VX_YCBCR, 1ULL << 18)   \
    X(VX_MINISWHITE, 1ULL << 19) X(VX_CONTIG, 1ULL << 20)                      \
    X(VX_VOLUME, 1ULL << 21) X(VX_BILEVEL, 1ULL << 22) X(VX_FULLBPS, 1ULL << 23) \
    /* common masks */                                                         \
    X(VX_INT, (1ULL << 0) | (1ULL << 1))                                       \
    X(VX_ANYSIZE, (1ULL << 5) | (1ULL << 6) | (1ULL << 7) | (1ULL << 8))       \
    /* photometric interpretations, as in TIFF */                              \
    X(VX_PHOTOMETRIC_MINISWHITE, 0) X(VX_PHOTOMETRIC_MINISBLACK, 1)            \
    X(VX_PHOTOMETRIC_RGB, 2) X(VX_PHOTOMETRIC_PALETTE, 3)                      \
    X(VX_PHOTOMETRIC_SEPARATED, 5) X(VX_PHOTOMETRIC_YCBCR, 6)                  \
    /* extra sample meanings, as in TIFF */                                    \
    X(VX_EXTRASAMPLE_UNSPECIFIED, 0) X(VX_EXTRASAMPLE_ASSOCALPHA, 1)           \
    X(VX_EXTRASAMPLE_UNASSALPHA, 2)                                            \
    /* limits */                                                               \
    X(VX_MAXDIMS, 32) X(VX_MAXSAMPLES, 65535) X(VX_MAXTHREADS, 255)            \
    X(VX_MAXBPS, 64) X(VX_MAXSIZE, (uint64_t)PY_SSIZE_T_MAX)                   \
    /* version of this interface */                                            \
    X(VX_API_VERSION, 1)
/* clang-format on */

#ifdef __cplusplus
}
#endif

#endif /* VEXLORA_SHARED_H */
