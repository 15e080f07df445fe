// ZSTD1: a small header, then Zstandard frames.
#include "czi.h"
#include "pages.h"

#include <cstdlib>
#include <cstring>
#ifdef __linux__
#include <sys/mman.h>
#endif

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace czi {

namespace {

const uint8_t zstd_magic[4] = {0x28, 0xb5, 0x2f, 0xfd};

// Sets a libzstd failure; its error names are static strings.
void zstd_failed(Error &error, const char *func, size_t code) noexcept {
    error.codec_failed(func, ZSTD_getErrorName(code));
}

// Unpacks hi/lo planes from `work` into `dst` and swaps BGR, as the options
// ask, over the `size` decoded bytes.
bool finish_transforms(const Zstd1Options &opt, const uint8_t *work, uint8_t *dst, size_t size,
                       Error &error) noexcept {
    if (opt.unpack) {
        if (size % opt.itemsize != 0) {
            error.bad_value("decompressed size not a multiple of itemsize");
            return false;
        }
        hilo_unpack(work, dst, size, opt.itemsize);
    }
    if ((opt.samples == 3 || opt.samples == 4) &&
        !swap_bgr_pixels(dst, size, opt.samples, opt.itemsize)) {
        error.bad_value("decompressed size not a multiple of samples*itemsize");
        return false;
    }
    return true;
}

// The growable output of the streaming decoder: capacity and bytes
// written; the data is owned and may be enlarged with realloc.
struct output_t {
    uint8_t *data;
    size_t capacity;
    size_t size;  // unused by this codec, kept at zero
    size_t written;
    bool owner;
};

output_t *output_new(size_t capacity) noexcept {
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

bool output_resize(output_t *o, size_t capacity) noexcept {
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

void output_del(output_t *o) noexcept {
    if (o == nullptr)
        return;
    if (o->owner)
        std::free(o->data);
    std::free(o);
}

struct OutputRecord {
    output_t *p = nullptr;
    OutputRecord() = default;
    OutputRecord(const OutputRecord &) = delete;
    OutputRecord &operator=(const OutputRecord &) = delete;
    ~OutputRecord() { output_del(p); }
};

struct DCtx {
    ZSTD_DCtx *p = ZSTD_createDCtx();
    DCtx() = default;
    DCtx(const DCtx &) = delete;
    DCtx &operator=(const DCtx &) = delete;
    ~DCtx() { ZSTD_freeDCtx(p); }
};

// A compression context only where one is wanted: single-threaded
// ZSTD_compress brings its own.
// Multithreaded compression allocates its job buffers (8 MiB each at the
// default level) afresh in every context, and the first write to fresh
// memory costs about 3 ms per MiB in 4 KiB pages but 0.07 ms in huge pages
// on the machines measured: with 4 KiB pages, two workers were no faster
// than one on 32 MiB. Blocks of 2 MiB and more are therefore taken 2 MiB
// aligned and offered to the kernel as huge pages (advice only).
void *context_alloc(void *, size_t size) noexcept {
    constexpr size_t huge = size_t(1) << 21;
    if (size < huge || size > SIZE_MAX - huge)
        return std::malloc(size);
    const size_t rounded = (size + huge - 1) & ~(huge - 1);
    void *p = std::aligned_alloc(huge, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p != nullptr)
        madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void context_free(void *, void *p) noexcept {
    std::free(p);
}

struct CCtx {
    ZSTD_CCtx *p;
    explicit CCtx(bool wanted)
        : p(wanted ? ZSTD_createCCtx_advanced({context_alloc, context_free, nullptr}) : nullptr) {}
    CCtx(const CCtx &) = delete;
    CCtx &operator=(const CCtx &) = delete;
    ~CCtx() { ZSTD_freeCCtx(p); }
};

// Runs ZSTD_decompressStream over the whole input into a growing record.
// The buffer grows by `grow` bytes whenever less than one
// ZSTD_DStreamOutSize() of room is left, starting at 3 * grow.
bool decompress_stream(ZSTD_DCtx *dctx, const uint8_t *src, size_t len, OutputRecord &record,
                       Error &error) noexcept {
    const size_t chunk = ZSTD_DStreamOutSize();
    const size_t grow = chunk > (len - len % chunk) / 2 ? chunk : (len - len % chunk) / 2;
    if ((record.p = output_new(3 * grow)) == nullptr) {
        error.out_of_memory("output_new failed");
        return false;
    }
    ZSTD_inBuffer in = {src, len, 0};
    output_t *o = record.p;
    for (;;) {
        if (o->capacity - o->written < chunk && !output_resize(o, o->written + grow)) {
            error.out_of_memory("output_resize failed");
            return false;
        }
        ZSTD_outBuffer outbuf = {o->data, o->capacity, o->written};
        const size_t rc = ZSTD_decompressStream(dctx, &outbuf, &in);
        if (ZSTD_isError(rc)) {
            zstd_failed(error, "ZSTD_decompressStream", rc);
            return false;
        }
        o->written = outbuf.pos;
        if (in.pos < in.size)
            continue;
        if (rc == 0)
            return true;
        if (outbuf.pos < outbuf.size) {
            error.codec_failed("ZSTD_decompressStream", "truncated input", VX_INPUT_CORRUPT);
            return false;
        }
    }
}

}  // namespace

Zstd1Header zstd1_header(const uint8_t *src, size_t size, Zstd1Layout &layout) noexcept {
    layout = Zstd1Layout();
    if (size < 2)
        return Zstd1Header::too_short;
    if (size >= 4 && std::memcmp(src, zstd_magic, 4) == 0)
        return Zstd1Header::ok;
    const size_t header = src[0];
    if (header == 0)
        return Zstd1Header::size_zero;
    if (header >= size)
        return Zstd1Header::size_too_large;
    // Type-1 chunks carry the hi/lo flag (the last one read wins); the first
    // chunk of another type ends the list, and the rest of the header is
    // skipped unread.
    bool packed = false;
    for (size_t pos = 1; pos < header && src[pos] == 1; pos += 2) {
        if (pos + 1 >= header)
            return Zstd1Header::truncated_chunk;
        packed = (src[pos + 1] & 1) != 0;
    }
    layout.header_size = header;
    layout.packed = packed;
    return Zstd1Header::ok;
}

Zstd1Size zstd1_content_size(const uint8_t *frames, size_t size, uint64_t limit,
                             uint64_t *total) noexcept {
    uint64_t sum = 0;
    for (size_t pos = 0; pos < size;) {
        // A frame without a content size hands the whole input to the
        // streaming decoder, even when it is cut short.
        const unsigned long long content = ZSTD_getFrameContentSize(frames + pos, size - pos);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN)
            return Zstd1Size::unknown;
        const size_t frame = ZSTD_findFrameCompressedSize(frames + pos, size - pos);
        if (content == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(frame) || content > limit - sum)
            return Zstd1Size::error;
        sum += content;
        pos += frame;
    }
    *total = sum;
    return Zstd1Size::known;
}

size_t zstd1_decode(const uint8_t *frames, size_t size, uint8_t *dst, size_t capacity,
                    const Zstd1Options &options, Error &error) noexcept {
    Array<uint8_t> work;
    uint8_t *target = dst;
    if (options.unpack) {
        if (!(work = allocate<uint8_t>(capacity))) {
            error.out_of_memory("failed to allocate hilo_unpack buffer");
            return 0;
        }
        target = work.get();
    }
    if (options.new_dst) {
        vx_prefault_decoded(dst, capacity, size);
        if (work)
            vx_prefault_decoded(work.get(), capacity, size);
    }
    const size_t decoded = ZSTD_decompress(target, capacity, frames, size);
    if (ZSTD_isError(decoded)) {
        zstd_failed(error, "ZSTD_decompress", decoded);
        return 0;
    }
    if (!finish_transforms(options, target, dst, decoded, error))
        return 0;
    return decoded;
}

Array<uint8_t> zstd1_decode_stream(const uint8_t *frames, size_t size, const Zstd1Options &options,
                                   size_t *decoded, Error &error) noexcept {
    DCtx dctx;
    if (dctx.p == nullptr) {
        error.codec_failed("ZSTD_createDCtx", "NULL");
        return Array<uint8_t>();
    }
    OutputRecord record;
    if (!decompress_stream(dctx.p, frames, size, record, error))
        return Array<uint8_t>();
    const size_t w = record.p->written;
    Array<uint8_t> result;
    if (options.unpack) {
        if (w % options.itemsize != 0) {
            error.bad_value("decompressed size not a multiple of itemsize");
            return Array<uint8_t>();
        }
        if (!(result = allocate<uint8_t>(w))) {
            error.out_of_memory("failed to allocate hilo_unpack buffer");
            return Array<uint8_t>();
        }
    } else {
        // The record's data becomes the result.
        result.reset(record.p->data);
        record.p->owner = false;
    }
    if (!finish_transforms(options, record.p->data, result.get(), w, error))
        return Array<uint8_t>();
    *decoded = w;
    return result;
}

size_t zstd1_encode(const uint8_t *src, size_t size, uint8_t *dst, size_t capacity, int level,
                    unsigned workers, size_t itemsize, bool pack, Error &error) noexcept {
    const size_t header = pack ? 3 : 1;
    CCtx cctx(workers >= 2);
    if (workers >= 2) {
        size_t rc;
        if (cctx.p == nullptr) {
            error.codec_failed("ZSTD_createCCtx", "NULL");
            return 0;
        }
        if (ZSTD_isError(rc = ZSTD_CCtx_setParameter(cctx.p, ZSTD_c_compressionLevel, level)) ||
            ZSTD_isError(
                rc = ZSTD_CCtx_setParameter(cctx.p, ZSTD_c_nbWorkers, static_cast<int>(workers)))) {
            zstd_failed(error, "ZSTD_CCtx_setParameter", rc);
            return 0;
        }
    }
    Array<uint8_t> packed;
    const uint8_t *from = src;
    dst[0] = static_cast<uint8_t>(header);
    if (pack) {
        dst[1] = 1;
        dst[2] = 1;
        if (!(packed = allocate<uint8_t>(size))) {
            error.out_of_memory("zstd1_encode malloc failed");
            return 0;
        }
        hilo_pack(src, packed.get(), size, itemsize);
        from = packed.get();
    }
    uint8_t *frame = dst + header;
    const size_t room = capacity - header;
    size_t frame_size;
    if (workers >= 2) {
        frame_size = ZSTD_compress2(cctx.p, frame, room, from, size);
        if (ZSTD_isError(frame_size)) {
            zstd_failed(error, "ZSTD_compress2", frame_size);
            return 0;
        }
    } else {
        frame_size = ZSTD_compress(frame, room, from, size, level);
        if (ZSTD_isError(frame_size)) {
            zstd_failed(error, "ZSTD_compress", frame_size);
            return 0;
        }
    }
    return header + frame_size;
}

}  // namespace czi
