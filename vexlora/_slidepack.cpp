// vexlora._slidepack: the Zeiss CZI pixel-data compressions ZSTD1 and CHUNKED.
//
// ZSTD1 is a Zstandard frame behind a small header whose only chunk says
// whether the decompressed bytes are hi/lo packed. The byte transforms here
// (hi/lo packing and unpacking, the BGR-to-RGB swap) serve both schemes.
//
// CHUNKED cuts the pixel bytes into chunks that are compressed on their own
// with Zstandard or LZ4, behind a compact header of chunk sizes.
#include "_frame.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <lz4.h>

#include "_slidepack_doc.h"

#include <cstdio>
#include <memory>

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
// The buffers never overlap; saying so lets the compiler vectorize the
// general loops without a run-time overlap test. Stride 2, the 16-bit
// samples that hi/lo packing is made for, has an SSE2 path.
void _hilo_pack(const uint8_t *__restrict src, uint8_t *__restrict dst, size_t n, size_t stride) {
    const size_t m = n / stride;
    if (stride == 2) {
        uint8_t *lo = dst, *hi = dst + m;
        size_t i = 0;
#ifdef __SSE2__
        // 16 items a step: split the 16-bit words into their low and high
        // bytes and narrow each half back to bytes.
        const __m128i low_bytes = _mm_set1_epi16(0x00ff);
        for (; i + 16 <= m; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(lo + i),
                             _mm_packus_epi16(_mm_and_si128(a, low_bytes),
                                              _mm_and_si128(b, low_bytes)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(hi + i),
                             _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
        }
#endif
        for (; i < m; i++) {
            lo[i] = src[2 * i];
            hi[i] = src[2 * i + 1];
        }
    } else if (m > 0) {
        // Without a whole item there is nothing to move; skipping keeps an
        // enormous stride over a few bytes from spinning through empty planes.
        for (size_t j = 0; j < stride; j++) {
            uint8_t *plane = dst + j * m;
            for (size_t i = 0; i < m; i++)
                plane[i] = src[i * stride + j];
        }
    }
    std::memcpy(dst + m * stride, src + m * stride, n - m * stride);
}

// The inverse of hilo_pack.
void _hilo_unpack(const uint8_t *__restrict src, uint8_t *__restrict dst, size_t n,
                 size_t stride) {
    const size_t m = n / stride;
    if (stride == 2) {
        const uint8_t *lo = src, *hi = src + m;
        size_t i = 0;
#ifdef __SSE2__
        // 16 items a step: interleave 16 low with 16 high bytes.
        for (; i + 16 <= m; i += 16) {
            const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lo + i));
            const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i), _mm_unpacklo_epi8(l, h));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i + 16),
                             _mm_unpackhi_epi8(l, h));
        }
#endif
        for (; i < m; i++) {
            dst[2 * i] = lo[i];
            dst[2 * i + 1] = hi[i];
        }
    } else if (m > 0) {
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
void _swap_bgr(uint8_t *data, size_t pixels, size_t samples, size_t itemsize) {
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

// swap_bgr over `bytes` bytes; false, with nothing changed, when they are
// not a whole number of pixels. An itemsize so large that a pixel's size
// overflows leaves only an empty buffer as a whole number of pixels.
bool _swap_bgr_pixels(uint8_t *data, size_t bytes, size_t samples, size_t itemsize) {
    size_t pixel;
    if (__builtin_mul_overflow(samples, itemsize, &pixel))
        return bytes == 0;
    if (bytes % pixel != 0)
        return false;
    _swap_bgr(data, bytes / pixel, samples, itemsize);
    return true;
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

// A compression context only where one is wanted: single-threaded
// ZSTD_compress brings its own.
struct CCtx {
    ZSTD_CCtx *p;
    explicit CCtx(bool wanted) : p(wanted ? ZSTD_createCCtx() : nullptr) {}
    CCtx(const CCtx &) = delete;
    CCtx &operator=(const CCtx &) = delete;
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
    if (vx::_startswith(view, zstd_magic, 4))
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
        CCtx cctx(workers >= 2);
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
                    _hilo_pack(src.data(), packed.get(), n, static_cast<size_t>(itemsize));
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
        _hilo_unpack(work, dst, size, static_cast<size_t>(opt.itemsize));
    }
    if (opt.samples == 3 || opt.samples == 4) {
        if (!_swap_bgr_pixels(dst, size, static_cast<size_t>(opt.samples),
                             static_cast<size_t>(opt.itemsize)))
            failure.value("decompressed size not a multiple of samples*itemsize");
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
PyObject *_zstd1_decode_stream(const uint8_t *src, size_t len, const DecodeOptions &opt,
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
    if (!vx::_startswith(src, zstd_magic, 4)) {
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
                    return _zstd1_decode_stream(frames, frames_len, opt, out.type.get());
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
     zstd1_version_doc},
    {"zstd1_check", zstd1_check, METH_O,
     zstd1_check_doc},
    {"zstd1_encode", (PyCFunction)(void (*)(void))zstd1_encode, METH_VARARGS | METH_KEYWORDS,
     zstd1_encode_doc},
    {"zstd1_decode", (PyCFunction)(void (*)(void))zstd1_decode, METH_VARARGS | METH_KEYWORDS,
     zstd1_decode_doc},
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

// ---------------------------------------------------------------------------
// CHUNKED: a header of chunk sizes, then independently compressed chunks.
//
// The header is a list of records: a tag, a record length (except for the
// end tag 0) and a payload. Tag 1 lists the compressed size of every chunk,
// tag 3 the decompressed sizes in a shortened form, tag 2 the per-chunk
// codec (0 Zstandard, 1 LZ4) and tag 4 the hi/lo flag. All numbers are
// little-endian base-128 varints whose last possible byte is taken whole.

PyObject *ChunkedError;
PyObject *ChunkedCodec;  // CHUNKED.CODEC, for _enum_value

constexpr uint32_t chunked_size_limit = 1u << 29;     // size values are below this
constexpr uint32_t chunked_length_limit = 0x3FFFFF;   // largest record length
constexpr int chunked_codec_zstd = 0;
constexpr int chunked_codec_lz4 = 1;

// The parsed header. The arrays are owned here and freed with it, whatever
// the parse returned.
struct ChunkedHeader {
    int codec_id = chunked_codec_zstd;
    int hilo = 0;
    size_t nchunks = 0;
    vx::HeapBuffer<uint32_t> comp_sizes;
    vx::HeapBuffer<uint32_t> decomp_sizes;  // null when nchunks is 0
};

// Reads a list of size values filling exactly `len` bytes into `values`.
// Counts first so that the array is allocated once at its exact size.
// Returns the number of values or a negative failure code.
Py_ssize_t chunked_size_list(const uint8_t *p, size_t len, vx::HeapBuffer<uint32_t> &values) {
    size_t count = 0;
    for (size_t i = 0; i < len; count++) {
        size_t width = 1;
        while (width < 4 && (p[i + width - 1] & 0x80)) {
            if (i + width >= len)
                return -1 - static_cast<Py_ssize_t>(width);  // -2, -3 or -4
            width++;
        }
        i += width;
    }
    if (!values.allocate(count ? count : 1))
        return -6;
    uint32_t *v = values.get();
    for (size_t i = 0, k = 0; k < count; k++) {
        uint32_t value = 0;
        for (unsigned width = 0;; width++) {
            const uint8_t b = p[i++];
            if (width == 3) {
                value |= static_cast<uint32_t>(b) << 21;
                break;
            }
            value |= static_cast<uint32_t>(b & 0x7F) << (7 * width);
            if (!(b & 0x80))
                break;
        }
        v[k] = value;
    }
    return static_cast<Py_ssize_t>(count);
}

// Reads the header at the start of `data`. Returns the header size (the
// offset just past the end tag) or a negative failure code:
//   -1  empty input, a record reaching past the end, or no end record
//   -2, -3, -4  the second, third or fourth byte of a number is missing
//   -6  out of memory
//   -7  an unknown tag, a bad codec or hi/lo record, a required record
//       missing, or decompressed sizes that do not match the chunk count.
// Does not check that the chunks themselves fit into `size` bytes.
Py_ssize_t _chunked_header_parse(const uint8_t *data, Py_ssize_t size, ChunkedHeader &header) {
    header.nchunks = 0;
    header.comp_sizes.reset();
    header.decomp_sizes.reset();
    if (size <= 0)
        return -1;
    const size_t end = static_cast<size_t>(size);
    vx::HeapBuffer<uint32_t> listed;
    size_t nlisted = 0;
    bool have_comp = false, have_listed = false;
    int codec_id = chunked_codec_zstd, hilo = 0;
    size_t nchunks = 0;
    size_t header_size;
    for (size_t p = 0;;) {
        // Tag number: one byte, or seven bits plus a whole second byte.
        unsigned tag = data[p];
        size_t q = p + 1;
        if (tag & 0x80) {
            if (p + 1 >= end)
                return -2;
            tag = (tag & 0x7F) | (static_cast<unsigned>(data[p + 1]) << 7);
            q = p + 2;
        }
        if (tag == 0) {
            header_size = q;
            break;
        }
        // Record length: up to three bytes, the third taken whole.
        if (q >= end)
            return -1;
        size_t len = data[q];
        size_t payload = q + 1;
        if (len & 0x80) {
            if (q + 1 >= end)
                return -2;
            len = (len & 0x7F) | (static_cast<size_t>(data[q + 1] & 0x7F) << 7);
            payload = q + 2;
            if (data[q + 1] & 0x80) {
                if (q + 2 >= end)
                    return -3;
                len |= static_cast<size_t>(data[q + 2]) << 14;
                payload = q + 3;
            }
        }
        p = payload + len;
        if (p > end)
            return -1;
        const uint8_t *body = data + payload;
        switch (tag) {
        case 1: {
            const Py_ssize_t count = chunked_size_list(body, len, header.comp_sizes);
            if (count < 0)
                return count;
            nchunks = static_cast<size_t>(count);
            have_comp = true;
            break;
        }
        case 3: {
            const Py_ssize_t count = chunked_size_list(body, len, listed);
            if (count < 0)
                return count;
            nlisted = static_cast<size_t>(count);
            have_listed = true;
            break;
        }
        case 2:
            if (len != 1 || body[0] > 1)
                return -7;
            codec_id = body[0];
            break;
        case 4:
            if (len != 1 || body[0] > 1)
                return -7;
            hilo = body[0] == 1;
            break;
        default:
            return -7;
        }
        if (p >= end)
            return -1;
    }
    if (!have_comp || !have_listed)
        return -7;
    if (nchunks > 0 && !header.decomp_sizes.allocate(nchunks))
        return -6;
    if (nlisted == 0)
        return -7;
    if (nchunks > 0) {
        if (nlisted > nchunks)
            return -7;
        // [w0] sizes every chunk; [w0 .. wk-1] sizes the last k chunks and
        // gives every earlier one the size w(k-2).
        const uint32_t *w = listed.get();
        uint32_t *d = header.decomp_sizes.get();
        if (nlisted == 1) {
            for (size_t i = 0; i < nchunks; i++)
                d[i] = w[0];
        } else {
            const size_t head = nchunks - nlisted;
            for (size_t i = 0; i < head; i++)
                d[i] = w[nlisted - 2];
            std::memcpy(d + head, w, nlisted * sizeof(uint32_t));
        }
    }
    header.codec_id = codec_id;
    header.hilo = hilo;
    header.nchunks = nchunks;
    return static_cast<Py_ssize_t>(header_size);
}

// Length of `v` as a size value, 1 to 4 bytes; 0 when it has no encoding.
size_t chunked_size_width(uint32_t v) {
    if (v < (1u << 7))
        return 1;
    if (v < (1u << 14))
        return 2;
    if (v < (1u << 21))
        return 3;
    if (v < chunked_size_limit)
        return 4;
    return 0;
}

// Length of `v` as a record length, 1 to 3 bytes; 0 when it has no encoding.
size_t chunked_length_width(size_t v) {
    if (v < (1u << 7))
        return 1;
    if (v < (1u << 14))
        return 2;
    if (v <= chunked_length_limit)
        return 3;
    return 0;
}

// Writes `v` as a size value in its shortest form. Returns its length, or
// 0 when `room` is too small or the value cannot be encoded.
size_t _varint_write(uint8_t *out, size_t room, uint32_t v) {
    const size_t width = chunked_size_width(v);
    if (width == 0 || room < width)
        return 0;
    for (size_t i = 0; i + 1 < width; i++) {
        out[i] = static_cast<uint8_t>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out[width - 1] = static_cast<uint8_t>(v);
    return width;
}

// Writes `v` as a record length in its shortest form; 0 as _varint_write.
size_t chunked_length_write(uint8_t *out, size_t room, size_t v) {
    const size_t width = chunked_length_width(v);
    if (width == 0 || room < width)
        return 0;
    for (size_t i = 0; i + 1 < width; i++) {
        out[i] = static_cast<uint8_t>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out[width - 1] = static_cast<uint8_t>(v);
    return width;
}

// What the encoder's header says, besides the compressed sizes.
struct ChunkedLayout {
    const uint32_t *comp_sizes;
    size_t nchunks;
    size_t size;       // input bytes
    size_t chunksize;
    int codec_id;
    bool hilo;
};

// The decompressed sizes the encoder lists: [0] for no chunk, [size] for
// one, else [chunksize] or [chunksize, last] when the last chunk is short.
size_t chunked_listed_sizes(const ChunkedLayout &h, uint32_t listed[2]) {
    if (h.nchunks == 0) {
        listed[0] = 0;
        return 1;
    }
    if (h.nchunks == 1) {
        listed[0] = static_cast<uint32_t>(h.size);
        return 1;
    }
    const size_t last = h.size - (h.nchunks - 1) * h.chunksize;
    listed[0] = static_cast<uint32_t>(h.chunksize);
    listed[1] = static_cast<uint32_t>(last);
    return last == h.chunksize ? 1 : 2;
}

// The exact size of the header that _chunked_header_build writes, or -1
// when a compressed size or the size record exceeds what the header can
// encode.
Py_ssize_t chunked_header_size(const ChunkedLayout &h) {
    size_t sizes_len = 0;
    for (size_t i = 0; i < h.nchunks; i++) {
        const size_t width = chunked_size_width(h.comp_sizes[i]);
        if (width == 0)
            return -1;
        sizes_len += width;
    }
    if (sizes_len > chunked_length_limit)
        return -1;
    uint32_t listed[2];
    const size_t nlisted = chunked_listed_sizes(h, listed);
    size_t listed_len = 0;
    for (size_t i = 0; i < nlisted; i++)
        listed_len += chunked_size_width(listed[i]);
    size_t total = 1 + chunked_length_width(sizes_len) + sizes_len + 2 + listed_len + 1;
    if (h.codec_id != chunked_codec_zstd)
        total += 3;
    if (h.hilo)
        total += 3;
    return static_cast<Py_ssize_t>(total);
}

// Writes the header into `out` (capacity `room`). Returns the number of
// bytes written, or -1 when a piece does not fit or cannot be encoded.
Py_ssize_t _chunked_header_build(uint8_t *out, size_t room, const ChunkedLayout &h) {
    size_t pos = 0;
    auto put = [&](std::initializer_list<uint8_t> bytes) {
        if (room - pos < bytes.size())
            return false;
        for (uint8_t b : bytes)
            out[pos++] = b;
        return true;
    };
    size_t sizes_len = 0;
    for (size_t i = 0; i < h.nchunks; i++)
        sizes_len += chunked_size_width(h.comp_sizes[i]);
    if (!put({1}))
        return -1;
    size_t w = chunked_length_write(out + pos, room - pos, sizes_len);
    if (w == 0)
        return -1;
    pos += w;
    for (size_t i = 0; i < h.nchunks; i++) {
        if ((w = _varint_write(out + pos, room - pos, h.comp_sizes[i])) == 0)
            return -1;
        pos += w;
    }
    uint32_t listed[2];
    const size_t nlisted = chunked_listed_sizes(h, listed);
    size_t listed_len = 0;
    for (size_t i = 0; i < nlisted; i++)
        listed_len += chunked_size_width(listed[i]);
    if (!put({3, static_cast<uint8_t>(listed_len)}))
        return -1;
    for (size_t i = 0; i < nlisted; i++) {
        if ((w = _varint_write(out + pos, room - pos, listed[i])) == 0)
            return -1;
        pos += w;
    }
    if (h.codec_id != chunked_codec_zstd && !put({2, 1, 1}))
        return -1;
    if (h.hilo && !put({4, 1, 1}))
        return -1;
    if (!put({0}))
        return -1;
    return static_cast<Py_ssize_t>(pos);
}

// Zstandard contexts that may be absent (null): LZ4 chunks need none.
using ZstdCCtx = std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)>;
using ZstdDCtx = std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)>;

// A failure found without the interpreter lock: ChunkedError(func, text),
// or MemoryError(text) when `memory` is set.
struct ChunkedFailure {
    const char *func = nullptr;
    const char *text = nullptr;
    bool memory = false;

    void error(const char *f, const char *t) { func = f, text = t; }
    void out_of_memory(const char *t) { memory = true, text = t; }
    explicit operator bool() const { return text != nullptr; }

    PyObject *raise() const {
        if (memory)
            return PyErr_Format(PyExc_MemoryError, "%s", text);
        return vx::raise_codec(ChunkedError, "(ss)", func, text);
    }
};

// ---------------------------------------------------------------------------
// ChunkedError

PyObject *chunkederror_init(PyObject *self, PyObject *args, PyObject *kwargs) {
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

PyMethodDef chunkederror_init_def = {
    "__init__", (PyCFunction)(void (*)(void))chunkederror_init, METH_VARARGS | METH_KEYWORDS,
    "__init__($self, func, msg='')\n--\n\nInitialize self."};

// ---------------------------------------------------------------------------
// chunked_version, chunked_check

PyObject *chunked_version(PyObject *, PyObject *) {
    return PyUnicode_FromString("chunked 2026.11.11");
}

// The sum of `count` 32-bit sizes, as 64 bits.
uint64_t chunked_total(const uint32_t *sizes, size_t count) {
    uint64_t total = 0;
    for (size_t i = 0; i < count; i++)
        total += sizes[i];
    return total;
}

PyObject *chunked_check(PyObject *, PyObject *data) {
    vx::View view;
    if (!vx::readable_input(data, Py_None, view))
        return nullptr;
    const Py_ssize_t n = view.size();
    if (n < 1)
        Py_RETURN_FALSE;
    ChunkedHeader header;
    const Py_ssize_t header_size = _chunked_header_parse(view.data(), n, header);
    if (header_size < 0)
        Py_RETURN_FALSE;
    const uint64_t total = static_cast<uint64_t>(header_size) +
                           chunked_total(header.comp_sizes.get(), header.nchunks);
    if (total == static_cast<uint64_t>(n))
        Py_RETURN_TRUE;
    if (total < static_cast<uint64_t>(n))
        Py_RETURN_NONE;
    Py_RETURN_FALSE;
}

// ---------------------------------------------------------------------------
// chunked_encode

// Compresses the input chunk by chunk into `compressed`, which holds the
// sum of the chunks' bounds; fills the compressed sizes and returns the
// number of bytes used. Runs without the interpreter lock.
//
// Zstandard chunks go through one context for the whole call: ZSTD_compress
// would set up and clear a fresh context for every chunk, which costs about
// a tenth of the time at 64 KiB chunks. The frames are the same. Without a
// context (out of memory) ZSTD_compress reports the failure itself.
size_t chunked_compress(const uint8_t *src, size_t n, size_t chunksize, int codec_id, int clevel,
                        bool do_hilo, uint32_t *comp_sizes, uint8_t *compressed,
                        size_t compressed_capacity, uint8_t *hilo_buffer,
                        ChunkedFailure &failure) {
    const ZstdCCtx cctx(codec_id == chunked_codec_zstd ? ZSTD_createCCtx() : nullptr,
                        ZSTD_freeCCtx);
    size_t o = 0;
    for (size_t start = 0, i = 0; start < n; start += chunksize, i++) {
        const size_t len = n - start < chunksize ? n - start : chunksize;
        const uint8_t *from = src + start;
        if (do_hilo) {
            _hilo_pack(from, hilo_buffer, len, 2);
            from = hilo_buffer;
        }
        size_t written;
        if (codec_id == chunked_codec_zstd) {
            uint8_t *to = compressed + o;
            const size_t room = compressed_capacity - o;
            written = cctx ? ZSTD_compressCCtx(cctx.get(), to, room, from, len, clevel)
                           : ZSTD_compress(to, room, from, len, clevel);
            if (ZSTD_isError(written)) {
                failure.error("ZSTD_compress", ZSTD_getErrorName(written));
                return 0;
            }
        } else {
            const int len_int = static_cast<int>(len);
            const int r =
                LZ4_compress_default(reinterpret_cast<const char *>(from),
                                     reinterpret_cast<char *>(compressed + o), len_int,
                                     LZ4_compressBound(len_int));
            if (r <= 0) {
                failure.error("LZ4_compress_default", "compression failed");
                return 0;
            }
            written = static_cast<size_t>(r);
        }
        // A compressed chunk of 2^29 bytes or more is refused when the
        // header is sized; its size saturates at the limit (which no
        // header can hold) so that the refusal still sees it.
        comp_sizes[i] = written < chunked_size_limit ? static_cast<uint32_t>(written)
                                                     : chunked_size_limit;
        o += written;
    }
    return o;
}

PyObject *chunked_encode(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"",         "level", "codec", "chunksize",
                                   "itemsize", "hilo",  "out",   nullptr};
    PyObject *data, *level_obj = Py_None, *codec_obj = Py_None, *chunksize_obj = Py_None,
                    *out_obj = Py_None;
    Py_ssize_t itemsize = 1;
    int hilo = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOnpO:chunked_encode",
                                     const_cast<char **>(kwlist), &data, &level_obj, &codec_obj,
                                     &chunksize_obj, &itemsize, &hilo, &out_obj))
        return nullptr;

    vx::View src;
    if (!vx::readable_input(data, out_obj, src))
        return nullptr;
    const size_t n = static_cast<size_t>(src.size());

    Py_ssize_t chunksize = 65536;
    if (chunksize_obj != Py_None) {
        chunksize = PyNumber_AsSsize_t(chunksize_obj, PyExc_OverflowError);
        if (chunksize == -1 && PyErr_Occurred())
            return nullptr;
        if (chunksize <= 0)
            return PyErr_Format(PyExc_ValueError, "chunksize=%R < 1", chunksize_obj);
        if (chunksize >= static_cast<Py_ssize_t>(chunked_size_limit))
            return PyErr_Format(PyExc_ValueError, "chunksize=%R > 536870911", chunksize_obj);
    }
    const bool do_hilo = hilo && itemsize > 1;
    if (itemsize < 1)
        return PyErr_Format(PyExc_ValueError, "itemsize=%zd < 1", itemsize);

    int codec_id = chunked_codec_zstd;
    if (codec_obj != Py_None) {
        vx::Ref member(vx::shared.enum_value(codec_obj, ChunkedCodec));
        if (!member)
            return nullptr;
        const int value = PyLong_AsInt(member.get());
        if (value == -1 && PyErr_Occurred())
            return nullptr;
        codec_id = value == 0 ? chunked_codec_zstd : chunked_codec_lz4;
    }
    int clevel = 0;
    if (codec_id == chunked_codec_zstd) {
        long level;
        if (!vx::default_long(level_obj, 3, 0, 22, &level))
            return nullptr;
        clevel = static_cast<int>(level);
    }

    const size_t csize = static_cast<size_t>(chunksize);
    const size_t nchunks = n / csize + (n % csize != 0);
    ChunkedFailure failure;
    vx::HeapBuffer<uint32_t> comp_sizes;
    vx::HeapBuffer<> compressed;
    size_t compressed_size = 0;
    Py_ssize_t header_size = 0;
    ChunkedLayout layout = {nullptr, nchunks, n, csize, codec_id, do_hilo};
    {
        vx::NoGil nogil;
        size_t max_compressed_size = 0;
        vx::HeapBuffer<> hilo_buffer;
        if (!comp_sizes.allocate(nchunks))
            failure.out_of_memory("failed to allocate comp_sizes");
        for (size_t start = 0; start < n && !failure; start += csize) {
            const size_t len = n - start < csize ? n - start : csize;
            if (codec_id != chunked_codec_zstd) {
                const int bound = LZ4_compressBound(static_cast<int>(len));
                max_compressed_size += static_cast<size_t>(bound);
                continue;
            }
            const size_t bound = ZSTD_compressBound(len);
            if (ZSTD_isError(bound))
                failure.error("ZSTD_compressBound", ZSTD_getErrorName(bound));
            else
                max_compressed_size += bound;
        }
        if (!failure && !compressed.allocate(max_compressed_size))
            failure.out_of_memory("failed to allocate compressed_buffer");
        if (!failure && do_hilo && !hilo_buffer.allocate(n < csize ? n : csize))
            failure.out_of_memory("failed to allocate hilo_buffer");
        if (!failure)
            compressed_size = chunked_compress(src.data(), n, csize, codec_id, clevel, do_hilo,
                                               comp_sizes.get(), compressed.get(),
                                               max_compressed_size, hilo_buffer.get(), failure);
        if (!failure) {
            layout.comp_sizes = comp_sizes.get();
            header_size = chunked_header_size(layout);
            if (header_size < 0)
                failure.error("chunked_encode", "chunk sizes exceed header limits");
        }
    }
    if (failure)
        return failure.raise();

    const Py_ssize_t total = header_size + static_cast<Py_ssize_t>(compressed_size);
    vx::Output out;
    if (!out.parse(out_obj))
        return nullptr;
    if (!out.object) {
        if (out.size >= 0 && out.size < total)
            return vx::raise_codec(ChunkedError, "(ss)", "chunked_encode",
                                   "output buffer too small");
        if (!out.create(total))
            return nullptr;
    }
    vx::View dst_view;
    uint8_t *dst;
    Py_ssize_t capacity;
    if (!out.writable(dst_view, &dst, &capacity))
        return nullptr;
    if (capacity < total)
        return vx::raise_codec(ChunkedError, "(ss)", "chunked_encode", "output buffer too small");
    {
        vx::NoGil nogil;
        const Py_ssize_t written =
            _chunked_header_build(dst, static_cast<size_t>(capacity), layout);
        if (written != header_size)
            failure.error("chunked_encode", "failed to build header");
        else
            std::memcpy(dst + header_size, compressed.get(), compressed_size);
        compressed.reset();
        comp_sizes.reset();
    }
    if (failure)
        return failure.raise();
    dst_view.release();
    return out.finish(capacity, total);
}

// ---------------------------------------------------------------------------
// chunked_decode

// Decompresses every chunk into its place in `dst`, through `hilo_buffer`
// when the chunks are hi/lo packed. Runs without the interpreter lock.
//
// Zstandard chunks share one decompression context: ZSTD_decompress makes
// a new one per chunk, which costs a quarter of the time at 64 KiB chunks.
// Without a context (out of memory) ZSTD_decompress is used as it is.
void chunked_decompress(const ChunkedHeader &header, const uint8_t *src, uint8_t *dst,
                        uint8_t *hilo_buffer, ChunkedFailure &failure) {
    const ZstdDCtx dctx(header.codec_id == chunked_codec_zstd ? ZSTD_createDCtx() : nullptr,
                        ZSTD_freeDCtx);
    const uint32_t *comp_sizes = header.comp_sizes.get();
    const uint32_t *decomp_sizes = header.decomp_sizes.get();
    for (size_t i = 0; i < header.nchunks; i++) {
        const size_t clen = comp_sizes[i], dlen = decomp_sizes[i];
        uint8_t *target = hilo_buffer != nullptr ? hilo_buffer : dst;
        size_t r;
        if (header.codec_id == chunked_codec_lz4) {
            const int got = LZ4_decompress_safe(reinterpret_cast<const char *>(src),
                                                reinterpret_cast<char *>(target),
                                                static_cast<int>(clen), static_cast<int>(dlen));
            if (got < 0) {
                failure.error("LZ4_decompress_safe", "failed");
                return;
            }
            r = static_cast<size_t>(got);
        } else {
            r = dctx ? ZSTD_decompressDCtx(dctx.get(), target, dlen, src, clen)
                     : ZSTD_decompress(target, dlen, src, clen);
            if (ZSTD_isError(r)) {
                failure.error("ZSTD_decompress", ZSTD_getErrorName(r));
                return;
            }
        }
        if (r != dlen) {
            failure.error("chunked_decode", "unexpected decompressed size");
            return;
        }
        if (hilo_buffer != nullptr)
            _hilo_unpack(hilo_buffer, dst, dlen, 2);
        src += clen;
        dst += dlen;
    }
}

PyObject *chunked_decode(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"", "itemsize", "samples", "out", nullptr};
    PyObject *data, *out_obj = Py_None;
    Py_ssize_t itemsize = 1, samples = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$nnO:chunked_decode",
                                     const_cast<char **>(kwlist), &data, &itemsize, &samples,
                                     &out_obj))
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

    const Py_ssize_t n = src.size();
    ChunkedHeader header;
    const Py_ssize_t header_size = _chunked_header_parse(src.data(), n, header);
    if (header_size < 0) {
        char detail[48];
        std::snprintf(detail, sizeof(detail), "invalid header (%zd)", header_size);
        return vx::raise_codec(ChunkedError, "(ss)", "_chunked_header_parse", detail);
    }
    const uint64_t comp_total = chunked_total(header.comp_sizes.get(), header.nchunks);
    const uint64_t decomp_total = chunked_total(header.decomp_sizes.get(), header.nchunks);
    uint32_t decomp_size_max = 0;
    for (size_t i = 0; i < header.nchunks; i++)
        if (header.decomp_sizes.get()[i] > decomp_size_max)
            decomp_size_max = header.decomp_sizes.get()[i];
    if (static_cast<uint64_t>(header_size) + comp_total > static_cast<uint64_t>(n))
        return vx::raise_codec(ChunkedError, "(ss)", "chunked_decode",
                               "compressed chunks exceed buffer");
    // Below 2^51 (at most 2^22 size values of less than 2^29 each).
    const Py_ssize_t total = static_cast<Py_ssize_t>(decomp_total);

    vx::Output out;
    if (!out.parse(out_obj))
        return nullptr;
    if (!out.object && !out.create(total))
        return nullptr;
    vx::View dst_view;
    uint8_t *dst;
    Py_ssize_t capacity;
    if (!out.writable(dst_view, &dst, &capacity))
        return nullptr;
    if (capacity < total)
        return vx::raise_codec(ChunkedError, "(ss)", "chunked_decode", "output buffer too small");
    if (header.nchunks == 0) {
        dst_view.release();
        return out.finish(capacity, 0);
    }

    ChunkedFailure failure;
    {
        vx::NoGil nogil;
        vx::HeapBuffer<> hilo_buffer;
        if (header.hilo && decomp_size_max >= 2 && !hilo_buffer.allocate(decomp_size_max))
            failure.out_of_memory("failed to allocate hilo_buffer");
        if (!failure)
            chunked_decompress(header, src.data() + header_size, dst, hilo_buffer.get(), failure);
        if (!failure && (samples == 3 || samples == 4)) {
            if (!_swap_bgr_pixels(dst, static_cast<size_t>(total), static_cast<size_t>(samples),
                                 static_cast<size_t>(itemsize)))
                failure.error("chunked_decode",
                              "decompressed size not a multiple of samples*itemsize");
        }
    }
    if (failure)
        return failure.raise();
    dst_view.release();
    return out.finish(capacity, total);
}

PyMethodDef chunked_functions[] = {
    {"chunked_version", chunked_version, METH_NOARGS,
     chunked_version_doc},
    {"chunked_check", chunked_check, METH_O,
     chunked_check_doc},
    {"chunked_encode", (PyCFunction)(void (*)(void))chunked_encode, METH_VARARGS | METH_KEYWORDS,
     chunked_encode_doc},
    {"chunked_decode", (PyCFunction)(void (*)(void))chunked_decode, METH_VARARGS | METH_KEYWORDS,
     chunked_decode_doc},
    {nullptr, nullptr, 0, nullptr},
};

bool chunked_body(PyObject *module) {
    vx::Ref cls(vx::new_constants_class(module, "CHUNKED", "CHUNKED codec constants."));
    if (!cls || !vx::add_nested_enum(module, cls.get(), "CODEC", "IntEnum",
                                     "CHUNKED per-chunk codec.",
                                     {{"ZSTD", chunked_codec_zstd}, {"LZ4", chunked_codec_lz4}}))
        return false;
    ChunkedCodec = PyObject_GetAttrString(cls.get(), "CODEC");
    if (ChunkedCodec == nullptr || !vx::add_object(module, "CHUNKED", cls.release()))
        return false;
    ChunkedError = vx::new_exception_class(module, "ChunkedError", "CHUNKED codec exceptions.",
                                           &chunkederror_init_def);
    if (ChunkedError == nullptr || PyModule_AddObjectRef(module, "ChunkedError", ChunkedError) < 0)
        return false;
    return vx::add_functions(module, chunked_functions);
}

bool module_body(PyObject *module) {
    return zstd1_body(module) && chunked_body(module);
}

const vx::ModuleInfo module_info = {"_slidepack", module_doc, module_body};

}  // namespace

VX_MODULE(_slidepack, module_info)
