// The segment codecs, one function each. A new codec is one more function
// of the Decoder shape and its row in `codecs` below.
#include "engine_private.h"

#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <Lerc_c_api.h>

#include <libdeflate.h>
#include <lzma.h>
#include <webp/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "ccitt.h"
#include "czi.h"
#include "jpeg.h"
#include "jxr.h"
#include "lzw.h"
#include "pixarlog.h"

namespace engine {

// ---------------------------------------------------------------------------
// Errors

void Error::failed(int code, const char *format, ...) noexcept {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    failure.failed(code, text);
}

// liblzma's stream (an unnamed struct, which a header cannot declare ahead).
struct LzmaStream {
    lzma_stream z = LZMA_STREAM_INIT;
    ~LzmaStream() { lzma_end(&z); }
};

Work::~Work() {
    if (inflater != nullptr)
        libdeflate_free_decompressor(inflater);
    ZSTD_freeDCtx(zstd);
    engine_jpeg_free(jpeg);
    delete lzma;
}

namespace {

// ---------------------------------------------------------------------------
// Codecs

int64_t decode_none(const Layout &layout, const Block &b, Work &, Error &error) {
    const size_t needed = b.size();
    if (b.srcsize < needed && layout.resilient) {  // the driver zeroes the rest
        std::memcpy(b.dst, b.src, b.srcsize);
        return static_cast<int64_t>(b.srcsize);
    }
    if (b.srcsize < needed) {
        error.failed(VX_VALUE_ERROR, "%zu bytes of uncompressed data, %zu needed", b.srcsize, needed);
        return -1;
    }
    std::memcpy(b.dst, b.src, needed);
    return static_cast<int64_t>(needed);
}

// A CCITT scheme, by TIFF compression number; the bits of fill order 2
// are read as they are stored.
int64_t decode_fax(const Layout &layout, const Block &b, int scheme, const char *func,
                   Error &error) {
    int options = layout.fillorder == 2 ? CCITT_LSB_FIRST : 0;
    if (scheme == 3)
        options |= layout.t4options & ~CCITT_LSB_FIRST;
    const int64_t size = static_cast<int64_t>(b.size());
    const int64_t width = static_cast<int64_t>(b.cols);
    const int64_t rows =
        ccitt_decode(b.src, static_cast<int64_t>(b.srcsize), b.dst, size, width, scheme, options);
    if (rows < 0) {
        error.library(Error::ccitt, ccitt_status(func, rows));
        return -1;
    }
    return rows * width;
}

int64_t decode_ccittrle(const Layout &layout, const Block &b, Work &, Error &error) {
    return decode_fax(layout, b, 2, "ccitt_rle_decode", error);
}

int64_t decode_ccittfax3(const Layout &layout, const Block &b, Work &, Error &error) {
    return decode_fax(layout, b, 3, "ccitt_fax3_decode", error);
}

int64_t decode_ccittfax4(const Layout &layout, const Block &b, Work &, Error &error) {
    return decode_fax(layout, b, 4, "ccitt_fax4_decode", error);
}

// zlib's way of saying what went wrong, as Python's zlib module words it.
void zlib_failed(const z_stream &stream, int err, Error &error) {
    const char *why = stream.msg;
    if (why == nullptr) {
        switch (err) {
        case Z_BUF_ERROR:
            why = "incomplete or truncated stream";
            break;
        case Z_STREAM_ERROR:
            why = "inconsistent stream state";
            break;
        case Z_DATA_ERROR:
            why = "invalid input data";
            break;
        default:
            break;
        }
    }
    if (why == nullptr)
        error.failed(VX_VALUE_ERROR, "Deflate data: Error %d while decompressing data", err);
    else
        error.failed(VX_VALUE_ERROR, "Deflate data: Error %d while decompressing data: %s", err, why);
}

// An inflate stream, ended on every path, fed from a block's data in
// pieces (avail_in and avail_out are 32-bit).
struct Inflating {
    z_stream stream;
    int err;
    const uint8_t *src;
    size_t left;
    bool ended = false;  // the stream ended, or its data ran out
    explicit Inflating(const Block &b) noexcept : src(b.src), left(b.srcsize) {
        std::memset(&stream, 0, sizeof stream);
        err = inflateInit(&stream);
    }
    ~Inflating() {
        if (err == Z_OK)
            inflateEnd(&stream);
    }
    Inflating(const Inflating &) = delete;
    Inflating &operator=(const Inflating &) = delete;

    bool started(Error &error) {
        if (err == Z_OK)
            return true;
        if (err == Z_MEM_ERROR)
            error.failed(VX_MEMORY_ERROR, "%s", "Can't allocate memory for decompression object");
        else
            zlib_failed(stream, err, error);
        return false;
    }

    // Inflates up to `want` bytes into `dst`: how many it wrote, short once
    // the stream ends or its data runs out (a truncated stream keeps what
    // it gave), or -1 with `error` set.
    int64_t into(uint8_t *dst, size_t want, Error &error) {
        constexpr size_t piece = size_t(1) << 30;
        size_t filled = 0;
        while (filled < want && !ended) {
            if (stream.avail_in == 0 && left > 0) {
                stream.next_in = const_cast<Bytef *>(src);
                stream.avail_in = static_cast<uInt>(left < piece ? left : piece);
                src += stream.avail_in, left -= stream.avail_in;
            }
            const size_t out_left = want - filled;
            stream.next_out = dst + filled;
            stream.avail_out = static_cast<uInt>(out_left < piece ? out_left : piece);
            const uInt before = stream.avail_out;
            const int status = inflate(&stream, Z_SYNC_FLUSH);
            filled += before - stream.avail_out;
            if (status == Z_STREAM_END || status == Z_BUF_ERROR) {
                ended = true;
            } else if (status != Z_OK) {
                zlib_failed(stream, status, error);
                return -1;
            }
        }
        return static_cast<int64_t>(filled);
    }
};

// What zlib makes of a stream libdeflate refused: bad data, or more data
// than the block holds. It takes what fits, and what a truncated stream
// gives (the driver refuses a block it did not fill, as libtiff does).
int64_t inflate_with_zlib(const Block &b, Error &error) {
    Inflating z(b);
    return z.started(error) ? z.into(b.dst, b.size(), error) : -1;
}

// libdeflate inflates about twice as fast as zlib (and is what libtiff
// uses where it is built with it).
int64_t decode_deflate(const Layout &, const Block &b, Work &work, Error &error) {
    if (work.inflater == nullptr && (work.inflater = libdeflate_alloc_decompressor()) == nullptr) {
        error.failed(VX_MEMORY_ERROR, "%s", "libdeflate_alloc_decompressor failed");
        return -1;
    }
    size_t actual = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress(work.inflater, b.src, b.srcsize, b.dst, b.size(), &actual);
    if (r == LIBDEFLATE_SUCCESS || r == LIBDEFLATE_SHORT_OUTPUT)
        return static_cast<int64_t>(actual);
    return inflate_with_zlib(b, error);
}

int64_t decode_zstd(const Layout &layout, const Block &b, Work &work, Error &error) {
    if (work.zstd == nullptr && (work.zstd = ZSTD_createDCtx()) == nullptr) {
        error.failed(VX_MEMORY_ERROR, "%s", "ZSTD_createDCtx failed");
        return -1;
    }
    size_t r = ZSTD_decompressDCtx(work.zstd, b.dst, b.size(), b.src, b.srcsize);
    if (ZSTD_isError(r) && layout.resilient && ZSTD_getErrorCode(r) == ZSTD_error_srcSize_wrong) {
        // a cut frame: what it gives, through the streaming API
        ZSTD_DCtx_reset(work.zstd, ZSTD_reset_session_only);
        ZSTD_inBuffer in = {b.src, b.srcsize, 0};
        ZSTD_outBuffer out = {b.dst, b.size(), 0};
        size_t left;
        do
            left = ZSTD_decompressStream(work.zstd, &out, &in);
        while (!ZSTD_isError(left) && left != 0 && out.pos < out.size && in.pos < in.size);
        r = ZSTD_isError(left) ? left : out.pos;
    }
    if (ZSTD_isError(r)) {
        error.failed(VX_VALUE_ERROR, "Zstandard data: %s", ZSTD_getErrorName(r));
        return -1;
    }
    return static_cast<int64_t>(r);
}

int64_t decode_pixarlog(const Layout &layout, const Block &b, Work &, Error &error) {
    int datafmt = PIXARLOG_DATAFMT_8BIT;
    if (layout.sample == Sample::real)
        datafmt = PIXARLOG_DATAFMT_FLOAT;
    else if (layout.itemsize == 2)
        datafmt = PIXARLOG_DATAFMT_16BIT;
    const uint64_t samples = layout.planar ? 1 : layout.samples;
    const ssize_t r = pixarlog_decode(b.src, static_cast<ssize_t>(b.srcsize), b.dst,
                                      static_cast<ssize_t>(b.size()), static_cast<ssize_t>(b.cols),
                                      static_cast<ssize_t>(samples), datafmt,
                                      layout.big_endian ? 1 : 0);
    if (r < 0) {
        error.library(Error::pixarlog, pixarlog_status("pixarlog_decode", r));
        return -1;
    }
    return r;
}

int64_t decode_zstd1(const Layout &layout, const Block &b, Work &, Error &error) {
    czi::Zstd1Layout header;
    if (czi::zstd1_header(b.src, b.srcsize, header) != czi::Zstd1Header::ok) {
        error.library(Error::zstd1,
                      vx_status_make(VX_INPUT_CORRUPT, "zstd1_decode", "invalid header"));
        return -1;
    }
    czi::Zstd1Options options;
    options.itemsize = layout.itemsize;
    options.unpack = header.packed;
    czi::Error e;
    const size_t n = czi::zstd1_decode(b.src + header.header_size, b.srcsize - header.header_size,
                                       b.dst, b.size(), options, e);
    if (e) {
        error.library(Error::zstd1, e);
        return -1;
    }
    return static_cast<int64_t>(n);
}

int64_t decode_chunked(const Layout &, const Block &b, Work &, Error &error) {
    czi::ChunkedHeader header;
    const ptrdiff_t at = czi::chunked_header_parse(b.src, b.srcsize, header);
    if (at < 0) {
        error.library(Error::chunked,
                      vx_status_make(VX_INPUT_CORRUPT, "chunked_decode", "invalid header"));
        return -1;
    }
    const size_t header_size = static_cast<size_t>(at);
    if (header.comp_total() > b.srcsize - header_size) {
        error.library(Error::chunked,
                      vx_status_make(VX_INPUT_CORRUPT, "chunked_decode", "truncated input"));
        return -1;
    }
    if (header.decomp_total() != b.size()) {
        error.library(Error::chunked, vx_status_make(VX_INPUT_CORRUPT, "chunked_decode",
                                                     "unexpected decompressed size"));
        return -1;
    }
    czi::Error e;
    if (!czi::chunked_decode(header, b.src + header_size, b.dst, 1, e)) {
        error.library(Error::chunked, e);
        return -1;
    }
    return static_cast<int64_t>(b.size());
}

// ---------------------------------------------------------------------------
// Streaming codecs: the block a window at a time (see Rows), for blocks far
// larger than the part of the output they fill. They fail as the codecs
// above do on the same data, with the same words.

int64_t stream_none(const Layout &layout, const Block &b, Work &, Error &error, Rows &rows) {
    const size_t needed = b.size();
    if (b.srcsize < needed && !layout.resilient) {
        error.failed(VX_VALUE_ERROR, "%zu bytes of uncompressed data, %zu needed", b.srcsize,
                     needed);
        return -1;
    }
    const size_t have = b.srcsize < needed ? b.srcsize : needed;
    size_t written = 0;
    while (written < needed) {
        const size_t want = needed - written < rows.size ? needed - written : rows.size;
        const size_t n = have - written < want ? have - written : want;
        std::memcpy(rows.window, b.src + written, n);
        written += n;
        if (!rows.take(n) || n < want)
            break;
    }
    return static_cast<int64_t>(written);
}

// zlib's inflate (libdeflate has no streaming), fed as inflate_with_zlib
// feeds it: what fits in the block, what a truncated stream gives.
int64_t stream_deflate(const Layout &, const Block &b, Work &, Error &error, Rows &rows) {
    Inflating z(b);
    if (!z.started(error))
        return -1;
    const size_t room = b.size();
    size_t written = 0;
    while (written < room && !z.ended) {
        const size_t want = room - written < rows.size ? room - written : rows.size;
        const int64_t filled = z.into(rows.window, want, error);
        if (filled < 0)
            return -1;
        written += static_cast<size_t>(filled);
        if (!rows.take(static_cast<size_t>(filled)))
            break;
        if (z.ended && static_cast<size_t>(filled) == want && written < room)
            rows.take(0);  // the data ended with the window
    }
    return static_cast<int64_t>(written);
}

// ZSTD_decompressStream; a frame that holds more than the block fails as
// ZSTD_decompressDCtx fails on it, and a cut one (unless resilient).
int64_t stream_zstd(const Layout &layout, const Block &b, Work &work, Error &error, Rows &rows) {
    if (work.zstd == nullptr && (work.zstd = ZSTD_createDCtx()) == nullptr) {
        error.failed(VX_MEMORY_ERROR, "%s", "ZSTD_createDCtx failed");
        return -1;
    }
    ZSTD_DCtx_reset(work.zstd, ZSTD_reset_session_only);
    ZSTD_inBuffer in = {b.src, b.srcsize, 0};
    const size_t room = b.size();
    size_t written = 0, left = 1;
    auto failed = [&error](const char *why) {
        error.failed(VX_VALUE_ERROR, "Zstandard data: %s", why);
        return int64_t(-1);
    };
    const char *cut = ZSTD_getErrorString(ZSTD_error_srcSize_wrong);
    while (written < room) {
        const size_t want = room - written < rows.size ? room - written : rows.size;
        ZSTD_outBuffer out = {rows.window, want, 0};
        bool ended = false;
        while (out.pos < out.size) {
            const size_t before_in = in.pos, before_out = out.pos;
            left = ZSTD_decompressStream(work.zstd, &out, &in);
            if (ZSTD_isError(left))
                return failed(ZSTD_getErrorName(left));
            if (left == 0 && in.pos == in.size) {
                ended = true;  // the last frame is complete
                break;
            }
            if (in.pos == before_in && out.pos == before_out) {
                if (!layout.resilient)  // a cut frame
                    return failed(cut);
                ended = true;
                break;
            }
        }
        written += out.pos;
        if (!rows.take(out.pos))
            return static_cast<int64_t>(written);
        if (ended) {
            if (out.pos == want && written < room)
                rows.take(0);  // the data ended with the window
            return static_cast<int64_t>(written);
        }
    }
    // The block is full: data that decodes to more fails as it does when
    // decoded whole.
    if (left != 0 || in.pos < in.size) {
        uint8_t extra;
        ZSTD_outBuffer out = {&extra, 1, 0};
        do {
            const size_t before_in = in.pos;
            left = ZSTD_decompressStream(work.zstd, &out, &in);
            if (ZSTD_isError(left))
                return failed(ZSTD_getErrorName(left));
            if (out.pos > 0)
                return failed(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
            if (in.pos == before_in) {
                if (!layout.resilient)
                    return failed(cut);
                break;
            }
        } while (left != 0 || in.pos < in.size);
    }
    return static_cast<int64_t>(written);
}

int64_t decode_lzw(const Layout &, const Block &b, Work &, Error &error) {
    const LzwResult r = lzw_decode(b.src, b.srcsize, b.dst, b.size());
    if (r.status == LzwResult::bad_code) {
        error.failed(VX_VALUE_ERROR, "LZW data: code %u at byte %zu is not in the table", r.code,
                     r.at);
        return -1;
    }
    return static_cast<int64_t>(r.written);  // short data: the driver says so
}

// PackBits as libtiff decodes it: a count byte n, then n + 1 bytes as they
// are (n >= 0) or one byte repeated 1 - n times (n < 0); -128 is a byte to
// skip. A run that would pass the end of the block is cut there (libtiff
// warns "Discarding N bytes to avoid buffer overflow"); a run whose bytes
// are not all there ends the data (libtiff then fails, "Not enough data").
int64_t decode_packbits(const Layout &, const Block &b, Work &, Error &) {
    const uint8_t *in = b.src, *const end = b.src + b.srcsize;
    uint8_t *out = b.dst, *const stop = b.dst + b.size();
    while (in < end && out < stop) {
        const int n = static_cast<int8_t>(*in++);
        const size_t room = static_cast<size_t>(stop - out);
        if (n >= 0) {
            size_t count = static_cast<size_t>(n) + 1;
            count = count < room ? count : room;
            if (static_cast<size_t>(end - in) < count)
                break;
            // Runs are short: whole 16-byte pieces where both sides have
            // room for them (a few bytes past the run, rewritten by the
            // next), cheaper than a call of memcpy for each.
            if (count <= 128 && static_cast<size_t>(end - in) >= 128 && room >= 128) {
                for (size_t k = 0; k < count; k += 16)
                    std::memcpy(out + k, in + k, 16);
            } else {
                std::memcpy(out, in, count);
            }
            out += count, in += count;
        } else if (n != -128) {
            size_t count = static_cast<size_t>(1 - n);
            count = count < room ? count : room;
            if (in == end)
                break;
            const uint8_t value = *in++;
            if (room >= 128) {
                uint8_t piece[16];
                std::memset(piece, value, sizeof piece);
                for (size_t k = 0; k < count; k += 16)
                    std::memcpy(out + k, piece, 16);
            } else {
                std::memset(out, value, count);
            }
            out += count;
        }
    }
    return out - b.dst;
}

// JPEG through libjpeg (jpeg.h): one decompressor a thread, the page's
// tables read into it once.
int64_t decode_jpeg(const Layout &layout, const Block &b, Work &work, Error &error) {
    if (work.jpeg == nullptr) {
        if ((work.jpeg = engine_jpeg_new()) == nullptr) {
            error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate a JPEG decompressor");
            return -1;
        }
        if (layout.tables != nullptr &&
            engine_jpeg_tables(work.jpeg, layout.tables, layout.tables_size) != 0) {
            error.failed(VX_VALUE_ERROR, "%s", engine_jpeg_message(work.jpeg));
            engine_jpeg_free(work.jpeg);
            work.jpeg = nullptr;
            return -1;
        }
    }
    const unsigned samples = static_cast<unsigned>(layout.planar ? 1 : layout.samples);
    // (raw YCbCr data units: subsampled, chunky, not converted)
    const bool units = !layout.ycbcr && !layout.planar;
    const int64_t n = engine_jpeg_decode(
        work.jpeg, b.src, b.srcsize, b.dst, b.rowbytes, b.rows, b.cols, samples,
        layout.bitspersample, layout.ycbcr && !layout.planar ? 1 : 0, units ? layout.ycbcr_h : 1,
        units ? layout.ycbcr_v : 1);
    if (n < 0)
        error.failed(VX_VALUE_ERROR, "%s", engine_jpeg_message(work.jpeg));
    return n;  // short data: the driver says so
}

// A CZI "jpg" subblock: a complete JPEG stream of exactly the block's
// size, through the thread's decompressor (no tables of a page: the
// stream has its own), colour samples in the stored order B, G, R.
int64_t decode_jpg(const Layout &layout, const Block &b, Work &work, Error &error) {
    if (work.jpeg == nullptr && (work.jpeg = engine_jpeg_new()) == nullptr) {
        error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate a JPEG decompressor");
        return -1;
    }
    const int64_t n = engine_jpeg_decode_image(work.jpeg, b.src, b.srcsize, b.dst, b.rowbytes,
                                               b.rows, b.cols,
                                               static_cast<unsigned>(layout.samples));
    if (n < 0)
        error.failed(VX_VALUE_ERROR, "%s", engine_jpeg_message(work.jpeg));
    return n;  // short data: the driver says so
}

// A CZI "jpgxr" subblock through jxrlib (jxr.h).
int64_t decode_jpgxr(const Layout &layout, const Block &b, Work &, Error &error) {
    char message[160];
    const int64_t n = jxr_decode(b.src, b.srcsize, b.dst, b.rowbytes, b.rows, b.cols,
                                 static_cast<unsigned>(layout.samples), layout.itemsize,
                                 layout.sample == Sample::real, message, sizeof message);
    if (n < 0)
        error.failed(VX_VALUE_ERROR, "%s", message);
    return n;
}

// LZMA as libtiff's tif_lzma.c decodes it: an .xz stream through
// lzma_stream_decoder without a memory limit, until the block is full or
// the stream ends (a stream that ends early is short data).
int64_t decode_lzma(const Layout &, const Block &b, Work &work, Error &error) {
    if (work.lzma == nullptr) {
        work.lzma = new (std::nothrow) LzmaStream;
        if (work.lzma == nullptr) {
            error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate an LZMA stream");
            return -1;
        }
    }
    lzma_stream &z = work.lzma->z;
    // (a decoder made again on the same stream reuses its memory)
    lzma_ret r = lzma_stream_decoder(&z, UINT64_MAX, 0);
    if (r != LZMA_OK) {
        error.failed(r == LZMA_MEM_ERROR ? VX_MEMORY_ERROR : VX_VALUE_ERROR,
                     "LZMA data: lzma_stream_decoder failed (%d)", static_cast<int>(r));
        return -1;
    }
    z.next_in = b.src, z.avail_in = b.srcsize;
    z.next_out = b.dst, z.avail_out = b.size();
    do
        r = lzma_code(&z, LZMA_RUN);
    while (r == LZMA_OK && z.avail_out > 0 && z.avail_in > 0);
    if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_BUF_ERROR) {
        const char *why = r == LZMA_FORMAT_ERROR   ? "not an .xz stream"
                          : r == LZMA_DATA_ERROR   ? "corrupt data"
                          : r == LZMA_OPTIONS_ERROR ? "unsupported options"
                          : r == LZMA_MEM_ERROR    ? "out of memory"
                                                   : "decoding failed";
        error.failed(r == LZMA_MEM_ERROR ? VX_MEMORY_ERROR : VX_VALUE_ERROR,
                     "LZMA data: %s (lzma_code returned %d)", why, static_cast<int>(r));
        return -1;
    }
    return static_cast<int64_t>(b.size() - z.avail_out);
}

// WebP as libtiff's tif_webp.c decodes it: incrementally (a cut stream
// keeps its whole rows: short data), 3 samples as RGB, 4 as RGBA, the
// picture exactly the block's size.
int64_t decode_webp(const Layout &layout, const Block &b, Work &, Error &error) {
    int width = 0, height = 0;
    if (!WebPGetInfo(b.src, b.srcsize, &width, &height)) {
        error.failed(VX_VALUE_ERROR, "%s", "WebP data: not a WebP stream");
        return -1;
    }
    if (static_cast<uint64_t>(width) != b.cols || static_cast<uint64_t>(height) != b.rows) {
        error.failed(VX_VALUE_ERROR, "WebP blob dimension is %dx%d. Expected %llux%llu", width,
                     height, static_cast<unsigned long long>(b.cols),
                     static_cast<unsigned long long>(b.rows));
        return -1;
    }
    const WEBP_CSP_MODE mode = layout.samples == 4 ? MODE_RGBA : MODE_RGB;
    struct Decoder {
        WebPIDecoder *d;
        ~Decoder() { WebPIDelete(d); }
    } idec{WebPINewRGB(mode, b.dst, b.size(), static_cast<int>(b.rowbytes))};
    if (idec.d == nullptr) {
        error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate a WebP decoder");
        return -1;
    }
    const VP8StatusCode status = WebPIUpdate(idec.d, b.src, b.srcsize);
    if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) {
        error.failed(VX_VALUE_ERROR, "WebP data: decoding failed (VP8StatusCode %d)",
                     static_cast<int>(status));
        return -1;
    }
    if (status == VP8_STATUS_OK)
        return static_cast<int64_t>(b.size());
    int last_y = 0;
    if (WebPIDecGetRGB(idec.d, &last_y, nullptr, nullptr, nullptr) == nullptr)
        last_y = 0;
    return static_cast<int64_t>(last_y) * static_cast<int64_t>(b.rowbytes);
}

// ---------------------------------------------------------------------------
// LERC, as libtiff's tif_lerc.c decodes it: the blob out of its wrapper
// (LercParameters), its header checked against the block, decoded by
// liblerc to native samples.

// LERC's data types (Lerc_types.h), by number.
const char *const lerc_type_names[] = {"int8",  "uint8",  "int16",   "uint16",
                                       "int32", "uint32", "float32", "float64"};

// LERC's data type of the output's samples, or -1 where it has none.
int lerc_type(const Layout &l) noexcept {
    const unsigned size = l.itemsize;
    switch (l.sample) {
    case Sample::uint:
        return size == 1 ? 1 : size == 2 ? 3 : size == 4 ? 5 : -1;
    case Sample::sint:
        return size == 1 ? 0 : size == 2 ? 2 : size == 4 ? 4 : -1;
    case Sample::real:
        return size == 4 ? 6 : size == 8 ? 7 : -1;
    default:
        return -1;
    }
}

// The size a Lerc2 blob's header declares (after "Lerc2 " and the
// version: a checksum from version 3, then nRows, nCols, nDepth from
// version 4, nValid, the micro block size and the blob's size, all
// little-endian 32-bit): UINT64_MAX for a header cut short, 0 where the
// bytes hold no such header.
uint64_t lerc_declared_size(const uint8_t *p, size_t n) noexcept {
    const char magic[] = "Lerc2 ";
    if (n < 6)
        return n > 0 && std::memcmp(p, magic, n) == 0 ? UINT64_MAX : 0;
    if (std::memcmp(p, magic, 6) != 0)
        return 0;
    if (n < 10)
        return UINT64_MAX;
    int32_t version;
    std::memcpy(&version, p + 6, 4);
    const size_t at = 10 + (version >= 3 ? 4 : 0) + 4 * (version >= 4 ? 5 : 4);
    if (n < at + 4)
        return UINT64_MAX;
    int32_t size;
    std::memcpy(&size, p + at, 4);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// The blob of a wrapped segment, decompressed into work.lerc_blob: at most
// `room` bytes. Returns its size, 0 for a cut wrapper (short data), or -1
// with `error` set.
int64_t lerc_unwrap(const Layout &l, const Block &b, size_t room, Work &work, Error &error,
                    const uint8_t *&blob) {
    uint8_t *into = work.lerc_blob.reserve(room);
    if (into == nullptr) {
        error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate a LERC blob buffer");
        return -1;
    }
    blob = into;
    if (l.lercwrap == 2) {
        if (work.zstd == nullptr && (work.zstd = ZSTD_createDCtx()) == nullptr) {
            error.failed(VX_MEMORY_ERROR, "%s", "ZSTD_createDCtx failed");
            return -1;
        }
        const size_t r = ZSTD_decompressDCtx(work.zstd, into, room, b.src, b.srcsize);
        if (!ZSTD_isError(r))
            return static_cast<int64_t>(r);
        if (ZSTD_getErrorCode(r) == ZSTD_error_srcSize_wrong)
            return 0;
        error.failed(VX_VALUE_ERROR, "LERC data: Zstandard wrapper: %s", ZSTD_getErrorName(r));
        return -1;
    }
    if (work.inflater == nullptr && (work.inflater = libdeflate_alloc_decompressor()) == nullptr) {
        error.failed(VX_MEMORY_ERROR, "%s", "libdeflate_alloc_decompressor failed");
        return -1;
    }
    size_t actual = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress(work.inflater, b.src, b.srcsize, into, room, &actual);
    if (r == LIBDEFLATE_SUCCESS)
        return static_cast<int64_t>(actual);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
        error.failed(VX_VALUE_ERROR, "LERC data: the Deflate wrapper holds more than %zu bytes",
                     room);
        return -1;
    }
    // Cut or corrupt: zlib tells which (room and the segment fit in 32 bits).
    Inflating z(b);
    if (!z.started(error))
        return -1;
    z.stream.next_in = const_cast<Bytef *>(b.src);
    z.stream.avail_in = static_cast<uInt>(b.srcsize);
    z.stream.next_out = into;
    z.stream.avail_out = static_cast<uInt>(room);
    const int err = inflate(&z.stream, Z_FINISH);
    if (err == Z_STREAM_END)
        return static_cast<int64_t>(room - z.stream.avail_out);
    if (err == Z_BUF_ERROR && z.stream.avail_in == 0)
        return 0;
    const char *why = z.stream.msg != nullptr ? z.stream.msg : "invalid input data";
    error.failed(VX_VALUE_ERROR,
                 "LERC data: Deflate wrapper: Error %d while decompressing data: %s", err, why);
    return -1;
}

// The values of band-after-band LERC data (`bands` of `depth` values a
// pixel) interleaved into pixels of `samples` values; with `alpha`, the
// last sample of each pixel is 255 where `mask` (null: all valid) marks
// it valid, else 0.
template <typename T>
void lerc_interleave(const T *src, uint64_t pixels, unsigned depth, unsigned bands, T *dst,
                     uint64_t samples, bool alpha, const uint8_t *mask) noexcept {
    for (unsigned k = 0; k < bands; k++) {
        const T *from = src + k * pixels * depth;
        T *to = dst + k * depth;
        for (uint64_t p = 0; p < pixels; p++)
            for (unsigned d = 0; d < depth; d++)
                to[p * samples + d] = from[p * depth + d];
    }
    if (alpha)
        for (uint64_t p = 0; p < pixels; p++)
            dst[p * samples + samples - 1] = mask == nullptr || mask[p] ? T(255) : T(0);
}

// The values of each band's pixels that its mask leaves out: NaN for
// floats, 0 for integers (band-after-band values of `depth` a pixel); with
// `swapped`, a NaN in the byte order the driver swaps the block from.
template <typename T>
void lerc_blank(T *values, uint64_t pixels, unsigned depth, unsigned bands, const uint8_t *masks,
                unsigned nmasks, bool swapped) noexcept {
    T blank = std::numeric_limits<T>::has_quiet_NaN ? std::numeric_limits<T>::quiet_NaN() : T(0);
    if (swapped)
        byteswap(reinterpret_cast<uint8_t *>(&blank), 1, sizeof(T));
    for (unsigned k = 0; k < bands; k++) {
        const uint8_t *mask = masks + (nmasks > 1 ? k * pixels : 0);
        T *band = values + k * pixels * depth;
        for (uint64_t p = 0; p < pixels; p++)
            if (mask[p] == 0)
                for (unsigned d = 0; d < depth; d++)
                    band[p * depth + d] = blank;
    }
}

template <typename F>
void lerc_typed(int type, F &&f) {
    switch (type) {
    case 0:
        f(int8_t());
        break;
    case 1:
        f(uint8_t());
        break;
    case 2:
        f(int16_t());
        break;
    case 3:
        f(uint16_t());
        break;
    case 4:
        f(int32_t());
        break;
    case 5:
        f(uint32_t());
        break;
    case 6:
        f(float());
        break;
    default:
        f(double());
        break;
    }
}

int64_t decode_lerc(const Layout &layout, const Block &b, Work &work, Error &error) {
    const int type = lerc_type(layout);  // (check() refuses samples LERC has no type for)
    const uint64_t samples = layout.planar ? 1 : layout.samples;
    const uint64_t pixels = b.rows * b.cols;
    const uint8_t *blob = b.src;
    uint64_t size = b.srcsize;
    if (layout.lercwrap != 0) {
        // A blob stores at most its block's values as they are, behind its
        // header, a mask of a bit a pixel and each depth's range; a wrapped
        // one larger than this is refused before it is decompressed.
        const uint64_t room64 = b.size() + b.size() / 4 + 65536;
        const size_t room = room64 < UINT32_MAX ? static_cast<size_t>(room64) : UINT32_MAX;
        const int64_t n = lerc_unwrap(layout, b, room, work, error, blob);
        if (n <= 0)
            return n;
        size = static_cast<uint64_t>(n);
    }
    const unsigned blob_size = size < UINT32_MAX ? static_cast<unsigned>(size) : UINT32_MAX;
    unsigned info[11] = {};
    lerc_status status = lerc_getBlobInfo(blob, blob_size, info, nullptr, 11, 0);
    if (status != 0 || info[7] > blob_size) {
        if (lerc_declared_size(blob, blob_size) > blob_size)
            return 0;  // a cut blob: short data
        error.failed(VX_VALUE_ERROR, "LERC data: not a LERC blob (lerc_getBlobInfo failed: %u)",
                     status);
        return -1;
    }
    const unsigned depth = info[2], cols = info[3], rows = info[4], bands = info[5];
    const unsigned nmasks = info[8], nodata = info[10];
    if (info[1] != static_cast<unsigned>(type)) {
        error.failed(VX_VALUE_ERROR, "LERC data: the blob holds %s samples, the page %s",
                     info[1] < 8 ? lerc_type_names[info[1]] : "unknown", lerc_type_names[type]);
        return -1;
    }
    if (cols != b.cols || rows != b.rows) {
        error.failed(VX_VALUE_ERROR, "LERC data: the blob is %u x %u pixels, the block %llu x %llu",
                     rows, cols, static_cast<unsigned long long>(b.rows),
                     static_cast<unsigned long long>(b.cols));
        return -1;
    }
    const uint64_t values = uint64_t(depth) * bands;
    // libtiff writes the unassociated alpha of 8-bit chunky pages as the
    // mask of the other samples
    const bool alpha = type == 1 && samples >= 2 && bands == 1 && values == samples - 1;
    if (depth < 1 || bands < 1 || (values != samples && !alpha) ||
        (nmasks != 0 && nmasks != 1 && nmasks != bands)) {
        error.failed(VX_VALUE_ERROR,
                     "LERC data: the blob holds %u x %u values a pixel (%u masks), the block %llu",
                     depth, bands, nmasks, static_cast<unsigned long long>(samples));
        return -1;
    }
    const unsigned itemsize = layout.itemsize;
    const bool direct = bands == 1 && !alpha;
    uint8_t *values_at =
        direct ? b.dst : work.lerc_bands.reserve(static_cast<size_t>(pixels * values * itemsize));
    uint8_t *masks =
        nmasks ? work.lerc_mask.reserve(static_cast<size_t>(pixels * nmasks)) : nullptr;
    if (values_at == nullptr || (nmasks && masks == nullptr)) {
        error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate a LERC buffer");
        return -1;
    }
    if (nodata == 0) {
        status =
            lerc_decode(blob, blob_size, static_cast<int>(nmasks), masks, static_cast<int>(depth),
                        static_cast<int>(cols), static_cast<int>(rows), static_cast<int>(bands),
                        static_cast<unsigned>(type), values_at);
    } else {
        // values flagged with a noData value decode to that value
        std::unique_ptr<unsigned char[]> uses(new (std::nothrow) unsigned char[bands]);
        std::unique_ptr<double[]> nodata_values(new (std::nothrow) double[bands]);
        if (!uses || !nodata_values) {
            error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate a LERC buffer");
            return -1;
        }
        status = lerc_decode_4D(
            blob, blob_size, static_cast<int>(nmasks), masks, static_cast<int>(depth),
            static_cast<int>(cols), static_cast<int>(rows), static_cast<int>(bands),
            static_cast<unsigned>(type), values_at, uses.get(), nodata_values.get());
    }
    if (status != 0) {
        error.failed(VX_VALUE_ERROR, "LERC data: lerc_decode failed (%u)", status);
        return -1;
    }
    lerc_typed(type, [&](auto zero) {
        using T = decltype(zero);
        T *v = reinterpret_cast<T *>(values_at);
        if (nmasks && !alpha)
            lerc_blank(v, pixels, depth, bands, masks, nmasks,
                       layout.big_endian != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__));
        if (!direct)
            lerc_interleave(v, pixels, depth, bands, reinterpret_cast<T *>(b.dst), samples, alpha,
                            masks);
    });
    return static_cast<int64_t>(b.size());
}

struct CodecRow {
    Codec codec;
    const char *name;
    Decoder decoder;
};

const CodecRow codecs[codec_count] = {
    {Codec::none, "none", decode_none},
    {Codec::ccittrle, "ccittrle", decode_ccittrle},
    {Codec::ccittfax3, "ccittfax3", decode_ccittfax3},
    {Codec::ccittfax4, "ccittfax4", decode_ccittfax4},
    {Codec::deflate, "deflate", decode_deflate},
    {Codec::zstd, "zstd", decode_zstd},
    {Codec::pixarlog, "pixarlog", decode_pixarlog},
    {Codec::zstd1, "zstd1", decode_zstd1},
    {Codec::chunked, "chunked", decode_chunked},
    {Codec::lzw, "lzw", decode_lzw},
    {Codec::packbits, "packbits", decode_packbits},
    {Codec::jpeg, "jpeg", decode_jpeg},
    {Codec::lzma, "lzma", decode_lzma},
    {Codec::webp, "webp", decode_webp},
    {Codec::lerc, "lerc", decode_lerc},
    {Codec::jpg, "jpg", decode_jpg},
    {Codec::jpgxr, "jpgxr", decode_jpgxr},
};

}  // namespace

const char *codec_name(Codec codec) noexcept {
    const int i = static_cast<int>(codec);
    return i >= 0 && i < codec_count ? codecs[i].name : nullptr;
}

bool codec_by_name(const char *name, Codec &codec) noexcept {
    for (const CodecRow &row : codecs)
        if (std::strcmp(row.name, name) == 0) {
            codec = row.codec;
            return true;
        }
    return false;
}

Decoder decoder_of(Codec codec) noexcept { return codecs[static_cast<int>(codec)].decoder; }

Streamer streamer_of(Codec codec) noexcept {
    switch (codec) {
    case Codec::none:
        return stream_none;
    case Codec::deflate:
        return stream_deflate;
    case Codec::zstd:
        return stream_zstd;
    default:
        return nullptr;
    }
}

void engine_init() noexcept {
    ccitt_lut_init();
    pixarlog_init();
}

}  // namespace engine
