// vexlora._slidepack: the Zeiss CZI pixel-data compressions ZSTD1 and CHUNKED.
//
// ZSTD1 is a Zstandard frame behind a small header whose only chunk says
// whether the decompressed bytes are hi/lo packed. The byte transforms here
// (hi/lo packing and unpacking, the BGR-to-RGB swap) serve both schemes.
//
// CHUNKED cuts the pixel bytes into chunks that are compressed on their own
// with Zstandard or LZ4, behind a compact header of chunk sizes.
//
// The codec work is done by the Python-free library in czi/; this file
// turns arguments into its calls and its failures into exceptions.
#include "_frame.hpp"

#include <zstd.h>

#include <cstdio>

#include "_slidepack_doc.h"
#include "czi/czi.h"

namespace {

// Module docstring, handed to the module definition through module_info at the end of the file
// together with module_body.
const char module_doc[] =
    "Carl Zeiss Image ZSTD1 and CHUNKED codecs for the vexlora package.\n"
    "\n"
    "ZSTD1 is Zeiss CZI compression type 6. It wraps a standard Zstd frame\n"
    "with a small proprietary header and an optional hi/lo byte-shuffle step.\n"
    "\n"
    "CHUNKED is Zeiss CZI compression mode 7.\n"
    "See https://zeiss.github.io/libczi/chunked_compression.html\n"
    "The format divides the pixel byte stream into independently compressed\n"
    "chunks and stores the compressed chunk sizes in a compact header.\n"
    "The per-chunk codec is zstd (default) or lz4. An optional hi/lo byte-packing\n"
    "preprocessing step may be applied before compression.\n"
    "\n"
    "Differences from libCZI:\n"
    "\n"
    "- libCZI applies hi/lo byte-packing only to 16-bit pixel types (Gray16,\n"
    "  Bgr48). ZSTD1 here uses `itemsize` as the packing stride, so streams\n"
    "  encoded with itemsize > 2 and hilo cannot be decoded correctly by libCZI.\n"
    "  Decoding hilo streams requires itemsize > 1. CHUNKED always uses stride 2.\n"
    "- Encoding ignores `hilo` if itemsize is 1.\n"
    "- Decoders optionally swap BGR to RGB (`samples`) and accept plain Zstd\n"
    "  streams (ZSTD1) or empty data (CHUNKED).\n"
    "\n";

// The four bytes zstd1_check compares with the start of the data, or with the bytes just past a
// ZSTD1 header whose size is the data's first byte.
const char zstd_magic[4] = {'\x28', '\xb5', '\x2f', '\xfd'};

// Exception classes created in zstd1_body and chunked_body; they stay null until module setup has
// run, and every codec failure of that scheme is raised through raise_status with its class.
PyObject *Zstd1Error;
PyObject *ChunkedError;
// Set in chunked_body from the CHUNKED class's CODEC attribute, so parse_codec can resolve a
// user's codec argument against the very enum the module exposes.
PyObject *ChunkedCodec;  // CHUNKED.CODEC, for _enum_value

// Failures of the codec library (czi::Error, a vx_status) are raised by
// vx::raise_status: "<func> returned '<detail>'" as the codec's class (a
// libzstd error name gives the same text as Zstd1Error's err= code would),
// MemoryError and ValueError for the messages without a function. The
// module's own findings take the same road.
PyObject *raise_codec(int code, const char *func, const char *detail, PyObject *exc_class) {
    return vx::raise_status(vx_status_make(code, func, detail), exc_class);
}

// The thread count of a `numthreads` argument: None is one thread, anything
// else goes through _default_threads (0: all cores).
bool thread_count(PyObject *numthreads, unsigned *threads) {
    *threads = 1;
    // None means exactly one thread here; only a value that was actually given reaches
    // default_threads.
    if (numthreads == Py_None)
        return true;
    // default_threads reports failure only through the Python error indicator, so PyErr_Occurred
    // decides, and *threads keeps 1 when it fails.
    const uint8_t n = vx::shared.default_threads(numthreads);
    if (PyErr_Occurred())
        return false;
    *threads = n;
    return true;
}

// ---------------------------------------------------------------------------
// Zstd1Error

PyObject *zstd1error_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    // func is required, msg and err are optional; a truthy msg takes precedence over err when the
    // message is built.
    static const char *kwlist[] = {"func", "msg", "err", nullptr};
    PyObject *func, *msg = nullptr, *err = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:__init__", const_cast<char **>(kwlist),
                                     &func, &msg, &err))
        return nullptr;
    vx::Ref text(PyObject_Format(func, nullptr));
    if (!text)
        return nullptr;
    // Truthiness, not presence, counts: an empty msg string is treated as absent, so the message
    // falls back to err or its default of 0.
    int has_msg = msg != nullptr ? PyObject_IsTrue(msg) : 0;
    if (has_msg < 0)
        return nullptr;
    if (has_msg)
        return vx::exception_init_message(self,
                                          PyUnicode_FromFormat("%U returned %R", text.get(), msg));
    // Without a usable msg, err is read as a size_t libzstd error code; absent means 0, and a
    // negative or oversized err raises through PyLong_AsSize_t.
    size_t code = 0;
    if (err != nullptr) {
        // -1 is both a valid conversion and the error return, so the error indicator tells them
        // apart.
        code = PyLong_AsSize_t(err);
        if (code == static_cast<size_t>(-1) && PyErr_Occurred())
            return nullptr;
    }
    // ZSTD_getErrorName maps the code to libzstd's own error name, which becomes the repr in
    // "<func> returned '<name>'"; it is called once for the text and once for its length.
    vx::Ref name(PyUnicode_DecodeUTF8(ZSTD_getErrorName(code), std::strlen(ZSTD_getErrorName(code)),
                                      nullptr));
    if (!name)
        return nullptr;
    return vx::exception_init_message(
        self, PyUnicode_FromFormat("%U returned %R", text.get(), name.get()));
}

// Installed as Zstd1Error.__init__ by new_exception_class; the text before "--" is the signature
// Python reports for it.
PyMethodDef zstd1error_init_def = {"__init__", (PyCFunction)(void (*)(void))zstd1error_init,
                                   METH_VARARGS | METH_KEYWORDS,
                                   "__init__($self, func, msg='', err=0)\n--\n\nInitialize self."};

// ---------------------------------------------------------------------------
// zstd1_version, zstd1_check

PyObject *zstd1_version(PyObject *, PyObject *) {
    // Reports the zstd header version the module was compiled against, taken from the
    // ZSTD_VERSION_* macros.
    return PyUnicode_FromFormat("zstd %d.%d.%d", ZSTD_VERSION_MAJOR, ZSTD_VERSION_MINOR,
                                ZSTD_VERSION_RELEASE);
}

// Gives three answers: None for data that starts with a bare frame, True for a ZSTD1 header
// followed by a frame, False for anything else including errors in shape.
PyObject *zstd1_check(PyObject *, PyObject *data) {
    vx::View view;
    if (!vx::readable_input(data, Py_None, view))
        return nullptr;
    const Py_ssize_t n = view.size();
    // Fewer than 2 bytes cannot hold a header byte plus any frame, so the answer is False before
    // any byte is read.
    if (n < 2)
        Py_RETURN_FALSE;
    // A frame at offset 0 means plain Zstandard data without a ZSTD1 header, which zstd1_decode
    // also accepts; that case is reported as None.
    if (vx::_startswith(view, zstd_magic, 4))
        Py_RETURN_NONE;
    // The first byte is the header size: with 3, the frame must start at offset 3, so at least 7
    // bytes are needed; a zero size is rejected as in zstd1_header.
    const Py_ssize_t h = view.data()[0];
    if (h != 0 && n >= h + 4 && std::memcmp(view.data() + h, zstd_magic, 4) == 0)
        Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}

// ---------------------------------------------------------------------------
// zstd1_encode

PyObject *zstd1_encode(PyObject *, PyObject *args, PyObject *kwargs) {
    // The empty first name makes data positional-only; in the format, level may still be
    // positional while everything after "$" is keyword-only.
    static const char *kwlist[] = {"", "level", "itemsize", "hilo", "numthreads", "out", nullptr};
    PyObject *data, *level_obj = Py_None, *numthreads_obj = Py_None, *out_obj = Py_None;
    Py_ssize_t itemsize = 1;
    int hilo = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$npOO:zstd1_encode",
                                     const_cast<char **>(kwlist), &data, &level_obj, &itemsize,
                                     &hilo, &numthreads_obj, &out_obj))
        return nullptr;

    vx::View src;
    if (!vx::readable_input(data, out_obj, src))
        return nullptr;
    const size_t n = static_cast<size_t>(src.size());

    // A level of None leaves 0, which is passed on to the library unchanged.
    int level = 0;
    if (level_obj != Py_None) {
        level = PyLong_AsInt(level_obj);
        if (level == -1 && PyErr_Occurred())
            return nullptr;
    }
    // Unlike chunked_* through thread_count, None is also handed to default_threads here rather
    // than meaning one thread.
    const uint8_t workers = vx::shared.default_threads(numthreads_obj);
    if (PyErr_Occurred())
        return nullptr;
    if (itemsize < 1)
        return PyErr_Format(PyExc_ValueError, "itemsize=%zd < 1", itemsize);

    // hilo with itemsize 1 is dropped without error; packing needs whole items, so 10 bytes with
    // itemsize 4 are refused (10 % 4 is 2).
    const bool pack = hilo && itemsize != 1;
    // Header bytes this layout needs: 3 when the hi/lo chunk is written, 1 when only the size byte
    // is.
    const Py_ssize_t header = pack ? 3 : 1;
    if (pack && n % static_cast<size_t>(itemsize) != 0)
        return PyErr_Format(PyExc_ValueError, "data size not a multiple of itemsize");

    vx::OutputBuffer out;
    if (!out.parse(out_obj))
        return nullptr;
    // Only when out is neither a buffer nor an integer size is the worst case computed: the zstd
    // bound plus the header.
    Py_ssize_t dstsize = out.requested();
    if (!out.given() && dstsize < 0) {
        const size_t bound = ZSTD_compressBound(n);
        // A zero bound and any bound too large to add the header to within Py_ssize_t are both
        // refused as too large.
        if (bound == 0 || bound > static_cast<size_t>(PY_SSIZE_T_MAX - header))
            return raise_codec(VX_VALUE_ERROR, "ZSTD_compressBound", "input too large", Zstd1Error);
        dstsize = static_cast<Py_ssize_t>(bound) + header;
    }
    // A requested size below the header and a small frame is raised to it.
    if (!out.reserve(dstsize > header + 64 ? dstsize : header + 64))
        return nullptr;
    // Checked after reserve, so it judges the capacity the output really has, e.g. a caller's
    // 2-byte buffer against a 3-byte header; the library gets the full capacity and reports
    // overflow through failure.
    if (out.capacity() < header)
        return PyErr_Format(PyExc_ValueError, "output too small dstsize=%zd < %zd", out.capacity(),
                            header);

    czi::Error failure;
    size_t written;
    {
        // The library runs without the GIL; nothing Python is touched inside the block, and errors
        // come back in failure rather than as exceptions.
        vx::NoGil nogil;
        written = czi::zstd1_encode(src.data(), n, out.data(), static_cast<size_t>(out.capacity()),
                                    level, workers, static_cast<size_t>(itemsize), pack, failure);
    }
    if (failure)
        return vx::raise_status(failure, Zstd1Error);
    // The output is finished at the byte count the library reports as written, header included.
    return out.finish(static_cast<Py_ssize_t>(written));
}

// ---------------------------------------------------------------------------
// zstd1_decode

// Decodes frames without a content size by growing a buffer as it goes.
PyObject *_zstd1_decode_stream(const uint8_t *src, size_t len, const czi::Zstd1Options &opt,
                               vx::OutputBuffer &out) {
    czi::Error failure;
    czi::Array<uint8_t> decoded;
    size_t size = 0;
    {
        vx::NoGil nogil;
        // Reached only when out was None and a frame lacks a content size; the library returns the
        // bytes and sets their count in size, and out.fresh builds the result after the GIL is
        // back.
        decoded = czi::zstd1_decode_stream(src, len, opt, &size, failure);
    }
    if (failure)
        return vx::raise_status(failure, Zstd1Error);
    return out.fresh(static_cast<Py_ssize_t>(size), decoded.get());
}

// Raises the ValueError for a header that zstd1_header refused.
PyObject *raise_zstd1_header(czi::Zstd1Header status, const uint8_t *bytes, Py_ssize_t n) {
    switch (status) {
    case czi::Zstd1Header::too_short:
        return PyErr_Format(PyExc_ValueError, "srcsize=%zd < 2", n);
    case czi::Zstd1Header::size_zero:
        // size_zero means the first byte was 0, so 0 is printed directly rather than read back
        // from bytes.
        return PyErr_Format(PyExc_ValueError, "header_size=%d < 1", 0);
    case czi::Zstd1Header::size_too_large:
        // bytes[0] is the header size byte; e.g. a size of 5 in 5 bytes of data leaves no room for
        // a frame.
        return PyErr_Format(PyExc_ValueError, "header_size=%d >= srcsize=%zd", bytes[0], n);
    case czi::Zstd1Header::truncated_chunk:
        return PyErr_Format(PyExc_ValueError, "truncated chunk type 1");
    case czi::Zstd1Header::ok:
        break;
    }
    // Only reached for ok, which zstd1_decode never passes here, since it calls this only for a
    // refused header.
    PyErr_SetString(PyExc_SystemError, "zstd1 header accepted");
    return nullptr;
}

PyObject *zstd1_decode(PyObject *, PyObject *args, PyObject *kwargs) {
    // data is positional-only; itemsize, samples and out are keyword-only.
    static const char *kwlist[] = {"", "itemsize", "samples", "out", nullptr};
    PyObject *data, *out_obj = Py_None;
    Py_ssize_t itemsize = 1, samples = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$nnO:zstd1_decode",
                                     const_cast<char **>(kwlist), &data, &itemsize, &samples,
                                     &out_obj))
        return nullptr;

    vx::View src;
    if (!vx::readable_input(data, out_obj, src))
        return nullptr;
    // Only the very same object as input and output is caught; distinct objects sharing memory are
    // not compared.
    if (data == out_obj)
        return PyErr_Format(PyExc_ValueError, "cannot transform in-place");
    const Py_ssize_t n = src.size();
    // Checked before itemsize and samples so short input reports its size first, the same message
    // zstd1_header's too_short gives.
    if (n < 2)
        return PyErr_Format(PyExc_ValueError, "srcsize=%zd < 2", n);
    if (itemsize < 1)
        return PyErr_Format(PyExc_ValueError, "itemsize=%zd < 1", itemsize);
    // samples goes into the options; 3 and 4 are the pixel widths for the BGR-to-RGB swap, 1
    // leaves the bytes as decoded.
    if (samples != 1 && samples != 3 && samples != 4)
        return PyErr_Format(PyExc_ValueError, "samples=%zd not in {1, 3, 4}", samples);

    czi::Zstd1Layout layout;
    // zstd1_header fills layout with the header size and whether the hi/lo chunk marks the data as
    // packed.
    const czi::Zstd1Header status = czi::zstd1_header(src.data(), static_cast<size_t>(n), layout);
    if (status != czi::Zstd1Header::ok)
        return raise_zstd1_header(status, src.data(), n);
    // For ZSTD1 the unpacking stride is itemsize, so packed data cannot be restored with a stride
    // of 1.
    if (layout.packed && itemsize == 1)
        return PyErr_Format(PyExc_ValueError, "hilo encoded data require itemsize > 1");
    czi::Zstd1Options opt = {static_cast<size_t>(itemsize), static_cast<size_t>(samples),
                             layout.packed};
    const uint8_t *frames = src.data() + layout.header_size;
    const size_t frames_len = static_cast<size_t>(n) - layout.header_size;

    vx::OutputBuffer out;
    if (!out.parse(out_obj))
        return nullptr;
    Py_ssize_t dstsize = out.requested();
    // Only with out None is the size found from the data; an integer out is used as the capacity
    // as given.
    if (!out.given() && dstsize < 0) {
        // The decoded size is the sum of the frames' content sizes.
        uint64_t total = 0;
        // The sum is capped by PY_SSIZE_T_MAX, which the cast of total to Py_ssize_t below relies
        // on.
        switch (czi::zstd1_content_size(frames, frames_len, PY_SSIZE_T_MAX, &total)) {
        case czi::Zstd1Size::unknown:
            // When the frames do not give their size, decoding moves to the growing-buffer path,
            // which builds and returns the result itself.
            return _zstd1_decode_stream(frames, frames_len, opt, out);
        case czi::Zstd1Size::error:
            // A frame header the size query cannot read is reported as corrupt input under
            // Zstd1Error.
            return raise_codec(VX_INPUT_CORRUPT, "ZSTD_getFrameContentSize",
                               "ZSTD_CONTENTSIZE_ERROR", Zstd1Error);
        case czi::Zstd1Size::known:
            break;
        }
        dstsize = static_cast<Py_ssize_t>(total);
        opt.new_dst = true;  // of exactly the decoded size
    }
    if (!out.reserve(dstsize))
        return nullptr;

    czi::Error failure;
    size_t decoded;
    {
        vx::NoGil nogil;
        // Decodes the frames after the header into out, unpacking and swapping as opt says; the
        // count written is what finish keeps.
        decoded = czi::zstd1_decode(frames, frames_len, out.data(),
                                    static_cast<size_t>(out.capacity()), opt, failure);
    }
    if (failure)
        return vx::raise_status(failure, Zstd1Error);
    return out.finish(static_cast<Py_ssize_t>(decoded));
}

// Keyword functions are cast through void(*)(void) to fit PyCFunction; the all-null entry ends the
// table.
PyMethodDef zstd1_functions[] = {
    {"zstd1_version", zstd1_version, METH_NOARGS, zstd1_version_doc},
    {"zstd1_check", zstd1_check, METH_O, zstd1_check_doc},
    {"zstd1_encode", (PyCFunction)(void (*)(void))zstd1_encode, METH_VARARGS | METH_KEYWORDS,
     zstd1_encode_doc},
    {"zstd1_decode", (PyCFunction)(void (*)(void))zstd1_decode, METH_VARARGS | METH_KEYWORDS,
     zstd1_decode_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Adds the ZSTD1 constants class, then Zstd1Error, then the functions; any failure returns false
// and leaves the module partly filled.
bool zstd1_body(PyObject *module) {
    if (!vx::add_object(module, "ZSTD1",
                        vx::new_constants_class(module, "ZSTD1", "ZSTD1 codec constants.")))
        return false;
    // The global keeps the new reference and the module takes its own through
    // PyModule_AddObjectRef, so raise_status can use Zstd1Error after setup.
    Zstd1Error = vx::new_exception_class(module, "Zstd1Error", "ZSTD1 codec exceptions.",
                                         &zstd1error_init_def);
    if (Zstd1Error == nullptr || PyModule_AddObjectRef(module, "Zstd1Error", Zstd1Error) < 0)
        return false;
    return vx::add_functions(module, zstd1_functions);
}

// ---------------------------------------------------------------------------
// ChunkedError

PyObject *chunkederror_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    // Same as Zstd1Error's initializer without err: a truthy msg gives "<func> returned <repr>",
    // otherwise "<func> failed".
    static const char *kwlist[] = {"func", "msg", nullptr};
    PyObject *func, *msg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:__init__", const_cast<char **>(kwlist),
                                     &func, &msg))
        return nullptr;
    vx::Ref text(PyObject_Format(func, nullptr));
    if (!text)
        return nullptr;
    const int has_msg = msg != nullptr ? PyObject_IsTrue(msg) : 0;
    if (has_msg < 0)
        return nullptr;
    if (has_msg)
        return vx::exception_init_message(self,
                                          PyUnicode_FromFormat("%U returned %R", text.get(), msg));
    return vx::exception_init_message(self, PyUnicode_FromFormat("%U failed", text.get()));
}

PyMethodDef chunkederror_init_def = {"__init__", (PyCFunction)(void (*)(void))chunkederror_init,
                                     METH_VARARGS | METH_KEYWORDS,
                                     "__init__($self, func, msg='')\n--\n\nInitialize self."};

// ---------------------------------------------------------------------------
// chunked_version, chunked_check

PyObject *chunked_version(PyObject *, PyObject *) {
    // A fixed version string for the CHUNKED code itself, independent of the zstd or LZ4
    // libraries.
    return PyUnicode_FromString("chunked 2026.11.11");
}

// True when header and compressed chunks fill the data exactly, None when bytes follow them, False
// for empty data, an unparsable header or chunks running past the end.
PyObject *chunked_check(PyObject *, PyObject *data) {
    vx::View view;
    if (!vx::readable_input(data, Py_None, view))
        return nullptr;
    const Py_ssize_t n = view.size();
    if (n < 1)
        Py_RETURN_FALSE;
    czi::ChunkedHeader header;
    const ptrdiff_t header_size =
        czi::chunked_header_parse(view.data(), static_cast<size_t>(n), header);
    if (header_size < 0)
        Py_RETURN_FALSE;
    // Header plus summed compressed chunk sizes: a 10-byte header with chunks of 100 and 50 bytes
    // gives 160, so n of 160 is True, 200 is None and 150 is False.
    const uint64_t total = static_cast<uint64_t>(header_size) + header.comp_total();
    if (total == static_cast<uint64_t>(n))
        Py_RETURN_TRUE;
    if (total < static_cast<uint64_t>(n))
        Py_RETURN_NONE;
    Py_RETURN_FALSE;
}

// ---------------------------------------------------------------------------
// chunked_encode

// `chunksize`: None for 65536, else 1 to 2^29 - 1.
bool parse_chunksize(PyObject *chunksize_obj, size_t *chunksize) {
    *chunksize = 65536;
    if (chunksize_obj == Py_None)
        return true;
    // Non-integers raise TypeError and integers beyond Py_ssize_t raise OverflowError, both with
    // the error set before the range checks.
    const Py_ssize_t value = PyNumber_AsSsize_t(chunksize_obj, PyExc_OverflowError);
    if (value == -1 && PyErr_Occurred())
        return false;
    // Covers 0 and negatives; the message shows the argument as the user passed it.
    if (value <= 0) {
        PyErr_Format(PyExc_ValueError, "chunksize=%R < 1", chunksize_obj);
        return false;
    }
    if (value >= static_cast<Py_ssize_t>(czi::chunked_size_limit)) {
        PyErr_Format(PyExc_ValueError, "chunksize=%R > 536870911", chunksize_obj);
        return false;
    }
    *chunksize = static_cast<size_t>(value);
    return true;
}

// `codec`: None for Zstandard, else a member or value of CHUNKED.CODEC (0
// is Zstandard, anything else LZ4); `level`, for Zstandard only, 0 to 22
// with 3 for None. LZ4 leaves `level` unread.
bool parse_codec(PyObject *codec_obj, PyObject *level_obj, czi::ChunkedOptions &options) {
    options.codec_id = czi::chunked_codec_zstd;
    if (codec_obj != Py_None) {
        // Resolves the argument against CHUNKED.CODEC; the result is read as an int to choose the
        // per-chunk codec.
        vx::Ref member(vx::shared.enum_value(codec_obj, ChunkedCodec));
        if (!member)
            return false;
        const int value = PyLong_AsInt(member.get());
        if (value == -1 && PyErr_Occurred())
            return false;
        // Only 0 selects Zstandard; every other accepted value selects LZ4.
        options.codec_id = value == 0 ? czi::chunked_codec_zstd : czi::chunked_codec_lz4;
    }
    if (options.codec_id != czi::chunked_codec_zstd)
        return true;
    long level;
    if (!vx::default_long(level_obj, 3, 0, 22, &level))
        return false;
    options.level = static_cast<int>(level);
    return true;
}

// Compresses into the output: a created one is sized for the chunks'
// bounds (or the caller's integer, if smaller), so that they are compressed
// straight into it, and shrunk to the stream; a caller's buffer is written
// only up to the end of the stream.
PyObject *chunked_encode_into(const vx::View &src, PyObject *out_obj,
                              czi::ChunkedOptions &options) {
    const size_t n = static_cast<size_t>(src.size());
    czi::Error failure;
    size_t room;
    {
        vx::NoGil nogil;
        // Computing the bound can itself fail, which is reported through failure exactly like the
        // encode.
        room = czi::chunked_encode_bound(n, options, failure);
    }
    if (failure)
        return vx::raise_status(failure, ChunkedError);
    // The bound must fit Py_ssize_t before it can be a reservation size; a larger one is reported
    // as an allocation failure.
    if (room > static_cast<size_t>(PY_SSIZE_T_MAX))
        return PyErr_Format(PyExc_MemoryError, "failed to allocate compressed_buffer");

    vx::OutputBuffer out;
    if (!out.parse(out_obj))
        return nullptr;
    const Py_ssize_t bound = static_cast<Py_ssize_t>(room);
    const Py_ssize_t asked = out.requested();
    // E.g. a bound of 70000 with out=1000 reserves 1000; with out=100000 it still reserves only
    // 70000, and with out None the full bound.
    if (!out.reserve(asked >= 0 && asked < bound ? asked : bound))
        return nullptr;
    // Set after parse, since only then is it known whether the output belongs to the caller.
    options.keep_tail = out.given();
    size_t total;
    {
        vx::NoGil nogil;
        total = czi::chunked_encode(src.data(), n, out.data(), static_cast<size_t>(out.capacity()),
                                    options, failure);
    }
    if (failure)
        return vx::raise_status(failure, ChunkedError);
    return out.finish(static_cast<Py_ssize_t>(total));
}

PyObject *chunked_encode(PyObject *, PyObject *args, PyObject *kwargs) {
    // data is positional-only, level may also be positional, everything after "$" in the format is
    // keyword-only.
    static const char *kwlist[] = {"",     "level",      "codec", "chunksize", "itemsize",
                                   "hilo", "numthreads", "out",   nullptr};
    PyObject *data, *level_obj = Py_None, *codec_obj = Py_None, *chunksize_obj = Py_None,
                    *numthreads_obj = Py_None, *out_obj = Py_None;
    Py_ssize_t itemsize = 1;
    int hilo = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOnpOO:chunked_encode",
                                     const_cast<char **>(kwlist), &data, &level_obj, &codec_obj,
                                     &chunksize_obj, &itemsize, &hilo, &numthreads_obj, &out_obj))
        return nullptr;

    vx::View src;
    if (!vx::readable_input(data, out_obj, src))
        return nullptr;
    czi::ChunkedOptions options;
    // Parsed straight into options, so options.chunksize is 65536 when chunksize is None.
    if (!parse_chunksize(chunksize_obj, &options.chunksize))
        return nullptr;
    if (itemsize < 1)
        return PyErr_Format(PyExc_ValueError, "itemsize=%zd < 1", itemsize);
    // Packing has stride 2 whatever the itemsize; single bytes are not packed.
    options.hilo = hilo && itemsize > 1;
    // parse_codec runs first, so a bad codec or level is reported before a bad thread count; each
    // leaves its error set.
    if (!parse_codec(codec_obj, level_obj, options) ||
        !thread_count(numthreads_obj, &options.threads))
        return nullptr;
    return chunked_encode_into(src, out_obj, options);
}

// ---------------------------------------------------------------------------
// chunked_decode

PyObject *chunked_decode(PyObject *, PyObject *args, PyObject *kwargs) {
    // data is positional-only; itemsize, samples, numthreads and out are keyword-only.
    static const char *kwlist[] = {"", "itemsize", "samples", "numthreads", "out", nullptr};
    PyObject *data, *numthreads_obj = Py_None, *out_obj = Py_None;
    Py_ssize_t itemsize = 1, samples = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$nnOO:chunked_decode",
                                     const_cast<char **>(kwlist), &data, &itemsize, &samples,
                                     &numthreads_obj, &out_obj))
        return nullptr;

    vx::View src;
    if (!vx::readable_input(data, out_obj, src))
        return nullptr;
    if (data == out_obj)
        return PyErr_Format(PyExc_ValueError, "cannot transform in-place");
    if (itemsize < 1)
        return PyErr_Format(PyExc_ValueError, "itemsize=%zd < 1", itemsize);
    if (samples != 1 && samples != 3 && samples != 4)
        return PyErr_Format(PyExc_ValueError, "samples=%zd not in {1, 3, 4}", samples);
    // None gives one thread here, unlike zstd1_encode, which passes None on to default_threads.
    unsigned threads;
    if (!thread_count(numthreads_obj, &threads))
        return nullptr;

    const size_t n = static_cast<size_t>(src.size());
    czi::ChunkedHeader header;
    // A negative return is the parser's status; it is printed into the message as is, and the size
    // buffer easily holds any ptrdiff_t.
    const ptrdiff_t header_size = czi::chunked_header_parse(src.data(), n, header);
    if (header_size < 0) {
        char detail[48];
        std::snprintf(detail, sizeof(detail), "invalid header (%td)", header_size);
        return raise_codec(VX_INPUT_CORRUPT, "_chunked_header_parse", detail, ChunkedError);
    }
    // Bytes after the last chunk are accepted, matching chunked_check's None answer; only chunks
    // running past the end are refused.
    if (static_cast<uint64_t>(header_size) + header.comp_total() > static_cast<uint64_t>(n))
        return raise_codec(VX_INPUT_CORRUPT, "chunked_decode", "compressed chunks exceed buffer",
                           ChunkedError);
    // Below 2^51 (at most 2^22 size values of less than 2^29 each).
    const Py_ssize_t total = static_cast<Py_ssize_t>(header.decomp_total());

    vx::OutputBuffer out;
    if (!out.parse(out_obj))
        return nullptr;
    // An integer `out` bounds the output, as it does for zstd1_decode: data
    // that decodes to more is refused before anything is written.
    if (!out.given() && out.requested() >= 0 && out.requested() < total)
        return raise_codec(VX_OUTPUT_TOO_SMALL, "chunked_decode", "output buffer too small",
                           ChunkedError);
    if (!out.reserve(total))
        return nullptr;
    // Catches a caller's buffer shorter than the decoded total, e.g. 1000 bytes for data that
    // decodes to 4096.
    if (out.capacity() < total)
        return raise_codec(VX_OUTPUT_TOO_SMALL, "chunked_decode", "output buffer too small",
                           ChunkedError);
    // With no chunks nothing is decoded or swapped and an empty result is returned.
    if (header.nchunks == 0)
        return out.finish(0);

    czi::Error failure;
    {
        vx::NoGil nogil;
        uint8_t *dst = out.data();
        // The swap runs only after a successful decode and only for 3 or 4 samples; a total not
        // divisible by samples*itemsize, e.g. 10 bytes with samples 3 and itemsize 1, is recorded
        // in failure without the GIL.
        if (czi::chunked_decode(header, src.data() + header_size, dst, threads, failure,
                                !out.given()) &&
            (samples == 3 || samples == 4) &&
            !czi::swap_bgr_pixels(dst, static_cast<size_t>(total), static_cast<size_t>(samples),
                                  static_cast<size_t>(itemsize)))
            failure.codec_failed("chunked_decode",
                                 "decompressed size not a multiple of samples*itemsize",
                                 VX_VALUE_ERROR);
    }
    if (failure)
        return vx::raise_status(failure, ChunkedError);
    // The result is always the full decoded total, since every chunk was decoded into place.
    return out.finish(total);
}

PyMethodDef chunked_functions[] = {
    {"chunked_version", chunked_version, METH_NOARGS, chunked_version_doc},
    {"chunked_check", chunked_check, METH_O, chunked_check_doc},
    {"chunked_encode", (PyCFunction)(void (*)(void))chunked_encode, METH_VARARGS | METH_KEYWORDS,
     chunked_encode_doc},
    {"chunked_decode", (PyCFunction)(void (*)(void))chunked_decode, METH_VARARGS | METH_KEYWORDS,
     chunked_decode_doc},
    {nullptr, nullptr, 0, nullptr},
};

bool chunked_body(PyObject *module) {
    vx::Ref cls(vx::new_constants_class(module, "CHUNKED", "CHUNKED codec constants."));
    // CODEC is an IntEnum nested in CHUNKED whose ZSTD and LZ4 values are the library's own codec
    // constants, the same ones parse_codec compares with.
    if (!cls ||
        !vx::add_nested_enum(module, cls.get(), "CODEC", "IntEnum", "CHUNKED per-chunk codec.",
                             {{"ZSTD", czi::chunked_codec_zstd}, {"LZ4", czi::chunked_codec_lz4}}))
        return false;
    // ChunkedCodec takes its own reference from the class before release() hands the class's
    // reference to the module.
    ChunkedCodec = PyObject_GetAttrString(cls.get(), "CODEC");
    if (ChunkedCodec == nullptr || !vx::add_object(module, "CHUNKED", cls.release()))
        return false;
    // As for Zstd1Error, the global keeps the created reference while the module gets its own.
    ChunkedError = vx::new_exception_class(module, "ChunkedError", "CHUNKED codec exceptions.",
                                           &chunkederror_init_def);
    if (ChunkedError == nullptr || PyModule_AddObjectRef(module, "ChunkedError", ChunkedError) < 0)
        return false;
    return vx::add_functions(module, chunked_functions);
}

// ZSTD1 setup runs first; if it fails, chunked_body is not called and module setup fails.
bool module_body(PyObject *module) {
    return zstd1_body(module) && chunked_body(module);
}

// Module name, docstring and body function, consumed by VX_MODULE below to build the extension
// module.
const vx::ModuleInfo module_info = {"_slidepack", module_doc, module_body};

}  // namespace

VX_MODULE(_slidepack, module_info)
