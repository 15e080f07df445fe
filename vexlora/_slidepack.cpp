// vexlora._slidepack: the Zeiss CZI pixel-data compressions ZSTD1 and CHUNKED.
//
// ZSTD1 is a Zstandard frame behind a small header whose only chunk says
// whether the decompressed bytes are hi/lo packed. The byte transforms here
// (hi/lo packing and unpacking, the BGR-to-RGB swap) serve both schemes.
#include "_frame.hpp"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace {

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

const char zstd_magic[4] = {'\x28', '\xb5', '\x2f', '\xfd'};

PyObject *Zstd1Error;

// ---------------------------------------------------------------------------
// Byte transforms (no interpreter lock needed)

// Natural order to hi/lo planes: byte j of item i moves to j * m + i, where
// m = n / stride items; the n % stride trailing bytes keep their place.
void hilo_pack(const uint8_t *src, uint8_t *dst, size_t n, size_t stride) {
    const size_t m = n / stride;
    if (stride == 2) {
        uint8_t *lo = dst, *hi = dst + m;
        for (size_t i = 0; i < m; i++) {
            lo[i] = src[2 * i];
            hi[i] = src[2 * i + 1];
        }
    } else {
        for (size_t j = 0; j < stride; j++) {
            uint8_t *plane = dst + j * m;
            for (size_t i = 0; i < m; i++)
                plane[i] = src[i * stride + j];
        }
    }
    std::memcpy(dst + m * stride, src + m * stride, n - m * stride);
}

// The inverse of hilo_pack.
void hilo_unpack(const uint8_t *src, uint8_t *dst, size_t n, size_t stride) {
    const size_t m = n / stride;
    if (stride == 2) {
        const uint8_t *lo = src, *hi = src + m;
        for (size_t i = 0; i < m; i++) {
            dst[2 * i] = lo[i];
            dst[2 * i + 1] = hi[i];
        }
    } else {
        for (size_t j = 0; j < stride; j++) {
            const uint8_t *plane = src + j * m;
            for (size_t i = 0; i < m; i++)
                dst[i * stride + j] = plane[i];
        }
    }
    std::memcpy(dst + m * stride, src + m * stride, n - m * stride);
}

// Exchanges samples 0 and 2 of `pixels` pixels of `samples` samples of
// `itemsize` bytes; 8-bit BGRA also gets an opaque alpha byte.
void swap_bgr(uint8_t *data, size_t pixels, size_t samples, size_t itemsize) {
    const size_t stride = samples * itemsize;
    if (itemsize == 1) {
        const bool opaque = samples == 4;
        for (size_t p = 0; p < pixels; p++, data += stride) {
            uint8_t t = data[0];
            data[0] = data[2];
            data[2] = t;
            if (opaque)
                data[3] = 255;
        }
        return;
    }
    for (size_t p = 0; p < pixels; p++, data += stride) {
        uint8_t *a = data, *b = data + 2 * itemsize;
        for (size_t k = 0; k < itemsize; k++) {
            uint8_t t = a[k];
            a[k] = b[k];
            b[k] = t;
        }
    }
}

// ---------------------------------------------------------------------------
// Errors found without the interpreter lock, raised once it is retaken.

struct Failure {
    enum Kind { NONE, ZSTD_CODE, ZSTD_TEXT, MEMORY, VALUE } kind = NONE;
    const char *func = nullptr;  // failing libzstd function
    const char *text = nullptr;  // detail, or the message of MEMORY and VALUE
    size_t code = 0;             // libzstd error code

    void zstd(const char *f, size_t c) { kind = ZSTD_CODE, func = f, code = c; }
    void zstd(const char *f, const char *t) { kind = ZSTD_TEXT, func = f, text = t; }
    void memory(const char *t) { kind = MEMORY, text = t; }
    void value(const char *t) { kind = VALUE, text = t; }
    explicit operator bool() const { return kind != NONE; }

    PyObject *raise(PyObject *exc_class) const {
        switch (kind) {
        case ZSTD_CODE:
            return vx::raise_codec(exc_class, "(ssK)", func, "",
                                   static_cast<unsigned long long>(code));
        case ZSTD_TEXT:
            return vx::raise_codec(exc_class, "(ss)", func, text);
        case MEMORY:
            return PyErr_Format(PyExc_MemoryError, "%s", text);
        case VALUE:
            return PyErr_Format(PyExc_ValueError, "%s", text);
        case NONE:
            break;
        }
        return nullptr;
    }
};

struct CCtx {
    ZSTD_CCtx *p = ZSTD_createCCtx();
    ~CCtx() { ZSTD_freeCCtx(p); }
};

struct DCtx {
    ZSTD_DCtx *p = ZSTD_createDCtx();
    ~DCtx() { ZSTD_freeDCtx(p); }
};

// ---------------------------------------------------------------------------
// Zstd1Error

PyObject *zstd1error_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"func", "msg", "err", nullptr};
    PyObject *func, *msg = nullptr, *err = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:__init__", const_cast<char **>(kwlist),
                                     &func, &msg, &err))
        return nullptr;
    vx::Ref text(PyObject_Format(func, nullptr));
    if (!text)
        return nullptr;
    int has_msg = msg != nullptr ? PyObject_IsTrue(msg) : 0;
    if (has_msg < 0)
        return nullptr;
    if (has_msg)
        return vx::exception_init_message(self,
                                           PyUnicode_FromFormat("%U returned %R", text.get(), msg));
    size_t code = 0;
    if (err != nullptr) {
        code = PyLong_AsSize_t(err);
        if (code == static_cast<size_t>(-1) && PyErr_Occurred())
            return nullptr;
    }
    vx::Ref name(PyUnicode_DecodeUTF8(ZSTD_getErrorName(code), std::strlen(ZSTD_getErrorName(code)),
                                      nullptr));
    if (!name)
        return nullptr;
    return vx::exception_init_message(self,
                                      PyUnicode_FromFormat("%U returned %R", text.get(), name.get()));
}

PyMethodDef zstd1error_init_def = {
    "__init__", (PyCFunction)(void (*)(void))zstd1error_init, METH_VARARGS | METH_KEYWORDS,
    "__init__($self, func, msg='', err=0)\n--\n\nInitialize self."};

// ---------------------------------------------------------------------------
// zstd1_version, zstd1_check

PyObject *zstd1_version(PyObject *, PyObject *) {
    return PyUnicode_FromFormat("zstd %d.%d.%d", ZSTD_VERSION_MAJOR, ZSTD_VERSION_MINOR,
                                ZSTD_VERSION_RELEASE);
}

PyObject *zstd1_check(PyObject *, PyObject *data) {
    vx::View view;
    if (!vx::readable_input(data, Py_None, view))
        return nullptr;
    const Py_ssize_t n = view.size();
    if (n < 2)
        Py_RETURN_FALSE;
    if (vx::startswith(view, zstd_magic, 4))
        Py_RETURN_NONE;
    const Py_ssize_t h = view.data()[0];
    if (h != 0 && n >= h + 4 && std::memcmp(view.data() + h, zstd_magic, 4) == 0)
        Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}

// ---------------------------------------------------------------------------
// zstd1_encode

PyObject *zstd1_encode(PyObject *, PyObject *args, PyObject *kwargs) {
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

    int level = 0;
    if (level_obj != Py_None) {
        level = PyLong_AsInt(level_obj);
        if (level == -1 && PyErr_Occurred())
            return nullptr;
    }
    const uint8_t workers = vx::shared.default_threads(numthreads_obj);
    if (PyErr_Occurred())
        return nullptr;
    if (itemsize < 1)
        return PyErr_Format(PyExc_ValueError, "itemsize=%zd < 1", itemsize);

    const bool pack = hilo && itemsize != 1;
    const Py_ssize_t header = pack ? 3 : 1;
    if (pack && n % static_cast<size_t>(itemsize) != 0)
        return PyErr_Format(PyExc_ValueError, "data size not a multiple of itemsize");

    vx::Output out;
    if (!out.parse(out_obj))
        return nullptr;
    if (!out.object) {
        Py_ssize_t dstsize = out.size;
        if (dstsize < 0) {
            const size_t bound = ZSTD_compressBound(n);
            if (bound == 0 || bound > static_cast<size_t>(PY_SSIZE_T_MAX - header))
                return vx::raise_codec(Zstd1Error, "(ss)", "ZSTD_compressBound", "input too large");
            dstsize = static_cast<Py_ssize_t>(bound) + header;
        }
        if (!out.create(dstsize > header + 64 ? dstsize : header + 64))
            return nullptr;
    }
    vx::View dst_view;
    uint8_t *dst;
    Py_ssize_t capacity;
    if (!out.writable(dst_view, &dst, &capacity))
        return nullptr;
    if (capacity < header)
        return PyErr_Format(PyExc_ValueError, "output too small dstsize=%zd < %zd", capacity,
                            header);

    Failure failure;
    size_t frame_size = 0;
    {
        vx::NoGil nogil;
        CCtx cctx;
        if (workers >= 2) {
            size_t rc;
            if (cctx.p == nullptr) {
                failure.zstd("ZSTD_createCCtx", "NULL");
            } else if (ZSTD_isError(rc = ZSTD_CCtx_setParameter(cctx.p, ZSTD_c_compressionLevel,
                                                                  level)) ||
                       ZSTD_isError(rc = ZSTD_CCtx_setParameter(cctx.p, ZSTD_c_nbWorkers, workers))) {
                failure.zstd("ZSTD_CCtx_setParameter", rc);
            }
        }
        vx::HeapBuffer<> packed;
        const uint8_t *from = src.data();
        if (!failure) {
            dst[0] = static_cast<uint8_t>(header);
            if (pack) {
                dst[1] = 1;
                dst[2] = 1;
                if (!packed.allocate(n)) {
                    failure.memory("zstd1_encode malloc failed");
                } else {
                    hilo_pack(src.data(), packed.get(), n, static_cast<size_t>(itemsize));
                    from = packed.get();
                }
            }
        }
        if (!failure) {
            uint8_t *frame = dst + header;
            const size_t room = static_cast<size_t>(capacity - header);
            if (workers >= 2) {
                frame_size = ZSTD_compress2(cctx.p, frame, room, from, n);
                if (ZSTD_isError(frame_size))
                    failure.zstd("ZSTD_compress2", frame_size);
            } else {
                frame_size = ZSTD_compress(frame, room, from, n, level);
                if (ZSTD_isError(frame_size))
                    failure.zstd("ZSTD_compress", frame_size);
            }
        }
    }
    if (failure)
        return failure.raise(Zstd1Error);
    dst_view.release();
    return out.finish(capacity, header + static_cast<Py_ssize_t>(frame_size));
}

// ---------------------------------------------------------------------------
// zstd1_decode

struct DecodeOptions {
    Py_ssize_t itemsize;
    Py_ssize_t samples;
    bool unpack;
};

// Unpacks hi/lo planes from `work` into `dst` and swaps BGR, as the options
// ask, over the `size` decoded bytes. Runs without the interpreter lock.
void finish_transforms(const DecodeOptions &opt, const uint8_t *work, uint8_t *dst, size_t size,
                       Failure &failure) {
    if (opt.unpack) {
        if (size % static_cast<size_t>(opt.itemsize) != 0) {
            failure.value("decompressed size not a multiple of itemsize");
            return;
        }
        hilo_unpack(work, dst, size, static_cast<size_t>(opt.itemsize));
    }
    if (opt.samples == 3 || opt.samples == 4) {
        const size_t pixel = static_cast<size_t>(opt.samples * opt.itemsize);
        if (size % pixel != 0) {
            failure.value("decompressed size not a multiple of samples*itemsize");
            return;
        }
        swap_bgr(dst, size / pixel, static_cast<size_t>(opt.samples),
                 static_cast<size_t>(opt.itemsize));
    }
}

// The growable output of the streaming decoder.
struct output_t {
    uint8_t *data;
    size_t capacity;
    size_t size;     // unused by this codec, kept at zero
    size_t written;
    bool owner;
};

output_t *output_new(size_t capacity) {
    output_t *o = static_cast<output_t *>(std::calloc(1, sizeof(output_t)));
    if (o == nullptr)
        return nullptr;
    o->data = static_cast<uint8_t *>(std::malloc(capacity ? capacity : 1));
    if (o->data == nullptr) {
        std::free(o);
        return nullptr;
    }
    o->capacity = capacity;
    o->owner = true;
    return o;
}

bool output_resize(output_t *o, size_t capacity) {
    if (!o->owner)
        return false;
    uint8_t *p = static_cast<uint8_t *>(std::realloc(o->data, capacity ? capacity : 1));
    if (p == nullptr)
        return false;
    o->data = p;
    o->capacity = capacity;
    if (o->written > capacity)
        o->written = capacity;
    return true;
}

void output_del(output_t *o) {
    if (o == nullptr)
        return;
    if (o->owner)
        std::free(o->data);
    std::free(o);
}

struct OutputRecord {
    output_t *p = nullptr;
    ~OutputRecord() { output_del(p); }
};

// Decodes frames without a content size by growing a buffer as it goes.
PyObject *zstd1_decode_stream(const uint8_t *src, size_t len, const DecodeOptions &opt,
                              PyObject *outtype) {
    const size_t chunk = ZSTD_DStreamOutSize();
    const size_t grow = chunk > (len - len % chunk) / 2 ? chunk : (len - len % chunk) / 2;
    Failure failure;
    OutputRecord record;
    vx::HeapBuffer<> unpacked;
    const uint8_t *final_bytes = nullptr;
    {
        vx::NoGil nogil;
        DCtx dctx;
        if (dctx.p == nullptr) {
            failure.zstd("ZSTD_createDCtx", "NULL");
        } else if ((record.p = output_new(3 * grow)) == nullptr) {
            failure.memory("output_new failed");
        } else {
            ZSTD_inBuffer in = {src, len, 0};
            output_t *o = record.p;
            for (;;) {
                if (o->capacity - o->written < chunk && !output_resize(o, o->written + grow)) {
                    failure.memory("output_resize failed");
                    break;
                }
                ZSTD_outBuffer outbuf = {o->data, o->capacity, o->written};
                const size_t rc = ZSTD_decompressStream(dctx.p, &outbuf, &in);
                if (ZSTD_isError(rc)) {
                    failure.zstd("ZSTD_decompressStream", rc);
                    break;
                }
                o->written = outbuf.pos;
                if (in.pos < in.size)
                    continue;
                if (rc == 0)
                    break;
                if (outbuf.pos < outbuf.size) {
                    failure.zstd("ZSTD_decompressStream", "truncated input");
                    break;
                }
            }
        }
        if (!failure) {
            const size_t w = record.p->written;
            uint8_t *target = record.p->data;
            if (opt.unpack) {
                if (w % static_cast<size_t>(opt.itemsize) != 0)
                    failure.value("decompressed size not a multiple of itemsize");
                else if (!unpacked.allocate(w))
                    failure.memory("failed to allocate hilo_unpack buffer");
                else
                    target = unpacked.get();
            }
            if (!failure)
                finish_transforms(opt, record.p->data, target, w, failure);
            final_bytes = target;
        }
    }
    if (failure)
        return failure.raise(Zstd1Error);
    return vx::shared.create_output(outtype, static_cast<Py_ssize_t>(record.p->written),
                                    final_bytes);
}

PyObject *zstd1_decode(PyObject *, PyObject *args, PyObject *kwargs) {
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
    if (data == out_obj)
        return PyErr_Format(PyExc_ValueError, "cannot transform in-place");
    const Py_ssize_t n = src.size();
    if (n < 2)
        return PyErr_Format(PyExc_ValueError, "srcsize=%zd < 2", n);
    if (itemsize < 1)
        return PyErr_Format(PyExc_ValueError, "itemsize=%zd < 1", itemsize);
    if (samples != 1 && samples != 3 && samples != 4)
        return PyErr_Format(PyExc_ValueError, "samples=%zd not in {1, 3, 4}", samples);

    const uint8_t *bytes = src.data();
    Py_ssize_t header = 0;
    bool unpack = false;
    if (!vx::startswith(src, zstd_magic, 4)) {
        header = bytes[0];
        if (header == 0)
            return PyErr_Format(PyExc_ValueError, "header_size=%d < 1", 0);
        if (header >= n)
            return PyErr_Format(PyExc_ValueError, "header_size=%zd >= srcsize=%zd", header, n);
        // Type-1 chunks carry the hi/lo flag; the first other type ends the
        // list, and the rest of the header is skipped.
        for (Py_ssize_t pos = 1; pos < header && bytes[pos] == 1; pos += 2) {
            if (pos + 1 >= header)
                return PyErr_Format(PyExc_ValueError, "truncated chunk type 1");
            unpack = (bytes[pos + 1] & 1) != 0;
        }
        if (unpack && itemsize == 1)
            return PyErr_Format(PyExc_ValueError, "hilo encoded data require itemsize > 1");
    }
    const DecodeOptions opt = {itemsize, samples, unpack};
    const uint8_t *frames = bytes + header;
    const size_t frames_len = static_cast<size_t>(n - header);

    vx::Output out;
    if (!out.parse(out_obj))
        return nullptr;
    if (!out.object) {
        Py_ssize_t dstsize = out.size;
        if (dstsize < 0) {
            // The decoded size is the sum of the frames' content sizes.
            unsigned long long total = 0;
            for (size_t pos = 0; pos < frames_len;) {
                // A frame without a content size hands the whole input to the
                // streaming decoder, even when it is cut short.
                const unsigned long long content =
                    ZSTD_getFrameContentSize(frames + pos, frames_len - pos);
                if (content == ZSTD_CONTENTSIZE_UNKNOWN)
                    return zstd1_decode_stream(frames, frames_len, opt, out.type.get());
                const size_t frame = ZSTD_findFrameCompressedSize(frames + pos, frames_len - pos);
                if (content == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(frame) ||
                    content > static_cast<unsigned long long>(PY_SSIZE_T_MAX) - total)
                    return vx::raise_codec(Zstd1Error, "(ss)", "ZSTD_getFrameContentSize",
                                           "ZSTD_CONTENTSIZE_ERROR");
                total += content;
                pos += frame;
            }
            dstsize = static_cast<Py_ssize_t>(total);
        }
        if (!out.create(dstsize))
            return nullptr;
    }
    vx::View dst_view;
    uint8_t *dst;
    Py_ssize_t capacity;
    if (!out.writable(dst_view, &dst, &capacity))
        return nullptr;

    Failure failure;
    size_t decoded = 0;
    {
        vx::NoGil nogil;
        vx::HeapBuffer<> work;
        uint8_t *target = dst;
        if (unpack) {
            if (!work.allocate(static_cast<size_t>(capacity)))
                failure.memory("failed to allocate hilo_unpack buffer");
            target = work.get();
        }
        if (!failure) {
            decoded = ZSTD_decompress(target, static_cast<size_t>(capacity), frames, frames_len);
            if (ZSTD_isError(decoded))
                failure.zstd("ZSTD_decompress", decoded);
        }
        if (!failure)
            finish_transforms(opt, target, dst, decoded, failure);
    }
    if (failure)
        return failure.raise(Zstd1Error);
    dst_view.release();
    return out.finish(capacity, static_cast<Py_ssize_t>(decoded));
}

PyMethodDef zstd1_functions[] = {
    {"zstd1_version", zstd1_version, METH_NOARGS,
     "zstd1_version($module, /)\n--\n\nReturn Zstandard library version string."},
    {"zstd1_check", zstd1_check, METH_O,
     "zstd1_check($module, data, /)\n--\n\nReturn whether data is ZSTD1 encoded or None if "
     "unknown."},
    {"zstd1_encode", (PyCFunction)(void (*)(void))zstd1_encode, METH_VARARGS | METH_KEYWORDS,
     "zstd1_encode($module, data, /, level=None, *, itemsize=1, hilo=False, numthreads=None, "
     "out=None)\n--\n\nReturn ZSTD1 encoded data."},
    {"zstd1_decode", (PyCFunction)(void (*)(void))zstd1_decode, METH_VARARGS | METH_KEYWORDS,
     "zstd1_decode($module, data, /, *, itemsize=1, samples=1, out=None)\n--\n\n"
     "Return decoded ZSTD1 data.\n\n    Also accepts plain Zstd streams (magic bytes "
     "0x28B52FFD).\n"},
    {nullptr, nullptr, 0, nullptr},
};

bool zstd1_body(PyObject *module) {
    if (!vx::add_object(module, "ZSTD1",
                        vx::new_constants_class(module, "ZSTD1", "ZSTD1 codec constants.")))
        return false;
    Zstd1Error = vx::new_exception_class(module, "Zstd1Error", "ZSTD1 codec exceptions.",
                                         &zstd1error_init_def);
    if (Zstd1Error == nullptr || PyModule_AddObjectRef(module, "Zstd1Error", Zstd1Error) < 0)
        return false;
    return vx::add_functions(module, zstd1_functions);
}

bool module_body(PyObject *module) {
    return zstd1_body(module);
}

const vx::ModuleInfo module_info = {"_slidepack", module_doc, module_body};

}  // namespace

VX_MODULE(_slidepack, module_info)
