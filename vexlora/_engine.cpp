// vexlora._engine: the read engine for the file layer.
//
// decode_segments hands the segments of a page (strips, tiles, subblocks)
// to the engine library in engine/, which decodes them all into one array on
// N threads without the interpreter lock; tiff_directories walks the
// directories of a TIFF file there, czi_directory those of a CZI file. This file only parses arguments, checks
// them through the library and maps its failure to the exception of the
// codec that failed. encode_segments is the way back: it cuts an image into
// strips or tiles and compresses them there (engine/encode.h).
#include "_frame.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <memory>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "classic.h"
#include "encode.h"
#include "czi_file.h"
#include "engine.h"
#include "jp2.h"
#include "tiff.h"

namespace {

// The module's docstring, handed over through module_info together with the body that fills the
// module.
const char module_doc[] = "The read engine of vexlora's file layer.\n";

// The first line, up to the "--" line, is the text signature that CPython's introspection reads
// from a docstring. The keyword names after "*" must stay in step with kwlist and the format
// string in decode_segments, or help() shows a signature the parser does not accept.
const char decode_segments_doc[] =
    "decode_segments($module, source, segments, out, /, *, codec, bitspersample, "
    "byteorder='<', predictor=1, fillorder=1, t4options=0, planar=False, bgr=False, "
    "numthreads=None, where='in segment {}', new=False, resilient=False, tables=None, "
    "ycbcr=False, subsampling=(1, 1), coefficients=(0.299, 0.587, 0.114), "
    "reference=(0, 255, 128, 255, 128, 255), lercwrap=0, ordered=False)\n--\n\n"
    "Decode the segments of a file into out.\n"
    "\n"
    "source is a bytes-like object holding the file, or the descriptor of a\n"
    "regular file (read with pread). segments is a C-contiguous int64 array of\n"
    "shape (n, 7): offset, length, plane, row, col, rows, cols; segment i is\n"
    "decoded to rows x cols pixels placed at (row, col) of out, clipped to it\n"
    "(of sample `plane` only when planar). out is a writable C-contiguous array\n"
    "(height, width) or (height, width, samples) of the decoded samples.\n"
    "codec names the coding ('none', 'ccittrle', 'ccittfax3', 'ccittfax4',\n"
    "'deflate', 'zstd', 'pixarlog', 'zstd1', 'chunked', 'lzw', 'packbits',\n"
    "'jpeg', 'lzma', 'webp', 'lerc', and CZI's 'jpg' and 'jpgxr');\n"
    "bitspersample (1 to 32 bits are unpacked to out's items, sign-extended\n"
    "when signed; 24-bit floats become float32; complex out holds pairs of\n"
    "floats), byteorder, predictor, fillorder and t4options are as stored; bgr: samples\n"
    "are stored blue first (3 or 4 per pixel) and come out red first. numthreads:\n"
    "None one thread, 0 all cores. new: out is new memory, whose every byte the\n"
    "call writes. tables: JPEG's JPEGTables (bytes-like, read before every\n"
    "segment's stream) or None; ycbcr: the data is YCbCr and decodes to RGB\n"
    "(JPEG through libjpeg; other codecs' 8-bit data as libtiff's\n"
    "TIFFReadRGBAImage converts it, with the YCbCrCoefficients `coefficients`\n"
    "and the ReferenceBlackWhite `reference`, chunky data stored in data\n"
    "units of `subsampling` (h, v): h x v Y samples, then Cb and Cr).\n"
    "lercwrap: LERC blobs are stored as they are (0), in a zlib stream (1) or\n"
    "in a Zstandard frame (2).\n"
    "ordered: the segments may overlap and are drawn in the order given, later\n"
    "over earlier (each pixel holds the last segment covering it, whatever\n"
    "numthreads; chunky, unpacked samples only).\n"
    "\n"
    "The failure of the lowest failing segment is raised as its codec's\n"
    "exception, with the note where.format(index). A segment whose data ends\n"
    "before its block is full (a short stream, fax rows that stop early,\n"
    "uncompressed data of fewer bytes) or whose length is 0 fails with\n"
    "ValueError. resilient: such a segment keeps what was decoded and the\n"
    "rest of its block is 0 (never what out held); corrupt data still fails.";

// The exception class of an engine failure's codec, imported when needed.
PyObject *codec_exception(engine::Error::Family family) {
    const char *module = nullptr, *name = nullptr;
    // Only four failure families have a codec exception class of their own. Every other family
    // falls to RuntimeError, so the caller gets one new reference whichever branch is taken.
    switch (family) {
    case engine::Error::ccitt:
        module = "vexlora._faxbits", name = "CcittError";
        break;
    case engine::Error::pixarlog:
        module = "vexlora._filmcurve", name = "PixarlogError";
        break;
    case engine::Error::zstd1:
        module = "vexlora._slidepack", name = "Zstd1Error";
        break;
    case engine::Error::chunked:
        module = "vexlora._slidepack", name = "ChunkedError";
        break;
    default:
        // PyObject_GetAttrString below returns a new reference, so the shared RuntimeError is
        // increfed here to give every caller the same ownership to release.
        Py_INCREF(PyExc_RuntimeError);
        return PyExc_RuntimeError;
    }
    // The class is imported when a failure happens rather than at load time, so this module needs
    // none of the codec modules until one of their errors occurs. After the first import, the
    // import is a lookup in sys.modules. A failed import or a missing attribute returns null with
    // its own exception pending.
    vx::Ref m(PyImport_ImportModule(module));
    return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

// The codec's exception for what the engine met, through the frame's
// mapper; a failed read is the OSError of its errno.
PyObject *raise_error(const engine::Error &e) {
    // A nonzero errnum means a read of the source failed. errno is set first because
    // PyErr_SetFromErrno builds the OSError's code and message from errno; the family and failure
    // are not used then.
    if (e.errnum != 0) {
        errno = e.errnum;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    // When the class cannot be had (its import failed), the import's error stays pending and is
    // what the caller sees.
    vx::Ref exc(codec_exception(e.family));
    if (!exc)
        return nullptr;
    // The fax family names its codes bare, as CcittError does.
    const vx::Detail form = e.family == engine::Error::ccitt ? vx::Detail::name : vx::Detail::repr;
    return vx::raise_status(e.failure, exc.get(), form);
}

// A str that is not a known codec and a non-str such as codec=5 both end in the same ValueError,
// e.g. "codec=5 is not a segment codec". A str that UTF-8 cannot encode keeps the error from
// PyUnicode_AsUTF8 instead, which is why PyErr_Occurred is checked before the name is judged.
bool parse_codec(PyObject *name, engine::Codec &codec) {
    const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (text == nullptr && PyErr_Occurred())
        return false;
    if (text == nullptr || !engine::codec_by_name(text, codec)) {
        PyErr_Format(PyExc_ValueError, "codec=%R is not a segment codec", name);
        return false;
    }
    return true;
}

// Only the exact strings "<" and ">" are taken. Bytes such as b"<" fall through to the ValueError.
// The comma expressions assign big and then return true.
bool parse_byteorder(PyObject *order, bool &big) {
    if (PyUnicode_Check(order)) {
        if (PyUnicode_CompareWithASCIIString(order, "<") == 0)
            return big = false, true;
        if (PyUnicode_CompareWithASCIIString(order, ">") == 0)
            return big = true, true;
    }
    PyErr_Format(PyExc_ValueError, "byteorder=%R is not '<' or '>'", order);
    return false;
}

// The output array: its memory and what its shape and dtype say.
bool parse_out(PyObject *out, engine::Layout &layout) {
    // Fills the output part of the layout: element kind, item size, data pointer and dimensions.
    // The pointer into the array stays valid because out is held by the call's arguments for the
    // whole decode.
    if (!PyArray_Check(out)) {
        PyErr_Format(PyExc_TypeError, "out must be a numpy.ndarray, not %s",
                     Py_TYPE(out)->tp_name);
        return false;
    }
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(out);
    const int ndim = PyArray_NDIM(a);
    if (ndim != 2 && ndim != 3) {
        PyErr_SetString(PyExc_ValueError, "out must have 2 or 3 dimensions");
        return false;
    }
    // The engine writes items in native order straight into the array's memory. A strided,
    // read-only or byte-swapped array would be written wrongly or not at all, so each of these is
    // refused up front.
    if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISWRITEABLE(a) || !PyArray_ISNOTSWAPPED(a)) {
        PyErr_SetString(PyExc_ValueError, "out must be a writable C-contiguous array");
        return false;
    }
    PyArray_Descr *descr = PyArray_DESCR(a);
    // Only the kinds 'u', 'i', 'f' and 'c' map to a sample type. Bool, object, string and datetime
    // arrays are refused here.
    switch (descr->kind) {
    case 'u':
        layout.sample = engine::Sample::uint;
        break;
    case 'i':
        layout.sample = engine::Sample::sint;
        break;
    case 'f':
        layout.sample = engine::Sample::real;
        break;
    case 'c':
        layout.sample = engine::Sample::complex;
        break;
    default:
        PyErr_SetString(PyExc_ValueError, "out must hold integers or floats");
        return false;
    }
    // PyDataType_ELSIZE comes from NumPy 2, with a shim for NumPy 1 headers, so this line builds
    // against both.
    layout.itemsize = static_cast<unsigned>(PyDataType_ELSIZE(descr));
    layout.out = static_cast<uint8_t *>(PyArray_DATA(a));
    layout.height = static_cast<uint64_t>(PyArray_DIM(a, 0));
    layout.width = static_cast<uint64_t>(PyArray_DIM(a, 1));
    // A 2-D out is taken as one sample per pixel, so (h, w) and (h, w, 1) describe the same layout
    // to the engine.
    layout.samples = ndim == 3 ? static_cast<uint64_t>(PyArray_DIM(a, 2)) : 1;
    return true;
}

// The segments: a C-contiguous (n, 7) int64 array.
const engine::Segment *parse_segments(PyObject *obj, size_t &count) {
    // The rows are handed to the engine as engine::Segment records without copying, so a Segment
    // must be exactly segment_fields int64 values in the array's order. The message hard-codes 7,
    // which must stay equal to engine::segment_fields.
    PyArrayObject *a = PyArray_Check(obj) ? reinterpret_cast<PyArrayObject *>(obj) : nullptr;
    if (a == nullptr || PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != engine::segment_fields ||
        PyArray_TYPE(a) != NPY_INT64 || !PyArray_IS_C_CONTIGUOUS(a)) {
        PyErr_SetString(PyExc_ValueError,
                        "segments must be a C-contiguous int64 array of shape (n, 7)");
        return nullptr;
    }
    // An (0, 7) array gives count 0; whether that is acceptable is left to engine::check.
    count = static_cast<size_t>(PyArray_DIM(a, 0));
    return static_cast<const engine::Segment *>(PyArray_DATA(a));
}

// The source: a file descriptor (an int) or a buffer held in `view`.
bool parse_source(PyObject *obj, vx::View &view, engine::Source &source) {
    // Any Python int is taken as a file descriptor. PyLong_AsInt raises OverflowError for one
    // outside C int range, and fstat turns a closed or invalid descriptor into OSError, e.g.
    // EBADF.
    if (PyLong_Check(obj)) {
        const int fd = PyLong_AsInt(obj);
        if (fd == -1 && PyErr_Occurred())
            return false;
        struct stat info;
        if (fstat(fd, &info) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        // The engine reads at offsets with pread and takes the file's size from st_size, which
        // only a regular file gives. Pipes, sockets and terminals are therefore refused.
        if (!S_ISREG(info.st_mode)) {
            PyErr_Format(PyExc_ValueError, "source=%d is not a regular file", fd);
            return false;
        }
        source.fd = fd, source.size = static_cast<uint64_t>(info.st_size);
        return true;
    }
    // Any object with the buffer protocol and a C-contiguous view is accepted, e.g. bytes,
    // bytearray, mmap or a contiguous array. PyObject_GetBuffer holds no buffer when it fails,
    // hence forget() before returning its error.
    if (PyObject_GetBuffer(obj, view.fill(), PyBUF_C_CONTIGUOUS) < 0) {
        view.forget();
        return false;
    }
    // source points into the buffer held by view. Every caller keeps view on its stack across the
    // engine call so that memory stays exported until the call returns.
    source.data = view.data(), source.size = static_cast<uint64_t>(view.size());
    return true;
}

PyObject *decode_segments(PyObject *, PyObject *args, PyObject *kwargs) {
    // clang-format off
    static const char *kwlist[] = {"", "", "", "codec", "bitspersample", "byteorder", "predictor",
                                   "fillorder", "t4options", "planar", "bgr", "numthreads",
                                   "where", "new", "resilient", "tables", "ycbcr", "subsampling",
                                   "coefficients", "reference", "lercwrap", "ordered", nullptr};
    // clang-format on
    PyObject *source_obj, *segments_obj, *out, *codec_obj = nullptr, *order = nullptr;
    // None for numthreads and tables and a null where stand for "not given". A null where falls
    // back to "in segment N" in the note at the end.
    PyObject *numthreads = Py_None, *where = nullptr, *tables = Py_None;
    // The keyword "new" lands in fresh because new is a C++ keyword.
    int bitspersample = 0, predictor = 1, fillorder = 1, t4options = 0, planar = 0, bgr = 0,
        fresh = 0, resilient = 0, ycbcr = 0, lercwrap = 0, ordered = 0;
    engine::Layout layout;
    // luma and ref alias the layout's own arrays, so the tuple items parse straight into them.
    // When the keywords are absent, the values engine::Layout starts with are kept.
    float *luma = layout.luma, *ref = layout.reference;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OOO|$OiOiiippOUppOp(II)(fff)(ffffff)ip:decode_segments",
            const_cast<char **>(kwlist), &source_obj, &segments_obj, &out, &codec_obj,
            &bitspersample, &order, &predictor, &fillorder, &t4options, &planar, &bgr, &numthreads,
            &where, &fresh, &resilient, &tables, &ycbcr, &layout.ycbcr_h, &layout.ycbcr_v, &luma[0],
            &luma[1], &luma[2], &ref[0], &ref[1], &ref[2], &ref[3], &ref[4], &ref[5], &lercwrap,
            &ordered))
        return nullptr;
    // The parser treats codec and bitspersample as optional, so their absence is caught by the
    // sentinels nullptr and 0. An explicit bitspersample=0 therefore gets the same TypeError.
    if (codec_obj == nullptr || bitspersample == 0)
        return PyErr_Format(PyExc_TypeError,
                            "decode_segments() needs the keyword arguments codec and "
                            "bitspersample");
    // The codec is parsed before out, so with both wrong the codec's ValueError is the one raised.
    if (!parse_codec(codec_obj, layout.codec) || !parse_out(out, layout))
        return nullptr;
    // Without byteorder, layout.big_endian keeps its default.
    if (order != nullptr && !parse_byteorder(order, layout.big_endian))
        return nullptr;
    layout.bitspersample = static_cast<unsigned>(bitspersample);
    layout.predictor = predictor, layout.fillorder = fillorder, layout.t4options = t4options;
    layout.planar = planar != 0, layout.bgr = bgr != 0, layout.new_out = fresh != 0;
    layout.resilient = resilient != 0, layout.ycbcr = ycbcr != 0, layout.lercwrap = lercwrap;
    layout.ordered = ordered != 0;
    // tables_view lives to the end of the call, so the JPEG tables stay exported while the engine
    // reads them through layout.tables.
    vx::View tables_view;
    if (tables != Py_None) {
        if (PyObject_GetBuffer(tables, tables_view.fill(), PyBUF_C_CONTIGUOUS) < 0) {
            tables_view.forget();
            return nullptr;
        }
        layout.tables = tables_view.data();
        layout.tables_size = static_cast<size_t>(tables_view.size());
    }
    // A bad numthreads is reported only through the pending exception, hence the PyErr_Occurred
    // check right after.
    const unsigned threads = vx::shared.default_threads(numthreads);
    if (PyErr_Occurred())
        return nullptr;
    size_t count = 0;
    const engine::Segment *segments = parse_segments(segments_obj, count);
    if (segments == nullptr)
        return nullptr;
    vx::View view;
    engine::Source source;
    if (!parse_source(source_obj, view, source))
        return nullptr;
    // The engine's own check runs with the interpreter lock held, before anything is written to
    // out. A non-null result is its message, raised as ValueError with the function's name in
    // front.
    if (const char *wrong = engine::check(source, layout, segments, count))
        return PyErr_Format(PyExc_ValueError, "decode_segments: %s", wrong);

    engine::Error error;
    // SIZE_MAX stays when a failure belongs to no single segment, and then no note is added.
    size_t failed = SIZE_MAX;
    bool ok;
    {
        // The lock is released only for the decode itself. Nothing inside may touch Python
        // objects. out, segments and tables are kept alive by the call's arguments, and the source
        // by view.
        vx::NoGil nogil;
        ok = engine::decode(source, layout, segments, count, threads, error, &failed);
    }
    if (!ok) {
        // raise_error always leaves an exception pending; its return value is not needed because
        // null is returned below either way.
        raise_error(error);
        // The lambda runs only to build the note. With where="in strip {}" and failed 3, the note
        // reads "in strip 3". Without where it reads "in segment 3", the same as the doc's default
        // format.
        if (failed != SIZE_MAX)  // where.format(failed), or 'in segment N'
            vx::add_note([&] {
                const Py_ssize_t i = static_cast<Py_ssize_t>(failed);
                return where != nullptr ? PyObject_CallMethod(where, "format", "n", i)
                                        : PyUnicode_FromFormat("in segment %zd", i);
            });
        return nullptr;
    }
    // The filled array itself is returned with a new reference, so a caller can write arr =
    // decode_segments(..., out).
    Py_INCREF(out);
    return out;
}

// As with decode_segments_doc, the signature line must match kwlist and the format string of
// encode_segments.
const char encode_segments_doc[] =
    "encode_segments($module, image, /, *, codec, level=None, predictor=1, "
    "rowsperstrip=None, tile=None, planar=False, numthreads=None)\n--\n\n"
    "Cut an image into strips or tiles and encode each as a TIFF file stores it.\n"
    "\n"
    "image is a C-contiguous array (height, width) or (height, width, samples)\n"
    "of integers or floats of 1, 2, 4 or 8 bytes in native byte order.\n"
    "Strips of rowsperstrip rows (None: the whole image; the last strip holds\n"
    "the rows left), or tiles of tile=(rows, columns), edge tiles padded with\n"
    "0; planar: each sample in blocks of its own, plane after plane. The\n"
    "stored samples are little-endian, after the predictor (2 horizontal\n"
    "differencing of integers, 3 floating point, as libtiff writes them),\n"
    "coded with codec 'none', 'deflate' (libdeflate, level 0 to 12, None 6\n"
    "as libtiff), 'zstd' (None libzstd's default), 'lzw' (libtiff's codes)\n"
    "or 'packbits' (rows packed one by one). numthreads: None one thread, 0\n"
    "all cores; the bytes do not depend on it.\n"
    "\n"
    "Returns (data, offsets): a uint8 array of every block's bytes in the\n"
    "order of the file's strips or tiles, and an int64 array of n + 1\n"
    "offsets into it, block i being data[offsets[i]:offsets[i + 1]].";

// A (rows, columns) pair of positive integers, or None.
bool parse_pair(PyObject *obj, const char *name, uint64_t &first, uint64_t &second) {
    // Only a 2-tuple of nonzero integers is taken; a list is refused. Whatever went wrong,
    // including PyArg's own TypeError, is cleared and replaced by one ValueError, e.g. tile=(256,
    // 0) gives "invalid tile=(256, 0)".
    unsigned long long a = 0, b = 0;
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2 ||
        !PyArg_ParseTuple(obj, "KK", &a, &b) || a == 0 || b == 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "invalid %s=%R", name, obj);
        return false;
    }
    first = a, second = b;
    return true;
}

PyObject *encode_segments(PyObject *, PyObject *args, PyObject *kwargs) {
    // Only image is positional; the rest are keyword-only, and codec is required.
    static const char *kwlist[] = {"",     "codec",  "level",    "predictor", "rowsperstrip",
                                   "tile", "planar", "numthreads", nullptr};
    PyObject *image_obj, *codec_obj = nullptr, *level_obj = Py_None, *rows_obj = Py_None,
                         *tile_obj = Py_None, *numthreads = Py_None;
    int predictor = 1, planar = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOiOOpO:encode_segments",
                                     const_cast<char **>(kwlist), &image_obj, &codec_obj,
                                     &level_obj, &predictor, &rows_obj, &tile_obj, &planar,
                                     &numthreads))
        return nullptr;
    if (codec_obj == nullptr)
        return PyErr_Format(PyExc_TypeError,
                            "encode_segments() needs the keyword argument codec");
    engine::EncodeLayout layout;
    if (!parse_codec(codec_obj, layout.codec))
        return nullptr;
    if (!PyArray_Check(image_obj))
        return PyErr_Format(PyExc_TypeError, "image must be a numpy.ndarray, not %s",
                            Py_TYPE(image_obj)->tp_name);
    PyArrayObject *image = reinterpret_cast<PyArrayObject *>(image_obj);
    const int ndim = PyArray_NDIM(image);
    // Complex, bool and object kinds are refused by the check below. Only integers and floats can
    // be encoded here.
    const char kind = PyArray_DESCR(image)->kind;
    if ((ndim != 2 && ndim != 3) || !PyArray_IS_C_CONTIGUOUS(image) ||
        !PyArray_ISNOTSWAPPED(image) || (kind != 'u' && kind != 'i' && kind != 'f'))
        return PyErr_Format(PyExc_ValueError,
                            "image must be a C-contiguous 2-D or 3-D array of integers or "
                            "floats in native byte order");
    layout.image = static_cast<const uint8_t *>(PyArray_DATA(image));
    layout.height = static_cast<uint64_t>(PyArray_DIM(image, 0));
    layout.width = static_cast<uint64_t>(PyArray_DIM(image, 1));
    layout.samples = ndim == 3 ? static_cast<uint64_t>(PyArray_DIM(image, 2)) : 1;
    layout.itemsize = static_cast<unsigned>(PyArray_ITEMSIZE(image));
    layout.real = kind == 'f';
    // Planar only means something with more than one sample. A 2-D image, or a 3-D one with one
    // sample, is always encoded chunky.
    layout.planar = planar != 0 && layout.samples > 1;
    layout.predictor = predictor;
    // Without a level, layout.level keeps its default, which the doc describes as the codec's own
    // default. PyLong_AsInt raises OverflowError past C int range, and negative levels are
    // refused.
    if (level_obj != Py_None) {
        const int level = PyLong_AsInt(level_obj);
        if (level == -1 && PyErr_Occurred())
            return nullptr;
        if (level < 0)
            return PyErr_Format(PyExc_ValueError, "level=%d < 0", level);
        layout.level = level;
    }
    // rowsperstrip and tile both set layout.rows, so only one may be given. For tiles, cols takes
    // the tile's width; strips leave cols at its default.
    if (tile_obj != Py_None) {
        if (rows_obj != Py_None)
            return PyErr_Format(PyExc_ValueError, "rowsperstrip and tile exclude each other");
        if (!parse_pair(tile_obj, "tile", layout.rows, layout.cols))
            return nullptr;
    } else if (rows_obj != Py_None) {
        // rowsperstrip beyond the height is clamped. With height 1000, rowsperstrip=4096 gives
        // rows 1000: one strip, the same as None. A non-int raises TypeError from
        // PyLong_AsLongLong.
        const long long rows = PyLong_AsLongLong(rows_obj);
        if (rows == -1 && PyErr_Occurred())
            return nullptr;
        if (rows < 1)
            return PyErr_Format(PyExc_ValueError, "rowsperstrip=%lld < 1", rows);
        layout.rows = static_cast<uint64_t>(rows) < layout.height ? static_cast<uint64_t>(rows)
                                                                  : layout.height;
    } else {
        layout.rows = layout.height;
    }
    const unsigned threads = vx::shared.default_threads(numthreads);
    if (PyErr_Occurred())
        return nullptr;
    // The encoder's own validation of the finished layout runs before anything is allocated.
    if (const char *wrong = engine::encode_check(layout))
        return PyErr_Format(PyExc_ValueError, "encode_segments: %s", wrong);

    // count blocks need count + 1 offsets, block i spanning offsets[i] to offsets[i + 1].
    const size_t count = engine::encode_count(layout);
    npy_intp n = static_cast<npy_intp>(count) + 1;
    vx::Ref offsets(PyArray_SimpleNew(1, &n, NPY_INT64));
    if (!offsets)
        return nullptr;
    // The int64 offsets array is written through a uint64 pointer. encode_room fills it, and
    // at[count] becomes the size of the data array. A result that does not fit npy_intp is refused
    // as out of memory, since no array that large can be made.
    uint64_t *at = static_cast<uint64_t *>(
        PyArray_DATA(reinterpret_cast<PyArrayObject *>(offsets.get())));
    if (!engine::encode_room(layout, at) || at[count] > static_cast<uint64_t>(NPY_MAX_INTP))
        return PyErr_NoMemory();
    // Blocks are written at their offsets of one array, touching only the
    // pages they fill, then moved together: no buffer of each and no copy.
    npy_intp room = static_cast<npy_intp>(at[count]);
    // PyArray_SimpleNew leaves the memory uninitialised. Only what encode writes is returned,
    // through the slice below.
    vx::Ref data(PyArray_SimpleNew(1, &room, NPY_UINT8));
    if (!data)
        return nullptr;
    uint8_t *out = static_cast<uint8_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(data.get())));
    engine::Error error;
    size_t failed = SIZE_MAX;
    bool ok;
    {
        // The encode runs without the interpreter lock. image is kept alive by the call's
        // arguments, and data and offsets by their Refs.
        vx::NoGil nogil;
        ok = engine::encode(layout, out, at, threads, error, &failed);
    }
    if (!ok) {
        raise_error(error);
        if (failed != SIZE_MAX)
            vx::add_note([&] {
                return PyUnicode_FromFormat("in segment %zd", static_cast<Py_ssize_t>(failed));
            });
        return nullptr;
    }
    // at[count] is read again after encode, so the length returned is what encode left there.
    // data[:end] is a NumPy view sharing data's memory, so the whole allocation lives as long as
    // the returned array.
    vx::Ref end(PyLong_FromUnsignedLongLong(at[count]));
    vx::Ref slice(end ? PySlice_New(nullptr, end.get(), nullptr) : nullptr);
    vx::Ref used(slice ? PyObject_GetItem(data.get(), slice.get()) : nullptr);
    if (!used)
        return nullptr;
    // Py_BuildValue's O takes its own references, and the Refs release theirs on return.
    return Py_BuildValue("(OO)", used.get(), offsets.get());
}

// As above, the signature line must match tiff_directories' kwlist and format.
const char tiff_directories_doc[] =
    "tiff_directories($module, source, /, *, page=None, at=None)\n--\n\n"
    "Walk the directories of a TIFF or BigTIFF file.\n"
    "\n"
    "source is a bytes-like object holding the file, or the descriptor of a\n"
    "regular file (read with pread). Returns (byteorder, bigtiff, directories):\n"
    "byteorder '<' or '>', bigtiff a bool and directories a list of\n"
    "(offset, entries), one per directory of the chain in order; with page,\n"
    "the list holds the directory of that page only (those before it are\n"
    "walked, not parsed). at: a sequence of offsets of directories outside\n"
    "the chain (SubIFDs), parsed in that order instead of the chain.\n"
    "\n"
    "entries is a structured array of the directory's entries of known field\n"
    "types, sorted by tag, one per tag (the last one of the directory's):\n"
    "tag, type (the field type), itemsize (bytes of one value; a rational's\n"
    "two numbers are 8), inline (the values are in the entry), count (of\n"
    "values), offset (where the values are in the file, inside the entry when\n"
    "inline) and value (8 bytes: the inline values as stored, zero after\n"
    "them).\n"
    "\n"
    "Raises ValueError for a damaged header, directory or chain, with the\n"
    "words of the file layer, and IndexError for a page the file lacks.";

// The dtype of TiffEntry, made once by the module body: building it from
// its description costs 10 us, more than walking a directory.
PyArray_Descr *tiff_entry_descr;

// Builds a dtype from a dict of names, formats, offsets and itemsize. Offsets and itemsize come
// from offsetof and sizeof of engine::TiffEntry, so any padding in the struct is carried into the
// dtype and whole entry vectors can be copied in byte for byte. The "=" formats are native order,
// matching the struct in memory. A change to TiffEntry's members needs a change to all four lists,
// in one order.
bool make_tiff_entry_dtype() {
    vx::Ref spec(Py_BuildValue(
        "{s:[sssssss],s:[sssssss],s:[iiiiiii],s:i}", "names", "tag", "type", "itemsize", "inline",
        "count", "offset", "value", "formats", "=u2", "=u2", "u1", "?", "=u8", "=u8", "(8,)u1",
        "offsets", int(offsetof(engine::TiffEntry, tag)), int(offsetof(engine::TiffEntry, type)),
        int(offsetof(engine::TiffEntry, itemsize)), int(offsetof(engine::TiffEntry, in_entry)),
        int(offsetof(engine::TiffEntry, count)), int(offsetof(engine::TiffEntry, offset)),
        int(offsetof(engine::TiffEntry, value)), "itemsize", int(sizeof(engine::TiffEntry))));
    // PyArray_DescrConverter stores a new reference in tiff_entry_descr and returns 0 on failure,
    // which fails the module body.
    return spec && PyArray_DescrConverter(spec.get(), &tiff_entry_descr);
}

// One directory walked: its offset and entries.
struct Directory {
    // Where the directory starts in the file, returned as the first item of its pair.
    uint64_t offset;
    // The parsed entries, copied into a structured array of tiff_entry_descr when the result is
    // built.
    engine::TiffEntries entries;
};

PyObject *tiff_directories(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"", "page", "at", nullptr};
    PyObject *source_obj, *page_obj = Py_None, *at_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:tiff_directories",
                                     const_cast<char **>(kwlist), &source_obj, &page_obj, &at_obj))
        return nullptr;
    // Directories outside the chain, by offset.
    std::vector<uint64_t> at;
    // Without at, the chain from the header is walked; with at, only the listed offsets are parsed
    // and the chain loop is skipped.
    const bool chain = at_obj == Py_None;
    if (!chain) {
        // Any sequence or iterable is taken; anything else raises TypeError with this message.
        // Each item must be a non-negative int: PyLong_AsUnsignedLongLong raises OverflowError for
        // a negative one.
        vx::Ref items(PySequence_Fast(at_obj, "at must be a sequence of offsets"));
        if (!items)
            return nullptr;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
        at.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; i++) {
            const unsigned long long v =
                PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(items.get(), i));
            // -1 as unsigned is also a valid result, so only a pending error marks a failure.
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
                return nullptr;
            at.push_back(v);
        }
    }
    // The page wanted and, for its messages, its index. A negative index is
    // refused once the header was read, so that a file that is not TIFF
    // says so whatever page is asked.
    constexpr long long every = -1, negative = -2;
    vx::Ref index;
    long long page = every;
    if (page_obj != Py_None) {
        // PyNumber_Index takes ints and int-like objects such as NumPy integers, but raises
        // TypeError for floats.
        index.reset(PyNumber_Index(page_obj));
        if (!index)
            return nullptr;
        int overflow = 0;
        page = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (page == -1 && PyErr_Occurred())
            return nullptr;
        // A page too large for long long, e.g. 2**70, matches no index. The walk runs to the
        // chain's end, found stays empty, and the IndexError below reports the page count.
        if (overflow > 0)
            page = LLONG_MAX;  // past any chain: walked to its end
        else if (page < 0 || overflow < 0)
            page = negative;
    }
    vx::View view;
    engine::Source source;
    if (!parse_source(source_obj, view, source))
        return nullptr;

    engine::Error error;
    std::vector<Directory> found;
    engine::TiffFile tiff(source);
    size_t walked = 0;
    // A bad_alloc is caught inside the lock-free scope, because raising MemoryError needs the
    // interpreter lock. The flag carries it out to be raised after the lock is back.
    bool ok = true, memory = false;
    {
        vx::NoGil nogil;
        try {
            ok = tiff.open(error);
            // Directories named by at are parsed in the order given. Each entry is pushed before
            // it is parsed, so found.back() is the one being filled.
            for (size_t i = 0; ok && i < at.size(); i++) {
                found.push_back(Directory{at[i], {}});
                ok = tiff.directory(at[i], found.back().entries, error);
            }
            uint64_t offset = 0;
            // offset starts at 0, and each next() gives the offset of the following directory, 0
            // ending the chain. next's result is assigned to ok inside the condition, so a failed
            // step leaves ok false for the error path.
            for (long long i = 0;
                 ok && chain && page != negative && (ok = tiff.next(offset, error)) && offset != 0;
                 i++) {
                // Pages before the wanted one are only stepped over. With page=2, i=0 and i=1 are
                // skipped, i=2 is parsed, and the loop breaks.
                if (page >= 0 && i != page)
                    continue;
                found.push_back(Directory{offset, {}});
                ok = tiff.directory(offset, found.back().entries, error);
                if (page >= 0)
                    break;
            }
            // The count of directories stepped through, used in the IndexError message below.
            walked = tiff.walked();
        } catch (const std::bad_alloc &) {
            memory = true;
        }
    }
    if (memory)
        return PyErr_NoMemory();
    if (!ok)
        return raise_error(error);
    if (page == negative)
        return PyErr_Format(PyExc_IndexError, "page=%S out of range", index.get());
    // An empty result with a page asked means the chain ended first. E.g. page=5 on a 3-page file
    // gives "page=5 out of range: the file has 3 page(s)".
    if (chain && page >= 0 && found.empty())
        return PyErr_Format(PyExc_IndexError, "page=%S out of range: the file has %zu page(s)",
                            index.get(), walked);

    // Slots are filled in order. On an early return the Ref frees the list, and unfilled null
    // slots are skipped when a list is freed.
    vx::Ref directories(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!directories)
        return nullptr;
    for (size_t i = 0; i < found.size(); i++) {
        PyArray_Descr *descr = tiff_entry_descr;
        // PyArray_NewFromDescr steals descr even when it fails, so the shared descriptor is
        // increfed each time.
        Py_INCREF(descr);  // stolen by the array
        npy_intp n = static_cast<npy_intp>(found[i].entries.size());
        vx::Ref entries(
            PyArray_NewFromDescr(&PyArray_Type, descr, 1, &n, nullptr, nullptr, 0, nullptr));
        if (!entries)
            return nullptr;
        // For an empty directory, entries.data() may be null, and memcpy with a null pointer is
        // undefined even for 0 bytes; hence the guard.
        if (n > 0)
            std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(entries.get())),
                        found[i].entries.data(),
                        static_cast<size_t>(n) * sizeof(engine::TiffEntry));
        PyObject *item =
            Py_BuildValue("(KO)", static_cast<unsigned long long>(found[i].offset), entries.get());
        if (item == nullptr)
            return nullptr;
        // PyList_SET_ITEM steals item, so no decref follows.
        PyList_SET_ITEM(directories.get(), static_cast<Py_ssize_t>(i), item);
    }
    // header() describes what open() read, so it is valid on both the chain and the at paths.
    const engine::TiffHeader &header = tiff.header();
    return Py_BuildValue("(sOO)", header.big_endian ? ">" : "<",
                         header.bigtiff ? Py_True : Py_False, directories.get());
}

// The signature line must match jp2_boxes' kwlist and format.
const char jp2_boxes_doc[] =
    "jp2_boxes($module, source, start=0, end=None, /, *, until=None)\n--\n\n"
    "Return the JPEG 2000 boxes of bytes [start, end) of a file.\n"
    "\n"
    "source is as for decode_segments; end None is the end of the file. The\n"
    "result is a list of (type, start, contents, end) per box, in file order:\n"
    "the box type (4 bytes) and the offsets of the box, of its contents and of\n"
    "its end. A superbox's boxes are those of its contents' range. With until\n"
    "(a box type), the walk ends after the first box of that type. Raises\n"
    "ValueError naming the box for a header cut off, a length below its\n"
    "header's size or a box running past the end.";

PyObject *jp2_boxes(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"", "", "", "until", nullptr};
    PyObject *source_obj, *end_obj = Py_None;
    unsigned long long start = 0;
    const char *until = nullptr;
    // The length check below only applies when until is given; with None, until stays null and the
    // walk covers the whole range.
    Py_ssize_t until_size = 4;
    // source, start and end are positional-only, and until is keyword-only. z# accepts None, a str
    // (as UTF-8) or a read-only bytes-like object.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|KO$z#:jp2_boxes",
                                     const_cast<char **>(kwlist), &source_obj, &start, &end_obj,
                                     &until, &until_size))
        return nullptr;
    // until=b"jp2c" passes; until=b"jp2" raises "until is a box type of 4 bytes, not 3".
    if (until != nullptr && until_size != 4)
        return PyErr_Format(PyExc_ValueError, "until is a box type of 4 bytes, not %zd",
                            until_size);
    vx::View view;
    engine::Source source;
    if (!parse_source(source_obj, view, source))
        return nullptr;
    // Without end, the walk runs to the end of the source.
    uint64_t end = source.size;
    if (end_obj != Py_None) {
        end = PyLong_AsUnsignedLongLong(end_obj);
        if (end == static_cast<uint64_t>(-1) && PyErr_Occurred())
            return nullptr;
    }
    // Both bounds must lie in the file. For a 100-byte file, start=10 and end=200 raise ValueError
    // before any box is read.
    if (start > end || end > source.size)
        return PyErr_Format(PyExc_ValueError, "start=%llu and end=%llu do not lie in the file "
                            "(%llu bytes)", start, static_cast<unsigned long long>(end),
                            static_cast<unsigned long long>(source.size));
    engine::Error error;
    std::vector<engine::Jp2Box> boxes;
    bool ok;
    {
        vx::NoGil nogil;
        ok = engine::jp2_boxes(source, start, end, boxes, error, until);
    }
    if (!ok)
        return raise_error(error);
    vx::Ref list(PyList_New(static_cast<Py_ssize_t>(boxes.size())));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < boxes.size(); i++) {
        const engine::Jp2Box &b = boxes[i];
        // y# with length 4 copies the box type's 4 raw bytes; the type is not taken as a
        // NUL-terminated string.
        PyObject *item = Py_BuildValue("(y#KKK)", b.type, Py_ssize_t(4),
                                       static_cast<unsigned long long>(b.start),
                                       static_cast<unsigned long long>(b.contents),
                                       static_cast<unsigned long long>(b.end));
        if (item == nullptr)
            return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    // release() hands the list's reference to the caller instead of dropping it.
    return list.release();
}

// --- CZI directories (czi/czi_file.h) -----------------------------------------

const char czi_directory_doc[] =
    "czi_directory($module, source, /)\n--\n\n"
    "Read the file header and the directories of a CZI file.\n"
    "\n"
    "source is as for decode_segments, or (size, pieces) for a file of size\n"
    "bytes of which only pieces, a tuple of (offset, bytes), are at hand (a\n"
    "read outside them raises ValueError). Returns (header, subblocks,\n"
    "attachments, dims): header a dict (major, minor, file_guid,\n"
    "primary_guid, file_part, directory, metadata, attachments: the positions\n"
    "of the segments, 0 for none, update_pending); subblocks a structured\n"
    "array with one row per entry of the subblock directory, in file order:\n"
    "position (of the subblock segment), pixel_type, compression,\n"
    "pyramid_type, file_part, x, y, width, height (the logical rectangle),\n"
    "stored_width, stored_height, m (the M index), present (bit i: dimension\n"
    "dims[i] is given; bit len(dims): M is given), start and size (one column\n"
    "per letter of dims, 0 where not given); attachments a structured array\n"
    "of the attachment entries of schema A1 (position, file_part, guid,\n"
    "content_type, name); dims the letters of the start and size columns.\n"
    "\n"
    "Raises ValueError naming the segment or entry for a damaged file: no\n"
    "file header, a directory or entry past the end of the file, a count its\n"
    "bytes cannot hold, an unknown dimension or schema, X or Y missing.";

// The signature line must match czi_subblock_data's kwlist and format.
const char czi_subblock_data_doc[] =
    "czi_subblock_data($module, source, positions, /, *, names=None)\n--\n\n"
    "Locate the parts of the subblock segments at positions.\n"
    "\n"
    "positions is a C-contiguous int64 array of n segment positions (as\n"
    "czi_directory gives them); names an int64 array of n subblock numbers\n"
    "for the messages (default 0 to n - 1). Returns an (n, 6) int64 array:\n"
    "data offset, data size, metadata offset, metadata size, attachment\n"
    "offset, attachment size. Raises ValueError naming the subblock whose\n"
    "segment is not a subblock segment or runs past the end of the file.";

// Built once by make_czi_dtypes and shared by each czi_directory call; records() increfs them for
// every array it makes.
PyArray_Descr *czi_subblock_descr, *czi_attachment_descr;

// Both dtypes mirror their structs through offsetof and sizeof, so records can be copied in whole.
// The (9,) counts of start and size must equal the arrays in czi::SubblockEntry. For the
// attachment dtype, V16 keeps the guid as 16 raw bytes, and S9 and S81 are fixed-width byte fields
// matching the struct's character arrays.
bool make_czi_dtypes() {
    using E = czi::SubblockEntry;
    vx::Ref spec(Py_BuildValue(
        "{s:[sssssssssssssss],s:[sssssssssssssss],s:[iiiiiiiiiiiiiii],s:i}", "names",
        "position", "pixel_type", "compression", "pyramid_type", "file_part", "x", "y", "width",
        "height", "stored_width", "stored_height", "m", "present", "start", "size", "formats",
        "=i8", "=i4", "=i4", "=i4", "=i4", "=i4", "=i4", "=i4", "=i4", "=i4", "=i4", "=i4", "=u4",
        "(9,)=i4", "(9,)=i4", "offsets", int(offsetof(E, position)), int(offsetof(E, pixel_type)),
        int(offsetof(E, compression)), int(offsetof(E, pyramid_type)),
        int(offsetof(E, file_part)), int(offsetof(E, x)), int(offsetof(E, y)),
        int(offsetof(E, width)), int(offsetof(E, height)), int(offsetof(E, stored_width)),
        int(offsetof(E, stored_height)), int(offsetof(E, m)), int(offsetof(E, present)),
        int(offsetof(E, start)), int(offsetof(E, size)), "itemsize", int(sizeof(E))));
    if (!spec)
        return false;
    // A failure here returns before the attachment dtype is built, and the module body fails.
    if (!PyArray_DescrConverter(spec.get(), &czi_subblock_descr))
        return false;
    using A = czi::AttachmentEntry;
    vx::Ref aspec(Py_BuildValue(
        "{s:[sssss],s:[sssss],s:[iiiii],s:i}", "names", "position", "file_part", "guid",
        "content_type", "name", "formats", "=i8", "=i4", "V16", "S9", "S81", "offsets",
        int(offsetof(A, position)), int(offsetof(A, file_part)), int(offsetof(A, guid)),
        int(offsetof(A, content_type)), int(offsetof(A, name)), "itemsize", int(sizeof(A))));
    return aspec && PyArray_DescrConverter(aspec.get(), &czi_attachment_descr);
}

// A new 1-d structured array of `n` records of `descr` copied from `data`.
PyObject *records(PyArray_Descr *descr, const void *data, size_t n, size_t itemsize) {
    // The array steals the descriptor even on failure, so the shared one is increfed first. On
    // failure null is returned with NumPy's error pending.
    Py_INCREF(descr);  // stolen by the array
    npy_intp count = static_cast<npy_intp>(n);
    PyObject *a = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &count, nullptr, nullptr, 0,
                                       nullptr);
    // The guard avoids memcpy from a possibly null data() of an empty vector.
    if (a != nullptr && n > 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(a)), data, n * itemsize);
    return a;
}

// The source of a CZI call, as engine::Source and czi::Source, or a tuple
// (size, pieces) for a file of which only some pieces were fetched: pieces a
// sequence of (offset, bytes), which the tuple keeps alive for the call.
bool parse_czi_source(PyObject *obj, vx::View &view, std::vector<czi::Piece> &pieces,
                      czi::Source &source) {
    // The tuple form (size, pieces) needs pieces to be a tuple itself (O! with PyTuple_Type); a
    // list raises TypeError.
    if (PyTuple_Check(obj)) {
        long long size = -1;
        PyObject *list = nullptr;
        if (!PyArg_ParseTuple(obj, "LO!:source", &size, &PyTuple_Type, &list))
            return false;
        // PyErr_Format returns null; the comma turns that into the function's false.
        if (size < 0)
            return PyErr_Format(PyExc_ValueError, "source size %lld < 0", size), false;
        const Py_ssize_t n = PyTuple_GET_SIZE(list);
        pieces.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *item = PyTuple_GET_ITEM(list, i), *data = nullptr;
            long long offset = -1;
            // Checked before PyArg_ParseTuple so that a non-tuple piece gets this message instead
            // of the parser's generic one.
            if (!PyTuple_Check(item)) {
                PyErr_SetString(PyExc_TypeError, "a piece must be (offset, bytes)");
                return false;
            }
            // Only bytes are taken, not bytearray or memoryview. Each piece borrows its bytes'
            // memory, which stays alive because the source tuple is held by the call's arguments.
            if (!PyArg_ParseTuple(item, "LO!:piece", &offset, &PyBytes_Type, &data))
                return false;
            if (offset < 0)
                return PyErr_Format(PyExc_ValueError, "piece offset %lld < 0", offset), false;
            pieces[i] = {static_cast<uint64_t>(offset),
                         reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(data)),
                         static_cast<uint64_t>(PyBytes_GET_SIZE(data))};
        }
        source.size = static_cast<uint64_t>(size);
        // source.pieces points into the caller's vector, so that vector must outlive every read
        // through source.
        source.pieces = pieces.data(), source.piece_count = pieces.size();
        return true;
    }
    engine::Source s;
    if (!parse_source(obj, view, s))
        return false;
    // A plain source is copied across field by field: data and size for a buffer, fd and size for
    // a file. pieces stays empty then.
    source.data = s.data, source.size = s.size, source.fd = s.fd;
    return true;
}

// The exception of a CZI parsing failure: OSError for a failed read.
PyObject *raise_czi(const vx::Failure &failure, int errnum) {
    // Routing through raise_error gives a nonzero errnum its OSError. Otherwise the family that
    // engine::Error starts with selects the exception class.
    engine::Error error;
    error.failure = failure;
    error.errnum = errnum;
    return raise_error(error);
}

// METH_O: obj is the single positional argument, parsed as either source form.
PyObject *czi_directory(PyObject *, PyObject *obj) {
    vx::View view;
    std::vector<czi::Piece> pieces;
    czi::Source source;
    if (!parse_czi_source(obj, view, pieces, source))
        return nullptr;
    czi::Directory directory;
    vx::Failure failure;
    int errnum = 0;
    bool ok;
    {
        vx::NoGil nogil;
        ok = czi::read_directory(source, directory, failure, &errnum);
    }
    if (!ok)
        return raise_czi(failure, errnum);
    const czi::FileHeader &h = directory.header;
    // The guids go out as 16 raw bytes each. Segment positions use L, so values up to long long
    // range survive.
    vx::Ref header(Py_BuildValue(
        "{s:i,s:i,s:y#,s:y#,s:i,s:L,s:L,s:L,s:i}", "major", h.major, "minor", h.minor,
        "file_guid", h.file_guid, Py_ssize_t(16), "primary_guid", h.primary_guid, Py_ssize_t(16),
        "file_part", h.file_part, "directory", static_cast<long long>(h.directory), "metadata",
        static_cast<long long>(h.metadata), "attachments", static_cast<long long>(h.attachments),
        "update_pending", h.update_pending));
    if (!header)
        return nullptr;
    // records() copies the entries, so the directory's vectors can be freed when the function
    // returns.
    vx::Ref subblocks(records(czi_subblock_descr, directory.subblocks.data(),
                              directory.subblocks.size(), sizeof(czi::SubblockEntry)));
    if (!subblocks)
        return nullptr;
    vx::Ref attachments(records(czi_attachment_descr, directory.attachments.data(),
                                directory.attachments.size(), sizeof(czi::AttachmentEntry)));
    if (!attachments)
        return nullptr;
    // The dims string names the start and size columns, one letter per column, as the doc
    // describes.
    return Py_BuildValue("(OOOs)", header.get(), subblocks.get(), attachments.get(),
                         czi::dimension_names);
}

// A C-contiguous 1-d int64 array, or null with ValueError naming `name`.
const int64_t *int64_vector(PyObject *obj, const char *name, npy_intp &n) {
    // Used for positions and names. Refuses anything but a C-contiguous 1-d int64 array, naming
    // the argument in the ValueError.
    PyArrayObject *a = PyArray_Check(obj) ? reinterpret_cast<PyArrayObject *>(obj) : nullptr;
    if (a == nullptr || PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_INT64 ||
        !PyArray_IS_C_CONTIGUOUS(a)) {
        PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous 1-d int64 array", name);
        return nullptr;
    }
    n = PyArray_DIM(a, 0);
    return static_cast<const int64_t *>(PyArray_DATA(a));
}

PyObject *czi_subblock_data(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"", "", "names", nullptr};
    PyObject *source_obj, *positions_obj, *names_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:czi_subblock_data",
                                     const_cast<char **>(kwlist), &source_obj, &positions_obj,
                                     &names_obj))
        return nullptr;
    npy_intp n = 0, m = 0;
    const int64_t *positions = int64_vector(positions_obj, "positions", n);
    if (positions == nullptr)
        return nullptr;
    const int64_t *names = nullptr;
    if (names_obj != Py_None) {
        names = int64_vector(names_obj, "names", m);
        if (names == nullptr)
            return nullptr;
        // Names are matched to positions one to one, so the two lengths must agree, e.g. "names
        // has 3 items, positions 4".
        if (m != n)
            return PyErr_Format(PyExc_ValueError, "names has %zd items, positions %zd",
                                Py_ssize_t(m), Py_ssize_t(n));
    }
    vx::View view;
    std::vector<czi::Piece> pieces;
    czi::Source source;
    if (!parse_czi_source(source_obj, view, pieces, source))
        return nullptr;
    // The result's rows are written as czi::SubblockData records, so that struct must be
    // subblock_data_fields int64 values. n=0 gives an empty (0, 6) array.
    npy_intp dims[2] = {n, czi::subblock_data_fields};
    vx::Ref out(PyArray_SimpleNew(2, dims, NPY_INT64));
    if (!out)
        return nullptr;
    auto *data =
        static_cast<czi::SubblockData *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out.get())));
    vx::Failure failure;
    int errnum = 0;
    bool ok;
    {
        vx::NoGil nogil;
        // A null names makes messages use the doc's default numbering from 0.
        ok = czi::read_subblock_data(source, positions, static_cast<size_t>(n), names, data,
                                     failure, &errnum);
    }
    if (!ok)
        return raise_czi(failure, errnum);
    return out.release();
}

// --- classic JPEG 2000 codestreams (j2k/classic.h) ---------------------------

namespace classic = vexlora::j2k::classic;

const char j2k_info_doc[] =
    "j2k_info($module, data, /)\n--\n\n"
    "Describe a classic JPEG 2000 codestream from its main header.\n"
    "\n"
    "data is a bytes-like object holding a bare codestream (SOC, SIZ, ...).\n"
    "Returns a dict: shape ((height, width) or (height, width, samples)),\n"
    "dtype (uint8, uint16, uint32 or their signed forms by precision and\n"
    "sign), bitspersample, tile ((width, height), or None for one tile),\n"
    "tiles, resolutions, reversible, mct and prog_order. Raises ValueError\n"
    "with OpenJPEG's message for a header it cannot read, and for images of\n"
    "subsampled components or of components of several sample types.";

const char j2k_decode_doc[] =
    "j2k_decode($module, data, /, *, numthreads=None, resilient=False, out=None)\n--\n\n"
    "Decode a classic JPEG 2000 codestream with OpenJPEG.\n"
    "\n"
    "data is as for j2k_info. Returns the samples as j2k_info describes them,\n"
    "in a new array or in out (an array or writable buffer of that shape and\n"
    "dtype). numthreads: None one thread, 0 all cores (OpenJPEG's own threads\n"
    "decode code-blocks). A codestream cut short or damaged raises ValueError\n"
    "with OpenJPEG's first error message; resilient reads it as opj_decompress\n"
    "does, keeping what decodes.";

// The dtype name of the decoded samples.
const char *classic_dtype(const classic::header &h) {
    // Sizes 1 and 2 get 8- and 16-bit types; every other itemsize is named as a 32-bit type.
    switch (h.itemsize) {
    case 1:
        return h.is_signed ? "int8" : "uint8";
    case 2:
        return h.is_signed ? "int16" : "uint16";
    default:
        return h.is_signed ? "int32" : "uint32";
    }
}

PyObject *classic_shape(const classic::header &h) {
    // One component gives a 2-D shape, as j2k_info's doc describes; more give (height, width,
    // samples).
    if (h.samples == 1)
        return Py_BuildValue("(II)", h.height, h.width);
    return Py_BuildValue("(III)", h.height, h.width, h.samples);
}

// A view of `data` and its main header, read without the interpreter lock.
bool classic_header(PyObject *data, vx::View &src, classic::header &h) {
    // src must outlive both this header read and any decode that follows, since both read its
    // memory.
    if (!vx::byte_view(data, src, vx::Access::read, vx::IfNone::refuse))
        return false;
    vx::Failure failure;
    {
        vx::NoGil nogil;
        classic::read_header(static_cast<const uint8_t *>(src.data()),
                             static_cast<size_t>(src.size()), h, failure);
    }
    // A failed header read is raised as ValueError carrying the failure's message.
    if (failure) {
        vx::raise_status(failure, PyExc_ValueError);
        return false;
    }
    return true;
}

PyObject *j2k_info(PyObject *, PyObject *data) {
    vx::View src;
    classic::header h;
    if (!classic_header(data, src, h))
        return nullptr;
    vx::Ref shape(classic_shape(h));
    if (!shape)
        return nullptr;
    // PyArray_DescrConverter returns a new reference, owned from here on by the dtype Ref.
    PyArray_Descr *descr = nullptr;
    vx::Ref name(PyUnicode_FromString(classic_dtype(h)));
    if (!name || !PyArray_DescrConverter(name.get(), &descr))
        return nullptr;
    vx::Ref dtype(reinterpret_cast<PyObject *>(descr));
    // The tile size is reported only for a codestream of more than one tile; one tile gives None.
    vx::Ref tile = (h.tiles > 1) ? vx::Ref(Py_BuildValue("(II)", h.tile_w, h.tile_h))
                                 : vx::Ref::borrow(Py_None);
    if (!tile)
        return nullptr;
    return Py_BuildValue("{s:O,s:O,s:I,s:O,s:I,s:I,s:O,s:O,s:s}", "shape", shape.get(), "dtype",
                         dtype.get(), "bitspersample", h.precision, "tile", tile.get(), "tiles",
                         h.tiles, "resolutions", h.resolutions, "reversible",
                         h.reversible ? Py_True : Py_False, "mct", h.mct ? Py_True : Py_False,
                         "prog_order", h.prog_order.c_str());
}

PyObject *j2k_decode(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"", "numthreads", "resilient", "out", nullptr};
    PyObject *data, *numthreads = Py_None, *out_obj = Py_None;
    int resilient = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OpO:j2k_decode",
                                     const_cast<char **>(kwlist), &data, &numthreads, &resilient,
                                     &out_obj))
        return nullptr;
    // numthreads is parsed before the header is read, so a bad value fails before any decoding
    // work.
    const unsigned threads = vx::shared.default_threads(numthreads);
    if (PyErr_Occurred())
        return nullptr;
    vx::View src;
    classic::header h;
    if (!classic_header(data, src, h))
        return nullptr;
    vx::Ref shape(classic_shape(h));
    vx::Ref dtype(PyUnicode_FromString(classic_dtype(h)));
    if (!shape || !dtype)
        return nullptr;
    // The result may be out itself or a new array. It is checked to be an ndarray because the
    // decode writes through PyArray_DATA, and PyArray_NBYTES gives the byte count handed to
    // classic::decode.
    vx::Ref result(vx::shared.create_array(out_obj, shape.get(), dtype.get(), Py_None, 0));
    if (!result)
        return nullptr;
    if (!PyArray_Check(result.get()))
        return PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                            Py_TYPE(result.get())->tp_name, "numpy.ndarray");
    PyArrayObject *array = reinterpret_cast<PyArrayObject *>(result.get());
    uint8_t *dst = static_cast<uint8_t *>(PyArray_DATA(array));
    const size_t dstsize = static_cast<size_t>(PyArray_NBYTES(array));
    vx::Failure failure;
    {
        // The decode runs without the interpreter lock. src and result are held for the whole
        // call.
        vx::NoGil nogil;
        classic::decode(static_cast<const uint8_t *>(src.data()), static_cast<size_t>(src.size()),
                        h, dst, dstsize, threads, resilient != 0, failure);
    }
    // A decode failure raises ValueError with the failure's message, and the array is not
    // returned.
    if (failure)
        return vx::raise_status(failure, PyExc_ValueError);
    return result.release();
}

// Keyword functions take three arguments, so they are cast through void (*)(void) to fit
// PyCFunction without a function-cast warning. METH_O functions already have PyCFunction's
// two-argument shape. The all-null entry ends the table.
PyMethodDef engine_functions[] = {
    {"decode_segments", (PyCFunction)(void (*)(void))decode_segments, METH_VARARGS | METH_KEYWORDS,
     decode_segments_doc},
    {"encode_segments", (PyCFunction)(void (*)(void))encode_segments,
     METH_VARARGS | METH_KEYWORDS, encode_segments_doc},
    {"tiff_directories", (PyCFunction)(void (*)(void))tiff_directories,
     METH_VARARGS | METH_KEYWORDS, tiff_directories_doc},
    {"jp2_boxes", (PyCFunction)(void (*)(void))jp2_boxes, METH_VARARGS | METH_KEYWORDS,
     jp2_boxes_doc},
    {"czi_directory", (PyCFunction)czi_directory, METH_O, czi_directory_doc},
    {"czi_subblock_data", (PyCFunction)(void (*)(void))czi_subblock_data,
     METH_VARARGS | METH_KEYWORDS, czi_subblock_data_doc},
    {"j2k_info", (PyCFunction)j2k_info, METH_O, j2k_info_doc},
    {"j2k_decode", (PyCFunction)(void (*)(void))j2k_decode, METH_VARARGS | METH_KEYWORDS,
     j2k_decode_doc},
    {nullptr, nullptr, 0, nullptr},
};

// The engine is initialised before anything else. The dtypes are built before the functions are
// added, and && stops at the first failure, so the module never exposes functions whose dtypes are
// unset.
bool module_body(PyObject *module) {
    engine::engine_init();
    return make_tiff_entry_dtype() && make_czi_dtypes() && vx::add_functions(module, engine_functions);
}

// Names the module "_engine" and ties its doc and body together for VX_MODULE.
const vx::ModuleInfo module_info = {"_engine", module_doc, module_body};

}  // namespace

VX_MODULE(_engine, module_info)
